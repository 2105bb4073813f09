// Files and standard streams: received streams read as they arrive, message texts,
// packets, and key files kept safe from other local users.
//
// A path "-" means standard input where the tool reads and standard output where it
// writes.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ZUNQEncode64.h"

namespace CLI {
class App;
}

namespace zunq_tool {

// Bytes as they arrive: a read returns as soon as any are there, so a pipe from a live
// connection is followed packet by packet.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Up to area.size() bytes (area not empty); 0 at the end. Throws ToolError.
  virtual std::size_t Read(std::span<std::uint8_t> area) = 0;
};

// A received stream: path "-" (or empty) is standard input; raw bytes, or a hex dump
// in any form HexDumpParser reads. Memory stays bounded whatever the input holds.
std::unique_ptr<ByteSource> OpenStream(const std::string& path, bool hex);
std::string DescribeInput(const std::string& path);  // "standard input" or "'path'"

// After this, SIGINT and SIGTERM end the current read as an end of input, so that what
// was decoded so far is still accounted for (and a key file saved). Interrupted() tells
// whether that happened.
void EndInputOnInterrupt();
bool Interrupted() noexcept;

// At most `limit` bytes of path ("-" is standard input); more is an error naming `what`.
std::vector<std::uint8_t> ReadBounded(const std::string& path, std::size_t limit, std::string_view what);

// Writes bytes to path ("-" is standard output), checking every write:
//   a regular file, or nothing yet: replaced as one step (a temporary file beside it,
//     synced, renamed over it, the folder synced), keeping the old file's mode, owner
//     and group;
//   a symbolic link: followed, and its target replaced as above;
//   a device or a FIFO: written in place.
// ownerOnly: a new file gets mode 0600 (key files); otherwise 0666 less the umask.
// Throws ToolError naming `what`.
void WriteOutput(const std::string& path, std::span<const std::uint8_t> bytes, bool ownerOnly,
                 std::string_view what);

using KeyBlock = std::array<std::uint8_t, ZUNQ_KEY_BLOCK_SIZE>;

// Where the connection's key block (32 bytes, stored form) comes from: a key file that
// is written back when the block moves on, a file descriptor, an environment
// variable, or --key-block on the command line (which other users can read in the
// process list). 32 zero bytes when none is given.
struct KeyOptions {
  std::string hex;
  std::string file;
  std::string environment;
  int descriptor = -1;
  bool showKeys = false;
};
void AddKeyOptions(CLI::App& command, KeyOptions& options);

// The key block of one run. A key file is opened and locked (flock) for the whole run,
// so that two runs on one file take turns and neither loses the other's update.
class KeyStore {
 public:
  explicit KeyStore(const KeyOptions& options);
  ~KeyStore();
  KeyStore(const KeyStore&) = delete;
  KeyStore& operator=(const KeyStore&) = delete;

  KeyBlock& block() noexcept { return block_; }
  bool changed() const noexcept { return block_ != initial_; }
  // Writes a changed block back to the key file; elsewhere tells on standard error
  // that it moved on (showing it only with --show-keys).
  void Save();

 private:
  KeyOptions options_;
  KeyBlock block_{};
  KeyBlock initial_{};
  int lockDescriptor_ = -1;
};

// The key block of options, only read (the lock on a key file is held just for the read).
KeyBlock LoadKeyBlock(const KeyOptions& options);

// Hides the values of --key-block on the command line of this process from other
// users' process lists, as far as the system allows (it cannot close the window between
// the start of the process and this call). Call before parsing, with copies kept.
void HideKeyArguments(int argc, char** argv) noexcept;

}  // namespace zunq_tool
