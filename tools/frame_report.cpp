#include "frame_report.h"

#include "hex.h"
#include "record.h"
#include "wire.h"

namespace zunq_tool {
namespace {

// The header's own fields, beyond type, ModeWord and mask.
void AddHeaderDetail(Record& record, const ReportHeader& h) {
  record.number("kind", h.cipherKind).number("compression", h.compression);
  record.hexNumber("flags", h.flags, 2).number("reserved", h.reserved).hexNumber("marker", h.marker, 2);
  record.number("uncompressed", h.uncompressedLength).number("stored", h.storedLength);
}

void AddHeader(Record& record, const ReportHeader& h, bool detail) {
  record.word("type", MessageTypeName(h.type)).number("mode", h.modeWord());
  if (detail) AddHeaderDetail(record, h);
  record.hexNumber("mask", h.mask, 8);
  if (detail) record.hexNumber("header_crc", h.checksum, 4).word("header", h.passes ? "ok" : "bad");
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
  if (report.direction) record.word("direction", *report.direction);
  record.number("offset", static_cast<long long>(report.offset)).word("status", FrameStatusName(report.status));
  if (report.header) AddHeader(record, *report.header, json || options.headerDetail);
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

}  // namespace

std::string_view FrameStatusName(FrameStatus status) noexcept {
  switch (status) {
    case FrameStatus::kOk: return "ok";
    case FrameStatus::kRefused: return "refused";
    case FrameStatus::kUnhandled: return "unhandled";
    case FrameStatus::kIncomplete: return "incomplete";
    case FrameStatus::kRefusedHeader: return "refused-header";
    case FrameStatus::kFramed: return "frame";
    case FrameStatus::kSkipped: return "skipped";
    case FrameStatus::kEnd: return "end";
  }
  return "unknown";
}

ReportHeader ReadReportHeader(std::span<const std::uint8_t> header) {
  const HeaderFields h = ReadHeader(header);
  ReportHeader r;
  r.type = h.type;
  r.flags = h.flags;
  r.reserved = h.reserved;
  r.marker = h.marker;
  r.cipherKind = h.cipherKind;
  r.compression = h.compression;
  r.uncompressedLength = h.uncompressedLength;
  r.storedLength = h.storedLength;
  r.mask = h.mask;
  r.checksum = h.checksum;
  r.passes = zunq::CheckHeader(header) == zunq::HeaderFault::None;
  return r;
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
