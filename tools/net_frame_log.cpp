/*
 * Turns decode results into log records, without keeping any state between calls. FrameRecord and
 * RefusedHeaderRecord both start from FramePrefix, so their common fields come in one order, and
 * then add what became of the frame. A payload is logged only after a decode that ended Ok:
 * connect messages are split into fields, other types go in as text.
 */
#include "net_frame_log.h"

#include "net_common.h"
#include "wire.h"

namespace zunq_tool {
namespace {

// Folds several statuses into one word: NeedHeader and Incomplete both read "incomplete", and a
// status not listed, such as BodyRefused, reads "refused".
const char* StatusWord(zunq::Status status) noexcept {
  switch (status) {
    case zunq::Status::Ok: return "ok";
    case zunq::Status::Unhandled: return "unhandled";
    case zunq::Status::HeaderRefused: return "refused-header";
    case zunq::Status::NeedHeader:
    case zunq::Status::Incomplete: return "incomplete";
    default: return "refused";
  }
}

// Only a view: the bytes must outlive its use.
std::string_view AsText(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

Record FramePrefix(const SeenFrame& frame, const char* status) {
  Record record;
  record.number("conn", static_cast<long long>(frame.connection)).word("direction", frame.direction);
  record.number("offset", static_cast<long long>(frame.offset)).word("status", status);
  // Without a header the type, mode and mask would be mere defaults, so the record ends at the
  // status.
  if (!frame.hasHeader) return record;
  record.word("type", MessageTypeName(frame.header.type)).number("mode", frame.header.modeWord());
  record.hexNumber("mask", frame.header.mask, 8);
  return record;
}

}  // namespace

Record DecodedRecord(const zunq::DecodeResult& result) {
  Record record;
  record.word("status", StatusWord(result.status)).word("type", MessageTypeName(result.type));
  record.number("mode", result.mode).hexNumber("mask", result.mask, 8);
  // A count of 0 means that the frame's length is not known, and the field is left out.
  if (result.consumed > 0) record.number("frame", static_cast<long long>(result.consumed));
  return record;
}

void AddRequestFields(Record& record, const zunq::ConnectRequest& request) {
  record.number("record_mode", request.modeWord).text("printed", zunq::PrintConnectRequest(request));
  record.text("user", request.text1).text("host", request.text2).text("module", request.moduleName);
  record.number("number4", request.number4).number("number5", request.number5);
  record.text("text6", request.text6).text("text7", request.text7).text("text8", request.text8);
}

void AddReplyFields(Record& record, const zunq::ConnectReply& reply) {
  record.number("record_mode", reply.modeWord).text("printed", zunq::PrintConnectReply(reply));
  // letter2 is a single char with no terminator, hence the explicit length of 1.
  record.number("number1", reply.number1).text("letter2", std::string_view(&reply.letter2, 1));
  record.text("text3", reply.text3).text("text4", reply.text4).text("text5", reply.text5).text("text6", reply.text6);
}

Record FrameRecord(const SeenFrame& frame, const zunq::DecodeResult& result, std::span<const std::uint8_t> payload) {
  Record record = FramePrefix(frame, StatusWord(result.status));
  record.number("frame", static_cast<long long>(frame.frameBytes));
  // A refused body gets its reason in place of a payload; the other failures end with the frame
  // length.
  if (result.status == zunq::Status::BodyRefused) return record.text("reason", BodyFaultReason(result.bodyFault));
  if (result.status != zunq::Status::Ok) return record;
  if (result.type == zunq::kMsgConnect)
    AddRequestFields(record, zunq::ParseConnectRequest(payload));
  else if (result.type == zunq::kMsgConnectReply)
    AddReplyFields(record, zunq::ParseConnectReply(payload));
  else
    record.text("payload", AsText(payload));
  return record;
}

Record RefusedHeaderRecord(const SeenFrame& frame, zunq::HeaderFault fault, std::size_t skipped) {
  Record record = FramePrefix(frame, "refused-header");
  record.text("reason", HeaderFaultReason(fault));
  return record.number("skipped", static_cast<long long>(skipped));
}

}  // namespace zunq_tool
