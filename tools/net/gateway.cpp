// zunq gateway: ends each link's wire format here and passes its messages, as plain
// messages, to an upstream that knows nothing of the codec. For every client link it
// runs the server side of the connect exchange, opens one TCP connection upstream, sends
// the open event, and then carries text messages upstream and the upstream's messages
// back as text replies, until either side closes (upstream_format.h has the forms).
//
// Each direction has one fixed area: the client's frames wait in the link's FrameReader
// and go upstream through the encoder's area; the upstream's messages wait in the
// decoder's area and go to the client through the reply area. Neither side is read while
// the other cannot take what was read, so a slow upstream stops the reading from its
// client and a slow client stops the reading from its upstream; memory per link is fixed.
//
// Batched (the default), the frames that one turn of the worker's event loop has read
// from all of its clients are deciphered in one decode batch, and the upstream messages
// that the turn has read are enciphered as replies in one encode batch (net_batch.h);
// --one-by-one takes each message on its own. The bytes either way are the same.
//
// A connection that closes before it sends a byte of the wire format (a balancer's TCP
// health check, with or without a LOCAL PROXY header) is counted, not logged.
#include <array>
#include <memory>
#include <string>
#include <vector>

#include <asio/experimental/awaitable_operators.hpp>
#include <CLI/CLI.hpp>

#include "cli/command.h"
#include "cli/config.h"
#include "cli/frame_input.h"
#include "net/batch.h"
#include "net/common.h"
#include "net/metrics.h"
#include "net/proxy_protocol.h"
#include "net/reload.h"
#include "net/server_core.h"
#include "net/server_options.h"
#include "net/service.h"
#include "net/upstream_format.h"
#include "net/upstream_health.h"
#include "net/upstream_tls.h"

namespace zunq_tool {
namespace {

using asio::awaitable;
using asio::redirect_error;
using asio::use_awaitable;

// The connect reply that every client gets, item by item.
struct ReplyOptions {
  int number1 = 1;
  std::string letter2 = "Y";
  std::string text3 = "OK";
  std::string text4 = "ACCEPTED";
  std::string text5 = "zunq";
  std::string text6 = "gateway";
};

struct GatewayOptions {
  ServerOptions server;
  std::string upstream;
  std::string format = "json";
  std::string mode = "1000";
  double connectTimeout = 5;
  double upstreamCheckInterval = 2;
  bool acceptProxy = false;
  bool sendProxy = false;
  bool oneByOne = false;
  ReplyOptions reply;
  UpstreamTlsOptions tls;
};

// What the links accepted under one setting share (a reload makes a new one); read-only
// but for the counters it points to.
struct GatewayPlan {
  std::vector<Tcp::endpoint> upstream;
  UpstreamFormat format = UpstreamFormat::Json;
  int mode = 1000;
  std::optional<zunq::KeyBlock> key;
  zunq::ConnectReply reply;
  bool acceptProxy = false;
  bool sendProxy = false;
  double connectTimeout = 5;
#ifdef ZUNQ_HAVE_TLS
  std::unique_ptr<UpstreamTls> tls;  // --upstream-tls, else null
#endif
  UpstreamHealth* health = nullptr;
  std::atomic<std::uint64_t>* checks = nullptr;  // health checks, for the stop line
};

// Replies to the client wait here until they are written; room for a few whole packets.
constexpr std::size_t kReplyCapacity = 4 * zunq::kMaxPacket;

// Why a received frame ends the link, for every status but Ok, Unhandled and waiting.
std::string ReceiveFailure(const zunq::DecodeResult& result) {
  switch (result.status) {
    case zunq::Status::HeaderRefused: return HeaderFaultReason(result.headerFault);
    case zunq::Status::BodyRefused: return BodyFaultReason(result.bodyFault);
    case zunq::Status::OutOfStep: return "link out of step";
    case zunq::Status::WrongState: return "message out of order: " + MessageTypeName(result.type);
    default: return std::string(zunq::ToString(result.status));
  }
}

bool Waiting(zunq::Status status) noexcept {
  return status == zunq::Status::NeedHeader || status == zunq::Status::Incomplete;
}

#ifndef ZUNQ_HAVE_TLS
constexpr const char* kNoTls =
    "--upstream-tls: this zunq is built without OpenSSL (the Windows zunq always is); put a TLS proxy in "
    "front of the upstream, or run the gateway on Linux";
#endif

// An upstream under TLS that closes without TLS's own close (stream_truncated) has
// closed all the same: what it sent is framed, so a cut inside a message still shows.
bool PeerLeft(const std::error_code& error) noexcept {
#ifdef ZUNQ_HAVE_TLS
  if (error == asio::ssl::error::stream_truncated) return true;
#endif
  return error == asio::error::eof || error == asio::error::connection_reset;
}

// Why the upstream's side ended, for a read or write that failed.
std::string UpstreamFault(const std::error_code& error) {
#ifdef ZUNQ_HAVE_TLS
  if (UpstreamTls::IsTlsError(error) && error != asio::ssl::error::stream_truncated)
    return "upstream: TLS: " + error.message();
#endif
  return "upstream: " + SocketEndReason(error);
}

class GatewaySession final : public Session {
 public:
  GatewaySession(ServerCore& core, std::size_t worker, Tcp::socket socket, std::uint64_t id,
                 std::shared_ptr<const GatewayPlan> plan, BatchTurn* turn)
      : Session(core, worker, std::move(socket), id),
        kept_(std::move(plan)),
        plan_(*kept_),
        connection_(OpenConnection(zunq::Role::Server, plan_.mode, plan_.key)),
        upstream_(socket_.get_executor()),
        connectTimer_(socket_.get_executor()),
        encoder_(plan_.format),
        replies_(kReplyCapacity),
        turn_(turn),
        fromClient_(*this),
        toClient_(*this) {}

 private:
  enum class Next { Read, Flush, Close, More };

  // The pump from the client: its frames, deciphered one by one or as jobs of the
  // worker's BatchTurn, go upstream as the format's messages.
  class ClientPump final : public LinkMember<Next> {
   public:
    explicit ClientPump(GatewaySession& link) : link_(link) {}

    // Client to upstream: every whole frame that the encoder has room for, then one write.
    awaitable<void> Run() {
      std::error_code error;
      for (;;) {
        Next next = Next::Read;
        if (link_.turn_ == nullptr) {
          next = Forward();
        } else {
          co_await JoinTurn(*link_.turn_);
          next = this->next();
          if (link_.ended_) co_return;  // the other direction ended the link meanwhile
        }
        if (!link_.encoder_.Pending().empty()) {
          co_await link_.UpstreamWrite(asio::buffer(link_.encoder_.Pending().data(), link_.encoder_.Pending().size()),
                                       error);
          link_.encoder_.Clear();
          if (error) co_return link_.End(UpstreamFault(error));
        }
        if (next == Next::Close) co_return link_.End("");
        if (next == Next::Flush) continue;
        if (link_.draining()) co_return EndFromClient("shutting down");
        const std::span<std::uint8_t> area = link_.reader_.WritableArea();
        if (area.empty()) co_return EndFromClient("receive buffer full");
        const std::size_t got = co_await link_.ReadSome(area, error);
        if (link_.ended_) co_return;
        if (error)
          co_return EndFromClient(link_.draining() ? "shutting down"
                                                   : link_.EndOfStream(error, link_.reader_.buffered()));
        link_.CountReceived(0, got);
        link_.reader_.Commit(got);
      }
    }

    // Batched: the next frame as a job, after the frames before it that Receive takes on
    // its own (those that ForBatch leaves to it).
    Job Offer(zunq::DecodeJob& job, zunq::EncodeJob&) override {
      if (link_.ended_) return Leave(Next::Close);
      WorkerPool::Worker& worker = link_.core_.workers().at(link_.worker_);
      for (;;) {
        if (!link_.encoder_.HasRoom()) return Leave(Next::Flush);
        if (link_.connection_.ForBatch(link_.reader_, {}, job)) return Job::Decode;
        const Next next = ForwardOne(worker);
        if (next != Next::More) return Leave(next);
      }
    }

    bool Decoded(const zunq::DecodeJob& job, zunq::EncodeJob&) override {
      if (!PassUp(link_.connection_.FromBatch(link_.reader_, job), job.text.data())) Leave(Next::Close);
      return false;
    }

    void Encoded(const zunq::EncodeJob&) override {}

   private:
    Next Forward() {
      WorkerPool::Worker& worker = link_.core_.workers().at(link_.worker_);
      for (;;) {
        if (!link_.encoder_.HasRoom()) return Next::Flush;
        const Next next = ForwardOne(worker);
        if (next != Next::More) return next;
      }
    }

    // The next buffered frame on its own: More when it was taken.
    Next ForwardOne(WorkerPool::Worker& worker) {
      const zunq::Connection::Received received = link_.connection_.Receive(worker.codec, link_.reader_, worker.text);
      if (Waiting(received.result.status)) return Next::Read;
      return PassUp(received.result, worker.text.data()) ? Next::More : Next::Close;
    }

    // A received message's text goes upstream. False, the reason set, when the frame
    // was refused: the upstream hears the reason, and the link closes.
    bool PassUp(const zunq::DecodeResult& result, const char* text) {
      if (result.status == zunq::Status::Unhandled) return true;
      if (result.status != zunq::Status::Ok) {
        link_.SetReason(ReceiveFailure(result));
        link_.encoder_.Close(ReceiveFailure(result));
        return false;
      }
      link_.Touch();
      ++link_.messages_;
      link_.CountReceived(1, 0);
      link_.MessagesIn(1);
      link_.encoder_.Text(std::string_view(text, result.textSize));
      return true;
    }

    // The client's end: the upstream hears of it (json: the close event, written only if
    // its socket takes it at once), then both close.
    void EndFromClient(const std::string& reason) {
      link_.SetReason(reason);
      link_.encoder_.Close(reason);
      std::error_code ignored;
      link_.upstream_.non_blocking(true, ignored);
      const asio::const_buffer pending(link_.encoder_.Pending().data(), link_.encoder_.Pending().size());
#ifdef ZUNQ_HAVE_TLS
      if (pending.size() > 0 && link_.tls_)
        link_.tls_->write_some(pending, ignored);
      else
#endif
      if (pending.size() > 0)
        link_.upstream_.write_some(pending, ignored);
      link_.encoder_.Clear();
      link_.End("");
    }

    GatewaySession& link_;
  };

  // The pump to the client: the upstream's messages, waiting in the decoder's area,
  // enciphered one by one or as jobs of the worker's BatchTurn, go to the client as
  // replies.
  class UpstreamPump final : public LinkMember<Next> {
   public:
    explicit UpstreamPump(GatewaySession& link)
        : link_(link), decoder_(link.plan_.format, zunq::MaxTextSize(link.plan_.mode)) {}

    // Upstream to client: every message that the reply area has room for, then one write.
    awaitable<void> Run() {
      std::error_code error;
      for (;;) {
        Next next = Next::Read;
        if (link_.turn_ == nullptr) {
          next = Deliver();
        } else {
          co_await JoinTurn(*link_.turn_);
          next = this->next();
          if (link_.ended_) co_return;  // the other direction ended the link meanwhile
        }
        if (outUsed_ > 0) {
          co_await asio::async_write(link_.socket_, asio::buffer(link_.replies_.data(), outUsed_),
                                     redirect_error(use_awaitable, error));
          if (error) co_return link_.End(link_.ended_ ? "" : SocketEndReason(error));
          link_.CountSent(repliesPending_, outUsed_);
          link_.RepliesOut(repliesPending_);
          outUsed_ = 0;
          repliesPending_ = 0;
        }
        if (next == Next::Close) co_return link_.End("");
        if (next == Next::Flush) continue;
        const std::size_t got = co_await link_.UpstreamRead(decoder_.WritableArea(), error);
        if (link_.ended_) co_return;
        if (error) link_.plan_.health->Lost();
        if (error) co_return link_.End(UpstreamEnd(error));
        decoder_.Commit(got);
      }
    }

    // Batched: the upstream's next message as a job; its text stays valid until the
    // decoder's next call, which is the next round's.
    Job Offer(zunq::DecodeJob&, zunq::EncodeJob& job) override {
      if (link_.ended_) return Leave(Next::Close);
      std::string_view text;
      const Next next = NextUpstream(text);
      if (next != Next::More) return Leave(next);
      if (link_.connection_.ForBatch(text, std::span(link_.replies_).subspan(outUsed_), job)) return Job::Encode;
      Replied(job.result);
      return Leave(Next::Close);
    }

    bool Decoded(const zunq::DecodeJob&, zunq::EncodeJob&) override { return false; }

    void Encoded(const zunq::EncodeJob& job) override {
      if (!Replied(job.result)) Leave(Next::Close);
    }

   private:
    std::string UpstreamEnd(const std::error_code& error) const {
      if (!PeerLeft(error)) return UpstreamFault(error);
      if (decoder_.Buffered() > 0)
        return "upstream closed inside a message (" + std::to_string(decoder_.Buffered()) + " bytes unread)";
      return "upstream closed";
    }

    Next Deliver() {
      WorkerPool::Worker& worker = link_.core_.workers().at(link_.worker_);
      for (;;) {
        std::string_view text;
        const Next next = NextUpstream(text);
        if (next != Next::More) return next;
        if (!Replied(link_.connection_.Send(worker.codec, text, std::span(link_.replies_).subspan(outUsed_))))
          return Next::Close;
      }
    }

    // The upstream's next message when the reply area has room for it: More with its
    // text (valid until the next call), else what the direction does next.
    Next NextUpstream(std::string_view& text) {
      if (outUsed_ + zunq::kMaxPacket > link_.replies_.size()) return Next::Flush;
      const UpstreamDecoder::Item item = decoder_.Next();
      switch (item.kind) {
        case UpstreamDecoder::Item::Kind::NeedMore: return Next::Read;
        case UpstreamDecoder::Item::Kind::Close: link_.SetReason("upstream sent close"); return Next::Close;
        case UpstreamDecoder::Item::Kind::Bad: link_.SetReason("upstream: " + item.reason); return Next::Close;
        case UpstreamDecoder::Item::Kind::Text: break;
      }
      link_.Touch();
      text = item.text;
      return Next::More;
    }

    // A reply encoded into the reply area. False, the reason set, when it was not.
    bool Replied(const zunq::EncodeResult& sent) {
      if (sent.status != zunq::Status::Ok) {
        link_.SetReason("reply not encoded: " + std::string(zunq::ToString(sent.status)));
        return false;
      }
      outUsed_ += sent.size;
      ++repliesPending_;
      return true;
    }

    GatewaySession& link_;
    UpstreamDecoder decoder_;
    std::size_t outUsed_ = 0;
    std::uint64_t repliesPending_ = 0;  // text replies in the session's reply area
  };
  // The handshake: the PROXY header when asked, the connect request, the upstream and
  // the reply; then the two pumps.
  awaitable<void> Serve() override {
    std::error_code ignored;
    peer_ = socket_.remote_endpoint(ignored);
    local_ = socket_.local_endpoint(ignored);
    via_ = peer_;
    co_await Link();
    if (!check_ && !refused_) LogAccept();
  }

  awaitable<void> Link() {
    if (plan_.acceptProxy && !co_await ReadProxyHeader()) co_return;
    zunq::ConnectRequest request;
    if (!co_await AwaitRequest(request)) co_return;
    if (!co_await OpenUpstream(request)) co_return;
    if (!co_await SendReply()) co_return;
    Handshaken();
    using namespace asio::experimental::awaitable_operators;
    co_await (fromClient_.Run() && toClient_.Run());
  }

  bool LogsClose() const override { return !check_ && !refused_; }

  // --accept-proxy: the header, and the client's real address from it, which counts
  // against the per-peer limit from then on. The bytes read past it are the first of
  // the wire format. A LOCAL header is the balancer's own (a health check when nothing
  // follows it).
  awaitable<bool> ReadProxyHeader() {
    std::array<std::uint8_t, kProxyHeaderMax> preface{};
    std::size_t used = 0;
    std::error_code error;
    for (;;) {
      const ProxyParse parse = ParseProxyHeader(std::span(preface).first(used));
      if (parse.outcome == ProxyParse::Outcome::Refused) co_return Refuse(parse.reason);
      if (parse.outcome == ProxyParse::Outcome::Done) {
        if (parse.header.source && parse.header.destination) {
          peer_ = *parse.header.source;
          local_ = *parse.header.destination;
        }
        if (!parse.header.local) {
          if (!CountPeerAs(peer_.address())) co_return RefusePeer();
          LogAccept();
        }
        Take(std::span(preface).subspan(parse.size, used - parse.size));
        co_return true;
      }
      const std::size_t got = co_await ReadSome(std::span(preface).subspan(used), error);
      if (error) co_return Ended(error, used == 0 ? "" : "peer closed inside the PROXY header");
      used += got;
    }
  }

  // The wire format's first bytes.
  void Take(std::span<const std::uint8_t> bytes) {
    if (bytes.empty()) return;
    LogAccept();
    // The reader is empty and larger than any PROXY header: it takes every byte.
    [[maybe_unused]] const std::size_t taken = reader_.Append(bytes);
  }

  // A read ended: a health check when nothing came (or nothing after a LOCAL header),
  // else the reason; inside says where the peer left, when it left inside something.
  bool Ended(const std::error_code& error, const std::string& inside) {
    if (PeerLeft(error) && !accepted_ && !draining() && inside.empty()) {
      check_ = true;
      plan_.checks->fetch_add(1, std::memory_order_relaxed);
      CountAs(Outcome::HealthCheck);
      SetReason("health check");
      return false;
    }
    SetReason(inside.empty() || !PeerLeft(error) ? EndOfStream(error, reader_.buffered()) : inside);
    return false;
  }

  bool Refuse(std::string reason) {
    SetReason(std::move(reason));
    return false;
  }

  // The real source has its limit: refused as admission refuses, with a refuse line and
  // a reset.
  bool RefusePeer() {
    refused_ = true;
    const std::string reason = "too many connections from this peer";
    Record record = core_.EventRecord("refuse", id_);
    record.word("peer", FormatEndpoint(peer_)).word("via", FormatEndpoint(via_));
    core_.log().Write(record.text("reason", reason));
    CountAs(Outcome::Refused);
    std::error_code ignored;
    socket_.set_option(asio::socket_base::linger(true, 0), ignored);
    socket_.close(ignored);
    return Refuse(reason);
  }

  void LogAccept() {
    if (accepted_) return;
    accepted_ = true;
    CountAs(Outcome::Client);
    if (core_.log().Enabled(LogLevel::Info)) {
      Record record = core_.EventRecord("accept", id_);
      record.word("peer", FormatEndpoint(peer_));
      if (plan_.acceptProxy) record.word("via", FormatEndpoint(via_));
      core_.log().Write(record.number("worker", static_cast<long long>(worker_)));
    }
  }

  awaitable<bool> AwaitRequest(zunq::ConnectRequest& request) {
    WorkerPool::Worker& worker = core_.workers().at(worker_);
    std::error_code error;
    for (;;) {
      const zunq::Connection::Received received = connection_.Receive(worker.codec, reader_, worker.text);
      const zunq::DecodeResult& result = received.result;
      if (result.status == zunq::Status::Ok) {
        request = received.request();
        co_return AcceptRequest(request);
      }
      if (result.status == zunq::Status::Unhandled) continue;
      if (!Waiting(result.status)) co_return Refuse(ReceiveFailure(result));
      if (draining()) co_return Refuse("shutting down");
      const std::span<std::uint8_t> area = reader_.WritableArea();
      if (area.empty()) co_return Refuse("receive buffer full");
      const std::size_t got = co_await ReadSome(area, error);
      if (error) co_return Ended(error, "");
      LogAccept();
      reader_.Commit(got);
    }
  }

  bool AcceptRequest(const zunq::ConnectRequest& request) {
    Touch();
    if (core_.log().Enabled(LogLevel::Info)) {
      Record record = core_.EventRecord("connect", id_);
      record.word("peer", FormatEndpoint(peer_)).number("mode", request.modeWord);
      record.text("user", request.text1).text("host", request.text2).text("module", request.moduleName);
      record.number("number4", request.number4).number("number5", request.number5);
      record.text("text6", request.text6).text("text7", request.text7).text("text8", request.text8);
      core_.log().Write(record);
    }
    if (request.modeWord == connection_.modeWord()) return true;
    return Refuse("mode refused: the request asks for " + std::to_string(request.modeWord));
  }

  // Connects upstream, sends the PROXY header when asked and, under --upstream-tls,
  // shakes hands (all of it within --connect-timeout), then sends the open event.
  awaitable<bool> OpenUpstream(const zunq::ConnectRequest& request) {
    std::error_code error = asio::error::host_not_found;
    connectTimer_.expires_after(std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(plan_.connectTimeout)));
    connecting_ = true;
    connectTimer_.async_wait([self = shared_from_this(), this](const std::error_code& waited) {
      if (waited || !connecting_) return;
      connectLate_ = true;
      std::error_code ignored;
      upstream_.close(ignored);
    });
    for (const Tcp::endpoint& endpoint : plan_.upstream) {
      co_await upstream_.async_connect(endpoint, redirect_error(use_awaitable, error));
      if (!error || connectLate_ || ended_) break;
      std::error_code ignored;
      upstream_.close(ignored);
    }
    std::string failure;
    if (!error && !connectLate_ && !ended_) failure = co_await Secure();
    connecting_ = false;
    connectTimer_.cancel();
    if (ended_) co_return false;
    if (connectLate_ || error) plan_.health->Failed();
    else plan_.health->Connected();
    if (connectLate_) co_return Refuse("upstream: no connection within " + Seconds(plan_.connectTimeout));
    if (error) co_return Refuse("upstream: " + error.message());
    if (!failure.empty()) co_return Refuse(failure);
    std::error_code ignored;
    if (core_.log().Enabled(LogLevel::Info)) {
      Record record = core_.EventRecord("upstream", id_);
      record.word("address", FormatEndpoint(upstream_.remote_endpoint(ignored)));
#ifdef ZUNQ_HAVE_TLS
      if (tls_) record.word("tls", SSL_get_version(tls_->native_handle()));
#endif
      core_.log().Write(record);
    }
    encoder_.Open({FormatEndpoint(peer_), plan_.mode, request});
    co_await UpstreamWrite(asio::buffer(encoder_.Pending().data(), encoder_.Pending().size()), error);
    encoder_.Clear();
    if (error) co_return Refuse(UpstreamFault(error));
    co_return true;
  }

  // On a connected upstream: the PROXY header (in the clear, before any TLS, as
  // balancers send it), then the TLS handshake. "" or why the link cannot go on.
  awaitable<std::string> Secure() {
    std::error_code error;
    upstream_.set_option(Tcp::no_delay(true), error);
    if (plan_.sendProxy) {
      const std::vector<std::uint8_t> header = MakeProxyHeader(peer_, local_);
      co_await asio::async_write(upstream_, asio::buffer(header), redirect_error(use_awaitable, error));
      if (error) co_return "upstream: " + SocketEndReason(error);
    }
#ifdef ZUNQ_HAVE_TLS
    if (!plan_.tls) co_return std::string();
    tls_.emplace(upstream_, plan_.tls->context());
    if (!plan_.tls->Prepare(*tls_)) co_return "upstream: TLS: cannot use the server name " + plan_.tls->serverName();
    co_await tls_->async_handshake(asio::ssl::stream_base::client, redirect_error(use_awaitable, error));
    if (error && !connectLate_ && !ended_) co_return UpstreamTls::HandshakeFailure(error, *tls_);
#endif
    co_return std::string();
  }

  template <typename Buffers>
  awaitable<void> UpstreamWrite(const Buffers& buffers, std::error_code& error) {
#ifdef ZUNQ_HAVE_TLS
    if (tls_) {
      co_await asio::async_write(*tls_, buffers, redirect_error(use_awaitable, error));
      co_return;
    }
#endif
    co_await asio::async_write(upstream_, buffers, redirect_error(use_awaitable, error));
  }

  awaitable<std::size_t> UpstreamRead(std::span<std::uint8_t> area, std::error_code& error) {
    const asio::mutable_buffer buffer(area.data(), area.size());
#ifdef ZUNQ_HAVE_TLS
    if (tls_) co_return co_await tls_->async_read_some(buffer, redirect_error(use_awaitable, error));
#endif
    co_return co_await upstream_.async_read_some(buffer, redirect_error(use_awaitable, error));
  }

  static std::string Seconds(double seconds) {
    char text[32];
    std::snprintf(text, sizeof text, "%g s", seconds);
    return text;
  }

  awaitable<bool> SendReply() {
    WorkerPool::Worker& worker = core_.workers().at(worker_);
    const zunq::EncodeResult sent = connection_.SendReply(worker.codec, plan_.reply, replies_);
    if (sent.status != zunq::Status::Ok)
      co_return Refuse("reply not encoded: " + std::string(zunq::ToString(sent.status)));
    std::error_code error;
    co_await asio::async_write(socket_, asio::buffer(replies_.data(), sent.size), redirect_error(use_awaitable, error));
    if (error) co_return Refuse(SocketEndReason(error));
    co_return true;
  }

  // Either side's end closes both; the first reason given is the one logged.
  void End(const std::string& reason) {
    if (!reason.empty()) SetReason(reason);
    ended_ = true;
    std::error_code ignored;
    socket_.shutdown(Tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
    CloseOthers();
  }

  void CloseOthers() override {
    std::error_code ignored;
    connectTimer_.cancel();
    upstream_.shutdown(Tcp::socket::shutdown_both, ignored);
    upstream_.close(ignored);
  }

  const std::shared_ptr<const GatewayPlan> kept_;
  const GatewayPlan& plan_;
  zunq::Connection connection_;
  zunq::FrameReader reader_;
  Tcp::socket upstream_;
#ifdef ZUNQ_HAVE_TLS
  std::optional<TlsStream> tls_;  // over upstream_, under --upstream-tls
#endif
  asio::steady_timer connectTimer_;
  UpstreamEncoder encoder_;
  UntouchedBytes replies_;  // the connect reply, then the upstream pump's replies
  Tcp::endpoint peer_, local_, via_;
  bool accepted_ = false;  // the accept line is out
  bool check_ = false;     // a health check: counted, not logged
  bool refused_ = false;   // refused at the real source's per-peer limit
  bool ended_ = false;
  bool connecting_ = false;
  bool connectLate_ = false;
  BatchTurn* const turn_;  // null: one message at a time
  ClientPump fromClient_;
  UpstreamPump toClient_;
};

zunq::ConnectReply MakeReply(const ReplyOptions& options) {
  zunq::ConnectReply reply;
  reply.number1 = static_cast<std::uint8_t>(options.number1);
  reply.letter2 = options.letter2.front();
  reply.text3 = options.text3;
  reply.text4 = options.text4;
  reply.text5 = options.text5;
  reply.text6 = options.text6;
  return reply;
}

// The gateway's own state beside the settings: what every setting's links count on.
struct GatewayShared {
  BatchTurns turns;
  std::atomic<std::uint64_t> checks{0};
  UpstreamHealth health;
};

// What new links get from these options; resolves the upstream.
ServerCore::Setup GatewaySetup(const GatewayOptions& options, GatewayShared& shared) {
  const int mode = ParseSendingModeWord(options.mode);
  ServerCore::Setup setup{SettingsFrom(options.server), {}, {}};
  ServerSettings& settings = setup.settings;
  settings.mode = mode;
  settings.descriptorsPerConnection = 2;  // the client's socket and the upstream one
  // Behind a balancer every link comes from the balancer's address: the per-peer limit
  // counts the source that each PROXY header names.
  settings.peerFromProxy = options.acceptProxy;
  settings.kind = "gateway";
  settings.upstream = options.upstream;
  settings.logAccept = false;  // a session logs its accept with the client's real address
  auto plan = std::make_shared<GatewayPlan>();
  asio::io_context resolving;
  plan->upstream = Resolve(resolving, ParseHostPort(options.upstream, "--upstream"), "--upstream");
  plan->format = options.format == "length" ? UpstreamFormat::Length : UpstreamFormat::Json;
  plan->mode = settings.mode;
  plan->key = settings.key;
  plan->reply = MakeReply(options.reply);
  plan->acceptProxy = options.acceptProxy;
  plan->sendProxy = options.sendProxy;
  plan->connectTimeout = options.connectTimeout;
#ifdef ZUNQ_HAVE_TLS
  if (options.tls.enabled)
    plan->tls = std::make_unique<UpstreamTls>(options.tls, ParseHostPort(options.upstream, "--upstream").host,
                                              options.server.keyFile.force);
#else
  if (options.tls.enabled) throw ToolError(kNoTls);
#endif
  plan->checks = &shared.checks;
  plan->health = &shared.health;
  settings.stopFields = [&shared](Record& record) {
    record.number("health_checks", static_cast<long long>(shared.checks.load(std::memory_order_relaxed)));
  };
  setup.make = [plan, &shared](ServerCore& server, std::size_t worker, Tcp::socket socket,
                               std::uint64_t id) -> std::shared_ptr<Session> {
    return std::make_shared<GatewaySession>(server, worker, std::move(socket), id, plan, shared.turns.Of(worker));
  };
  setup.applied = [&shared, probe = UpstreamHealth::Probe{plan->upstream, options.upstreamCheckInterval,
                                                           options.connectTimeout, plan->sendProxy}] {
    shared.health.Retarget(probe);
  };
  return setup;
}

void AddGatewayOptions(CLI::App& command, GatewayOptions& options);

// --check-config: every problem of the settings, found without listening or connecting.
std::vector<std::string> CheckGateway(const GatewayOptions& options) {
  ConfigCheck check;
  ServiceCheck what = CheckFrom(options.server);
  what.upstreamOption = "--upstream";
  what.upstream = options.upstream;
  what.hasMode = true;
  what.mode = options.mode;
  CheckService(check, what);
  check.Run([&] { MakeReply(options.reply); });
  // The TLS files load as they would at start (CA, certificate, key and its owner rule);
  // nothing connects.
  if (options.tls.enabled)
    check.Run([&] {
#ifdef ZUNQ_HAVE_TLS
      const UpstreamTls tls(options.tls, ParseHostPort(options.upstream, "--upstream").host,
                            options.server.keyFile.force);
#else
      throw ToolError(kNoTls);
#endif
    });
  return check.problems();
}

int RunGateway(const GatewayOptions& options) {
  GatewayShared shared;
  ServerCore::Setup setup = GatewaySetup(options, shared);
  setup.applied();  // the probe takes this upstream
  ServerCore core(setup.settings, std::move(setup.make));
  shared.health.Report(core.metrics());
  core.Attach(shared.health);
  // --one-by-one chooses how the worker loops run: a restart's.
  core.OnReload([&shared, oneByOne = options.oneByOne] {
    GatewayOptions again;
    ParseAgain("gateway", [&again](CLI::App& command) { AddGatewayOptions(command, again); });
    again.oneByOne = oneByOne;
    return GatewaySetup(again, shared);
  });
  shared.turns.Start(core.workers(), options.oneByOne);
  return core.Run();
}

CLI::Validator MaxLength(std::size_t most) {
  return CLI::Validator(
      [most](std::string& text) {
        return text.size() <= most ? std::string() : "at most " + std::to_string(most) + " characters";
      },
      "", "length");
}

void AddReplyOptions(CLI::App& command, ReplyOptions& reply) {
  command.add_option("--reply-number1", reply.number1, "Connect reply: number1")
      ->type_name("N")
      ->check(CLI::Range(0, 255))
      ->capture_default_str();
  command.add_option("--reply-letter2", reply.letter2, "Connect reply: letter2 (one character)")
      ->type_name("C")
      ->check(CLI::Validator(
          [](std::string& text) { return text.size() == 1 ? std::string() : "exactly one character"; }, "", "letter"))
      ->capture_default_str();
  command.add_option("--reply-text3", reply.text3, "Connect reply: text3 (up to 2 characters)")
      ->type_name("TEXT")
      ->check(MaxLength(2))
      ->capture_default_str();
  command.add_option("--reply-text4", reply.text4, "Connect reply: text4 (up to 8 characters)")
      ->type_name("TEXT")
      ->check(MaxLength(8))
      ->capture_default_str();
  command.add_option("--reply-text5", reply.text5, "Connect reply: text5 (up to 8 characters)")
      ->type_name("TEXT")
      ->check(MaxLength(8))
      ->capture_default_str();
  command.add_option("--reply-text6", reply.text6, "Connect reply: text6 (up to 8 characters)")
      ->type_name("TEXT")
      ->check(MaxLength(8))
      ->capture_default_str();
}

void AddGatewayOptions(CLI::App& command, GatewayOptions& options) {
  AddServerOptions(command, options.server,
                   {"Address to listen on, e.g. 0.0.0.0:7000",
                    "Worker threads, each with a codec of its own (default: cores)",
                    "Close a link that carries no message either way for this long (0: never)",
                    "Log only the listen line and the shutdown"});
  command.add_option("--upstream", options.upstream, "The plain backend to connect each link to")
      ->type_name("HOST:PORT")
      ->required();
  command.add_option("--upstream-format", options.format, "How messages go upstream: json or length")
      ->type_name("FORMAT")
      ->check(CLI::IsMember({"json", "length"}))
      ->capture_default_str();
  AddModeOption(command, options.mode, "The ModeWord that connections must ask for");
  AddReplyOptions(command, options.reply);
  command.add_flag("--accept-proxy", options.acceptProxy,
                   "Every connection starts with a PROXY protocol v2 header (from a balancer)");
  command.add_flag("--send-proxy", options.sendProxy,
                   "Start each upstream connection with a PROXY protocol v2 header");
  command.add_flag("--one-by-one", options.oneByOne,
                   "Decode and encode each message on its own, not in batches across the links "
                   "that one turn of a worker's event loop has read (the unbatched path)");
  command.add_option("--connect-timeout", options.connectTimeout, "Give up on the upstream after this long")
      ->type_name("SECONDS")
      ->check(CLI::Range(0.001, 3600.0))
      ->capture_default_str();
  AddUpstreamCheckOption(command, options.upstreamCheckInterval);
  AddUpstreamTlsOptions(command, options.tls);
}

}  // namespace

Command AddGatewayCommand(CLI::App& app) {
  auto options = std::make_shared<GatewayOptions>();
  CLI::App* command =
      app.add_subcommand("gateway", "End each link here and pass its messages to a plain TCP upstream");
  command->footer(
      "For every client link: the connect exchange (the reply's items from --reply-*), one TCP\n"
      "connection to --upstream, the open event, then each text message upstream and each\n"
      "upstream message back as a text reply. Either side closing closes the other.\n"
      "--upstream-format json: one JSON object per line:\n"
      "  {\"event\":\"open\",\"peer\":\"ADDR:PORT\",\"mode\":M,\"request\":{...}} first, then\n"
      "  {\"text\":\"...\"} (or {\"text_hex\":\"...\"} when the text is not UTF-8) either way, and\n"
      "  {\"event\":\"close\"} from either side ends the link.\n"
      "--upstream-format length: a 4-byte big-endian length and the bytes, the open event first.\n"
      "Bad upstream input (a line over 65536 bytes, bad JSON, a text too long for a reply) closes\n"
      "that link with the reason. --accept-proxy takes the client's address from a PROXY protocol\n"
      "v2 header and refuses links without one; --send-proxy passes it upstream in the same form.\n"
      "A connection that closes before sending anything (a TCP health check) is counted in the\n"
      "stop line's health_checks and not logged. The log is that of serve, with peer the client's\n"
      "real address and via the balancer's.\n");
  AddGatewayOptions(*command, *options);
  AddConfigOptions(*command);
  return {command, [options] { return RunGateway(*options); }, [options] { return CheckGateway(*options); }};
}

}  // namespace zunq_tool
