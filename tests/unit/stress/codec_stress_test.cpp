// Concurrency of the C++ API: 16 threads, each with codecs, readers and connections of
// its own, open links under every ModeWord and both flows and talk over them at the
// same time. Nothing is shared between the threads, so the ThreadSanitizer build must
// find no race (the cipher tables' first use included: all threads start together),
// and every message must arrive intact with both ends' blocks in step.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "link_support.h"

namespace zunq::apitest {
namespace {

constexpr int kThreads = 16;
constexpr int kRounds = 40;

// The first failure of any thread, reported by the test's own thread.
class Failures {
 public:
  void Add(const std::string& what) {
    std::lock_guard<std::mutex> hold(mutex_);
    if (count_++ == 0) first_ = what;
  }
  int count() {
    std::lock_guard<std::mutex> hold(mutex_);
    return count_;
  }
  std::string first() {
    std::lock_guard<std::mutex> hold(mutex_);
    return first_;
  }

 private:
  std::mutex mutex_;
  int count_ = 0;
  std::string first_;
};

std::string Where(int mode, Flow flow, const std::string& what) {
  return "mode " + std::to_string(mode) + ", " + FlowName(flow) + ": " + what;
}

// One batch from one end to the other, every message checked on arrival.
bool Exchange(Link& link, Endpoint& from, std::mt19937& rng, std::string& fault) {
  const int mode = from.connection.modeWord();
  std::vector<std::string> batch;
  for (auto n = static_cast<unsigned>(1 + rng() % 3); n > 0; --n) {
    const auto pick = static_cast<unsigned>(rng() % 16);
    const std::size_t size = pick == 0 ? MaxTextSize(mode) : pick == 1 ? 0 : 1 + rng() % 1500;
    batch.push_back(MakeText(size, static_cast<unsigned>(rng()), rng() % 2 == 0));
    if (link.Send(from, batch.back()) != Status::Ok) return fault = "send failed", false;
  }
  Endpoint& to = link.PeerOf(from);
  for (const std::string& text : batch) {
    const Connection::Received got = link.Receive(to);
    if (got.result.status != Status::Ok) return fault = "receive: " + std::string(ToString(got.result.status)), false;
    if (to.Text(got) != text) return fault = "message did not arrive intact", false;
  }
  if (link.client.connection.keyBlock() != link.server.connection.keyBlock())
    return fault = "key blocks out of step", false;
  return true;
}

void Converse(unsigned seed, std::atomic<int>& waiting, Failures& failures) {
  std::mt19937 rng(seed);
  std::vector<Link> links;
  links.reserve(kModeWords.size() * 2);
  for (const int mode : kModeWords)
    for (const Flow flow : {Flow::SharedKey, Flow::DefaultKey})
      links.emplace_back(mode, flow, PatternKey(static_cast<std::uint8_t>(rng() | 1)));
  // Every thread makes its first packet at the same moment.
  waiting.fetch_sub(1);
  while (waiting.load() > 0) std::this_thread::yield();
  const auto fail = [&](std::size_t i, const std::string& fault) {
    failures.Add(Where(links[i].client.connection.modeWord(), i % 2 == 0 ? Flow::SharedKey : Flow::DefaultKey, fault));
  };
  for (std::size_t i = 0; i < links.size(); ++i) {
    if (const std::string fault = OpenLink(links[i]); !fault.empty()) return fail(i, fault);
  }
  for (int round = 0; round < kRounds; ++round) {
    for (std::size_t i = 0; i < links.size(); ++i) {
      std::string fault;
      if (!Exchange(links[i], links[i].client, rng, fault) || !Exchange(links[i], links[i].server, rng, fault))
        return fail(i, fault);
    }
  }
}

TEST(CodecStress, SixteenThreadsWithTheirOwnCodecsAndConnections) {
  Failures failures;
  std::atomic<int> waiting{kThreads};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back(Converse, static_cast<unsigned>(t + 1), std::ref(waiting), std::ref(failures));
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(failures.count(), 0) << failures.first();
}

// A batching worker, as a server's: its links' messages go out in one EncodeBatch and
// come in with one DecodeBatch each round, both ways, the batches big enough for the
// bitsliced per-lane-key engine. The per-lane-key dispatch, its engine choice and its
// tables are process-wide: all workers start together.
void ConverseInBatches(unsigned seed, std::atomic<int>& waiting, Failures& failures) {
  constexpr std::size_t kLinks = 48;
  std::mt19937 rng(seed);
  std::vector<KeyBlock> client, server;
  std::vector<int> modes;
  for (std::size_t l = 0; l < kLinks; ++l) {
    client.push_back(PatternKey(static_cast<std::uint8_t>(rng() | 1)));
    modes.push_back(kModeWords[l % kModeWords.size()]);
  }
  server = client;
  Codec clientCodec, serverCodec;
  std::vector<std::string> texts(kLinks);
  std::vector<Bytes> packets(kLinks, Bytes(kMaxPacket));
  std::vector<std::vector<char>> areas(kLinks, std::vector<char>(kTextCapacity));
  std::vector<EncodeJob> sends(kLinks);
  std::vector<DecodeJob> receives(kLinks);
  waiting.fetch_sub(1);
  while (waiting.load() > 0) std::this_thread::yield();
  for (int round = 0; round < kRounds; ++round) {
    for (const bool toServer : {true, false}) {
      for (std::size_t l = 0; l < kLinks; ++l) {
        texts[l] = MakeText(1 + rng() % 100, static_cast<unsigned>(rng()), rng() % 2 == 0);
        sends[l].modeWord = modes[l];
        sends[l].type = toServer ? kMsgText : kMsgTextReply;
        sends[l].key = toServer ? &client[l] : &server[l];
        sends[l].text = texts[l];
        sends[l].packet = packets[l];
      }
      (toServer ? clientCodec : serverCodec).EncodeBatch(sends);
      for (std::size_t l = 0; l < kLinks; ++l) {
        if (sends[l].result.status != Status::Ok) return failures.Add("batch send failed");
        receives[l].key = toServer ? &server[l] : &client[l];
        receives[l].received = std::span(packets[l]).first(sends[l].result.size);
        receives[l].text = CharsOf(areas[l]);
      }
      (toServer ? serverCodec : clientCodec).DecodeBatch(receives);
      for (std::size_t l = 0; l < kLinks; ++l) {
        if (receives[l].result.status != Status::Ok) return failures.Add("batch receive failed");
        if (std::string(areas[l].data(), receives[l].result.textSize) != texts[l])
          return failures.Add("batched message did not arrive intact");
      }
      if (client != server) return failures.Add("batched links out of step");
    }
  }
}

TEST(CodecStress, BatchingWorkersWithTheirOwnCodecs) {
  constexpr int kWorkers = 8;
  Failures failures;
  std::atomic<int> waiting{kWorkers};
  std::vector<std::thread> threads;
  for (int t = 0; t < kWorkers; ++t)
    threads.emplace_back(ConverseInBatches, static_cast<unsigned>(t + 101), std::ref(waiting), std::ref(failures));
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(failures.count(), 0) << failures.first();
}

}  // namespace
}  // namespace zunq::apitest
