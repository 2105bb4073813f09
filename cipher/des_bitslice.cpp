#include "cipher/des_bitslice.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "cipher/des_sbox_gates.h"
#include "cipher/des_tables.h"
#include "platform/wipe.h"

namespace zunq {
namespace {

// ---- Lanes ----
//
// A batch is 64 rows of Lanes, each Lanes a vector of 64-bit words (GCC/Clang vector
// extensions: the operators become SSE2 instructions, or AVX2 ones inside a function
// compiled for AVX2). Before transposing, row r holds blocks kWords * r .. kWords * r +
// kWords - 1 of the batch, each read as a little-endian 64-bit word, so the batch is
// the blocks packed one after the other. The transposition exchanges row and bit
// numbers within each word: afterwards bit r of word w of row p is bit p of block
// kWords * r + w.

using Lanes128 = std::uint64_t __attribute__((vector_size(16)));
using Lanes256 = std::uint64_t __attribute__((vector_size(32)));

// The same vector seen as 32-bit words, for broadcasting a 32-bit mask.
template <typename Lanes>
struct WordsOf;
template <>
struct WordsOf<Lanes128> {
  using Type = std::uint32_t __attribute__((vector_size(16)));
};
template <>
struct WordsOf<Lanes256> {
  using Type = std::uint32_t __attribute__((vector_size(32)));
};

constexpr int kRows = 64;
constexpr int kHalfRows = 32;

template <typename Lanes>
constexpr std::size_t kBatchBlocks = kRows * sizeof(Lanes) / kDesBlockSize;

template <typename Lanes>
using Batch = Lanes[kRows];

// ---- Where the round function reads and writes ----

// The row of bit b (0-based FIPS number) of a half, within the half's 32 rows: bit b of
// a block is bit 7 - b % 8 of its byte b / 8, i.e. bit b ^ 7 of the little-endian word.
constexpr int HalfRow(int b) { return b ^ 7; }

// E: input t (0..5) of S-box s (0..7) is bit 4s + t - 1 (mod 32) of the half.
constexpr int InputRow(int s, int t) { return HalfRow((4 * s + t + kHalfRows - 1) % kHalfRows); }

// P: output j (0..3, most significant first) of S-box s is bit 4s + j of the S-stage
// output, which P moves to the bit q of f with kP[q] = 4s + j + 1.
constexpr int OutputRow(int s, int j) {
  for (int q = 0; q < kHalfRows; ++q)
    if (des_tables::kP[static_cast<std::size_t>(q)] == 4 * s + j + 1) return HalfRow(q);
  return -1;
}

// ---- Subkeys as masks ----

constexpr int kSubkeyBits = 6 * kDesSboxes;

// Bit k (PC-2 order) of the subkey used in the i-th round run, 0 or all ones.
struct RoundMasks {
  std::array<std::array<std::uint32_t, kSubkeyBits>, kDesRounds> bit;
};

// The six masks of each 6-bit group value, first bit (0x20) first.
using GroupMasks = std::array<std::array<std::uint32_t, 6>, 64>;

constexpr GroupMasks BuildGroupMasks() {
  GroupMasks masks{};
  for (std::size_t v = 0; v < 64; ++v)
    for (std::size_t t = 0; t < 6; ++t) masks[v][t] = (v >> (5 - t) & 1) ? ~0u : 0u;
  return masks;
}

constexpr GroupMasks kGroupMasks = BuildGroupMasks();

// Decryption runs the subkeys from the last round's to the first's.
RoundMasks MasksOf(const KeySchedule& schedule, bool decrypt) noexcept {
  const SubkeyGroups groups = SubkeyGroupsOf(schedule);
  RoundMasks masks;
  for (std::size_t i = 0; i < kDesRounds; ++i) {
    const std::size_t n = decrypt ? kDesRounds - 1 - i : i;
    for (std::size_t g = 0; g < kDesSboxes; ++g)
      std::memcpy(&masks.bit[i][6 * g], kGroupMasks[groups[n][g]].data(), sizeof kGroupMasks[0]);
  }
  return masks;
}

// ---- Subkeys taken from per-lane keys ----

// Transposed like the blocks, a batch of keys holds key bit b (0-based FIPS number) of
// every lane in row HalfRow(b) of the 64: the row that bit k of the subkey of round n
// reads.
using KeyRows = std::array<std::array<std::uint8_t, kSubkeyBits>, kDesRounds>;

constexpr KeyRows BuildKeyRows() {
  KeyRows rows{};
  for (std::size_t n = 0; n < kDesRounds; ++n)
    for (std::size_t k = 0; k < kSubkeyBits; ++k)
      rows[n][k] = static_cast<std::uint8_t>(HalfRow(des_tables::SubkeySource(n, k) - 1));
  return rows;
}

constexpr KeyRows kKeyRows = BuildKeyRows();

// ---- Rounds ----

// One S-box of f(source) XORed into target: the six inputs keyed with their subkey bits.
template <int kBox, typename Lanes>
ZUNQ_LANES_INLINE void SboxStep(Lanes* target, const Lanes* source, const std::uint32_t* mask) {
  using Words = typename WordsOf<Lanes>::Type;
  const std::uint32_t* const m = mask + 6 * kBox;
  const Lanes x1 = source[InputRow(kBox, 0)] ^ (Lanes)(Words{} + m[0]);
  const Lanes x2 = source[InputRow(kBox, 1)] ^ (Lanes)(Words{} + m[1]);
  const Lanes x3 = source[InputRow(kBox, 2)] ^ (Lanes)(Words{} + m[2]);
  const Lanes x4 = source[InputRow(kBox, 3)] ^ (Lanes)(Words{} + m[3]);
  const Lanes x5 = source[InputRow(kBox, 4)] ^ (Lanes)(Words{} + m[4]);
  const Lanes x6 = source[InputRow(kBox, 5)] ^ (Lanes)(Words{} + m[5]);
  sbox_gates::Sbox<kBox>(x1, x2, x3, x4, x5, x6, target[OutputRow(kBox, 0)],
                         target[OutputRow(kBox, 1)], target[OutputRow(kBox, 2)],
                         target[OutputRow(kBox, 3)]);
}

// target ^= f(source) under the subkey masks of one round.
template <typename Lanes>
ZUNQ_LANES_INLINE void HalfRound(Lanes* target, const Lanes* source, const std::uint32_t* mask) {
  SboxStep<0>(target, source, mask);
  SboxStep<1>(target, source, mask);
  SboxStep<2>(target, source, mask);
  SboxStep<3>(target, source, mask);
  SboxStep<4>(target, source, mask);
  SboxStep<5>(target, source, mask);
  SboxStep<6>(target, source, mask);
  SboxStep<7>(target, source, mask);
}

// As the table engine: the halves' roles alternate instead of their being exchanged.
template <typename Lanes>
ZUNQ_LANES_INLINE void Rounds(Batch<Lanes>& rows, const RoundMasks& masks) {
  Lanes* const left = rows;
  Lanes* const right = rows + kHalfRows;
  for (std::size_t i = 0; i < kDesRounds; i += 2) {
    HalfRound(left, right, masks.bit[i].data());
    HalfRound(right, left, masks.bit[i + 1].data());
  }
}

// As SboxStep, each input keyed with the key row its subkey bit comes from.
template <int kBox, typename Lanes>
ZUNQ_LANES_INLINE void KeyedSboxStep(Lanes* target, const Lanes* source, const Lanes* keys,
                                     const std::uint8_t* row) {
  const std::uint8_t* const r = row + 6 * kBox;
  const Lanes x1 = source[InputRow(kBox, 0)] ^ keys[r[0]];
  const Lanes x2 = source[InputRow(kBox, 1)] ^ keys[r[1]];
  const Lanes x3 = source[InputRow(kBox, 2)] ^ keys[r[2]];
  const Lanes x4 = source[InputRow(kBox, 3)] ^ keys[r[3]];
  const Lanes x5 = source[InputRow(kBox, 4)] ^ keys[r[4]];
  const Lanes x6 = source[InputRow(kBox, 5)] ^ keys[r[5]];
  sbox_gates::Sbox<kBox>(x1, x2, x3, x4, x5, x6, target[OutputRow(kBox, 0)],
                         target[OutputRow(kBox, 1)], target[OutputRow(kBox, 2)],
                         target[OutputRow(kBox, 3)]);
}

template <typename Lanes>
ZUNQ_LANES_INLINE void KeyedHalfRound(Lanes* target, const Lanes* source, const Lanes* keys,
                                      const std::uint8_t* row) {
  KeyedSboxStep<0>(target, source, keys, row);
  KeyedSboxStep<1>(target, source, keys, row);
  KeyedSboxStep<2>(target, source, keys, row);
  KeyedSboxStep<3>(target, source, keys, row);
  KeyedSboxStep<4>(target, source, keys, row);
  KeyedSboxStep<5>(target, source, keys, row);
  KeyedSboxStep<6>(target, source, keys, row);
  KeyedSboxStep<7>(target, source, keys, row);
}

// Decryption reads the rounds' key rows from the last round's to the first's.
template <typename Lanes>
ZUNQ_LANES_INLINE void KeyedRounds(Batch<Lanes>& rows, const Batch<Lanes>& keys, bool decrypt) {
  Lanes* const left = rows;
  Lanes* const right = rows + kHalfRows;
  for (std::size_t i = 0; i < kDesRounds; i += 2) {
    const std::size_t first = decrypt ? kDesRounds - 1 - i : i;
    const std::size_t second = decrypt ? kDesRounds - 2 - i : i + 1;
    KeyedHalfRound(left, right, keys, kKeyRows[first].data());
    KeyedHalfRound(right, left, keys, kKeyRows[second].data());
  }
}

// ---- Transposition ----

// The bits at positions p with (p & kShift) == 0.
constexpr std::uint64_t LowPositions(int shift) {
  std::uint64_t mask = 0;
  for (int p = 0; p < 64; ++p)
    if ((p & shift) == 0) mask |= std::uint64_t{1} << p;
  return mask;
}

// Exchanges bit p + kShift of low with bit p of high, for the p of LowPositions: with
// low and high kShift rows apart, this exchanges bit kShift of the row and bit numbers.
template <int kShift, typename Lanes>
ZUNQ_LANES_INLINE void SwapBits(Lanes& low, Lanes& high) {
  const Lanes t = ((low >> kShift) ^ high) & LowPositions(kShift);
  high ^= t;
  low ^= t << kShift;
}

// Exchanges the three bits 4 * kStep, 2 * kStep, kStep of row and bit numbers among the
// eight rows first + kStep * i. kSwapHalves first exchanges the rows' halves 0..31
// and 32..63 (within a group of step 8 these are rows i and i + 4).
template <int kStep, bool kSwapHalves, typename Lanes>
ZUNQ_LANES_INLINE void TransposeGroup(Batch<Lanes>& rows, int first) {
  Lanes r[8];
  for (int i = 0; i < 8; ++i) r[i] = rows[first + kStep * (kSwapHalves ? (i + 4) % 8 : i)];
  for (int i = 0; i < 4; ++i) SwapBits<4 * kStep>(r[i], r[i + 4]);
  for (int i : {0, 1, 4, 5}) SwapBits<2 * kStep>(r[i], r[i + 2]);
  for (int i : {0, 2, 4, 6}) SwapBits<kStep>(r[i], r[i + 1]);
  for (int i = 0; i < 8; ++i) rows[first + kStep * i] = r[i];
}

// Transposes each word's 64 x 64 bit matrix in place: six exchanges, three in each pass
// over the rows, eight rows at a time.
template <bool kSwapHalves, typename Lanes>
ZUNQ_LANES_INLINE void Transpose(Batch<Lanes>& rows) {
  for (int first = 0; first < 8; ++first) TransposeGroup<8, kSwapHalves>(rows, first);
  for (int first = 0; first < kRows; first += 8) TransposeGroup<1, false>(rows, first);
}

// ---- Blocks in and out ----

// Packs count blocks into rows, zeros behind them.
template <typename Lanes>
ZUNQ_LANES_INLINE void Gather(Batch<Lanes>& rows, const std::uint8_t* first, std::size_t stride,
                              std::size_t count) {
  auto* const packed = reinterpret_cast<std::uint8_t*>(rows);
  if (stride == kDesBlockSize) {
    std::memcpy(packed, first, count * kDesBlockSize);
  } else {
    for (std::size_t b = 0; b < count; ++b)
      std::memcpy(packed + b * kDesBlockSize, first + b * stride, kDesBlockSize);
  }
  std::memset(packed + count * kDesBlockSize, 0, (kBatchBlocks<Lanes> - count) * kDesBlockSize);
}

template <typename Lanes>
ZUNQ_LANES_INLINE void Scatter(const Batch<Lanes>& rows, std::uint8_t* first, std::size_t stride,
                               std::size_t count) {
  const auto* const packed = reinterpret_cast<const std::uint8_t*>(rows);
  if (stride == kDesBlockSize) {
    std::memcpy(first, packed, count * kDesBlockSize);
    return;
  }
  for (std::size_t b = 0; b < count; ++b)
    std::memcpy(first + b * stride, packed + b * kDesBlockSize, kDesBlockSize);
}

// count blocks at data, data + stride, ...: whole batches and one partial batch. The
// output of the rounds is the right half first, as the table engine stores it.
template <typename Lanes>
ZUNQ_LANES_INLINE void RunBatches(const RoundMasks& masks, std::uint8_t* data, std::size_t stride,
                                  std::size_t count) {
  Batch<Lanes> rows;
  for (std::size_t done = 0; done < count; done += kBatchBlocks<Lanes>) {
    const std::size_t n = std::min(kBatchBlocks<Lanes>, count - done);
    std::uint8_t* const first = data + done * stride;
    Gather(rows, first, stride, n);
    Transpose<false>(rows);
    Rounds(rows, masks);
    Transpose<true>(rows);
    Scatter(rows, first, stride, n);
  }
}

// Packs the blocks and the keys of count lanes into their rows, zeros behind: one pass
// over the lanes for both, as each lane's two addresses sit side by side.
template <typename Lanes>
ZUNQ_LANES_INLINE void GatherLanes(Batch<Lanes>& rows, Batch<Lanes>& keys, const KeyedBlock* lanes,
                                   std::size_t count) {
  auto* const packedBlocks = reinterpret_cast<std::uint8_t*>(rows);
  auto* const packedKeys = reinterpret_cast<std::uint8_t*>(keys);
#pragma GCC unroll 4
  for (std::size_t b = 0; b < count; ++b) {
    std::memcpy(packedBlocks + b * kDesBlockSize, lanes[b].block, kDesBlockSize);
    std::memcpy(packedKeys + b * kDesBlockSize, lanes[b].key, kDesBlockSize);
  }
  const std::size_t rest = (kBatchBlocks<Lanes> - count) * kDesBlockSize;
  std::memset(packedBlocks + count * kDesBlockSize, 0, rest);
  std::memset(packedKeys + count * kDesBlockSize, 0, rest);
}

template <typename Lanes>
ZUNQ_LANES_INLINE void ScatterLanes(const Batch<Lanes>& rows, const KeyedBlock* lanes,
                                    std::size_t count) {
  const auto* const packed = reinterpret_cast<const std::uint8_t*>(rows);
#pragma GCC unroll 4
  for (std::size_t b = 0; b < count; ++b)
    std::memcpy(lanes[b].block, packed + b * kDesBlockSize, kDesBlockSize);
}

// Whole batches of lanes and one partial batch; the keys are transposed with the blocks
// and wiped when all are done.
template <typename Lanes>
ZUNQ_LANES_INLINE void RunKeyedBatches(const KeyedBlock* lanes, std::size_t count, bool decrypt) {
  Batch<Lanes> rows;
  Batch<Lanes> keys;
  for (std::size_t done = 0; done < count; done += kBatchBlocks<Lanes>) {
    const std::size_t n = std::min(kBatchBlocks<Lanes>, count - done);
    GatherLanes(rows, keys, lanes + done, n);
    Transpose<false>(keys);
    Transpose<false>(rows);
    KeyedRounds(rows, keys, decrypt);
    Transpose<true>(rows);
    ScatterLanes(rows, lanes + done, n);
  }
  platform::SecureWipe(keys, sizeof keys);
}

void RunKeyedPortable(const KeyedBlock* lanes, std::size_t count, bool decrypt) noexcept {
  RunKeyedBatches<Lanes128>(lanes, count, decrypt);
}

void RunPortable(const RoundMasks& masks, std::uint8_t* data, std::size_t stride,
                 std::size_t count) noexcept {
  RunBatches<Lanes128>(masks, data, stride, count);
}

// GCC does not realign the stack for 32-byte vectors on 64-bit Windows, so a batch of
// AVX2 registers on the stack could be misaligned there: that build keeps to SSE2.
#if (defined(__x86_64__) || defined(__i386__)) && !defined(_WIN32)
constexpr bool kX86 = true;

__attribute__((target("avx2"))) void RunAvx2(const RoundMasks& masks, std::uint8_t* data,
                                             std::size_t stride, std::size_t count) noexcept {
  RunBatches<Lanes256>(masks, data, stride, count);
}

__attribute__((target("avx2"))) void RunKeyedAvx2(const KeyedBlock* lanes, std::size_t count,
                                                  bool decrypt) noexcept {
  RunKeyedBatches<Lanes256>(lanes, count, decrypt);
}

bool HasAvx2() noexcept {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2");
}
#else
constexpr bool kX86 = false;
void RunAvx2(const RoundMasks&, std::uint8_t*, std::size_t, std::size_t) noexcept {}
void RunKeyedAvx2(const KeyedBlock*, std::size_t, bool) noexcept {}
bool HasAvx2() noexcept { return false; }
#endif

// ---- Batch economics ----

// The smallest rest of blocks for which a padded batch beats the table engine, whose
// cost grows with every block while a batch costs the same for 1 block as for all.
// Measured on x86-64 (bench/des_bitslice_bench.cpp, BM_EnginesShortRun): the table
// engine takes about 36 ns a block, a batch about 1.5 us (AVX2) or 1.8 us (portable).
constexpr std::size_t kPortableMinRest = 50;
constexpr std::size_t kAvx2MinRest = 42;
// With a key for every lane the table engine also sets a key schedule for each change
// of key. Measured on x86-64 (BM_KeyedShortRun, messages of 10 blocks under keys of
// their own): the table engine takes about 62 ns a lane, a batch about 1.7 us (AVX2)
// or 1.85 us (portable), transposing the keys included.
constexpr std::size_t kKeyedPortableMinRest = 30;
constexpr std::size_t kKeyedAvx2MinRest = 28;

std::size_t BlockCount(std::span<const std::uint8_t> data, std::size_t stride) noexcept {
  if (stride < kDesBlockSize || data.size() < kDesBlockSize) return 0;
  return (data.size() - kDesBlockSize) / stride + 1;
}

void Run(BitsliceEngine engine, const KeySchedule& schedule, std::span<std::uint8_t> data,
         std::size_t stride, bool decrypt) noexcept {
  const std::size_t count = BlockCount(data, stride);
  if (count == 0) return;
  const RoundMasks masks = MasksOf(schedule, decrypt);
  // Never AVX2 instructions on a processor without them, whatever the caller asks.
  if (engine == BitsliceEngine::Avx2 && BitsliceSupported(engine))
    RunAvx2(masks, data.data(), stride, count);
  else
    RunPortable(masks, data.data(), stride, count);
}

void RunKeyed(BitsliceEngine engine, std::span<const KeyedBlock> lanes, bool decrypt) noexcept {
  if (lanes.empty()) return;
  if (engine == BitsliceEngine::Avx2 && BitsliceSupported(engine))
    RunKeyedAvx2(lanes.data(), lanes.size(), decrypt);
  else
    RunKeyedPortable(lanes.data(), lanes.size(), decrypt);
}

}  // namespace

bool BitsliceSupported(BitsliceEngine engine) noexcept {
  if (engine == BitsliceEngine::Portable) return true;
  static const bool avx2 = kX86 && HasAvx2();
  return avx2;
}

BitsliceEngine FastestBitslice() noexcept {
  static const BitsliceEngine fastest = BitsliceSupported(BitsliceEngine::Avx2)
                                            ? BitsliceEngine::Avx2
                                            : BitsliceEngine::Portable;
  return fastest;
}

std::size_t BitsliceBatchBlocks(BitsliceEngine engine) noexcept {
  return engine == BitsliceEngine::Avx2 ? kBatchBlocks<Lanes256> : kBatchBlocks<Lanes128>;
}

std::size_t BitslicedShare(BitsliceEngine engine, std::size_t count) noexcept {
  const std::size_t batch = BitsliceBatchBlocks(engine);
  const std::size_t minRest = engine == BitsliceEngine::Avx2 ? kAvx2MinRest : kPortableMinRest;
  const std::size_t rest = count % batch;
  return rest >= minRest ? count : count - rest;
}

std::size_t KeyedBitslicedShare(BitsliceEngine engine, std::size_t count) noexcept {
  const std::size_t batch = BitsliceBatchBlocks(engine);
  const std::size_t minRest = engine == BitsliceEngine::Avx2 ? kKeyedAvx2MinRest : kKeyedPortableMinRest;
  const std::size_t rest = count % batch;
  return rest >= minRest ? count : count - rest;
}

void BitsliceEncryptKeyed(BitsliceEngine engine, std::span<const KeyedBlock> lanes) noexcept {
  RunKeyed(engine, lanes, false);
}

void BitsliceDecryptKeyed(BitsliceEngine engine, std::span<const KeyedBlock> lanes) noexcept {
  RunKeyed(engine, lanes, true);
}

void BitsliceEncryptBlocks(BitsliceEngine engine, const KeySchedule& schedule,
                           std::span<std::uint8_t> data, std::size_t stride) noexcept {
  Run(engine, schedule, data, stride, false);
}

void BitsliceDecryptBlocks(BitsliceEngine engine, const KeySchedule& schedule,
                           std::span<std::uint8_t> data, std::size_t stride) noexcept {
  Run(engine, schedule, data, stride, true);
}

}  // namespace zunq
