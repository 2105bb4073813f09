#define _CRT_RAND_S
#include "cli/posix_windows.h"

#include <windows.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cli/key_acl_windows.h"

namespace zunq_tool {

void UseBinaryFiles() noexcept {
  _fmode = _O_BINARY;
  for (const int fd : {0, 1, 2}) _setmode(fd, _O_BINARY);
}

}  // namespace zunq_tool

namespace {

HANDLE HandleOf(int fd) noexcept { return reinterpret_cast<HANDLE>(_get_osfhandle(fd)); }

int Failed(DWORD error) noexcept {
  errno = error == ERROR_LOCK_VIOLATION || error == ERROR_SHARING_VIOLATION ? EWOULDBLOCK : EACCES;
  return -1;
}

}  // namespace

int flock(int fd, int operation) noexcept {
  const HANDLE file = HandleOf(fd);
  if (file == INVALID_HANDLE_VALUE) {
    errno = EBADF;
    return -1;
  }
  OVERLAPPED at{};
  if ((operation & LOCK_UN) != 0) return UnlockFileEx(file, 0, MAXDWORD, MAXDWORD, &at) ? 0 : Failed(GetLastError());
  DWORD flags = (operation & LOCK_EX) != 0 ? LOCKFILE_EXCLUSIVE_LOCK : 0;
  if ((operation & LOCK_NB) != 0) flags |= LOCKFILE_FAIL_IMMEDIATELY;
  return LockFileEx(file, flags, 0, MAXDWORD, MAXDWORD, &at) ? 0 : Failed(GetLastError());
}

int fsync(int fd) noexcept { return _commit(fd); }

int fchmod(int fd, mode_t mode) noexcept {
  // The files it is given come from mkostemp, which made them owner-only already.
  if ((mode & 077) == 0) return 0;
  return zunq_tool::InheritFolderAccess(fd) ? 0 : -1;
}

int mkostemp(char* name, int) noexcept {
  const std::size_t length = std::strlen(name);
  if (length < 6 || std::strcmp(name + length - 6, "XXXXXX") != 0) {
    errno = EINVAL;
    return -1;
  }
  static const char kLetters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  for (int attempt = 0; attempt < 100; ++attempt) {
    for (std::size_t i = length - 6; i < length; ++i) {
      unsigned int word = 0;
      if (rand_s(&word) != 0) {
        errno = EIO;
        return -1;
      }
      name[i] = kLetters[word % (sizeof kLetters - 1)];
    }
    // Owner-only before any byte goes in; fchmod widens it where the output is not secret.
    const int fd = zunq_tool::CreateOwnerOnly(name);
    if (fd < 0 && errno == EEXIST) continue;
    return fd;
  }
  errno = EEXIST;
  return -1;
}

ssize_t writev(int fd, const struct iovec* pieces, int count) noexcept {
  ssize_t total = 0;
  for (int i = 0; i < count; ++i) {
    const ssize_t put = write(fd, pieces[i].iov_base, pieces[i].iov_len);
    if (put < 0) return total > 0 ? total : -1;
    total += put;
    if (static_cast<std::size_t>(put) < pieces[i].iov_len) break;
  }
  return total;
}

int ReplaceName(const char* from, const char* to) noexcept {
  if (MoveFileExA(from, to, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) return 0;
  return Failed(GetLastError());
}
