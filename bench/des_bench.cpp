// The block engine and the cipher kinds on an 8 KiB body, and the key setting that
// every packet pays. des_openssl_bench.cpp measures OpenSSL's DES on the same bytes.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <vector>

#include "cipher/cipher_kinds.h"
#include "cipher/des.h"
#include "cipher/des_engine.h"
#include "common/byte_order.h"

namespace zunq {
namespace {

constexpr int kBodySize = 8192;

std::vector<std::uint8_t> Body() {
  std::vector<std::uint8_t> body(kBodySize + 8);
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<std::uint8_t>(i * 131 + 7);
  return body;
}

std::array<std::uint8_t, kKeyBlockSize> KeyBlock() {
  std::array<std::uint8_t, kKeyBlockSize> block;
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<std::uint8_t>(0x31 + i * 17);
  return block;
}

void BM_DesSetKey(benchmark::State& state) {
  std::array<std::uint8_t, kDesKeySize> key = {1, 2, 3, 4, 5, 6, 7, 8};
  KeySchedule schedule;
  for (auto _ : state) {
    key[0] = static_cast<std::uint8_t>(key[0] + 1);
    DesSetKey(schedule, key);
    benchmark::DoNotOptimize(schedule);
  }
}
BENCHMARK(BM_DesSetKey);

// The bare engine: one key setting and 1024 consecutive blocks.
void BM_EngineOneKey8KiB(benchmark::State& state) {
  SpTable table;
  BuildSpTable(table);
  KeySchedule schedule;
  std::vector<std::uint8_t> body = Body();
  const auto keyBlock = KeyBlock();
  for (auto _ : state) {
    DesSetKey(schedule, DesKey(keyBlock.data(), kDesKeySize));
    DesEncryptBlocks(table, schedule, std::span(body.data(), kBodySize), kDesBlockSize);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * kBodySize);
}
BENCHMARK(BM_EngineOneKey8KiB);

// A whole cipher kind as the body pipeline calls it: lock, key setting(s), padding,
// mask and (kind 3) the 4-byte moves. Argument: the cipher kind.
void BM_EncryptBody8KiB(benchmark::State& state) {

  const auto kind = static_cast<std::uint8_t>(state.range(0));
  std::vector<std::uint8_t> body = Body();
  const auto keyBlock = KeyBlock();
  for (auto _ : state) {
    benchmark::DoNotOptimize(EncryptBody(kind, keyBlock, body, kBodySize, 0x5A3C0FF1));
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * kBodySize);
}
BENCHMARK(BM_EncryptBody8KiB)->Arg(1)->Arg(2)->Arg(3);

void BM_DecryptBody8KiB(benchmark::State& state) {

  const auto kind = static_cast<std::uint8_t>(state.range(0));
  std::vector<std::uint8_t> body = Body();
  const auto keyBlock = KeyBlock();
  const int length = EncryptBody(kind, keyBlock, body, kBodySize, 0x5A3C0FF1);
  for (auto _ : state) {
    // Deciphering kind 3 moves its data down over the length prefix: put it back.
    if (kind == 3) StoreLe32(body.data(), kBodySize);
    benchmark::DoNotOptimize(DecryptBody(kind, keyBlock, body, length, 0x5A3C0FF1));
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * kBodySize);
}
BENCHMARK(BM_DecryptBody8KiB)->Arg(1)->Arg(2)->Arg(3);

}  // namespace
}  // namespace zunq
