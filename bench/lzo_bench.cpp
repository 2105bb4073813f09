// The compression adapter next to the LZO calls it wraps, on the same 8 KiB inputs:
// one phrase repeated, words in random order (compressible like prose), and random
// bytes, with the capacities the body pipeline passes
// (16384 to compress, 16382 to expand). The adapter adds the zeroing of
// the output bytes between the produced length and the input length; LzoInit measures
// the initialisation check that it asks only once.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <vector>

#ifdef ZUNQ_USE_MINILZO
#include "minilzo.h"
#else
#include <lzo/lzo1x.h>
#endif

#include "compress/lzo_adapter.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::size_t kInputSize = 8192;
constexpr std::size_t kCompressCapacity = 16384;
// Twice the input size less two bytes, so the 8192 bytes that each stream expands to always fit.
constexpr std::size_t kExpandCapacity = 16382;

// The values run 0, 1, 2 without gaps because the DenseRange registrations below step through them
// as benchmark arguments; a new kind belongs between the first and the last.
enum InputKind : std::int64_t { kRepeated, kWords, kRandom };

Bytes Repeated() {
  static const std::string kPhrase = "packet header body checksum cipher key frame stream ";
  Bytes out(kInputSize);
  // The phrase is 52 bytes long, so 8192 bytes hold it 157 times and end with its first 28 bytes.
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(kPhrase[i % kPhrase.size()]);
  return out;
}

Bytes Words() {
  static const char* const kVocabulary[] = {
      "the ",    "packet ", "of ",      "a ",       "header ", "carries ", "length ", "and ",
      "body ",   "with ",   "key ",     "message ", "to ",     "server ", "client ", "checksum ",
      "frame ",  "stream ", "cipher ",  "is ",      "in ",     "each ",   "data ",   "block ",
      "text, ",  "reply. ", "connect ", "mode ",    "type ",   "bytes ",  "which ",  "field "};
  // The seed is fixed and the standard defines this engine's output, so each run compresses the
  // same text.
  std::mt19937 engine(2024);
  Bytes out;
  while (out.size() < kInputSize) {
    const std::string word = kVocabulary[engine() % std::size(kVocabulary)];
    out.insert(out.end(), word.begin(), word.end());
  }
  // The last word may run past the end; the cut keeps the input at exactly kInputSize, which
  // Finish counts on.
  out.resize(kInputSize);
  return out;
}

Bytes Random() {
  std::mt19937 engine(12345);
  Bytes out(kInputSize);
  for (auto& b : out) b = static_cast<std::uint8_t>(engine());
  return out;
}

// The first call builds all three inputs and later calls return the same objects, so callers may
// keep the reference. The benchmarks call this ahead of their timed loops.
const Bytes& Input(std::int64_t which) {
  static const Bytes repeated = Repeated();
  static const Bytes words = Words();
  static const Bytes random = Random();
  return which == kRepeated ? repeated : which == kWords ? words : random;
}

const char* InputName(std::int64_t which) {
  return which == kRepeated ? "repeated phrase" : which == kWords ? "words" : "random";
}

struct RawLzo {
  RawLzo() { lzo_init(); }
  int Compress(const Bytes& in, std::uint8_t* out) {
    lzo_uint length = 0;
    lzo1x_1_compress(in.data(), in.size(), out, &length, workArea.data());
    return static_cast<int>(length);
  }
  // LZO1X_1_MEM_COMPRESS counts bytes; the extra element covers the remainder that the division
  // drops, and the element type gives the alignment LZO needs.
  std::vector<lzo_align_t> workArea = std::vector<lzo_align_t>(LZO1X_1_MEM_COMPRESS / sizeof(lzo_align_t) + 1);
};

// Cut to the produced length, since lzo1x_decompress_safe reports an error when input is left
// over. Both decompression benchmarks read streams made here, so they expand identical bytes.
Bytes Stream(const Bytes& in) {
  RawLzo lzo;
  Bytes out(kCompressCapacity);
  out.resize(static_cast<std::size_t>(lzo.Compress(in, out.data())));
  return out;
}

// Counts uncompressed bytes in both directions, so compression and expansion rates compare
// directly.
void Finish(benchmark::State& state, std::int64_t which) {
  state.SetLabel(InputName(which));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(kInputSize));
}

void BM_RawCompress(benchmark::State& state) {
  const Bytes& in = Input(state.range(0));
  RawLzo lzo;
  Bytes out(kCompressCapacity);
  for (auto _ : state) {
    benchmark::DoNotOptimize(lzo.Compress(in, out.data()));
    benchmark::ClobberMemory();
  }
  Finish(state, state.range(0));
}

void BM_AdapterCompress(benchmark::State& state) {
  const Bytes& in = Input(state.range(0));
  Bytes out(kCompressCapacity);
  // Allocated once outside the loop, so the timing holds no allocation of the work area.
  const auto work = std::make_unique<zunq::CompressWork>();
  for (auto _ : state) {
    benchmark::DoNotOptimize(zunq::CompressData(1, in, out, *work));
    benchmark::ClobberMemory();
  }
  Finish(state, state.range(0));
}

void BM_RawDecompress(benchmark::State& state) {
  const Bytes stream = Stream(Input(state.range(0)));
  Bytes out(kExpandCapacity);
  lzo_init();
  for (auto _ : state) {
    // Capacity on the way in, produced length on the way out: it must be set anew for each pass,
    // or the second would start with 8192 instead of 16382.
    lzo_uint length = out.size();
    benchmark::DoNotOptimize(lzo1x_decompress_safe(stream.data(), stream.size(), out.data(), &length, nullptr));
    benchmark::ClobberMemory();
  }
  Finish(state, state.range(0));
}

void BM_AdapterDecompress(benchmark::State& state) {
  const Bytes stream = Stream(Input(state.range(0)));
  Bytes out(kExpandCapacity);
  for (auto _ : state) {
    benchmark::DoNotOptimize(zunq::DecompressData(1, stream, out));
    benchmark::ClobberMemory();
  }
  Finish(state, state.range(0));
}

void BM_LzoInit(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(lzo_init());
}

// DenseRange includes both ends, so this runs once for each of the arguments 0, 1 and 2.
BENCHMARK(BM_RawCompress)->DenseRange(kRepeated, kRandom);
BENCHMARK(BM_AdapterCompress)->DenseRange(kRepeated, kRandom);
BENCHMARK(BM_RawDecompress)->DenseRange(kRepeated, kRandom);
BENCHMARK(BM_AdapterDecompress)->DenseRange(kRepeated, kRandom);
BENCHMARK(BM_LzoInit);

}  // namespace
