// Clearing memory that held key material, in a way the compiler may not remove as a
// dead store.
#pragma once

#include <cstddef>

namespace zunq::platform {

void SecureWipe(void* area, std::size_t size) noexcept;

template <typename T>
void SecureWipeObject(T& object) noexcept {
  SecureWipe(&object, sizeof object);
}

}  // namespace zunq::platform
