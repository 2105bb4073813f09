// Whether a gateway's upstream takes connections, for the agent check and the
// zunq_upstream_up gauge. It is learnt from the links' own connects: a refused or
// timed-out connect marks it down, a connect that succeeds marks it up. While it is
// down, a probe connects every --upstream-check-interval seconds. A link whose
// upstream connection ends from the upstream's side sets off a probe at once, and
// another an interval later (a dying backend may still complete a handshake), so that
// a backend that dies is noticed before the next client comes. A probe connects and
// closes, after a LOCAL PROXY header when the links send one.
#pragma once

#include <atomic>
#include <optional>
#include <vector>

#include "net/common.h"
#include "net/metrics.h"
#include "net/server_core.h"

namespace CLI {
class App;
}

namespace zunq_tool {

void AddUpstreamCheckOption(CLI::App& command, double& interval);

class UpstreamHealth final : public Companion {
 public:
  struct Probe {
    std::vector<Tcp::endpoint> upstream;
    double interval = 2;        // seconds between probes while down
    double connectTimeout = 5;  // seconds a probe may take
    bool sendProxy = false;
  };

  // Counts in metrics (from the start on, once given); probes where Retarget says.
  void Report(ServerMetrics& metrics) { metrics_ = &metrics; }
  // On the accepting thread: the upstream of the links accepted from now on.
  void Retarget(Probe probe) { probe_ = std::move(probe); }

  // From any thread, after a link's connect upstream.
  void Connected();
  void Failed();
  // From any thread: a link's upstream connection ended from the upstream's side.
  void Lost();

  bool Healthy() const override { return up_.load(std::memory_order_relaxed); }
  void Start(asio::io_context& context) override;
  // On the context's thread, before the context goes.
  void Stop() override;

 private:
  void Mark(bool up);
  void Check();  // on the context's thread
  void Checked(bool up);
  void CheckAfter(Clock::duration delay);

  Probe probe_;
  ServerMetrics* metrics_ = nullptr;
  std::atomic<bool> up_{true};
  asio::io_context* context_ = nullptr;
  std::optional<asio::steady_timer> timer_, timeout_;
  std::optional<Tcp::socket> socket_;
  Clock::time_point due_ = Clock::time_point::max();  // of the next probe
  bool checking_ = false, stopped_ = false;
  bool confirm_ = false;  // an upstream connection was lost: probe twice
};

}  // namespace zunq_tool
