// Files and standard streams: received streams read as they arrive, message texts,
// packets, and key files kept safe from other local users.
//
// A path "-" means standard input where the tool reads and standard output where it
// writes.
#pragma once

#include <array>
#include <cstdio>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zunq/codec.hpp"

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
//     synced, renamed over it, the folder synced). An ordinary output keeps the mode
//     and group of a file that is the caller's own; one of another user's is replaced
//     by the caller's, with the mode of a new file (0666 less the umask);
//   a symbolic link: followed, and its target replaced as above, unless the kernel's
//     protected-symlinks rule would refuse to follow it (a link in a sticky folder that
//     every user may write to, owned by neither the folder's owner nor the caller);
//   a device or a FIFO: written in place.
// secret (key files, key logs): the file is 0600 and the caller's, always; an existing
//   one that another user owns, or that other users may open, is refused unless force;
//   standard output, standard error and terminals are refused.
// Throws ToolError naming `what`.
void WriteOutput(const std::string& path, std::span<const std::uint8_t> bytes, bool secret, std::string_view what,
                 bool force = false);

// Reads one line (without its LF, or CR LF) of at most limit bytes.
enum class LineRead { kLine, kEnd, kTooLong };
LineRead ReadLine(std::FILE* from, std::size_t limit, std::string& line);

using zunq::KeyBlock;

// Where the connection's key block (32 bytes, stored form) comes from: a key file that
// is written back when the block moves on ("-": standard input, never written back), a
// file descriptor, an environment variable, or --key-block on the command line (which
// other users can read in the process list). 32 zero bytes when none is given. The
// block that moves on goes to --save-key FILE where given, else back to the key file.
// A key file that another user owns, or that other users may open, is refused unless
// force.
struct KeyOptions {
  std::string hex;
  std::string file;
  std::string environment;
  int descriptor = -1;
  std::string save;
  bool showKeys = false;
  bool force = false;
  bool noSave = false;  // --no-save-key: the block that the run ends with is dropped
};
// --key-file, --key-fd, --key-block-env, --key-block, --save-key, --show-keys, and
// --force unless the command has one already (which then sets options.force itself).
void AddKeyOptions(CLI::App& command, KeyOptions& options);
// Whether the key block is read from standard input.
inline bool KeyFromStandardInput(const KeyOptions& options) noexcept { return options.file == "-"; }
// --no-save-key, for the readers of captures: the key file is only read, so that the
// same capture decodes again from the same start key.
void AddNoSaveKeyOption(CLI::App& command, KeyOptions& options);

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

// Copies the command line, then blanks the values of --key-block in the process's own
// arguments, so that other users' process lists do not show them (as far as the system
// allows: the window between the start of the process and this call stays). The first
// thing main does; the parser reads the copies.
std::vector<std::string> TakeArguments(int argc, char** argv);

}  // namespace zunq_tool
