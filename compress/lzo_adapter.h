// The compression adapter: the only place where data is compressed or expanded.
// The compressed form is the raw LZO1X stream of LZO's LZO1X-1 compressor, with no
// header of its own, ending in the end-of-stream marker 11 00 00.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace zunq {

// Longest LZO1X-1 stream for n input bytes (the bound LZO documents for LZO1X-1).
constexpr std::size_t WorstCaseStream(std::size_t n) noexcept { return n + n / 16 + 64 + 3; }

// The memory the compressor works in, owned by its caller (one per thread): the
// dictionary, whose content carries nothing from one call to the next, and the area a
// stream goes to when its worst case could overrun the caller's output.
struct CompressWork {
  static constexpr std::size_t kDictionaryBytes = 131072;  // LZO1X_1_MEM_COMPRESS, 64-bit
  static constexpr std::size_t kLargestScratchInput = 65535;  // 16-bit length fields
  alignas(16) unsigned char dictionary[kDictionaryBytes];
  alignas(16) unsigned char scratch[WorstCaseStream(kLargestScratchInput)];
};

// Compresses input into output (capacity = output.size()) in work, which no other
// call may use at the same time.
// Returns the stream length; 0 when flag is not 1 (nothing done, output untouched);
// -1 when the capacity is below input.size() (output untouched), when LZO fails, or
// when the stream would not fit. Never writes past the capacity.
int CompressData(std::uint8_t flag, std::span<const std::uint8_t> input,
                 std::span<std::uint8_t> output, CompressWork& work) noexcept;

// Expands an LZO1X stream into output, bounds-checked on both sides. Reentrant.
// Returns the expanded length; 0 when flag is not 1; -1 for capacity below
// input.size(), a malformed or truncated stream, trailing bytes, a match before the
// start of output, output beyond the capacity, or an empty result.
int DecompressData(std::uint8_t flag, std::span<const std::uint8_t> input,
                   std::span<std::uint8_t> output) noexcept;

}  // namespace zunq
