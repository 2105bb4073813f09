#include "hex.h"

#include <algorithm>
#include <cstdio>

#include "command.h"

namespace zunq_tool {
namespace {

int HexDigitValue(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool IsSpace(char c) noexcept { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string Describe(char c) {
  char text[16];
  if (c >= 0x21 && c <= 0x7E)
    std::snprintf(text, sizeof text, "'%c'", c);
  else
    std::snprintf(text, sizeof text, "byte 0x%02X", static_cast<unsigned char>(c));
  return text;
}

}  // namespace

std::vector<std::uint8_t> ParseHex(std::string_view text, std::string_view what) {
  std::vector<std::uint8_t> bytes;
  int pending = -1;  // the high digit of a pair still waiting for its low digit
  int line = 1;
  std::size_t lineStart = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '#') {
      while (i + 1 < text.size() && text[i + 1] != '\n') ++i;
      continue;
    }
    if (c == '\n') {
      ++line;
      lineStart = i + 1;
    }
    if (IsSpace(c)) continue;
    const int digit = HexDigitValue(c);
    if (digit < 0)
      throw ToolError("malformed hex in " + std::string(what) + ": " + Describe(c) + " at line " +
                      std::to_string(line) + ", column " + std::to_string(i - lineStart + 1));
    if (pending < 0) {
      pending = digit;
    } else {
      bytes.push_back(static_cast<std::uint8_t>(pending << 4 | digit));
      pending = -1;
    }
  }
  if (pending >= 0)
    throw ToolError("malformed hex in " + std::string(what) + ": odd number of hex digits");
  return bytes;
}

std::string FormatHex(std::span<const std::uint8_t> bytes, std::string_view separator) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string text;
  text.reserve(bytes.size() * (2 + separator.size()));
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i > 0) text += separator;
    text += kDigits[bytes[i] >> 4];
    text += kDigits[bytes[i] & 0x0F];
  }
  return text;
}

std::string HexDump(std::span<const std::uint8_t> bytes, std::string_view indent) {
  constexpr std::size_t kRow = 16;
  std::string dump;
  for (std::size_t row = 0; row < bytes.size(); row += kRow) {
    const std::span<const std::uint8_t> part = bytes.subspan(row, std::min(kRow, bytes.size() - row));
    char offset[24];
    std::snprintf(offset, sizeof offset, "%04zX  ", row);
    std::string hex = FormatHex(part);
    hex.resize(kRow * 3 - 1, ' ');
    std::string printable;
    for (const std::uint8_t b : part) printable += (b >= 0x20 && b < 0x7F) ? static_cast<char>(b) : '.';
    dump += std::string(indent) + offset + hex + "  |" + printable + "|\n";
  }
  return dump;
}

}  // namespace zunq_tool
