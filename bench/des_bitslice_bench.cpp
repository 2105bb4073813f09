// The bitsliced engines next to the table engine on the bytes of des_bench.cpp and
// des_openssl_bench.cpp: an 8 KiB body under one key and under three keys laid out as
// cipher kind 3 does (block j under key j mod 3: stride 24 from offset 8 * i), and short
// runs of blocks, which show where a padded batch starts to beat the table engine.
// Engine argument: 0 portable, 1 AVX2 (skipped where the processor lacks it), 2 the
// table engine alone. The Keyed cases run the per-lane-key forms on lanes laid out as a
// batch of short messages: 10 blocks each, every message under a key of its own.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <vector>

#include "cipher/des_bitslice.h"
#include "cipher/des_engine.h"

namespace zunq {
namespace {

constexpr int kBodySize = 8192;
constexpr int kThreeKeys = 3;
constexpr int kTableEngine = 2;

std::vector<std::uint8_t> Body(std::size_t size) {
  std::vector<std::uint8_t> body(size);
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<std::uint8_t>(i * 131 + 7);
  return body;
}

// Key i of des_bench.cpp's key block.
std::array<std::uint8_t, kDesKeySize> KeyOf(int i) {
  std::array<std::uint8_t, kDesKeySize> key;
  for (std::size_t b = 0; b < key.size(); ++b)
    key[b] = static_cast<std::uint8_t>(0x31 + (8 * static_cast<std::size_t>(i) + b) * 17);
  return key;
}

// Runs one of the engines of the argument over the blocks at 0, stride, ... of data.
class Engines {
 public:
  explicit Engines(benchmark::State& state) : choice_(static_cast<int>(state.range(0))) {
    BuildSpTable(table_);
    if (choice_ != kTableEngine && !BitsliceSupported(Engine()))
      state.SkipWithError("this processor lacks AVX2");
  }

  void EncryptKeyed(std::span<const KeyedBlock> lanes) const {
    if (choice_ == kTableEngine)
      TableEncryptKeyed(table_, lanes);
    else
      BitsliceEncryptKeyed(Engine(), lanes);
  }

  void Encrypt(const KeySchedule& schedule, std::span<std::uint8_t> data, std::size_t stride) const {
    if (choice_ == kTableEngine)
      TableEncryptBlocks(table_, schedule, data, stride);
    else
      BitsliceEncryptBlocks(Engine(), schedule, data, stride);
  }

 private:
  BitsliceEngine Engine() const {
    return choice_ == 1 ? BitsliceEngine::Avx2 : BitsliceEngine::Portable;
  }

  int choice_;
  SpTable table_;
};

// Key setting and 1024 consecutive blocks; range(1) is the body's offset from an aligned
// address.
void BM_EnginesOneKey8KiB(benchmark::State& state) {
  const Engines engines(state);
  const auto offset = static_cast<std::size_t>(state.range(1));
  std::vector<std::uint8_t> area = Body(kBodySize + offset);
  const std::span<std::uint8_t> body(area.data() + offset, kBodySize);
  const auto key = KeyOf(0);
  KeySchedule schedule;
  for (auto _ : state) {
    DesSetKey(schedule, key);
    engines.Encrypt(schedule, body, kDesBlockSize);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * kBodySize);
}
BENCHMARK(BM_EnginesOneKey8KiB)->ArgsProduct({{0, 1, 2}, {0, 1, 4, 8, 16, 32, 64}});

void BM_EnginesThreeKeys8KiB(benchmark::State& state) {
  const Engines engines(state);
  std::vector<std::uint8_t> body = Body(kBodySize);
  KeySchedule schedule;
  for (auto _ : state) {
    for (int i = 0; i < kThreeKeys; ++i) {
      DesSetKey(schedule, KeyOf(i));
      engines.Encrypt(schedule, std::span(body).subspan(kDesBlockSize * static_cast<std::size_t>(i)),
                      kThreeKeys * kDesBlockSize);
    }
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * kBodySize);
}
BENCHMARK(BM_EnginesThreeKeys8KiB)->DenseRange(0, 2);

// A short run of consecutive blocks under a key already set; range(1) blocks (10: the
// body of a lone 64-byte kind-1 message).
void BM_EnginesShortRun(benchmark::State& state) {
  const Engines engines(state);
  const auto blocks = static_cast<std::size_t>(state.range(1));
  std::vector<std::uint8_t> body = Body(blocks * kDesBlockSize);
  KeySchedule schedule;
  DesSetKey(schedule, KeyOf(0));
  for (auto _ : state) {
    engines.Encrypt(schedule, body, kDesBlockSize);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(body.size()));
}
BENCHMARK(BM_EnginesShortRun)->ArgsProduct({{0, 1, 2}, {8, 10, 16, 24, 32, 48, 64, 96, 128}});

constexpr std::size_t kMessageBlocks = 10;

// count lanes over body, messages of kMessageBlocks blocks, message m under key m.
std::vector<KeyedBlock> MessageLanes(std::vector<std::uint8_t>& body,
                                     std::vector<std::array<std::uint8_t, kDesKeySize>>& keys,
                                     std::size_t count) {
  body = Body(count * kDesBlockSize);
  keys.clear();
  std::vector<KeyedBlock> lanes;
  for (std::size_t j = 0; j < count; ++j) {
    if (j % kMessageBlocks == 0) keys.push_back(KeyOf(static_cast<int>(keys.size())));
  }
  for (std::size_t j = 0; j < count; ++j)
    lanes.push_back({body.data() + j * kDesBlockSize, keys[j / kMessageBlocks].data()});
  return lanes;
}

// range(1) lanes, each message's key set anew in every run (the table engine sets one
// schedule a message; a bitsliced batch transposes the keys).
void BM_KeyedShortRun(benchmark::State& state) {
  const Engines engines(state);
  std::vector<std::uint8_t> body;
  std::vector<std::array<std::uint8_t, kDesKeySize>> keys;
  const std::vector<KeyedBlock> lanes = MessageLanes(body, keys, static_cast<std::size_t>(state.range(1)));
  for (auto _ : state) {
    engines.EncryptKeyed(lanes);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(body.size()));
}
BENCHMARK(BM_KeyedShortRun)->ArgsProduct({{0, 1, 2}, {10, 20, 24, 28, 32, 36, 40, 50, 64, 128, 256}});

// A whole batch with a key for every lane next to the same batch under one key: what
// the per-lane keys cost the bitsliced engines.
void BM_KeyedFullBatch(benchmark::State& state) {
  const Engines engines(state);
  const std::size_t count = state.range(0) == 1 ? 256 : 128;
  std::vector<std::uint8_t> body;
  std::vector<std::array<std::uint8_t, kDesKeySize>> keys;
  const std::vector<KeyedBlock> lanes = MessageLanes(body, keys, count);
  KeySchedule schedule;
  DesSetKey(schedule, KeyOf(0));
  const bool oneKey = state.range(1) == 1;
  for (auto _ : state) {
    if (oneKey)
      engines.Encrypt(schedule, body, kDesBlockSize);
    else
      engines.EncryptKeyed(lanes);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(body.size()));
}
BENCHMARK(BM_KeyedFullBatch)->ArgsProduct({{0, 1}, {0, 1}});

}  // namespace
}  // namespace zunq
