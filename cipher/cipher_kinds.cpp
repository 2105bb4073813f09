#include "cipher/cipher_kinds.h"

#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstring>

#include "cipher/des.h"
#include "common/byte_order.h"
#include "platform/wipe.h"

namespace zunq {
namespace {

constexpr std::size_t kBlock = kDesBlockSize;
constexpr int kInterleavedKeys = 3;
// Kind 3 output: the plain length as a signed 32-bit little-endian number, then the
// enciphered padded data.
constexpr std::size_t kLengthPrefixSize = 4;

enum class Direction { kEncipher, kDecipher };

// The padded length of kinds 1..3 (a multiple of 8), without int overflow.
constexpr std::size_t PaddedSize(int length) noexcept {
  return (static_cast<std::size_t>(length) + kBlock - 1) / kBlock * kBlock;
}

// True when needed bytes are present and a result that counts them fits an int.
bool HasRoom(std::span<const std::uint8_t> data, std::size_t needed) noexcept {
  return needed <= data.size() && needed <= static_cast<std::size_t>(INT_MAX);
}

DesKey KeyOf(KeyBlockView keyBlock, int index) noexcept {
  return DesKey(keyBlock.data() + static_cast<std::size_t>(index) * kDesKeySize, kDesKeySize);
}

void ZeroPadding(std::span<std::uint8_t> padded, int length) noexcept {
  std::fill(padded.begin() + length, padded.end(), std::uint8_t{0});
}

// Byte 4g + k is XORed with mask byte k (the mask as a little-endian word), eight
// bytes at a time.
void XorMask(std::span<std::uint8_t> bytes, std::uint32_t mask) noexcept {
  std::uint8_t pattern[8];
  StoreLe32(pattern, mask);
  StoreLe32(pattern + 4, mask);
  std::uint64_t patternWord;
  std::memcpy(&patternWord, pattern, sizeof patternWord);
  std::uint8_t* const p = bytes.data();
  std::size_t i = 0;
  for (; bytes.size() - i >= sizeof patternWord; i += sizeof patternWord) {
    std::uint64_t word;
    std::memcpy(&word, p + i, sizeof word);
    word ^= patternWord;
    std::memcpy(p + i, &word, sizeof word);
  }
  for (; i < bytes.size(); ++i) p[i] ^= pattern[i % 8];
}

// A key schedule of the call's own, wiped when the call is done with it.
class ScopedSchedule {
 public:
  ScopedSchedule() noexcept = default;
  ~ScopedSchedule() { platform::SecureWipeObject(schedule_); }
  ScopedSchedule(const ScopedSchedule&) = delete;
  ScopedSchedule& operator=(const ScopedSchedule&) = delete;
  KeySchedule& get() noexcept { return schedule_; }

 private:
  KeySchedule schedule_{};
};

// Sets key in schedule and runs every block at offset 0, stride, ... of data under it.
void CipherUnderKey(KeySchedule& schedule, DesKey key, std::span<std::uint8_t> data,
                    std::size_t stride, Direction direction) noexcept {
  DesSetKey(schedule, key);
  if (direction == Direction::kEncipher)
    DesEncryptBlocks(DesSpTable(), schedule, data, stride);
  else
    DesDecryptBlocks(DesSpTable(), schedule, data, stride);
}

// Kinds 1 and 2: every block under key 0.
void SingleKeyBlocks(KeyBlockView keyBlock, std::span<std::uint8_t> blocks, Direction direction) noexcept {
  ScopedSchedule schedule;
  CipherUnderKey(schedule.get(), KeyOf(keyBlock, 0), blocks, kBlock, direction);
}

// Kind 3: block j under key j mod 3, visited key by key so that each key is set once.
void InterleavedBlocks(KeyBlockView keyBlock, std::span<std::uint8_t> blocks, Direction direction) noexcept {
  ScopedSchedule schedule;
  for (int i = 0; i < kInterleavedKeys; ++i) {
    const std::size_t first = std::min(blocks.size(), static_cast<std::size_t>(i) * kBlock);
    CipherUnderKey(schedule.get(), KeyOf(keyBlock, i), blocks.subspan(first), kInterleavedKeys * kBlock,
                   direction);
  }
}

// n plain bytes at data[0] become n (4 bytes) followed by the P = padded(n) enciphered
// bytes; data must hold P + 4 bytes.
int InterleavedEncipher(KeyBlockView keyBlock, std::span<std::uint8_t> data,
                        int length, std::uint32_t mask) noexcept {
  const std::size_t padded = PaddedSize(length);
  if (!HasRoom(data, padded + kLengthPrefixSize)) return -1;
  if (padded > 0) {
    const std::span<std::uint8_t> body = data.first(padded);
    ZeroPadding(body, length);
    XorMask(body, mask);
    InterleavedBlocks(keyBlock, body, Direction::kEncipher);
    std::memmove(data.data() + kLengthPrefixSize, data.data(), padded);
  }
  StoreLe32(data.data(), static_cast<std::uint32_t>(length));
  return static_cast<int>(padded + kLengthPrefixSize);
}

// The whole kind-3 form of m bytes back to its plain bytes at data[0]. A form whose
// length prefix is negative or does not match m is refused untouched.
int InterleavedDecipher(KeyBlockView keyBlock, std::span<std::uint8_t> data,
                        int formLength, std::uint32_t mask) noexcept {
  if (formLength < static_cast<int>(kLengthPrefixSize)) return -1;
  if (!HasRoom(data, static_cast<std::size_t>(formLength))) return -1;
  const auto length = static_cast<std::int32_t>(LoadLe32(data.data()));
  if (length < 0) return -1;
  const std::size_t padded = PaddedSize(length);
  if (static_cast<std::size_t>(formLength) != padded + kLengthPrefixSize) return -1;
  if (padded > 0) {
    const std::span<std::uint8_t> body = data.subspan(kLengthPrefixSize, padded);
    InterleavedBlocks(keyBlock, body, Direction::kDecipher);
    XorMask(body, mask);
    std::memmove(data.data(), body.data(), padded);
  }
  return length;
}

int InterleavedCipher(KeyBlockView keyBlock, std::span<std::uint8_t> data,
                      int length, std::uint32_t mask, Direction direction) noexcept {
  return direction == Direction::kEncipher ? InterleavedEncipher(keyBlock, data, length, mask)
                                           : InterleavedDecipher(keyBlock, data, length, mask);
}

// Kinds 1 and 2: the n bytes, zero-padded to P, (kind 2: XORed with the mask) and
// enciphered in place; deciphering undoes it in the reverse order. Returns P.
int SingleKeyCipher(std::uint8_t kind, KeyBlockView keyBlock,
                    std::span<std::uint8_t> data, int length, std::uint32_t mask,
                    Direction direction) noexcept {
  const std::size_t padded = PaddedSize(length);
  if (!HasRoom(data, padded)) return -1;
  const std::span<std::uint8_t> body = data.first(padded);
  const bool masked = kind == cipher_kind::kMaskedKey;
  if (direction == Direction::kEncipher) {
    ZeroPadding(body, length);
    if (masked) XorMask(body, mask);
  }
  SingleKeyBlocks(keyBlock, body, direction);
  if (direction == Direction::kDecipher && masked) XorMask(body, mask);
  return static_cast<int>(padded);
}

int CipherBody(std::uint8_t kind, KeyBlockView keyBlock, std::span<std::uint8_t> data, int length,
               std::uint32_t mask, Direction direction) noexcept {
  if (!IsEnciphered(kind)) return length;
  if (length < 0) return -1;
  if (kind == cipher_kind::kInterleaved) return InterleavedCipher(keyBlock, data, length, mask, direction);
  return SingleKeyCipher(kind, keyBlock, data, length, mask, direction);
}

}  // namespace

int EncryptBody(std::uint8_t kind, KeyBlockView keyBlock, std::span<std::uint8_t> data, int length,
                std::uint32_t mask) noexcept {
  return CipherBody(kind, keyBlock, data, length, mask, Direction::kEncipher);
}

int DecryptBody(std::uint8_t kind, KeyBlockView keyBlock, std::span<std::uint8_t> data, int length,
                std::uint32_t mask) noexcept {
  return CipherBody(kind, keyBlock, data, length, mask, Direction::kDecipher);
}

}  // namespace zunq
