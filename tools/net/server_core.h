// The accepting side shared by `zunq serve`, `zunq proxy` and `zunq gateway`: the
// listening socket, the worker threads, the connection limit, the idle timer, the log
// lines of each connection, the agent port, and the drain on SIGINT or SIGTERM.
#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <vector>

#include "net/admission.h"
#include "net/common.h"
#include "net/metrics.h"

namespace zunq_tool {

class ServerCore;
struct ServerSettings;

enum class Outcome { Client, HealthCheck, Refused };

// One accepted connection. All of it runs on its worker's thread.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(ServerCore& core, std::size_t worker, Tcp::socket socket, std::uint64_t id);
  virtual ~Session() = default;
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // On the worker's thread: registers the session and starts it.
  static void Begin(const std::shared_ptr<Session>& self);
  // The drain is over: finish what has been received, then close with reason.
  void Drain(const std::string& reason);
  // Shutdown, last step: close now.
  void Abort(const std::string& reason);
  const asio::ip::address& peer() const noexcept { return peer_; }
  // Whether peer() counts against --max-connections-per-peer.
  bool countedAsPeer() const noexcept { return counted_; }

 protected:
  // The connection's work; returns when the connection is to close, its reason set.
  virtual asio::awaitable<void> Serve() = 0;
  // A read that Drain may cancel while it waits; --max-message-rate paces it first.
  asio::awaitable<std::size_t> ReadSome(std::span<std::uint8_t> area, std::error_code& error);
  // --max-message-rate: a token bucket over messages_, which holds the next read back
  // while the client has sent more than its share (what was read is served meanwhile,
  // and what it sends next waits in the kernel and then in the client).
  asio::awaitable<void> Pace();
  // The source address that a PROXY header named: counted against its own per-peer
  // limit from now on, in place of the balancer's. False when it has its limit.
  bool CountPeerAs(const asio::ip::address& source);
  // zunq_message_duration_seconds where replies are not tied to one read (proxy,
  // gateway): count messages came in now; count replies went out, each timed from the
  // oldest message still waiting.
  void MessagesIn(std::uint64_t count);
  void RepliesOut(std::uint64_t count);
  // What the connection was, for zunq_connections_total: a client (once a byte has
  // come), a balancer's health check, or a refusal; the first call counts. One that
  // ends unclassified is a health check when the peer left having sent nothing, else a
  // client.
  void CountAs(Outcome outcome);
  // The first reason given is the one logged.
  void SetReason(std::string reason);
  static std::string EndOfStream(const std::error_code& error, std::size_t buffered);
  // A whole message arrived: the idle timer starts again.
  void Touch();
  // What crossed the client's socket, for the close line and the metrics.
  void CountReceived(std::uint64_t messages, std::uint64_t bytes) noexcept;
  void CountSent(std::uint64_t messages, std::uint64_t bytes) noexcept;
  // The connect exchange has ended (or, where there is none, the first message came):
  // the handshake timeout no longer applies.
  void Handshaken() noexcept { handshaken_ = true; }
  bool draining() const noexcept { return draining_; }
  // Other sockets of this connection (the proxy's upstream) that Abort closes too.
  virtual void CloseOthers() {}
  // Whether Finish logs the close line (the gateway's health checks are only counted).
  virtual bool LogsClose() const { return true; }

  // The settings at the link's accept: a reload leaves them as they were.
  const ServerSettings& settings() const noexcept;

  ServerCore& core_;
  const std::size_t worker_;
  Tcp::socket socket_;
  const std::uint64_t id_;
  std::uint64_t messages_ = 0;

 private:
  static asio::awaitable<void> Run(std::shared_ptr<Session> self);
  static asio::awaitable<void> Watch(std::shared_ptr<Session> self);
  void Finish();
  Record CloseRecord() const;

  std::shared_ptr<const ServerSettings> settings_;
  asio::ip::address peer_;
  bool counted_ = true;
  bool classified_ = false;
  asio::steady_timer idle_;
  asio::steady_timer pace_;
  double tokens_ = 0;
  Clock::time_point refilled_;
  std::uint64_t paced_ = 0;  // messages_ when the bucket was last charged
  // Messages waiting for a reply, as (time received, count), oldest first; bounded:
  // when full, the newest entry takes the later ones too.
  std::deque<std::pair<Clock::time_point, std::uint64_t>> waiting_;
  Clock::time_point opened_ = Clock::now();
  Clock::time_point deadline_;
  Clock::time_point handshakeDeadline_ = Clock::time_point::max();
  bool handshaken_ = false;
  std::string reason_;
  std::uint64_t messagesOut_ = 0, bytesIn_ = 0, bytesOut_ = 0;
  bool reading_ = false;
  bool draining_ = false;
  bool closed_ = false;
};

struct ServerSettings {
  HostPort listen;
  int mode = 1000;
  std::optional<zunq::KeyBlock> key;
  unsigned threads = 1;
  int maxConnections = 1000;
  double idleTimeout = 0;  // seconds; 0: never
  AdmissionLimits admission;
  int descriptorsPerConnection = 1;  // a proxy's or gateway's link holds 2
  bool json = false;
  bool quiet = false;
  LogLevel logLevel = LogLevel::Info;
  std::string kind;  // for the listen line: codec, raw-echo, proxy
  std::string upstream;  // proxy: where it connects
  bool logAccept = true;  // false: the session logs its own accept line
  std::string metrics;    // --metrics HOST:PORT, or none
  std::string logPath;    // --log FILE, or standard output
  std::string agent;      // --agent HOST:PORT, or none
  double drainTimeout = 30;  // seconds that links may run on after SIGTERM
  bool reusePort = false;    // bind with SO_REUSEPORT, beside another instance
  std::function<void(Record&)> stopFields;  // what the stop line adds
  // Connections come through a balancer (--accept-proxy): the per-peer limit counts the
  // source that the PROXY header names (Session::CountPeerAs), not the balancer.
  bool peerFromProxy = false;
};

// Work beside the links on the accepting thread's event loop, for the life of the
// server (the gateway's upstream probe): started before the first accept, stopped when
// the server stops.
class Companion {
 public:
  virtual ~Companion() = default;
  virtual void Start(asio::io_context& context) = 0;
  // Ends its work and lets go of what it holds of the context (which outlives it only
  // until the server goes).
  virtual void Stop() = 0;
  // False while the server cannot serve new links; the agent then says down.
  virtual bool Healthy() const { return true; }
};

// --max-connections and --idle-timeout, with the defaults the variables hold; idleHelp
// says what counts as idle for this kind of server.
void AddLimitOptions(CLI::App& command, int& maxConnections, double& idleTimeout, const std::string& idleHelp);

class ServerCore {
 public:
  using MakeSession =
      std::function<std::shared_ptr<Session>(ServerCore&, std::size_t worker, Tcp::socket, std::uint64_t id)>;
  // What new links get: the settings and how a link is made.
  struct Setup {
    ServerSettings settings;
    MakeSession make;
    std::function<void()> applied;  // on the accepting thread, once in place
  };
  // SIGHUP: reads the subcommand's settings again (config file, key file, upstream)
  // and returns the new setup, or throws ToolError with every reason. Runs on a thread
  // of its own, never on the accepting one.
  using Reload = std::function<Setup()>;

  ServerCore(const ServerSettings& settings, MakeSession make);
  ~ServerCore();
  // Before Run: runs beside the links (not owned).
  void Attach(Companion& companion) { companion_ = &companion; }
  // Before Run: what SIGHUP reads again.
  void OnReload(Reload reload) { reload_ = std::move(reload); }
  // Listens, prints the listen line, serves until SIGINT or SIGTERM, drains, stops.
  int Run();

  // The settings as started: what only a restart changes, the same on every thread.
  const ServerSettings& settings() const noexcept { return settings_; }
  // On the accepting thread: the settings of the links accepted now, which a reload
  // replaces (a session keeps the ones it started with, Session::settings()).
  std::shared_ptr<const ServerSettings> current() const { return current_; }
  WorkerPool& workers() noexcept { return workers_; }
  LineLog& log() noexcept { return log_; }
  ServerMetrics& metrics() noexcept { return metrics_; }
  // Draining (after SIGINT or SIGTERM): nothing more is accepted.
  bool stopping() const noexcept { return stopping_.load(std::memory_order_relaxed); }
  // The drain is over: the links left are being closed.
  bool cutting() const noexcept { return cutting_.load(std::memory_order_relaxed); }
  Record EventRecord(std::string_view event, std::uint64_t id) const;

  // On the session's worker thread.
  void Opened(Session* session, std::size_t worker);
  void Closed(Session* session, std::size_t worker);
  bool TakePeer(const asio::ip::address& peer) { return admission_.TakePeer(peer); }
  void ReleasePeer(const asio::ip::address& peer) { admission_.Release(peer); }

 private:
  void Accept();
  void Admit(Tcp::socket socket, std::size_t worker);
  // record: the refuse line to log, or null when it is not logged.
  void Refuse(Tcp::socket socket, Record* record, std::string_view reason);
  void AcceptFailed(const std::error_code& error);
  void ReportAcceptFailures();
  void AwaitSignal();
  void Drain();
  void StopNow();
  void AwaitHangup();
  void AwaitDrain(Clock::time_point deadline);
  void AwaitSessions(Clock::time_point deadline);
  void Cut();
  void Cut(const std::string& reason);
  void AbortAll(const std::string& reason);
  void Finish();
  void StartAgent();
  std::string AgentLine() const;
  // SIGHUP, in reload.cpp.
  void Reread();
  void Apply(Setup setup);
  void Reloaded(const std::string& failure);

  const ServerSettings settings_;  // as started: what only a restart changes
  std::shared_ptr<const ServerSettings> current_;
  MakeSession make_;
  Reload reload_;
  std::thread reader_;  // the reload's
  bool rereading_ = false, rereadAgain_ = false;
  ServerMetrics metrics_;
  LineLog log_;
  asio::io_context main_{1};
  Tcp::acceptor acceptor_{main_};
#ifdef _WIN32
  // Ctrl-C and Ctrl-Break reach a console program as SIGINT and SIGBREAK: both stop it as SIGTERM does.
  asio::signal_set signals_{main_, SIGINT, SIGTERM, SIGBREAK};
#else
  asio::signal_set signals_{main_, SIGINT, SIGTERM};
#endif
#ifdef _WIN32
  asio::signal_set hangup_{main_};  // Windows has no SIGHUP: the log file is never reopened
#else
  asio::signal_set hangup_{main_, SIGHUP};  // reopens the log file
#endif
  asio::steady_timer stopTimer_{main_};
  WorkerPool workers_;
  std::unique_ptr<class Agent> agent_;
  std::unique_ptr<class Watchdog> watchdog_;
  Companion* companion_ = nullptr;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards_;
  std::vector<std::unordered_set<Session*>> live_;  // per worker; touched on its thread only
  Admission admission_;
  // Accept failures since the last line about them, which goes out at most once a second.
  asio::steady_timer reportTimer_{main_};
  Clock::time_point lastReport_;
  std::uint64_t acceptFailures_ = 0, shed_ = 0;
  std::string acceptFailure_;
  bool reportDue_ = false;
  std::atomic<int> open_{0};
  std::atomic<bool> stopping_{false};  // draining: no more accepts
  std::atomic<bool> cutting_{false};   // the links left are being closed
  std::atomic<std::uint64_t> drained_{0}, cut_{0};  // links that closed while draining
  bool finished_ = false;
  std::uint64_t nextId_ = 0;
};

}  // namespace zunq_tool
