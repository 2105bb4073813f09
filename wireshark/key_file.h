// The key file of the dissector: which key block each captured connection starts from.
//
// One entry a line; '#' starts a comment, blank lines are skipped:
//   client-address:port server-address:port 64-hex-digits   one connection
//   64-hex-digits                                            every other connection
// Addresses are IPv4 (127.0.0.1:5000) or bracketed IPv6 ([::1]:5000). The block is the
// one both ends start from, in stored form, as the tool's --key-file holds it.
//
// A file of exactly 32 bytes is that block itself, as `zunq keygen` writes it, for every
// connection (no line of the text form is that short).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "zunq/codec.hpp"

namespace zunq_dissector {

// One end of a TCP connection. IPv4 addresses take the first 4 bytes.
struct Endpoint {
  std::array<std::uint8_t, 16> address{};
  std::uint8_t addressSize = 0;  // 4 or 16
  std::uint16_t port = 0;
  bool operator==(const Endpoint&) const = default;
};

struct KeyEntry {
  bool everyConnection = false;  // a bare block
  Endpoint client;
  Endpoint server;
  zunq::KeyBlock block{};
  int line = 0;
};

class KeyFile {
 public:
  // A longer file is refused as a whole: a key file holds a few lines a connection.
  static constexpr std::size_t kMaxBytes = 4 << 20;
  // At most this many skipped lines are named one by one; the rest are counted.
  static constexpr std::size_t kMaxErrors = 32;

  // Lines that do not parse are skipped, and errors() names each one's line and why.
  static KeyFile Parse(std::string_view text);

  // The entry for this connection, else the first bare block, else nullptr. A line
  // whose two ends are swapped still names the same TCP connection, and applies too.
  const KeyEntry* Find(const Endpoint& client, const Endpoint& server) const noexcept;

  std::size_t size() const noexcept { return entries_.size(); }
  const std::vector<std::string>& errors() const noexcept { return errors_; }

 private:
  void AddLine(std::string_view line, int number);
  void Skip(int number, const std::string& why);
  std::size_t skipped_ = 0;

  std::vector<KeyEntry> entries_;
  std::vector<std::string> errors_;
};

// "127.0.0.1:5000" or "[::1]:5000". False for anything else.
bool ParseEndpoint(std::string_view text, Endpoint& endpoint);

}  // namespace zunq_dissector
