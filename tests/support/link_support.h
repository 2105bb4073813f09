// A client and a server zunq::Connection joined by two FrameReaders, for the
// connection tests and the threaded stress test. Each end has its own Codec, as each
// end of a real link would.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "api_support.h"

namespace zunq::apitest {

enum class Flow { SharedKey, DefaultKey };

inline const char* FlowName(Flow flow) { return flow == Flow::SharedKey ? "SharedKey" : "DefaultKey"; }

struct Endpoint {
  explicit Endpoint(Connection c) : connection(c) {}

  Connection connection;
  Codec codec;
  FrameReader inbox;  // what the other end sent
  std::vector<char> text = std::vector<char>(kTextCapacity);

  std::string Text(const Connection::Received& got) const { return {text.data(), got.result.textSize}; }
};

// Damage done to a packet on its way, before the receiver appends it.
using Damage = std::function<void(Bytes&)>;

class Link {
 public:
  Link(int mode, Flow flow, const KeyBlock& shared = PatternKey(0x2D))
      : client(flow == Flow::SharedKey ? Connection::Client(mode, shared) : Connection::Client(mode)),
        server(flow == Flow::SharedKey ? Connection::Server(mode, shared) : Connection::Server(mode)) {}

  Endpoint& PeerOf(Endpoint& end) { return &end == &client ? server : client; }

  // The packet that one of the Send calls made goes to the other end's inbox.
  Status Deliver(Endpoint& from, const EncodeResult& sent, const Damage& damage = {}) {
    if (sent.status != Status::Ok) return sent.status;
    Bytes bytes(packet_.begin(), packet_.begin() + static_cast<std::ptrdiff_t>(sent.size));
    if (damage) damage(bytes);
    const std::size_t taken = PeerOf(from).inbox.Append(bytes);
    return taken == bytes.size() ? Status::Ok : Status::AreaTooSmall;
  }
  Status SendRequest(const ConnectRequest& request, const Damage& damage = {}) {
    return Deliver(client, client.connection.SendRequest(client.codec, request, packet_), damage);
  }
  Status SendReply(const ConnectReply& reply, const Damage& damage = {}) {
    return Deliver(server, server.connection.SendReply(server.codec, reply, packet_), damage);
  }
  Status Send(Endpoint& from, std::string_view text, const Damage& damage = {}, std::uint32_t mask = 0) {
    return Deliver(from, from.connection.Send(from.codec, text, packet_, mask), damage);
  }
  Connection::Received Receive(Endpoint& at) { return at.connection.Receive(at.codec, at.inbox, at.text); }

  Endpoint client;
  Endpoint server;

 private:
  std::vector<std::uint8_t> packet_ = std::vector<std::uint8_t>(kMaxPacket);
};

// Runs the exchange: request to the server, reply to the client. Returns an empty
// string, or what went wrong.
inline std::string OpenLink(Link& link, const ConnectRequest& request = SampleRequest(),
                            const ConnectReply& reply = SampleReply(), Connection::Received* gotRequest = nullptr,
                            Connection::Received* gotReply = nullptr) {
  if (link.SendRequest(request) != Status::Ok) return "request not sent";
  Connection::Received r = link.Receive(link.server);
  if (r.result.status != Status::Ok || r.result.type != kMsgConnect) return "request not received";
  if (gotRequest != nullptr) *gotRequest = r;
  if (link.SendReply(reply) != Status::Ok) return "reply not sent";
  r = link.Receive(link.client);
  if (r.result.status != Status::Ok || r.result.type != kMsgConnectReply) return "reply not received";
  if (gotReply != nullptr) *gotReply = r;
  if (link.client.connection.state() != Connection::State::Open) return "client not open";
  if (link.server.connection.state() != Connection::State::Open) return "server not open";
  if (link.client.connection.keyBlock() != link.server.connection.keyBlock()) return "key blocks differ after opening";
  return {};
}

}  // namespace zunq::apitest
