// OpenSSL's standard DES on the same 8 KiB body as des_bench.cpp, as the yardstick for
// the engine: key setting alone, one key over all blocks, three keys (block j under
// key j mod 3, each key set once, as cipher kind 3 does).
#include <benchmark/benchmark.h>
#include <openssl/des.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <vector>

namespace {

constexpr int kBodySize = 8192;
constexpr int kBlocks = kBodySize / 8;

std::vector<std::uint8_t> Body() {
  std::vector<std::uint8_t> body(kBodySize);
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<std::uint8_t>(i * 131 + 7);
  return body;
}

// The bytes of key i of des_bench.cpp's key block.
void FillKey(DES_cblock& key, int i) {
  for (int b = 0; b < 8; ++b) key[b] = static_cast<unsigned char>(0x31 + (8 * i + b) * 17);
}

void EncryptBlocks(std::vector<std::uint8_t>& body, DES_key_schedule& schedule, int first,
                   int step) {
  for (int j = first; j < kBlocks; j += step) {
    auto* block = reinterpret_cast<DES_cblock*>(body.data() + 8 * j);
    DES_ecb_encrypt(block, block, &schedule, DES_ENCRYPT);
  }
}

void BM_OpenSsl_DesSetKeyUnchecked(benchmark::State& state) {
  DES_cblock key;
  FillKey(key, 0);
  DES_key_schedule schedule;
  for (auto _ : state) {
    key[0] = static_cast<unsigned char>(key[0] + 1);
    DES_set_key_unchecked(&key, &schedule);
    benchmark::DoNotOptimize(schedule);
  }
}
BENCHMARK(BM_OpenSsl_DesSetKeyUnchecked);

void BM_OpenSsl_OneKey8KiB(benchmark::State& state) {
  std::vector<std::uint8_t> body = Body();
  DES_cblock key;
  FillKey(key, 0);
  DES_key_schedule schedule;
  for (auto _ : state) {
    DES_set_key_unchecked(&key, &schedule);
    EncryptBlocks(body, schedule, 0, 1);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * kBodySize);
}
BENCHMARK(BM_OpenSsl_OneKey8KiB);

void BM_OpenSsl_ThreeKeys8KiB(benchmark::State& state) {
  std::vector<std::uint8_t> body = Body();
  std::array<DES_cblock, 3> keys;
  for (int i = 0; i < 3; ++i) FillKey(keys[static_cast<std::size_t>(i)], i);
  DES_key_schedule schedule;
  for (auto _ : state) {
    for (int i = 0; i < 3; ++i) {
      DES_set_key_unchecked(&keys[static_cast<std::size_t>(i)], &schedule);
      EncryptBlocks(body, schedule, i, 3);
    }
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * kBodySize);
}
BENCHMARK(BM_OpenSsl_ThreeKeys8KiB);

}  // namespace
