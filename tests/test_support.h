// Small helpers shared by the test groups.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zunq::test {

using Bytes = std::vector<std::uint8_t>;

// "03 09 00 01" or "03090001" to bytes.
inline Bytes FromHex(std::string_view hex) {
  Bytes out;
  // A value of -1 means no first digit is waiting. Other characters are skipped even between the
  // two digits of a byte, and a first digit left over at the end is dropped, so "03 9" gives the
  // single byte 03.
  int high = -1;
  for (const char c : hex) {
    int v;
    if (c >= '0' && c <= '9') v = c - '0';
    else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    else continue;
    if (high < 0) {
      high = v;
    } else {
      out.push_back(static_cast<std::uint8_t>(high << 4 | v));
      high = -1;
    }
  }
  return out;
}

inline std::string ToHex(const std::uint8_t* data, std::size_t size) {
  static const char digits[] = "0123456789ABCDEF";
  std::string out;
  for (std::size_t i = 0; i < size; ++i) {
    // The space goes before each byte but the first, so there is none at the end, and zero bytes
    // give an empty string.
    if (i) out += ' ';
    out += digits[data[i] >> 4];
    out += digits[data[i] & 15];
  }
  return out;
}
inline std::string ToHex(const Bytes& b) { return ToHex(b.data(), b.size()); }

inline Bytes BytesOf(std::string_view text) { return Bytes(text.begin(), text.end()); }

}  // namespace zunq::test
