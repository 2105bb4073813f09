#include "net/upstream_health.h"

#include <array>
#include <memory>
#include <utility>

#include <CLI/CLI.hpp>

namespace zunq_tool {
namespace {

// PROXY protocol v2, LOCAL command: the signature, version 2 with command 0, family
// and transport unspecified, no addresses. The backend takes it for a health check.
constexpr std::array<std::uint8_t, 16> kLocalProxyHeader{0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D, 0x0A, 0x51,
                                                         0x55, 0x49, 0x54, 0x0A, 0x20, 0x00, 0x00, 0x00};

// After a link's upstream connection ended, the probe waits this long: a backend that
// is being killed may still complete a handshake or two while its sockets close.
constexpr auto kSettle = std::chrono::milliseconds(100);

Clock::duration Seconds(double seconds) {
  return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

}  // namespace

void AddUpstreamCheckOption(CLI::App& command, double& interval) {
  command
      .add_option("--upstream-check-interval", interval,
                  "While the upstream refuses connections, try it this often (the agent says down until it answers)")
      ->type_name("SECONDS")
      ->check(CLI::Range(0.01, 3600.0))
      ->capture_default_str();
}

void UpstreamHealth::Connected() { Mark(true); }

void UpstreamHealth::Failed() {
  Mark(false);
  if (context_ != nullptr) asio::post(*context_, [this] { CheckAfter(Seconds(probe_.interval)); });
}

// A probe soon, and while it finds the upstream up, one more an interval later.
void UpstreamHealth::Lost() {
  if (context_ == nullptr) return;
  asio::post(*context_, [this] {
    confirm_ = true;
    CheckAfter(kSettle);
  });
}

void UpstreamHealth::Mark(bool up) {
  if (up_.exchange(up, std::memory_order_relaxed) != up && metrics_ != nullptr) metrics_->UpstreamUp(up);
}

void UpstreamHealth::Start(asio::io_context& context) {
  context_ = &context;
  timer_.emplace(context);
  timeout_.emplace(context);
  if (metrics_ != nullptr) metrics_->UpstreamUp(Healthy());
}

// The timers and the socket belong to the context's thread and go before it does.
void UpstreamHealth::Stop() {
  stopped_ = true;
  socket_.reset();
  timeout_.reset();
  timer_.reset();
}

// One probe at a time; a request for one while one runs is answered by it.
void UpstreamHealth::Check() {
  if (stopped_ || checking_) return;
  checking_ = true;
  socket_.emplace(*context_);
  timeout_->expires_after(Seconds(probe_.connectTimeout));
  timeout_->async_wait([this](const std::error_code& error) {
    std::error_code ignored;
    if (!error && !stopped_) socket_->close(ignored);
  });
  auto done = [this](const std::error_code& error, const Tcp::endpoint&) {
    if (stopped_) return;
    timeout_->cancel();
    std::error_code ignored;
    if (!error && probe_.sendProxy) asio::write(*socket_, asio::buffer(kLocalProxyHeader), ignored);
    socket_->shutdown(Tcp::socket::shutdown_both, ignored);
    socket_->close(ignored);
    Checked(!error);
  };
  asio::async_connect(*socket_, probe_.upstream, done);
}

void UpstreamHealth::Checked(bool up) {
  checking_ = false;
  if (stopped_) return;
  Mark(up);
  if (up && !std::exchange(confirm_, false)) return;
  CheckAfter(Seconds(probe_.interval));
}

// The next probe, unless one is due sooner.
void UpstreamHealth::CheckAfter(Clock::duration delay) {
  if (stopped_) return;
  const Clock::time_point at = Clock::now() + delay;
  if (due_ != Clock::time_point::max() && due_ <= at) return;
  due_ = at;
  timer_->expires_at(at);
  timer_->async_wait([this](const std::error_code& error) {
    if (error) return;
    due_ = Clock::time_point::max();
    Check();
  });
}

}  // namespace zunq_tool
