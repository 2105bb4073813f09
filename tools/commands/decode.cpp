// zunq decode: received byte streams framed and decoded packet by packet as they
// arrive, the way a host drives the decoder over the bytes it has buffered. It decodes
// through zunq::Codec, which tells why a body was refused and hands out the items of a
// connect record; the packets are those of ZUNQ_Decode, byte for byte.
#include <cctype>
#include <cstdio>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "cli/command.h"
#include "cli/frame_input.h"
#include "cli/frame_report.h"
#include "cli/hex.h"
#include "cli/key_store.h"
#include "cli/lines.h"
#include "cli/record.h"
#include "cli/streams.h"
#include "commands/decode_capture.h"

namespace zunq_tool {
namespace {

struct DecodeOptions {
  std::vector<std::string> inputs;
  std::string index;
  bool hex = false;
  KeyOptions key;
  bool printed = false;  // the default; the flag stays for the command lines that give it
  bool noPrinted = false;
  bool json = false;
  bool resync = false;
  std::string pcap;
  std::vector<std::uint16_t> ports;
};

// decode --pcap: the key file in the capture key-file forms (per connection, or one
// block for all), read only; a block from another source serves every connection.
int RunCaptureDecode(const DecodeOptions& options) {
  if (!options.inputs.empty() || !options.index.empty() || options.hex)
    throw ToolError("--pcap reads the streams from the capture: it takes no --in, --index or --hex");
  CaptureKeys keys;
  if (!options.key.file.empty() && options.key.file != "-")
    keys.Load(options.key.file);
  else if (options.key.file == "-" || options.key.descriptor >= 0 || !options.key.environment.empty() ||
           !options.key.hex.empty())
    keys.AddEveryConnection(LoadKeyBlock(options.key), "the key block given");
  CaptureDecodeOptions capture;
  capture.pcap = options.pcap;
  capture.ports = options.ports;
  capture.json = options.json;
  capture.printed = !options.noPrinted;
  capture.resync = options.resync;
  capture.render.showKeys = options.key.showKeys;
  return DecodeCapture(capture, keys);
}

// One received stream, with the direction it was tagged with.
struct Input {
  std::string tag;
  std::string path;
  std::unique_ptr<ByteSource> source;
  std::unique_ptr<FrameInput> framer;
  std::uint64_t frames = 0;
  std::uint64_t delivered = 0;
  bool done = false;
};

// "client=c2s.bin" is input c2s.bin tagged client; "./a=b" is a file named "a=b".
bool IsTag(std::string_view text) noexcept {
  if (text.empty() || text.size() > 32 || !std::isalpha(static_cast<unsigned char>(text[0]))) return false;
  for (const char c : text)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '-') return false;
  return true;
}

std::vector<Input> OpenInputs(const DecodeOptions& options) {
  std::vector<std::string> paths = options.inputs.empty() ? std::vector<std::string>{"-"} : options.inputs;
  std::vector<Input> inputs;
  bool standardInput = false;
  for (const std::string& given : paths) {
    Input input;
    input.path = given;
    if (const std::size_t equals = given.find('='); equals != std::string::npos && IsTag(given.substr(0, equals))) {
      input.tag = given.substr(0, equals);
      input.path = given.substr(equals + 1);
    }
    if (paths.size() > 1 && input.tag.empty())
      throw ToolError("--in '" + given + "': with several inputs, tag each with its direction, as client=FILE");
    for (const Input& other : inputs)
      if (other.tag == input.tag) throw ToolError("--in: direction '" + input.tag + "' is given twice");
    const bool isStandard = input.path.empty() || input.path == "-";
    if (isStandard && standardInput) throw ToolError("--in: only one input can be standard input");
    if (isStandard && KeyFromStandardInput(options.key))
      throw ToolError("--key-file - reads the key block from standard input, so the stream needs --in FILE");
    standardInput = standardInput || isStandard;
    input.source = OpenStream(input.path, options.hex);
    input.framer = std::make_unique<FrameInput>(*input.source);
    inputs.push_back(std::move(input));
  }
  return inputs;
}

class Decoder {
 public:
  Decoder(const DecodeOptions& options, KeyStore& key, bool tagged)
      : options_(options), key_(key), tagged_(tagged), payload_(zunq::kMaxPacket) {
    render_.showKeys = options.key.showKeys;
  }

  // The next frame of input, or its end. False once the input is done.
  bool Step(Input& input) {
    for (;;) {
      const FrameInput::Next next = input.framer->Advance();
      switch (next.event) {
        case FrameInput::Event::Frame:
          Deliver(input, next);
          return true;
        case FrameInput::Event::RefusedHeader:
          Print(RefusedHeader(input, next));
          if (!options_.resync) return Stop(input, "a frame header is refused, so the stream cannot be framed past it");
          Skip(input);
          continue;
        case FrameInput::Event::Incomplete:
          Print(Incomplete(input, next));
          return Stop(input, next.bytes.size() < kHeaderSize ? "the stream ends inside a frame header"
                                                               : "the stream ends inside a frame");
        case FrameInput::Event::End: return Stop(input, "");
      }
    }
  }

  std::uint64_t frames = 0, delivered = 0, skipped = 0;
  bool stopped = false;
  std::vector<std::string> stops;  // where and why inputs could not be framed to their end

 private:
  // The report with the input's tag, where inputs are tagged.
  FrameReport Tagged(const Input& input, FrameReport report) const {
    if (tagged_) report.direction = input.tag;
    return report;
  }

  FrameReport RefusedHeader(const Input& input, const FrameInput::Next& next) const {
    FrameReport report = Tagged(input, RefusedHeaderReport(next.offset, next.bytes));
    report.result = zunq::ExportDecodeResult(zunq::Status::HeaderRefused);
    return report;
  }

  FrameReport Incomplete(const Input& input, const FrameInput::Next& next) const {
    return Tagged(input, IncompleteReport(next.offset, next.bytes));
  }

  void Skip(Input& input) {
    const std::uint64_t offset = input.framer->offset();
    const std::uint64_t count = input.framer->Resync();
    skipped += count;
    Print(Tagged(input, SkippedReport(offset, count)));
  }

  // Text messages and connect records alike come out of DecodePayload; the packets are
  // those of ZUNQ_Decode, whose result the report gives.
  void Deliver(Input& input, const FrameInput::Next& next) {
    const KeyBlock before = key_.block();
    const zunq::DecodeResult r = codec_.DecodePayload(key_.block(), next.frame, payload_);
    FrameReport report = Tagged(input, DecodedReport(next.offset, next.bytes, r, payload_, !options_.noPrinted));
    if (key_.block() != before) report.keyBlock = key_.block();
    input.framer->ConsumeFrame();
    ++input.frames;
    ++frames;
    if (report.status == FrameStatus::Ok) ++input.delivered, ++delivered;
    Print(report);
  }

  bool Stop(Input& input, const std::string& why) {
    FrameReport end = Tagged(input, {});
    end.offset = input.framer->offset();
    end.status = FrameStatus::End;
    end.frames = input.frames;
    end.delivered = input.delivered;
    Print(end);
    input.done = true;
    if (!why.empty()) {
      stopped = true;
      const std::string where = tagged_ ? " of " + input.tag : "";
      stops.push_back("at offset " + std::to_string(input.framer->offset()) + where + " " + why);
    }
    return false;
  }

  void Print(const FrameReport& report) const {
    PrintLine(RenderFrameReport(report, options_.json, render_));
  }

  const DecodeOptions& options_;
  KeyStore& key_;
  bool tagged_;
  RenderOptions render_;
  zunq::Codec codec_;
  std::vector<std::uint8_t> payload_;  // the text, or a connect message's raw record
};

// One frame from each input in turn, in the order the inputs were given.
void RunInTurn(Decoder& decoder, std::vector<Input>& inputs) {
  for (bool any = true; any && !Interrupted();) {
    any = false;
    for (Input& input : inputs)
      if (!input.done) any = decoder.Step(input) || any;
  }
}

Input& InputTagged(std::vector<Input>& inputs, const std::string& tag, const std::string& where) {
  for (Input& input : inputs)
    if (input.tag == tag) return input;
  throw ToolError(where + ": no input is tagged '" + tag + "'");
}

// A direction, a count and a comment fit in far less.
constexpr std::size_t kLongestIndexLine = 4096;

// The index names the direction of each frame in turn: "client", "server 3" (three
// frames of server), '#' comments. Inputs are read only as far as it names.
void RunByIndex(Decoder& decoder, std::vector<Input>& inputs, const std::string& path) {
  const std::unique_ptr<std::FILE, int (*)(std::FILE*)> index(std::fopen(path.c_str(), "r"), std::fclose);
  if (!index) throw ToolError("cannot read index file '" + path + "'");
  std::string line;
  for (int number = 1; !Interrupted(); ++number) {
    const LineRead read = ReadLine(index.get(), kLongestIndexLine, line);
    if (read == LineRead::End) break;
    const std::string where = "index file '" + path + "' line " + std::to_string(number);
    if (read == LineRead::TooLong)
      throw ToolError(where + " is longer than " + std::to_string(kLongestIndexLine) + " bytes");
    std::istringstream words(line.substr(0, line.find('#')));
    std::string tag;
    long long count = 1;
    if (!(words >> tag)) continue;
    if (!words.eof() && !(words >> count)) throw ToolError(where + ": expected a direction and a count");
    if (count < 1) throw ToolError(where + ": the count must be at least 1");
    Input& input = InputTagged(inputs, tag, where);
    for (long long n = 0; n < count; ++n)
      if (input.done || !decoder.Step(input)) throw ToolError(where + ": " + tag + " has no more frames");
  }
  for (Input& input : inputs) {
    if (input.done) continue;
    if (input.framer->Advance().event == FrameInput::Event::Frame)
      throw ToolError("input " + input.tag + " holds frames beyond those the index file names");
    decoder.Step(input);
  }
}

int RunDecode(const DecodeOptions& options) {
  if (!options.pcap.empty()) return RunCaptureDecode(options);
  if (!options.index.empty() && options.inputs.size() < 2)
    throw ToolError("--index orders several tagged inputs (--in client=FILE --in server=FILE)");
  std::vector<Input> inputs = OpenInputs(options);
  KeyStore key(options.key);
  EndInputOnInterrupt();
  Decoder decoder(options, key, !inputs.front().tag.empty());
  if (options.index.empty())
    RunInTurn(decoder, inputs);
  else
    RunByIndex(decoder, inputs, options.index);

  if (Interrupted()) std::fprintf(stderr, "zunq: interrupted; the input ends here\n");
  const std::uint64_t undelivered = decoder.frames - decoder.delivered;
  if (undelivered > 0)
    std::fprintf(stderr, "zunq: %llu of %llu packets not delivered\n", static_cast<unsigned long long>(undelivered),
                 static_cast<unsigned long long>(decoder.frames));
  if (decoder.skipped > 0)
    std::fprintf(stderr, "zunq: %llu bytes skipped\n", static_cast<unsigned long long>(decoder.skipped));
  for (const std::string& stop : decoder.stops) std::fprintf(stderr, "zunq: %s\n", stop.c_str());
  // A key that only refusals moved on, or none at all, stays as it was.
  if (decoder.delivered > 0)
    key.Save();
  else if (key.changed() && !options.key.noSave)
    std::fprintf(stderr, "zunq: no packet was delivered, so the key block is left as it was\n");
  return undelivered == 0 && decoder.skipped == 0 && !decoder.stopped ? kExitOk : kExitPacketFailure;
}

}  // namespace

Command AddDecodeCommand(CLI::App& app) {
  auto options = std::make_shared<DecodeOptions>();
  CLI::App* command = app.add_subcommand("decode", "Frame and decode received byte streams (ZUNQ_Decode)");
  command->footer(
      "One line per packet as soon as its frame is complete, then one for the end of each input:\n"
      "status=ok, refused (body refused, frame skipped; reason says why), unhandled (types 4 and\n"
      "0x84), incomplete (the stream ends inside a frame) or refused-header (the stream cannot be\n"
      "framed past it, unless --resync). The key block is carried from packet to packet, across\n"
      "every input; a key file is replaced by it at the end if any packet was delivered (not with\n"
      "--no-save-key, which leaves the file as it was, to read a capture again). Exit\n"
      "status 1 when any packet was not delivered or any byte skipped.\n");
  command
      ->add_option("--in", options->inputs,
                   "Read the stream from FILE (- or none: standard input); several as DIRECTION=FILE, "
                   "decoded one frame of each in turn")
      ->type_name("[DIRECTION=]FILE");
  command->add_option("--index", options->index, "Decode the tagged inputs in the order FILE names their directions")
      ->type_name("FILE");
  command->add_flag("--hex", options->hex, "The input is a hex dump (plain, od -An, 0x bytes, xxd or hexdump -C)");
  AddKeyOptions(*command, options->key);
  AddNoSaveKeyOption(*command, options->key);
  CLI::Option* printed =
      command->add_flag("--printed", options->printed, "Print the text of connect records (the default)");
  command->add_flag("--no-printed", options->noPrinted, "Leave out the printed text of connect records")
      ->excludes(printed);
  command->add_flag("--json", options->json, "One JSON object per line");
  command
      ->add_option("--pcap", options->pcap,
                   "Decode every TCP connection of a capture file (pcap or pcapng), both directions; --key-file "
                   "then takes the Wireshark plugin's key-file forms and is only read")
      ->type_name("FILE");
  command->add_option("--port", options->ports, "--pcap: a port on which the server end listens")->type_name("N");
  command->add_flag("--resync", options->resync,
                    "After a refused header, skip to the next header that passes and go on");
  return {command, [options] { return RunDecode(*options); }};
}

}  // namespace zunq_tool
