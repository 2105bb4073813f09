// Messages per second over 1, 2, 4, 8 and nproc threads, each thread with a link of
// its own: through zunq::Codec (one per thread, no shared state) and through the C
// exports (which serialise every ZUNQ_Encode on one lock and every ZUNQ_Decode on
// another).
//
//   BM_Scaling/<api>/<ModeWord>/<size>/real_time/threads:<n>
//     api   codec or exports
//     one iteration: one text message encoded, then decoded by the other end
//
// Each thread holds two key blocks that start equal, one per end, so a cipher kind 1
// link rolls key 0 at both ends per message and stays in step without a connect
// exchange. The payload is random bytes 1..255 (a text argument of the exports ends at
// its first zero byte), so compression, were it on, would not change the work. Wall
// time (UseRealTime) is what thread scaling is about: items_per_second is the
// messages of all threads together per second.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "ZUNQEncode64.h"
#include "zunq/codec.hpp"

namespace {

constexpr std::uint32_t kMask = 0x5EC0DE17;

struct Message {
  int modeWord;
  std::size_t size;
};
// Kind 1 with a short message (the key schedule per message dominates) and kind 2
// with a 4 KiB one (the block engine dominates).
constexpr Message kMessages[] = {{1001, 64}, {1002, 4096}};

std::string RandomPayload(std::size_t size, unsigned seed) {
  std::mt19937 random(seed);
  std::string text(size, '\0');
  for (char& c : text) c = static_cast<char>(1 + random() % 255);
  return text;
}

// A stored-form key block whose first byte is not zero (a zero first byte would make
// the decoder take the built-in block), different per thread.
zunq::KeyBlock StartKey(int thread) {
  zunq::KeyBlock key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(0x3C + 29 * i + 7 * thread);
  key[0] |= 0x01;
  return key;
}

// One thread's link: both ends' key blocks and the areas of one message.
struct Link {
  Link(const Message& message, int thread)
      : payload(RandomPayload(message.size, 11 + static_cast<unsigned>(thread))),
        sender(StartKey(thread)), receiver(sender) {}

  std::string payload;
  zunq::KeyBlock sender;
  zunq::KeyBlock receiver;
  std::array<std::uint8_t, zunq::kMaxPacket> packet{};
  std::array<char, zunq::kTextCapacity> text{};
};

// One message through a Codec; false when it did not come back whole.
bool CodecRoundTrip(zunq::Codec& codec, const Message& message, Link& link) {
  const zunq::EncodeResult sent =
      codec.Encode(message.modeWord, kMask, zunq::kMsgText, link.sender, link.payload, link.packet);
  if (sent.status != zunq::Status::Ok) return false;
  const zunq::DecodeResult got =
      codec.Decode(link.receiver, std::span<std::uint8_t>(link.packet.data(), sent.size), link.text);
  return got.status == zunq::Status::Ok && got.textSize == link.payload.size();
}

// The same through ZUNQ_Encode and ZUNQ_Decode.
bool ExportsRoundTrip(const Message& message, Link& link) {
  const int n = ZUNQ_Encode(message.modeWord, static_cast<int>(kMask), MSG_TEXT, link.sender.data(),
                            link.packet.data(), link.payload.c_str());
  if (n <= 0) return false;
  int mode = 0, mask = 0, length = n;
  unsigned char type = 0;
  const int r = ZUNQ_Decode(&mode, &mask, &type, link.receiver.data(), link.text.data(), link.packet.data(),
                            &length);
  return r == static_cast<int>(link.payload.size()) && length == n;
}

void BM_ScalingCodec(benchmark::State& state, Message message) {
  zunq::Codec codec;
  const auto link = std::make_unique<Link>(message, state.thread_index());
  for (auto _ : state) {
    if (!CodecRoundTrip(codec, message, *link)) {
      state.SkipWithError("the message did not come back through zunq::Codec");
      break;
    }
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_ScalingExports(benchmark::State& state, Message message) {
  static const bool initialised = ZUNQ_Init();  // once; every thread waits for it
  if (!initialised) {
    state.SkipWithError("ZUNQ_Init failed");
    return;
  }
  const auto link = std::make_unique<Link>(message, state.thread_index());
  for (auto _ : state) {
    if (!ExportsRoundTrip(message, *link)) {
      state.SkipWithError("the message did not come back through the exports");
      break;
    }
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
}

// 1, 2, 4, 8 and the processor count, each once, in order.
std::vector<int> ThreadCounts() {
  std::vector<int> counts = {1, 2, 4, 8};
  const int processors = static_cast<int>(std::thread::hardware_concurrency());
  if (processors > 0) counts.push_back(processors);
  std::sort(counts.begin(), counts.end());
  counts.erase(std::unique(counts.begin(), counts.end()), counts.end());
  return counts;
}

const bool kRegistered = [] {
  using Function = void (*)(benchmark::State&, Message);
  const std::pair<const char*, Function> apis[] = {{"codec", BM_ScalingCodec}, {"exports", BM_ScalingExports}};
  for (const auto& [api, function] : apis) {
    for (const Message& message : kMessages) {
      const std::string name = std::string("BM_Scaling/") + api + "/" + std::to_string(message.modeWord) + "/" +
                               std::to_string(message.size);
      benchmark::internal::Benchmark* b = benchmark::RegisterBenchmark(name.c_str(), function, message);
      b->UseRealTime();
      for (const int threads : ThreadCounts()) b->Threads(threads);
    }
  }
  return true;
}();

}  // namespace
