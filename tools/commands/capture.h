// A capture file of TCP connections, written with libpcap: the demo's connections as
// Wireshark shows them. Each connection opens with the three-way handshake, carries
// its frames in segments that split some frames and join others, and closes with FINs.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zunq_tool {

// Frames that one end sends before the other end answers.
struct Flight {
  bool fromClient = true;
  std::vector<std::vector<std::uint8_t>> frames;
};

class CaptureWriter {
 public:
  static constexpr const char* kClientAddress = "127.0.0.1";
  static constexpr const char* kServerAddress = "127.0.0.1";
  static constexpr std::uint16_t kServerPort = 47100;
  static constexpr std::uint16_t kFirstClientPort = 40001;

  // One connection from the next client port; returns that port.
  std::uint16_t AddConnection(const std::vector<Flight>& flights);
  // Writes the capture (pcap, Ethernet) to path. Throws ToolError.
  void Write(const std::string& path) const;

 private:
  struct Packet {
    std::uint32_t micros;
    std::vector<std::uint8_t> bytes;
  };
  struct TcpState;

  void AddSegment(TcpState& tcp, bool fromClient, std::uint8_t flags, const std::uint8_t* data,
                  std::size_t size);
  void AddFlight(TcpState& tcp, const Flight& flight, std::size_t index);

  std::vector<Packet> packets_;
  std::uint16_t nextClientPort_ = kFirstClientPort;
  std::uint32_t clock_ = 0;  // microseconds since the start of the capture
};

}  // namespace zunq_tool
