// The keystream behind the random pool: the published block of the ChaCha20 definition
// (key 00..1f, nonce 00 00 00 09 00 00 00 4a 00 00 00 00, block counter 1), and runs of
// several blocks equal to their blocks made one at a time.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <vector>

#include "platform/chacha20.h"

namespace zunq {
namespace {

using platform::ChaCha20Blocks;
using platform::kChaCha20BlockSize;

std::array<std::uint8_t, platform::kChaCha20KeySize> CountingKey() {
  std::array<std::uint8_t, platform::kChaCha20KeySize> key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i);
  return key;
}

constexpr std::array<std::uint8_t, platform::kChaCha20NonceSize> kNonce = {0, 0, 0, 9, 0, 0, 0, 0x4a, 0, 0, 0, 0};

TEST(ChaCha20, PublishedBlock) {
  constexpr std::array<std::uint8_t, kChaCha20BlockSize> kExpected = {
      0x10, 0xf1, 0xe7, 0xe4, 0xd1, 0x3b, 0x59, 0x15, 0x50, 0x0f, 0xdd, 0x1f, 0xa3, 0x20, 0x71, 0xc4,
      0xc7, 0xd1, 0xf4, 0xc7, 0x33, 0xc0, 0x68, 0x03, 0x04, 0x22, 0xaa, 0x9a, 0xc3, 0xd4, 0x6c, 0x4e,
      0xd2, 0x82, 0x64, 0x46, 0x07, 0x9f, 0xaa, 0x09, 0x14, 0xc2, 0xd7, 0x05, 0xd9, 0x8b, 0x02, 0xa2,
      0xb5, 0x12, 0x9c, 0xd1, 0xde, 0x16, 0x4e, 0xb9, 0xcb, 0xd0, 0x83, 0xe8, 0xa2, 0x50, 0x3c, 0x4e};
  std::array<std::uint8_t, kChaCha20BlockSize> out{};
  ChaCha20Blocks(CountingKey(), 1, kNonce, out);
  EXPECT_EQ(out, kExpected);
}

// Block n of a run is the block made alone under counter + n; a tail shorter than a
// block is left as it was.
TEST(ChaCha20, RunsAreConsecutiveBlocks) {
  std::vector<std::uint8_t> run(5 * kChaCha20BlockSize + 7, 0xCC);
  ChaCha20Blocks(CountingKey(), 0xfffffffe, kNonce, run);
  for (std::uint32_t n = 0; n < 5; ++n) {
    std::array<std::uint8_t, kChaCha20BlockSize> alone{};
    ChaCha20Blocks(CountingKey(), 0xfffffffe + n, kNonce, alone);
    EXPECT_TRUE(std::equal(alone.begin(), alone.end(), run.begin() + n * kChaCha20BlockSize)) << n;
  }
  EXPECT_EQ(std::vector<std::uint8_t>(run.end() - 7, run.end()), std::vector<std::uint8_t>(7, 0xCC));
}

}  // namespace
}  // namespace zunq
