// Memory wiping on Windows; Windows has no fork, so no fork handlers.
#include <windows.h>

#include "platform/fork.h"
#include "platform/wipe.h"

namespace zunq::platform {

void SecureWipe(void* area, std::size_t size) noexcept { SecureZeroMemory(area, size); }

void RegisterForkHandlers(void (*)(), void (*)(), void (*)()) noexcept {}

}  // namespace zunq::platform
