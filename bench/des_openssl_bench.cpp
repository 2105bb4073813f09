// OpenSSL's standard DES as the yardstick for the engine, on bodies of the sizes that
// packets carry (80 bytes: a 64-byte kind-1 message; 8 KiB: the largest body): key
// setting alone, one key over all blocks, three keys (block j under key j mod 3, each
// key set once, as cipher kind 3 does).
#include <benchmark/benchmark.h>
#include <openssl/des.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <vector>

namespace {

std::vector<std::uint8_t> Body(std::size_t size) {
  std::vector<std::uint8_t> body(size);
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<std::uint8_t>(i * 131 + 7);
  return body;
}

// The bytes of key i of des_bench.cpp's key block.
void FillKey(DES_cblock& key, int i) {
  for (int b = 0; b < 8; ++b) key[b] = static_cast<unsigned char>(0x31 + (8 * i + b) * 17);
}

void EncryptBlocks(std::vector<std::uint8_t>& body, DES_key_schedule& schedule, std::size_t first,
                   std::size_t step) {
  for (std::size_t j = first; j < body.size() / 8; j += step) {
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
BENCHMARK(BM_OpenSsl_DesSetKeyUnchecked)->Name("BM_OpenSslDes/SetKey");

void BM_OpenSsl_OneKey(benchmark::State& state) {
  std::vector<std::uint8_t> body = Body(static_cast<std::size_t>(state.range(0)));
  DES_cblock key;
  FillKey(key, 0);
  DES_key_schedule schedule;
  for (auto _ : state) {
    DES_set_key_unchecked(&key, &schedule);
    EncryptBlocks(body, schedule, 0, 1);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_OpenSsl_OneKey)->Name("BM_OpenSslDes/SetKeyEcb")->Arg(80)->Arg(8192);

void BM_OpenSsl_ThreeKeys(benchmark::State& state) {
  std::vector<std::uint8_t> body = Body(static_cast<std::size_t>(state.range(0)));
  std::array<DES_cblock, 3> keys;
  for (int i = 0; i < 3; ++i) FillKey(keys[static_cast<std::size_t>(i)], i);
  DES_key_schedule schedule;
  for (auto _ : state) {
    for (int i = 0; i < 3; ++i) {
      DES_set_key_unchecked(&keys[static_cast<std::size_t>(i)], &schedule);
      EncryptBlocks(body, schedule, static_cast<std::size_t>(i), 3);
    }
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_OpenSsl_ThreeKeys)->Name("BM_OpenSslDes/ThreeKeysEcb")->Arg(80)->Arg(8192);

}  // namespace
