// zunq serve: the reference server. It listens, answers every connect request with a
// connect reply and every text message with a text reply, and logs each connection's
// accept, connect exchange and close. With --raw-echo it sends every received frame
// back unchanged instead (framed by its header's length alone), the baseline against
// which the codec's share of a server's cost shows.
#include <csignal>
#include <cstdio>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include <CLI/CLI.hpp>

#include "cli/command.h"
#include "cli/config.h"
#include "cli/frame_input.h"
#include "net/batch.h"
#include "net/common.h"
#include "net/metrics.h"
#include "net/server_core.h"
#include "net/service.h"

namespace zunq_tool {
namespace {

using asio::awaitable;
using asio::redirect_error;
using asio::use_awaitable;

struct ServeOptions {
  std::string listen;
  std::string mode = "1000";
  StartKeyOptions keyFile;
  unsigned threads = 0;
  int maxConnections = 1000;
  double idleTimeout = 300;
  AdmissionLimits admission;
  std::string replyPrefix;
  bool rawEcho = false;
  bool oneByOne = false;
  bool json = false;
  bool quiet = false;
  std::string metrics;
  std::string log;
  std::string logLevel = "info";
};

// Replies go out in batches: every reply to the frames that one read brought is
// encoded into this area and written with one call. Bounded, whatever the peer sends.
constexpr std::size_t kOutCapacity = 4 * zunq::kMaxPacket;

// One codec connection: connect exchange, then a text reply for each text message.
class CodecSession final : public Session {
 public:
  enum class Next { Read, Flush, Close, More };

  CodecSession(ServerCore& core, std::size_t worker, Tcp::socket socket, std::uint64_t id, int mode,
               const std::optional<zunq::KeyBlock>& key, const std::string& prefix, BatchTurn* turn)
      : Session(core, worker, std::move(socket), id),
        connection_(OpenConnection(zunq::Role::Server, mode, key)),
        prefix_(prefix),
        out_(kOutCapacity),
        turn_(turn),
        member_(*this) {}

 private:
  // The link as a member of the worker's BatchTurn: its frames to decipher, their
  // replies to encipher.
  class Member final : public LinkMember<Next> {
   public:
    explicit Member(CodecSession& link) : link_(link) {}

    Job Offer(zunq::DecodeJob& decode, zunq::EncodeJob&) override { return link_.Offer(decode); }
    bool Decoded(const zunq::DecodeJob& job, zunq::EncodeJob& reply) override { return link_.Reply(job, reply); }
    void Encoded(const zunq::EncodeJob& reply) override { link_.Sent(reply); }

   private:
    CodecSession& link_;
  };

  // The next frame as a decode job (its text area left to the turn), after the frames
  // before it that are handled on their own (a connect message, say).
  BatchMember::Job Offer(zunq::DecodeJob& job) {
    for (;;) {
      if (outUsed_ + zunq::kMaxPacket > out_.size()) return member_.Leave(Next::Flush);
      if (connection_.ForBatch(reader_, {}, job)) return BatchMember::Job::Decode;
      const Next next = HandleOne(core_.workers().at(worker_));
      if (next != Next::More) return member_.Leave(next);
    }
  }
  // After the decode batch: true when reply is a job of the encode batch.
  bool Reply(const zunq::DecodeJob& job, zunq::EncodeJob& reply) {
    const zunq::DecodeResult result = connection_.FromBatch(reader_, job);
    if (result.status == zunq::Status::Unhandled) return false;
    if (result.status != zunq::Status::Ok) {
      member_.Leave(Refused(result));
      return false;
    }
    Touch();
    ++messages_;
    ++answered_;
    CountReceived(1, 0);
    const std::string_view text = ReplyText(std::string_view(job.text.data(), result.textSize));
    if (connection_.ForBatch(text, std::span(out_).subspan(outUsed_), reply)) return true;
    member_.Leave(NotEncoded(reply.result));
    return false;
  }
  void Sent(const zunq::EncodeJob& reply) {
    if (reply.result.status == zunq::Status::Ok) outUsed_ += reply.result.size;
    else member_.Leave(NotEncoded(reply.result));
  }

 private:
  awaitable<void> Serve() override {
    if (turn_ == nullptr) co_return co_await ServeOneByOne();
    Next next = Next::Read;
    for (;;) {
      if (next == Next::Read && !co_await ReadMore()) co_return;
      co_await member_.JoinTurn(*turn_);
      next = member_.next();
      if (!co_await WriteOut() || next == Next::Close) co_return;
    }
  }

  awaitable<void> ServeOneByOne() {
    for (;;) {
      const Next next = HandleBuffered();
      if (!co_await WriteOut() || next == Next::Close) co_return;
      if (next != Next::Flush && !co_await ReadMore()) co_return;
    }
  }

  // The replies gathered so far in one write. False, the reason set, when the
  // connection ends.
  awaitable<bool> WriteOut() {
    if (outUsed_ == 0) co_return true;
    std::error_code error;
    co_await asio::async_write(socket_, asio::buffer(out_.data(), outUsed_), redirect_error(use_awaitable, error));
    if (error) {
      SetReason(SocketEndReason(error));
      co_return false;
    }
    ReportSent();
    co_return true;
  }

  // The replies in out_ went out: counted, with the time since the read that brought
  // their messages.
  void ReportSent() {
    CountSent(answered_, outUsed_);
    core_.metrics().Answered(answered_, SecondsSince(receivedAt_));
    outUsed_ = 0;
    answered_ = 0;
  }

  // One read into the reader. False, the reason set, when the connection ends.
  awaitable<bool> ReadMore() {
    const std::span<std::uint8_t> area = draining() ? std::span<std::uint8_t>() : reader_.WritableArea();
    if (area.empty()) {
      SetReason(draining() ? "shutting down" : "receive buffer full");
      co_return false;
    }
    std::error_code error;
    const std::size_t got = co_await ReadSome(area, error);
    if (error) {
      SetReason(EndOfStream(error, reader_.buffered()));
      co_return false;
    }
    receivedAt_ = Clock::now();
    CountReceived(0, got);
    reader_.Commit(got);
    co_return true;
  }

  // Decodes every whole frame buffered and encodes the replies, until the buffer needs
  // more bytes, the reply area is full, or the connection must close.
  Next HandleBuffered() {
    WorkerPool::Worker& worker = core_.workers().at(worker_);
    for (;;) {
      if (outUsed_ + zunq::kMaxPacket > out_.size()) return Next::Flush;
      const Next next = HandleOne(worker);
      if (next != Next::More) return next;
    }
  }

  // The next buffered frame on its own: More when it was handled.
  Next HandleOne(WorkerPool::Worker& worker) {
    const zunq::Connection::Received received = connection_.Receive(worker.codec, reader_, worker.text);
    const zunq::DecodeResult& result = received.result;
    switch (result.status) {
      case zunq::Status::NeedHeader:
      case zunq::Status::Incomplete: return Next::Read;
      case zunq::Status::Ok: return Answer(worker, received) ? Next::More : Next::Close;
      case zunq::Status::Unhandled: return Next::More;  // types 4 and 0x84 carry nothing to answer
      default: return Refused(result);
    }
  }

  Next Refused(const zunq::DecodeResult& result) {
    switch (result.status) {
      case zunq::Status::HeaderRefused: return Refuse(HeaderFaultReason(result.headerFault));
      case zunq::Status::BodyRefused:
      case zunq::Status::OutOfStep: return Refuse(RefusedMessageReason(result));
      case zunq::Status::WrongState: return Refuse("message out of order: " + MessageTypeName(result.type));
      default: return Refuse(std::string(zunq::ToString(result.status)));
    }
  }

  Next NotEncoded(const zunq::EncodeResult& sent) {
    return Refuse("reply not encoded: " + std::string(zunq::ToString(sent.status)));
  }

  Next Refuse(const std::string& reason) {
    SetReason(reason);
    return Next::Close;
  }

  bool Answer(WorkerPool::Worker& worker, const zunq::Connection::Received& received) {
    Touch();
    const std::span<std::uint8_t> room = std::span(out_).subspan(outUsed_);
    zunq::EncodeResult sent{};
    if (received.result.type == zunq::kMsgConnect) {
      if (!AcceptRequest(received.request())) return false;
      sent = connection_.SendReply(worker.codec, ServerReply(), room);
    } else {
      ++messages_;
      ++answered_;
      CountReceived(1, 0);
      sent = connection_.Send(worker.codec, ReplyText(std::string_view(worker.text.data(), received.result.textSize)),
                              room);
    }
    if (sent.status != zunq::Status::Ok) {
      NotEncoded(sent);
      return false;
    }
    outUsed_ += sent.size;
    if (received.result.type == zunq::kMsgConnect) Handshaken();
    return true;
  }

  bool AcceptRequest(const zunq::ConnectRequest& request) {
    if (core_.log().Enabled(LogLevel::Info)) {
      Record record = core_.EventRecord("connect", id_);
      record.number("mode", request.modeWord).text("user", request.text1).text("host", request.text2);
      record.text("module", request.moduleName).number("number4", request.number4).number("number5", request.number5);
      record.text("text6", request.text6).text("text7", request.text7).text("text8", request.text8);
      core_.log().Write(record);
    }
    if (request.modeWord == connection_.modeWord()) return true;
    SetReason("mode " + std::to_string(request.modeWord) + " not served (serving " +
              std::to_string(connection_.modeWord()) + ")");
    return false;
  }

  static zunq::ConnectReply ServerReply() {
    zunq::ConnectReply reply;
    reply.number1 = 1;
    reply.letter2 = 'Y';
    reply.text3 = "OK";
    reply.text4 = "ACCEPTED";
    reply.text5 = "zunq";
    reply.text6 = "serve";
    return reply;
  }

  // The text itself, or the prefix and the text, cut to what a receiver accepts.
  std::string_view ReplyText(std::string_view text) {
    if (prefix_.empty()) return text;
    reply_.assign(prefix_).append(text);
    if (reply_.size() > zunq::MaxTextSize(connection_.modeWord())) reply_.resize(zunq::MaxTextSize(connection_.modeWord()));
    return reply_;
  }

  zunq::Connection connection_;
  zunq::FrameReader reader_;
  const std::string& prefix_;
  std::string reply_;
  std::vector<std::uint8_t> out_;
  std::size_t outUsed_ = 0;
  BatchTurn* const turn_;  // null: one message at a time
  Member member_;
  std::uint64_t answered_ = 0;      // text replies in out_
  Clock::time_point receivedAt_{};  // when the read that brought them returned
};

// --raw-echo: every whole frame back as it came, framed by its header's length alone
// (no header check, no decoding), so that a frame may claim up to 65,552 bytes.
class RawEchoSession final : public Session {
 public:
  RawEchoSession(ServerCore& core, std::size_t worker, Tcp::socket socket, std::uint64_t id)
      : Session(core, worker, std::move(socket), id), buffer_(kCapacity) {}

 private:
  static constexpr std::size_t kCapacity = 2 * zunq::kMaxClaimedFrame;

  awaitable<void> Serve() override {
    std::error_code error;
    for (;;) {
      const std::size_t whole = WholeFrames();
      if (whole > 0) {
        co_await asio::async_write(socket_, asio::buffer(buffer_.data(), whole), redirect_error(use_awaitable, error));
        if (error) co_return SetReason(SocketEndReason(error));
        CountSent(echoed_, whole);
        core_.metrics().Answered(echoed_, SecondsSince(receivedAt_));
        echoed_ = 0;
        std::memmove(buffer_.data(), buffer_.data() + whole, used_ - whole);
        used_ -= whole;
      }
      if (draining()) co_return SetReason("shutting down");
      const std::size_t got = co_await ReadSome(std::span(buffer_).subspan(used_), error);
      if (error) co_return SetReason(EndOfStream(error, used_));
      receivedAt_ = Clock::now();
      CountReceived(0, got);
      used_ += got;
    }
  }

  // The length of the whole frames at the front of the buffer.
  std::size_t WholeFrames() {
    std::size_t at = 0;
    while (used_ - at >= zunq::kHeaderSize) {
      const std::size_t frame = zunq::FrameLength(std::span(buffer_).subspan(at, used_ - at));
      if (frame > used_ - at) break;
      at += frame;
      ++messages_;
      ++echoed_;
      CountReceived(1, 0);
      Touch();
      Handshaken();
    }
    return at;
  }

  std::vector<std::uint8_t> buffer_;
  std::size_t used_ = 0;
  std::uint64_t echoed_ = 0;  // frames in the next write
  Clock::time_point receivedAt_{};
};

// --check-config: every problem of the settings, found without listening.
std::vector<std::string> CheckServe(const ServeOptions& options) {
  ConfigCheck check;
  ServiceCheck what;
  what.listen = options.listen;
  what.hasMode = true;
  what.mode = options.mode;
  what.key = &options.keyFile;
  what.metrics = options.metrics;
  what.log = options.log;
  what.logLevel = options.logLevel;
  CheckService(check, what);
  return check.problems();
}

int RunServe(const ServeOptions& options) {
  ServerSettings settings;
  settings.mode = ParseSendingModeWord(options.mode);
  settings.key = LoadStartKey(options.keyFile);
  settings.listen = ParseHostPort(options.listen, "--listen");
  settings.threads = ThreadCount(options.threads);
  settings.maxConnections = options.maxConnections;
  settings.idleTimeout = options.idleTimeout;
  settings.admission = options.admission;
  settings.json = options.json;
  settings.quiet = options.quiet;
  settings.logLevel = ParseLogLevel(options.logLevel);
  settings.kind = options.rawEcho ? "raw-echo" : "codec";
  settings.metrics = options.metrics;
  settings.logPath = options.log;
  const std::string prefix = options.replyPrefix;
  BatchTurns turns;
  ServerCore::MakeSession make;
  if (options.rawEcho)
    make = [](ServerCore& core, std::size_t worker, Tcp::socket socket, std::uint64_t id) -> std::shared_ptr<Session> {
      return std::make_shared<RawEchoSession>(core, worker, std::move(socket), id);
    };
  else
    make = [&settings, &prefix, &turns](ServerCore& core, std::size_t worker, Tcp::socket socket,
                                        std::uint64_t id) -> std::shared_ptr<Session> {
      return std::make_shared<CodecSession>(core, worker, std::move(socket), id, settings.mode, settings.key, prefix,
                                            turns.Of(worker));
    };
  ServerCore core(settings, std::move(make));
  turns.Start(core.workers(), options.rawEcho || options.oneByOne);
  return core.Run();
}

}  // namespace

Command AddServeCommand(CLI::App& app) {
  auto options = std::make_shared<ServeOptions>();
  CLI::App* command = app.add_subcommand("serve", "Serve connections over TCP: a text reply to every text message");
  command->footer(
      "The first line of output is the address listened on (port 0 picks a free port), e.g.\n"
      "  event=listen address=127.0.0.1:40123 ...\n"
      "then one line per accept, connect exchange (the request's fields, never key material) and\n"
      "close, with its reason: peer closed (or reset the connection; inside a frame, with the\n"
      "bytes unread), header refused, body refused, link out of step, idle, handshake timeout,\n"
      "too many connections (from this peer), or shutting down. The idle timer restarts at each\n"
      "whole message, not at each byte. The log never holds up serving: lines that a stalled\n"
      "reader cannot take are dropped and counted (event=log-dropped). SIGINT and SIGTERM stop\n"
      "accepting, give the messages in flight at most a second, and exit with status 0.\n");
  command->add_option("--listen", options->listen, "Address to listen on, e.g. 127.0.0.1:0 or [::1]:7000")
      ->type_name("HOST:PORT")
      ->required();
  AddModeOption(*command, options->mode, "The ModeWord that connections must ask for");
  AddStartKeyOption(*command, options->keyFile);
  command->add_option("--threads", options->threads, "Worker threads, each with a codec of its own (default: cores)")
      ->type_name("N")
      ->check(CLI::Range(0, 256));
  AddLimitOptions(*command, options->maxConnections, options->idleTimeout,
                  "Close a connection that completes no message for this long (0: never)");
  AddAdmissionOptions(*command, options->admission);
  command->add_option("--reply-prefix", options->replyPrefix, "Put TEXT in front of every reply")->type_name("TEXT");
  command->add_flag("--raw-echo", options->rawEcho,
                    "Send every received frame back unchanged, framed by its header's length alone "
                    "(no connect exchange, no decoding: a baseline for benchmarks)");
  command->add_flag("--one-by-one", options->oneByOne,
                    "Decode and reply to each message on its own, not in batches across the links "
                    "that one turn of a worker's event loop has read (the unbatched path)");
  command->add_flag("--json", options->json, "One JSON object per log line");
  command->add_flag("--quiet", options->quiet, "Log only the listen line and the shutdown");
  AddMetricsOption(*command, options->metrics);
  AddLogOption(*command, options->log, options->logLevel);
  AddConfigOptions(*command);
  return {command, [options] { return RunServe(*options); }, [options] { return CheckServe(*options); }};
}

}  // namespace zunq_tool
