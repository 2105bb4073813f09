// zunq proxy: forwards each connection's bytes unchanged, both ways, and logs every frame
// it decodes on the way.
//
// The proxy carries one key block per link, as the two ends do: it starts from the
// block of --key-file, or from the built-in default block for a default-key exchange,
// and decodes every frame in the order in which it crosses. Each chunk is decoded before
// it is forwarded, so a reply (which the peer can only send after it has the request)
// is always decoded after its request, and the key rolls under cipher kind 1 in the
// same order at all three places. Decoding works on a copy; the forwarded bytes are
// exactly those read.
//
// Batched (the default), the text frames that one turn of the worker's event loop has
// read, on all of its links, are deciphered in one decode batch (net_batch.h), one frame
// per link a round; connect frames (logged with their raw records) and every other type
// are decoded on their own, in their place in the stream. A link's two directions share
// its key block, so they take part in turns one after the other, in the order in which
// their reads completed: the link's frames are decoded in the order that --one-by-one
// decodes them, and the log and the bytes are the same either way.
#include <array>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/experimental/channel.hpp>
#include <CLI/CLI.hpp>

#include "cli/command.h"
#include "cli/config.h"
#include "cli/frame_report.h"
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

struct ProxyOptions {
  std::string listen;
  std::string connect;
  StartKeyOptions keyFile;
  unsigned threads = 1;
  int maxConnections = 1000;
  double idleTimeout = 300;
  AdmissionLimits admission;
  bool oneByOne = false;
  bool json = false;
  bool quiet = false;
  std::string metrics;
  std::string log;
  std::string logLevel = "info";
};

// The bytes of one read, forwarded as they came.
constexpr std::size_t kChunk = 16384;

// The decoding side of one link: a frame reader per direction and the link's key block.
// Every frame is logged as `zunq decode` reports it, with the link's number and the
// direction; key material is never rendered.
class FrameTap {
 public:
  FrameTap(LineLog& log, std::uint64_t connection, const zunq::KeyBlock& start)
      : log_(log), connection_(connection), key_(start) {}

  // What one chunk of bytes completed in one direction: frames, and text messages among
  // them (text or empty from the client, what serve counts as messages; text replies
  // from the server).
  struct Fed {
    std::size_t frames = 0;
    std::size_t texts = 0;
  };

  // The bytes of the next read in this direction, for Next to take in.
  void Take(int direction, std::span<const std::uint8_t> bytes) { sides_[direction].unread = bytes; }

  // The next frame of a plain type (text or empty) as a decode job on the link's key
  // block, its text area left to the caller, after the frames before it that are
  // decoded on their own (connect messages, whose raw records the log shows, and the
  // unhandled types) and the refused headers, each logged in its place. False once the
  // bytes taken hold no further whole frame.
  bool Next(zunq::Codec& codec, int direction, zunq::DecodeJob& job, Fed& fed) {
    Direction& side = sides_[direction];
    for (;;) {
      const zunq::FrameReader::Frame frame = side.reader.NextFrame();
      if (frame.status == zunq::Status::HeaderRefused) {
        Resync(direction);
        continue;
      }
      if (frame.status == zunq::Status::Ok) {
        if (zunq::IsPlainType(frame.bytes[0])) {
          job = zunq::DecodeJob{};
          job.key = &key_;
          job.frame = frame.bytes;
          return true;
        }
        const zunq::DecodeResult result = codec.DecodePayload(key_, frame.bytes, payload_);
        Logged(direction, frame.bytes, result, payload_, fed);
        continue;
      }
      if (side.unread.empty()) return false;
      const std::size_t taken = side.reader.Append(side.unread);
      side.unread = side.unread.subspan(taken);
      if (taken == 0) {  // cannot happen with bounded frames; never spin
        side.unread = {};
        return false;
      }
    }
  }

  // After the job that Next gave was decoded (the frame is still in the reader).
  void Decoded(int direction, const zunq::DecodeJob& job, Fed& fed) {
    const std::span<const std::uint8_t> text(reinterpret_cast<const std::uint8_t*>(job.text.data()), job.text.size());
    Logged(direction, job.frame, job.result, text, fed);
  }

  // Logs every frame that the bytes complete in this direction, one by one.
  Fed Feed(zunq::Codec& codec, int direction, std::span<const std::uint8_t> bytes) {
    Fed fed;
    Take(direction, bytes);
    zunq::DecodeJob job;
    while (Next(codec, direction, job, fed)) {
      const zunq::DecodeResult result = codec.DecodePayload(key_, job.frame, payload_);
      Logged(direction, job.frame, result, payload_, fed);
    }
    return fed;
  }

 private:
  struct Direction {
    zunq::FrameReader reader;
    std::uint64_t offset = 0;
    std::span<const std::uint8_t> unread;  // of the last read, not yet in the reader
  };
  static constexpr std::array<const char*, 2> kNames{"client>server", "server>client"};

  // A whole frame, decoded into payload: logged and counted.
  void Logged(int direction, std::span<const std::uint8_t> frame, const zunq::DecodeResult& result,
              std::span<const std::uint8_t> payload, Fed& fed) {
    Direction& side = sides_[direction];
    Log(direction, DecodedReport(side.offset, frame, result, payload));
    side.offset += frame.size();
    const std::uint8_t type = frame[0];
    ++fed.frames;
    if (direction == 0 && (type == zunq::kMsgText || type == zunq::kMsgEmpty)) ++fed.texts;
    if (direction == 1 && (type == zunq::kMsgTextReply || type == zunq::kMsgEmptyReply)) ++fed.texts;
  }

  // A refused header, then the bytes passed over to the next header that passes.
  void Resync(int direction) {
    Direction& side = sides_[direction];
    FrameReport refused = RefusedHeaderReport(side.offset, side.reader.refusedHeader());
    refused.result = zunq::ExportDecodeResult(zunq::Status::HeaderRefused);
    Log(direction, std::move(refused));
    const std::size_t skipped = side.reader.Resync();
    Log(direction, SkippedReport(side.offset, skipped));
    side.offset += skipped;
  }

  void Log(int direction, FrameReport report) {
    if (!log_.Enabled(LogLevel::Info)) return;
    report.connection = connection_;
    report.direction = kNames[direction];
    log_.WriteLine(RenderFrameReport(report, log_.json()));
  }

  LineLog& log_;
  const std::uint64_t connection_;
  zunq::KeyBlock key_;
  std::array<Direction, 2> sides_;
  std::vector<std::uint8_t> payload_ = std::vector<std::uint8_t>(zunq::kTextCapacity + 1);
};

class ProxySession final : public Session {
 public:
  ProxySession(ServerCore& core, std::size_t worker, Tcp::socket socket, std::uint64_t id,
               const std::vector<Tcp::endpoint>& upstream, const zunq::KeyBlock& start, BatchTurn* turn)
      : Session(core, worker, std::move(socket), id),
        upstream_(socket_.get_executor()),
        endpoints_(upstream),
        tap_(core.log(), id, start),
        turn_(turn),
        sides_{TapSide(*this, 0), TapSide(*this, 1)},
        handOver_(socket_.get_executor(), 1) {}

 private:
  // One direction of the link as a member of the worker's BatchTurn: the frames of its
  // last read, to decode for the log.
  class TapSide final : public BatchMember {
   public:
    TapSide(ProxySession& link, int direction)
        : link_(link), direction_(direction) {}

    Job Offer(zunq::DecodeJob& decode, zunq::EncodeJob&) override {
      if (link_.tap_.Next(link_.codec(), direction_, decode, fed_)) return Job::Decode;
      LeaveTurn();
      return Job::None;
    }
    bool Decoded(const zunq::DecodeJob& job, zunq::EncodeJob&) override {
      link_.tap_.Decoded(direction_, job, fed_);
      return false;
    }
    void Encoded(const zunq::EncodeJob&) override {}
    // What the turn decoded since the last call.
    FrameTap::Fed TakeFed() { return std::exchange(fed_, FrameTap::Fed{}); }

   private:
    ProxySession& link_;
    const int direction_;
    FrameTap::Fed fed_;
  };

  zunq::Codec& codec() { return core_.workers().at(worker_).codec; }

  awaitable<void> Serve() override {
    std::error_code error = asio::error::host_not_found;
    for (const Tcp::endpoint& endpoint : endpoints_) {
      co_await upstream_.async_connect(endpoint, redirect_error(use_awaitable, error));
      if (!error) break;
      std::error_code ignored;
      upstream_.close(ignored);
    }
    if (error) co_return SetReason("upstream: " + error.message());
    std::error_code ignored;
    upstream_.set_option(Tcp::no_delay(true), ignored);
    if (core_.log().Enabled(LogLevel::Info)) {
      Record record = core_.EventRecord("upstream", id_);
      core_.log().Write(record.word("address", FormatEndpoint(upstream_.remote_endpoint(ignored))));
    }
    using namespace asio::experimental::awaitable_operators;
    co_await (Pump(socket_, upstream_, 0) && Pump(upstream_, socket_, 1));
  }

  // One direction: read, decode a copy, forward. At the end of the stream the other
  // side's sending half is shut, so that the close reaches it as it came.
  awaitable<void> Pump(Tcp::socket& from, Tcp::socket& to, int direction) {
    std::vector<std::uint8_t> chunk(kChunk);
    std::error_code error;
    for (;;) {
      if (direction == 0 && core_.settings().admission.maxMessageRate > 0) co_await Pace();
      const std::size_t got =
          co_await from.async_read_some(asio::buffer(chunk.data(), chunk.size()), redirect_error(use_awaitable, error));
      if (error) break;
      if (direction == 0) CountAs(Outcome::Client);
      const std::span<const std::uint8_t> read = std::span(chunk).first(got);
      FrameTap::Fed fed;
      if (turn_ == nullptr) {
        fed = tap_.Feed(codec(), direction, read);
      } else {
        // Not cancellable: the hand-over always comes, as every turn lets its members go.
        if (!BeginTap())
          (void)co_await handOver_.async_receive(
              asio::bind_cancellation_slot(asio::cancellation_slot(), redirect_error(use_awaitable, handOverError_)));
        tap_.Take(direction, read);
        co_await sides_[direction].JoinTurn(*turn_);
        EndTap();
        fed = sides_[direction].TakeFed();
      }
      if (direction == 0) {
        messages_ += fed.texts;
        CountReceived(fed.texts, got);
        MessagesIn(fed.texts);
      }
      Touch();
      // The server has answered: the connect exchange is through, as far as a proxy can tell.
      if (direction == 1 && fed.frames > 0) Handshaken();
      co_await asio::async_write(to, asio::buffer(chunk.data(), got), redirect_error(use_awaitable, error));
      if (error) break;
      if (direction == 1) {
        CountSent(fed.texts, got);
        RepliesOut(fed.texts);
      }
    }
    std::error_code ignored;
    if (error == asio::error::eof) {
      SetReason(direction == 0 ? "peer closed" : "upstream closed");
      to.shutdown(Tcp::socket::shutdown_send, ignored);
      co_return;
    }
    SetReason((direction == 0 ? "client: " : "upstream: ") + SocketEndReason(error));
    from.close(ignored);
    to.close(ignored);
  }

  // Batched, the link's two directions share its key block and take their parts in
  // turns one at a time: a direction whose read completed while the other's frames are
  // in a turn waits for them (false: wait for the hand-over), so that the link's frames
  // are decoded in the order of the reads, as --one-by-one takes them, and the link
  // offers one frame a round.
  bool BeginTap() {
    if (!tapping_) return tapping_ = true;
    waiting_ = true;
    return false;
  }
  // The direction's part is over: to the waiting direction, if there is one.
  void EndTap() {
    if (!waiting_) {
      tapping_ = false;
      return;
    }
    waiting_ = false;
    (void)handOver_.try_send(std::error_code{}, true);
  }

  void CloseOthers() override {
    std::error_code ignored;
    upstream_.close(ignored);
  }

  Tcp::socket upstream_;
  const std::vector<Tcp::endpoint>& endpoints_;
  FrameTap tap_;
  BatchTurn* const turn_;  // null: each frame decoded on its own
  std::array<TapSide, 2> sides_;
  bool tapping_ = false;  // a direction's frames are in a turn, or handed over to
  bool waiting_ = false;  // the other direction waits for them
  asio::experimental::channel<void(std::error_code, bool)> handOver_;
  std::error_code handOverError_;  // none comes: the wait is never cancelled
};

// --check-config: every problem of the settings, found without listening or connecting.
std::vector<std::string> CheckProxy(const ProxyOptions& options) {
  ConfigCheck check;
  ServiceCheck what;
  what.listen = options.listen;
  what.upstreamOption = "--connect";
  what.upstream = options.connect;
  what.key = &options.keyFile;
  what.metrics = options.metrics;
  what.log = options.log;
  what.logLevel = options.logLevel;
  CheckService(check, what);
  return check.problems();
}

int RunProxy(const ProxyOptions& options) {
  ServerSettings settings;
  settings.listen = ParseHostPort(options.listen, "--listen");
  settings.key = LoadStartKey(options.keyFile);
  settings.threads = ThreadCount(options.threads);
  settings.maxConnections = options.maxConnections;
  settings.idleTimeout = options.idleTimeout;
  settings.admission = options.admission;
  settings.descriptorsPerConnection = 2;  // the client's socket and the upstream one
  settings.json = options.json;
  settings.quiet = options.quiet;
  settings.logLevel = ParseLogLevel(options.logLevel);
  settings.kind = "proxy";
  settings.metrics = options.metrics;
  settings.logPath = options.log;
  settings.upstream = options.connect;
  asio::io_context resolving;
  const std::vector<Tcp::endpoint> upstream =
      Resolve(resolving, ParseHostPort(options.connect, "--connect"), "--connect");
  const zunq::KeyBlock start = settings.key ? *settings.key : zunq::KeyBlock{zunq::DefaultKeyBlock()};
  BatchTurns turns;
  ServerCore core(settings, [&upstream, &start, &turns](ServerCore& server, std::size_t worker, Tcp::socket socket,
                                                        std::uint64_t id) -> std::shared_ptr<Session> {
    return std::make_shared<ProxySession>(server, worker, std::move(socket), id, upstream, start, turns.Of(worker));
  });
  turns.Start(core.workers(), options.oneByOne);
  return core.Run();
}

}  // namespace

Command AddProxyCommand(CLI::App& app) {
  auto options = std::make_shared<ProxyOptions>();
  CLI::App* command =
      app.add_subcommand("proxy", "Forward TCP connections unchanged and log every frame decoded on the way");
  command->footer(
      "The first line is the address listened on, as for serve. Then one line per frame, or one\n"
      "JSON object with --json, with the fields of `zunq decode` (see zunq(1), OUTPUT) after conn\n"
      "(the link's number) and direction (client>server or server>client); offset is in that\n"
      "direction's stream. Key material is never shown. A frame that cannot be deciphered is still\n"
      "forwarded, and logged with the reason; after a refused header (status=refused-header) the\n"
      "proxy looks for the next header that passes (status=skipped). The key block starts from\n"
      "--key-file, or from the built-in default block for a default-key exchange.\n");
  command->add_option("--listen", options->listen, "Address to listen on, e.g. 127.0.0.1:0")
      ->type_name("HOST:PORT")
      ->required();
  command->add_option("--connect", options->connect, "The server to forward to")->type_name("HOST:PORT")->required();
  AddStartKeyOption(*command, options->keyFile);
  command->add_option("--threads", options->threads, "Worker threads (default 1: frames log in order)")
      ->type_name("N")
      ->check(CLI::Range(0, 256));
  AddLimitOptions(*command, options->maxConnections, options->idleTimeout,
                  "Close a link that carries nothing for this long (0: never)");
  AddAdmissionOptions(*command, options->admission);
  command->add_flag("--one-by-one", options->oneByOne,
                    "Decode each frame on its own, not in batches across the links that one turn "
                    "of a worker's event loop has read (the unbatched path; the log is the same)");
  command->add_flag("--json", options->json, "One JSON object per log line");
  command->add_flag("--quiet", options->quiet, "Log only the listen line (no frames)");
  AddMetricsOption(*command, options->metrics);
  AddLogOption(*command, options->log, options->logLevel);
  AddConfigOptions(*command);
  return {command, [options] { return RunProxy(*options); }, [options] { return CheckProxy(*options); }};
}

}  // namespace zunq_tool
