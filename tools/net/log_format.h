// The form every server log line takes: its time and level first, then the event.
//   text: ts=2027-01-03T20:01:19.123Z level=info event=accept conn=1 ...
//   JSON: {"ts":"2027-01-03T20:01:19.123Z","level":"info","event":"accept",...}
// Times are UTC, RFC 3339 with milliseconds, so that lines from several hosts sort and
// compare without knowing where they were written.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace CLI {
class App;
}

namespace zunq_tool {

// In order of importance: a server at level L writes the lines of L and those above it.
enum class LogLevel { Error, Warn, Info, Debug };

std::string_view LevelName(LogLevel level) noexcept;
std::optional<LogLevel> FindLogLevel(std::string_view name) noexcept;
// Throws ToolError naming the levels.
LogLevel ParseLogLevel(const std::string& name);

// "2027-01-03T20:01:19.123Z".
std::string LogTime(std::chrono::system_clock::time_point when);

// A rendered line (a record's text form, or one JSON object) with its time and level
// put first.
std::string StampedLine(std::string_view line, LogLevel level, bool json,
                        std::chrono::system_clock::time_point when);

// --log-level error|warn|info|debug, default info.
void AddLogLevelOption(CLI::App& command, std::string& level);

}  // namespace zunq_tool
