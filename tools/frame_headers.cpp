// zunq inspect: the frame headers of a stream, read without any key.
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "command.h"
#include "files.h"
#include "record.h"
#include "wire.h"

namespace zunq_tool {
namespace {

struct InspectOptions {
  StreamOptions input;
  bool json = false;
};

void DescribeHeader(Record& record, const HeaderFields& h) {
  record.word("type", MessageTypeName(h.type)).hexNumber("flags", h.flags, 2).number("reserved", h.reserved);
  record.hexNumber("marker", h.marker, 2).number("kind", h.cipherKind).number("compression", h.compression);
  record.number("uncompressed", h.uncompressedLength).number("stored", h.storedLength);
  record.hexNumber("mask", h.mask, 8).hexNumber("header_crc", h.storedChecksum, 4);
}

// The body checksum can be checked without a key only where the body is not
// enciphered: cipher kinds 0 and 4 (body = checksum, big-endian, then the data).
// False when a checked body fails.
bool DescribeBody(Record& record, const HeaderFields& h, std::span<const std::uint8_t> frame) {
  if (frame.size() == kHeaderBytes) {
    record.word("body", "none");
    return true;
  }
  if (h.cipherKind != 0 && h.cipherKind != 4) {
    record.word("body", "enciphered");
    return true;
  }
  const std::span<const std::uint8_t> body = frame.subspan(kHeaderBytes);
  const unsigned stored = body.size() >= 2 ? static_cast<unsigned>(body[0] << 8 | body[1]) : 0;
  const bool holds = body.size() >= 2 && stored == Crc16(body.subspan(2));
  record.hexNumber("body_crc", stored, 4).word("body", holds ? "ok" : "bad");
  return holds;
}

enum class Verdict { kSound, kBodyBad, kUnframed };

// One frame at the front of rest, described on one line.
Verdict InspectFrame(std::span<const std::uint8_t> rest, std::size_t offset, bool json) {
  Record record;
  record.number("offset", static_cast<long long>(offset));
  if (rest.size() < kHeaderBytes) {
    record.word("status", "incomplete").number("available", static_cast<long long>(rest.size()));
    PrintRecord(record.number("needed", static_cast<long long>(kHeaderBytes)), json);
    return Verdict::kUnframed;
  }
  const HeaderFields h = ReadHeader(rest);
  const std::optional<std::string> fault = HeaderFault(h);
  const std::size_t length = h.frameLength();
  Verdict verdict = Verdict::kUnframed;
  if (fault) {
    record.word("status", "refused-header");
  } else if (length > rest.size()) {
    record.word("status", "incomplete").number("available", static_cast<long long>(rest.size()));
    record.number("needed", static_cast<long long>(length));
  } else {
    record.word("status", "frame").number("frame", static_cast<long long>(length));
    verdict = Verdict::kSound;
  }
  DescribeHeader(record, h);
  record.word("header", fault ? "bad" : "ok");
  if (fault) record.text("reason", *fault);
  if (verdict == Verdict::kSound && !DescribeBody(record, h, rest.first(length))) verdict = Verdict::kBodyBad;
  PrintRecord(record, json);
  return verdict;
}

int RunInspect(const InspectOptions& options) {
  const std::vector<std::uint8_t> stream = LoadStream(options.input);
  std::size_t offset = 0, frames = 0, badBodies = 0;
  while (offset < stream.size()) {
    const std::span<const std::uint8_t> rest = std::span(stream).subspan(offset);
    const Verdict verdict = InspectFrame(rest, offset, options.json);
    if (verdict == Verdict::kUnframed) {
      std::fprintf(stderr, "zunq: the stream cannot be framed past offset %zu\n", offset);
      return kExitPacketFailure;
    }
    if (verdict == Verdict::kBodyBad) ++badBodies;
    offset += ReadHeader(rest).frameLength();
    ++frames;
  }
  Record end;
  end.number("offset", static_cast<long long>(offset)).word("status", "end");
  PrintRecord(end.number("frames", static_cast<long long>(frames)), options.json);
  if (badBodies == 0) return kExitOk;
  std::fprintf(stderr, "zunq: %zu of %zu body checksums do not hold\n", badBodies, frames);
  return kExitPacketFailure;
}

}  // namespace

Command AddInspectCommand(CLI::App& app) {
  auto options = std::make_shared<InspectOptions>();
  CLI::App* command = app.add_subcommand("inspect", "Show the frame headers of a stream, without any key");
  command->footer(
      "One line per frame with the header's fields, whether its checksum and the receiver's other\n"
      "rules hold, the frame length and, for unenciphered bodies, the body checksum; then\n"
      "status=end, or incomplete / refused-header where the stream cannot be framed any further\n"
      "(exit status 1).\n");
  AddStreamOptions(*command, options->input);
  command->add_flag("--json", options->json, "One JSON object per line");
  return {command, [options] { return RunInspect(*options); }};
}

}  // namespace zunq_tool
