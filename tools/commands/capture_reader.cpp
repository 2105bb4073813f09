#include "commands/capture_reader.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>  // inet_pton, inet_ntop
#else
#include <arpa/inet.h>
#endif

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <system_error>

#include "cli/command.h"

#ifdef ZUNQ_HAVE_TINS
#include <tins/tins.h>
#include <tins/tcp_ip/stream_follower.h>
#endif

namespace zunq_tool {

std::string FormatEndpoint(const CaptureEndpoint& endpoint) {
  char text[INET6_ADDRSTRLEN] = "?";
  ::inet_ntop(endpoint.addressSize == 16 ? AF_INET6 : AF_INET, endpoint.address.data(), text, sizeof text);
  const std::string port = std::to_string(endpoint.port);
  return endpoint.addressSize == 16 ? "[" + std::string(text) + "]:" + port : std::string(text) + ":" + port;
}

#ifdef ZUNQ_HAVE_TINS
namespace {

using Tins::TCPIP::Stream;
using Tins::TCPIP::StreamFollower;

CaptureEndpoint Endpoint(const std::string& address, bool v6, std::uint16_t port) {
  CaptureEndpoint endpoint;
  endpoint.addressSize = v6 ? 16 : 4;
  endpoint.port = port;
  ::inet_pton(v6 ? AF_INET6 : AF_INET, address.c_str(), endpoint.address.data());
  return endpoint;
}

class Follower {
 public:
  Follower(const CaptureOptions& options, CaptureSink& sink) : options_(options), sink_(sink) {
    follower_.follow_partial_streams(true);
    follower_.new_stream_callback([this](Stream& stream) { Open(stream); });
    follower_.stream_termination_callback([this](Stream& stream, StreamFollower::TerminationReason reason) {
      Close(stream, reason != StreamFollower::TIMEOUT);
    });
  }
  ~Follower() = default;
  Follower(const Follower&) = delete;
  Follower& operator=(const Follower&) = delete;

  void Process(Tins::Packet& packet) { follower_.process_packet(packet); }

  // The links still open at the end of the capture, in the order they opened.
  void CloseAll() {
    for (auto& [number, link] : open_) sink_.Closed(link, false);
    open_.clear();
  }

  std::uint64_t links() const noexcept { return next_ - 1; }
  std::uint64_t leftOut() const noexcept { return leftOut_; }

 private:
  // Which end serves: the one a --port names, else the one that answered the SYN. Of a
  // connection caught without its handshake: an end that served an earlier connection
  // of the capture, else the one on the lower port.
  bool Swapped(const Stream& stream, const CaptureEndpoint& a, const CaptureEndpoint& b) const {
    const auto& ports = options_.serverPorts;
    const bool clientNamed = std::find(ports.begin(), ports.end(), stream.client_port()) != ports.end();
    const bool serverNamed = std::find(ports.begin(), ports.end(), stream.server_port()) != ports.end();
    if (clientNamed != serverNamed) return clientNamed;
    if (!stream.is_partial_stream()) return false;
    const bool aServed = Served(a), bServed = Served(b);
    if (aServed != bServed) return aServed;
    return stream.client_port() < stream.server_port();
  }
  bool Served(const CaptureEndpoint& end) const {
    return std::find(servers_.begin(), servers_.end(), end) != servers_.end();
  }

  void Open(Stream& stream) {
    const bool v6 = stream.is_v6();
    const CaptureEndpoint a = Endpoint(v6 ? stream.client_addr_v6().to_string() : stream.client_addr_v4().to_string(),
                                       v6, stream.client_port());
    const CaptureEndpoint b = Endpoint(v6 ? stream.server_addr_v6().to_string() : stream.server_addr_v4().to_string(),
                                       v6, stream.server_port());
    // The segments behind a gap that the follower gave a connection up for come again
    // as a stream without a handshake: they cannot be framed, and are left alone.
    if (stream.is_partial_stream() && Lost(a, b)) {
      stream.ignore_client_data();
      stream.ignore_server_data();
      return;
    }
    if (open_.size() >= options_.maxOpenLinks) {
      ++leftOut_;
      stream.ignore_client_data();
      stream.ignore_server_data();
      return;
    }
    if (!stream.is_partial_stream() && !Served(b) && servers_.size() < kRememberedServers) servers_.push_back(b);
    const bool swapped = Swapped(stream, a, b);
    CaptureLink link{next_++, swapped ? b : a, swapped ? a : b, !stream.is_partial_stream()};
    const std::uint64_t number = link.number;
    open_.emplace(number, link);
    sink_.Opened(link);
    stream.auto_cleanup_payloads(true);
    stream.client_data_callback([this, number, swapped](Stream& s) { Deliver(number, !swapped, s.client_payload()); });
    stream.server_data_callback([this, number, swapped](Stream& s) { Deliver(number, swapped, s.server_payload()); });
    stream.stream_closed_callback([this](Stream& s) { Close(s, false); });
    streams_[&stream] = number;
  }

  void Deliver(std::uint64_t number, bool fromClient, const Stream::payload_type& bytes) {
    const auto found = open_.find(number);
    if (found != open_.end() && !bytes.empty()) sink_.Data(found->second, fromClient, bytes);
  }

  void Close(Stream& stream, bool lost) {
    const auto named = streams_.find(&stream);
    if (named == streams_.end()) return;
    const auto found = open_.find(named->second);
    streams_.erase(named);
    if (found == open_.end()) return;
    const CaptureLink link = found->second;
    open_.erase(found);
    if (lost && lost_.size() < kRememberedServers) lost_.push_back({link.client, link.server});
    sink_.Closed(link, lost);
  }

  bool Lost(const CaptureEndpoint& a, const CaptureEndpoint& b) const {
    for (const auto& [client, server] : lost_)
      if ((client == a && server == b) || (client == b && server == a)) return true;
    return false;
  }

  // Bounded, whatever the capture holds: the servers that tell a partial connection's
  // roles, and the connections given up.
  static constexpr std::size_t kRememberedServers = 4096;

  const CaptureOptions& options_;
  CaptureSink& sink_;
  StreamFollower follower_;
  std::map<std::uint64_t, CaptureLink> open_;
  std::map<const Stream*, std::uint64_t> streams_;
  std::vector<CaptureEndpoint> servers_;
  std::vector<std::pair<CaptureEndpoint, CaptureEndpoint>> lost_;
  std::uint64_t next_ = 1;
  std::uint64_t leftOut_ = 0;
};

}  // namespace

CaptureTotals ReadCapture(const std::string& path, const CaptureOptions& options, CaptureSink& sink) {
  std::unique_ptr<Tins::FileSniffer> sniffer;
  try {
    Tins::SnifferConfiguration configuration;
    sniffer = std::make_unique<Tins::FileSniffer>(path, configuration);
  } catch (const std::exception& e) {
    throw ToolError("cannot read capture '" + path + "': " + e.what());
  }
  CaptureTotals totals;
  Follower follower(options, sink);
  for (;;) {
    Tins::Packet packet;
    try {
      packet = sniffer->next_packet();
    } catch (const Tins::malformed_packet&) {
      ++totals.packets;
      continue;
    }
    if (!packet) break;
    ++totals.packets;
    if (const Tins::PDU* pdu = packet.pdu(); pdu != nullptr) totals.fileBytes += pdu->size();
    try {
      follower.Process(packet);
    } catch (const Tins::exception_base&) {
      // A packet that the follower cannot take (a TCP header cut short) is passed over,
      // as Wireshark passes over a malformed segment.
    }
  }
  follower.CloseAll();
  totals.links = follower.links();
  totals.leftOut = follower.leftOut();
  return totals;
}

#else

CaptureTotals ReadCapture(const std::string&, const CaptureOptions&, CaptureSink&) {
  throw ToolError("--pcap: this zunq is built without libtins (install libtins-dev and build it again)");
}

#endif

}  // namespace zunq_tool
