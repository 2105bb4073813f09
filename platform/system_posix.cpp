// Memory wiping and fork handlers on POSIX systems.
#include <pthread.h>
#include <string.h>

#include "platform/fork.h"
#include "platform/wipe.h"

namespace zunq::platform {

void SecureWipe(void* area, std::size_t size) noexcept { explicit_bzero(area, size); }

void RegisterForkHandlers(void (*prepare)(), void (*parent)(), void (*child)()) noexcept {
  (void)pthread_atfork(prepare, parent, child);
}

}  // namespace zunq::platform
