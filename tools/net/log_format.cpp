/*
 * Maps log levels to and from their names and puts a UTC time and the level in front of a rendered
 * log line. StampedLine builds on LogTime and LevelName; ParseLogLevel wraps FindLogLevel and
 * turns its empty result into a ToolError. The functions share only the constant table of names
 * and keep no state between calls.
 */
#include "net/log_format.h"

#include <array>
#include <cstdio>
#include <ctime>

#include <CLI/CLI.hpp>

#include "cli/command.h"

namespace zunq_tool {
namespace {

// Indexed by the value of LogLevel, so the order here has to be that of the enumerators.
constexpr std::array<std::string_view, 4> kLevelNames{"error", "warn", "info", "debug"};

}  // namespace

std::string_view LevelName(LogLevel level) noexcept { return kLevelNames[static_cast<std::size_t>(level)]; }

std::optional<LogLevel> FindLogLevel(std::string_view name) noexcept {
  for (std::size_t i = 0; i < kLevelNames.size(); ++i)
    if (kLevelNames[i] == name) return static_cast<LogLevel>(i);
  return std::nullopt;
}

LogLevel ParseLogLevel(const std::string& name) {
  if (const std::optional<LogLevel> level = FindLogLevel(name)) return *level;
  throw ToolError("--log-level: '" + name + "' is not a level (error, warn, info, debug)");
}

std::string LogTime(std::chrono::system_clock::time_point when) {
  using namespace std::chrono;
  const auto since = when.time_since_epoch();
  const std::time_t seconds = static_cast<std::time_t>(floor<std::chrono::seconds>(since).count());
  // The remainder of a time before 1970 is negative; adding 1000 brings it into 0 to 999. At -1 ms
  // the second is -1 and this gives 999, hence 23:59:59.999.
  const int millis = static_cast<int>(floor<milliseconds>(since).count() % 1000 + 1000) % 1000;
  std::tm utc{};
#ifdef _WIN32
  ::gmtime_s(&utc, &seconds);
#else
  ::gmtime_r(&seconds, &utc);
#endif
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900, utc.tm_mon + 1,
                utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, millis);
  return text;
}

std::string StampedLine(std::string_view line, LogLevel level, bool json, std::chrono::system_clock::time_point when) {
  const std::string time = LogTime(when);
  const std::string_view name = LevelName(level);
  std::string stamped;
  // 48 fits the longest JSON prefix: with a five-letter level 49 characters go in and the line's
  // own brace goes out.
  stamped.reserve(line.size() + 48);
  if (!json) {
    stamped.append("ts=").append(time).append(" level=").append(name);
    if (!line.empty()) stamped.append(" ").append(line);
    return stamped;
  }
  // The object's own fields follow the two, after its opening brace.
  const std::string_view rest = line.empty() ? std::string_view("}") : line.substr(1);
  stamped.append("{\"ts\":\"").append(time).append("\",\"level\":\"").append(name).append("\"");
  // Both "{}" and an empty line leave just "}" here, where a comma would make the JSON invalid.
  if (rest != "}") stamped.append(",");
  stamped.append(rest);
  return stamped;
}

void AddLogLevelOption(CLI::App& command, std::string& level) {
  command.add_option("--log-level", level, "Log the lines of this level and the more important ones: "
                                           "error, warn, info or debug")
      ->type_name("LEVEL")
      ->check(CLI::IsMember({"error", "warn", "info", "debug"}))
      ->capture_default_str();
}

}  // namespace zunq_tool
