// The lock primitive: a std::mutex on POSIX systems, a critical section on Windows.
// Creating a lock never fails. The layer that takes a lock owns its object.
#pragma once

#if defined(_WIN32)
#include <cstdint>
#else
#include <mutex>
#endif

namespace zunq::platform {

class Lock {
 public:
  Lock() noexcept;
  ~Lock();
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;

  void Enter() noexcept;
  void Leave() noexcept;

 private:
#if defined(_WIN32)
  // Room for a CRITICAL_SECTION (40 bytes on x64) without pulling <windows.h> into
  // every file; lock_win32.cpp checks the size and alignment.
  alignas(8) unsigned char section_[40];
#else
  std::mutex mutex_;
#endif
};

// Holds a lock for the lifetime of a scope.
class LockGuard {
 public:
  explicit LockGuard(Lock& lock) noexcept : lock_(lock) { lock_.Enter(); }
  ~LockGuard() { lock_.Leave(); }
  LockGuard(const LockGuard&) = delete;
  LockGuard& operator=(const LockGuard&) = delete;

 private:
  Lock& lock_;
};

}  // namespace zunq::platform
