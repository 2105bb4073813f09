#include "net/metrics.h"

#include <array>
#include <vector>
#include <utility>

#include <CLI/CLI.hpp>

#ifdef ZUNQ_HAVE_METRICS
#include <prometheus/counter.h>
#include <prometheus/exposer.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>
#endif

#include "cli/command.h"

namespace zunq_tool {
namespace {

// Close reasons that are refusals, by how they begin, and their label. The labels form
// a fixed set, so that a peer cannot grow the number of series.
constexpr std::array<std::pair<std::string_view, std::string_view>, 9> kRefusals{{
    {"too many connections", "too_many_connections"},
    {"connect refused: body checksum", "connect_body_checksum"},
    {"connect refused", "connect_refused"},
    {"mode ", "mode_not_served"},
    {"header refused", "header_refused"},
    {"body refused", "body_refused"},
    {"link out of step", "out_of_step"},
    {"message out of order", "out_of_order"},
    {"upstream: ", "upstream"},  // the gateway's upstream failed or sent bad input
}};

}  // namespace

std::string_view ServerMetrics::RefusalLabel(std::string_view reason) noexcept {
  for (const auto& [start, label] : kRefusals)
    if (reason.substr(0, start.size()) == start) return label;
  return {};
}

void AddMetricsOption(CLI::App& command, std::string& where) {
  command
      .add_option("--metrics", where,
                  "Serve metrics in the Prometheus text format on HOST:PORT (path /metrics; port 0 picks one, "
                  "named in the listen line)")
      ->type_name("HOST:PORT");
}

#ifdef ZUNQ_HAVE_METRICS

struct ServerMetrics::Impl {
  explicit Impl(const std::string& where) : exposer(where, 1), host(where.substr(0, where.rfind(':'))) {}

  prometheus::Exposer exposer;
  std::string host;  // as given: "127.0.0.1", "[::1]"
  std::shared_ptr<prometheus::Registry> registry = std::make_shared<prometheus::Registry>();
  prometheus::Gauge& open = prometheus::BuildGauge()
                                .Name("zunq_connections_open")
                                .Help("Connections open now")
                                .Register(*registry)
                                .Add({});
  prometheus::Family<prometheus::Counter>& connections = prometheus::BuildCounter()
                                                              .Name("zunq_connections_total")
                                                              .Help("Connections accepted or refused at admission")
                                                              .Register(*registry);
  prometheus::Counter& accepted = connections.Add({{"outcome", "accepted"}});
  prometheus::Counter& refused = connections.Add({{"outcome", "refused"}});
  prometheus::Family<prometheus::Counter>& messages =
      prometheus::BuildCounter()
          .Name("zunq_messages_total")
          .Help("Text messages received from clients and sent to them (the connect exchange not counted)")
          .Register(*registry);
  prometheus::Counter& messagesReceived = messages.Add({{"direction", "received"}});
  prometheus::Counter& messagesSent = messages.Add({{"direction", "sent"}});
  prometheus::Family<prometheus::Counter>& bytes = prometheus::BuildCounter()
                                                        .Name("zunq_bytes_total")
                                                        .Help("Bytes received from clients and sent to them")
                                                        .Register(*registry);
  prometheus::Counter& bytesReceived = bytes.Add({{"direction", "received"}});
  prometheus::Counter& bytesSent = bytes.Add({{"direction", "sent"}});
  prometheus::Family<prometheus::Counter>& refusals =
      prometheus::BuildCounter().Name("zunq_refusals_total").Help("Refusals by reason").Register(*registry);
  std::array<prometheus::Counter*, kRefusals.size()> refusalCounters = MakeRefusalCounters();
  prometheus::Counter& healthChecks = prometheus::BuildCounter()
                                         .Name("zunq_health_checks_total")
                                         .Help("Connections that closed before sending anything (TCP checks)")
                                         .Register(*registry)
                                         .Add({});
  prometheus::Histogram& latency =
      prometheus::BuildHistogram()
          .Name("zunq_message_seconds")
          .Help("From the receipt of a text message to its reply going out")
          .Register(*registry)
          .Add({}, prometheus::Histogram::BucketBoundaries{0.00005, 0.0001, 0.00025, 0.0005, 0.001, 0.0025, 0.005,
                                                           0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5});

  std::array<prometheus::Counter*, kRefusals.size()> MakeRefusalCounters() {
    std::array<prometheus::Counter*, kRefusals.size()> counters{};
    for (std::size_t i = 0; i < kRefusals.size(); ++i)
      counters[i] = &refusals.Add({{"reason", std::string(kRefusals[i].second)}});
    return counters;
  }

  void Refusal(std::string_view reason) {
    for (std::size_t i = 0; i < kRefusals.size(); ++i)
      if (reason.substr(0, kRefusals[i].first.size()) == kRefusals[i].first) return refusalCounters[i]->Increment();
  }
};

ServerMetrics::ServerMetrics() = default;
ServerMetrics::~ServerMetrics() = default;

void ServerMetrics::Expose(const std::string& where) {
  try {
    impl_ = std::make_unique<Impl>(where);
  } catch (const std::exception& e) {
    throw ToolError("--metrics: cannot serve on " + where + ": " + e.what());
  }
  impl_->exposer.RegisterCollectable(impl_->registry);
}

void ServerMetrics::LeaveToExit() noexcept {
  // Held from a global that is never destroyed: still reachable at exit, so not a
  // leak, only not torn down.
  static auto* const left = new std::vector<Impl*>();
  if (impl_) left->push_back(impl_.release());
}

std::string ServerMetrics::address() const {
  if (!impl_) return {};
  const std::vector<int> ports = impl_->exposer.GetListeningPorts();
  return ports.empty() ? std::string() : impl_->host + ":" + std::to_string(ports.front());
}

void ServerMetrics::Accepted() noexcept {
  if (!impl_) return;
  impl_->accepted.Increment();
  impl_->open.Increment();
}

void ServerMetrics::RefusedAtAdmission(std::string_view reason) noexcept {
  if (!impl_) return;
  impl_->refused.Increment();
  impl_->Refusal(reason);
}

void ServerMetrics::Closed(std::string_view reason) noexcept {
  if (!impl_) return;
  impl_->open.Decrement();
  impl_->Refusal(reason);
}

void ServerMetrics::Received(std::uint64_t messages, std::uint64_t bytes) noexcept {
  if (!impl_) return;
  if (messages > 0) impl_->messagesReceived.Increment(static_cast<double>(messages));
  if (bytes > 0) impl_->bytesReceived.Increment(static_cast<double>(bytes));
}

void ServerMetrics::Sent(std::uint64_t messages, std::uint64_t bytes) noexcept {
  if (!impl_) return;
  if (messages > 0) impl_->messagesSent.Increment(static_cast<double>(messages));
  if (bytes > 0) impl_->bytesSent.Increment(static_cast<double>(bytes));
}

void ServerMetrics::Answered(std::uint64_t count, double seconds) noexcept {
  if (!impl_) return;
  for (std::uint64_t i = 0; i < count; ++i) impl_->latency.Observe(seconds);
}

void ServerMetrics::HealthCheck() noexcept {
  if (impl_) impl_->healthChecks.Increment();
}

#else  // built without prometheus-cpp

struct ServerMetrics::Impl {};
ServerMetrics::ServerMetrics() = default;
ServerMetrics::~ServerMetrics() = default;
void ServerMetrics::Expose(const std::string&) {
#ifdef _WIN32
  throw ToolError("--metrics: the Windows zunq has no metrics endpoint (prometheus-cpp is not built for Windows); "
                  "run the server on Linux for metrics");
#else
  throw ToolError("--metrics: this zunq was built without prometheus-cpp (install prometheus-cpp-dev and rebuild)");
#endif
}
std::string ServerMetrics::address() const { return {}; }
void ServerMetrics::LeaveToExit() noexcept {}
void ServerMetrics::Accepted() noexcept {}
void ServerMetrics::RefusedAtAdmission(std::string_view) noexcept {}
void ServerMetrics::Closed(std::string_view) noexcept {}
void ServerMetrics::Received(std::uint64_t, std::uint64_t) noexcept {}
void ServerMetrics::Sent(std::uint64_t, std::uint64_t) noexcept {}
void ServerMetrics::Answered(std::uint64_t, double) noexcept {}
void ServerMetrics::HealthCheck() noexcept {}

#endif

}  // namespace zunq_tool
