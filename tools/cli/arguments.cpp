/*
 * Turns the text of option values into checked numbers, and throws a ToolError that names the
 * option and the offending text when a value does not fit. Numeric input goes through
 * ParseInteger, which settles syntax and range before a caller narrows the result or applies a
 * rule of its own. TakeArguments stands apart: it has to copy the command line before it
 * overwrites anything in argv.
 */
#include "cli/arguments.h"

#include <charconv>
#include <cstdint>
#include <cstring>
#include <limits>

#include "cli/command.h"
#include "cli/frame_input.h"
#include "zunq/codec.hpp"

namespace zunq_tool {
namespace {

[[noreturn]] void Refuse(std::string_view option, const std::string& text, std::string_view expected) {
  throw ToolError(std::string(option) + ": '" + text + "' is not " + std::string(expected));
}

}  // namespace

long long ParseInteger(const std::string& text, long long low, long long high, std::string_view option) {
  std::string_view digits = text;
  const bool negative = !digits.empty() && digits.front() == '-';
  if (negative) digits.remove_prefix(1);
  int base = 10;
  // More than two characters are needed, so a bare 0x stays decimal and is refused at the x; -0x10
  // gives -16.
  if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
    digits.remove_prefix(2);
    base = 16;
  }
  unsigned long long magnitude = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude, base);
  // from_chars stops at the first foreign character, so the end check refuses 12ab; a second minus
  // sign fails because magnitude is unsigned.
  if (digits.empty() || error != std::errc() || end != digits.data() + digits.size())
    Refuse(option, text, "a number (decimal or 0x hex)");
  const std::string range = "in the range " + std::to_string(low) + " to " + std::to_string(high);
  // Must come before the cast and the negation, which then cannot overflow.
  if (magnitude > static_cast<unsigned long long>(std::numeric_limits<long long>::max())) Refuse(option, text, range);
  const long long value = negative ? -static_cast<long long>(magnitude) : static_cast<long long>(magnitude);
  if (value < low || value > high) Refuse(option, text, range);
  return value;
}

int ParseMask(const std::string& text, std::string_view option) {
  const long long value = ParseInteger(text, std::numeric_limits<std::int32_t>::min(),
                                       std::numeric_limits<std::uint32_t>::max(), option);
  // Going through 32 unsigned bits makes 4294967295 and -1 the same mask.
  return static_cast<int>(static_cast<std::uint32_t>(value));
}

std::uint8_t ParseMessageType(const std::string& text, std::string_view option) {
  if (const auto named = MessageTypeByName(text)) return *named;
  if (!text.empty() && (text[0] >= '0' && text[0] <= '9'))
    return static_cast<std::uint8_t>(ParseInteger(text, 0, 255, option));
  Refuse(option, text,
         "a message type (text, empty, connect, connect-reply, text-reply, empty-reply, or 0..255)");
}

int ParseAdmittedModeWord(const std::string& text, std::string_view option) {
  const int mode = static_cast<int>(ParseInteger(text, 1000, 1260, option));
  // 1259 leaves 259, so kind 3 and compression 1; 1005 is within the range but gives kind 5 and is
  // refused.
  const int kind = (mode - 1000) & 0xFF;
  const int compression = (mode - 1000) >> 8;
  if (kind > 4 || compression > 1)
    Refuse(option, text, "a ModeWord: 1000 + cipher kind (0 to 4) + 256 x compression (0 or 1)");
  return mode;
}

int ParseSenderModeWord(const std::string& text, std::string_view option, bool force) {
  // The 32-bit range holds even with force, so the cast keeps the value.
  const int mode = static_cast<int>(ParseInteger(text, INT32_MIN, INT32_MAX, option));
  if (!zunq::IsStandardModeWord(mode) && !force)
    Refuse(option, text,
           "a ModeWord that senders use: 1000 to 1003 or 1256 to 1259 (cipher kind 0 to 3, plus 256 for "
           "compression); --force sends it anyway as a test packet");
  return mode;
}

std::vector<std::string> TakeArguments(int argc, char** argv) {
  std::vector<std::string> arguments(argv, argv + argc);
  constexpr std::string_view kOption = "--key-block";
  for (int i = 1; i < argc; ++i) {
    const std::string_view argument = argv[i];
    if (argument == kOption && i + 1 < argc) {
      // Overwritten in place at its old length, so the terminator stays where it was.
      std::memset(argv[i + 1], 'x', std::strlen(argv[i + 1]));
    } else if (argument.substr(0, kOption.size() + 1) == std::string(kOption) + "=") {
      std::memset(argv[i] + kOption.size() + 1, 'x', argument.size() - kOption.size() - 1);
    }
  }
  return arguments;
}

}  // namespace zunq_tool
