#include "cipher/key_text.h"

#include <array>
#include <cstring>
#include <limits>

#include "platform/wipe.h"

namespace zunq {
namespace {

constexpr std::uint32_t kKeyBase = 10000000;  // the first of the 8 digits is 1
constexpr std::uint64_t kKeyRange = 8999999;  // values kKeyBase .. kKeyBase + 8999998

// Draws at or above the largest multiple of kKeyRange that fits in 64 bits are drawn
// again, so every residue is equally likely (a redraw happens about once in 2^41).
constexpr std::uint64_t kUnbiasedLimit =
    std::numeric_limits<std::uint64_t>::max() - std::numeric_limits<std::uint64_t>::max() % kKeyRange;

bool DrawBelowRange(platform::RandomPool& pool, std::uint64_t& value) noexcept {
  std::array<std::uint8_t, sizeof(std::uint64_t)> bytes;
  std::uint64_t r = 0;
  bool drawn = false;
  while (!drawn) {
    if (!pool.Fill(bytes)) break;
    std::memcpy(&r, bytes.data(), sizeof r);
    drawn = r < kUnbiasedLimit;
  }
  if (drawn) value = r % kKeyRange;
  platform::SecureWipeObject(bytes);
  platform::SecureWipeObject(r);
  return drawn;
}

}  // namespace

bool NewKeyText(platform::RandomPool& pool, std::span<std::uint8_t, kNextKeySize> out) noexcept {
  std::uint64_t offset = 0;
  if (!DrawBelowRange(pool, offset)) return false;
  auto v = static_cast<std::uint32_t>(kKeyBase + offset);
  for (std::size_t i = out.size(); i-- > 0; v /= 10) out[i] = static_cast<std::uint8_t>('0' + v % 10);
  platform::SecureWipeObject(offset);
  return true;
}

}  // namespace zunq
