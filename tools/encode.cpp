// zunq encode: one message into one packet, as a host's ZUNQ_Encode call makes it.
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "ZUNQEncode64.h"
#include "arguments.h"
#include "command.h"
#include "files.h"
#include "hex.h"
#include "wire.h"

namespace zunq_tool {
namespace {

struct EncodeOptions {
  std::string mode = "1000";
  std::string mask = "0";
  std::string type = "text";
  std::string text;
  std::string inPath;
  KeyOptions key;
  std::string outPath;
};

// The zero-terminated text that ZUNQ_Encode reads: --text, or the bytes of --in.
std::string MessageText(const EncodeOptions& options) {
  if (options.inPath.empty()) return options.text;
  const std::vector<std::uint8_t> bytes = ReadAll(options.inPath, "message file");
  const std::string text(bytes.begin(), bytes.end());
  if (const std::size_t zero = text.find('\0'); zero != std::string::npos)
    throw ToolError("message file '" + options.inPath + "' holds a zero byte at offset " + std::to_string(zero) +
                    "; a message text ends at its first zero byte");
  return text;
}

// The packet area that ZUNQ_Encode fills: enough for every accepted payload, and for a
// longer text the 24 + (3 + 8 + length, rounded up to 8) bytes that its packet takes.
std::size_t PacketAreaSize(std::size_t textLength) {
  const std::size_t body = (3 + 8 + textLength + 7) / 8 * 8;
  return std::max<std::size_t>(ZUNQ_PACKET_CAPACITY, 24 + body);
}

void WarnAboutLength(std::uint8_t type, std::size_t textLength) {
  const bool carriesText = type == MSG_TEXT || type == MSG_TEXT_REPLY;
  if (carriesText && textLength > ZUNQ_MAX_PAYLOAD)
    std::fprintf(stderr, "zunq: warning: a text of %zu bytes is longer than receivers accept (%d)\n", textLength,
                 ZUNQ_MAX_PAYLOAD);
}

int RunEncode(const EncodeOptions& options) {
  const int mode = static_cast<int>(ParseInteger(options.mode, INT32_MIN, INT32_MAX, "--mode"));
  const int mask = ParseMask(options.mask, "--mask");
  const std::uint8_t type = ParseMessageType(options.type, "--type");
  const std::string text = MessageText(options);
  KeyBlock key = LoadKeyBlock(options.key);
  const KeyBlock before = key;
  WarnAboutLength(type, text.size());

  std::vector<std::uint8_t> packet(PacketAreaSize(text.size()));
  int result = 0;
  {
    LibrarySession library;
    result = ZUNQ_Encode(mode, mask, type, key.data(), packet.data(), text.c_str());
  }
  if (result < 0) {
    std::fprintf(stderr, "zunq: ZUNQ_Encode returned %d (%s)\n", result, EncodeResultMeaning(result));
    return kExitPacketFailure;
  }
  packet.resize(static_cast<std::size_t>(result));
  SaveKeyBlock(options.key, before, key);
  if (!options.outPath.empty())
    WriteFileAtomically(options.outPath, packet, false, "output file");
  else
    std::printf("%s\n", FormatHex(packet).c_str());
  if (!options.key.hex.empty() && key != before)
    std::fprintf(stderr, "zunq: key block now %s\n", FormatHex(key, "").c_str());
  return kExitOk;
}

}  // namespace

Command AddEncodeCommand(CLI::App& app) {
  auto options = std::make_shared<EncodeOptions>();
  CLI::App* command = app.add_subcommand("encode", "Encode one message into one packet (ZUNQ_Encode)");
  command->footer(
      "The packet goes to --out FILE as raw bytes, or to standard output as hex. With --key-file the\n"
      "file is replaced by the key block as the call leaves it; with --key-block a changed block is\n"
      "shown on standard error.\n");
  command->add_option("--mode", options->mode, "ModeWord: 1000 + cipher kind + 256 x compression")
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
  command->add_option("--in", options->inPath, "Read the message text from FILE")->type_name("FILE")->excludes(text);
  AddKeyOptions(*command, options->key);
  command->add_option("--out", options->outPath, "Write the packet to FILE instead of hex on standard output")
      ->type_name("FILE");
  return {command, [options] { return RunEncode(*options); }};
}

}  // namespace zunq_tool
