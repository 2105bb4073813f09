/*
 * Supports running a subcommand as a service: the log option, opening the log file, a dry check of
 * the configuration, and notices to systemd. OpenLogFile and CheckLogPath both resolve the path
 * with FollowLinks and judge the file with LogFileFault, so a change to the rule in one usually
 * needs its match in the other. The first throws the reason, the second returns it, and
 * CheckService passes that on to the ConfigCheck.
 */
#include "net/service.h"

#ifdef _WIN32
#include "cli/posix_windows.h"
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <cstring>
#include <system_error>

#include <CLI/CLI.hpp>

#ifdef ZUNQ_HAVE_SYSTEMD
#include <systemd/sd-daemon.h>
#endif

#include "cli/arguments.h"
#include "cli/command.h"
#include "cli/config.h"
#include "net/common.h"
#include "cli/file_checks.h"
#include "net/log_format.h"

namespace zunq_tool {

void AddLogOption(CLI::App& command, std::string& path, std::string& level) {
  command
      .add_option("--log", path,
                  "Append the log lines to FILE instead of standard output (the listen line goes to both): "
                  "a regular file of your own, or a new one; SIGHUP reopens it, for log rotation")
      ->type_name("FILE");
  AddLogLevelOption(command, level);
}

namespace {

std::string Refused(const std::string& path, const std::string& why) { return "--log: '" + path + "' " + why; }

// "" when st is a file that the log may be appended to, else why not.
std::string LogFileFault(const std::string& path, const struct stat& st) {
  if (!S_ISREG(st.st_mode)) return Refused(path, "is not a regular file; a log is written only to one");
  // The effective user counts, and root gets no exception: with euid 0, a file of uid 1000 is
  // refused.
  if (st.st_uid != ::geteuid())
    return Refused(path, "belongs to another user (uid " + std::to_string(st.st_uid) +
                             "); a log is appended only to a file of your own");
  return {};
}

}  // namespace

int OpenLogFile(const std::string& path) {
  std::string target;
  try {
    target = FollowLinks(path);
  } catch (const ToolError& e) {
    throw ToolError(std::string("--log: ") + e.what());
  } catch (const std::system_error& e) {
    throw ToolError(Refused(path, std::string("cannot be followed: ") + e.code().message()));
  }
  // O_APPEND puts each write at the current end of the file, even if something else has written to
  // it meanwhile. The umask can narrow 0640 further.
  Descriptor fd(::open(target.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY,
                       0640));
  if (fd.get() < 0) {
    // Saved at once, since building the messages below may change errno.
    const int error = errno;
    // ELOOP: a link put there since it was looked at; ENXIO: a FIFO that nobody reads.
    if (error == ELOOP) throw ToolError(Refused(target, "is a symbolic link; it is not followed"));
    // Covers only a FIFO without a reader; one that has a reader opens normally and is refused by
    // the type test after fstat.
    if (error == ENXIO) throw ToolError(Refused(target, "is not a regular file; a log is written only to one"));
    throw ToolError(Refused(target, std::string("cannot be opened: ") + std::strerror(error)));
  }
  struct stat st;
  // Examines the open descriptor rather than the path, so the file judged is the one that will be
  // written, even if the name has since been given to another.
  if (::fstat(fd.get(), &st) != 0)
    throw ToolError(Refused(target, std::string("cannot be examined: ") + std::strerror(errno)));
  if (const std::string fault = LogFileFault(target, st); !fault.empty()) throw ToolError(fault);
  // Ownership passes to the caller, who has to close the descriptor.
  return fd.release();
}

std::string CheckLogPath(const std::string& path) {
  if (path.empty()) return {};
  std::string target;
  try {
    target = FollowLinks(path);
  } catch (const ToolError& e) {
    return std::string("--log: ") + e.what();
  } catch (const std::system_error& e) {
    return Refused(path, std::string("cannot be followed: ") + e.code().message());
  }
  struct stat st;
  // lstat does not follow a link left at target, so a link fails the regular file test here, as
  // O_NOFOLLOW makes it fail in OpenLogFile.
  if (::lstat(target.c_str(), &st) == 0) return LogFileFault(target, st);
  // A missing file is fine, because OpenLogFile would create it; what remains to test is whether
  // its folder allows that.
  if (errno != ENOENT) return Refused(target, std::string("cannot be examined: ") + std::strerror(errno));
  if (::access(FolderOf(target).c_str(), W_OK | X_OK) != 0)
    return Refused(target, "cannot be created: folder '" + FolderOf(target) + "': " + std::strerror(errno));
  return {};
}

void CheckService(ConfigCheck& check, const ServiceCheck& what) {
  // Each test gets its own Run, so that it stands apart from the others.
  check.Run([&] { ParseHostPort(what.listen, "--listen"); });
  if (!what.upstreamOption.empty()) check.Run([&] { ParseHostPort(what.upstream, what.upstreamOption); });
  if (what.hasMode) check.Run([&] { ParseSendingModeWord(what.mode); });
  if (what.key != nullptr) check.Run([&] { LoadStartKey(*what.key); });
  // A bare port (PORT or :PORT, on 127.0.0.1) is the metrics endpoint's own form;
  // anything else is HOST:PORT.
  const std::string port = !what.metrics.empty() && what.metrics.front() == ':' ? what.metrics.substr(1) : what.metrics;
  // ":9100" is cut to "9100" and counts as bare; "localhost:9100" holds other characters and does
  // not. A lone ":" leaves an empty port, so it goes to ParseHostPort.
  const bool barePort = !port.empty() && port.find_first_not_of("0123456789") == std::string::npos;
  if (!what.metrics.empty() && !barePort) check.Run([&] { ParseHostPort(what.metrics, "--metrics"); });
  // All digits does not mean in range: "70000" is bare too and is caught here.
  if (barePort) check.Run([&] { ParseInteger(port, 0, 65535, "--metrics port"); });
  if (!what.agent.empty()) check.Run([&] { ParseHostPort(what.agent, "--agent"); });
  check.Run([&] { ParseLogLevel(what.logLevel); });
  // CheckLogPath returns its reason instead of throwing, hence Note and not Run.
  if (const std::string fault = CheckLogPath(what.log); !fault.empty()) check.Note(fault);
}

#ifdef ZUNQ_HAVE_SYSTEMD
// The first argument 0 leaves NOTIFY_SOCKET in the environment, which the later notices need. A
// line feed in status would begin a new assignment in the message.
void NotifyReady(const std::string& status) { sd_notifyf(0, "READY=1\nSTATUS=%s", status.c_str()); }
// systemd regards the reload as unfinished until READY=1 is sent, so NotifyReady has to follow.
void NotifyReloading() { sd_notify(0, "RELOADING=1"); }
void NotifyStopping() { sd_notify(0, "STOPPING=1"); }
#else
void NotifyReady(const std::string&) {}
void NotifyReloading() {}
void NotifyStopping() {}
#endif

}  // namespace zunq_tool
