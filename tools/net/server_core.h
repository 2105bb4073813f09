// The accepting side shared by `zunq serve` and `zunq proxy`: the listening socket, the
// worker threads, the connection limit, the idle timer, the log lines of each
// connection, and the shutdown on SIGINT or SIGTERM.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "net/metrics.h"
#include "net/admission.h"
#include "net/common.h"

namespace zunq_tool {

class ServerCore;

// One accepted connection. All of it runs on its worker's thread.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(ServerCore& core, std::size_t worker, Tcp::socket socket, std::uint64_t id);
  virtual ~Session() = default;
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // On the worker's thread: registers the session and starts it.
  static void Begin(const std::shared_ptr<Session>& self);
  // Shutdown, first step: finish what has been received, then close.
  void Drain();
  // Shutdown, last step: close now.
  void Abort(const std::string& reason);
  const asio::ip::address& peer() const noexcept { return peer_; }

 protected:
  // The connection's work; returns when the connection is to close, its reason set.
  virtual asio::awaitable<void> Serve() = 0;
  // A read that Drain may cancel while it waits.
  asio::awaitable<std::size_t> ReadSome(std::span<std::uint8_t> area, std::error_code& error);
  // The first reason given is the one logged.
  void SetReason(std::string reason);
  static std::string EndOfStream(const std::error_code& error, std::size_t buffered);
  // A whole message arrived: the idle timer starts again.
  void Touch();
  // The connect exchange has ended (or, where there is none, the first message came):
  // the handshake timeout no longer applies.
  void Handshaken() noexcept { handshaken_ = true; }
  bool draining() const noexcept { return draining_; }
  // Other sockets of this connection (the proxy's upstream) that Abort closes too.
  virtual void CloseOthers() {}
  // Whether Finish logs the close line (the gateway's health checks are only counted).
  virtual bool LogsClose() const { return true; }

  ServerCore& core_;
  const std::size_t worker_;
  Tcp::socket socket_;
  const std::uint64_t id_;
  std::uint64_t messages_ = 0;

 private:
  static asio::awaitable<void> Run(std::shared_ptr<Session> self);
  static asio::awaitable<void> Watch(std::shared_ptr<Session> self);
  void Finish();

  asio::ip::address peer_;
  asio::steady_timer idle_;
  Clock::time_point opened_ = Clock::now();
  Clock::time_point deadline_;
  Clock::time_point handshakeDeadline_ = Clock::time_point::max();
  bool handshaken_ = false;
  std::string reason_;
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
  std::string kind;  // for the listen line: codec, raw-echo, proxy
  std::string upstream;  // proxy: where it connects
  bool logAccept = true;  // false: the session logs its own accept line
  std::string metrics;    // --metrics HOST:PORT, or none
  std::string logPath;    // --log FILE, or standard output
  std::function<void(Record&)> stopFields;  // what the stop line adds
};

// --max-connections and --idle-timeout, with the defaults the variables hold; idleHelp
// says what counts as idle for this kind of server.
void AddLimitOptions(CLI::App& command, int& maxConnections, double& idleTimeout, const std::string& idleHelp);

class ServerCore {
 public:
  using MakeSession =
      std::function<std::shared_ptr<Session>(ServerCore&, std::size_t worker, Tcp::socket, std::uint64_t id)>;

  ServerCore(const ServerSettings& settings, MakeSession make);
  // Listens, prints the listen line, serves until SIGINT or SIGTERM, shuts down.
  int Run();

  const ServerSettings& settings() const noexcept { return settings_; }
  WorkerPool& workers() noexcept { return workers_; }
  LineLog& log() noexcept { return log_; }
  ServerMetrics& metrics() noexcept { return metrics_; }
  bool stopping() const noexcept { return stopping_.load(std::memory_order_relaxed); }
  Record EventRecord(std::string_view event, std::uint64_t id) const;

  // On the session's worker thread.
  void Opened(Session* session, std::size_t worker);
  void Closed(Session* session, std::size_t worker);

 private:
  void Listen();
  void Accept();
  void Admit(Tcp::socket socket, std::size_t worker);
  void Refuse(Tcp::socket socket, Record record, std::string_view reason);
  void AcceptFailed(const std::error_code& error);
  void ReportAcceptFailures();
  void Stop();
  void AwaitHangup();
  void AwaitSessions(Clock::time_point deadline);
  void AbortAll();

  const ServerSettings settings_;
  MakeSession make_;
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
  std::atomic<bool> stopping_{false};
  std::uint64_t nextId_ = 0;
};

}  // namespace zunq_tool
