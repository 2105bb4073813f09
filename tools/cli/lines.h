// Line reading with a bound on the line's length.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>

namespace zunq_tool {

// Reads one line (without its LF, or CR LF) of at most limit bytes.
enum class LineRead { Line, End, TooLong };
LineRead ReadLine(std::FILE* from, std::size_t limit, std::string& line);

}  // namespace zunq_tool
