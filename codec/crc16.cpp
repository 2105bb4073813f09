// CRC-16/XMODEM: the bitwise rule, slicing by eight, and the choice between those and
// the carry-less multiply folds of crc16_pclmul.cpp.
#include "codec/crc16.h"

#include <array>
#include <cstddef>
#include <cstring>

#include "codec/crc16_variants.h"

namespace zunq {
namespace {

constexpr unsigned kPolynomial = 0x1021;

// One bit of the rule: shift the 16-bit register left, folding the polynomial in
// when a set bit leaves it.
constexpr unsigned ShiftBit(unsigned c) noexcept {
  return ((c & 0x8000) ? (c << 1) ^ kPolynomial : c << 1) & 0xFFFF;
}

// kSlices[k][b] is the register after feeding byte b and then k zero bytes into a zero
// register, that is b * x^(16 + 8k) mod P. kSlices[0] is the classic byte table.
using SliceTables = std::array<std::array<std::uint16_t, 256>, 8>;
constexpr SliceTables kSlices = [] {
  SliceTables t{};
  for (unsigned b = 0; b < 256; ++b) {
    unsigned c = b << 8;
    for (int bit = 0; bit < 8; ++bit) c = ShiftBit(c);
    t[0][b] = static_cast<std::uint16_t>(c);
  }
  for (std::size_t k = 1; k < t.size(); ++k)
    for (unsigned b = 0; b < 256; ++b) {
      const unsigned previous = t[k - 1][b];
      t[k][b] = static_cast<std::uint16_t>((previous << 8 & 0xFF00) ^ t[0][previous >> 8]);
    }
  return t;
}();

constexpr std::size_t kGroup = 8;

// Feeds k bytes (1..8) at p into register c with one read of kSlices per byte. The
// register meets only the first two bytes; the other reads do not wait for it. k is a
// constant, so that every group is straight-line code: a 14-byte header is two groups.
template <std::size_t k>
inline unsigned FeedGroup(unsigned c, const std::uint8_t* p) noexcept {
  if constexpr (k == 1) {
    return (c << 8 & 0xFF00) ^ kSlices[0][(c >> 8) ^ p[0]];
  } else {
    unsigned rest = 0;
    for (std::size_t i = 2; i < k; ++i) rest ^= kSlices[k - 1 - i][p[i]];
    return kSlices[k - 1][p[0] ^ (c >> 8)] ^ kSlices[k - 2][p[1] ^ (c & 0xFF)] ^ rest;
  }
}

// The last k < 8 bytes, as one group.
inline unsigned FeedRest(unsigned c, const std::uint8_t* p, std::size_t k) noexcept {
  switch (k) {
    case 1: return FeedGroup<1>(c, p);
    case 2: return FeedGroup<2>(c, p);
    case 3: return FeedGroup<3>(c, p);
    case 4: return FeedGroup<4>(c, p);
    case 5: return FeedGroup<5>(c, p);
    case 6: return FeedGroup<6>(c, p);
    case 7: return FeedGroup<7>(c, p);
    default: return c;
  }
}

template <bool kCopy>
std::uint16_t Slice8(unsigned c, std::span<const std::uint8_t> data, std::uint8_t* to) noexcept {
  const std::uint8_t* const p = data.data();
  const std::size_t n = data.size();
  std::size_t i = 0;
  for (; i + kGroup <= n; i += kGroup) {
    c = FeedGroup<kGroup>(c, p + i);
    if constexpr (kCopy) std::memcpy(to + i, p + i, kGroup);
  }
  if (i == n) return static_cast<std::uint16_t>(c);
  if constexpr (kCopy) std::memcpy(to + i, p + i, n - i);
  return static_cast<std::uint16_t>(FeedRest(c, p + i, n - i));
}

// Below this many bytes the fold's fixed cost (reducing 128 bits at the end) is more
// than slicing costs; headers (14 bytes) and small bodies stay on the table path.
constexpr std::size_t kFoldFrom = 64;

// The fastest implementation for long data that this processor runs, chosen once.
Crc16Kernel LongDataKernel() noexcept {
  static const Crc16Kernel chosen = []() -> Crc16Kernel {
#if ZUNQ_CRC16_HAVE_VPCLMUL
    if (Crc16VpclmulSupported()) return Crc16Vpclmul;
#endif
#if ZUNQ_CRC16_HAVE_PCLMUL
    if (Crc16PclmulSupported()) return Crc16Pclmul;
#endif
    return Crc16Slice8;
  }();
  return chosen;
}

}  // namespace

std::uint16_t Crc16Bitwise(std::span<const std::uint8_t> data) noexcept {
  unsigned c = 0;
  for (const std::uint8_t b : data) {
    c ^= static_cast<unsigned>(b) << 8;
    for (int bit = 0; bit < 8; ++bit) c = ShiftBit(c);
  }
  return static_cast<std::uint16_t>(c);
}

std::uint16_t Crc16Slice8(std::uint16_t crc, std::span<const std::uint8_t> data, std::uint8_t* to) noexcept {
  return to != nullptr ? Slice8<true>(crc, data, to) : Slice8<false>(crc, data, nullptr);
}

std::uint16_t Crc16Update(std::uint16_t crc, std::span<const std::uint8_t> data) noexcept {
  if (data.size() < kFoldFrom) return Slice8<false>(crc, data, nullptr);
  return LongDataKernel()(crc, data, nullptr);
}

std::uint16_t Crc16UpdateCopy(std::uint16_t crc, std::span<const std::uint8_t> data,
                                std::uint8_t* to) noexcept {
  if (data.size() < kFoldFrom) return Slice8<true>(crc, data, to);
  return LongDataKernel()(crc, data, to);
}

}  // namespace zunq
