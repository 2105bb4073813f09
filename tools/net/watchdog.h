// The service manager's watchdog (WatchdogSec=): WATCHDOG=1 goes out from the accepting
// thread's event loop at half the interval, and only while every worker's event loop
// has run what was posted to it the round before; a stuck loop stops the notices, and
// the manager restarts the service.
#pragma once

#include <atomic>
#include <memory>
#include <vector>

#include "net/common.h"

namespace zunq_tool {

class Watchdog {
 public:
  Watchdog(asio::io_context& main, WorkerPool& workers);
  // Nothing without WatchdogSec= (or without systemd support).
  void Start();
  void Stop();
  bool enabled() const noexcept { return interval_ > Clock::duration::zero(); }

 private:
  void Tick();

  WorkerPool& workers_;
  asio::steady_timer timer_;
  Clock::duration interval_{};
  // How many workers have answered this round; shared with the posted handlers.
  std::shared_ptr<std::atomic<std::size_t>> answered_ = std::make_shared<std::atomic<std::size_t>>(0);
  bool stopped_ = false;
};

}  // namespace zunq_tool
