// zunq load: many links at once, each sending messages with up to K in flight and
// checking every reply against what it sent. With --raw it sends ready-made frames to a
// `zunq serve --raw-echo` server and compares the echoed bytes, the same load without
// the codec on either end. With --replay each link makes its frames and the replies it
// awaits once, after the connect exchange, then sends those and compares the replies
// byte for byte: the server does all its codec work, the load generator none.
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cinttypes>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <asio/experimental/awaitable_operators.hpp>
#include <CLI/CLI.hpp>

#include "cli/command.h"
#include "cli/config.h"
#include "net/common.h"
#include "net/link.h"

namespace zunq_tool {
namespace {

using asio::awaitable;
using asio::redirect_error;
using asio::use_awaitable;

constexpr int kMaxPipeline = 64;

struct LoadOptions {
  std::string connect;
  std::string mode = "1000";
  StartKeyOptions keyFile;
  int connections = 16;
  long long messages = 0;
  double duration = 0;
  int size = 64;
  int pipeline = 1;
  unsigned threads = 0;
  double timeout = 10;
  std::string replyPrefix;
  bool raw = false;
  bool replay = false;
  bool json = false;
};

// Latencies in nanoseconds, in buckets of 1/16 of a power of two: bounded memory,
// about 6% resolution.
class Histogram {
 public:
  void Add(std::uint64_t value) {
    ++counts_[Bucket(value)];
    ++count_;
    max_ = std::max(max_, value);
  }
  void Merge(const Histogram& other) {
    for (std::size_t i = 0; i < kBuckets; ++i) counts_[i] += other.counts_[i];
    count_ += other.count_;
    max_ = std::max(max_, other.max_);
  }
  // The upper bound of the bucket that holds the given fraction of the values.
  std::uint64_t Percentile(double fraction) const {
    if (count_ == 0) return 0;
    const auto rank = static_cast<std::uint64_t>(std::max(1.0, fraction * static_cast<double>(count_) + 0.5));
    std::uint64_t seen = 0;
    for (std::size_t i = 0; i < kBuckets; ++i) {
      seen += counts_[i];
      if (seen >= rank) return std::min(UpperBound(i), max_);
    }
    return max_;
  }
  std::uint64_t max() const noexcept { return max_; }

 private:
  static constexpr std::size_t kBuckets = 16 + 60 * 16;
  static std::size_t Bucket(std::uint64_t v) {
    if (v < 16) return static_cast<std::size_t>(v);
    const int shift = static_cast<int>(std::bit_width(v)) - 5;
    return 16 + static_cast<std::size_t>(shift) * 16 + ((v >> shift) & 15);
  }
  static std::uint64_t UpperBound(std::size_t i) {
    if (i < 16) return i;
    const std::size_t shift = (i - 16) / 16;
    return ((16 + (i - 16) % 16 + 1) << shift) - 1;
  }
  std::vector<std::uint64_t> counts_ = std::vector<std::uint64_t>(kBuckets);
  std::uint64_t count_ = 0;
  std::uint64_t max_ = 0;
};

// What a worker's links counted. The counters are read by the progress line while the
// links run; the histogram only after the workers have stopped.
struct Tally {
  std::atomic<std::uint64_t> sent{0}, answered{0}, wrong{0}, refused{0}, lost{0}, failedLinks{0};
  Histogram latency;
};

struct LoadPlan {
  std::vector<Tcp::endpoint> endpoints;
  int mode = 1000;
  std::optional<zunq::KeyBlock> key;
  std::size_t size = 64;
  std::size_t pipeline = 1;
  std::uint64_t messages = 0;          // per link; 0: until the end time
  Clock::time_point endTime;
  double timeout = 10;
  std::string replyPrefix;
  bool raw = false;
  bool replay = false;                 // frames and awaited replies made once per link
  std::atomic<bool> stop{false};       // SIGINT or SIGTERM: send nothing more
};

// The text of message n of a link: its number in front, then filler that compresses
// about as well as ordinary text does.
class Texts {
 public:
  Texts(std::size_t link, std::size_t size) : base_(size, ' ') {
    static constexpr char kWords[] = "the quick brown fox jumps over a lazy dog; pack my box with five dozen jugs ";
    for (std::size_t i = 0; i < size; ++i) base_[i] = kWords[(i * 7 + link * 13) % (sizeof kWords - 1)];
    link_ = link;
  }
  const std::string& Make(std::uint64_t n) {
    text_ = base_;
    char id[48];
    const int length = std::snprintf(id, sizeof id, "%zu:%" PRIu64 ":", link_, n);
    std::memcpy(text_.data(), id, std::min(text_.size(), static_cast<std::size_t>(length)));
    return text_;
  }

 private:
  std::string base_;
  std::string text_;
  std::size_t link_ = 0;
};

// One link of the load: a writer that keeps up to K messages in flight, and a reader
// that checks the replies in order. Both run on the link's worker thread.
class LoadLink : public std::enable_shared_from_this<LoadLink> {
 public:
  LoadLink(WorkerPool::Worker& worker, Tally& tally, const LoadPlan& plan, std::size_t index,
           std::function<void()> done)
      : worker_(worker),
        tally_(tally),
        plan_(plan),
        link_(worker.context.get_executor(), OpenConnection(zunq::Role::Client, plan.mode, plan.key)),
        texts_(index, plan.size),
        index_(index),
        sentAt_(plan.pipeline),
        writerWake_(worker.context),
        readerWake_(worker.context),
        done_(std::move(done)) {}

  static void Start(const std::shared_ptr<LoadLink>& self) {
    asio::co_spawn(self->worker_.context, Run(self), asio::detached);
  }

 private:
  static awaitable<void> Run(std::shared_ptr<LoadLink> self) {
    std::string failure = co_await self->Open();
    if (failure.empty()) {
      self->progress_ = Clock::now();
      if (self->plan_.timeout > 0) asio::co_spawn(self->worker_.context, Watch(self), asio::detached);
      using namespace asio::experimental::awaitable_operators;
      co_await (self->Writer() && self->Reader());
      failure = self->failure_;
    }
    self->Finish(failure);
  }

  // Ends the link when replies are awaited and none has come for the time limit. The
  // reader only notes the time of each reply, so the timer is not reset per message.
  static awaitable<void> Watch(std::shared_ptr<LoadLink> self) {
    const auto limit = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(self->plan_.timeout));
    std::error_code error;
    while (!self->finished_) {
      self->link_.deadline.expires_at(self->progress_ + limit);
      co_await self->link_.deadline.async_wait(redirect_error(use_awaitable, error));
      if (self->finished_) break;
      if (self->inFlight_ == 0) {
        self->progress_ = Clock::now();
      } else if (Clock::now() - self->progress_ >= limit) {
        self->link_.timedOut = true;
        self->Fail("no reply in time");
        break;
      }
    }
  }

  awaitable<std::string> Open() {
    Arm(link_, plan_.timeout);
    std::string failure = co_await ConnectTo(link_, plan_.endpoints);
    if (failure.empty() && plan_.raw) PrepareFrames(plan_.key.value_or(zunq::KeyBlock{}));
    if (failure.empty() && !plan_.raw) {
      zunq::ConnectRequest request;
      request.text1 = "zunq-load";
      request.text2 = "localhost";
      request.moduleName = "ZUNQLOAD.DLL";
      request.text7 = "link-" + std::to_string(index_);
      Delivery replied;
      failure = co_await OpenLink(link_, worker_.codec, request, worker_.text, replied);
      if (failure.empty() && plan_.replay) PrepareFrames(link_.connection.keyBlock());
    }
    Disarm(link_);
    co_return failure;
  }

  bool MoreToSend() const {
    if (plan_.stop.load(std::memory_order_relaxed) || !failure_.empty()) return false;
    if (plan_.messages > 0) return next_ < plan_.messages;
    return Clock::now() < plan_.endTime;
  }

  awaitable<void> Writer() {
    std::vector<std::uint8_t> out(plan_.pipeline * zunq::kMaxPacket);
    std::error_code error;
    for (;;) {
      std::size_t used = 0;
      if (inFlight_ == 0) progress_ = Clock::now();
      while (inFlight_ < plan_.pipeline && MoreToSend()) {
        const std::size_t size = Encode(std::span(out).subspan(used));
        if (size == 0) co_return;
        used += size;
        sentAt_[next_ % plan_.pipeline] = Clock::now();
        ++next_;
        ++inFlight_;
        tally_.sent.fetch_add(1, std::memory_order_relaxed);
      }
      if (used > 0) {
        readerWake_.cancel();
        co_await asio::async_write(link_.socket, asio::buffer(out.data(), used), redirect_error(use_awaitable, error));
        if (error) co_return Fail(link_.timedOut ? "no reply in time" : "connection lost: " + error.message());
        continue;
      }
      if (!MoreToSend()) break;
      writerWake_.expires_at(Clock::time_point::max());
      co_await writerWake_.async_wait(redirect_error(use_awaitable, error));
    }
    writerDone_ = true;
    readerWake_.cancel();
  }

  // The next message into out: its packet size, or 0 after a failure.
  std::size_t Encode(std::span<std::uint8_t> out) {
    if (Prepared()) {
      const std::vector<std::uint8_t>& frame = frames_[next_ % frames_.size()];
      std::memcpy(out.data(), frame.data(), frame.size());
      return frame.size();
    }
    const zunq::EncodeResult sent = link_.connection.Send(worker_.codec, texts_.Make(next_), out);
    if (sent.status == zunq::Status::Ok) return sent.size;
    Fail("message not encoded: " + std::string(zunq::ToString(sent.status)));
    return 0;
  }

  awaitable<void> Reader() {
    std::error_code error;
    while (failure_.empty()) {
      if (inFlight_ == 0) {
        if (writerDone_) break;
        readerWake_.expires_at(Clock::time_point::max());
        co_await readerWake_.async_wait(redirect_error(use_awaitable, error));
        continue;
      }
      if (Prepared() ? !co_await ReadEcho() : !co_await ReadReply()) break;
      writerWake_.cancel();
    }
    writerWake_.cancel();
  }

  awaitable<bool> ReadReply() {
    const Delivery delivery = co_await ReceiveMessage(link_, worker_.codec, worker_.text);
    if (delivery.outcome == Delivery::Outcome::Failed) {
      Fail(delivery.reason);
      co_return false;
    }
    if (delivery.outcome == Delivery::Outcome::Refused) {
      Count(tally_.refused);
      co_return true;
    }
    const std::string_view got(worker_.text.data(), delivery.received.result.textSize);
    Count(got == Expected(answered_) ? tally_.answered : tally_.wrong);
    co_return true;
  }

  // The reply the server owes for message n: the text, or the prefix and the text, cut
  // to what a receiver accepts.
  std::string_view Expected(std::uint64_t n) {
    const std::string& text = texts_.Make(n);
    if (plan_.replyPrefix.empty()) return text;
    expected_.assign(plan_.replyPrefix).append(text);
    expected_.resize(std::min(expected_.size(), zunq::MaxTextSize(plan_.mode)));
    return expected_;
  }

  // Reads what has come back and compares every whole frame of it with the frame owed
  // in its place (the frame sent, or under --replay the reply made for it); false when
  // the link ended.
  awaitable<bool> ReadEcho() {
    const std::vector<std::vector<std::uint8_t>>& owed = plan_.replay ? replyFrames_ : frames_;
    std::error_code error;
    for (;;) {
      // Framed by each header's length, so that a reply of another length counts as
      // one wrong reply and the next still lines up.
      std::size_t at = 0;
      while (inFlight_ > 0 && echoUsed_ - at >= zunq::kHeaderSize) {
        const std::span<const std::uint8_t> rest(echo_.data() + at, echoUsed_ - at);
        const std::size_t length = zunq::FrameLength(rest);
        if (length > echo_.size()) {
          Fail("a reply frame claims " + std::to_string(length) + " bytes");
          co_return false;
        }
        if (rest.size() < length) break;
        const std::vector<std::uint8_t>& frame = owed[answered_ % owed.size()];
        const bool same = length == frame.size() && std::memcmp(rest.data(), frame.data(), length) == 0;
        Count(same ? tally_.answered : tally_.wrong);
        at += length;
      }
      if (at > 0) {
        std::memmove(echo_.data(), echo_.data() + at, echoUsed_ - at);
        echoUsed_ -= at;
        co_return true;
      }
      const std::size_t got = co_await link_.socket.async_read_some(
          asio::buffer(echo_.data() + echoUsed_, echo_.size() - echoUsed_), redirect_error(use_awaitable, error));
      if (error) {
        Fail(link_.timedOut               ? "no reply in time"
             : error == asio::error::eof ? "connection closed by the peer"
                                          : "connection lost: " + error.message());
        co_return false;
      }
      echoUsed_ += got;
    }
  }

  void Count(std::atomic<std::uint64_t>& counter) {
    progress_ = Clock::now();
    const auto took =
        std::chrono::duration_cast<std::chrono::nanoseconds>(progress_ - sentAt_[answered_ % plan_.pipeline]);
    tally_.latency.Add(static_cast<std::uint64_t>(std::max<std::int64_t>(0, took.count())));
    counter.fetch_add(1, std::memory_order_relaxed);
    ++answered_;
    --inFlight_;
  }

  // --raw and --replay send frames made once and compare what comes back byte for byte.
  bool Prepared() const { return plan_.raw || plan_.replay; }

  // A ring of distinct frames, made once, so that the load does no codec work per
  // message: under --raw from the start key (or zeros), the frames an echo returns;
  // under --replay from the link's key block after the exchange, and beside each the
  // reply that the server's encoder makes of it. A key that does not roll (cipher kinds
  // 0, 2 and 3, mask 0) makes the same bytes of the same text every time.
  void PrepareFrames(zunq::KeyBlock key) {
    zunq::KeyBlock replyKey = key;
    std::vector<std::uint8_t> packet(zunq::kMaxPacket);
    const auto make = [&](std::uint8_t type, zunq::KeyBlock& with, std::string_view text,
                          std::vector<std::vector<std::uint8_t>>& ring) {
      const zunq::EncodeResult made = worker_.codec.Encode(plan_.mode, 0, type, with, text, packet);
      if (made.status != zunq::Status::Ok) {
        Fail("frame not encoded: " + std::string(zunq::ToString(made.status)));
        return false;
      }
      ring.emplace_back(packet.begin(), packet.begin() + static_cast<std::ptrdiff_t>(made.size));
      return true;
    };
    for (std::size_t i = 0; i < plan_.pipeline + 1; ++i) {
      if (!make(zunq::kMsgText, key, texts_.Make(i), frames_)) return;
      if (plan_.replay && !make(zunq::kMsgTextReply, replyKey, Expected(i), replyFrames_)) return;
    }
    // Room for every frame in flight and more that a peer might send unasked.
    echo_.resize((plan_.pipeline + 1) * zunq::kMaxPacket);
  }

  void Fail(const std::string& why) {
    if (failure_.empty()) failure_ = why;
    std::error_code ignored;
    link_.socket.close(ignored);
    writerWake_.cancel();
    readerWake_.cancel();
  }

  void Finish(const std::string& failure) {
    finished_ = true;
    Disarm(link_);
    std::error_code ignored;
    link_.socket.close(ignored);
    if (!failure.empty()) {
      tally_.failedLinks.fetch_add(1, std::memory_order_relaxed);
      tally_.lost.fetch_add(inFlight_, std::memory_order_relaxed);
      if (firstFailures_.fetch_add(1) < 5) std::fprintf(stderr, "zunq: link %zu: %s\n", index_, failure.c_str());
    }
    done_();
  }

  WorkerPool::Worker& worker_;
  Tally& tally_;
  const LoadPlan& plan_;
  Link link_;
  Texts texts_;
  const std::size_t index_;
  std::vector<Clock::time_point> sentAt_;  // by message number modulo K
  // --raw and --replay: the frames sent in turn, and under --replay the replies owed.
  std::vector<std::vector<std::uint8_t>> frames_, replyFrames_;
  std::vector<std::uint8_t> echo_;  // bytes come back and not yet compared
  std::size_t echoUsed_ = 0;
  std::string expected_;
  asio::steady_timer writerWake_;
  asio::steady_timer readerWake_;
  std::function<void()> done_;
  std::uint64_t next_ = 0;      // messages sent
  std::uint64_t answered_ = 0;  // replies taken, whatever their verdict
  std::size_t inFlight_ = 0;
  bool writerDone_ = false;
  bool finished_ = false;
  Clock::time_point progress_;  // of the last reply, or when replies began to be awaited
  std::string failure_;
  static inline std::atomic<int> firstFailures_{0};
};

struct Totals {
  std::uint64_t sent = 0, answered = 0, wrong = 0, refused = 0, lost = 0, failedLinks = 0;
};

Totals Sum(const std::vector<Tally>& tallies) {
  Totals totals;
  for (const Tally& tally : tallies) {
    totals.sent += tally.sent.load(std::memory_order_relaxed);
    totals.answered += tally.answered.load(std::memory_order_relaxed);
    totals.wrong += tally.wrong.load(std::memory_order_relaxed);
    totals.refused += tally.refused.load(std::memory_order_relaxed);
    totals.lost += tally.lost.load(std::memory_order_relaxed);
    totals.failedLinks += tally.failedLinks.load(std::memory_order_relaxed);
  }
  return totals;
}

// One line on standard error, rewritten in place while the load runs on a terminal.
class ProgressLine {
 public:
  ProgressLine(asio::io_context& context, const std::vector<Tally>& tallies)
      : timer_(context), tallies_(tallies), shown_(isatty(STDERR_FILENO) != 0) {}
  void Start() {
    if (!shown_) return;
    last_ = Clock::now();
    Schedule();
  }
  void Stop() {
    timer_.cancel();
    if (shown_) std::fprintf(stderr, "\r\033[K");
  }

 private:
  void Schedule() {
    timer_.expires_after(std::chrono::milliseconds(500));
    timer_.async_wait([this](const std::error_code& error) {
      if (error) return;
      Show();
      Schedule();
    });
  }
  void Show() {
    const Totals totals = Sum(tallies_);
    const double seconds = SecondsSince(last_);
    last_ = Clock::now();
    const double rate = seconds > 0 ? static_cast<double>(totals.answered - lastAnswered_) / seconds : 0;
    lastAnswered_ = totals.answered;
    std::fprintf(stderr,
                 "\r\033[Kzunq load: sent %" PRIu64 "  answered %" PRIu64 "  wrong %" PRIu64 "  refused %" PRIu64
                 "  lost %" PRIu64 "  %.0f msg/s",
                 totals.sent, totals.answered, totals.wrong, totals.refused, totals.lost, rate);
    std::fflush(stderr);
  }

  asio::steady_timer timer_;
  const std::vector<Tally>& tallies_;
  const bool shown_;
  Clock::time_point last_;
  std::uint64_t lastAnswered_ = 0;
};

void PrintSummary(const LoadOptions& options, const LoadPlan& plan, const std::vector<Tally>& tallies,
                  double seconds) {
  const Totals totals = Sum(tallies);
  Histogram latency;
  for (const Tally& tally : tallies) latency.Merge(tally.latency);
  const auto micros = [](std::uint64_t nanos) { return static_cast<double>(nanos) / 1000.0; };
  Record record;
  record.number("connections", options.connections).word("load", plan.raw ? "raw" : plan.replay ? "replay" : "codec");
  record.number("mode", plan.mode).number("size", static_cast<long long>(plan.size));
  record.number("pipeline", static_cast<long long>(plan.pipeline));
  record.number("sent", static_cast<long long>(totals.sent)).number("answered", static_cast<long long>(totals.answered));
  record.number("wrong", static_cast<long long>(totals.wrong)).number("refused", static_cast<long long>(totals.refused));
  record.number("lost", static_cast<long long>(totals.lost));
  record.number("failed_connections", static_cast<long long>(totals.failedLinks));
  record.decimal("seconds", seconds, 3);
  record.decimal("msg_per_s", seconds > 0 ? static_cast<double>(totals.answered) / seconds : 0, 0);
  record.decimal("p50_us", micros(latency.Percentile(0.50)), 1).decimal("p99_us", micros(latency.Percentile(0.99)), 1);
  record.decimal("max_us", micros(latency.max()), 1);
  PrintRecord(record, options.json);
}

bool Clean(const std::vector<Tally>& tallies) {
  const Totals totals = Sum(tallies);
  return totals.wrong == 0 && totals.refused == 0 && totals.lost == 0 && totals.failedLinks == 0;
}

void MakePlan(const LoadOptions& options, asio::io_context& context, LoadPlan& plan) {
  plan.mode = ParseSendingModeWord(options.mode);
  plan.key = LoadStartKey(options.keyFile);
  plan.endpoints = Resolve(context, ParseHostPort(options.connect, "--connect"), "--connect");
  plan.raw = options.raw;
  plan.replay = options.replay;
  if (plan.replay && zunq::CipherKindOf(plan.mode) == 1)
    throw ToolError("--replay: cipher kind 1 rolls the key with every message, so no frame can be made ahead; "
                    "use a ModeWord of cipher kind 0, 2 or 3");
  plan.size = static_cast<std::size_t>(options.size);
  if (plan.size > zunq::MaxTextSize(plan.mode))
    throw ToolError("--size " + std::to_string(plan.size) + ": this ModeWord carries at most " +
                    std::to_string(zunq::MaxTextSize(plan.mode)) + " bytes");
  plan.pipeline = static_cast<std::size_t>(options.pipeline);
  if (zunq::CipherKindOf(plan.mode) == 1 && plan.pipeline > 1 && !plan.raw) {
    std::fprintf(stderr,
                 "zunq: cipher kind 1 rolls one key for both directions, so each message must be answered "
                 "before the next goes out: --pipeline %zu is clamped to 1\n",
                 plan.pipeline);
    plan.pipeline = 1;
  }
  plan.messages = options.duration > 0 ? 0 : static_cast<std::uint64_t>(options.messages > 0 ? options.messages : 100);
  plan.endTime = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(options.duration));
  plan.timeout = options.timeout;
  plan.replyPrefix = options.replyPrefix;
}

int RunLoad(const LoadOptions& options) {
  asio::io_context main(1);
  LoadPlan plan;
  MakePlan(options, main, plan);
  const unsigned threads =
      options.threads > 0 ? options.threads : std::min<unsigned>(ThreadCount(0), static_cast<unsigned>(options.connections));
  WorkerPool pool(threads);
  std::vector<Tally> tallies(threads);
#ifdef _WIN32
  asio::signal_set signals(main, SIGINT, SIGTERM, SIGBREAK);  // Ctrl-Break as well as Ctrl-C
#else
  asio::signal_set signals(main, SIGINT, SIGTERM);
#endif
  ProgressLine progress(main, tallies);
  std::atomic<int> remaining{options.connections};
  const auto done = [&] {
    if (remaining.fetch_sub(1) == 1) asio::post(main, [&] {
        std::error_code ignored;
        signals.cancel(ignored);
        progress.Stop();
      });
  };
  for (int i = 0; i < options.connections; ++i) {
    const std::size_t worker = static_cast<std::size_t>(i) % threads;
    LoadLink::Start(std::make_shared<LoadLink>(pool.at(worker), tallies[worker], plan, i, done));
  }
  signals.async_wait([&plan](const std::error_code& error, int) {
    if (!error) plan.stop.store(true, std::memory_order_relaxed);
  });
  const Clock::time_point start = Clock::now();
  progress.Start();
  pool.Start();
  main.run();
  pool.Join();
  PrintSummary(options, plan, tallies, SecondsSince(start));
  return Clean(tallies) ? kExitOk : kExitPacketFailure;
}

}  // namespace

Command AddLoadCommand(CLI::App& app) {
  auto options = std::make_shared<LoadOptions>();
  CLI::App* command = app.add_subcommand("load", "Load a server with many links and check every reply");
  command->footer(
      "Each link runs the connect exchange, then sends its messages with up to K in flight and\n"
      "checks each reply against what it sent. Under cipher kind 1 (1001, 1257) one key rolls for\n"
      "both directions, so each message must be answered before the next goes out: --pipeline is\n"
      "clamped to 1 there. The summary counts sent, answered, wrong, refused and lost messages\n"
      "and gives messages per second and latency p50, p99 and max; on a terminal a progress line\n"
      "is kept up to date. --raw sends ready-made frames to `zunq serve --raw-echo` and compares\n"
      "the echoed bytes. --replay (cipher kinds 0, 2 and 3) makes each link's frames and the\n"
      "replies it awaits once, after the connect exchange, and compares the replies byte for\n"
      "byte: the server does all its codec work and the load generator none, as under --raw.\n"
      "Exit status 0 only when nothing was wrong, refused or lost.\n");
  command->add_option("--connect", options->connect, "Server address, e.g. 127.0.0.1:7000")
      ->type_name("HOST:PORT")
      ->required();
  command->add_option("--connections", options->connections, "Links at once")
      ->type_name("C")
      ->check(CLI::Range(1, 100000))
      ->capture_default_str();
  CLI::Option* messages =
      command->add_option("--messages", options->messages, "Messages per link (default 100)")
          ->type_name("M")
          ->check(CLI::Range(1LL, 1000000000LL));
  command->add_option("--duration", options->duration, "Send for this long instead of a number of messages")
      ->type_name("SECONDS")
      ->check(CLI::Range(0.001, 86400.0))
      ->excludes(messages);
  command->add_option("--size", options->size, "Bytes of text per message")
      ->type_name("BYTES")
      ->check(CLI::Range(0, static_cast<int>(zunq::kMaxTextSize)))
      ->capture_default_str();
  AddModeOption(*command, options->mode, "The links' ModeWord");
  AddStartKeyOption(*command, options->keyFile);
  command->add_option("--pipeline", options->pipeline, "Messages in flight per link (1 under cipher kind 1)")
      ->type_name("K")
      ->check(CLI::Range(1, kMaxPipeline))
      ->capture_default_str();
  command->add_option("--threads", options->threads, "Client threads (default: cores, at most one per link)")
      ->type_name("N")
      ->check(CLI::Range(0, 256));
  command->add_option("--timeout", options->timeout, "A link fails when an awaited reply takes longer (0: never)")
      ->type_name("SECONDS")
      ->check(CLI::Range(0.0, 3600.0))
      ->capture_default_str();
  command->add_option("--reply-prefix", options->replyPrefix, "The prefix the server puts in front of replies")
      ->type_name("TEXT");
  CLI::Option* raw =
      command->add_flag("--raw", options->raw, "Send ready-made frames and compare the echo (for serve --raw-echo)");
  command->add_flag("--replay", options->replay, "Send frames made once per link and compare the replies byte for byte")
      ->excludes(raw);
  command->add_flag("--json", options->json, "Print the summary as one JSON object");
  AddConfigOptions(*command);
  return {command, [options] { return RunLoad(*options); }};
}

}  // namespace zunq_tool
