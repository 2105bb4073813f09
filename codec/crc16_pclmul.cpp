// CRC-16/XMODEM by carry-less multiplication, for x86 processors with PCLMULQDQ
// (16-byte blocks) or VPCLMULQDQ with AVX2 (two blocks per instruction).
//
// With no final XOR, the CRC of a message M continued from register c is
// (c * x^(8|M|) + M(x) * x^16) mod P, P = x^16 + x^12 + x^5 + 1, where the first
// byte's top bit is the highest power; so c is simply XORed onto the first two bytes.
// A 16-byte block loaded with its bytes reversed is exactly its polynomial in a
// 128-bit register (bit i holds x^i), so no bit reflection is needed.
//
// Folding keeps a 128-bit accumulator A congruent to the message read so far (mod P).
// Appending a block B gives A * x^128 + B; with A = H * x^64 + L that is congruent to
// H * (x^192 mod P) + L * (x^128 mod P) + B, two 64x16-bit carry-less products that
// fit in 128 bits again. Several accumulators, each folding over the blocks of the
// others, keep the multiplier busy; they are merged at the end, and the final 128
// bits and the last 0..15 bytes go through Crc16Slice8.
#include "codec/crc16_variants.h"

#if ZUNQ_CRC16_HAVE_PCLMUL

#include <immintrin.h>

#include <cstddef>

#define ZUNQ_TARGET_PCLMUL __attribute__((target("pclmul,sse4.1")))
#define ZUNQ_TARGET_VPCLMUL __attribute__((target("pclmul,sse4.1,avx2,vpclmulqdq")))

namespace zunq {
namespace {

constexpr std::size_t kBlockSize = 16;
constexpr std::size_t kLanes = 4;  // accumulators in flight: enough to cover the multiply's latency

// x^n mod P, worked out at compile time.
constexpr std::uint64_t XPowerModP(unsigned n) noexcept {
  std::uint64_t r = 1;
  for (unsigned i = 0; i < n; ++i) {
    r <<= 1;
    if (r & 0x10000) r ^= 0x11021;
  }
  return r;
}

// Multipliers that move an accumulator `bits` further along the message: the high
// 64 bits by x^(bits + 64), the low 64 bits by x^bits.
struct FoldDistance {
  long long high;
  long long low;
};
constexpr FoldDistance FoldBy(unsigned bits) noexcept {
  return {static_cast<long long>(XPowerModP(bits + 64)), static_cast<long long>(XPowerModP(bits))};
}

// floor(x^64 / P), of degree 48.
constexpr std::uint64_t BarrettQuotient() noexcept {
  std::uint64_t quotient = 0;
  std::uint64_t rest = 0;  // the dividend's bits taken so far, reduced: below x^16
  for (int bit = 64; bit >= 0; --bit) {
    rest = rest << 1 | (bit == 64 ? 1 : 0);
    if (rest & 0x10000) {
      rest ^= 0x11021;
      quotient |= std::uint64_t{1} << bit;
    }
  }
  return quotient;
}

// Named constants, so that every compiler works them out while compiling.
constexpr FoldDistance kOneBlock = FoldBy(8 * kBlockSize);
constexpr FoldDistance kFourBlocks = FoldBy(8 * kLanes * kBlockSize);
constexpr FoldDistance kOnePair = FoldBy(8 * 2 * kBlockSize);
constexpr FoldDistance kFourPairs = FoldBy(8 * kLanes * 2 * kBlockSize);
// Reduce's two folds: x^64 mod P (low: 128 to 80 bits) and x^48 mod P (high: 80 to 48
// bits); then its Barrett pair, floor(x^64 / P) (low) and P (high).
constexpr FoldDistance kReduceFolds = {static_cast<long long>(XPowerModP(48)), static_cast<long long>(XPowerModP(64))};
constexpr FoldDistance kBarrett = {0x11021, static_cast<long long>(BarrettQuotient())};

// The message being read, and where a copy of it goes when kCopy is set.
template <bool kCopy>
struct Stream {
  const std::uint8_t* from;
  std::uint8_t* to;
};

// ---- 128-bit accumulators ----

ZUNQ_TARGET_PCLMUL inline __m128i Constants(FoldDistance d) { return _mm_set_epi64x(d.high, d.low); }

ZUNQ_TARGET_PCLMUL inline __m128i ByteReversal() {
  return _mm_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
}

// The 16 bytes at offset i as a polynomial (byte i holds the highest powers), copied
// on the way when the stream copies.
template <bool kCopy>
ZUNQ_TARGET_PCLMUL inline __m128i TakeBlock(Stream<kCopy> s, std::size_t i) {
  const __m128i raw = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.from + i));
  if constexpr (kCopy) _mm_storeu_si128(reinterpret_cast<__m128i*>(s.to + i), raw);
  return _mm_shuffle_epi8(raw, ByteReversal());
}

// acc * x^distance + block, reduced to 128 bits (congruent mod P).
ZUNQ_TARGET_PCLMUL inline __m128i Fold(__m128i acc, __m128i constants, __m128i block) {
  const __m128i high = _mm_clmulepi64_si128(acc, constants, 0x11);
  const __m128i low = _mm_clmulepi64_si128(acc, constants, 0x00);
  return _mm_xor_si128(_mm_xor_si128(high, low), block);
}

// The register, as the top 16 bits of a block, to XOR onto the message's first block.
ZUNQ_TARGET_PCLMUL inline __m128i RegisterBlock(std::uint16_t crc) {
  return _mm_set_epi64x(static_cast<long long>(std::uint64_t{crc} << 48), 0);
}

// The register after the message whose polynomial is acc (acc * x^16 mod P), by
// Barrett reduction. acc is first folded down to C of degree below 48, congruent to it:
// 128 to 80 bits (the high half times x^64 mod P), then 80 to 48 (the top 32 bits times
// x^48 mod P). For D = C * x^16 of degree below 64, the quotient D / P is
// (C * floor(x^64 / P)) / x^48, with no remainder term over GF(2); and since D's low
// 16 bits are zero, the remainder is the low 16 bits of that quotient times P.
ZUNQ_TARGET_PCLMUL inline std::uint16_t Reduce(__m128i acc) {
  const __m128i low48 = _mm_set_epi64x(0, 0xFFFFFFFFFFFFLL);
  const __m128i b = _mm_xor_si128(_mm_clmulepi64_si128(acc, Constants(kReduceFolds), 0x01), _mm_move_epi64(acc));
  const __m128i c = _mm_xor_si128(_mm_clmulepi64_si128(_mm_srli_si128(b, 6), Constants(kReduceFolds), 0x10),
                                  _mm_and_si128(b, low48));
  const __m128i quotient = _mm_srli_si128(_mm_clmulepi64_si128(c, Constants(kBarrett), 0x00), 6);
  const __m128i product = _mm_clmulepi64_si128(quotient, Constants(kBarrett), 0x10);
  return static_cast<std::uint16_t>(_mm_cvtsi128_si32(product));
}

// Folds the whole blocks from offset i on into acc, reduces it to the register, and
// hands that and the last bytes to Crc16Slice8.
template <bool kCopy>
ZUNQ_TARGET_PCLMUL inline std::uint16_t Finish(__m128i acc, Stream<kCopy> s, std::size_t i, std::size_t n) {
  const __m128i oneBlock = Constants(kOneBlock);
  for (; i + kBlockSize <= n; i += kBlockSize) acc = Fold(acc, oneBlock, TakeBlock(s, i));
  return Crc16Slice8(Reduce(acc), {s.from + i, n - i}, kCopy ? s.to + i : nullptr);
}

template <bool kCopy>
ZUNQ_TARGET_PCLMUL std::uint16_t FoldBlocks(std::uint16_t crc, Stream<kCopy> s, std::size_t n) {
  constexpr std::size_t kStep = kLanes * kBlockSize;
  if (n < kStep) return Crc16Slice8(crc, {s.from, n}, kCopy ? s.to : nullptr);
  __m128i lane0 = _mm_xor_si128(TakeBlock(s, 0), RegisterBlock(crc));
  __m128i lane1 = TakeBlock(s, kBlockSize);
  __m128i lane2 = TakeBlock(s, 2 * kBlockSize);
  __m128i lane3 = TakeBlock(s, 3 * kBlockSize);
  const __m128i allLanes = Constants(kFourBlocks);
  std::size_t i = kStep;
  for (; i + kStep <= n; i += kStep) {
    lane0 = Fold(lane0, allLanes, TakeBlock(s, i));
    lane1 = Fold(lane1, allLanes, TakeBlock(s, i + kBlockSize));
    lane2 = Fold(lane2, allLanes, TakeBlock(s, i + 2 * kBlockSize));
    lane3 = Fold(lane3, allLanes, TakeBlock(s, i + 3 * kBlockSize));
  }
  const __m128i oneBlock = Constants(kOneBlock);
  return Finish(Fold(Fold(Fold(lane0, oneBlock, lane1), oneBlock, lane2), oneBlock, lane3), s, i, n);
}

// ---- 256-bit accumulators: two 128-bit ones side by side, the earlier block low ----

ZUNQ_TARGET_VPCLMUL inline __m256i WideConstants(FoldDistance d) {
  return _mm256_set_epi64x(d.high, d.low, d.high, d.low);
}

template <bool kCopy>
ZUNQ_TARGET_VPCLMUL inline __m256i TakeBlockPair(Stream<kCopy> s, std::size_t i) {
  const __m256i raw = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s.from + i));
  if constexpr (kCopy) _mm256_storeu_si256(reinterpret_cast<__m256i*>(s.to + i), raw);
  return _mm256_shuffle_epi8(raw, _mm256_broadcastsi128_si256(ByteReversal()));
}

ZUNQ_TARGET_VPCLMUL inline __m256i FoldPair(__m256i acc, __m256i constants, __m256i blocks) {
  const __m256i high = _mm256_clmulepi64_epi128(acc, constants, 0x11);
  const __m256i low = _mm256_clmulepi64_epi128(acc, constants, 0x00);
  return _mm256_xor_si256(_mm256_xor_si256(high, low), blocks);
}

// FoldBlocks on pairs of blocks. The two stay apart because a shared template would
// carry one target attribute for both widths, and the 128-bit fold must run without AVX2.
template <bool kCopy>
ZUNQ_TARGET_VPCLMUL std::uint16_t FoldBlockPairs(std::uint16_t crc, Stream<kCopy> s, std::size_t n) {
  constexpr std::size_t kPair = 2 * kBlockSize;
  constexpr std::size_t kStep = kLanes * kPair;
  if (n < kStep) return FoldBlocks(crc, s, n);
  __m256i lane0 = _mm256_xor_si256(TakeBlockPair(s, 0), _mm256_zextsi128_si256(RegisterBlock(crc)));
  __m256i lane1 = TakeBlockPair(s, kPair);
  __m256i lane2 = TakeBlockPair(s, 2 * kPair);
  __m256i lane3 = TakeBlockPair(s, 3 * kPair);
  const __m256i allLanes = WideConstants(kFourPairs);
  std::size_t i = kStep;
  for (; i + kStep <= n; i += kStep) {
    lane0 = FoldPair(lane0, allLanes, TakeBlockPair(s, i));
    lane1 = FoldPair(lane1, allLanes, TakeBlockPair(s, i + kPair));
    lane2 = FoldPair(lane2, allLanes, TakeBlockPair(s, i + 2 * kPair));
    lane3 = FoldPair(lane3, allLanes, TakeBlockPair(s, i + 3 * kPair));
  }
  const __m256i onePair = WideConstants(kOnePair);
  const __m256i merged = FoldPair(FoldPair(FoldPair(lane0, onePair, lane1), onePair, lane2), onePair, lane3);
  const __m128i acc = Fold(_mm256_castsi256_si128(merged), Constants(kOneBlock),
                           _mm256_extracti128_si256(merged, 1));
  return Finish(acc, s, i, n);
}

}  // namespace

bool Crc16PclmulSupported() noexcept {
  static const bool supported = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
  }();
  return supported;
}

std::uint16_t Crc16Pclmul(std::uint16_t crc, std::span<const std::uint8_t> data, std::uint8_t* to) noexcept {
  if (to != nullptr) return FoldBlocks(crc, Stream<true>{data.data(), to}, data.size());
  return FoldBlocks(crc, Stream<false>{data.data(), nullptr}, data.size());
}

#if ZUNQ_CRC16_HAVE_VPCLMUL
bool Crc16VpclmulSupported() noexcept {
  static const bool supported = [] {
    __builtin_cpu_init();
    return Crc16PclmulSupported() && __builtin_cpu_supports("avx2") &&
           __builtin_cpu_supports("vpclmulqdq");
  }();
  return supported;
}

std::uint16_t Crc16Vpclmul(std::uint16_t crc, std::span<const std::uint8_t> data, std::uint8_t* to) noexcept {
  if (to != nullptr) return FoldBlockPairs(crc, Stream<true>{data.data(), to}, data.size());
  return FoldBlockPairs(crc, Stream<false>{data.data(), nullptr}, data.size());
}
#endif  // ZUNQ_CRC16_HAVE_VPCLMUL

}  // namespace zunq

#endif  // ZUNQ_CRC16_HAVE_PCLMUL
