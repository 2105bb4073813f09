// Process-wide locks and the four lock objects of the library.
//
// The four locks are static objects of the library, created when it is loaded, in the
// order cipherLock, compressLock, decodeLock, encodeLock, and destroyed in the reverse
// order when it is unloaded (all four are defined in one translation unit, locks.cpp,
// which fixes that order). Creating a lock never fails.
//
// Lock discipline: encodeLock or decodeLock is taken first; inside it at most one of
// cipherLock and compressLock, never both at once.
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

namespace zunq {
extern platform::Lock cipherLock;    // the cipher operations: key setting and its blocks
extern platform::Lock compressLock;  // the compression adapter and its static work area
extern platform::Lock decodeLock;    // ZUNQ_Decode, from after the header checks to return
extern platform::Lock encodeLock;    // ZUNQ_Encode, the whole call
}  // namespace zunq
