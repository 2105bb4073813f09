// The test program's replacement of the global operator new and delete, with two
// per-thread controls: counting the allocations made inside a scope, and failing
// allocations after a countdown. Both act only on the thread that set them up (the
// library starts no threads of its own), so no other test is disturbed.
#pragma once

#include <cstddef>

namespace zunq::test {

// Counts the allocations that this thread makes while the object lives, and the bytes
// that they ask for (blocks freed meanwhile still count: the sum bounds the peak).
class AllocationCount {
 public:
  AllocationCount() noexcept;
  ~AllocationCount();
  AllocationCount(const AllocationCount&) = delete;
  AllocationCount& operator=(const AllocationCount&) = delete;
  long made() const noexcept;
  std::size_t bytes() const noexcept;

 private:
  long start_;
  std::size_t bytesStart_;
};

// Lets the next n allocations of this thread succeed and fails the ones after them
// (std::bad_alloc, or nullptr for the nothrow forms), until the scope ends.
class AllocationsFailAfter {
 public:
  explicit AllocationsFailAfter(long n) noexcept;
  ~AllocationsFailAfter();
  AllocationsFailAfter(const AllocationsFailAfter&) = delete;
  AllocationsFailAfter& operator=(const AllocationsFailAfter&) = delete;
};

}  // namespace zunq::test
