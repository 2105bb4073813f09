// Hex text in and out: packet bytes on the command line and on standard output, key
// blocks, and the dumps of --verbose.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zunq_tool {

// Pairs of hex digits; white space anywhere and '#' comments up to the end of a line
// are skipped. Throws ToolError naming `what` on any other character or an odd count.
std::vector<std::uint8_t> ParseHex(std::string_view text, std::string_view what);

// "03 09 00 01" with a separator, or "03090001" with an empty one; upper case.
std::string FormatHex(std::span<const std::uint8_t> bytes, std::string_view separator = " ");

// Lines of 16 bytes: offset, hex, and the printable characters.
std::string HexDump(std::span<const std::uint8_t> bytes, std::string_view indent);

}  // namespace zunq_tool
