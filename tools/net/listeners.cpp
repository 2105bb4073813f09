#include "net/listeners.h"

#include <sys/socket.h>

#include <cstdio>

#ifdef ZUNQ_HAVE_SYSTEMD
#include <systemd/sd-daemon.h>
#endif

#include "cli/command.h"

namespace zunq_tool {
namespace {

// The descriptor that socket activation passes, or -1 without it. The variables are
// cleared, so that no child takes them for its own.
int ActivatedSocket() {
#ifdef ZUNQ_HAVE_SYSTEMD
  const int count = sd_listen_fds(1);
  if (count < 0) throw ToolError("socket activation: the passed sockets cannot be read");
  if (count == 0) return -1;
  if (count != 1)
    throw ToolError("socket activation: " + std::to_string(count) +
                    " sockets passed; one listening TCP socket is expected (one ListenStream=)");
  const int fd = SD_LISTEN_FDS_START;
  if (sd_is_socket(fd, AF_UNSPEC, SOCK_STREAM, 1) <= 0)
    throw ToolError("socket activation: the passed descriptor is no listening stream socket");
  return fd;
#else
  return -1;
#endif
}

void Adopt(Tcp::acceptor& acceptor, int fd) {
  sockaddr_storage address{};
  socklen_t size = sizeof address;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0 ||
      (address.ss_family != AF_INET && address.ss_family != AF_INET6))
    throw ToolError("socket activation: the passed socket is no TCP/IP socket");
  std::error_code error;
  acceptor.assign(address.ss_family == AF_INET ? Tcp::v4() : Tcp::v6(), fd, error);
  if (error) throw ToolError("socket activation: " + error.message());
}

void Bind(Tcp::acceptor& acceptor, const Tcp::endpoint& endpoint, bool reusePort, std::error_code& error) {
  error.clear();
  acceptor.close(error);
  acceptor.open(endpoint.protocol(), error);
  if (!error) acceptor.set_option(Tcp::acceptor::reuse_address(true), error);
  if (!error && reusePort) {
    const int on = 1;
    if (::setsockopt(acceptor.native_handle(), SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0)
      error = std::error_code(errno, std::system_category());
  }
  if (!error) acceptor.bind(endpoint, error);
  if (!error) acceptor.listen(asio::socket_base::max_listen_connections, error);
}

}  // namespace

ListenerSource OpenListener(Tcp::acceptor& acceptor, const HostPort& listen, bool reusePort) {
  const int activated = ActivatedSocket();
  if (activated >= 0) {
    Adopt(acceptor, activated);
    return ListenerSource::kActivated;
  }
  asio::io_context resolving;
  const std::vector<Tcp::endpoint> endpoints = Resolve(resolving, listen, "--listen");
  std::error_code error;
  for (const Tcp::endpoint& endpoint : endpoints) {
    Bind(acceptor, endpoint, reusePort, error);
    if (!error) return ListenerSource::kBound;
  }
  std::string hint;
  if (error == asio::error::address_in_use)
    hint = reusePort ? " (the instance there must have been started with --reuse-port too)"
                     : " (--reuse-port starts a new instance beside one that was started with it)";
  throw ToolError("--listen: cannot listen on " + listen.host + ":" + listen.port + ": " + error.message() + hint);
}

bool QueuedConnectionsMigrate() {
  std::FILE* file = std::fopen("/proc/sys/net/ipv4/tcp_migrate_req", "re");
  if (file == nullptr) return false;
  int value = 0;
  const bool read = std::fscanf(file, "%d", &value) == 1;
  std::fclose(file);
  return read && value == 1;
}

}  // namespace zunq_tool
