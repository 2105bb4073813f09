// Lock on POSIX systems: a std::mutex, whose construction cannot fail.
#include "platform/lock.h"

namespace zunq::platform {

Lock::Lock() noexcept = default;
Lock::~Lock() = default;

// std::mutex::lock only throws for a deadlock it detects or a system error; neither
// can happen with the lock discipline of this library, so a throw ends the process
// (noexcept) rather than leaving a lock half taken.
void Lock::Enter() noexcept { mutex_.lock(); }
void Lock::Leave() noexcept { mutex_.unlock(); }

}  // namespace zunq::platform
