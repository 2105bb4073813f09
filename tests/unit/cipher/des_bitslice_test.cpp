// The bitsliced engines against the table engine: the S-box circuits against the S-box
// tables on every input, each engine (run directly, the AVX2 one where the processor
// has it) against single table-engine blocks for every batch size up to 300 blocks
// under a new key each time, both strides of the cipher kinds and odd addresses, and
// the dispatch of DesEncryptBlocks / DesDecryptBlocks across batch boundaries; and the
// per-lane-key form of each engine, and its dispatch, against single table-engine
// blocks under each lane's own key.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <random>
#include <thread>
#include <utility>
#include <vector>

#include "cipher/des_bitslice.h"
#include "cipher/des_engine.h"
#include "cipher/des_sbox_gates.h"
#include "cipher/des_tables.h"
#include "test_support.h"

namespace zunq {
namespace {

using test::Bytes;
using test::FromHex;
using test::ToHex;
using Key = std::array<std::uint8_t, kDesKeySize>;

// ---- S-box circuits ----

// Lane i of input xk is bit k of the 6-bit input i (x1 = 0x20), so the circuit over
// 64-bit words computes every input at once; lane i of output yj must then be bit j of
// the table's value (y1 = 8). The outputs start non-zero: the circuits XOR into them.
template <int kBox>
void ExpectCircuitMatchesTable() {
  std::array<std::uint64_t, 6> x{};
  std::array<std::uint64_t, 4> expected{};
  for (int i = 0; i < 64; ++i) {
    for (int k = 0; k < 6; ++k)
      if (i >> (5 - k) & 1) x[static_cast<std::size_t>(k)] |= std::uint64_t{1} << i;
    const int row = (i >> 4 & 2) | (i & 1);
    const int value = des_tables::kSbox[kBox][static_cast<std::size_t>(row * 16 + (i >> 1 & 15))];
    for (int j = 0; j < 4; ++j)
      if (value >> (3 - j) & 1) expected[static_cast<std::size_t>(j)] |= std::uint64_t{1} << i;
  }
  constexpr std::uint64_t kStart = 0x0123456789ABCDEF;
  std::array<std::uint64_t, 4> y = {kStart, kStart, kStart, kStart};
  sbox_gates::Sbox<kBox>(x[0], x[1], x[2], x[3], x[4], x[5], y[0], y[1], y[2], y[3]);
  for (std::size_t j = 0; j < 4; ++j)
    EXPECT_EQ(y[j] ^ kStart, expected[j]) << "S" << kBox + 1 << " output " << j + 1;
}

template <int... kBoxes>
void ExpectCircuitsMatchTables(std::integer_sequence<int, kBoxes...>) {
  (ExpectCircuitMatchesTable<kBoxes>(), ...);
}

TEST(DesSboxGates, EveryCircuitMatchesItsTableOnAllInputs) {
  ExpectCircuitsMatchTables(std::make_integer_sequence<int, kDesSboxes>());
}

// ---- The engines ----

struct Fixture {
  Fixture() { BuildSpTable(table); }

  KeySchedule ScheduleOf(const Key& key) const {
    KeySchedule schedule;
    DesSetKey(schedule, key);
    return schedule;
  }

  // The table engine one block at a time: the blocks at 0, stride, ... of data.
  void TableBlocks(const KeySchedule& schedule, std::span<std::uint8_t> data, std::size_t stride,
                   bool decrypt) const {
    for (std::size_t at = 0; at + kDesBlockSize <= data.size(); at += stride) {
      const DesBlock block(data.data() + at, kDesBlockSize);
      decrypt ? DesDecryptBlock(table, schedule, block) : DesEncryptBlock(table, schedule, block);
    }
  }

  Key RandomKey() {
    Key key;
    for (auto& b : key) b = static_cast<std::uint8_t>(rng());
    return key;
  }

  Bytes RandomBytes(std::size_t size) {
    Bytes bytes(size);
    for (auto& b : bytes) b = static_cast<std::uint8_t>(rng());
    return bytes;
  }

  SpTable table;
  std::mt19937 rng{20240612};
};

const char* EngineName(BitsliceEngine engine) {
  return engine == BitsliceEngine::Avx2 ? "Avx2" : "Portable";
}

class BitsliceEngineTest : public ::testing::TestWithParam<BitsliceEngine>, protected Fixture {
 protected:
  void SetUp() override {
    if (!BitsliceSupported(GetParam()))
      GTEST_SKIP() << "this processor lacks AVX2; the AVX2 engine is not run here";
  }

  void Run(const KeySchedule& schedule, std::span<std::uint8_t> data, std::size_t stride,
           bool decrypt) const {
    decrypt ? BitsliceDecryptBlocks(GetParam(), schedule, data, stride)
            : BitsliceEncryptBlocks(GetParam(), schedule, data, stride);
  }
};

INSTANTIATE_TEST_SUITE_P(Engines, BitsliceEngineTest,
                         ::testing::Values(BitsliceEngine::Portable, BitsliceEngine::Avx2),
                         [](const auto& test) { return EngineName(test.param); });

TEST_P(BitsliceEngineTest, FixedVectorsInEveryLaneOfAFullAndAPartialBatch) {
  struct Case {
    const char* plain;
    const char* cipher;
  };
  const Case cases[] = {
      {"00 00 00 00 00 00 00 00", "1C 20 87 FC BB EA 0D C2"},
      {"01 23 45 67 89 AB CD EF", "12 A0 F0 4F 1B 01 1D 48"},
  };
  const KeySchedule zeroKey = ScheduleOf(Key{});
  const std::size_t batch = BitsliceBatchBlocks(GetParam());
  for (const Case& c : cases) {
    const Bytes plain = FromHex(c.plain);
    for (const std::size_t count : {std::size_t{1}, batch + 3}) {
      Bytes data;
      for (std::size_t i = 0; i < count; ++i) data.insert(data.end(), plain.begin(), plain.end());
      Run(zeroKey, data, kDesBlockSize, false);
      for (std::size_t i = 0; i < count; ++i)
        ASSERT_EQ(ToHex(data.data() + 8 * i, 8), c.cipher) << c.plain << " block " << i;
      Run(zeroKey, data, kDesBlockSize, true);
      for (std::size_t i = 0; i < count; ++i)
        ASSERT_EQ(ToHex(data.data() + 8 * i, 8), c.plain) << c.cipher << " block " << i;
    }
  }
}

// Every count of blocks 1..300 (a partial batch, whole ones and partial ones behind
// them), a new random key for each, the data one byte past an aligned address, and up
// to stride - 1 bytes behind the last block that make no block: only the blocks change,
// exactly as the table engine changes them.
TEST_P(BitsliceEngineTest, EqualsTableEngineForEveryCountStrideAndDirection) {
  for (const std::size_t stride : {std::size_t{8}, std::size_t{24}}) {
    for (const bool decrypt : {false, true}) {
      for (std::size_t count = 1; count <= 300; ++count) {
        const KeySchedule schedule = ScheduleOf(RandomKey());
        const std::size_t size = (count - 1) * stride + kDesBlockSize + count % stride;
        Bytes area = RandomBytes(size + 2);
        Bytes expected = area;
        TableBlocks(schedule, std::span(expected.data() + 1, size), stride, decrypt);
        Run(schedule, std::span(area.data() + 1, size), stride, decrypt);
        ASSERT_EQ(area, expected) << EngineName(GetParam()) << " stride " << stride << " count "
                                  << count << (decrypt ? " decrypt" : " encrypt");
      }
    }
  }
}

TEST_P(BitsliceEngineTest, DecryptUndoesEncryptOverManyBatches) {
  const KeySchedule schedule = ScheduleOf(RandomKey());
  const Bytes plain = RandomBytes(8 * 1027);
  Bytes data = plain;
  Run(schedule, data, kDesBlockSize, false);
  EXPECT_NE(data, plain);
  Run(schedule, data, kDesBlockSize, true);
  EXPECT_EQ(data, plain);
}

TEST_P(BitsliceEngineTest, NoWholeBlockOrNoStrideLeavesDataAlone) {
  const KeySchedule schedule = ScheduleOf(RandomKey());
  Bytes data(7, 0x5A);
  Run(schedule, data, kDesBlockSize, false);
  EXPECT_EQ(data, Bytes(7, 0x5A));
  data.assign(64, 0x5A);
  Run(schedule, data, 0, false);
  Run(schedule, data, 7, true);
  EXPECT_EQ(data, Bytes(64, 0x5A));
}

// All working state is the caller's: threads with keys of their own do not disturb
// each other.
TEST_P(BitsliceEngineTest, ConcurrentCallsUnderDifferentKeys) {
  constexpr int kThreads = 4;
  std::array<KeySchedule, kThreads> schedules;
  std::array<Bytes, kThreads> expected, data;
  for (int t = 0; t < kThreads; ++t) {
    schedules[t] = ScheduleOf(RandomKey());
    data[t] = RandomBytes(8 * 600);
    expected[t] = data[t];
    TableBlocks(schedules[t], expected[t], kDesBlockSize, false);
  }
  std::array<std::thread, kThreads> threads;
  for (int t = 0; t < kThreads; ++t)
    threads[t] = std::thread([&, t] {
      for (int round = 0; round < 20; ++round) {
        Run(schedules[t], data[t], kDesBlockSize, false);
        Run(schedules[t], data[t], kDesBlockSize, true);
      }
      Run(schedules[t], data[t], kDesBlockSize, false);
    });
  for (auto& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(data[t], expected[t]) << "thread " << t;
}

// ---- Dispatch ----

TEST(BitsliceDispatch, FastestEngineRunsHere) {
  const BitsliceEngine fastest = FastestBitslice();
  EXPECT_TRUE(BitsliceSupported(fastest));
  if (BitsliceSupported(BitsliceEngine::Avx2)) {
    EXPECT_EQ(fastest, BitsliceEngine::Avx2);
  }
}

TEST(BitsliceDispatch, ShareIsWholeBatchesAndAPayingRest) {
  for (const BitsliceEngine engine : {BitsliceEngine::Portable, BitsliceEngine::Avx2}) {
    const std::size_t batch = BitsliceBatchBlocks(engine);
    for (std::size_t count = 0; count <= 3 * batch; ++count) {
      const std::size_t share = BitslicedShare(engine, count);
      ASSERT_LE(share, count);
      ASSERT_LT(count - share, batch);
      ASSERT_TRUE(share == count || share % batch == 0) << count;
      // A count that takes a padded batch keeps taking it when it grows.
      if (share == count && count % batch != 0) {
        ASSERT_EQ(BitslicedShare(engine, count + 1), count + 1) << count;
      }
    }
    EXPECT_EQ(BitslicedShare(engine, 1), 0u);  // one block never pays for a batch
  }
}

class DispatchTest : public ::testing::Test, protected Fixture {};

// The public multi-block calls around the batch sizes, where the bitsliced engine
// takes whole batches and the table engine the rest.
TEST_F(DispatchTest, ManyBlocksEqualSingleBlocksAcrossBatchBoundaries) {
  const std::size_t counts[] = {1,   7,   8,   23,  24,  25,  63,  64,  65,  127, 128, 129, 130,
                                151, 152, 255, 256, 257, 279, 280, 281, 342, 511, 512, 513, 1024, 1025};
  for (const std::size_t stride : {std::size_t{8}, std::size_t{24}}) {
    for (const bool decrypt : {false, true}) {
      for (const std::size_t count : counts) {
        const KeySchedule schedule = ScheduleOf(RandomKey());
        const std::size_t size = (count - 1) * stride + kDesBlockSize;
        Bytes area = RandomBytes(size + 4);
        Bytes expected = area;
        const std::span<std::uint8_t> data(area.data() + 3, size);
        TableBlocks(schedule, std::span(expected.data() + 3, size), stride, decrypt);
        decrypt ? DesDecryptBlocks(table, schedule, data, stride)
                : DesEncryptBlocks(table, schedule, data, stride);
        ASSERT_EQ(area, expected) << "stride " << stride << " count " << count
                                  << (decrypt ? " decrypt" : " encrypt");
      }
    }
  }
}

// ---- Per-lane keys ----

// Lanes as the codec's batches lay them out: messages of a few blocks each, scattered
// over one area at odd offsets, each message under a key of its own, or under three keys
// taking turns block by block (cipher kind 3); now and then two messages whose keys are
// equal bytes at different addresses.
struct KeyedLanes {
  Bytes area;
  Bytes keys;
  std::vector<std::pair<std::size_t, std::size_t>> at;  // block offset, key offset

  std::vector<KeyedBlock> Lanes() {
    std::vector<KeyedBlock> lanes;
    for (const auto& [block, key] : at) lanes.push_back({area.data() + block, keys.data() + key});
    return lanes;
  }
};

class KeyedFixture : protected Fixture {
 protected:
  KeyedLanes MakeLanes(std::size_t count) {
    KeyedLanes l;
    l.area = RandomBytes(count * 9 + 16);
    std::size_t offset = 1;
    while (l.at.size() < count) {
      const std::size_t blocks = std::min<std::size_t>(1 + rng() % 12, count - l.at.size());
      const bool threeKeys = rng() % 3 == 0;
      const std::size_t firstKey = l.keys.size();
      const Key key = RandomKey();
      const bool repeat = firstKey > 0 && rng() % 8 == 0;
      for (int k = 0; k < (threeKeys ? 3 : 1); ++k) {
        const Key next = k == 0 ? key : RandomKey();
        if (repeat && k == 0)
          l.keys.insert(l.keys.end(), l.keys.begin(), l.keys.begin() + kDesKeySize);
        else
          l.keys.insert(l.keys.end(), next.begin(), next.end());
      }
      for (std::size_t j = 0; j < blocks; ++j) {
        const std::size_t k = threeKeys ? j % 3 : 0;
        l.at.push_back({offset, firstKey + k * kDesKeySize});
        offset += kDesBlockSize;
      }
      offset += rng() % 2;  // the next message at another alignment
    }
    return l;
  }

  // Each lane's block through DesSetKey and one DesEncryptBlock / DesDecryptBlock.
  Bytes Expected(const KeyedLanes& l, bool decrypt) const {
    Bytes area = l.area;
    for (const auto& [block, key] : l.at) {
      const KeySchedule schedule = ScheduleOf(KeyAt(l, key));
      const DesBlock b(area.data() + block, kDesBlockSize);
      decrypt ? DesDecryptBlock(table, schedule, b) : DesEncryptBlock(table, schedule, b);
    }
    return area;
  }

  static Key KeyAt(const KeyedLanes& l, std::size_t offset) {
    Key key;
    std::memcpy(key.data(), l.keys.data() + offset, kDesKeySize);
    return key;
  }
};

class KeyedEngineTest : public ::testing::TestWithParam<BitsliceEngine>, protected KeyedFixture {
 protected:
  void SetUp() override {
    if (!BitsliceSupported(GetParam()))
      GTEST_SKIP() << "this processor lacks AVX2; the AVX2 engine is not run here";
  }
  void Run(std::span<const KeyedBlock> lanes, bool decrypt) const {
    decrypt ? BitsliceDecryptKeyed(GetParam(), lanes) : BitsliceEncryptKeyed(GetParam(), lanes);
  }
};

INSTANTIATE_TEST_SUITE_P(Engines, KeyedEngineTest,
                         ::testing::Values(BitsliceEngine::Portable, BitsliceEngine::Avx2),
                         [](const auto& test) { return EngineName(test.param); });

// Every lane count from 1 to 2 batches and a bit (partial, whole and partial behind
// whole batches): only the lanes' blocks change, each as its own key changes it.
TEST_P(KeyedEngineTest, EqualsTableEngineUnderEachLanesKey) {
  const std::size_t batch = BitsliceBatchBlocks(GetParam());
  for (const bool decrypt : {false, true}) {
    for (std::size_t count = 1; count <= 2 * batch + 9; count += count < 40 ? 1 : 7) {
      KeyedLanes l = MakeLanes(count);
      const Bytes expected = Expected(l, decrypt);
      const Bytes keys = l.keys;
      Run(l.Lanes(), decrypt);
      ASSERT_EQ(l.area, expected) << EngineName(GetParam()) << " count " << count
                                  << (decrypt ? " decrypt" : " encrypt");
      ASSERT_EQ(l.keys, keys);
    }
  }
}

TEST_P(KeyedEngineTest, FixedVectorsAndDecryptUndoesEncrypt) {
  const std::size_t batch = BitsliceBatchBlocks(GetParam());
  Bytes data;
  for (std::size_t i = 0; i < batch + 5; ++i) {
    const Bytes plain = FromHex(i % 2 ? "01 23 45 67 89 AB CD EF" : "00 00 00 00 00 00 00 00");
    data.insert(data.end(), plain.begin(), plain.end());
  }
  const Bytes plain = data;
  const Key zero{};
  std::vector<KeyedBlock> lanes;
  for (std::size_t i = 0; i < batch + 5; ++i) lanes.push_back({data.data() + 8 * i, zero.data()});
  Run(lanes, false);
  for (std::size_t i = 0; i < lanes.size(); ++i)
    ASSERT_EQ(ToHex(data.data() + 8 * i, 8), i % 2 ? "12 A0 F0 4F 1B 01 1D 48" : "1C 20 87 FC BB EA 0D C2") << i;
  Run(lanes, true);
  EXPECT_EQ(data, plain);
}

TEST_P(KeyedEngineTest, NoLanesChangeNothing) {
  Run({}, false);
  Run({}, true);
}

TEST(KeyedDispatch, ShareIsWholeBatchesAndAPayingRest) {
  for (const BitsliceEngine engine : {BitsliceEngine::Portable, BitsliceEngine::Avx2}) {
    const std::size_t batch = BitsliceBatchBlocks(engine);
    for (std::size_t count = 0; count <= 3 * batch; ++count) {
      const std::size_t share = KeyedBitslicedShare(engine, count);
      ASSERT_LE(share, count);
      ASSERT_LT(count - share, batch);
      ASSERT_TRUE(share == count || share % batch == 0) << count;
    }
    EXPECT_EQ(KeyedBitslicedShare(engine, 10), 0u);  // one short message never pays
    EXPECT_EQ(KeyedBitslicedShare(engine, batch + 10), batch);
  }
}

class KeyedDispatchTest : public ::testing::Test, protected KeyedFixture {};

// DesEncryptKeyed / DesDecryptKeyed around the threshold and the batch sizes, and the
// table engine's own per-lane-key path.
TEST_F(KeyedDispatchTest, EqualsSingleBlocksAroundEveryThreshold) {
  const std::size_t counts[] = {1, 2, 3, 10, 27, 28, 29, 30, 31, 60, 127, 128, 129, 155, 200,
                                255, 256, 257, 300, 511, 512, 513, 700};
  for (const bool decrypt : {false, true}) {
    for (const bool tableOnly : {false, true}) {
      for (const std::size_t count : counts) {
        KeyedLanes l = MakeLanes(count);
        const Bytes expected = Expected(l, decrypt);
        const std::vector<KeyedBlock> lanes = l.Lanes();
        if (tableOnly)
          decrypt ? TableDecryptKeyed(table, lanes) : TableEncryptKeyed(table, lanes);
        else
          decrypt ? DesDecryptKeyed(table, lanes) : DesEncryptKeyed(table, lanes);
        ASSERT_EQ(l.area, expected) << "count " << count << (decrypt ? " decrypt" : " encrypt")
                                    << (tableOnly ? " table engine" : "");
      }
    }
  }
}

}  // namespace
}  // namespace zunq
