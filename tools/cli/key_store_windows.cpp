// The key file's lock on Windows. The file is opened so that others may still read,
// write and replace it (FILE_SHARE_DELETE: the run that holds it writes its successor
// over it by name), and locked with LockFileEx for the run. A run that waited for the
// lock may find the file replaced meanwhile; it then locks the new one, as on Linux.
#include "cli/key_store.h"

#include <windows.h>
#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <string>

#include "cli/command.h"
#include "cli/file_checks.h"

namespace zunq_tool {
namespace {

HANDLE OpenShared(const std::string& path, DWORD access) noexcept {
  return CreateFileA(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                     OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
}

// Whether the name still leads to the file behind held.
bool StillNamed(HANDLE held, const std::string& path) noexcept {
  const HANDLE named = OpenShared(path, 0);
  if (named == INVALID_HANDLE_VALUE) return false;
  BY_HANDLE_FILE_INFORMATION a{}, b{};
  const bool same = GetFileInformationByHandle(held, &a) && GetFileInformationByHandle(named, &b) &&
                    a.dwVolumeSerialNumber == b.dwVolumeSerialNumber && a.nFileIndexHigh == b.nFileIndexHigh &&
                    a.nFileIndexLow == b.nFileIndexLow;
  CloseHandle(named);
  return same;
}

std::string WindowsMessage(DWORD error) {
  char text[256];
  const DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, error, 0, text,
                                 sizeof text, nullptr);
  std::string message(text, n);
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r' || message.back() == '.'))
    message.pop_back();
  return message.empty() ? "error " + std::to_string(error) : message;
}

}  // namespace

int OpenLockedKeyFile(const std::string& path, bool force, bool) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    // For writing too where the file allows it: the block that moves on is written back
    // through this handle (RewriteLockedKeyFile).
    HANDLE file = OpenShared(path, GENERIC_READ | GENERIC_WRITE | READ_CONTROL);
    if (file == INVALID_HANDLE_VALUE && GetLastError() == ERROR_ACCESS_DENIED)
      file = OpenShared(path, GENERIC_READ | READ_CONTROL);
    if (file == INVALID_HANDLE_VALUE)
      throw ToolError("cannot read " + Quoted("key file", path) + ": " + WindowsMessage(GetLastError()));
    Descriptor fd(_open_osfhandle(reinterpret_cast<intptr_t>(file), _O_RDONLY | _O_BINARY));
    if (fd.get() < 0) {
      CloseHandle(file);
      throw ToolError("cannot read " + Quoted("key file", path));
    }
    if (!force) {
      struct stat unused {};
      RefuseExposedSecret(unused, "key file", path, "uses");
    }
    OVERLAPPED whole{};
    if (!LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD, MAXDWORD, &whole)) {
      std::fprintf(stderr, "zunq: waiting for another run to release key file '%s'\n", path.c_str());
      OVERLAPPED again{};
      if (!LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK, 0, MAXDWORD, MAXDWORD, &again))
        throw ToolError("cannot lock " + Quoted("key file", path) + ": " + WindowsMessage(GetLastError()));
    }
    if (StillNamed(file, path)) return fd.release();
  }
  throw ToolError("key file '" + path + "' keeps being replaced while this run waits for it");
}

void RewriteLockedKeyFile(int fd, std::span<const std::uint8_t> bytes, const std::string& path) {
  const HANDLE file = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
  LARGE_INTEGER start{};
  DWORD written = 0;
  if (file == INVALID_HANDLE_VALUE || !SetFilePointerEx(file, start, nullptr, FILE_BEGIN) ||
      !WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) ||
      written != bytes.size() || !SetEndOfFile(file) || !FlushFileBuffers(file))
    throw ToolError("cannot write " + Quoted("key file", path) + ": " + WindowsMessage(GetLastError()));
}

}  // namespace zunq_tool
