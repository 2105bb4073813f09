// The block engine against OpenSSL's standard DES: the engine leaves out the initial
// permutation and its inverse, so for every key K and block B
//   engine encrypt(B) = IP(DES_K(IP^-1(B))),  engine decrypt(B) = IP(DES_K^-1(IP^-1(B))).
#include <gtest/gtest.h>
#include <openssl/des.h>

#include <array>
#include <cstring>
#include <random>
#include <vector>

#include "cipher/des_bitslice.h"
#include "cipher/des_engine.h"
#include "test_support.h"

namespace zunq {
namespace {

using Block = std::array<std::uint8_t, kDesBlockSize>;

// FIPS 46-3 IP: output bit i (1-based, 0x80 of byte 0 first) is input bit kIp[i - 1].
constexpr std::array<int, 64> kIp = {58, 50, 42, 34, 26, 18, 10, 2, 60, 52, 44, 36, 28, 20, 12, 4,
                                     62, 54, 46, 38, 30, 22, 14, 6, 64, 56, 48, 40, 32, 24, 16, 8,
                                     57, 49, 41, 33, 25, 17, 9,  1, 59, 51, 43, 35, 27, 19, 11, 3,
                                     61, 53, 45, 37, 29, 21, 13, 5, 63, 55, 47, 39, 31, 23, 15, 7};

bool BitOf(const Block& b, int number) {
  const int l = number - 1;
  return (b[static_cast<std::size_t>(l / 8)] >> (7 - l % 8) & 1) != 0;
}
void SetBit(Block& b, int number) {
  const int l = number - 1;
  b[static_cast<std::size_t>(l / 8)] |= static_cast<std::uint8_t>(0x80 >> (l % 8));
}

Block InitialPermutation(const Block& in) {
  Block out{};
  for (int i = 1; i <= 64; ++i)
    if (BitOf(in, kIp[static_cast<std::size_t>(i - 1)])) SetBit(out, i);
  return out;
}
Block InverseInitialPermutation(const Block& in) {
  Block out{};
  for (int i = 1; i <= 64; ++i)
    if (BitOf(in, i)) SetBit(out, kIp[static_cast<std::size_t>(i - 1)]);
  return out;
}

Block Standard(const Block& key, const Block& in, int direction) {
  DES_cblock keyBlock;
  std::memcpy(keyBlock, key.data(), 8);
  DES_key_schedule schedule;
  DES_set_key_unchecked(&keyBlock, &schedule);
  DES_cblock input, output;
  std::memcpy(input, in.data(), 8);
  DES_ecb_encrypt(&input, &output, &schedule, direction);
  Block out;
  std::memcpy(out.data(), output, 8);
  return out;
}

// The reference transform of the wire: standard DES wrapped in IP^-1 and IP.
Block Reference(const Block& key, const Block& block, int direction) {
  return InitialPermutation(Standard(key, InverseInitialPermutation(block), direction));
}

class DesAgainstOpenSsl : public ::testing::Test {
 protected:
  DesAgainstOpenSsl() { BuildSpTable(table_); }
  Block RandomBlock() {
    Block b;
    for (auto& x : b) x = static_cast<std::uint8_t>(rng_());
    return b;
  }
  SpTable table_;
  std::mt19937 rng_{7741};
};

TEST_F(DesAgainstOpenSsl, PermutationsAreInverse) {
  for (int i = 0; i < 100; ++i) {
    const Block b = RandomBlock();
    EXPECT_EQ(InitialPermutation(InverseInitialPermutation(b)), b);
  }
  // The reference itself: the standard's own vector for a zero key and block.
  EXPECT_EQ(test::ToHex(Standard(Block{}, Block{}, DES_ENCRYPT).data(), 8), "8C A6 4D E9 C1 B1 23 A7");
}

TEST_F(DesAgainstOpenSsl, SingleBlocksUnderRandomKeys) {
  for (int k = 0; k < 3000; ++k) {
    const Block key = RandomBlock();
    KeySchedule schedule;
    DesSetKey(schedule, key);
    for (int i = 0; i < 4; ++i) {
      const Block block = RandomBlock();
      Block encrypted = block, decrypted = block;
      DesEncryptBlock(table_, schedule, encrypted);
      DesDecryptBlock(table_, schedule, decrypted);
      ASSERT_EQ(encrypted, Reference(key, block, DES_ENCRYPT)) << test::ToHex(key.data(), 8);
      ASSERT_EQ(decrypted, Reference(key, block, DES_DECRYPT)) << test::ToHex(key.data(), 8);
    }
  }
}

// A whole body of blocks at an odd address, through the paths the cipher kinds use.
TEST_F(DesAgainstOpenSsl, BodiesOfManyBlocks) {
  for (int k = 0; k < 20; ++k) {
    const Block key = RandomBlock();
    KeySchedule schedule;
    DesSetKey(schedule, key);
    const std::size_t blocks = 1 + rng_() % 1024;
    std::vector<std::uint8_t> area(1 + blocks * 8);
    for (auto& x : area) x = static_cast<std::uint8_t>(rng_());
    const std::vector<std::uint8_t> plain = area;
    const bool decrypt = k % 2 == 1;
    const std::span<std::uint8_t> data(area.data() + 1, blocks * 8);
    decrypt ? DesDecryptBlocks(table_, schedule, data, 8) : DesEncryptBlocks(table_, schedule, data, 8);
    for (std::size_t j = 0; j < blocks; ++j) {
      Block in, out;
      std::memcpy(in.data(), plain.data() + 1 + 8 * j, 8);
      std::memcpy(out.data(), area.data() + 1 + 8 * j, 8);
      ASSERT_EQ(out, Reference(key, in, decrypt ? DES_DECRYPT : DES_ENCRYPT)) << j;
    }
  }
}

// Every lane under a random key of its own, through each bitsliced engine directly
// (partial batches, whole ones and partial ones behind) and through the dispatch of the
// codec's batches, which hands short rests to the table engine.
TEST_F(DesAgainstOpenSsl, LanesUnderKeysOfTheirOwn) {
  const BitsliceEngine engines[] = {BitsliceEngine::Portable, BitsliceEngine::Avx2};
  for (int round = 0; round < 18; ++round) {
    const std::size_t count = round < 3 ? std::size_t{1} + static_cast<std::size_t>(round)
                                        : 1 + rng_() % 600;
    const bool decrypt = round % 2 == 1;
    const int path = round % 3;  // 0, 1: that engine directly; 2: DesEncryptKeyed
    if (path < 2 && !BitsliceSupported(engines[path])) continue;
    std::vector<Block> keys(count), plain(count);
    std::vector<std::uint8_t> area(1 + count * 8);
    std::vector<KeyedBlock> lanes;
    for (std::size_t j = 0; j < count; ++j) {
      keys[j] = RandomBlock();
      plain[j] = RandomBlock();
      std::memcpy(area.data() + 1 + 8 * j, plain[j].data(), 8);
      lanes.push_back({area.data() + 1 + 8 * j, keys[j].data()});
    }
    if (path == 2)
      decrypt ? DesDecryptKeyed(table_, lanes) : DesEncryptKeyed(table_, lanes);
    else
      decrypt ? BitsliceDecryptKeyed(engines[path], lanes) : BitsliceEncryptKeyed(engines[path], lanes);
    for (std::size_t j = 0; j < count; ++j) {
      Block out;
      std::memcpy(out.data(), area.data() + 1 + 8 * j, 8);
      ASSERT_EQ(out, Reference(keys[j], plain[j], decrypt ? DES_DECRYPT : DES_ENCRYPT))
          << "path " << path << " count " << count << " lane " << j;
    }
  }
}

}  // namespace
}  // namespace zunq
