// The checks that every file the tool opens goes through: which symbolic links may be
// followed, which secrets are refused, and reads that stay bounded. Shared by the
// outputs (cli/streams.h) and the key store (cli/key_store.h).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#ifdef _WIN32
#include "cli/posix_windows.h"
#else
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>
#endif

#include "cli/command.h"

namespace zunq_tool {

// "what 'path'", for messages.
std::string Quoted(std::string_view what, const std::string& path);
std::string SystemMessage(int error);
// "-" and "" stand for the standard streams.
bool IsStandardStream(const std::string& path) noexcept;
[[noreturn]] void ThrowSystemError();

// Closes a descriptor that this file opened (never the standard ones).
class Descriptor {
 public:
  explicit Descriptor(int fd = -1) noexcept : fd_(fd) {}
  ~Descriptor() { Reset(); }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const noexcept { return fd_; }
  int release() noexcept { return std::exchange(fd_, -1); }
  void Reset(int fd = -1) noexcept {
    if (fd_ > STDERR_FILENO) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

// One read(2): bytes as soon as any are there; 0 at the end or after an interrupt.
// -1 with errno on failure.
ssize_t ReadSome(int fd, std::span<std::uint8_t> area) noexcept;
// Up to limit + 1 bytes, so that the caller can tell a longer input.
std::vector<std::uint8_t> ReadUpTo(int fd, std::size_t limit, const std::string& name);

std::string FolderOf(const std::string& path);
// The rule by which the kernel refuses to follow a symbolic link (protected_symlinks):
// not one in a sticky folder that every user may write to (/tmp, say) when it belongs
// to neither the folder's owner nor the one who follows it. Such a link may have been
// planted by another user, to make this run replace a file of its choosing. The one
// test for every output, key file and key log that the tool opens.
bool FollowingIsSafe(const std::string& link, const struct stat& linkStat);
ToolError UnsafeLink(const std::string& link);

// Refuses a secret (a key file, a key log) that another user owns, or that other
// users may open; verb says what --force would do with it ("uses", "replaces").
void RefuseExposedSecret(const struct stat& st, std::string_view what, const std::string& path,
                         std::string_view verb);

// As RefuseExposedSecret, for a secret that is only read (a server's key file), which
// also passes when it is root's and no more open than 0640 (the service's group reads
// it, as in /etc/ssl/private), or when it lies in the credentials folder that systemd
// gives the service ($CREDENTIALS_DIRECTORY) and others cannot open it. target is
// where path's links end.
void RefuseExposedReadOnlySecret(const struct stat& st, std::string_view what, const std::string& target,
                                 const std::string& path);

// The path a chain of symbolic links ends at (which need not exist yet). Each link on
// the way must pass FollowingIsSafe: the tool resolves the links itself (so that a
// file is replaced rather than written through), and the kernel's own check never
// sees them.
std::string FollowLinks(std::string path);

}  // namespace zunq_tool
