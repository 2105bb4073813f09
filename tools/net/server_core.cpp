#include "net/server_core.h"

#include <csignal>
#include <cstdio>

#include <CLI/CLI.hpp>

#include "cli/command.h"
#include "net/agent.h"
#include "net/listeners.h"
#include "net/service.h"
#include "net/watchdog.h"

namespace zunq_tool {

void AddLimitOptions(CLI::App& command, int& maxConnections, double& idleTimeout, const std::string& idleHelp) {
  command.add_option("--max-connections", maxConnections, "Connections open at once; more are refused")
      ->type_name("N")
      ->check(CLI::Range(1, 1000000))
      ->capture_default_str();
  command.add_option("--idle-timeout", idleTimeout, idleHelp)
      ->type_name("SECONDS")
      ->check(CLI::Range(0.0, 86400.0))
      ->capture_default_str();
}
namespace {

using asio::redirect_error;
using asio::use_awaitable;

// When the drain is over, how long the messages in flight may take.
constexpr auto kShutdownGrace = std::chrono::seconds(1);
constexpr auto kShutdownPoll = std::chrono::milliseconds(10);
// How often the drain looks whether every link has closed.
constexpr auto kDrainPoll = std::chrono::milliseconds(20);
// After a failed accept (out of descriptors, say), before the next try.
constexpr auto kAcceptRetry = std::chrono::milliseconds(50);
// The shortest time between two lines about failed accepts.
constexpr auto kReportInterval = std::chrono::seconds(1);

Clock::duration Seconds(double seconds) {
  return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

bool OutOfDescriptors(const std::error_code& error) {
  return error == asio::error::no_descriptors || error == std::error_code(ENFILE, std::system_category());
}

}  // namespace

Session::Session(ServerCore& core, std::size_t worker, Tcp::socket socket, std::uint64_t id)
    : core_(core),
      worker_(worker),
      socket_(std::move(socket)),
      id_(id),
      settings_(core.current()),
      counted_(!settings_->peerFromProxy),
      idle_(socket_.get_executor()),
      pace_(socket_.get_executor()),
      tokens_(std::max(1.0, settings_->admission.maxMessageRate)),
      refilled_(Clock::now()) {
  std::error_code ignored;
  peer_ = socket_.remote_endpoint(ignored).address();
}

const ServerSettings& Session::settings() const noexcept { return *settings_; }

void Session::Begin(const std::shared_ptr<Session>& self) {
  self->core_.Opened(self.get(), self->worker_);
  if (self->core_.cutting()) self->draining_ = true;
  std::error_code ignored;
  self->socket_.set_option(Tcp::no_delay(true), ignored);
  self->Touch();
  const ServerSettings& settings = self->settings();
  if (settings.admission.handshakeTimeout > 0)
    self->handshakeDeadline_ = self->opened_ + Seconds(settings.admission.handshakeTimeout);
  asio::io_context& context = self->core_.workers().at(self->worker_).context;
  asio::co_spawn(context, Run(self), asio::detached);
  if (settings.idleTimeout > 0 || settings.admission.handshakeTimeout > 0)
    asio::co_spawn(context, Watch(self), asio::detached);
}

asio::awaitable<void> Session::Run(std::shared_ptr<Session> self) {
  try {
    co_await self->Serve();
  } catch (const std::exception& e) {
    self->SetReason(std::string("internal error: ") + e.what());
  }
  self->Finish();
}

// The idle timer, and until the connect exchange has ended the handshake timer too,
// which is far shorter: a peer that connects and says nothing holds its place for
// seconds, not for the idle timeout.
asio::awaitable<void> Session::Watch(std::shared_ptr<Session> self) {
  std::error_code error;
  const ServerSettings& settings = self->settings();
  while (!self->closed_) {
    const Clock::time_point idle = settings.idleTimeout > 0 ? self->deadline_ : Clock::time_point::max();
    const Clock::time_point handshake = self->handshaken_ ? Clock::time_point::max() : self->handshakeDeadline_;
    if (idle == Clock::time_point::max() && handshake == Clock::time_point::max()) break;
    self->idle_.expires_at(std::min(idle, handshake));
    co_await self->idle_.async_wait(redirect_error(use_awaitable, error));
    if (self->closed_) break;
    const Clock::time_point now = Clock::now();
    if (!self->handshaken_ && now >= self->handshakeDeadline_) {
      char seconds[32];
      std::snprintf(seconds, sizeof seconds, "%g", settings.admission.handshakeTimeout);
      self->Abort(std::string("handshake timeout: no connect exchange within ") + seconds + " s");
      break;
    }
    if (settings.idleTimeout > 0 && now >= self->deadline_) {
      self->Abort("idle");
      break;
    }
  }
}

void Session::Drain(const std::string& reason) {
  draining_ = true;
  pace_.cancel();
  SetReason(reason);
  if (!reading_) return;
  std::error_code ignored;
  socket_.cancel(ignored);
}

void Session::Abort(const std::string& reason) {
  SetReason(reason);
  std::error_code ignored;
  socket_.close(ignored);
  idle_.cancel();
  pace_.cancel();
  CloseOthers();
}

asio::awaitable<std::size_t> Session::ReadSome(std::span<std::uint8_t> area, std::error_code& error) {
  reading_ = true;
  if (core_.settings().admission.maxMessageRate > 0) {
    co_await Pace();
    if (draining_ || closed_) {  // the stop came during the pause
      reading_ = false;
      SetReason("shutting down");
      error = asio::error::operation_aborted;
      co_return 0;
    }
  }
  const std::size_t got =
      co_await socket_.async_read_some(asio::buffer(area.data(), area.size()), redirect_error(use_awaitable, error));
  reading_ = false;
  // (A session that logs its own accept tells its outcome itself: the gateway, whose
  // first bytes may be a balancer's PROXY header.)
  if (got > 0 && core_.settings().logAccept) CountAs(Outcome::Client);
  co_return got;
}

asio::awaitable<void> Session::Pace() {
  const double rate = core_.settings().admission.maxMessageRate;
  if (rate <= 0) co_return;
  const Clock::time_point now = Clock::now();
  const double refill = std::chrono::duration<double>(now - refilled_).count() * rate;
  tokens_ = std::min(std::max(1.0, rate), tokens_ + refill) - static_cast<double>(messages_ - paced_);
  refilled_ = now;
  paced_ = messages_;
  if (tokens_ >= 0 || draining_ || closed_) co_return;
  core_.metrics().RateLimited();
  pace_.expires_after(Seconds(-tokens_ / rate));
  std::error_code ignored;
  co_await pace_.async_wait(redirect_error(use_awaitable, ignored));
  Touch();  // a paused client is not idle
}

bool Session::CountPeerAs(const asio::ip::address& source) {
  if (counted_) core_.ReleasePeer(peer_);
  counted_ = false;
  if (!core_.TakePeer(source)) return false;
  peer_ = source;
  counted_ = true;
  return true;
}

void Session::MessagesIn(std::uint64_t count) {
  constexpr std::size_t kMostWaiting = 16;
  if (count == 0 || !core_.metrics().exposed()) return;
  if (waiting_.size() < kMostWaiting)
    waiting_.emplace_back(Clock::now(), count);
  else
    waiting_.back().second += count;
}

void Session::RepliesOut(std::uint64_t count) {
  while (count > 0 && !waiting_.empty()) {
    auto& [received, left] = waiting_.front();
    const std::uint64_t answered = std::min(count, left);
    core_.metrics().Answered(answered, SecondsSince(received));
    count -= answered;
    left -= answered;
    if (left == 0) waiting_.pop_front();
  }
}

void Session::CountAs(Outcome outcome) {
  if (classified_) return;
  classified_ = true;
  switch (outcome) {
    case Outcome::Client: return core_.metrics().Accepted();
    case Outcome::HealthCheck: return core_.metrics().HealthCheck();
    case Outcome::Refused: return core_.metrics().Refused();
  }
}

void Session::SetReason(std::string reason) {
  if (reason_.empty()) reason_ = std::move(reason);
}

std::string Session::EndOfStream(const std::error_code& error, std::size_t buffered) {
  const std::string unread = " inside a frame (" + std::to_string(buffered) + " bytes unread)";
  if (error == asio::error::eof && buffered > 0) return "peer closed" + unread;
  if (error == asio::error::connection_reset && buffered > 0) return "peer reset the connection" + unread;
  return SocketEndReason(error);
}

void Session::Touch() {
  const double seconds = settings().idleTimeout;
  if (seconds > 0) deadline_ = Clock::now() + Seconds(seconds);
}

void Session::CountReceived(std::uint64_t messages, std::uint64_t bytes) noexcept {
  bytesIn_ += bytes;
  core_.metrics().Received(messages, bytes);
}

void Session::CountSent(std::uint64_t messages, std::uint64_t bytes) noexcept {
  messagesOut_ += messages;
  bytesOut_ += bytes;
  core_.metrics().Sent(messages, bytes);
}

void Session::Finish() {
  closed_ = true;
  idle_.cancel();
  pace_.cancel();
  std::error_code ignored;
  socket_.shutdown(Tcp::socket::shutdown_both, ignored);
  socket_.close(ignored);
  CloseOthers();
  const bool left = reason_ == "peer closed" || reason_ == "peer reset the connection";
  CountAs(left && !draining_ ? Outcome::HealthCheck : Outcome::Client);  // unless counted already
  core_.metrics().Closed(reason_);
  if (LogsClose() && core_.log().Enabled(LogLevel::Info)) core_.log().Write(LogLevel::Info, CloseRecord());
  core_.Closed(this, worker_);
}

// The access-log line of the link: why it ended, how long it lasted, and what crossed
// the client's socket each way (text messages, and every byte).
Record Session::CloseRecord() const {
  Record record = core_.EventRecord("close", id_);
  record.text("reason", reason_.empty() ? "closed" : reason_);
  record.number("messages", static_cast<long long>(messages_));
  record.number("messages_out", static_cast<long long>(messagesOut_));
  record.number("bytes_in", static_cast<long long>(bytesIn_));
  record.number("bytes_out", static_cast<long long>(bytesOut_));
  record.decimal("seconds", SecondsSince(opened_), 3);
  return record;
}

ServerCore::ServerCore(const ServerSettings& settings, MakeSession make)
    : settings_(settings),
      current_(std::make_shared<const ServerSettings>(settings)),
      make_(std::move(make)),
      log_(settings.json, settings.quiet, settings.logPath.empty() ? STDOUT_FILENO : OpenLogFile(settings.logPath),
           settings.logLevel),
      workers_(settings.threads),
      live_(settings.threads) {
  for (std::size_t i = 0; i < workers_.size(); ++i) guards_.push_back(asio::make_work_guard(workers_.at(i).context));
}

Record ServerCore::EventRecord(std::string_view event, std::uint64_t id) const {
  Record record;
  record.word("event", event).number("conn", static_cast<long long>(id));
  return record;
}

ServerCore::~ServerCore() {
  if (reader_.joinable()) reader_.join();
  if (companion_ != nullptr && !finished_) companion_->Stop();  // Run ended by an exception
}

int ServerCore::Run() {
  // A log reader that goes away must not take the server with it: the write fails with
  // EPIPE, and the log ends there.
#ifndef _WIN32
  std::signal(SIGPIPE, SIG_IGN);  // Windows has no SIGPIPE: a failed write only fails
#endif
  const ListenerSource source = OpenListener(acceptor_, settings_.listen, settings_.reusePort);
  admission_.Size(settings_.maxConnections, settings_.descriptorsPerConnection,
                  settings_.admission.maxConnectionsPerPeer);
  if (admission_.clamped()) {
    Record limit;
    limit.word("event", "limit").number("max_connections", admission_.limit());
    limit.number("descriptors", admission_.descriptors());
    limit.number("per_connection", settings_.descriptorsPerConnection);
    log_.WriteAlways(limit.text("reason", "the descriptor limit (ulimit -n) allows no more connections"),
                     LogLevel::Warn);
  }
  Record listening;
  listening.word("event", "listen").word("address", FormatEndpoint(acceptor_.local_endpoint()));
  listening.word("serve", settings_.kind);
  if (settings_.kind == "codec" || settings_.kind == "gateway") listening.number("mode", settings_.mode);
  listening.word("keys", settings_.key ? "key-file" : "default-exchange");
  if (!settings_.upstream.empty()) listening.word("upstream", settings_.upstream);
  listening.number("threads", static_cast<long long>(workers_.size()));
  if (source == ListenerSource::kActivated) listening.word("socket", "activated");
  if (!settings_.metrics.empty()) {
    metrics_.Expose(settings_.metrics);
    listening.word("metrics", metrics_.address());
  }
  StartAgent();
  if (agent_) listening.word("agent", agent_->address());
  log_.WriteAlways(listening);
  // With a log file, scripts and service managers still find the address here.
  if (!settings_.logPath.empty()) PrintLine(log_.Render(listening, LogLevel::Info));
  if (settings_.reusePort && source == ListenerSource::kBound && !QueuedConnectionsMigrate()) {
    Record warning;
    warning.word("event", "warning").text("reason",
                                          "net.ipv4.tcp_migrate_req is not 1: connections queued for this instance "
                                          "are reset when it stops, rather than passed to the one beside it");
    log_.WriteAlways(warning, LogLevel::Warn);
  }
  AwaitSignal();
  AwaitHangup();
  if (companion_ != nullptr) companion_->Start(main_);
  watchdog_ = std::make_unique<Watchdog>(main_, workers_);
  watchdog_->Start();
  NotifyReady("listening on " + FormatEndpoint(acceptor_.local_endpoint()));
  // The report timer runs once at the start, while descriptors are plentiful: its first
  // use is then not the moment they run out (when a sanitizer's runtime cannot check it).
  reportDue_ = true;
  reportTimer_.expires_at(Clock::time_point::min());
  reportTimer_.async_wait([this](const std::error_code&) { ReportAcceptFailures(); });
  Accept();
  workers_.Start();
  main_.run();
  workers_.Join();
  metrics_.LeaveToExit();
  Record stopped;
  stopped.word("event", "stop");
  stopped.number("drained", static_cast<long long>(drained_.load()));
  stopped.number("cut", static_cast<long long>(cut_.load()));
  if (settings_.stopFields) settings_.stopFields(stopped);
  log_.WriteAlways(stopped);
  return kExitOk;
}

void ServerCore::Accept() {
  const std::size_t worker = nextId_ % workers_.size();
  acceptor_.async_accept(workers_.at(worker).context, [this, worker](const std::error_code& error, Tcp::socket socket) {
    // One accepted as the drain began is served like the others open then: dropped, it
    // would reach its client as a reset.
    if (!error) {
      Admit(std::move(socket), worker);
      if (!stopping()) Accept();
      return;
    }
    if (!stopping()) AcceptFailed(error);
  });
}

// Out of descriptors, the waiting connection is accepted with the reserve descriptor and
// reset at once, so that its peer learns and the next one gets its turn; anything else
// (or a reserve that cannot help) waits a moment before the next try.
void ServerCore::AcceptFailed(const std::error_code& error) {
  const bool shed = OutOfDescriptors(error) && admission_.Shed(static_cast<int>(acceptor_.native_handle()));
  ++acceptFailures_;
  if (shed) ++shed_;
  acceptFailure_ = error.message();
  if (!reportDue_) {
    reportDue_ = true;
    reportTimer_.expires_at(std::max(Clock::now(), lastReport_ + kReportInterval));
    reportTimer_.async_wait([this](const std::error_code&) { ReportAcceptFailures(); });
  }
  if (shed) return Accept();
  stopTimer_.expires_after(kAcceptRetry);
  stopTimer_.async_wait([this](const std::error_code& waited) {
    if (!waited && !stopping()) Accept();
  });
}

void ServerCore::ReportAcceptFailures() {
  reportDue_ = false;
  if (acceptFailures_ == 0) return;
  Record record;
  record.word("event", "accept-failed").text("reason", acceptFailure_);
  record.number("failures", static_cast<long long>(acceptFailures_)).number("closed", static_cast<long long>(shed_));
  log_.Write(LogLevel::Error, record);
  acceptFailures_ = shed_ = 0;
  lastReport_ = Clock::now();
}

void ServerCore::Admit(Tcp::socket socket, std::size_t worker) {
  const std::uint64_t id = ++nextId_;
  std::error_code error;
  const Tcp::endpoint peer = socket.remote_endpoint(error);
  const Admission::Verdict verdict =
      admission_.Take(peer.address(), open_.load(std::memory_order_relaxed), !settings_.peerFromProxy);
  const bool admitted = verdict == Admission::Verdict::Admit;
  // The line is built only when it will be written: a refusal is a warning.
  const bool logged = admitted ? settings_.logAccept && log_.Enabled(LogLevel::Info) : log_.Enabled(LogLevel::Warn);
  Record record;
  if (logged) {
    record = EventRecord(admitted ? "accept" : "refuse", id);
    record.word("peer", error ? "unknown" : FormatEndpoint(peer));
  }
  Record* const line = logged ? &record : nullptr;
  if (verdict == Admission::Verdict::Full) return Refuse(std::move(socket), line, "too many connections");
  if (verdict == Admission::Verdict::PeerFull)
    return Refuse(std::move(socket), line, "too many connections from this peer");
  if (logged) log_.Write(record.number("worker", static_cast<long long>(worker)));
  open_.fetch_add(1, std::memory_order_relaxed);
  metrics_.Opened();  // what it was, the session tells
  std::shared_ptr<Session> session = make_(*this, worker, std::move(socket), id);
  asio::post(workers_.at(worker).context, [session] { Session::Begin(session); });
}

// A reset, not an orderly close: the client can tell a limit from a connect request
// refused after it was read (which ends with an orderly close).
void ServerCore::Refuse(Tcp::socket socket, Record* record, std::string_view reason) {
  if (record != nullptr) log_.Write(LogLevel::Warn, record->text("reason", reason));
  metrics_.RefusedAtAdmission(reason);
  std::error_code ignored;
  socket.set_option(asio::socket_base::linger(true, 0), ignored);
  socket.close(ignored);
}

void ServerCore::Opened(Session* session, std::size_t worker) { live_[worker].insert(session); }

void ServerCore::Closed(Session* session, std::size_t worker) {
  live_[worker].erase(session);
  if (stopping()) (cutting() ? cut_ : drained_).fetch_add(1, std::memory_order_relaxed);
  if (session->countedAsPeer()) admission_.Release(session->peer());
  open_.fetch_sub(1, std::memory_order_relaxed);
}

// SIGHUP: the log file is opened again (after a rotation moved it away), and the
// settings are read again (reload.cpp). The server never stops for it.
void ServerCore::AwaitHangup() {
  hangup_.async_wait([this](const std::error_code& error, int) {
    if (error || stopping()) return;
    if (!settings_.logPath.empty()) {
      NotifyReloading();
      log_.Reopen(settings_.logPath);  // on the log's own thread, which logs the outcome
      std::error_code ignored;
      NotifyReady("listening on " + FormatEndpoint(acceptor_.local_endpoint(ignored)));
    }
    if (reload_) Reread();
    AwaitHangup();
  });
}

// The first SIGINT or SIGTERM drains; a second one stops at once.
void ServerCore::AwaitSignal() {
  signals_.async_wait([this](const std::error_code& error, int) {
    if (error || finished_) return;
    if (stopping()) return StopNow();
    Drain();
    AwaitSignal();
  });
}

// Nothing more is accepted and the agent says drain; every link runs on until it
// closes, or until the drain timeout.
void ServerCore::Drain() {
  NotifyStopping();
  stopping_.store(true, std::memory_order_relaxed);
  hangup_.cancel();
  Record record;
  record.word("event", "shutdown").number("open", open_.load());
  log_.Write(record.decimal("drain_timeout", current_->drainTimeout, 3));
  std::error_code ignored;
  acceptor_.close(ignored);
  stopTimer_.cancel();
  reportTimer_.cancel();
  // After the accept that may have completed as the socket closed: its link counts.
  const Clock::time_point deadline =
      Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(current_->drainTimeout));
  asio::post(main_, [this, deadline] { AwaitDrain(deadline); });
}

void ServerCore::AwaitDrain(Clock::time_point deadline) {
  if (cutting()) return;  // a second signal came first
  if (open_.load(std::memory_order_relaxed) == 0) return Finish();
  if (Clock::now() >= deadline) return Cut();
  stopTimer_.expires_after(kDrainPoll);
  stopTimer_.async_wait([this, deadline](const std::error_code& error) {
    if (!error) AwaitDrain(deadline);
  });
}

// The drain timeout: each link left finishes what it has received and closes.
void ServerCore::Cut() {
  char seconds[32];
  std::snprintf(seconds, sizeof seconds, "%g", current_->drainTimeout);
  Cut(std::string("shutting down (drain timeout, ") + seconds + " s)");
}

void ServerCore::Cut(const std::string& reason) {
  cutting_.store(true, std::memory_order_relaxed);
  stopTimer_.cancel();
  for (std::size_t i = 0; i < workers_.size(); ++i)
    asio::post(workers_.at(i).context, [this, i, reason] {
      for (Session* session : live_[i]) session->Drain(reason);
    });
  AwaitSessions(Clock::now() + kShutdownGrace);
}

// Polls until every connection has closed or the grace time is over.
void ServerCore::AwaitSessions(Clock::time_point deadline) {
  if (open_.load(std::memory_order_relaxed) == 0 || Clock::now() >= deadline) {
    AbortAll("shutting down");
    return Finish();
  }
  stopTimer_.expires_after(kShutdownPoll);
  stopTimer_.async_wait([this, deadline](const std::error_code& error) {
    if (!error) AwaitSessions(deadline);
  });
}

// A second signal: the links left close now, with a second for the messages in flight;
// one more, and they close without it.
void ServerCore::StopNow() {
  if (!cutting()) return Cut("shutting down");
  stopTimer_.cancel();
  AbortAll("shutting down");
  Finish();
}

void ServerCore::AbortAll(const std::string& reason) {
  for (std::size_t i = 0; i < workers_.size(); ++i)
    asio::post(workers_.at(i).context, [this, i, reason] {
      // Abort only closes; each session leaves the set when its coroutine ends.
      const std::vector<Session*> open(live_[i].begin(), live_[i].end());
      for (Session* session : open) session->Abort(reason);
    });
}

// Everything on the accepting thread ends, and the workers end once their links have.
void ServerCore::Finish() {
  if (finished_) return;
  finished_ = true;
  std::error_code ignored;
  signals_.cancel(ignored);
  hangup_.cancel(ignored);
  stopTimer_.cancel();
  reportTimer_.cancel();
  if (agent_) agent_->Close();
  if (watchdog_) watchdog_->Stop();
  if (companion_ != nullptr) companion_->Stop();
  for (auto& guard : guards_) guard.reset();
}

void ServerCore::StartAgent() {
  if (settings_.agent.empty()) return;
  agent_ = std::make_unique<Agent>(main_, ParseHostPort(settings_.agent, "--agent"), [this] { return AgentLine(); });
  agent_->Start();
}

std::string ServerCore::AgentLine() const {
  if (stopping()) return "drain\n";
  if (companion_ != nullptr && !companion_->Healthy()) return "down\n";
  return Agent::UpLine(open_.load(std::memory_order_relaxed), admission_.limit());
}

}  // namespace zunq_tool
