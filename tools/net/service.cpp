#include "net/service.h"

#ifdef _WIN32
#include "cli/posix_windows.h"
#else
#include <fcntl.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <cstring>

#include <CLI/CLI.hpp>

#ifdef ZUNQ_HAVE_SYSTEMD
#include <systemd/sd-daemon.h>
#endif

#include "cli/command.h"

namespace zunq_tool {

void AddLogOption(CLI::App& command, std::string& path) {
  command
      .add_option("--log", path,
                  "Append the log lines to FILE instead of standard output (the listen line goes to both); "
                  "SIGHUP reopens it, for log rotation")
      ->type_name("FILE");
}

int OpenLogFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY, 0640);
  if (fd < 0) throw ToolError("--log: cannot open '" + path + "': " + std::strerror(errno));
  return fd;
}

#ifdef ZUNQ_HAVE_SYSTEMD
void NotifyReady(const std::string& status) { sd_notifyf(0, "READY=1\nSTATUS=%s", status.c_str()); }
void NotifyReloading() { sd_notify(0, "RELOADING=1"); }
void NotifyStopping() { sd_notify(0, "STOPPING=1"); }
#else
void NotifyReady(const std::string&) {}
void NotifyReloading() {}
void NotifyStopping() {}
#endif

}  // namespace zunq_tool
