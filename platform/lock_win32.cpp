// Lock on Windows: a CRITICAL_SECTION kept in the storage that lock.h sets aside.
// InitializeCriticalSection cannot fail on the systems this library runs on (Vista and
// later), which gives the "creating a lock never fails" promise of lock.h.
#include "platform/lock.h"

#include <new>
#include <windows.h>

namespace zunq::platform {
namespace {

CRITICAL_SECTION* Section(unsigned char* storage) noexcept {
  return std::launder(reinterpret_cast<CRITICAL_SECTION*>(storage));
}

}  // namespace

Lock::Lock() noexcept {
  static_assert(sizeof(CRITICAL_SECTION) == sizeof(section_), "lock.h sets aside room for a CRITICAL_SECTION");
  static_assert(alignof(Lock) >= alignof(CRITICAL_SECTION), "the storage is aligned for a CRITICAL_SECTION");
  InitializeCriticalSection(::new (section_) CRITICAL_SECTION);
}

Lock::~Lock() { DeleteCriticalSection(Section(section_)); }

void Lock::Enter() noexcept { EnterCriticalSection(Section(section_)); }
void Lock::Leave() noexcept { LeaveCriticalSection(Section(section_)); }

}  // namespace zunq::platform
