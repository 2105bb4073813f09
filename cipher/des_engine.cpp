#include "cipher/des_engine.h"

#include "common/byte_order.h"

#include <bit>
#include <cstring>
#include <utility>

#include "cipher/des_bitslice.h"
#include "cipher/des_tables.h"
#include "platform/wipe.h"

namespace zunq {
namespace {

// Bit l % 8 of a byte, counted from the most significant.
constexpr std::array<std::uint8_t, 8> kByteBit = {0x80, 0x40, 0x20, 0x10, 0x08, 0x04, 0x02, 0x01};

using des_tables::kCumulativeRotation;
using des_tables::kP;
using des_tables::kPc1;
using des_tables::kPc2;
using des_tables::kSbox;
using des_tables::SubkeySource;

// ---- Key schedule ----

// Bit position of S-box group g (0-based) inside its schedule word; see KeySchedule.
constexpr int GroupShift(std::size_t g) { return 24 - 8 * static_cast<int>(g / 2); }

// Every subkey bit is one key bit, so the schedule of a key is the XOR of the
// schedules of its single bits (entry l: key bit l + 1 alone; parity bits give zero).
using SingleBitSchedules = std::array<KeySchedule, 8 * kDesKeySize>;

constexpr SingleBitSchedules BuildSingleBitSchedules() {
  SingleBitSchedules single{};
  for (std::size_t n = 0; n < kDesRounds; ++n) {
    for (std::size_t k = 0; k < 48; ++k) {
      const std::size_t g = k / 6;
      const auto bit = static_cast<std::uint32_t>(0x20 >> (k % 6)) << GroupShift(g);
      single[SubkeySource(n, k) - 1u].word[2 * n + g % 2] |= bit;
    }
  }
  return single;
}

constexpr SingleBitSchedules kSingleBitSchedules = BuildSingleBitSchedules();

// Precomputed per key piece: the high nibble of each key byte (16 values) and its bits
// 0x0e (8 values; the parity bit 0x01 is never used). 8 * (16 + 8) schedules of 128
// bytes: 24 KiB.
struct KeyPieceSchedules {
  std::array<std::array<KeySchedule, 16>, kDesKeySize> highNibble;
  std::array<std::array<KeySchedule, 8>, kDesKeySize> lowBits;
};

constexpr KeySchedule ScheduleOfSingleByte(std::size_t position, std::uint8_t value) {
  KeySchedule schedule{};
  for (std::size_t j = 0; j < 8; ++j) {
    if ((value & kByteBit[j]) == 0) continue;
    const KeySchedule& bit = kSingleBitSchedules[8 * position + j];
    for (std::size_t w = 0; w < schedule.word.size(); ++w) schedule.word[w] ^= bit.word[w];
  }
  return schedule;
}

constexpr KeyPieceSchedules BuildKeyPieceSchedules() {
  KeyPieceSchedules pieces{};
  for (std::size_t b = 0; b < kDesKeySize; ++b) {
    for (std::size_t v = 0; v < 16; ++v)
      pieces.highNibble[b][v] = ScheduleOfSingleByte(b, static_cast<std::uint8_t>(v << 4));
    for (std::size_t v = 0; v < 8; ++v)
      pieces.lowBits[b][v] = ScheduleOfSingleByte(b, static_cast<std::uint8_t>(v << 1));
  }
  return pieces;
}

constexpr KeyPieceSchedules kKeyPieces = BuildKeyPieceSchedules();

// Sixteen schedule bytes at a time: summing 16 schedules is 128 XORs of such lanes,
// which GCC and Clang keep in SSE registers.
using ScheduleLanes = std::uint64_t __attribute__((vector_size(16)));

inline ScheduleLanes LanesOf(const KeySchedule& schedule, std::size_t l) noexcept {
  ScheduleLanes lanes;
  std::memcpy(&lanes, reinterpret_cast<const unsigned char*>(schedule.word.data()) + l * sizeof lanes,
              sizeof lanes);
  return lanes;
}

bool KeyBit(DesKey key, int bitNumber) noexcept {
  const int l = bitNumber - 1;
  return (key[static_cast<std::size_t>(l / 8)] & kByteBit[static_cast<std::size_t>(l % 8)]) != 0;
}

// ---- Rounds ----

// The rounds keep both halves rotated right by kHalfTurn, the rotation that lines up
// the odd S-boxes' windows, and beside it, in the high 32 bits of a 64-bit word, the
// same half rotated left by 1 + kHalfTurn, which lines up the even ones. The table's
// outputs come in the same two forms (BuildSpTable), so the XOR that ends a round
// updates both, and a round needs no rotation at all; a block turns back when it is
// stored.
constexpr int kHalfTurn = 3;
constexpr int kEvenTurn = 1 + kHalfTurn;

using Half = std::uint64_t;

inline Half BothForms(std::uint32_t kept) noexcept {
  return static_cast<Half>(std::rotl(kept, kEvenTurn)) << 32 | kept;
}
inline Half LoadHalf(const std::uint8_t* p) noexcept { return BothForms(std::rotr(LoadBe32(p), kHalfTurn)); }
inline void StoreHalf(std::uint8_t* p, Half half) noexcept {
  StoreBe32(p, std::rotl(static_cast<std::uint32_t>(half), kHalfTurn));
}

// target ^= P(S(E(half) ^ subkey)), in both forms. E's eight overlapping 6-bit windows
// are, in the kept form, the bits 24..29, 16..21, 8..13, 0..5 (S-boxes 1, 3, 5, 7) and,
// in the even form, the same bits (S-boxes 2, 4, 6, 8). One XOR with the round's 64-bit
// subkey then gives all eight table indices, one per byte; the two bits above each
// window belong to its neighbours, and the table ignores them. P is inside the table;
// the eight outputs occupy disjoint bits.
inline void Round(const SpTable& table, Half& target, Half half, Half subkey) noexcept {
  const Half x = half ^ subkey;
  const auto& sp = table.entry;
  const auto odd = static_cast<std::uint32_t>(x), even = static_cast<std::uint32_t>(x >> 32);
  target ^= sp[6][odd & 0xff];
  target ^= sp[4][odd >> 8 & 0xff];
  target ^= sp[2][odd >> 16 & 0xff];
  target ^= sp[0][odd >> 24];
  target ^= sp[7][even & 0xff];
  target ^= sp[5][even >> 8 & 0xff];
  target ^= sp[3][even >> 16 & 0xff];
  target ^= sp[1][even >> 24];
}

// The subkey of round i: S-boxes 1, 3, 5, 7 in the low word, 2, 4, 6, 8 in the high one.
inline Half RoundKey(const KeySchedule& schedule, int i) noexcept {
  const auto n = static_cast<std::size_t>(2 * i);
  if constexpr (std::endian::native == std::endian::little) {
    Half subkey;  // one load instead of two
    std::memcpy(&subkey, &schedule.word[n], sizeof subkey);
    return subkey;
  }
  return static_cast<Half>(schedule.word[n + 1]) << 32 | schedule.word[n];
}

// kLanes independent blocks side by side, lane j's round i under subkey(j, i): one
// block's rounds form a serial chain whose every step waits for its table reads, so
// the rounds of the other lanes fill the gaps. Four or five lanes keep this processor's
// load and ALU ports busy; more run no faster.
//
// The 16 rounds run on left = bytes 0..3 and right = bytes 4..7 (deciphering is the
// same rounds under the reversed schedule, ReverseRounds); the halves are not exchanged
// between rounds (their roles alternate) but once at the end, when storing.
template <std::size_t kLanes, class Subkey>
inline void Blocks(const SpTable& table, Subkey subkey, const std::array<std::uint8_t*, kLanes>& blocks) noexcept {
  std::array<Half, kLanes> left, right;
  for (std::size_t j = 0; j < kLanes; ++j) {
    left[j] = LoadHalf(blocks[j]);
    right[j] = LoadHalf(blocks[j] + 4);
  }
  for (int i = 0; i < kDesRounds; i += 2) {
#pragma GCC unroll 8
    for (std::size_t j = 0; j < kLanes; ++j) Round(table, left[j], right[j], subkey(j, i));
#pragma GCC unroll 8
    for (std::size_t j = 0; j < kLanes; ++j) Round(table, right[j], left[j], subkey(j, i + 1));
  }
  for (std::size_t j = 0; j < kLanes; ++j) {
    StoreHalf(blocks[j], right[j]);
    StoreHalf(blocks[j] + 4, left[j]);
  }
}

// Five lanes: a lone message's ten blocks then go as two full groups.
inline constexpr std::size_t kTableLanes = 5;

// The kLanes blocks at base, base + stride, ... under one schedule.
template <std::size_t kLanes>
void StridedBlocks(const SpTable& table, const KeySchedule& schedule, std::uint8_t* base,
                   std::size_t stride) noexcept {
  std::array<std::uint8_t*, kLanes> blocks;
  for (std::size_t j = 0; j < kLanes; ++j) blocks[j] = base + j * stride;
  Blocks<kLanes>(table, [&schedule](std::size_t, int i) { return RoundKey(schedule, i); }, blocks);
}

// Two blocks, each under a schedule of its own.
void TwoKeyedBlocks(const SpTable& table, const KeySchedule& first, const KeySchedule& second,
                    std::uint8_t* firstBlock, std::uint8_t* secondBlock) noexcept {
  const auto subkey = [&](std::size_t j, int i) { return RoundKey(j == 0 ? first : second, i); };
  Blocks<2>(table, subkey, {firstBlock, secondBlock});
}

void OneBlock(const SpTable& table, const KeySchedule& schedule, std::uint8_t* block) noexcept {
  StridedBlocks<1>(table, schedule, block, 0);
}

// schedule's rounds in reverse order, in place: deciphering is enciphering under that.
void ReverseRounds(KeySchedule& schedule) noexcept {
  for (std::size_t n = 0; n < kDesRounds / 2; ++n) {
    const std::size_t m = kDesRounds - 1 - n;
    std::swap(schedule.word[2 * n], schedule.word[2 * m]);
    std::swap(schedule.word[2 * n + 1], schedule.word[2 * m + 1]);
  }
}

// A copy of schedule for deciphering, wiped when it goes.
class ReversedSchedule {
 public:
  explicit ReversedSchedule(const KeySchedule& schedule) noexcept : schedule_(schedule) { ReverseRounds(schedule_); }
  ~ReversedSchedule() { platform::SecureWipeObject(schedule_); }
  ReversedSchedule(const ReversedSchedule&) = delete;
  ReversedSchedule& operator=(const ReversedSchedule&) = delete;
  const KeySchedule& get() const noexcept { return schedule_; }

 private:
  KeySchedule schedule_;
};

// The first blocks of count go to the bitsliced engine, as many as pay for its
// batches (none for a short run); the rest come here.
template <bool kDecrypt>
std::size_t BitslicedBlocks(const KeySchedule& schedule, std::span<std::uint8_t> data,
                            std::size_t stride, std::size_t count) noexcept {
  const BitsliceEngine engine = FastestBitslice();
  const std::size_t share = BitslicedShare(engine, count);
  if (share == 0) return 0;
  const std::span<std::uint8_t> part = data.first((share - 1) * stride + kDesBlockSize);
  if (kDecrypt)
    BitsliceDecryptBlocks(engine, schedule, part, stride);
  else
    BitsliceEncryptBlocks(engine, schedule, part, stride);
  return share;
}

// count blocks at base, base + stride, ... enciphered under schedule, kTableLanes at a
// time.
void TableRun(const SpTable& table, const KeySchedule& schedule, std::uint8_t* base, std::size_t stride,
              std::size_t count) noexcept {
  std::size_t k = 0;
  for (; k + kTableLanes <= count; k += kTableLanes)
    StridedBlocks<kTableLanes>(table, schedule, base + k * stride, stride);
  switch (count - k) {
    case 4: StridedBlocks<4>(table, schedule, base + k * stride, stride); break;
    case 3: StridedBlocks<3>(table, schedule, base + k * stride, stride); break;
    case 2: StridedBlocks<2>(table, schedule, base + k * stride, stride); break;
    case 1: StridedBlocks<1>(table, schedule, base + k * stride, stride); break;
    default: break;
  }
}

// kBitsliced: the leading blocks that pay for bitsliced batches go there.
template <bool kDecrypt, bool kBitsliced>
void ManyBlocks(const SpTable& table, const KeySchedule& schedule, std::span<std::uint8_t> data,
                std::size_t stride) noexcept {
  constexpr std::size_t kBlock = kDesBlockSize;
  if (stride < kBlock || data.size() < kBlock) return;
  const std::size_t count = (data.size() - kBlock) / stride + 1;
  std::uint8_t* const base = data.data();
  const std::size_t k = kBitsliced ? BitslicedBlocks<kDecrypt>(schedule, data, stride, count) : 0;
  if (k == count) return;
  if constexpr (kDecrypt) {
    // One copy of the rounds serves both directions, so a message's encode and decode
    // share their instructions in the cache.
    const ReversedSchedule reversed(schedule);
    TableRun(table, reversed.get(), base + k * stride, stride, count - k);
  } else {
    TableRun(table, schedule, base + k * stride, stride, count - k);
  }
}

// ---- Lanes under keys of their own ----

// The schedules of the last few keys met, so that runs whose keys take turns (cipher
// kind 3: keys 0, 1, 2, 0, ...) set each key once. Keys are told apart by address. The
// schedules are kept reversed for deciphering, and wiped when the run is done.
class ScheduleCache {
 public:
  explicit ScheduleCache(bool reversed) noexcept : reversed_(reversed) {}
  ~ScheduleCache() { platform::SecureWipeObject(schedules_); }
  ScheduleCache(const ScheduleCache&) = delete;
  ScheduleCache& operator=(const ScheduleCache&) = delete;

  // The schedule of key; a new one never takes the place of the schedule at keep.
  const KeySchedule& For(const std::uint8_t* key, const KeySchedule* keep = nullptr) noexcept {
    for (std::size_t i = 0; i < kEntries; ++i)
      if (keys_[i] == key) return schedules_[i];
    if (&schedules_[next_] == keep) next_ = (next_ + 1) % kEntries;
    const std::size_t i = next_;
    next_ = (next_ + 1) % kEntries;
    keys_[i] = key;
    DesSetKey(schedules_[i], DesKey(key, kDesKeySize));
    if (reversed_) ReverseRounds(schedules_[i]);
    return schedules_[i];
  }

 private:
  static constexpr std::size_t kEntries = 3;
  std::array<KeySchedule, kEntries> schedules_{};
  std::array<const std::uint8_t*, kEntries> keys_{};
  std::size_t next_ = 0;
  bool reversed_;
};

template <bool kDecrypt>
void TableKeyed(const SpTable& table, std::span<const KeyedBlock> lanes) noexcept {
  ScheduleCache cache(kDecrypt);
  std::size_t i = 0;
  for (; i + 1 < lanes.size(); i += 2) {
    const KeySchedule& first = cache.For(lanes[i].key);
    const KeySchedule& second = cache.For(lanes[i + 1].key, &first);
    TwoKeyedBlocks(table, first, second, lanes[i].block, lanes[i + 1].block);
  }
  if (i < lanes.size()) OneBlock(table, cache.For(lanes[i].key), lanes[i].block);
}

template <bool kDecrypt>
void Keyed(const SpTable& table, std::span<const KeyedBlock> lanes) noexcept {
  const BitsliceEngine engine = FastestBitslice();
  const std::size_t share = KeyedBitslicedShare(engine, lanes.size());
  if (share > 0) {
    if (kDecrypt)
      BitsliceDecryptKeyed(engine, lanes.first(share));
    else
      BitsliceEncryptKeyed(engine, lanes.first(share));
  }
  TableKeyed<kDecrypt>(table, lanes.subspan(share));
}

}  // namespace

void BuildSpTable(SpTable& table) noexcept {
  // Where P sends each of the 32 S-box output bits.
  std::array<int, 32> pTarget{};
  for (int q = 0; q < 32; ++q) pTarget[kP[static_cast<std::size_t>(q)] - 1u] = q;
  for (std::size_t s = 0; s < kDesSboxes; ++s) {
    for (std::uint32_t index = 0; index < 256; ++index) {
      const std::uint32_t i = index & 0x3f;
      const std::uint32_t row = (i >> 4 & 2) | (i & 1);
      const std::uint32_t column = i >> 1 & 15;
      const std::uint32_t v = kSbox[s][row * 16 + column];
      std::uint32_t word = 0;
      for (std::size_t j = 0; j < 4; ++j)
        if (v & (8u >> j)) word |= 1u << (31 - pTarget[4 * s + j]);
      table.entry[s][index] = BothForms(std::rotr(word, kHalfTurn));
    }
  }
}

void DesSetKey(KeySchedule& schedule, DesKey key) noexcept {
  constexpr std::size_t kLanes = sizeof schedule.word / sizeof(ScheduleLanes);
  ScheduleLanes sum[kLanes] = {};
  for (std::size_t b = 0; b < kDesKeySize; ++b) {
    const KeySchedule& high = kKeyPieces.highNibble[b][key[b] >> 4];
    const KeySchedule& low = kKeyPieces.lowBits[b][key[b] >> 1 & 7];
    // Unrolled so that the sum stays in registers.
#pragma GCC unroll 8
    for (std::size_t l = 0; l < kLanes; ++l) sum[l] ^= LanesOf(high, l) ^ LanesOf(low, l);
  }
  std::memcpy(schedule.word.data(), sum, sizeof sum);
}

SubkeyGroups SubkeyGroupsOf(const KeySchedule& schedule) noexcept {
  SubkeyGroups groups{};
  for (std::size_t n = 0; n < kDesRounds; ++n)
    for (std::size_t g = 0; g < kDesSboxes; ++g)
      groups[n][g] = static_cast<std::uint8_t>(schedule.word[2 * n + g % 2] >> GroupShift(g) & 0x3f);
  return groups;
}

// PC-1, the rotation of both 28-bit halves, PC-2, bit by bit.
SubkeyGroups PlainSubkeyGroups(DesKey key) noexcept {
  std::array<bool, 56> selected{};
  for (std::size_t j = 0; j < 56; ++j) selected[j] = KeyBit(key, kPc1[j]);
  SubkeyGroups groups{};
  for (std::size_t n = 0; n < kDesRounds; ++n) {
    const std::size_t r = kCumulativeRotation[n];
    std::array<bool, 56> rotated{};
    for (std::size_t j = 0; j < 56; ++j) {
      const std::size_t halfEnd = j < 28 ? 28 : 56;
      rotated[j] = selected[j + r < halfEnd ? j + r : j + r - 28];
    }
    for (std::size_t k = 0; k < 48; ++k)
      if (rotated[kPc2[k] - 1u]) groups[n][k / 6] |= static_cast<std::uint8_t>(0x20 >> (k % 6));
  }
  return groups;
}

void DesEncryptBlock(const SpTable& table, const KeySchedule& schedule, DesBlock block) noexcept {
  OneBlock(table, schedule, block.data());
}

void DesDecryptBlock(const SpTable& table, const KeySchedule& schedule, DesBlock block) noexcept {
  OneBlock(table, ReversedSchedule(schedule).get(), block.data());
}

void DesEncryptBlocks(const SpTable& table, const KeySchedule& schedule,
                      std::span<std::uint8_t> data, std::size_t stride) noexcept {
  ManyBlocks<false, true>(table, schedule, data, stride);
}

void DesDecryptBlocks(const SpTable& table, const KeySchedule& schedule,
                      std::span<std::uint8_t> data, std::size_t stride) noexcept {
  ManyBlocks<true, true>(table, schedule, data, stride);
}

void TableEncryptBlocks(const SpTable& table, const KeySchedule& schedule,
                        std::span<std::uint8_t> data, std::size_t stride) noexcept {
  ManyBlocks<false, false>(table, schedule, data, stride);
}

void TableDecryptBlocks(const SpTable& table, const KeySchedule& schedule,
                        std::span<std::uint8_t> data, std::size_t stride) noexcept {
  ManyBlocks<true, false>(table, schedule, data, stride);
}

void DesEncryptKeyed(const SpTable& table, std::span<const KeyedBlock> lanes) noexcept {
  Keyed<false>(table, lanes);
}

void DesDecryptKeyed(const SpTable& table, std::span<const KeyedBlock> lanes) noexcept {
  Keyed<true>(table, lanes);
}

void TableEncryptKeyed(const SpTable& table, std::span<const KeyedBlock> lanes) noexcept {
  TableKeyed<false>(table, lanes);
}

void TableDecryptKeyed(const SpTable& table, std::span<const KeyedBlock> lanes) noexcept {
  TableKeyed<true>(table, lanes);
}

}  // namespace zunq
