// Files and standard streams: received streams read as they arrive, bounded reads of
// message texts and packets, and outputs replaced as one step.
//
// A path "-" means standard input where the tool reads and standard output where it
// writes.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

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

}  // namespace zunq_tool
