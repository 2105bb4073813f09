// Running a subcommand as a service: a log file that SIGHUP reopens, and readiness
// notices for systemd.
#pragma once

#include <string>

namespace CLI {
class App;
}

namespace zunq_tool {

// --log FILE: log lines go to FILE (appended; created 0640) instead of standard output.
void AddLogOption(CLI::App& command, std::string& path);
// Opens the log file for appending; throws ToolError.
int OpenLogFile(const std::string& path);

// Notices to the service manager (systemd's NOTIFY_SOCKET; nothing without one).
void NotifyReady(const std::string& status);
void NotifyReloading();
void NotifyStopping();

}  // namespace zunq_tool
