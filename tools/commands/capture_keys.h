// Key files for captures: which key block each captured connection starts from, in the
// forms that the Wireshark plugin takes.
//
// One entry a line; '#' starts a comment, blank lines are skipped:
//   client-address:port server-address:port 64-hex-digits   one connection
//   64-hex-digits                                            every other connection
// Addresses are IPv4 (127.0.0.1:5000) or bracketed IPv6 ([::1]:5000). The block is the
// one both ends start from, in stored form. A file of exactly 32 bytes is that block
// itself (as `zunq keygen` writes it), for every connection.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "commands/capture_reader.h"
#include "zunq/codec.hpp"

namespace zunq_tool {

class CaptureKeys {
 public:
  // Adds the entries of one file. Throws ToolError for a file that cannot be read, is
  // longer than a key file can be, or has a line that does not parse (naming it).
  void Load(const std::string& path);
  // A block for every connection that no line names.
  void AddEveryConnection(const zunq::KeyBlock& block, const std::string& source);

  struct Found {
    zunq::KeyBlock block{};
    std::string source;  // "FILE line N"
  };
  // The entry for this connection (either way round), else the first bare block.
  std::optional<Found> Find(const CaptureEndpoint& client, const CaptureEndpoint& server) const;
  bool empty() const noexcept { return entries_.empty(); }

 private:
  struct Entry {
    bool everyConnection = false;
    CaptureEndpoint client, server;
    zunq::KeyBlock block{};
    std::string source;
  };
  void AddLine(const std::string& path, const std::string& line, int number);
  std::vector<Entry> entries_;
};

// "127.0.0.1:5000" or "[::1]:5000"; false for anything else.
bool ParseCaptureEndpoint(const std::string& text, CaptureEndpoint& endpoint);

}  // namespace zunq_tool
