// The compression adapter in front of the LZO library.
//
// Both calls run the same steps: a flag other than 1 does nothing (result 0); a
// capacity below the input length is refused (-1), output untouched; then LZO's
// initialisation check, output bytes 0..inputLength-1
// set to zero, and the LZO1X-1 compressor or the bounds-safe LZO1X decompressor. Any
// LZO error, a stream that would not fit, or a result of 0 bytes gives -1.
//
// Two shortcuts keep the fixed cost of a call at LZO's own: the initialisation check
// runs once per process, and the zeroing covers only the bytes that LZO left unwritten,
// after it ran, which leaves output exactly as zeroing first would have.
#include "compress/lzo_adapter.h"

#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstring>

#ifdef ZUNQ_USE_MINILZO
#include "minilzo.h"
#else
#include <lzo/lzo1x.h>
#endif

namespace zunq {
namespace {

using Input = std::span<const std::uint8_t>;
using Output = std::span<std::uint8_t>;

// The inner steps report every failure as this; the public calls answer -1.
constexpr int kStepFailure = -5;
constexpr int kFailure = -1;

// Body data are counted in 16-bit length fields on the wire, so no packet hands in more
// than this. Larger inputs are compressed only when output can hold their worst case.
constexpr std::size_t kLargestScratchInput = CompressWork::kLargestScratchInput;

static_assert(LZO1X_1_MEM_COMPRESS <= CompressWork::kDictionaryBytes,
              "the dictionary holds LZO1X-1's work memory");
static_assert(alignof(lzo_align_t) <= 16, "the work areas are aligned for LZO");

// LZO wants a real address even for zero bytes.
const unsigned char* InputAddress(Input input) noexcept {
  static const unsigned char kNoBytes = 0;
  return input.empty() ? &kNoBytes : input.data();
}

// One lzo1x_1_compress call; output must hold WorstCaseStream(input.size()) bytes.
int CompressWithin(Input input, unsigned char* output, void* workArea) noexcept {
  lzo_uint produced = 0;
  const int status = lzo1x_1_compress(InputAddress(input), input.size(), output, &produced, workArea);
  return status == LZO_E_OK ? static_cast<int>(produced) : kStepFailure;
}

// LZO1X-1 stream of input into output, never written past output.size(): directly when
// the worst case fits, else through the scratch area, copying out only a result that
// fits.
int CompressStep(Input input, Output output, CompressWork& work) noexcept {
  if (output.size() >= WorstCaseStream(input.size()))
    return CompressWithin(input, output.data(), work.dictionary);
  if (input.size() > kLargestScratchInput) return kStepFailure;
  unsigned char* const scratch = work.scratch;
  const int produced = CompressWithin(input, scratch, work.dictionary);
  if (produced < 0 || static_cast<std::size_t>(produced) > output.size()) return kStepFailure;
  std::memcpy(output.data(), scratch, static_cast<std::size_t>(produced));
  return produced;
}

// Expands input into output. lzo1x_decompress_safe stops with an error before it would
// read past the input, write past the capacity or copy from before the output start;
// a stream that ends before the input does (LZO_E_INPUT_NOT_CONSUMED) fails too.
int DecompressStep(Input input, Output output) noexcept {
  unsigned char noRoom = 0;
  unsigned char* const target = output.empty() ? &noRoom : output.data();
  lzo_uint produced = output.size();
  const int status = lzo1x_decompress_safe(InputAddress(input), input.size(), target, &produced, nullptr);
  return status == LZO_E_OK ? static_cast<int>(produced) : kStepFailure;
}

// lzo_init() checks that the library agrees with the types and layout this code was
// compiled with. Its answer cannot change while the process runs, so it is asked once.
bool LzoReady() noexcept {
  static const bool ready = lzo_init() == LZO_E_OK;
  return ready;
}

// Output bytes produced..inputLength-1 (all of 0..inputLength-1 after a failure) to zero:
// what the zeroing of the first inputLength bytes before the LZO call leaves there.
void ZeroUnwritten(Output output, std::size_t inputLength, int produced) noexcept {
  const std::size_t written = produced > 0 ? static_cast<std::size_t>(produced) : 0;
  if (written < inputLength)
    std::fill(output.begin() + static_cast<std::ptrdiff_t>(written),
              output.begin() + static_cast<std::ptrdiff_t>(inputLength), std::uint8_t{0});
}

// The steps both calls share around their own step (step(input, output) -> produced
// length or kStepFailure).
template <typename Step>
int RunAdapter(std::uint8_t flag, Input input, Output output, Step step) noexcept {
  if (flag != 1) return 0;
  // Results are ints: room beyond INT_MAX is never used, so every length fits.
  output = output.first(std::min<std::size_t>(output.size(), INT_MAX));
  if (output.size() < input.size()) return kFailure;
  int produced = kStepFailure;
  if (LzoReady()) {
    produced = step(input, output);
    ZeroUnwritten(output, input.size(), produced);
  }
  return produced > 0 ? produced : kFailure;
}

}  // namespace

int CompressData(std::uint8_t flag, std::span<const std::uint8_t> input,
                 std::span<std::uint8_t> output, CompressWork& work) noexcept {
  return RunAdapter(flag, input, output,
                    [&work](Input in, Output out) noexcept { return CompressStep(in, out, work); });
}

int DecompressData(std::uint8_t flag, std::span<const std::uint8_t> input,
                   std::span<std::uint8_t> output) noexcept {
  return RunAdapter(flag, input, output, DecompressStep);
}

}  // namespace zunq
