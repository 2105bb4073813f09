// Reading TCP connections out of a capture file (pcap or pcapng): each connection's two
// byte streams, reassembled as a receiver sees them (segments out of order, sent again
// or overlapping put right by libtins' stream follower), handed on in capture order.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace zunq_tool {

// One end of a TCP connection.
struct CaptureEndpoint {
  std::array<std::uint8_t, 16> address{};  // IPv4 in the first 4 bytes
  std::uint8_t addressSize = 4;            // 4 or 16
  std::uint16_t port = 0;
  bool operator==(const CaptureEndpoint&) const = default;
};
// "127.0.0.1:5000" or "[::1]:5000".
std::string FormatEndpoint(const CaptureEndpoint& endpoint);

struct CaptureLink {
  std::uint64_t number = 0;  // counted from 1 in the order the connections appear
  CaptureEndpoint client;
  CaptureEndpoint server;
  bool sawHandshake = true;  // false: the capture starts inside the connection
};

// What a reader of the streams is told, in capture order.
class CaptureSink {
 public:
  virtual ~CaptureSink() = default;
  virtual void Opened(const CaptureLink& link) = 0;
  // Bytes that follow on in one direction of the link.
  virtual void Data(const CaptureLink& link, bool fromClient, std::span<const std::uint8_t> bytes) = 0;
  // The link ended (closed, reset, dropped or the end of the capture); its number is
  // not used again. lost: the follower gave up on it (a gap it could not fill).
  virtual void Closed(const CaptureLink& link, bool lost) = 0;
};

struct CaptureOptions {
  // Ports that name the server end, for connections whose SYN the capture misses (or
  // whose client listens on a port of its own).
  std::vector<std::uint16_t> serverPorts;
  // Connections handed on at once; one that opens beyond them is left out (its bytes
  // are not even kept), so that what a sink holds per connection stays bounded.
  std::size_t maxOpenLinks = 1024;
};

struct CaptureTotals {
  std::uint64_t packets = 0;
  std::uint64_t fileBytes = 0;
  std::uint64_t links = 0;
  std::uint64_t leftOut = 0;  // connections beyond maxOpenLinks
};

// Reads the whole file. Memory stays bounded: the follower holds at most a few MB of
// segments out of order per connection and gives a connection up past that, and a
// connection's state goes as soon as it closes. Throws ToolError for a file that
// cannot be read as a capture.
CaptureTotals ReadCapture(const std::string& path, const CaptureOptions& options, CaptureSink& sink);

}  // namespace zunq_tool
