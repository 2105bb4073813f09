/*
 * Runs a timer on the main loop that asks each worker loop to bump a shared counter, and reads the
 * count at the next tick.
 */
#include "net/watchdog.h"

#ifdef ZUNQ_HAVE_SYSTEMD
#include <systemd/sd-daemon.h>
#endif

namespace zunq_tool {

Watchdog::Watchdog(asio::io_context& main, WorkerPool& workers) : workers_(workers), timer_(main) {
#ifdef ZUNQ_HAVE_SYSTEMD
  std::uint64_t usec = 0;
  // Half the manager's limit: 30000000 microseconds give a tick every 15 seconds.
  if (sd_watchdog_enabled(0, &usec) > 0 && usec > 0) interval_ = std::chrono::microseconds(usec / 2);
#endif
}

void Watchdog::Start() {
  if (!enabled()) return;
  answered_->store(workers_.size());  // the first notice goes out at once
  Tick();
}

void Watchdog::Stop() {
  stopped_ = true;
  timer_.cancel();
}

void Watchdog::Tick() {
  if (stopped_) return;
#ifdef ZUNQ_HAVE_SYSTEMD
  if (answered_->load() >= workers_.size()) sd_notify(0, "WATCHDOG=1");
#endif
  answered_->store(0);
  // The handlers own the counter and not the watchdog, so a late one may outlive it.
  for (std::size_t i = 0; i < workers_.size(); ++i)
    asio::post(workers_.at(i).context, [answered = answered_] { answered->fetch_add(1); });
  timer_.expires_after(interval_);
  timer_.async_wait([this](const std::error_code& error) {
    if (!error) Tick();
  });
}

}  // namespace zunq_tool
