#include "cipher/key_text.h"

#include <array>
#include <cstdint>
#include <cstring>
#include <limits>

#include "platform/random.h"

namespace zunq {
namespace {

constexpr std::uint32_t kKeyBase = 10000000;  // the first of the 8 digits is 1
constexpr std::uint64_t kKeyRange = 8999999;  // values kKeyBase .. kKeyBase + 8999998
constexpr int kKeyDigits = 8;

// Draws at or above the largest multiple of kKeyRange that fits in 64 bits are drawn
// again, so every residue is equally likely (a redraw happens about once in 2^41).
constexpr std::uint64_t kUnbiasedLimit =
    std::numeric_limits<std::uint64_t>::max() - std::numeric_limits<std::uint64_t>::max() % kKeyRange;

// The most recent key text: 8 digits and a zero byte. Process-wide because callers
// take the text from here; only EncodeBody calls, under encodeLock.
std::array<char, 24> keyText{};

bool DrawBelowRange(std::uint64_t& value) noexcept {
  for (;;) {
    std::array<std::uint8_t, sizeof(std::uint64_t)> bytes;
    if (!platform::FillRandom(bytes)) return false;
    std::uint64_t r;
    std::memcpy(&r, bytes.data(), sizeof r);
    if (r < kUnbiasedLimit) {
      value = r % kKeyRange;
      return true;
    }
  }
}

}  // namespace

const char* NewKeyText() noexcept {
  std::uint64_t offset = 0;
  if (!DrawBelowRange(offset)) return nullptr;
  auto v = static_cast<std::uint32_t>(kKeyBase + offset);
  for (int i = kKeyDigits - 1; i >= 0; --i, v /= 10) keyText[static_cast<std::size_t>(i)] = static_cast<char>('0' + v % 10);
  keyText[kKeyDigits] = '\0';
  return keyText.data();
}

}  // namespace zunq
