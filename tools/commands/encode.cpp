// zunq encode: one message into one packet, as a host's ZUNQ_Encode call makes it.
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "cli/arguments.h"
#include "cli/command.h"
#include "cli/frame_input.h"
#include "cli/hex.h"
#include "cli/key_store.h"
#include "cli/streams.h"
#include "zunq/codec.hpp"

namespace zunq_tool {
namespace {

struct EncodeOptions {
  std::string mode = "1000";
  std::string mask = "0";
  std::string type = "text";
  std::string text;
  bool textGiven = false;
  std::string inPath;
  KeyOptions key;
  std::string outPath;
  bool force = false;
};

// Longest message read from a file or standard input: the length fields hold 16 bits.
constexpr std::size_t kLongestMessage = 65535;

bool CarriesText(std::uint8_t type) noexcept { return type != zunq::kMsgEmpty && type != zunq::kMsgEmptyReply; }

// The zero-terminated text that ZUNQ_Encode reads: --text, the bytes of --in, or
// standard input when neither is given.
std::string MessageText(const EncodeOptions& options, std::uint8_t type) {
  if (options.textGiven) return options.text;
  if (options.inPath.empty() && !CarriesText(type)) return {};
  const std::string path = options.inPath.empty() ? "-" : options.inPath;
  if (path == "-" && KeyFromStandardInput(options.key))
    throw ToolError("--key-file - reads the key block from standard input, so the message needs --text or --in FILE");
  const std::vector<std::uint8_t> bytes = ReadBounded(path, kLongestMessage, "message");
  const std::string text(bytes.begin(), bytes.end());
  if (const std::size_t zero = text.find('\0'); zero != std::string::npos)
    throw ToolError("message " + DescribeInput(path) + " holds a zero byte at offset " + std::to_string(zero) +
                    "; a message text ends at its first zero byte");
  return text;
}

// Receivers accept 8190 bytes of text, or 8182 under cipher kind 1, whose data carry
// the next key in front.
void CheckLength(const EncodeOptions& options, int mode, std::uint8_t type, std::size_t textLength) {
  const bool plainText = type == zunq::kMsgText || type == zunq::kMsgTextReply;
  if (!plainText || textLength <= zunq::MaxTextSize(mode) || options.force) return;
  throw ToolError("a text of " + std::to_string(textLength) + " bytes is longer than receivers accept under ModeWord " +
                  std::to_string(mode) + " (" + std::to_string(zunq::MaxTextSize(mode)) +
                  " bytes); --force sends it anyway as a test packet");
}

// The packet area that ZUNQ_Encode fills: enough for every accepted payload, and for a
// longer text the 24 + (3 + 8 + length, rounded up to 8) bytes that its packet takes.
std::size_t PacketAreaSize(std::size_t textLength) {
  const std::size_t body = (3 + 8 + textLength + 7) / 8 * 8;
  return std::max<std::size_t>(zunq::kMaxPacket, 24 + body);
}

// The packet goes out first, every write checked; the key block is saved only after
// it, so a packet that never left cannot move the key file on.
void WritePacket(const EncodeOptions& options, const std::vector<std::uint8_t>& packet) {
  if (!options.outPath.empty()) {
    WriteOutput(options.outPath, packet, false, "output file");
    return;
  }
  const std::string line = FormatHex(packet) + "\n";
  WriteOutput("-", std::span(reinterpret_cast<const std::uint8_t*>(line.data()), line.size()), false, "the packet");
}

int RunEncode(EncodeOptions& options) {
  options.key.force = options.force;
  const int mode = ParseSenderModeWord(options.mode, "--mode", options.force);
  const int mask = ParseMask(options.mask, "--mask");
  const std::uint8_t type = ParseMessageType(options.type, "--type");
  const std::string text = MessageText(options, type);
  CheckLength(options, mode, type, text.size());
  KeyStore key(options.key);

  std::vector<std::uint8_t> packet(std::max(PacketAreaSize(text.size()), zunq::Codec::PacketRoom(mode, type, text.size())));
  zunq::Codec codec;
  // --force may name a ModeWord that no receiver accepts: the packet is then ZUNQ_Encode's.
  const zunq::EncodeResult result = codec.EncodeAnyModeWord(mode, static_cast<std::uint32_t>(mask), type, key.block(),
                                                            CarriesText(type) ? text : "", packet);
  if (result.status != zunq::Status::Ok) {
    std::fprintf(stderr, "zunq: ZUNQ_Encode returned %d (%s)\n", zunq::ExportResult(result),
                 EncodeResultMeaning(result.status));
    return kExitPacketFailure;
  }
  packet.resize(result.size);
  WritePacket(options, packet);
  key.Save();
  return kExitOk;
}

}  // namespace

Command AddEncodeCommand(CLI::App& app) {
  auto options = std::make_shared<EncodeOptions>();
  CLI::App* command = app.add_subcommand("encode", "Encode one message into one packet (ZUNQ_Encode)");
  command->footer(
      "The packet goes to --out FILE as raw bytes, or to standard output as hex. The message is\n"
      "--text, --in FILE, or standard input when neither is given. With --key-file the file is\n"
      "replaced by the key block as the call leaves it, after the packet has been written.\n");
  command->add_option("--mode", options->mode, "ModeWord: 1000 to 1003 or 1256 to 1259")
      ->type_name("MODE")
      ->capture_default_str();
  command->add_option("--mask", options->mask, "32-bit mask, decimal or 0x hex")
      ->type_name("MASK")
      ->capture_default_str();
  command
      ->add_option("--type", options->type,
                   "Message type: text, empty, connect, connect-reply, text-reply, empty-reply, or a number")
      ->type_name("TYPE")
      ->capture_default_str();
  CLI::Option* text =
      command->add_option("--text", options->text, "The message text (connect types: \"CONNECT|...\", \"CONNRSP|...\")")
          ->type_name("TEXT");
  command->add_option("--in", options->inPath, "Read the message text from FILE (- for standard input)")
      ->type_name("FILE")
      ->excludes(text);
  command->add_flag("--force", options->force,
                    "Send a ModeWord or a text length that receivers refuse, as a deliberate test packet; use "
                    "and replace a key file that another user owns or that other users may open");
  AddKeyOptions(*command, options->key);
  command->add_option("--out", options->outPath, "Write the packet to FILE as raw bytes (- for standard output) instead of hex on standard output")
      ->type_name("FILE");
  return {command, [options, text] {
            options->textGiven = text->count() > 0;
            return RunEncode(*options);
          }};
}

}  // namespace zunq_tool
