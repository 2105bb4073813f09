// One line of output about one frame of a stream: what `zunq decode`, `zunq inspect`
// and any other subcommand that watches a stream (a proxy, a client) print per frame.
//
// Fill a FrameReport with what is known about the frame, then render it with
// FrameReportText (name=value pairs on one line) or FrameReportJson (one JSON object
// on one line). Every field is optional: a field that is not set is left out of both
// forms, so a subcommand reports only what it can tell. The JSON field names, their
// order and their meaning are the same for every subcommand (doc/zunq.1 describes each
// one); a new field may be added, an existing one never changes meaning.
//
// Key material (the key block, the key a connect reply carries) is rendered only when
// RenderOptions::showKeys is set, which a subcommand sets only on --show-keys.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zunq_tool {

// What became of the frame (JSON "status").
enum class FrameStatus {
  kOk,             // "ok": decoded and delivered
  kRefused,        // "refused": body refused, frame consumed (see reason)
  kUnhandled,      // "unhandled": message type 4 or 0x84, frame consumed
  kIncomplete,     // "incomplete": the stream ends inside this frame or its header
  kRefusedHeader,  // "refused-header": the header fails the check; nothing consumed
  kFramed,         // "frame": framed but not decoded (inspect, which has no key)
  kSkipped,        // "skipped": bytes passed over while looking for the next header
  kEnd,            // "end": the end of one input, with its counts
};
std::string_view FrameStatusName(FrameStatus status) noexcept;

// The 16 header bytes as they arrived, and whether they pass the receiver's check.
struct ReportHeader {
  std::uint8_t type = 0;
  std::uint8_t flags = 0;
  std::uint8_t reserved = 0;
  std::uint8_t marker = 0;
  std::uint8_t cipherKind = 0;
  std::uint8_t compression = 0;
  std::uint16_t uncompressedLength = 0;
  std::uint16_t storedLength = 0;
  std::uint32_t mask = 0;
  std::uint16_t checksum = 0;
  bool passes = false;
  int modeWord() const noexcept { return 1000 + (cipherKind | compression << 8); }
};
// header holds at least 16 bytes.
ReportHeader ReadReportHeader(std::span<const std::uint8_t> header);

// One item of a decoded connect record: a text or a number.
struct RecordItem {
  std::string name;
  std::string text;
  std::optional<long long> number;  // set for numeric items; text is then unused
  bool secret = false;              // key material: rendered only with showKeys
};

struct FrameReport {
  std::optional<std::string> direction;  // the input's tag, when the stream has several
  std::uint64_t offset = 0;              // of the frame in its own input
  FrameStatus status = FrameStatus::kOk;
  std::optional<ReportHeader> header;    // once 16 bytes are there
  std::optional<std::size_t> frameLength;
  std::optional<int> result;             // ZUNQ_Decode's result
  std::string reason;                    // why a header or body was refused
  std::optional<std::uint64_t> available, needed;  // incomplete: bytes there, bytes needed
  std::optional<std::uint64_t> skipped;  // skipped: how many bytes
  std::optional<std::uint16_t> bodyChecksum;  // inspect: stored body checksum (kinds 0, 4)
  std::string body;                      // inspect: "ok", "bad", "enciphered" or "none"
  std::optional<int> recordMode;         // connect records: the sender's ModeWord
  std::optional<std::string> printed;    // connect records: the printed text
  std::vector<RecordItem> record;        // connect records: the items (JSON only)
  std::optional<std::string> payload;    // delivered payload bytes (any bytes)
  std::optional<std::array<std::uint8_t, 32>> keyBlock;  // after the frame
  std::optional<std::uint64_t> frames, delivered;        // end: counts of this input
};

struct RenderOptions {
  bool headerDetail = false;  // text form: every header field, not only type, mode, mask
  bool showKeys = false;      // render keyBlock and secret record items
};

// name=value pairs separated by blanks; texts quoted with C escapes. No newline.
std::string FrameReportText(const FrameReport& report, const RenderOptions& options = {});
// One JSON object; texts as valid UTF-8 (bytes that are not UTF-8 become U+FFFD),
// with payload_hex beside payload. No newline.
std::string FrameReportJson(const FrameReport& report, const RenderOptions& options = {});
// One of the two, as a subcommand's --json asks.
std::string RenderFrameReport(const FrameReport& report, bool json, const RenderOptions& options = {});

}  // namespace zunq_tool
