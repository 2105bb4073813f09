// PROXY protocol version 2, the binary header that a TCP balancer puts in front of a
// connection so that the server behind it learns the client's address:
//
//   bytes 0-11   signature 0D 0A 0D 0A 00 0D 0A 51 55 49 54 0A
//   byte 12      version (high nibble, 2) and command (low nibble: 0 LOCAL, 1 PROXY)
//   byte 13      family (high nibble: 0 unspecified, 1 IPv4, 2 IPv6, 3 Unix) and
//                transport (low nibble: 1 stream)
//   bytes 14-15  length of what follows, big-endian
//   IPv4         source address (4), destination address (4), source port (2), destination port (2)
//   IPv6         the same with 16-byte addresses
//   then         type-length-value items, which this side reads past
//
// LOCAL is what a balancer's own health checks send: the connection is the balancer's,
// and the socket's addresses are the real ones.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <asio/ip/tcp.hpp>

namespace zunq_tool {

inline constexpr std::size_t kProxyHeaderFixed = 16;
// Longest header taken: the addresses and room for a balancer's usual items. A header
// that claims more is refused rather than buffered.
inline constexpr std::size_t kProxyHeaderMax = kProxyHeaderFixed + 1024;

struct ProxyHeader {
  bool local = false;  // LOCAL: no addresses carried
  std::optional<asio::ip::tcp::endpoint> source;
  std::optional<asio::ip::tcp::endpoint> destination;
};

struct ProxyParse {
  enum class Outcome { NeedMore, Done, Refused } outcome = Outcome::NeedMore;
  std::size_t size = 0;  // Done: the header's bytes, which the stream continues after
  ProxyHeader header;
  std::string reason;    // Refused: why
};

// Reads a header from the front of bytes. NeedMore: the bytes so far could start one.
ProxyParse ParseProxyHeader(std::span<const std::uint8_t> bytes);

// A PROXY header (stream transport) for a connection from source to destination. When
// the two differ in family, both go as IPv6, IPv4 addresses in their mapped form.
std::vector<std::uint8_t> MakeProxyHeader(const asio::ip::tcp::endpoint& source,
                                          const asio::ip::tcp::endpoint& destination);

}  // namespace zunq_tool
