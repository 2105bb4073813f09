// The block engine on its own: fixed vectors of the wire transform, the table-driven
// key schedule against the bit-by-bit one, the multi-block paths against single
// blocks, and the build/free results of the process-wide engine.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include <array>
#include <cstring>
#include <random>

#include "cipher/des.h"
#include "cipher/des_engine.h"
#include "test_support.h"

namespace zunq {
namespace {

using test::Bytes;
using test::FromHex;
using test::ToHex;
using Block = std::array<std::uint8_t, kDesBlockSize>;
using Key = std::array<std::uint8_t, kDesKeySize>;

// Fills the array from the low byte of successive draws. Each call advances the generator, so
// adding or reordering calls in a test changes all values drawn after them.
template <std::size_t N>
std::array<std::uint8_t, N> RandomBytes(std::mt19937& rng) {
  std::array<std::uint8_t, N> out;
  for (auto& b : out) b = static_cast<std::uint8_t>(rng());
  return out;
}

// googletest constructs a fresh fixture for each test, so the table is rebuilt and the generator
// restarts at its seed. A test's random data therefore does not depend on which tests ran before
// it.
class DesEngineTest : public ::testing::Test {
 protected:
  DesEngineTest() { BuildSpTable(table_); }

  KeySchedule ScheduleOf(const Key& key) const {
    KeySchedule schedule;
    DesSetKey(schedule, key);
    return schedule;
  }
  // The engine works in place. The by-value parameter is the copy it overwrites, so the caller's
  // block stays intact for comparison.
  Block Encrypt(const Key& key, Block block) const {
    DesEncryptBlock(table_, ScheduleOf(key), block);
    return block;
  }
  Block Decrypt(const Key& key, Block block) const {
    DesDecryptBlock(table_, ScheduleOf(key), block);
    return block;
  }

  SpTable table_;
  std::mt19937 rng_{20240611};
};

// Copies a full key's worth of bytes without checking the length, so the text must spell at least
// eight.
Key KeyFromHex(const char* hex) {
  Key key;
  const Bytes b = FromHex(hex);
  std::memcpy(key.data(), b.data(), key.size());
  return key;
}
// Compiles because a key and a block are the same std::array type, both eight bytes long.
Block BlockFromHex(const char* hex) { return KeyFromHex(hex); }

TEST_F(DesEngineTest, FixedVectorsOfTheWireTransform) {
  struct Case {
    const char* key;
    const char* plain;
    const char* cipher;
  };
  const Case cases[] = {
      {"00 00 00 00 00 00 00 00", "00 00 00 00 00 00 00 00", "1C 20 87 FC BB EA 0D C2"},
      {"00 00 00 00 00 00 00 00", "01 23 45 67 89 AB CD EF", "12 A0 F0 4F 1B 01 1D 48"},
      // The body of the kind-2 "abc" packet: checksum 9D D6, "abc", zero padding.
      {"00 00 00 00 00 00 00 00", "9D D6 61 62 63 00 00 00", "45 AC 22 36 B9 5B 99 EA"},
  };
  for (const Case& c : cases) {
    const Key key = KeyFromHex(c.key);
    // The comparison is between texts, so the vectors must be spelled the way ToHex prints them:
    // upper-case pairs separated by single spaces.
    EXPECT_EQ(ToHex(Encrypt(key, BlockFromHex(c.plain)).data(), 8), c.cipher) << c.plain;
    EXPECT_EQ(ToHex(Decrypt(key, BlockFromHex(c.cipher)).data(), 8), c.plain) << c.cipher;
  }
}

TEST_F(DesEngineTest, DecryptUndoesEncrypt) {
  for (int i = 0; i < 500; ++i) {
    const Key key = RandomBytes<8>(rng_);
    const Block block = RandomBytes<8>(rng_);
    // A round trip would also succeed for a wrong but invertible transform; only the fixed vectors
    // tie the engine to particular bytes.
    EXPECT_EQ(Decrypt(key, Encrypt(key, block)), block);
    EXPECT_EQ(Encrypt(key, Decrypt(key, block)), block);
  }
}

TEST_F(DesEngineTest, TableScheduleEqualsBitByBitSchedule) {
  std::vector<Key> keys;
  for (int bit = 0; bit < 64; ++bit) {  // every key bit alone, parity bits included
    Key key{};
    // Bit 0 is the top bit of byte 0. Bit 13 gives byte 1 and 0x80 >> 5 = 0x04; bits 7, 15, 23 and
    // so on give 0x01, the parity bit of their byte.
    key[static_cast<std::size_t>(bit / 8)] = static_cast<std::uint8_t>(0x80 >> (bit % 8));
    keys.push_back(key);
  }
  keys.push_back(KeyFromHex("FF FF FF FF FF FF FF FF"));
  for (int i = 0; i < 2000; ++i) keys.push_back(RandomBytes<8>(rng_));
  for (const Key& key : keys)
    ASSERT_EQ(SubkeyGroupsOf(ScheduleOf(key)), PlainSubkeyGroups(key)) << ToHex(key.data(), 8);
}

TEST_F(DesEngineTest, ScheduleHoldsSixBitGroupsOnly) {
  for (int i = 0; i < 200; ++i) {
    const Key key = RandomBytes<8>(rng_);
    for (const auto& row : PlainSubkeyGroups(key))
      for (const std::uint8_t group : row) ASSERT_LE(group, 0x3f);
    // The round words carry nothing but the groups in the low six bits of each byte.
    for (const std::uint32_t word : ScheduleOf(key).word) ASSERT_EQ(word & 0xC0C0C0C0u, 0u);
  }
}

TEST_F(DesEngineTest, ParityBitsAreIgnored) {
  for (int i = 0; i < 200; ++i) {
    const Key key = RandomBytes<8>(rng_);
    Key flipped = key;
    // XOR with 0 or 1 can change only the lowest bit of a byte, the parity bit that the DES key
    // schedule leaves out.
    for (auto& b : flipped) b ^= static_cast<std::uint8_t>(rng_() & 1);
    flipped[0] ^= 1;
    EXPECT_EQ(SubkeyGroupsOf(ScheduleOf(flipped)), SubkeyGroupsOf(ScheduleOf(key)));
    const Block block = RandomBytes<8>(rng_);
    EXPECT_EQ(Encrypt(flipped, block), Encrypt(key, block));
  }
}

TEST_F(DesEngineTest, BlocksAtAnyAddressAndKeysAtAnyAddress) {
  const Key key = RandomBytes<8>(rng_);
  const Block block = RandomBytes<8>(rng_);
  const Block expected = Encrypt(key, block);
  // Eight consecutive offsets reach every remainder modulo 8, whatever address the arrays have.
  // The key moves the opposite way: offset 2 puts the block at byte 2 and the key at byte 5. The
  // furthest use ends at 7 + 8 = 15, within the 16 bytes.
  for (std::size_t offset = 0; offset < 8; ++offset) {
    std::array<std::uint8_t, 16> area{};
    std::array<std::uint8_t, 16> keyArea{};
    std::memcpy(area.data() + offset, block.data(), 8);
    std::memcpy(keyArea.data() + 7 - offset, key.data(), 8);
    KeySchedule schedule;
    DesSetKey(schedule, DesKey(keyArea.data() + 7 - offset, 8));
    DesEncryptBlock(table_, schedule, DesBlock(area.data() + offset, 8));
    EXPECT_EQ(ToHex(area.data() + offset, 8), ToHex(expected.data(), 8)) << offset;
    DesDecryptBlock(table_, schedule, DesBlock(area.data() + offset, 8));
    EXPECT_EQ(ToHex(area.data() + offset, 8), ToHex(block.data(), 8)) << offset;
  }
}

// The multi-block paths give the bytes of one single-block call per block, touch no
// byte between or behind the blocks, and work at odd addresses.
TEST_F(DesEngineTest, ManyBlocksEqualSingleBlocks) {
  const KeySchedule schedule = ScheduleOf(RandomBytes<8>(rng_));
  for (const std::size_t stride : {8u, 16u, 24u}) {
    for (std::size_t size = 0; size <= 100; ++size) {
      for (const bool decrypt : {false, true}) {
        // The extra byte in front shifts the data off the allocation's alignment and also serves
        // as a guard, since the final comparison includes it.
        Bytes area(size + 1);
        for (auto& b : area) b = static_cast<std::uint8_t>(rng_());
        Bytes expected = area;
        // Only whole blocks count, and the last one needs its 8 bytes but not a full stride. With
        // stride 16, size 20 gives one block, because 17 + 8 = 25 exceeds the 21 bytes of the
        // area; size 24 gives a second block that ends exactly at 25.
        for (std::size_t at = 1; at + 8 <= area.size(); at += stride) {
          const DesBlock block(expected.data() + at, 8);
          decrypt ? DesDecryptBlock(table_, schedule, block) : DesEncryptBlock(table_, schedule, block);
        }
        const std::span<std::uint8_t> data(area.data() + 1, size);
        decrypt ? DesDecryptBlocks(table_, schedule, data, stride)
                : DesEncryptBlocks(table_, schedule, data, stride);
        ASSERT_EQ(area, expected) << "stride " << stride << " size " << size << " decrypt " << decrypt;
      }
    }
  }
}

// A stride of 0 would never advance and a stride of 7 would make neighbouring blocks overlap, so
// both must leave the data as it was.
TEST_F(DesEngineTest, StrideShorterThanABlockDoesNothing) {
  Bytes area(32, 0x5A);
  DesEncryptBlocks(table_, ScheduleOf(Key{}), area, 0);
  DesEncryptBlocks(table_, ScheduleOf(Key{}), area, 7);
  EXPECT_EQ(area, Bytes(32, 0x5A));
}

// The process's table is built once, on first use, from any thread, and is the same
// table that BuildSpTable fills.
TEST(DesProcessTable, BuiltOnceAtFirstUseFromAnyThread) {
  std::array<const SpTable*, 4> seen{};
  std::vector<std::thread> threads;
  // Each thread writes only its own element, so no lock is needed, and the joins come before the
  // first read. The index is captured by value because the loop goes on changing it.
  for (std::size_t t = 0; t < seen.size(); ++t) threads.emplace_back([&seen, t] { seen[t] = &DesSpTable(); });
  for (std::thread& thread : threads) thread.join();
  for (const SpTable* table : seen) EXPECT_EQ(table, seen[0]);
  SpTable built;
  BuildSpTable(built);
  EXPECT_EQ(seen[0]->entry, built.entry);
  KeySchedule schedule{};
  DesSetKey(schedule, Key{});
  Block block{};
  DesEncryptBlock(DesSpTable(), schedule, block);
  // The same bytes as the first fixed vector, so the shared table and a locally built one give the
  // same transform.
  EXPECT_EQ(ToHex(block.data(), 8), "1C 20 87 FC BB EA 0D C2");
}

}  // namespace
}  // namespace zunq
