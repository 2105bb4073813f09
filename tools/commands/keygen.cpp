// zunq keygen: a new shared key block from the system's random source, in a file that
// only its owner can read.
//
// The stored form is the 32 bytes that --key-file reads. Its first byte is never zero:
// a receiver takes a block that begins with zero as "no key yet" and uses the built-in
// block in its place, so the two ends would part at the first message. The --hex form
// is one line of 64 hex digits, the bare-block line of the Wireshark plugin's key file.
#ifdef _WIN32
#define _CRT_RAND_S
#include <stdlib.h>
#include <sys/stat.h>
#else
#include <sys/random.h>
#include <sys/stat.h>
#endif

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "cli/command.h"
#include "cli/hex.h"
#include "cli/key_store.h"
#include "cli/streams.h"

namespace zunq_tool {
namespace {

struct KeygenOptions {
  std::string path;
  bool hex = false;
  bool force = false;
};

#ifdef _WIN32
// rand_s: the C runtime's front of the system's cryptographic generator.
void FillRandom(std::span<std::uint8_t> out) {
  for (std::uint8_t& byte : out) {
    unsigned int word = 0;
    if (rand_s(&word) != 0) throw ToolError("cannot read the system's random source");
    byte = static_cast<std::uint8_t>(word);
  }
}
#else
void FillRandom(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t got = ::getrandom(out.data() + done, out.size() - done, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) throw ToolError(std::string("cannot read the system's random source: ") + std::strerror(errno));
    done += static_cast<std::size_t>(got);
  }
}
#endif

KeyBlock NewBlock() {
  KeyBlock block{};
  FillRandom(block);
  // Drawn again rather than forced to a value, so the first byte stays uniform over 1..255.
  while (block[0] == 0) FillRandom(std::span(block).first(1));
  return block;
}

// Without --force, any name that exists (a file, a link, even a dangling one) is left
// alone: a key file written over ends every link that uses it.
void RefuseExisting(const std::string& path) {
  struct stat st;
#ifdef _WIN32
  if (::stat(path.c_str(), &st) == 0)
#else
  if (::lstat(path.c_str(), &st) == 0)
#endif
    throw ToolError("key file '" + path + "' exists; --force replaces it (links that use it stop working)");
}

int RunKeygen(const KeygenOptions& options) {
  if (options.path == "-") throw ToolError("keygen: a key goes to a file, never to standard output");
  const KeyBlock block = NewBlock();
  std::vector<std::uint8_t> bytes(block.begin(), block.end());
  if (options.hex) {
    const std::string line = FormatHex(block, "") + "\n";
    bytes.assign(line.begin(), line.end());
  }
  if (!options.force) RefuseExisting(options.path);
  WriteOutput(options.path, bytes, true, "key file", options.force);
  return kExitOk;
}

}  // namespace

Command AddKeygenCommand(CLI::App& app) {
  auto options = std::make_shared<KeygenOptions>();
  CLI::App* command = app.add_subcommand("keygen", "Make a new key file: a random shared key block, mode 0600");
  command->footer(
      "Writes 32 random bytes (the stored form that --key-file reads), the first one never zero,\n"
      "to a new file that only its owner can read. With --hex the file holds one line of 64 hex\n"
      "digits instead, the form of the Wireshark plugin's key file (which also reads the 32-byte\n"
      "form). An existing file is left alone unless --force. Nothing is printed: the key stays in\n"
      "the file.\n");
  command->add_option("FILE", options->path, "The key file to create")->required();
  command->add_flag("--hex", options->hex, "Write 64 hex digits and a newline (the plugin's line form)");
  command->add_flag("--force", options->force, "Replace FILE if it exists");
  return {command, [options] { return RunKeygen(*options); }};
}

}  // namespace zunq_tool
