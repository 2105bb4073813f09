#include "cli/lines.h"

namespace zunq_tool {

LineRead ReadLine(std::FILE* from, std::size_t limit, std::string& line) {
  line.clear();
  int c = 0;
  // One byte more than the limit may be the carriage return of a CR LF line end.
  while ((c = std::fgetc(from)) != EOF && c != '\n') {
    if (line.size() > limit) return LineRead::TooLong;
    line.push_back(static_cast<char>(c));
  }
  if (c == EOF && line.empty()) return LineRead::End;
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line.size() > limit ? LineRead::TooLong : LineRead::Line;
}

}  // namespace zunq_tool
