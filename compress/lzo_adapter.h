// The compression adapter: the only place where data is compressed or expanded.
// The compressed form is the raw LZO1X stream of LZO's LZO1X-1 compressor, with no
// header of its own, ending in the end-of-stream marker 11 00 00.
#pragma once

#include <cstdint>
#include <span>

namespace zunq {

// Compresses input into output (capacity = output.size()).
// Returns the stream length; 0 when flag is not 1 (nothing done, output untouched);
// -1 when the capacity is below input.size() (output untouched), when LZO fails, or
// when the stream would not fit. Never writes past the capacity.
int CompressData(std::uint8_t flag, std::span<const std::uint8_t> input,
                 std::span<std::uint8_t> output) noexcept;

// Expands an LZO1X stream into output, bounds-checked on both sides.
// Returns the expanded length; 0 when flag is not 1; -1 for capacity below
// input.size(), a malformed or truncated stream, trailing bytes, a match before the
// start of output, output beyond the capacity, or an empty result.
int DecompressData(std::uint8_t flag, std::span<const std::uint8_t> input,
                   std::span<std::uint8_t> output) noexcept;

}  // namespace zunq
