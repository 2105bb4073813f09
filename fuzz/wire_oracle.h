// The wire format's rules written out a second time, independently of the library, so
// the fuzz targets can tell what a call must answer: the frame header check and frame
// length, and how '|'-separated texts split into fields and numbers.
#pragma once

#include <cctype>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zunq::fuzz::oracle {

inline constexpr int kHeaderSize = 16;

// CRC-16/XMODEM, bit by bit.
inline unsigned Crc16(const std::uint8_t* data, std::size_t length) {
  unsigned c = 0;
  for (std::size_t i = 0; i < length; ++i) {
    c ^= static_cast<unsigned>(data[i]) << 8;
    for (int bit = 0; bit < 8; ++bit) c = ((c & 0x8000) ? (c << 1) ^ 0x1021 : c << 1) & 0xFFFF;
  }
  return c;
}

inline unsigned Le16(const std::uint8_t* p) { return p[0] | p[1] << 8; }
inline std::uint32_t Le32(const std::uint8_t* p) {
  return p[0] | p[1] << 8 | p[2] << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

inline bool IsEnciphered(std::uint8_t kind) { return kind >= 1 && kind <= 3; }
inline int Padded(std::uint8_t kind, int length) {
  return IsEnciphered(kind) ? (length + 7) / 8 * 8 : length;
}
inline int KeyPrefix(std::uint8_t kind) { return kind == 1 ? 8 : 0; }

// Header offsets: 0 type, 1 flags, 2 reserved, 4 cipher kind, 5 compression flag,
// 6 uncompressed length, 8 stored length, 10 mask, 14 checksum (big-endian).
inline int FrameLength(const std::uint8_t* h) { return kHeaderSize + Padded(h[4], static_cast<int>(Le16(h + 8))); }

inline bool HeaderPasses(const std::uint8_t* h) {
  const unsigned type = h[0];
  const unsigned uncompressed = Le16(h + 6), stored = Le16(h + 8);
  // The byte rules first: they turn away almost every offset that a resync tries, before
  // the bitwise CRC has to be run.
  return ((type >= 1 && type <= 4) || (type >= 0x81 && type <= 0x84)) && (h[1] & 0xF6) == 0 && h[2] <= 1 &&
         h[5] <= 1 && uncompressed <= 8192 && stored <= 16384 && ((uncompressed == 0) == (stored == 0)) &&
         h[4] <= 4 && Crc16(h, 14) == (static_cast<unsigned>(h[14]) << 8 | h[15]);
}

// Connect replies under ModeWords 1002, 1003, 1258 and 1259 install their key block.
inline bool InstallsReplyKeyBlock(int mode) { return mode == 1002 || mode == 1003 || mode == 1258 || mode == 1259; }

inline bool IsPlainType(std::uint8_t type) { return type == 2 || type == 3 || type == 0x82 || type == 0x83; }
inline bool IsConnectType(std::uint8_t type) { return type == 1 || type == 0x81; }

// The fields of a zero-terminated text split at delimiter: an empty field, and the
// field after a final delimiter, read as one space; a field keeps at most 4096
// characters; a zero delimiter never matches.
inline std::vector<std::string> SplitFields(std::string_view text, char delimiter) {
  constexpr std::size_t kMaxField = 4096;
  std::vector<std::string> fields;
  const auto add = [&](std::string_view field) {
    fields.emplace_back(field.empty() ? std::string_view(" ") : field.substr(0, kMaxField));
  };
  if (text.empty() || delimiter == 0) {
    add(text);
    return fields;
  }
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != delimiter) continue;
    add(text.substr(start, i - start));
    start = i + 1;
  }
  add(text.substr(start));
  return fields;
}

inline std::string FieldOr(const std::vector<std::string>& fields, std::size_t index) {
  return index < fields.size() ? fields[index] : std::string(" ");
}

// Decimal conversion of a connect number: leading white space, an optional sign, the
// digits up to the first other character; saturates at the signed 32-bit limits.
inline std::int32_t ConnectNumber(std::string_view field) {
  std::size_t i = 0;
  while (i < field.size() && std::isspace(static_cast<unsigned char>(field[i]))) ++i;
  bool negative = false;
  if (i < field.size() && (field[i] == '+' || field[i] == '-')) negative = field[i++] == '-';
  long long value = 0;
  for (; i < field.size() && field[i] >= '0' && field[i] <= '9'; ++i) {
    value = value * 10 + (field[i] - '0');
    if (value > static_cast<long long>(INT_MAX) + 1) value = static_cast<long long>(INT_MAX) + 1;
  }
  if (negative) value = -value;
  if (value > INT_MAX) return INT_MAX;
  if (value < INT_MIN) return INT_MIN;
  return static_cast<std::int32_t>(value);
}

}  // namespace zunq::fuzz::oracle
