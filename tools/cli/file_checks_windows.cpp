// The rules of cli/file_checks.h on Windows. No link is followed there (an unprivileged
// run cannot make one, and lstat is stat), and a secret is refused by its DACL and its
// owner instead of by mode bits and uid (cli/key_acl_windows.h).
#include "cli/file_checks.h"

#include <cerrno>
#include <string>

#include "cli/key_acl_windows.h"
#include "cli/posix_windows.h"

namespace zunq_tool {

bool FollowingIsSafe(const std::string&, const struct stat&) { return true; }

ToolError UnsafeLink(const std::string& link) { return ToolError("'" + link + "' is a link; it is not followed"); }

void RefuseExposedSecret(const struct stat&, std::string_view what, const std::string& path,
                         std::string_view verb) {
  const std::string named = std::string(what) + " '" + path + "' ";
  Descriptor fd(::open(path.c_str(), O_RDONLY));
  if (fd.get() < 0) throw ToolError("cannot read " + named + "to check who may open it: " + SystemMessage(errno));
  const std::string reason = WhoElseMayOpen(fd.get());
  if (!reason.empty())
    throw ToolError(named + reason + "; only you, SYSTEM and Administrators may have access to a key file "
                    "(make a new one with zunq keygen), or --force " + std::string(verb) + " it anyway");
}

// A secret that is only read is held to the same rule on Windows: no group there reads
// it by design, as root's 0640 files are read on Linux.
void RefuseExposedReadOnlySecret(const struct stat& st, std::string_view what, const std::string&,
                                 const std::string& path) {
  RefuseExposedSecret(st, what, path, "uses");
}

std::string FollowLinks(std::string path) { return path; }

}  // namespace zunq_tool
