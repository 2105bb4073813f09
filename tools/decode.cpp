// zunq decode: a received byte stream framed and decoded packet by packet, the way a
// host drives ZUNQ_Decode over the bytes it has buffered.
#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "ZUNQEncode64.h"
#include "command.h"
#include "files.h"
#include "hex.h"
#include "record.h"
#include "wire.h"

namespace zunq_tool {
namespace {

struct DecodeOptions {
  StreamOptions input;
  KeyOptions key;
  bool printed = false;
  bool json = false;
};

// The outcome of one ZUNQ_Decode call on the front of the unread bytes.
struct Step {
  Record record;
  std::size_t consumed = 0;  // 0: the stream cannot be framed any further
  bool delivered = false;    // decoded without a refusal
  std::string stop;          // why the stream cannot be framed any further
};

// The text area of ZUNQ_Decode; a connect record is printed into it only when it begins
// with "CONNECT|".
void PrepareTextArea(std::vector<char>& text, bool printed) {
  std::memset(text.data(), 0, text.size());
  if (printed) std::memcpy(text.data(), ZUNQ_CONNECT_PREFIX, std::strlen(ZUNQ_CONNECT_PREFIX));
}

// Header refused (nothing consumed) or body refused (frame consumed)? A refused body
// sets the length to the frame length, which can equal the bytes offered when the frame
// is the last one; the header fields tell the two apart then.
bool HeaderWasRefused(const HeaderFields& header, int offered, int lengthAfter) {
  if (lengthAfter != offered) return false;
  return HeaderFault(header).has_value() || header.frameLength() != static_cast<std::size_t>(offered);
}

const char* StatusWord(int result, bool headerRefused) noexcept {
  if (result >= 0) return "ok";
  if (headerRefused) return "refused-header";
  if (result == ZUNQ_DECODE_NEED_HEADER || result == ZUNQ_DECODE_INCOMPLETE) return "incomplete";
  if (result == ZUNQ_DECODE_UNHANDLED) return "unhandled";
  return "refused";
}

// What was delivered: the payload of a plain message, or the sender's ModeWord and the
// printed text of a connect record.
void DescribeDelivery(Record& record, std::uint8_t type, int result, int senderMode, const char* text) {
  if (IsConnectType(type))
    record.number("record_mode", senderMode).text("printed", text);
  else if (result > 0)
    record.text("payload", std::string_view(text, static_cast<std::size_t>(result)));
}

// One ZUNQ_Decode call on the front of the unread bytes, as a host makes it.
struct DecodeCall {
  HeaderFields header;  // as the bytes arrived, before the call deciphered them
  int offered = 0;      // bytes handed in
  int result = 0;
  int senderMode = 0;
  int mask = 0;
  int length = 0;  // bytes consumed, once the header check has passed
  unsigned char type = 0;
  bool headerRefused = false;
};

DecodeCall CallDecode(std::span<std::uint8_t> rest, KeyBlock& key, std::vector<char>& text, bool printed) {
  DecodeCall call;
  call.offered = static_cast<int>(std::min<std::size_t>(rest.size(), INT_MAX));
  if (rest.size() >= kHeaderBytes) call.header = ReadHeader(rest);
  call.length = call.offered;
  PrepareTextArea(text, printed);
  call.result = ZUNQ_Decode(&call.senderMode, &call.mask, &call.type, key.data(), text.data(), rest.data(),
                            &call.length);
  // The whole stream is at hand: a frame that looks incomplete behind a header that the
  // receiver would refuse is the damaged header's claim, not a short read.
  call.headerRefused =
      (call.result == ZUNQ_DECODE_REFUSED && HeaderWasRefused(call.header, call.offered, call.length)) ||
      (call.result == ZUNQ_DECODE_INCOMPLETE && HeaderFault(call.header).has_value());
  return call;
}

Step DescribeCall(const DecodeCall& call, std::size_t offset, bool keyChanged, const KeyBlock& key,
                  const char* text) {
  Step step;
  Record& record = step.record;
  record.number("offset", static_cast<long long>(offset)).word("status", StatusWord(call.result, call.headerRefused));
  if (call.result == ZUNQ_DECODE_NEED_HEADER) {
    record.number("available", call.offered).number("needed", kHeaderBytes);
    step.stop = "the stream ends inside a frame header";
    return step;
  }
  record.word("type", MessageTypeName(call.type)).number("mode", call.header.modeWord());
  record.hexNumber("mask", static_cast<std::uint32_t>(call.mask), 8);
  if (call.result == ZUNQ_DECODE_INCOMPLETE && !call.headerRefused) {
    record.number("available", call.offered).number("needed", static_cast<long long>(call.header.frameLength()));
    step.stop = "the stream ends inside a frame";
    return step;
  }
  record.number("result", call.result);
  if (call.headerRefused) {
    record.text("reason", HeaderFault(call.header).value_or("refused by the header check"));
    step.stop = "a frame header is refused, so the stream cannot be framed past it";
    return step;
  }
  step.consumed = static_cast<std::size_t>(call.length);
  step.delivered = call.result >= 0;
  record.number("frame", call.length);
  if (step.delivered) DescribeDelivery(record, call.type, call.result, call.senderMode, text);
  if (keyChanged) record.word("key_block", FormatHex(key, ""));
  return step;
}

Step DecodeAt(std::span<std::uint8_t> rest, std::size_t offset, KeyBlock& key, std::vector<char>& text,
              bool printed) {
  const KeyBlock before = key;
  const DecodeCall call = CallDecode(rest, key, text, printed);
  return DescribeCall(call, offset, key != before, key, text.data());
}

int RunDecode(const DecodeOptions& options) {
  std::vector<std::uint8_t> stream = LoadStream(options.input);
  KeyBlock key = LoadKeyBlock(options.key);
  const KeyBlock start = key;
  std::vector<char> text(ZUNQ_TEXT_CAPACITY);
  LibrarySession library;

  std::size_t offset = 0, packets = 0, undelivered = 0;
  std::string stop;
  for (;;) {
    if (offset == stream.size()) {
      Record end;
      end.number("offset", static_cast<long long>(offset)).word("status", "end");
      PrintRecord(end.number("packets", static_cast<long long>(packets)), options.json);
      break;
    }
    const Step step = DecodeAt(std::span(stream).subspan(offset), offset, key, text, options.printed);
    PrintRecord(step.record, options.json);
    if (step.consumed == 0) {
      stop = step.stop;
      break;
    }
    offset += step.consumed;
    ++packets;
    if (!step.delivered) ++undelivered;
  }
  if (undelivered > 0) std::fprintf(stderr, "zunq: %zu of %zu packets not delivered\n", undelivered, packets);
  if (!stop.empty()) std::fprintf(stderr, "zunq: at offset %zu %s\n", offset, stop.c_str());
  SaveKeyBlock(options.key, start, key);
  return undelivered == 0 && stop.empty() ? kExitOk : kExitPacketFailure;
}

}  // namespace

Command AddDecodeCommand(CLI::App& app) {
  auto options = std::make_shared<DecodeOptions>();
  CLI::App* command = app.add_subcommand("decode", "Frame and decode a received byte stream (ZUNQ_Decode)");
  command->footer(
      "One line per packet, then one for the end of the stream: status=ok, refused (body refused,\n"
      "frame skipped), unhandled (types 4 and 0x84), incomplete (the stream ends inside a frame)\n"
      "or refused-header (the stream cannot be framed past it). The key block is carried from\n"
      "packet to packet; a key file is replaced by it at the end. Exit status 1 when any packet\n"
      "was not delivered.\n");
  AddStreamOptions(*command, options->input);
  AddKeyOptions(*command, options->key);
  command->add_flag("--printed", options->printed, "Ask for the printed text of connect records (\"CONNECT|...\")");
  command->add_flag("--json", options->json, "One JSON object per line");
  return {command, [options] { return RunDecode(*options); }};
}

}  // namespace zunq_tool
