// Who the accepting side lets in: a connection limit sized to the descriptors that the
// process really has, a limit per source address, and a reserve descriptor that lets a
// server shed waiting connections when descriptors run out anyway.
#pragma once

#include <mutex>
#include <unordered_map>

#include "net/common.h"

namespace CLI {
class App;
}

namespace zunq_tool {

// --max-connections-per-peer, --handshake-timeout and --max-message-rate.
struct AdmissionLimits {
  int maxConnectionsPerPeer = 64;  // open connections from one source address; 0: no limit
  double handshakeTimeout = 10;    // seconds by which the connect exchange must end; 0: never
  double maxMessageRate = 0;       // messages a second from one client, burst as many; 0: no limit
};
void AddAdmissionOptions(CLI::App& command, AdmissionLimits& limits);

class Admission {
 public:
  enum class Verdict { Admit, Full, PeerFull };

  Admission() = default;
  ~Admission();
  Admission(const Admission&) = delete;
  Admission& operator=(const Admission&) = delete;

  // Raises the soft descriptor limit to the hard one, takes the reserve descriptor, and
  // sets the connection limit: `wanted`, or fewer when the descriptors left (after those
  // open now and a few for the server's own use) do not cover `perConnection` each.
  void Size(int wanted, int perConnection, int perPeer);
  int limit() const noexcept { return limit_; }
  bool clamped() const noexcept { return clamped_; }
  long descriptors() const noexcept { return descriptors_; }

  // On the accepting thread, for a connection from peer while `open` are open; an
  // admitted one counts against its peer until Release. Without perPeer the peer is
  // left uncounted (a balancer's address: the real source comes later, to TakePeer).
  Verdict Take(const asio::ip::address& peer, int open, bool perPeer = true);
  // From any thread: counts one more connection from peer, unless it has its limit.
  bool TakePeer(const asio::ip::address& peer);
  // From any thread.
  void Release(const asio::ip::address& peer);

  // Out of descriptors: gives up the reserve, accepts one waiting connection on the
  // listening descriptor and resets it, and takes the reserve back. True when one was.
  bool Shed(int listening);

 private:
  int limit_ = 0;
  int perPeer_ = 0;
  bool clamped_ = false;
  long descriptors_ = 0;
  int reserve_ = -1;
  std::mutex mutex_;
  std::unordered_map<asio::ip::address, int> peers_;
};

}  // namespace zunq_tool
