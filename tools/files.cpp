#include "files.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <system_error>

#include <CLI/CLI.hpp>

#include "command.h"
#include "hex.h"

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

namespace zunq_tool {
namespace {

namespace fs = std::filesystem;

struct FileCloser {
  void operator()(std::FILE* file) const noexcept { std::fclose(file); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

std::string Quoted(std::string_view what, const std::string& path) { return std::string(what) + " '" + path + "'"; }

std::vector<std::uint8_t> ReadStream(std::FILE* file) {
  std::vector<std::uint8_t> bytes;
  std::array<std::uint8_t, 65536> chunk;
  std::size_t got = 0;
  while ((got = std::fread(chunk.data(), 1, chunk.size(), file)) > 0)
    bytes.insert(bytes.end(), chunk.data(), chunk.data() + got);
  if (std::ferror(file)) throw std::system_error(errno, std::generic_category());
  return bytes;
}

std::string TemporaryNameBeside(const std::string& path) {
  std::random_device random;
  char suffix[32];
  std::snprintf(suffix, sizeof suffix, ".tmp-%08x", static_cast<unsigned>(random()));
  return path + suffix;
}

// Asks the system to put the file's written bytes on disk before it is renamed.
int SyncToDisk(std::FILE* file) noexcept {
#ifdef _WIN32
  return _commit(_fileno(file));
#else
  return fsync(fileno(file));
#endif
}

void WriteAndSync(std::FILE* file, const std::vector<std::uint8_t>& bytes) {
  if (std::fwrite(bytes.data(), 1, bytes.size(), file) != bytes.size() || std::fflush(file) != 0 ||
      SyncToDisk(file) != 0)
    throw std::system_error(errno, std::generic_category());
}

void CopyPermissions(const std::string& from, const std::string& to, bool ownerOnly) {
  std::error_code error;
  const fs::file_status old = fs::status(from, error);
  if (!error && fs::exists(old))
    fs::permissions(to, old.permissions(), error);
  else if (ownerOnly)
    fs::permissions(to, fs::perms::owner_read | fs::perms::owner_write, error);
}

}  // namespace

std::vector<std::uint8_t> ReadAll(const std::string& path, std::string_view what) {
  if (path.empty()) {
    try {
      return ReadStream(stdin);
    } catch (const std::system_error& e) {
      throw ToolError("cannot read " + std::string(what) + " from standard input: " + e.code().message());
    }
  }
  errno = 0;
  const File file(std::fopen(path.c_str(), "rb"));
  try {
    if (!file) throw std::system_error(errno, std::generic_category());
    return ReadStream(file.get());
  } catch (const std::system_error& e) {
    throw ToolError("cannot read " + Quoted(what, path) + ": " + e.code().message());
  }
}

void WriteFileAtomically(const std::string& path, const std::vector<std::uint8_t>& bytes, bool ownerOnly,
                         std::string_view what) {
  const std::string temporary = TemporaryNameBeside(path);
  try {
    errno = 0;
    // "x": never reuse a file that happens to carry the temporary name.
    File file(std::fopen(temporary.c_str(), "wbx"));
    if (!file) throw std::system_error(errno, std::generic_category());
    CopyPermissions(path, temporary, ownerOnly);
    WriteAndSync(file.get(), bytes);
    if (std::fclose(file.release()) != 0) throw std::system_error(errno, std::generic_category());
    fs::rename(temporary, path);
  } catch (const std::system_error& e) {
    std::error_code ignored;
    fs::remove(temporary, ignored);
    throw ToolError("cannot write " + Quoted(what, path) + ": " + e.code().message());
  }
}

void AddStreamOptions(CLI::App& command, StreamOptions& options) {
  command.add_option("--in", options.path, "Read the stream from FILE (default: standard input)")
      ->type_name("FILE");
  command.add_flag("--hex", options.hex, "The input is hex text (white space and # comments are skipped)");
}

std::vector<std::uint8_t> LoadStream(const StreamOptions& options) {
  std::vector<std::uint8_t> bytes = ReadAll(options.path, "input");
  if (!options.hex) return bytes;
  const std::string text(bytes.begin(), bytes.end());
  return ParseHex(text, options.path.empty() ? "standard input" : "'" + options.path + "'");
}

void AddKeyOptions(CLI::App& command, KeyOptions& options) {
  CLI::Option* hex = command.add_option("--key-block", options.hex,
                                        "The connection's key block, 64 hex digits in stored form "
                                        "(default: 32 zero bytes)")
                         ->type_name("HEX");
  command
      .add_option("--key-file", options.file,
                  "Read the key block (32 bytes, stored form) from FILE and write it back, "
                  "replaced as a whole, when a call changes it")
      ->type_name("FILE")
      ->excludes(hex);
}

KeyBlock LoadKeyBlock(const KeyOptions& options) {
  KeyBlock block{};
  std::vector<std::uint8_t> bytes;
  if (!options.file.empty()) {
    bytes = ReadAll(options.file, "key file");
    if (bytes.size() != block.size())
      throw ToolError("key file '" + options.file + "' holds " + std::to_string(bytes.size()) +
                      " bytes; a key block is exactly 32 bytes");
  } else if (!options.hex.empty()) {
    bytes = ParseHex(options.hex, "--key-block");
    if (bytes.size() != block.size())
      throw ToolError("--key-block needs 64 hex digits (32 bytes), not " + std::to_string(bytes.size() * 2));
  } else {
    return block;
  }
  std::memcpy(block.data(), bytes.data(), block.size());
  return block;
}

void SaveKeyBlock(const KeyOptions& options, const KeyBlock& before, const KeyBlock& after) {
  if (options.file.empty() || before == after) return;
  WriteFileAtomically(options.file, std::vector<std::uint8_t>(after.begin(), after.end()), true, "key file");
}

}  // namespace zunq_tool
