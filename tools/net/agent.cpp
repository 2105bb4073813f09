#include "net/agent.h"

#include <algorithm>
#include <array>

#include "cli/command.h"

namespace zunq_tool {

Agent::Agent(asio::io_context& context, const HostPort& where, State state)
    : acceptor_(context), retry_(context), state_(std::move(state)) {
  const std::vector<Tcp::endpoint> endpoints = Resolve(context, where, "--agent");
  std::error_code error;
  for (const Tcp::endpoint& endpoint : endpoints) {
    error.clear();
    acceptor_.close(error);
    acceptor_.open(endpoint.protocol(), error);
    if (!error) acceptor_.set_option(Tcp::acceptor::reuse_address(true), error);
    if (!error) acceptor_.bind(endpoint, error);
    if (!error) acceptor_.listen(asio::socket_base::max_listen_connections, error);
    if (!error) return;
  }
  throw ToolError("--agent: cannot listen on " + where.host + ":" + where.port + ": " + error.message());
}

std::string Agent::address() const {
  std::error_code ignored;
  return FormatEndpoint(acceptor_.local_endpoint(ignored));
}

void Agent::Start() { Accept(); }

void Agent::Close() {
  std::error_code ignored;
  acceptor_.close(ignored);
  retry_.cancel();
}

std::string Agent::UpLine(int open, int limit) {
  const int free = std::max(0, limit - open);
  int percent = limit > 0 ? static_cast<int>(100LL * free / limit) : 0;
  if (free > 0) percent = std::max(percent, 1);
  return "up " + std::to_string(percent) + "%\n";
}

// A failed accept (out of descriptors, say) is tried again after a pause, not at once.
void Agent::Accept() {
  acceptor_.async_accept([this](const std::error_code& error, Tcp::socket socket) {
    if (error == asio::error::operation_aborted || !acceptor_.is_open()) return;
    if (!error) {
      Answer(std::move(socket));
      return Accept();
    }
    retry_.expires_after(std::chrono::milliseconds(50));
    retry_.async_wait([this](const std::error_code& waited) {
      if (!waited && acceptor_.is_open()) Accept();
    });
  });
}

// The line fits any socket's send buffer: written at once, without waiting. What the
// checker sent is read first, so that the close is an orderly one (a close with unread
// bytes would reset the connection, and the line might be lost with it).
void Agent::Answer(Tcp::socket socket) {
  std::error_code ignored;
  socket.non_blocking(true, ignored);
  std::array<char, 256> sent{};
  while (socket.read_some(asio::buffer(sent), ignored) > 0 && !ignored) {
  }
  const std::string line = state_();
  asio::write(socket, asio::buffer(line), ignored);
  socket.shutdown(Tcp::socket::shutdown_send, ignored);
  socket.close(ignored);
}

}  // namespace zunq_tool
