#include "cli/hex.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdio>

#include "cli/command.h"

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

namespace {

constexpr std::string_view kSpaces = " \t\r\f\v";

std::size_t LeadingHexDigits(std::string_view text) noexcept {
  std::size_t n = 0;
  while (n < text.size() && HexDigitValue(text[n]) >= 0) ++n;
  return n;
}

// "0x" or "0X" and a hex digit, not inside a word.
bool HasOxByte(std::string_view text) noexcept {
  for (std::size_t i = 0; i + 2 < text.size(); ++i) {
    const bool wordBefore = i > 0 && (std::isalnum(static_cast<unsigned char>(text[i - 1])) || text[i - 1] == '_');
    if (!wordBefore && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X') && HexDigitValue(text[i + 2]) >= 0)
      return true;
  }
  return false;
}

std::string HexOffset(std::uint64_t offset) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%llX", static_cast<unsigned long long>(offset));
  return text;
}

}  // namespace

void HexDumpParser::Fail(const std::string& why, std::size_t column) const {
  std::string where;
  if (column > 0) where = " at line " + std::to_string(lineNumber_) + ", column " + std::to_string(column);
  throw ToolError("malformed hex in " + what_ + ": " + why + where);
}

// Pairs of digits; white space anywhere, even between the two digits of a pair, and
// '#' comments to the end of the line.
void HexDumpParser::Plain(std::string_view text, std::size_t column, std::vector<std::uint8_t>& bytes) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (inComment_ || c == '#') {
      inComment_ = true;
      continue;
    }
    if (IsSpace(c)) continue;
    const int digit = HexDigitValue(c);
    if (digit < 0) Fail(Describe(c), column + i);
    if (pending_ < 0) {
      pending_ = digit;
    } else {
      bytes.push_back(static_cast<std::uint8_t>(pending_ << 4 | digit));
      pending_ = -1;
    }
  }
}

// 0x bytes separated by commas, blanks and C punctuation.
void HexDumpParser::OxBytes(std::string_view text, std::vector<std::uint8_t>& bytes) {
  for (std::size_t i = 0; i < text.size();) {
    if (IsSpace(text[i]) || std::string_view(",{};").find(text[i]) != std::string_view::npos) {
      ++i;
      continue;
    }
    if (text[i] == '#' || text.substr(i, 2) == "//") return;
    const std::size_t digits = text.substr(i, 2) == "0x" || text.substr(i, 2) == "0X"
                                   ? LeadingHexDigits(text.substr(i + 2)) : 0;
    if (digits < 1 || digits > 2) Fail("expected a byte like 0x3F here", i + 1);
    bytes.push_back(static_cast<std::uint8_t>(digits == 1 ? HexDigitValue(text[i + 2])
                                                          : HexDigitValue(text[i + 2]) << 4 | HexDigitValue(text[i + 3])));
    i += 2 + digits;
  }
}

// Groups of an even number of digits separated by blanks (xxd -g N, hexdump -C).
void HexDumpParser::Groups(std::string_view text, std::size_t column, std::vector<std::uint8_t>& bytes) {
  for (std::size_t i = 0; i < text.size();) {
    if (IsSpace(text[i])) {
      ++i;
      continue;
    }
    const std::size_t digits = LeadingHexDigits(text.substr(i));
    if (digits == 0) Fail(Describe(text[i]), column + i);
    if (digits % 2 != 0) Fail("a group of " + std::to_string(digits) + " hex digits", column + i);
    for (std::size_t k = 0; k < digits; k += 2)
      bytes.push_back(static_cast<std::uint8_t>(HexDigitValue(text[i + k]) << 4 | HexDigitValue(text[i + k + 1])));
    i += digits;
  }
}

HexDumpParser::Line HexDumpParser::WithOffset(std::uint64_t offset, std::string_view area, std::size_t column) {
  if (pending_ >= 0) Fail("odd number of hex digits before a line with an offset", column);
  offsets_ = true;
  Line line;
  if (repeat_) {
    if (!next_ || offset < *next_ || pattern_.empty() || (offset - *next_) % pattern_.size() != 0)
      Fail("the lines that '*' stands for do not end at offset " + HexOffset(offset), 1);
    line.repeats = offset - *next_;
    line.pattern = pattern_;
    repeat_ = false;
  } else if (next_ && offset != *next_) {
    Fail("offset " + HexOffset(offset) + " where " + HexOffset(*next_) + " was expected (a line missing?)", 1);
  }
  Groups(area, column, line.bytes);
  if (!line.bytes.empty()) pattern_ = line.bytes;
  next_ = offset + line.bytes.size();
  return line;
}

HexDumpParser::Line HexDumpParser::Parse(std::string_view text) {
  ++lineNumber_;
  const std::size_t lead = std::min(text.find_first_not_of(kSpaces), text.size());
  const std::string_view t = text.substr(lead);
  if (t.empty() || t[0] == '#') return {};
  if (t == "*" || t == "*\r") {
    if (!offsets_) Fail("'*' stands for repeated lines, but a dump without offsets cannot say how many (use od -v)", lead + 1);
    repeat_ = true;
    return {};
  }
  const std::size_t offsetDigits = LeadingHexDigits(t);
  std::uint64_t offset = 0;
  const bool offsetFits = offsetDigits > 0 && offsetDigits <= 16 &&
                          std::from_chars(t.data(), t.data() + offsetDigits, offset, 16).ec == std::errc();
  // xxd: "00000010: 9dd6 6162 63  ..abc"; the text column follows two blanks.
  if (offsetFits && offsetDigits < t.size() && t[offsetDigits] == ':') {
    std::string_view area = t.substr(offsetDigits + 1);
    const std::size_t text_column = area.find("  ", area.empty() || area[0] != ' ' ? 0 : 1);
    return WithOffset(offset, area.substr(0, text_column), lead + offsetDigits + 2);
  }
  // hexdump -C: "00000000  03 09 00 01 ...  |....|", and the length alone at the end.
  const std::size_t bar = t.find('|');
  const bool lengthLine = offsetDigits == t.find_last_not_of(kSpaces) + 1 && offsets_;
  if (offsetFits && offsetDigits >= 4 && (lengthLine || (bar != std::string_view::npos && IsSpace(t[offsetDigits]))))
    return WithOffset(offset, t.substr(offsetDigits, bar - offsetDigits), lead + offsetDigits + 1);
  Line line;
  const std::string_view code = t.substr(0, t.find('#'));
  if (HasOxByte(code)) {
    OxBytes(t, line.bytes);
    return line;
  }
  // The C text around an array: "unsigned char p[] = {", "};", "unsigned int p_len = 21;".
  if (code.find_first_of("{};=") != std::string_view::npos) return line;
  Plain(t, lead + 1, line.bytes);
  inComment_ = false;
  return line;
}

void HexDumpParser::ParsePiece(std::string_view piece, std::vector<std::uint8_t>& bytes) {
  if (!inLongLine_) ++lineNumber_;
  inLongLine_ = true;
  Plain(piece, 0, bytes);
}

void HexDumpParser::EndLongLine() {
  inLongLine_ = false;
  inComment_ = false;
}

void HexDumpParser::Finish() {
  if (pending_ >= 0) Fail("odd number of hex digits");
  if (repeat_) Fail("'*' at the end stands for repeated lines, but no offset follows to say how many");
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
