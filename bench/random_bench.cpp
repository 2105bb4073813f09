// Kind 1's next-key draws: 8 bytes from a codec context's random pool, against the
// system source asked for the same 8 bytes, and for 256 (a refill of a pool that
// hands out the system's bytes themselves: divide by 32 for a draw's share).
//   BM_RandomPool/8        a draw from the pool (ChaCha20 keystream)
//   BM_SystemRandom/<n>    n bytes straight from the system source
#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <vector>

#include "platform/random.h"

namespace {

void BM_RandomPool(benchmark::State& state) {
  zunq::platform::RandomPool pool;
  std::array<std::uint8_t, 8> out{};
  for (auto _ : state) {
    if (!pool.Fill(out)) state.SkipWithError("no random bytes");
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_RandomPool)->Arg(8);

void BM_SystemRandom(benchmark::State& state) {
  std::vector<std::uint8_t> out(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    if (!zunq::platform::FillRandom(out)) state.SkipWithError("no random bytes");
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_SystemRandom)->Arg(8)->Arg(256);

}  // namespace
