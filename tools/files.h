// Files and standard input: received streams, message texts, packets and key files.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ZUNQEncode64.h"

namespace CLI {
class App;
}

namespace zunq_tool {

// The whole file, or standard input for an empty path. Throws ToolError naming `what`.
std::vector<std::uint8_t> ReadAll(const std::string& path, std::string_view what);

// Replaces path with bytes as one step: a temporary file in the same folder, flushed to
// disk, then renamed over the old one, so no reader ever sees a partial file. The new
// file keeps the old one's permissions; a new file gets owner-only permissions when
// ownerOnly is set. Throws ToolError naming `what`.
void WriteFileAtomically(const std::string& path, const std::vector<std::uint8_t>& bytes, bool ownerOnly,
                         std::string_view what);

// A received byte stream: --in FILE or standard input, raw or as hex text (--hex).
struct StreamOptions {
  std::string path;
  bool hex = false;
};
void AddStreamOptions(CLI::App& command, StreamOptions& options);
std::vector<std::uint8_t> LoadStream(const StreamOptions& options);

using KeyBlock = std::array<std::uint8_t, ZUNQ_KEY_BLOCK_SIZE>;

// The connection's key block in stored form: --key-block HEX, --key-file FILE, or 32
// zero bytes when neither is given. A key file is written back when a call changed it.
struct KeyOptions {
  std::string hex;
  std::string file;
};
void AddKeyOptions(CLI::App& command, KeyOptions& options);
KeyBlock LoadKeyBlock(const KeyOptions& options);
// Writes the block to the key file, if one was given and the block differs from `before`.
void SaveKeyBlock(const KeyOptions& options, const KeyBlock& before, const KeyBlock& after);

}  // namespace zunq_tool
