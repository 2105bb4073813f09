// The client end of one link, shared by `zunq client` and `zunq load`: connecting, the
// connect exchange, and waiting for the next message with a time limit.
#pragma once

#include <array>
#include <span>
#include <string>
#include <vector>

#include "net/common.h"

namespace zunq_tool {

// The connect request of the network clients: the fields of a ConnectRequest, with
// their command-line options.
struct RequestOptions {
  std::string user = "zunq";
  std::string host = "localhost";
  std::string module = "ZUNQ.DLL";
  std::int32_t number4 = 0;
  std::int32_t number5 = 0;
  std::string text6;
  std::string text7;
  std::string text8;
};
void AddRequestOptions(CLI::App& command, RequestOptions& options);
zunq::ConnectRequest MakeRequest(const RequestOptions& options);

struct Link {
  Link(const asio::any_io_executor& executor, zunq::Connection opened)
      : socket(executor), connection(opened), deadline(executor) {}

  Tcp::socket socket;
  zunq::FrameReader reader;
  std::uint64_t taken = 0;  // bytes of the peer's stream consumed as frames
  zunq::Connection connection;
  std::vector<std::uint8_t> packet = std::vector<std::uint8_t>(zunq::kMaxPacket);
  // Armed while the link waits for the peer; closes the socket when it passes.
  asio::steady_timer deadline;
  bool timedOut = false;
};

// Closes the link's socket unless the peer makes progress before `seconds` pass
// (0: no limit). Restart it at every step; Disarm it when nothing is awaited.
void Arm(Link& link, double seconds);
void Disarm(Link& link);

// What waiting for the next message gave.
struct Delivery {
  enum class Outcome { Message, Refused, Failed } outcome = Outcome::Failed;
  zunq::Connection::Received received;
  std::string reason;  // Refused and Failed: why
  // Failed: how the stream ended, where it did. A server refuses only by closing, so
  // this is what tells its reasons apart.
  enum class End { None, Closed, ClosedInFrame, Reset, TimedOut, Lost } end = End::None;
  // Message and Refused: the frame's offset in the peer's stream and its header bytes.
  std::uint64_t offset = 0;
  std::array<std::uint8_t, zunq::kHeaderSize> header{};
};
// The next message of the link, reading as needed. Refused: a body refused while the
// link stays in step. Failed: the link cannot go on.
asio::awaitable<Delivery> ReceiveMessage(Link& link, zunq::Codec& codec, std::span<char> text);

// Connects to the first endpoint that answers; "" or why none did.
asio::awaitable<std::string> ConnectTo(Link& link, const std::vector<Tcp::endpoint>& endpoints);
// The connect exchange; "" or why it failed, telling apart a refused reply, a close
// right after the request (a wrong key or a ModeWord the server does not serve), a
// reset (the server's connection limit) and a timeout. replied receives the delivery of the
// server's reply (its items in replied.received.reply).
asio::awaitable<std::string> OpenLink(Link& link, zunq::Codec& codec, const zunq::ConnectRequest& request,
                                      std::span<char> text, Delivery& replied);
// Writes bytes; "" or why not.
asio::awaitable<std::string> WriteAll(Link& link, std::span<const std::uint8_t> bytes);

}  // namespace zunq_tool
