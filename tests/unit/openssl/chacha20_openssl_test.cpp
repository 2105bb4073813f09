// The random pool's keystream against OpenSSL's ChaCha20 (its 16-byte IV is the block
// counter, little-endian, and then the nonce), over random keys, nonces and counters.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <array>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "platform/chacha20.h"

namespace zunq {
namespace {

std::vector<std::uint8_t> OpenSslKeystream(const std::uint8_t* key, std::uint32_t counter, const std::uint8_t* nonce,
                                           std::size_t size) {
  std::array<std::uint8_t, 16> iv{};
  for (int i = 0; i < 4; ++i) iv[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(counter >> (8 * i));
  std::memcpy(iv.data() + 4, nonce, platform::kChaCha20NonceSize);
  const std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> context(EVP_CIPHER_CTX_new(),
                                                                               EVP_CIPHER_CTX_free);
  std::vector<std::uint8_t> zeros(size), out(size);
  int written = 0;
  EXPECT_EQ(EVP_EncryptInit_ex(context.get(), EVP_chacha20(), nullptr, key, iv.data()), 1);
  EXPECT_EQ(EVP_EncryptUpdate(context.get(), out.data(), &written, zeros.data(), static_cast<int>(size)), 1);
  EXPECT_EQ(static_cast<std::size_t>(written), size);
  return out;
}

TEST(ChaCha20OpenSsl, KeystreamsAgree) {
  std::mt19937 random(20261225);
  for (int trial = 0; trial < 64; ++trial) {
    std::array<std::uint8_t, platform::kChaCha20KeySize> key{};
    std::array<std::uint8_t, platform::kChaCha20NonceSize> nonce{};
    for (auto& b : key) b = static_cast<std::uint8_t>(random());
    for (auto& b : nonce) b = static_cast<std::uint8_t>(random());
    // Counters below 2^32 - 16, so the blocks of a run do not wrap the 32-bit counter,
    // which OpenSSL would carry into the nonce. Runs of 1 to 9 blocks: four at a time
    // and the single blocks after them.
    const std::uint32_t counter = trial == 0 ? 0 : static_cast<std::uint32_t>(random()) % 0xfffffff0u;
    const std::size_t blocks = 1 + static_cast<std::size_t>(trial) % 9;
    std::vector<std::uint8_t> ours(blocks * platform::kChaCha20BlockSize);
    platform::ChaCha20Blocks(key, counter, nonce, ours);
    EXPECT_EQ(ours, OpenSslKeystream(key.data(), counter, nonce.data(), ours.size())) << trial;
  }
}

}  // namespace
}  // namespace zunq
