// The POSIX calls of the tool's file handling, on Windows: the C runtime's descriptors
// (opened in binary mode throughout, see UseBinaryFiles) with the Windows calls behind
// them. Included in place of <fcntl.h>, <sys/file.h>, <sys/stat.h> and <unistd.h>.
//
// Windows has no symbolic links that an unprivileged run makes, no owners by uid and no
// mode bits beyond read-only: links are never followed (lstat is stat), the caller
// owns every file (geteuid is 0 and so is st_uid), and who else may open a key file is
// its DACL's business (cli/key_acl_windows.h), which fchmod sets from the mode.
#pragma once

#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>

#ifndef O_CLOEXEC
#define O_CLOEXEC 0  // descriptors are not inherited by the programs it starts (there are none)
#endif
#ifndef O_NOCTTY
#define O_NOCTTY 0
#endif
#ifndef O_NOFOLLOW
#define O_NOFOLLOW 0  // lstat is stat: no link is ever followed by name
#endif
#ifndef O_NONBLOCK
#define O_NONBLOCK 0  // no FIFOs to wait on
#endif
#ifndef S_ISLNK
#define S_ISLNK(mode) 0
#endif
#ifndef S_ISVTX
#define S_ISVTX 0
#endif
#ifndef S_IWOTH
#define S_IWOTH 0
#endif
#ifndef S_ISBLK
#define S_ISBLK(mode) 0
#endif
#define LOCK_SH 1
#define LOCK_EX 2
#define LOCK_NB 4
#define LOCK_UN 8

using uid_t = int;
using gid_t = int;

namespace zunq_tool {

// Every descriptor the C runtime opens from here on, and the three standard ones, in
// binary mode: packets and key blocks are bytes, not text with CR LF line ends.
void UseBinaryFiles() noexcept;

}  // namespace zunq_tool

inline uid_t geteuid() noexcept { return 0; }
inline int lstat(const char* path, struct stat* st) noexcept { return ::stat(path, st); }
inline int fchown(int, uid_t, gid_t) noexcept { return 0; }
int flock(int fd, int operation) noexcept;
int fsync(int fd) noexcept;
// For a file that mkostemp made (owner-only from its creation): a mode with group or
// other bits gives it the DACL that its folder hands down; one without keeps it as it is.
int fchmod(int fd, mode_t mode) noexcept;
// A new file of a unique name from template (ending in XXXXXX), opened for writing,
// owner-only from its creation on.
int mkostemp(char* name, int flags) noexcept;
// rename(2) replaces an existing target; Windows' rename() refuses one.
int ReplaceName(const char* from, const char* to) noexcept;
inline ssize_t readlink(const char*, char*, std::size_t) noexcept { return -1; }
// The C runtime's read and write count in unsigned int; these take the POSIX size_t.
inline ssize_t read(int fd, void* data, std::size_t size) noexcept {
  return ::_read(fd, data, static_cast<unsigned int>(size > 0x7FFFFFFF ? 0x7FFFFFFF : size));
}
inline ssize_t write(int fd, const void* data, std::size_t size) noexcept {
  return ::_write(fd, data, static_cast<unsigned int>(size > 0x7FFFFFFF ? 0x7FFFFFFF : size));
}
// writev(2): the pieces one write after another (the C runtime has no gathered write).
struct iovec {
  void* iov_base;
  std::size_t iov_len;
};
ssize_t writev(int fd, const struct iovec* pieces, int count) noexcept;
inline char* realpath(const char* path, char* resolved) noexcept { return _fullpath(resolved, path, 0); }
