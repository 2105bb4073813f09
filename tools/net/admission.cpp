#include "net/admission.h"

#include <algorithm>
#include <filesystem>

#include <CLI/CLI.hpp>

#ifndef _WIN32
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace zunq_tool {
namespace {

#ifndef _WIN32
// Descriptors kept back from the connections: the one a refused connection takes for a
// moment, and those of the logging, timers and resolver.
constexpr long kSpareDescriptors = 8;

// The descriptors open now; a guess where /proc does not tell.
long OpenDescriptors() {
  std::error_code error;
  long count = 0;
  for (std::filesystem::directory_iterator it("/proc/self/fd", error), end; !error && it != end; it.increment(error))
    ++count;
  return error || count == 0 ? 32 : count - 1;  // less the one that lists them
}

int OpenReserve() { return ::open("/dev/null", O_RDONLY | O_CLOEXEC); }

#endif

}  // namespace

void AddAdmissionOptions(CLI::App& command, AdmissionLimits& limits) {
  command
      .add_option("--max-connections-per-peer", limits.maxConnectionsPerPeer,
                  "Connections open at once from one source address; more are refused (0: no limit)")
      ->type_name("N")
      ->check(CLI::Range(0, 1000000))
      ->capture_default_str();
  command
      .add_option("--handshake-timeout", limits.handshakeTimeout,
                  "Close a connection whose connect exchange has not ended after this long (0: never)")
      ->type_name("SECONDS")
      ->check(CLI::Range(0.0, 86400.0))
      ->capture_default_str();
  command
      .add_option("--max-message-rate", limits.maxMessageRate,
                  "Messages a second that one client may send, in bursts of as many; beyond it its reading "
                  "pauses, so it only slows down (0: no limit)")
      ->type_name("N")
      ->check(CLI::Range(0.0, 1e9))
      ->capture_default_str();
}

// Windows has no limit on open descriptors to size by (admission_windows.cpp).
#ifndef _WIN32
Admission::~Admission() {
  if (reserve_ >= 0) ::close(reserve_);
}

void Admission::Size(int wanted, int perConnection, int perPeer) {
  struct rlimit files {};
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
  }
  reserve_ = OpenReserve();
  Limit(wanted, perConnection, perPeer);
}

void Admission::Limit(int wanted, int perConnection, int perPeer, int open) {
  perPeer_ = perPeer;
  struct rlimit files {};
  ::getrlimit(RLIMIT_NOFILE, &files);
  const long total = files.rlim_cur == RLIM_INFINITY ? 1L << 20 : static_cast<long>(files.rlim_cur);
  descriptors_ = total;
  const long inUse = std::max(0L, OpenDescriptors() - static_cast<long>(open) * std::max(1, perConnection));
  const long free = std::max(0L, total - inUse - kSpareDescriptors);
  const long fits = std::max(1L, free / std::max(1, perConnection));
  limit_ = static_cast<int>(std::min<long>(wanted, fits));
  clamped_ = limit_ < wanted;
}
#endif

Admission::Verdict Admission::Take(const asio::ip::address& peer, int open, bool perPeer) {
  if (open >= limit_) return Verdict::Full;
  if (perPeer && !TakePeer(peer)) return Verdict::PeerFull;
  return Verdict::Admit;
}

bool Admission::TakePeer(const asio::ip::address& peer) {
  const std::lock_guard lock(mutex_);
  int& count = peers_[peer];
  if (perPeer_ > 0 && count >= perPeer_) {
    if (count == 0) peers_.erase(peer);
    return false;
  }
  ++count;
  return true;
}

void Admission::Release(const asio::ip::address& peer) {
  const std::lock_guard lock(mutex_);
  const auto it = peers_.find(peer);
  if (it != peers_.end() && --it->second <= 0) peers_.erase(it);
}

#ifndef _WIN32
bool Admission::Shed(int listening) {
  if (reserve_ < 0) reserve_ = OpenReserve();
  if (reserve_ < 0) return false;
  ::close(reserve_);
  reserve_ = -1;
  bool shed = false;
  struct pollfd waiting {listening, POLLIN, 0};
  if (::poll(&waiting, 1, 0) == 1) {
    const int fd = ::accept4(listening, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) {
      const struct linger reset {1, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
      ::close(fd);
      shed = true;
    }
  }
  reserve_ = OpenReserve();
  return shed;
}
#endif

}  // namespace zunq_tool
