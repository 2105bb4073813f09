// Hex text in and out: packet bytes on the command line and on standard output, key
// blocks, and the dumps of --verbose.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zunq_tool {

// Pairs of hex digits; white space anywhere and '#' comments up to the end of a line
// are skipped. Throws ToolError naming `what` on any other character or an odd count.
std::vector<std::uint8_t> ParseHex(std::string_view text, std::string_view what);

// Hex dumps read line by line, in the forms that common tools write:
//   plain pairs      "03 09 00 01", "03090001" (xxd -p), od -An -tx1; '#' comments
//   0x bytes         "0x03, 0x09," (xxd -i and C arrays; the C text around them is skipped)
//   xxd              "00000000: 0309 0001 ...  ....": offset, groups, text column
//   hexdump -C       "00000000  03 09 00 01 ...  |....|", a last line with the length
// In the two forms with offsets a line "*" stands for repeats of the line before it, up
// to the offset of the next line; each line's offset must follow on from the last.
class HexDumpParser {
 public:
  explicit HexDumpParser(std::string what) : what_(std::move(what)) {}

  // What one line stands for: `repeats` bytes of `pattern` over and over (a multiple
  // of its size), then `bytes`.
  struct Line {
    std::uint64_t repeats = 0;
    std::vector<std::uint8_t> pattern;
    std::vector<std::uint8_t> bytes;
  };
  // One whole line without its line feed.
  Line Parse(std::string_view line);
  // Part of a line too long to hold at once: plain pairs only. The next Parse or
  // ParsePiece call continues the same line until EndLongLine.
  void ParsePiece(std::string_view piece, std::vector<std::uint8_t>& bytes);
  void EndLongLine();
  // At the end of the input: an odd digit or a "*" without an offset after it is an error.
  void Finish();

 private:
  [[noreturn]] void Fail(const std::string& why, std::size_t column = 0) const;
  void Plain(std::string_view text, std::size_t column, std::vector<std::uint8_t>& bytes);
  void OxBytes(std::string_view text, std::vector<std::uint8_t>& bytes);
  void Groups(std::string_view text, std::size_t column, std::vector<std::uint8_t>& bytes);
  Line WithOffset(std::uint64_t offset, std::string_view area, std::size_t column);

  std::string what_;
  std::uint64_t lineNumber_ = 0;
  int pending_ = -1;          // plain form: a high digit waiting for its low digit
  bool inComment_ = false;    // plain form: inside a '#' comment of a long line
  bool inLongLine_ = false;
  bool offsets_ = false;      // the dump carries offsets
  std::optional<std::uint64_t> next_;  // offset where the next line should start
  bool repeat_ = false;       // a "*" waits for the next offset
  std::vector<std::uint8_t> pattern_;  // the last line with offsets
};

// "03 09 00 01" with a separator, or "03090001" with an empty one; upper case.
std::string FormatHex(std::span<const std::uint8_t> bytes, std::string_view separator = " ");

// Lines of 16 bytes: offset, hex, and the printable characters.
std::string HexDump(std::span<const std::uint8_t> bytes, std::string_view indent);

}  // namespace zunq_tool
