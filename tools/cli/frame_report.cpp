#include "cli/frame_report.h"

#include <algorithm>

#include "cli/frame_input.h"
#include "cli/hex.h"
#include "cli/record.h"

namespace zunq_tool {
namespace {

// The header's own fields, beyond type, ModeWord and mask.
void AddHeaderDetail(Record& record, const zunq::HeaderFields& h) {
  record.number("kind", h.cipherKind).number("compression", h.compression);
  record.hexNumber("flags", h.flags, 2).number("reserved", h.reserved).hexNumber("marker", h.marker, 2);
  record.number("uncompressed", h.uncompressedLength).number("stored", h.storedLength);
}

void AddHeader(Record& record, const zunq::HeaderFields& h, bool passes, bool detail) {
  record.word("type", MessageTypeName(h.type)).number("mode", h.modeWord());
  if (detail) AddHeaderDetail(record, h);
  record.hexNumber("mask", h.mask, 8);
  if (detail) record.hexNumber("header_crc", h.checksum, 4).word("header", passes ? "ok" : "bad");
}

void AddConnectRecord(Record& record, const FrameReport& report, const RenderOptions& options, bool json) {
  if (report.recordMode) record.number("record_mode", *report.recordMode);
  if (report.printed) record.text("printed", *report.printed);
  if (!json) return;  // the text form keeps to the printed text
  Record items;
  bool any = false;
  for (const RecordItem& item : report.record) {
    if (item.secret && !options.showKeys) continue;
    if (item.number)
      items.number(item.name, *item.number);
    else
      items.text(item.name, item.text);
    any = true;
  }
  if (any) record.nested("record", items);
}

void AddOptional(Record& record, std::string_view name, const std::optional<std::uint64_t>& value) {
  if (value) record.number(name, static_cast<long long>(*value));
}

// Every field in its one order; the text form leaves out the header detail (unless
// asked), the record items and the hex copy of the payload.
Record BuildRecord(const FrameReport& report, const RenderOptions& options, bool json) {
  Record record;
  AddOptional(record, "conn", report.connection);
  if (report.direction) record.word("direction", *report.direction);
  if (report.link) record.text("link", *report.link);
  record.number("offset", static_cast<long long>(report.offset)).word("status", FrameStatusName(report.status));
  if (report.header) AddHeader(record, *report.header, report.headerPasses, json || options.headerDetail);
  if (report.frameLength) record.number("frame", static_cast<long long>(*report.frameLength));
  if (report.result) record.number("result", *report.result);
  if (!report.reason.empty()) record.text("reason", report.reason);
  AddOptional(record, "available", report.available);
  AddOptional(record, "needed", report.needed);
  AddOptional(record, "skipped", report.skipped);
  if (report.bodyChecksum) record.hexNumber("body_crc", *report.bodyChecksum, 4);
  if (!report.body.empty()) record.word("body", report.body);
  AddConnectRecord(record, report, options, json);
  if (report.payload) {
    record.text("payload", *report.payload);
    if (json) record.word("payload_hex", FormatHex(std::span(
                                             reinterpret_cast<const std::uint8_t*>(report.payload->data()),
                                             report.payload->size()), ""));
  }
  if (report.keyBlock && options.showKeys) record.word("key_block", FormatHex(*report.keyBlock, ""));
  AddOptional(record, "frames", report.frames);
  AddOptional(record, "delivered", report.delivered);
  return record;
}

// A connect record's ModeWord and printed text; the result is that text's length (0
// without it), as ZUNQ_Decode gives it.
void SetRecordText(FrameReport& report, int modeWord, std::optional<std::string> printed) {
  report.recordMode = modeWord;
  report.result = printed ? static_cast<int>(printed->size()) : 0;
  report.printed = std::move(printed);
}

}  // namespace

std::string_view FrameStatusName(FrameStatus status) noexcept {
  switch (status) {
    case FrameStatus::Ok: return "ok";
    case FrameStatus::Refused: return "refused";
    case FrameStatus::Unhandled: return "unhandled";
    case FrameStatus::Incomplete: return "incomplete";
    case FrameStatus::RefusedHeader: return "refused-header";
    case FrameStatus::Framed: return "frame";
    case FrameStatus::Skipped: return "skipped";
    case FrameStatus::End: return "end";
  }
  return "unknown";
}

void SetReportHeader(FrameReport& report, std::span<const std::uint8_t> header) {
  report.header = zunq::ReadHeader(header);
  report.headerPasses = zunq::HeaderPasses(header);
}

FrameReport RefusedHeaderReport(std::uint64_t offset, std::span<const std::uint8_t> header) {
  FrameReport report;
  report.offset = offset;
  report.status = FrameStatus::RefusedHeader;
  SetReportHeader(report, header);
  report.reason = HeaderFaultReason(header).value_or("refused by the header check");
  return report;
}

FrameReport IncompleteReport(std::uint64_t offset, std::span<const std::uint8_t> bytes) {
  FrameReport report;
  report.offset = offset;
  report.status = FrameStatus::Incomplete;
  report.available = bytes.size();
  report.needed = kHeaderSize;
  if (bytes.size() >= kHeaderSize) {
    SetReportHeader(report, bytes);
    report.needed = FrameLength(bytes);
  }
  return report;
}

FrameReport SkippedReport(std::uint64_t offset, std::uint64_t skipped) {
  FrameReport report;
  report.offset = offset;
  report.status = FrameStatus::Skipped;
  report.skipped = skipped;
  return report;
}

FrameReport DecodedReport(std::uint64_t offset, std::span<const std::uint8_t> frame, const zunq::DecodeResult& result,
                          std::span<const std::uint8_t> payload, bool printed) {
  FrameReport report;
  report.offset = offset;
  SetReportHeader(report, frame);
  report.frameLength = frame.size();
  report.result = zunq::ExportResult(result);
  const std::span<const std::uint8_t> delivered = payload.first(std::min(result.textSize, payload.size()));
  if (result.status == zunq::Status::Unhandled) {
    report.status = FrameStatus::Unhandled;
  } else if (result.status != zunq::Status::Ok) {
    report.status = FrameStatus::Refused;
    report.reason = result.status == zunq::Status::BodyRefused
                        ? BodyRefusalReason(result.bodyFault, report.header->cipherKind)
                        : std::string(zunq::ToString(result.status));
  } else if (report.header->type == zunq::kMsgConnect) {
    AddRequestRecord(report, zunq::ParseConnectRequest(delivered), printed);
  } else if (report.header->type == zunq::kMsgConnectReply) {
    AddReplyRecord(report, zunq::ParseConnectReply(delivered), printed);
  } else {
    AddPayload(report, {reinterpret_cast<const char*>(delivered.data()), delivered.size()});
  }
  return report;
}

void AddPayload(FrameReport& report, std::string_view text) {
  report.result = static_cast<int>(text.size());
  if (!text.empty()) report.payload = std::string(text);
}

void AddRequestRecord(FrameReport& report, const zunq::ConnectRequest& r, bool printed) {
  report.record = {{"text1", r.text1, {}, false},     {"text2", r.text2, {}, false},
                   {"module", r.moduleName, {}, false}, {"number4", {}, r.number4, false},
                   {"number5", {}, r.number5, false}, {"text6", r.text6, {}, false},
                   {"text7", r.text7, {}, false},     {"text8", r.text8, {}, false}};
  SetRecordText(report, r.modeWord, printed ? zunq::PrintConnectRequest(r) : std::optional<std::string>());
}

void AddReplyRecord(FrameReport& report, const zunq::ConnectReply& r, bool printed) {
  report.record = {{"number1", {}, r.number1, false}, {"letter2", std::string(1, r.letter2), {}, false},
                   {"text3", r.text3, {}, false},     {"text4", r.text4, {}, false},
                   {"text5", r.text5, {}, false},     {"text6", r.text6, {}, false},
                   {"key_block", FormatHex(r.keyBlock, ""), {}, true}};
  SetRecordText(report, r.modeWord, printed ? zunq::PrintConnectReply(r) : std::optional<std::string>());
}

std::string BodyRefusalReason(zunq::BodyFault fault, int cipherKind) {
  switch (fault) {
    case zunq::BodyFault::Checksum:
      if (cipherKind == 0 || cipherKind == 4) return "body checksum does not match (damage)";
      return "body checksum does not match (a wrong key, a key out of step under cipher kind 1, or damage)";
    case zunq::BodyFault::Lengths: return "lengths: the body's size and its length fields do not agree";
    case zunq::BodyFault::LengthPrefix: return "the kind-3 length prefix does not fit the body";
    case zunq::BodyFault::Decompression: return "decompression: the data do not expand to the header's length";
    default: return std::string(zunq::ToString(fault));
  }
}

std::string FrameReportText(const FrameReport& report, const RenderOptions& options) {
  return BuildRecord(report, options, false).Text();
}

std::string FrameReportJson(const FrameReport& report, const RenderOptions& options) {
  return BuildRecord(report, options, true).Json();
}

std::string RenderFrameReport(const FrameReport& report, bool json, const RenderOptions& options) {
  return json ? FrameReportJson(report, options) : FrameReportText(report, options);
}

}  // namespace zunq_tool
