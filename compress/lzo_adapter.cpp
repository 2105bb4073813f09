// The compression adapter in front of the LZO library.
//
// Both calls run the same steps: a flag other than 1 does nothing (result 0); a
// capacity below the input length is refused (-1) before the lock, output untouched;
// then, under compressLock, LZO's initialisation check, output bytes 0..inputLength-1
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

#include "platform/lock.h"

namespace zunq {
namespace {

using Input = std::span<const std::uint8_t>;
using Output = std::span<std::uint8_t>;

// The locked steps report every failure as this; the public calls answer -1.
constexpr int kLockedFailure = -5;
constexpr int kFailure = -1;

// Longest LZO1X-1 stream for n input bytes (the bound LZO documents for LZO1X-1).
constexpr std::size_t WorstCaseStream(std::size_t n) noexcept { return n + n / 16 + 64 + 3; }

// Body data are counted in 16-bit length fields on the wire, so no packet hands in more
// than this. Larger inputs are compressed only when output can hold their worst case.
constexpr std::size_t kLargestScratchInput = 65535;

static_assert(sizeof(void*) != 8 || LZO1X_1_MEM_COMPRESS == 131072,
              "LZO1X-1 needs 128 KiB of work memory on a 64-bit build");

// LZO wants a real address even for zero bytes.
const unsigned char* InputAddress(Input input) noexcept {
  static const unsigned char kNoBytes = 0;
  return input.empty() ? &kNoBytes : input.data();
}

// One lzo1x_1_compress call; output must hold WorstCaseStream(input.size()) bytes.
int CompressWithin(Input input, unsigned char* output, void* workArea) noexcept {
  lzo_uint produced = 0;
  const int status = lzo1x_1_compress(InputAddress(input), input.size(), output, &produced, workArea);
  return status == LZO_E_OK ? static_cast<int>(produced) : kLockedFailure;
}

// The memory the compressor works in: its dictionary, whose content carries nothing
// from one call to the next, and the area a stream goes to when its worst case could
// overrun the caller's output.
using WorkArea = std::span<unsigned char, LZO1X_1_MEM_COMPRESS>;
using Scratch = std::span<unsigned char, WorstCaseStream(kLargestScratchInput)>;

// LZO1X-1 stream of input into output, never written past output.size(): directly when
// the worst case fits, else through scratch, copying out only a result that fits.
int CompressStep(Input input, Output output, WorkArea workArea, Scratch scratch) noexcept {
  if (output.size() >= WorstCaseStream(input.size()))
    return CompressWithin(input, output.data(), workArea.data());
  if (input.size() > kLargestScratchInput) return kLockedFailure;
  const int produced = CompressWithin(input, scratch.data(), workArea.data());
  if (produced < 0 || static_cast<std::size_t>(produced) > output.size()) return kLockedFailure;
  std::memcpy(output.data(), scratch.data(), static_cast<std::size_t>(produced));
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
  return status == LZO_E_OK ? static_cast<int>(produced) : kLockedFailure;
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
// length or kLockedFailure), which runs under compressLock.
template <typename Step>
int RunAdapter(std::uint8_t flag, Input input, Output output, Step step) noexcept {
  if (flag != 1) return 0;
  // Results are ints: room beyond INT_MAX is never used, so every length fits.
  output = output.first(std::min<std::size_t>(output.size(), INT_MAX));
  if (output.size() < input.size()) return kFailure;
  int produced = kLockedFailure;
  {
    platform::LockGuard guard(compressLock);
    if (LzoReady()) {
      produced = step(input, output);
      ZeroUnwritten(output, input.size(), produced);
    }
  }
  return produced > 0 ? produced : kFailure;
}

}  // namespace

int CompressData(std::uint8_t flag, std::span<const std::uint8_t> input,
                 std::span<std::uint8_t> output) noexcept {
  // The one work area of the process, and its scratch; used only under compressLock.
  alignas(lzo_align_t) static unsigned char lzoWorkArea[LZO1X_1_MEM_COMPRESS];
  alignas(lzo_align_t) static unsigned char lzoScratch[WorstCaseStream(kLargestScratchInput)];
  return RunAdapter(flag, input, output, [](Input in, Output out) noexcept {
    return CompressStep(in, out, lzoWorkArea, lzoScratch);
  });
}

int DecompressData(std::uint8_t flag, std::span<const std::uint8_t> input,
                   std::span<std::uint8_t> output) noexcept {
  return RunAdapter(flag, input, output, DecompressStep);
}

}  // namespace zunq
