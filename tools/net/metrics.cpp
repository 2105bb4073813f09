/*
 * Counts what a server does with its connections and messages and serves the figures over HTTP in
 * the Prometheus text format. Expose builds Impl, whose construction starts the endpoint and
 * creates the series; the event methods then update those series through impl_, and a scrape reads
 * them along with process figures from /proc. Until Expose succeeds impl_ is null and the event
 * methods do nothing, so callers need not ask whether metrics are on. Close reasons are matched by
 * prefix against one fixed table. A build without prometheus-cpp has empty event methods and an
 * Expose that throws.
 */
#include "net/metrics.h"

#include <array>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <vector>
#include <utility>

#ifndef _WIN32
#include <sys/resource.h>
#include <unistd.h>
#endif

#include <CLI/CLI.hpp>

#ifdef ZUNQ_HAVE_METRICS
#include <prometheus/counter.h>
#include <prometheus/exposer.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>
#endif

#include "cli/command.h"
#include "net/common.h"

namespace zunq_tool {
namespace {

// Close reasons that are refusals, by how they begin, and their label. The labels form
// a fixed set, so that a peer cannot grow the number of series.
constexpr std::array<std::pair<std::string_view, std::string_view>, 12> kRefusals{{
    {"too many connections from this peer", "per_peer_limit"},
    {"too many connections", "connection_limit"},
    {"connect refused: body checksum", "connect_body_checksum"},
    {"connect refused", "connect_refused"},
    {"mode ", "mode_not_served"},
    {"header refused", "header_refused"},
    {"body refused", "body_refused"},
    {"link out of step", "out_of_step"},
    {"message out of order", "out_of_order"},
    {"upstream: certificate verify failed", "upstream_tls"},
    {"upstream: TLS", "upstream_tls"},
    {"upstream: ", "upstream"},  // the gateway's upstream failed or sent bad input
}};

}  // namespace

// The first matching prefix wins, so in the table a longer prefix has to stand before a shorter
// one that it begins with: "upstream: TLS alert" gives "upstream_tls" only because that row
// precedes "upstream: ". A reason shorter than a prefix cannot match it, as substr stops at the
// end. No match gives an empty view.
std::string_view ServerMetrics::RefusalLabel(std::string_view reason) noexcept {
  for (const auto& [start, label] : kRefusals)
    if (reason.substr(0, start.size()) == start) return label;
  return {};
}

void AddMetricsOption(CLI::App& command, std::string& where) {
  command
      .add_option("--metrics", where,
                  "Serve metrics in the Prometheus text format on [HOST:]PORT (path /metrics; a bare port "
                  "is on 127.0.0.1; port 0 picks one, named in the listen line)")
      ->type_name("[HOST:]PORT");
}

std::string MetricsAddress(const std::string& where) {
  const bool bare = !where.empty() && where.find_first_not_of("0123456789") == std::string::npos;
  const std::string full = bare ? "127.0.0.1:" + where : !where.empty() && where.front() == ':' ? "127.0.0.1" + where : where;
  (void)ParseHostPort(full, "--metrics");  // throws for what is no HOST:PORT
  return full;
}

#ifdef ZUNQ_HAVE_METRICS

namespace {

// What /proc/self/stat says of the process: its CPU time, memory and start.
struct ProcessStat {
  double cpuSeconds = 0;
  double residentBytes = 0;
  double virtualBytes = 0;
  double startTime = 0;  // seconds since the epoch
};

// Seconds since the epoch at which the system booted (the btime line of /proc/stat).
double BootTime() {
  std::ifstream stat("/proc/stat");
  std::string name;
  double value = 0;
  // Reads the first word of a line and skips the rest, so the numbers on other lines are never
  // taken for names. Without a readable btime the loop runs to the end of the file and the result
  // is 0.
  while (stat >> name) {
    if (name == "btime" && stat >> value) return value;
    stat.ignore(1 << 20, '\n');
  }
  return 0;
}

ProcessStat ReadProcessStat() {
  ProcessStat result;
  std::ifstream file("/proc/self/stat");
  std::string line;
  if (!std::getline(file, line)) return result;
  // The command name, in parentheses, may hold spaces: the fields count from its end.
  const std::size_t close = line.rfind(')');
  if (close == std::string::npos) return result;
  std::istringstream fields(line.substr(close + 1));
  std::vector<std::string> field;
  // The highest index used below is 21, hence the demand for at least 22 fields.
  for (std::string item; fields >> item;) field.push_back(item);
  // After the name: field 3 (state) is at 0, so field n is at n - 3.
  if (field.size() < 22) return result;
  // std::stod throws on text that is no number. Each result is stored as soon as it is computed,
  // so those before the bad field keep their values.
  try {
    const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
    const double page = static_cast<double>(::sysconf(_SC_PAGESIZE));
    // Fields 14 and 15 are at 11 and 12. They count clock ticks: 250 + 50 ticks at 100 a second
    // make 3 seconds.
    result.cpuSeconds = (std::stod(field[11]) + std::stod(field[12])) / ticks;  // utime, stime
    result.startTime = BootTime() + std::stod(field[19]) / ticks;               // starttime
    result.virtualBytes = std::stod(field[20]);                                 // vsize
    result.residentBytes = std::stod(field[21]) * page;                         // rss, in pages
  } catch (const std::exception&) {  // a field that is no number: the series read 0
  }
  return result;
}

// Uses the overloads that report through error, so a directory that cannot be read gives 0 instead
// of an exception in the middle of a scrape.
double OpenDescriptorCount() {
  std::error_code error;
  double count = 0;
  for (std::filesystem::directory_iterator it("/proc/self/fd", error), end; !error && it != end; it.increment(error))
    ++count;
  return count > 0 ? count - 1 : 0;  // less the one that lists them
}

double MaxDescriptors() {
  struct rlimit files {};
  // rlim_cur is the soft limit, the one the system enforces when a descriptor is opened.
  if (::getrlimit(RLIMIT_NOFILE, &files) != 0) return 0;
  return static_cast<double>(files.rlim_cur);
}

// How many scrapes are served at once, and how long one may take to send its request
// or read the answer: a scraper that stalls holds one thread for seconds, not the
// endpoint for good.
constexpr const char* kScrapeThreads = "4";
// Text, not a number, because the exposer takes its options as a list of strings.
constexpr const char* kScrapeTimeoutMs = "3000";

// One family with a single unlabelled sample. The value has to go into the member that belongs to
// the type; any type but Counter is written as a gauge, so a histogram would need its own branch.
prometheus::MetricFamily Family(std::string name, std::string help, prometheus::MetricType type, double value) {
  prometheus::ClientMetric sample;
  if (type == prometheus::MetricType::Counter)
    sample.counter.value = value;
  else
    sample.gauge.value = value;
  return {std::move(name), std::move(help), type, {sample}};
}

// The standard process series, read from /proc at each scrape.
class ProcessCollector final : public prometheus::Collectable {
 public:
  std::vector<prometheus::MetricFamily> Collect() const override {
    // Read once, so that the CPU, memory and start series of a scrape come from the same moment.
    // The collector has no members, so scrapes on several threads share nothing here.
    const ProcessStat stat = ReadProcessStat();
    using prometheus::MetricType;
    return {
        Family("process_cpu_seconds_total", "User and system CPU time spent, in seconds", MetricType::Counter,
               stat.cpuSeconds),
        Family("process_resident_memory_bytes", "Resident memory size in bytes", MetricType::Gauge,
               stat.residentBytes),
        Family("process_virtual_memory_bytes", "Virtual memory size in bytes", MetricType::Gauge, stat.virtualBytes),
        Family("process_open_fds", "Open file descriptors", MetricType::Gauge, OpenDescriptorCount()),
        Family("process_max_fds", "The limit of open file descriptors", MetricType::Gauge, MaxDescriptors()),
        Family("process_start_time_seconds", "Start time of the process since the epoch, in seconds",
               MetricType::Gauge, stat.startTime),
    };
  }
};

// Names and values alternate in one flat list; a new option has to add both.
std::vector<std::string> ExposerOptions(const std::string& where) {
  return {"listening_ports", where, "num_threads", kScrapeThreads, "request_timeout_ms", kScrapeTimeoutMs};
}

// Why where cannot be bound, in the system's words (the exposer says only that it failed).
std::string BindFailure(const std::string& where) {
  // Runs after the exposer has failed and repeats the bind on each resolved endpoint to get an
  // error code. If the cause has gone by then, each probe succeeds and the general text at the end
  // is returned.
  try {
    asio::io_context context;
    const std::vector<Tcp::endpoint> endpoints = Resolve(context, ParseHostPort(where, "--metrics"), "--metrics");
    std::error_code error;
    for (const Tcp::endpoint& endpoint : endpoints) {
      Tcp::acceptor probe(context);
      probe.open(endpoint.protocol(), error);
      // Each step runs only if the one before succeeded, so error keeps the first failure. With
      // reuse_address, connections still winding down on the port do not make the probe fail,
      // while a live listener does.
      if (!error) probe.set_option(Tcp::acceptor::reuse_address(true), error);
      if (!error) probe.bind(endpoint, error);
      if (error) return error.message();
    }
  } catch (const ToolError& e) {
    return e.what();
  }
  return "the HTTP server did not start";
}

}  // namespace

// The order of the members matters, as they are initialized from top to bottom: the registry
// before the families, and a family before its counters. The exposer comes first, so a failed bind
// throws before any series is made. The references point to objects that the registry owns.
struct ServerMetrics::Impl {
  // Cuts at the last colon because an IPv6 host has colons of its own: "[::1]:9100" gives "[::1]".
  explicit Impl(const std::string& where) : exposer(ExposerOptions(where)), host(where.substr(0, where.rfind(':'))) {}

  prometheus::Exposer exposer;
  std::string host;  // as given: "127.0.0.1", "[::1]"
  std::shared_ptr<prometheus::Registry> registry = std::make_shared<prometheus::Registry>();
  // The exposer holds only weak references to what is registered with it, so this pointer and
  // registry keep both collectables alive.
  std::shared_ptr<ProcessCollector> process = std::make_shared<ProcessCollector>();
  prometheus::Gauge& build = prometheus::BuildGauge()
                                 .Name("zunq_build_info")
                                 .Help("The zunq build that serves, by version; always 1")
                                 .Register(*registry)
                                 .Add({{"version", ZUNQ_TOOL_VERSION}});
  prometheus::Gauge& open = prometheus::BuildGauge()
                                .Name("zunq_connections_open")
                                .Help("Connections open now")
                                .Register(*registry)
                                .Add({});
  prometheus::Family<prometheus::Counter>& connections = prometheus::BuildCounter()
                                                              .Name("zunq_connections_total")
                                                              .Help("Connections by outcome: a client accepted, "
                                                                    "a refusal, or a balancer's health check")
                                                              .Register(*registry);
  // Created up front, like the other labelled counters, so that a scrape shows them at 0 before
  // the first event.
  prometheus::Counter& accepted = connections.Add({{"outcome", "accepted"}});
  prometheus::Counter& refused = connections.Add({{"outcome", "refused"}});
  prometheus::Counter& healthChecks = connections.Add({{"outcome", "health_check"}});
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
  // Slot i belongs to row i of kRefusals. The initializer uses refusals, which must stay declared
  // above it.
  std::array<prometheus::Counter*, kRefusals.size()> refusalCounters = MakeRefusalCounters();
  prometheus::Counter& rateLimited = prometheus::BuildCounter()
                                         .Name("zunq_rate_limited_total")
                                         .Help("Times a link's reading was held back by --max-message-rate")
                                         .Register(*registry)
                                         .Add({});
  // The boundaries are in seconds and must ascend: 50 microseconds up to 2.5 seconds. Slower
  // replies count only in the implicit +Inf bucket.
  prometheus::Histogram& latency =
      prometheus::BuildHistogram()
          .Name("zunq_message_duration_seconds")
          .Help("From the receipt of a text message to the reply going out")
          .Register(*registry)
          .Add({}, prometheus::Histogram::BucketBoundaries{0.00005, 0.0001, 0.00025, 0.0005, 0.001, 0.0025, 0.005,
                                                           0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5});

  // The upstream gauge is made by the first UpstreamUp, so a server that never calls it exports no
  // such series, rather than a 0 that reads as an upstream that is down.
  std::once_flag upstreamOnce;
  prometheus::Gauge* upstream = nullptr;

  std::array<prometheus::Counter*, kRefusals.size()> MakeRefusalCounters() {
    std::array<prometheus::Counter*, kRefusals.size()> counters{};
    // "upstream_tls" stands in two rows. Add returns the existing counter for labels it already
    // knows, so both slots point to one series.
    for (std::size_t i = 0; i < kRefusals.size(); ++i)
      counters[i] = &refusals.Add({{"reason", std::string(kRefusals[i].second)}});
    return counters;
  }

  // Matches by the same rule as RefusalLabel, but needs the index to find the counter; the two
  // have to change together. A reason that matches no row, such as an ordinary close, counts
  // nothing.
  void Refusal(std::string_view reason) {
    for (std::size_t i = 0; i < kRefusals.size(); ++i)
      if (reason.substr(0, kRefusals[i].first.size()) == kRefusals[i].first) return refusalCounters[i]->Increment();
  }
};

ServerMetrics::ServerMetrics() = default;
// Defaulted here, where Impl is complete, as destroying impl_ requires.
ServerMetrics::~ServerMetrics() = default;

// Assigns impl_ without a lock, so it has to return before other threads report events. A
// malformed address throws from MetricsAddress, outside the try, and keeps its own message.
void ServerMetrics::Expose(const std::string& given) {
  const std::string where = MetricsAddress(given);
  try {
    impl_ = std::make_unique<Impl>(where);
  } catch (const std::exception&) {
    throw ToolError("--metrics: cannot serve on " + where + ": " + BindFailure(where));
  }
  impl_->build.Set(1);
  // The endpoint already listens at this point; a scrape that arrives before these two calls finds
  // the series not yet there.
  impl_->exposer.RegisterCollectable(impl_->registry);
  impl_->exposer.RegisterCollectable(impl_->process);
}

// After the release impl_ is null: later events are ignored and address() is empty, while the
// exposer's threads go on serving the last values until the process ends.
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

// Must be paired with one Closed, which takes the gauge down again.
void ServerMetrics::Opened() noexcept {
  if (impl_) impl_->open.Increment();
}

void ServerMetrics::Accepted() noexcept {
  if (impl_) impl_->accepted.Increment();
}

void ServerMetrics::HealthCheck() noexcept {
  if (impl_) impl_->healthChecks.Increment();
}

// Counts the outcome alone. The reason is counted when Closed receives it, so the two calls
// together give one refusal and one reason.
void ServerMetrics::Refused() noexcept {
  if (impl_) impl_->refused.Increment();
}

// For a connection that never went through Opened: it counts outcome and reason at once and leaves
// the open gauge alone. A Closed for the same connection would count the reason twice and lower
// the gauge too far.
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

// Records the same duration once per message, so the histogram's count stays a count of messages:
// 3 replies at 0.0002 s add 3 to the 0.00025 bucket. The work grows with count.
void ServerMetrics::Answered(std::uint64_t count, double seconds) noexcept {
  if (!impl_) return;
  for (std::uint64_t i = 0; i < count; ++i) impl_->latency.Observe(seconds);
}

void ServerMetrics::RateLimited() noexcept {
  if (impl_) impl_->rateLimited.Increment();
}

void ServerMetrics::UpstreamUp(bool up) noexcept {
  if (!impl_) return;
  // Threads may arrive here together: one registers the gauge, the others wait, and all of them
  // see the pointer set once call_once returns.
  std::call_once(impl_->upstreamOnce, [this] {
    impl_->upstream = &prometheus::BuildGauge()
                           .Name("zunq_upstream_up")
                           .Help("1 while the upstream takes connections, else 0")
                           .Register(*impl_->registry)
                           .Add({});
  });
  impl_->upstream->Set(up ? 1 : 0);
}

#else  // built without prometheus-cpp

// Empty, but defined, so that the destructor below has a complete type to destroy.
struct ServerMetrics::Impl {};
ServerMetrics::ServerMetrics() = default;
ServerMetrics::~ServerMetrics() = default;
// Asking for metrics is an error in this build, so that a server does not start with an endpoint
// its operator believes is there.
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
// The event methods stay callable, so the server code needs no conditional compilation of its own.
void ServerMetrics::Opened() noexcept {}
void ServerMetrics::Accepted() noexcept {}
void ServerMetrics::HealthCheck() noexcept {}
void ServerMetrics::Refused() noexcept {}
void ServerMetrics::RefusedAtAdmission(std::string_view) noexcept {}
void ServerMetrics::Closed(std::string_view) noexcept {}
void ServerMetrics::Received(std::uint64_t, std::uint64_t) noexcept {}
void ServerMetrics::Sent(std::uint64_t, std::uint64_t) noexcept {}
void ServerMetrics::Answered(std::uint64_t, double) noexcept {}
void ServerMetrics::RateLimited() noexcept {}
void ServerMetrics::UpstreamUp(bool) noexcept {}

#endif

}  // namespace zunq_tool
