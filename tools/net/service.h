// Running a subcommand as a service: a log file that SIGHUP reopens, and readiness
// notices for systemd.
#pragma once

#include <string>
#include <vector>

namespace CLI {
class App;
}

namespace zunq_tool {

class ConfigCheck;
struct StartKeyOptions;

// --log FILE: log lines go to FILE (appended; created 0640) instead of standard output;
// --log-level LEVEL.
void AddLogOption(CLI::App& command, std::string& path, std::string& level);
// Opens the log file for appending, by the rule of every output: a symbolic link that
// another user may have planted (FollowingIsSafe) is not followed, and only a regular
// file that the caller owns is taken, opened without following a last link and without
// waiting (a FIFO planted there would hold up the opener until someone read it). Throws
// ToolError with the reason.
int OpenLogFile(const std::string& path);
// The same checks without opening or creating anything: "" or the reason it would be
// refused (--check-config).
std::string CheckLogPath(const std::string& path);

// What serve, proxy and gateway check alike with --check-config, without listening,
// connecting or creating anything: the addresses parse (names are not resolved), the
// ModeWord is one that this server serves, the start key file loads (readable, 32
// bytes, the ownership rule), the log path passes OpenLogFile's rule.
struct ServiceCheck {
  std::string listen;
  std::string upstreamOption;  // "--connect", "--upstream"; empty: none
  std::string upstream;
  bool hasMode = false;
  std::string mode;
  const StartKeyOptions* key = nullptr;
  std::string metrics;
  std::string log;
  std::string logLevel;
};
void CheckService(ConfigCheck& check, const ServiceCheck& what);

// Notices to the service manager (systemd's NOTIFY_SOCKET; nothing without one).
void NotifyReady(const std::string& status);
void NotifyReloading();
void NotifyStopping();

}  // namespace zunq_tool
