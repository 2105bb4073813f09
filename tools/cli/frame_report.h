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

#include <zunq/codec.hpp>

namespace zunq_tool {

// What became of the frame (JSON "status").
enum class FrameStatus {
  Ok,             // "ok": decoded and delivered
  Refused,        // "refused": body refused, frame consumed (see reason)
  Unhandled,      // "unhandled": message type 4 or 0x84, frame consumed
  Incomplete,     // "incomplete": the stream ends inside this frame or its header
  RefusedHeader,  // "refused-header": the header fails the check; nothing consumed
  Framed,         // "frame": framed but not decoded (inspect, which has no key)
  Skipped,        // "skipped": bytes passed over while looking for the next header
  End,            // "end": the end of one input, with its counts
};
std::string_view FrameStatusName(FrameStatus status) noexcept;

// One item of a decoded connect record: a text or a number.
struct RecordItem {
  std::string name;
  std::string text;
  std::optional<long long> number;  // set for numeric items; text is then unused
  bool secret = false;              // key material: rendered only with showKeys
};

struct FrameReport {
  std::optional<std::uint64_t> connection;  // proxy: the link's number (JSON "conn")
  std::optional<std::string> direction;  // the input's tag, or the proxy's client>server / server>client
  std::optional<std::string> link;       // decode --pcap: "client-address:port server-address:port"
  std::uint64_t offset = 0;              // of the frame in its own input
  FrameStatus status = FrameStatus::Ok;
  std::optional<zunq::HeaderFields> header;  // once 16 bytes are there (SetReportHeader)
  bool headerPasses = false;             // the header passes the receiver's check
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

// Sets header and headerPasses from the first 16 bytes of header (at least 16).
void SetReportHeader(FrameReport& report, std::span<const std::uint8_t> header);

// The report of a header that fails the check (status refused-header, the header and
// the rule it breaks), and of bytes a stream ends with, short of a frame.
FrameReport RefusedHeaderReport(std::uint64_t offset, std::span<const std::uint8_t> header);
FrameReport IncompleteReport(std::uint64_t offset, std::span<const std::uint8_t> bytes);
FrameReport SkippedReport(std::uint64_t offset, std::uint64_t skipped);

// The report of one whole frame, as Codec::DecodePayload decoded it into payload: its
// header, status, ZUNQ_Decode's result, the reason for a refusal, and the text or the
// connect record (with its printed text unless printed is false).
FrameReport DecodedReport(std::uint64_t offset, std::span<const std::uint8_t> frame, const zunq::DecodeResult& result,
                          std::span<const std::uint8_t> payload, bool printed = true);
// The parts of a delivered frame, for a caller that has the items already parsed.
void AddPayload(FrameReport& report, std::string_view text);
void AddRequestRecord(FrameReport& report, const zunq::ConnectRequest& request, bool printed);
void AddReplyRecord(FrameReport& report, const zunq::ConnectReply& reply, bool printed);

// Why the decoder refused a body whose header passed, as far as it can tell.
std::string BodyRefusalReason(zunq::BodyFault fault, int cipherKind);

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
