// The bitsliced engines next to the table engine on the bytes of des_bench.cpp and
// des_openssl_bench.cpp: an 8 KiB body under one key and under three keys laid out as
// cipher kind 3 does (block j under key j mod 3: stride 24 from offset 8 * i), and short
// runs of blocks, which show where a padded batch starts to beat the table engine.
// Engine argument: 0 portable, 1 AVX2 (skipped where the processor lacks it), 2 the
// table engine alone.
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

  void Encrypt(const KeySchedule& schedule, std::span<std::uint8_t> data, std::size_t stride) const {
    if (choice_ == kTableEngine)
      TableEncryptBlocks(table_, schedule, data, stride);
    else
      BitsliceEncryptBlocks(Engine(), schedule, data, stride);
  }

 private:
  BitsliceEngine Engine() const {
    return choice_ == 1 ? BitsliceEngine::kAvx2 : BitsliceEngine::kPortable;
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

// A short run of consecutive blocks under a key already set; range(1) blocks.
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
BENCHMARK(BM_EnginesShortRun)->ArgsProduct({{0, 1, 2}, {8, 16, 24, 32, 48, 64, 96, 128}});

}  // namespace
}  // namespace zunq
