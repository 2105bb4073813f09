// What an accepting subcommand counts, served in the Prometheus text format on
// --metrics [HOST:]PORT (prometheus-cpp's pull exposer, on threads of its own):
//   zunq_build_info{version=...}                   1
//   zunq_connections_open                          gauge
//   zunq_connections_total{outcome=accepted|refused|health_check}
//                                                  health_check: a balancer's TCP check
//                                                  (closed having sent nothing), not a client
//   zunq_messages_total{direction=received|sent}   text messages, not the connect exchange
//   zunq_bytes_total{direction=received|sent}      bytes on the client's socket
//   zunq_refusals_total{reason=...}                every refusal, by reason
//   zunq_rate_limited_total                        times a link's reading was held back
//                                                  by --max-message-rate
//   zunq_message_duration_seconds                  histogram: from a message's receipt to
//                                                  the reply going out
//   process_*                                      CPU, memory, descriptors, start time
//                                                  (from /proc, at each scrape)
// Every call is safe from any thread and costs an atomic add; without --metrics the
// calls do nothing.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace CLI {
class App;
}

namespace zunq_tool {

class ServerMetrics {
 public:
  ServerMetrics();  // counts nothing
  ~ServerMetrics();
  ServerMetrics(const ServerMetrics&) = delete;
  ServerMetrics& operator=(const ServerMetrics&) = delete;

  // Serves the metrics on where (HOST:PORT, or a bare PORT on 127.0.0.1; port 0 picks
  // a free one). Throws ToolError.
  void Expose(const std::string& where);
  bool exposed() const noexcept { return impl_ != nullptr; }
  // At the end of the process: the endpoint is left to end with it. (Its HTTP server
  // notices a stop only at its next poll, up to two seconds later; nothing is lost by
  // not waiting, since the counts are final.)
  void LeaveToExit() noexcept;
  // "127.0.0.1:9464": where they are served, once exposed.
  std::string address() const;

  // A connection was admitted: it is open until Closed.
  void Opened() noexcept;
  // An open connection turned out to be a client (Accepted), a balancer's TCP check
  // (HealthCheck: connected and closed having sent nothing, or only a LOCAL PROXY
  // header), or was refused once its real source was known (Refused; its reason is
  // counted at Closed).
  void Accepted() noexcept;
  void HealthCheck() noexcept;
  void Refused() noexcept;
  // Refused at admission (the connection limits); reason as the log gives it.
  void RefusedAtAdmission(std::string_view reason) noexcept;
  // A connection ended; its reason is counted when it is a refusal (a connect refused,
  // a header or body refused, a ModeWord not served, ...).
  void Closed(std::string_view reason) noexcept;
  void Received(std::uint64_t messages, std::uint64_t bytes) noexcept;
  void Sent(std::uint64_t messages, std::uint64_t bytes) noexcept;
  // `count` messages answered, `seconds` after their receipt.
  void Answered(std::uint64_t count, double seconds) noexcept;
  // --max-message-rate held a link's reading back once.
  void RateLimited() noexcept;

  // The label of zunq_refusals_total for a close reason, or "" when it is no refusal.
  static std::string_view RefusalLabel(std::string_view reason) noexcept;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// --metrics [HOST:]PORT.
void AddMetricsOption(CLI::App& command, std::string& where);
// Where --metrics binds: a bare port (or ":PORT") on 127.0.0.1, never on every interface
// unasked. Throws ToolError when where is no [HOST:]PORT.
std::string MetricsAddress(const std::string& where);

}  // namespace zunq_tool
