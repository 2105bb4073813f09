#include "net/link.h"

#include <algorithm>

#include <CLI/CLI.hpp>

#include "cli/frame_input.h"

namespace zunq_tool {

using asio::redirect_error;
using asio::use_awaitable;

void AddRequestOptions(CLI::App& command, RequestOptions& options) {
  command.add_option("--user", options.user, "Connect request: user (text1, up to 30 characters)")
      ->type_name("TEXT")
      ->capture_default_str();
  command.add_option("--host", options.host, "Connect request: host (text2, up to 30 characters)")
      ->type_name("TEXT")
      ->capture_default_str();
  command.add_option("--module", options.module, "Connect request: module name (up to 20 characters)")
      ->type_name("TEXT")
      ->capture_default_str();
  command.add_option("--number4", options.number4, "Connect request: number4")->type_name("N");
  command.add_option("--number5", options.number5, "Connect request: number5")->type_name("N");
  command.add_option("--text6", options.text6, "Connect request: text6 (up to 22 characters)")->type_name("TEXT");
  command.add_option("--text7", options.text7, "Connect request: text7 (up to 20 characters)")->type_name("TEXT");
  command.add_option("--text8", options.text8, "Connect request: text8 (up to 20 characters)")->type_name("TEXT");
}

zunq::ConnectRequest MakeRequest(const RequestOptions& options) {
  zunq::ConnectRequest request;
  request.text1 = options.user;
  request.text2 = options.host;
  request.moduleName = options.module;
  request.number4 = options.number4;
  request.number5 = options.number5;
  request.text6 = options.text6;
  request.text7 = options.text7;
  request.text8 = options.text8;
  return request;
}

void Arm(Link& link, double seconds) {
  if (seconds <= 0) return;
  link.deadline.expires_after(std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds)));
  link.deadline.async_wait([&link](const std::error_code& error) {
    if (error) return;
    link.timedOut = true;
    std::error_code ignored;
    link.socket.close(ignored);
  });
}

void Disarm(Link& link) { link.deadline.cancel(); }

namespace {

using End = Delivery::End;

bool IsReset(const std::error_code& error) {
  return error == asio::error::connection_reset || error == asio::error::broken_pipe;
}

Delivery Failed(std::string reason, End end = End::None) {
  Delivery delivery;
  delivery.reason = std::move(reason);
  delivery.end = end;
  return delivery;
}

Delivery ReadFailure(const Link& link, const std::error_code& error) {
  if (link.timedOut) return Failed("no answer in time", End::TimedOut);
  if (error == asio::error::eof) {
    if (link.reader.buffered() > 0) return Failed("connection lost inside a frame", End::ClosedInFrame);
    return Failed("connection closed by the peer", End::Closed);
  }
  if (IsReset(error)) return Failed("connection reset by the peer", End::Reset);
  return Failed("connection lost: " + error.message(), End::Lost);
}

// What the client can tell from the way the server ended the connect exchange.
std::string ConnectFailure(const Delivery& delivery) {
  switch (delivery.end) {
    // A server reads the request and then closes in silence when it refuses it; a
    // gateway does the same when its backend cannot be reached. The client cannot tell
    // these apart, so it names them all; the server's log says which it was.
    case End::Closed:
      return "connect reply: the server closed the connection right after the connect request, without a "
             "reply: a wrong key (--key-file) or a ModeWord that the server does not serve (--mode), or a "
             "gateway that cannot reach its backend; the server's log names the cause";
    // A limit is the one refusal that comes before the request is read, as a reset.
    case End::Reset:
      return "connect reply: the server reset the connection without reading the request: it is at a "
             "connection limit (its --max-connections, or --max-connections-per-peer for this address)";
    case End::TimedOut: return "connect reply: no answer in time (--timeout)";
    default: break;
  }
  if (delivery.received.result.bodyFault != zunq::BodyFault::None)
    return "connect reply refused: " + ConnectFaultBrief(delivery.received.result.bodyFault);
  return "connect reply: " + delivery.reason;
}

// Whether Receive took the frame out of the reader.
bool Consumed(zunq::Status status) noexcept {
  return status == zunq::Status::Ok || status == zunq::Status::BodyRefused || status == zunq::Status::Unhandled ||
         status == zunq::Status::WrongState;
}

// Receive, noting where the frame stood in the stream and its header.
void ReceiveNext(Link& link, zunq::Codec& codec, std::span<char> text, Delivery& delivery) {
  const std::span<const std::uint8_t> front = link.reader.pending();
  std::copy_n(front.begin(), std::min(front.size(), delivery.header.size()), delivery.header.begin());
  delivery.received = link.connection.Receive(codec, link.reader, text);
  delivery.offset = link.taken;
  if (Consumed(delivery.received.result.status)) link.taken += delivery.received.result.consumed;
}

}  // namespace

asio::awaitable<Delivery> ReceiveMessage(Link& link, zunq::Codec& codec, std::span<char> text) {
  std::error_code error;
  for (;;) {
    Delivery delivery;
    ReceiveNext(link, codec, text, delivery);
    const zunq::DecodeResult& result = delivery.received.result;
    switch (result.status) {
      case zunq::Status::Ok: delivery.outcome = Delivery::Outcome::Message; co_return delivery;
      case zunq::Status::BodyRefused:
        delivery.outcome = Delivery::Outcome::Refused;
        delivery.reason = RefusedMessageReason(result);
        co_return delivery;
      case zunq::Status::Unhandled: continue;
      case zunq::Status::NeedHeader:
      case zunq::Status::Incomplete: break;
      case zunq::Status::HeaderRefused: co_return Failed(HeaderFaultReason(result.headerFault));
      case zunq::Status::OutOfStep:
        delivery.reason = RefusedMessageReason(result);  // the frame stays with it: its fault tells why
        co_return delivery;
      case zunq::Status::WrongState: co_return Failed("message out of order: " + MessageTypeName(result.type));
      default: co_return Failed(std::string(zunq::ToString(result.status)));
    }
    const std::span<std::uint8_t> area = link.reader.WritableArea();
    if (area.empty()) co_return Failed("receive buffer full");
    const std::size_t got =
        co_await link.socket.async_read_some(asio::buffer(area.data(), area.size()), redirect_error(use_awaitable, error));
    if (error) co_return ReadFailure(link, error);
    link.reader.Commit(got);
  }
}

asio::awaitable<std::string> ConnectTo(Link& link, const std::vector<Tcp::endpoint>& endpoints) {
  std::error_code error = asio::error::host_not_found;
  for (const Tcp::endpoint& endpoint : endpoints) {
    std::error_code ignored;
    link.socket.close(ignored);
    co_await link.socket.async_connect(endpoint, redirect_error(use_awaitable, error));
    if (!error) {
      link.socket.set_option(Tcp::no_delay(true), ignored);
      co_return std::string();
    }
    if (link.timedOut) co_return std::string("no answer in time");
    // Accepted, then reset before the connect completed here: the server's limit.
    if (error == asio::error::connection_reset) co_return ConnectFailure(Failed("", End::Reset));
  }
  co_return "cannot connect: " + error.message();
}

asio::awaitable<std::string> WriteAll(Link& link, std::span<const std::uint8_t> bytes) {
  std::error_code error;
  co_await asio::async_write(link.socket, asio::buffer(bytes.data(), bytes.size()), redirect_error(use_awaitable, error));
  if (!error) co_return std::string();
  if (link.timedOut) co_return std::string("no answer in time");
  co_return "connection lost: " + error.message();
}

asio::awaitable<std::string> OpenLink(Link& link, zunq::Codec& codec, const zunq::ConnectRequest& request,
                                      std::span<char> text, Delivery& replied) {
  const zunq::EncodeResult sent = link.connection.SendRequest(codec, request, link.packet);
  if (sent.status != zunq::Status::Ok)
    co_return "connect request not encoded: " + std::string(zunq::ToString(sent.status));
  std::error_code error;
  co_await asio::async_write(link.socket, asio::buffer(link.packet.data(), sent.size),
                             redirect_error(use_awaitable, error));
  if (error) co_return ConnectFailure(ReadFailure(link, error));
  const Delivery delivery = co_await ReceiveMessage(link, codec, text);
  if (delivery.outcome != Delivery::Outcome::Message) co_return ConnectFailure(delivery);
  if (delivery.received.result.type != zunq::kMsgConnectReply)
    co_return "a " + MessageTypeName(delivery.received.result.type) + " came in place of the connect reply";
  replied = delivery;
  co_return std::string();
}

}  // namespace zunq_tool
