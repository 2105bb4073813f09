/*
 * Reads descriptors up to a limit and decides, from owners and mode bits, whether a symbolic link
 * may be followed and whether a secret file is closed enough to use. FollowLinks walks a chain
 * link by link, asks FollowingIsSafe about each and throws what UnsafeLink builds on a refusal.
 * The checks on secrets judge a stat result that the caller supplies; they return silently when
 * the file passes and throw ToolError otherwise.
 */
#include "cli/file_checks.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>

#ifdef _WIN32
#include "cli/posix_windows.h"
#else
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "cli/streams.h"

namespace zunq_tool {

std::string Quoted(std::string_view what, const std::string& path) { return std::string(what) + " '" + path + "'"; }

std::string SystemMessage(int error) { return std::strerror(error); }

bool IsStandardStream(const std::string& path) noexcept { return path.empty() || path == "-"; }

[[noreturn]] void ThrowSystemError() { throw std::system_error(errno, std::generic_category()); }

// Repeats a read that a signal broke off. Once Interrupted() reports true the result is 0, which
// ReadUpTo takes for the end of the input.
ssize_t ReadSome(int fd, std::span<std::uint8_t> area) noexcept {
  for (;;) {
    const ssize_t got = ::read(fd, area.data(), area.size());
    if (got >= 0) return got;
    if (errno != EINTR) return -1;
    if (Interrupted()) return 0;
  }
}

std::vector<std::uint8_t> ReadUpTo(int fd, std::size_t limit, const std::string& name) {
  // The extra byte tells a full input from an overlong one: with a limit of 4, a result of 5 bytes
  // means too long, and the caller has to test for that.
  std::vector<std::uint8_t> bytes(limit + 1);
  std::size_t have = 0;
  while (have < bytes.size()) {
    const ssize_t got = ReadSome(fd, std::span(bytes).subspan(have));
    if (got < 0) throw ToolError("cannot read " + name + ": " + SystemMessage(errno));
    if (got == 0) break;
    have += static_cast<std::size_t>(got);
  }
  bytes.resize(have);
  return bytes;
}

// For a/b this gives a, for /b the root, and for a bare b the current folder.
std::string FolderOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Windows has its own forms of these three (file_checks_windows.cpp).
#ifndef _WIN32
bool FollowingIsSafe(const std::string& link, const struct stat& linkStat) {
  struct stat folder;
  if (::stat(FolderOf(link).c_str(), &folder) != 0) return false;
  // In a folder of mode 1777 anyone can plant a link, so there only links of the folder's owner or
  // of this user are followed.
  const bool shared = (folder.st_mode & S_ISVTX) != 0 && (folder.st_mode & S_IWOTH) != 0;
  return !shared || linkStat.st_uid == folder.st_uid || linkStat.st_uid == ::geteuid();
}

ToolError UnsafeLink(const std::string& link) {
  return ToolError("symbolic link '" + link +
                   "' lies in a sticky folder that every user can write to, and neither the folder's owner "
                   "nor you own it; it is not followed");
}

void RefuseExposedSecret(const struct stat& st, std::string_view what, const std::string& path,
                         std::string_view verb) {
  const std::string named = std::string(what) + " '" + path + "' ";
  const std::string force = "--force " + std::string(verb) + " it anyway";
  if (st.st_uid != ::geteuid())
    throw ToolError(named + "belongs to another user (uid " + std::to_string(st.st_uid) + "); " + force);
  // Any permission for group or others counts: 0640 leaves 040 and is refused, 0600 leaves 0.
  if ((st.st_mode & 077) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    throw ToolError(named + "is open to other users (mode " + mode + "); chmod 600 it, or " + force);
  }
}

namespace {

std::string ModeText(const struct stat& st) {
  char mode[8];
  std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
  return mode;
}

// Whether target lies inside the credentials folder that the service manager made for
// this process.
bool InCredentialsFolder(const std::string& target) {
  const char* folder = std::getenv("CREDENTIALS_DIRECTORY");
  if (folder == nullptr || *folder == '\0') return false;
  // Both paths are resolved first, so that links and .. parts cannot make a target outside the
  // folder look as if it were inside.
  char* resolvedFolder = ::realpath(folder, nullptr);
  char* resolvedTarget = ::realpath(target.c_str(), nullptr);
  bool inside = false;
  if (resolvedFolder != nullptr && resolvedTarget != nullptr) {
    // The closing slash keeps /run/cred from matching /run/credentials.
    const std::string base = std::string(resolvedFolder) + "/";
    inside = std::string(resolvedTarget).rfind(base, 0) == 0;
  }
  // realpath allocated these; free accepts the null of a failed call.
  std::free(resolvedFolder);
  std::free(resolvedTarget);
  return inside;
}

}  // namespace

void RefuseExposedReadOnlySecret(const struct stat& st, std::string_view what, const std::string& target,
                                 const std::string& path) {
  const std::string named = std::string(what) + " '" + path + "' ";
  const bool ownOrRoot = st.st_uid == ::geteuid() || st.st_uid == 0;
  // Systemd's credentials: read-only for the service (0400 or 0440), whoever owns them.
  if ((st.st_mode & 0137) == 0 && InCredentialsFolder(target)) return;
  // The mask 0137 allows the owner to read and write and the group to read: 0640 passes, 0644
  // leaves 04 and does not.
  if (st.st_uid == 0 && (st.st_mode & 0137) == 0) return;
  if (!ownOrRoot)
    throw ToolError(named + "belongs to another user (uid " + std::to_string(st.st_uid) +
                    "); a key file must be your own, or root's with mode 0640 or stricter; "
                    "--force uses it anyway");
  // A file of one's own gets the stricter mask, so 0640 is refused here unless the owner is root.
  if (st.st_uid == ::geteuid() && (st.st_mode & 077) == 0) return;
  throw ToolError(named + "is open to other users (mode " + ModeText(st) + "); chmod 600 it (or 640 with owner " +
                  "root, for the group to read), or --force uses it anyway");
}

std::string FollowLinks(std::string path) {
  // The bound ends a loop of links, which would otherwise never reach a path that is no link.
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st;
    // A path that does not exist is returned as it is, which leaves the error to the caller's
    // open.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
    if (!FollowingIsSafe(path, st)) throw UnsafeLink(path);
    std::string target(4096, '\0');
    const ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
    if (n < 0) return path;
    // readlink writes no terminator, so the length comes from its result.
    target.resize(static_cast<std::size_t>(n));
    const std::size_t slash = path.rfind('/');
    // A relative target counts from the link's own folder: /a/key pointing to ../b/key becomes
    // /a/../b/key.
    path = target.front() == '/' || slash == std::string::npos ? target : path.substr(0, slash + 1) + target;
  }
  throw std::system_error(ELOOP, std::generic_category());
}
#endif

}  // namespace zunq_tool
