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
#include <array>
#include <memory>
#include <string>
#include <vector>

#include <asio/experimental/awaitable_operators.hpp>
#include <CLI/CLI.hpp>

#include "command.h"
#include "frame_report.h"
#include "net_common.h"
#include "metrics.h"
#include "net_server.h"
#include "service.h"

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
  bool json = false;
  bool quiet = false;
  std::string metrics;
  std::string log;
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

  // Logs every frame that the bytes complete in this direction.
  Fed Feed(zunq::Codec& codec, int direction, std::span<const std::uint8_t> bytes) {
    Direction& side = sides_[direction];
    Fed fed;
    while (!bytes.empty()) {
      const std::size_t taken = side.reader.Append(bytes);
      bytes = bytes.subspan(taken);
      const std::size_t before = side.offset;
      Drain(codec, direction, fed);
      if (taken == 0 && side.offset == before) break;  // cannot happen with bounded frames; never spin
    }
    return fed;
  }

 private:
  struct Direction {
    zunq::FrameReader reader;
    std::uint64_t offset = 0;
  };
  static constexpr std::array<const char*, 2> kNames{"client>server", "server>client"};

  // Takes every whole frame (and every refused header) out of the reader.
  void Drain(zunq::Codec& codec, int direction, Fed& fed) {
    Direction& side = sides_[direction];
    for (;;) {
      const zunq::FrameReader::Frame frame = side.reader.NextFrame();
      if (frame.status == zunq::Status::HeaderRefused) {
        Resync(direction);
        continue;
      }
      if (frame.status != zunq::Status::Ok) return;
      const zunq::DecodeResult result = codec.DecodePayload(key_, frame.bytes, payload_);
      Log(direction, DecodedReport(side.offset, frame.bytes, result, payload_));
      side.offset += frame.bytes.size();
      const std::uint8_t type = frame.bytes[0];
      ++fed.frames;
      if (direction == 0 && (type == zunq::kMsgText || type == zunq::kMsgEmpty)) ++fed.texts;
      if (direction == 1 && (type == zunq::kMsgTextReply || type == zunq::kMsgEmptyReply)) ++fed.texts;
    }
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
               const std::vector<Tcp::endpoint>& upstream, const zunq::KeyBlock& start)
      : Session(core, worker, std::move(socket), id),
        upstream_(socket_.get_executor()),
        endpoints_(upstream),
        tap_(core.log(), id, start) {}

 private:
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
    Record record = core_.EventRecord("upstream", id_);
    core_.log().Write(record.word("address", FormatEndpoint(upstream_.remote_endpoint(ignored))));
    using namespace asio::experimental::awaitable_operators;
    co_await (Pump(socket_, upstream_, 0) && Pump(upstream_, socket_, 1));
  }

  // One direction: read, decode a copy, forward. At the end of the stream the other
  // side's sending half is shut, so that the close reaches it as it came.
  awaitable<void> Pump(Tcp::socket& from, Tcp::socket& to, int direction) {
    std::vector<std::uint8_t> chunk(kChunk);
    std::error_code error;
    zunq::Codec& codec = core_.workers().at(worker_).codec;
    for (;;) {
      const std::size_t got =
          co_await from.async_read_some(asio::buffer(chunk.data(), chunk.size()), redirect_error(use_awaitable, error));
      if (error) break;
      const FrameTap::Fed fed = tap_.Feed(codec, direction, std::span(chunk).first(got));
      if (direction == 0) {
        messages_ += fed.texts;
        core_.metrics().Received(fed.texts, got);
      }
      Touch();
      // The server has answered: the connect exchange is through, as far as a proxy can tell.
      if (direction == 1 && fed.frames > 0) Handshaken();
      co_await asio::async_write(to, asio::buffer(chunk.data(), got), redirect_error(use_awaitable, error));
      if (error) break;
      if (direction == 1) core_.metrics().Sent(fed.texts, got);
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

  void CloseOthers() override {
    std::error_code ignored;
    upstream_.close(ignored);
  }

  Tcp::socket upstream_;
  const std::vector<Tcp::endpoint>& endpoints_;
  FrameTap tap_;
};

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
  settings.kind = "proxy";
  settings.metrics = options.metrics;
  settings.logPath = options.log;
  settings.upstream = options.connect;
  asio::io_context resolving;
  const std::vector<Tcp::endpoint> upstream =
      Resolve(resolving, ParseHostPort(options.connect, "--connect"), "--connect");
  const zunq::KeyBlock start = settings.key ? *settings.key : zunq::KeyBlock{zunq::DefaultKeyBlock()};
  ServerCore core(settings, [&upstream, &start](ServerCore& server, std::size_t worker, Tcp::socket socket,
                                                std::uint64_t id) -> std::shared_ptr<Session> {
    return std::make_shared<ProxySession>(server, worker, std::move(socket), id, upstream, start);
  });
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
  command->add_flag("--json", options->json, "One JSON object per log line");
  command->add_flag("--quiet", options->quiet, "Log only the listen line (no frames)");
  AddMetricsOption(*command, options->metrics);
  AddLogOption(*command, options->log);
  AddConfigOptions(*command);
  return {command, [options] { return RunProxy(*options); }};
}

}  // namespace zunq_tool
