// The copy floor that packet figures are compared with: memcpy of the sizes that the
// packet benchmarks carry, with the buffer offsets that a packet body sees.
//
// A body's data sit at packet offset 18 (16 header bytes, 2 checksum bytes), or 26
// under cipher kind 1 (8 more for the next key). Both areas here start on a page, as a
// host's text and packet areas often do, so "dst+18" is the encoder's payload copy
// with the destination 18 bytes ahead of the source modulo the page, and "src+18" the
// decoder's copy out. glibc's memcpy takes a string-move path for large copies that on
// some processors is 20-30 times slower when the destination is 1..31 bytes ahead.
#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

namespace {

constexpr std::size_t kSizes[] = {16, 64, 1024, 8192};

struct Placement {
  const char* name;
  std::size_t sourceOffset;
  std::size_t destinationOffset;
};

constexpr Placement kPlacements[] = {
    {"aligned", 0, 0},   {"dst+1", 0, 1},    {"dst+18", 0, 18},
    {"dst+26", 0, 26},   {"src+18", 18, 0},  {"src+26", 26, 0},
};

// Two page-aligned areas with room for the largest size and offset.
struct alignas(4096) PageArea {
  std::uint8_t bytes[3 * 4096];
};

void BM_Memcpy(benchmark::State& state, std::size_t size, Placement placement) {
  static PageArea source;
  static PageArea destination;
  std::memset(source.bytes, 0x5A, sizeof source.bytes);
  std::uint8_t* const to = destination.bytes + placement.destinationOffset;
  const std::uint8_t* const from = source.bytes + placement.sourceOffset;
  for (auto _ : state) {
    std::size_t n = size;
    benchmark::DoNotOptimize(n);  // a size known only at run time, as in the library
    std::memcpy(to, from, n);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

const bool kRegistered = [] {
  for (const std::size_t size : kSizes)
    for (const Placement& placement : kPlacements)
      benchmark::RegisterBenchmark(
          ("BM_Memcpy/" + std::to_string(size) + "/" + placement.name).c_str(), BM_Memcpy, size,
          placement);
  return true;
}();

}  // namespace
