// Buffers that cost memory only where they have been written.
#pragma once

#include <cstdint>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

namespace zunq_tool {

// An allocator whose vectors leave their elements uninitialised when only a size is
// given: a link's buffers are sized for the largest messages, and a page of them
// costs memory only once bytes have been written there, so that a link that has
// carried only short messages, or none, holds little.
template <class T>
struct UntouchedAllocator : std::allocator<T> {
  using value_type = T;
  UntouchedAllocator() noexcept = default;
  template <class U>
  UntouchedAllocator(const UntouchedAllocator<U>&) noexcept {}
  template <class U>
  struct rebind {
    using other = UntouchedAllocator<U>;
  };
  template <class U>
  void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>) {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};
using UntouchedBytes = std::vector<std::uint8_t, UntouchedAllocator<std::uint8_t>>;

}  // namespace zunq_tool
