// zunq inspect: the frame headers of a stream, read without any key.
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "cli/command.h"
#include "cli/frame_input.h"
#include "cli/frame_report.h"
#include "cli/record.h"
#include "cli/streams.h"

namespace zunq_tool {
namespace {

struct InspectOptions {
  std::string path = "-";
  bool hex = false;
  bool json = false;
  bool resync = false;
  bool noSaveKey = false;  // accepted as decode takes it; inspect never reads or writes a key
};

// The body checksum can be checked without a key only where the body is not
// enciphered: cipher kinds 0 and 4 (body = checksum, big-endian, then the data).
// False when a checked body fails.
bool DescribeBody(FrameReport& report, std::span<const std::uint8_t> frame) {
  if (frame.size() == kHeaderSize) {
    report.body = "none";
    return true;
  }
  if (report.header->cipherKind != 0 && report.header->cipherKind != 4) {
    report.body = "enciphered";
    return true;
  }
  const std::span<const std::uint8_t> body = frame.subspan(kHeaderSize);
  const unsigned stored = body.size() >= 2 ? static_cast<unsigned>(body[0] << 8 | body[1]) : 0;
  const bool holds = body.size() >= 2 && stored == Crc16(body.subspan(2));
  report.bodyChecksum = static_cast<std::uint16_t>(stored);
  report.body = holds ? "ok" : "bad";
  return holds;
}

class Inspector {
 public:
  explicit Inspector(const InspectOptions& options) : options_(options) { render_.headerDetail = true; }

  // Every frame of the stream; false when it cannot be framed to its end.
  bool Run(FrameInput& framer) {
    for (;;) {
      const FrameInput::Next next = framer.Advance();
      switch (next.event) {
        case FrameInput::Event::Frame:
          Frame(next.offset, next.bytes);
          framer.ConsumeFrame();
          continue;
        case FrameInput::Event::RefusedHeader:
          Print(RefusedHeaderReport(next.offset, next.bytes));
          if (!options_.resync) return End(framer, false);
          Skip(framer);
          continue;
        case FrameInput::Event::Incomplete:
          Print(IncompleteReport(next.offset, next.bytes));
          return End(framer, false);
        case FrameInput::Event::End: return End(framer, true);
      }
    }
  }

  std::uint64_t frames = 0, badBodies = 0, skipped = 0;

 private:
  void Frame(std::uint64_t offset, std::span<const std::uint8_t> frame) {
    FrameReport report;
    report.offset = offset;
    report.status = FrameStatus::Framed;
    SetReportHeader(report, frame);
    report.frameLength = frame.size();
    if (!DescribeBody(report, frame)) ++badBodies;
    ++frames;
    Print(report);
  }

  void Skip(FrameInput& framer) {
    const std::uint64_t offset = framer.offset();
    const std::uint64_t count = framer.Resync();
    skipped += count;
    Print(SkippedReport(offset, count));
  }

  bool End(const FrameInput& framer, bool whole) {
    FrameReport end;
    end.offset = framer.offset();
    end.status = FrameStatus::End;
    end.frames = frames;
    Print(end);
    if (!whole)
      std::fprintf(stderr, "zunq: the stream cannot be framed past offset %llu\n",
                   static_cast<unsigned long long>(framer.offset()));
    return whole;
  }

  void Print(const FrameReport& report) const {
    PrintLine(RenderFrameReport(report, options_.json, render_));
  }

  const InspectOptions& options_;
  RenderOptions render_;
};

int RunInspect(const InspectOptions& options) {
  const std::unique_ptr<ByteSource> source = OpenStream(options.path, options.hex);
  FrameInput framer(*source);
  Inspector inspector(options);
  const bool whole = inspector.Run(framer);
  if (inspector.badBodies > 0)
    std::fprintf(stderr, "zunq: %llu of %llu body checksums do not hold\n",
                 static_cast<unsigned long long>(inspector.badBodies), static_cast<unsigned long long>(inspector.frames));
  if (inspector.skipped > 0)
    std::fprintf(stderr, "zunq: %llu bytes skipped\n", static_cast<unsigned long long>(inspector.skipped));
  return whole && inspector.badBodies == 0 && inspector.skipped == 0 ? kExitOk : kExitPacketFailure;
}

}  // namespace

Command AddInspectCommand(CLI::App& app) {
  auto options = std::make_shared<InspectOptions>();
  CLI::App* command = app.add_subcommand("inspect", "Show the frame headers of a stream, without any key");
  command->footer(
      "One line per frame as soon as it is complete, with the header's fields, whether its checksum\n"
      "and the receiver's other rules hold, the frame length and, for unenciphered bodies, the body\n"
      "checksum; incomplete / refused-header where the stream cannot be framed any further (exit\n"
      "status 1); then status=end. The fields are those of zunq decode --json.\n");
  command->add_option("--in", options->path, "Read the stream from FILE (default and -: standard input)")
      ->type_name("FILE");
  command->add_flag("--hex", options->hex, "The input is a hex dump (plain, od -An, 0x bytes, xxd or hexdump -C)");
  command->add_flag("--json", options->json, "One JSON object per line");
  command->add_flag("--resync", options->resync,
                    "After a refused header, skip to the next header that passes and go on");
  command->add_flag("--no-save-key", options->noSaveKey,
                    "Accepted as for decode, so that one command line serves both (inspect writes no key)");
  return {command, [options] { return RunInspect(*options); }};
}

}  // namespace zunq_tool
