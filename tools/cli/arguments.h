// The numbers and names that the subcommands take as option values.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zunq_tool {

// A decimal number or a 0x hex number, optionally negative, within [low, high].
// Throws ToolError naming the option.
long long ParseInteger(const std::string& text, long long low, long long high, std::string_view option);

// A 32-bit mask: 0..0xFFFFFFFF or a negative 32-bit number, as the int of ZUNQ_Encode.
int ParseMask(const std::string& text, std::string_view option);

// A message type name (text, empty, connect, connect-reply, text-reply, empty-reply)
// or a number 0..255.
std::uint8_t ParseMessageType(const std::string& text, std::string_view option);

// A ModeWord that receivers admit: 1000 + cipher kind 0..4 + 256 x compression 0 or 1.
int ParseAdmittedModeWord(const std::string& text, std::string_view option);

// A ModeWord that a sender uses: 1000..1003 or 1256..1259. With `force`, any 32-bit
// number, for a deliberate test packet. Throws ToolError naming the allowed values.
int ParseSenderModeWord(const std::string& text, std::string_view option, bool force);

// Copies the command line, then blanks the values of --key-block in the process's own
// arguments, so that other users' process lists do not show them (as far as the system
// allows: the window between the start of the process and this call stays). The first
// thing main does; the parser reads the copies.
std::vector<std::string> TakeArguments(int argc, char** argv);

}  // namespace zunq_tool
