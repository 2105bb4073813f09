// The listening socket on Windows: always bound here. There is no socket activation, and
// neither SO_REUSEPORT nor SO_REUSEADDR (which there would let another program take the
// port), so --reuse-port is refused with the reason.
#include "net/listeners.h"

#include "cli/command.h"

namespace zunq_tool {

ListenerSource OpenListener(Tcp::acceptor& acceptor, const HostPort& listen, bool reusePort) {
  if (reusePort)
    throw ToolError("--reuse-port: Windows has no SO_REUSEPORT; restart behind a balancer that drains instead");
  asio::io_context resolving;
  std::error_code error;
  for (const Tcp::endpoint& endpoint : Resolve(resolving, listen, "--listen")) {
    error.clear();
    acceptor.close(error);
    acceptor.open(endpoint.protocol(), error);
    if (!error) acceptor.bind(endpoint, error);
    if (!error) acceptor.listen(asio::socket_base::max_listen_connections, error);
    if (!error) return ListenerSource::kBound;
  }
  throw ToolError("--listen: cannot listen on " + listen.host + ":" + listen.port + ": " + error.message());
}

bool QueuedConnectionsMigrate() { return false; }

}  // namespace zunq_tool
