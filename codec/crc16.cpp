// CRC-16/XMODEM, one table lookup per byte. The table is the bitwise rule applied to
// every byte value, worked out at compile time.
#include "codec/crc16.h"

#include <array>

namespace zunq {
namespace {

// kCrcTable[b] is the CRC register after feeding byte b into a zero register.
constexpr std::array<std::uint16_t, 256> kCrcTable = [] {
  std::array<std::uint16_t, 256> table{};
  for (unsigned b = 0; b < 256; ++b) {
    unsigned c = b << 8;
    for (int bit = 0; bit < 8; ++bit) c = (c & 0x8000) ? (c << 1) ^ 0x1021 : c << 1;
    table[b] = static_cast<std::uint16_t>(c);
  }
  return table;
}();

}  // namespace

std::uint16_t crc16(std::span<const std::uint8_t> data) noexcept {
  unsigned c = 0;
  for (const std::uint8_t b : data) c = (c << 8 & 0xFF00) ^ kCrcTable[(c >> 8) ^ b];
  return static_cast<std::uint16_t>(c);
}

}  // namespace zunq
