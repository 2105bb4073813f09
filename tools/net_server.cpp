/*
 * Runs a TCP server in which the main loop accepts and each connection lives as a Session on one
 * worker's loop. Admit counts the connection and posts Session::Begin to the worker, which
 * registers the session and starts its coroutines; Finish closes it and has it removed. Each set
 * in live_ is touched only from its own worker's loop and so needs no lock, while open_ is atomic
 * because the main loop and the workers share it. Stop drains the sessions, waits out a grace time
 * at most, then aborts the rest and lets the worker loops end.
 */
#include "net_server.h"

#include <csignal>
#include <cstdio>

#include <CLI/CLI.hpp>

#include "command.h"

namespace zunq_tool {

void AddLimitOptions(CLI::App& command, int& maxConnections, double& idleTimeout, const std::string& idleHelp) {
  command.add_option("--max-connections", maxConnections, "Connections open at once; more are refused")
      ->type_name("N")
      ->check(CLI::Range(1, 1000000))
      ->capture_default_str();
  // 0 is in range and turns the timeout off: Begin then starts no Watch.
  command.add_option("--idle-timeout", idleTimeout, idleHelp)
      ->type_name("SECONDS")
      ->check(CLI::Range(0.0, 86400.0))
      ->capture_default_str();
}
namespace {

using asio::redirect_error;
using asio::use_awaitable;

// After SIGINT or SIGTERM, how long the messages in flight may take.
constexpr auto kShutdownGrace = std::chrono::seconds(1);
constexpr auto kShutdownPoll = std::chrono::milliseconds(10);
// After a failed accept (out of descriptors, say), before the next try.
constexpr auto kAcceptRetry = std::chrono::milliseconds(50);

}  // namespace

// idle_ takes its executor from socket_, not from the parameter, which has been moved from by
// then; socket_ must therefore be declared before idle_.
Session::Session(ServerCore& core, std::size_t worker, Tcp::socket socket, std::uint64_t id)
    : core_(core), worker_(worker), socket_(std::move(socket)), id_(id), idle_(socket_.get_executor()) {}

void Session::Begin(const std::shared_ptr<Session>& self) {
  self->core_.Opened(self.get(), self->worker_);
  // Stop may have set the flag after Admit posted this call, so the session starts out draining.
  if (self->core_.stopping()) self->draining_ = true;
  std::error_code ignored;
  self->socket_.set_option(Tcp::no_delay(true), ignored);
  // Sets the first deadline before Watch reads it.
  self->Touch();
  asio::io_context& context = self->core_.workers().at(self->worker_).context;
  asio::co_spawn(context, Run(self), asio::detached);
  if (self->core_.settings().idleTimeout > 0) asio::co_spawn(context, Watch(self), asio::detached);
}

asio::awaitable<void> Session::Run(std::shared_ptr<Session> self) {
  try {
    co_await self->Serve();
  } catch (const std::exception& e) {
    self->SetReason(std::string("internal error: ") + e.what());
  }
  // Reached after a normal end and after an exception alike; without it the connection would stay
  // counted in open_ and listed in live_.
  self->Finish();
}

// Touch moves only deadline_, never the timer, so a wake-up may come early and the loop sleeps
// again. With a timeout of 30 s and a Touch at 20 s, the timer fires at 30, finds the deadline at
// 50 and waits until then. The coroutine shares ownership of the session, which is why Finish
// cancels the timer.
asio::awaitable<void> Session::Watch(std::shared_ptr<Session> self) {
  std::error_code error;
  while (!self->closed_) {
    self->idle_.expires_at(self->deadline_);
    co_await self->idle_.async_wait(redirect_error(use_awaitable, error));
    if (self->closed_) break;
    if (Clock::now() >= self->deadline_) {
      self->Abort("idle");
      break;
    }
  }
}

void Session::Drain() {
  draining_ = true;
  // Only a session waiting in ReadSome is interrupted; one busy with a message goes on, with
  // draining_ set.
  if (!reading_) return;
  SetReason("shutting down");
  std::error_code ignored;
  socket_.cancel(ignored);
}

void Session::Abort(const std::string& reason) {
  // Set before the close, so that the socket error which the close provokes cannot become the
  // logged reason.
  SetReason(reason);
  std::error_code ignored;
  socket_.close(ignored);
  idle_.cancel();
  CloseOthers();
}

// reading_ is true just while the read is pending, which tells Drain that a cancel loses no
// message in progress. Errors come back through the argument, so the flag is cleared on failure
// too.
asio::awaitable<std::size_t> Session::ReadSome(std::span<std::uint8_t> area, std::error_code& error) {
  reading_ = true;
  const std::size_t got =
      co_await socket_.async_read_some(asio::buffer(area.data(), area.size()), redirect_error(use_awaitable, error));
  reading_ = false;
  co_return got;
}

void Session::SetReason(std::string reason) {
  // The first reason stands; later ones are mostly consequences of it.
  if (reason_.empty()) reason_ = std::move(reason);
}

std::string Session::EndOfStream(const std::error_code& error, std::size_t buffered) {
  if (error == asio::error::eof && buffered > 0)
    return "peer closed inside a frame (" + std::to_string(buffered) + " bytes unread)";
  return SocketEndReason(error);
}

void Session::Touch() {
  const double seconds = core_.settings().idleTimeout;
  if (seconds > 0)
    deadline_ = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

void Session::Finish() {
  // Set before the cancel, so that Watch sees it on waking and leaves.
  closed_ = true;
  idle_.cancel();
  std::error_code ignored;
  socket_.shutdown(Tcp::socket::shutdown_both, ignored);
  socket_.close(ignored);
  CloseOthers();
  // Closed comes last on both paths: the close record is written before open_ can reach 0 and
  // shutdown moves on.
  if (!LogsClose()) return core_.Closed(this, worker_);
  Record record = core_.EventRecord("close", id_);
  record.text("reason", reason_.empty() ? "closed" : reason_);
  record.number("messages", static_cast<long long>(messages_));
  record.decimal("seconds", SecondsSince(opened_), 3);
  core_.log().Write(record);
  core_.Closed(this, worker_);
}

ServerCore::ServerCore(const ServerSettings& settings, MakeSession make)
    : settings_(settings),
      make_(std::move(make)),
      log_(settings.json, settings.quiet),
      workers_(settings.threads),
      live_(settings.threads) {
  // The guards keep a worker's loop running while it has no connections; AbortAll releases them.
  for (std::size_t i = 0; i < workers_.size(); ++i) guards_.push_back(asio::make_work_guard(workers_.at(i).context));
}

Record ServerCore::EventRecord(std::string_view event, std::uint64_t id) const {
  Record record;
  record.word("event", event).number("conn", static_cast<long long>(id));
  return record;
}

void ServerCore::Listen() {
  const std::vector<Tcp::endpoint> endpoints = Resolve(main_, settings_.listen, "--listen");
  std::error_code error;
  for (const Tcp::endpoint& endpoint : endpoints) {
    error.clear();
    acceptor_.close(error);
    acceptor_.open(endpoint.protocol(), error);
    if (!error) acceptor_.set_option(Tcp::acceptor::reuse_address(true), error);
    if (!error) acceptor_.bind(endpoint, error);
    if (!error) acceptor_.listen(asio::socket_base::max_listen_connections, error);
    if (!error) return;
  }
  throw ToolError("--listen: cannot listen on " + settings_.listen.host + ":" + settings_.listen.port + ": " +
                  error.message());
}

int ServerCore::Run() {
  // A log reader that goes away must not take the server with it: the write fails with
  // EPIPE, and the log ends there.
  std::signal(SIGPIPE, SIG_IGN);
  Listen();
  Record listening;
  listening.word("event", "listen").word("address", FormatEndpoint(acceptor_.local_endpoint()));
  listening.word("serve", settings_.kind);
  if (settings_.kind == "codec" || settings_.kind == "gateway") listening.number("mode", settings_.mode);
  listening.word("keys", settings_.key ? "key-file" : "default-exchange");
  if (!settings_.upstream.empty()) listening.word("upstream", settings_.upstream);
  listening.number("threads", static_cast<long long>(workers_.size()));
  log_.WriteAlways(listening);
  signals_.async_wait([this](const std::error_code& error, int) {
    if (!error) Stop();
  });
  Accept();
  workers_.Start();
  main_.run();
  workers_.Join();
  Record stopped;
  stopped.word("event", "stop");
  // Called after Join, when the workers no longer change what it may report.
  if (settings_.stopFields) settings_.stopFields(stopped);
  log_.WriteAlways(stopped);
  return kExitOk;
}

void ServerCore::Accept() {
  // Round robin by the last id given: with 3 workers and nextId_ at 4, the connection goes to
  // worker 1 and gets id 5. The socket is created on that worker's context, so its operations
  // complete there.
  const std::size_t worker = nextId_ % workers_.size();
  acceptor_.async_accept(workers_.at(worker).context, [this, worker](const std::error_code& error, Tcp::socket socket) {
    // Closing the acceptor in Stop completes the pending accept, and the chain ends here.
    if (stopping()) return;
    if (!error) {
      Admit(std::move(socket), worker);
      return Accept();
    }
    Record record;
    log_.Write(record.word("event", "accept-failed").text("reason", error.message()));
    // The timer also serves the shutdown polls. The two uses do not overlap, since Stop cancels a
    // retry and the handler checks stopping().
    stopTimer_.expires_after(kAcceptRetry);
    stopTimer_.async_wait([this](const std::error_code& waited) {
      if (!waited && !stopping()) Accept();
    });
  });
}

void ServerCore::Admit(Tcp::socket socket, std::size_t worker) {
  const std::uint64_t id = ++nextId_;
  std::error_code error;
  const Tcp::endpoint peer = socket.remote_endpoint(error);
  // The test and the increment below both run on the main loop and workers only lower the count,
  // so the limit cannot be overshot.
  const bool full = open_.load(std::memory_order_relaxed) >= settings_.maxConnections;
  Record record = EventRecord(full ? "refuse" : "accept", id);
  record.word("peer", error ? "unknown" : FormatEndpoint(peer));
  if (full) {
    log_.Write(record.text("reason", "too many connections"));
    // A reset, not an orderly close: the client can tell the limit from a connect
    // request refused after it was read (which ends with an orderly close).
    socket.set_option(asio::socket_base::linger(true, 0), error);
    socket.close(error);
    return;
  }
  if (settings_.logAccept) log_.Write(record.number("worker", static_cast<long long>(worker)));
  // Counted here rather than in Begin, so that a session still queued for its worker counts
  // towards the limit and is waited for at shutdown.
  open_.fetch_add(1, std::memory_order_relaxed);
  std::shared_ptr<Session> session = make_(*this, worker, std::move(socket), id);
  asio::post(workers_.at(worker).context, [session] { Session::Begin(session); });
}

void ServerCore::Opened(Session* session, std::size_t worker) { live_[worker].insert(session); }

void ServerCore::Closed(Session* session, std::size_t worker) {
  live_[worker].erase(session);
  open_.fetch_sub(1, std::memory_order_relaxed);
}

void ServerCore::Stop() {
  // Set before anything is closed or posted, so that the handlers this sets off find it.
  stopping_.store(true, std::memory_order_relaxed);
  Record record;
  log_.Write(record.word("event", "shutdown").number("open", open_.load()));
  std::error_code ignored;
  acceptor_.close(ignored);
  stopTimer_.cancel();
  for (std::size_t i = 0; i < workers_.size(); ++i)
    asio::post(workers_.at(i).context, [this, i] {
      for (Session* session : live_[i]) session->Drain();
    });
  AwaitSessions(Clock::now() + kShutdownGrace);
}

// Polls until every connection has closed or the grace time is over.
void ServerCore::AwaitSessions(Clock::time_point deadline) {
  // AbortAll runs even with nothing open, because it also releases the work guards, without which
  // Join would not return.
  if (open_.load(std::memory_order_relaxed) == 0 || Clock::now() >= deadline) return AbortAll();
  stopTimer_.expires_after(kShutdownPoll);
  stopTimer_.async_wait([this, deadline](const std::error_code&) { AwaitSessions(deadline); });
}

void ServerCore::AbortAll() {
  for (std::size_t i = 0; i < workers_.size(); ++i)
    asio::post(workers_.at(i).context, [this, i] {
      // Abort only closes; each session leaves the set when its coroutine ends.
      const std::vector<Session*> open(live_[i].begin(), live_[i].end());
      for (Session* session : open) session->Abort("shutting down");
    });
  // Work already posted still runs after this: a loop ends only once its aborted sessions have
  // finished.
  for (auto& guard : guards_) guard.reset();
}

}  // namespace zunq_tool
