#include "allocation_hooks.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace {

thread_local long tAllocations = 0;
thread_local std::size_t tBytes = 0;
thread_local bool tCounting = false;
thread_local long tAllocationsBeforeFailure = -1;  // negative: never fail

// Aligned blocks keep the pointer that malloc gave just below the aligned address
// (std::aligned_alloc is missing on Windows).
void* Allocate(std::size_t size, std::size_t alignment) {
  if (tCounting) {
    ++tAllocations;
    tBytes += size;
  }
  if (tAllocationsBeforeFailure == 0) throw std::bad_alloc();
  if (tAllocationsBeforeFailure > 0) --tAllocationsBeforeFailure;
  if (alignment <= alignof(std::max_align_t)) {
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
  }
  void* const raw = std::malloc(size + alignment + sizeof(void*));
  if (raw == nullptr) throw std::bad_alloc();
  const std::uintptr_t start = reinterpret_cast<std::uintptr_t>(raw) + sizeof(void*);
  void** const aligned = reinterpret_cast<void**>((start + alignment - 1) / alignment * alignment);
  aligned[-1] = raw;
  return aligned;
}

void* AllocateNoThrow(std::size_t size) noexcept {
  try {
    return Allocate(size, 0);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

void FreeAligned(void* p) noexcept {
  if (p != nullptr) std::free(static_cast<void**>(p)[-1]);
}

}  // namespace

namespace zunq::test {

AllocationCount::AllocationCount() noexcept : start_(tAllocations), bytesStart_(tBytes) { tCounting = true; }
AllocationCount::~AllocationCount() { tCounting = false; }
long AllocationCount::made() const noexcept { return tAllocations - start_; }
std::size_t AllocationCount::bytes() const noexcept { return tBytes - bytesStart_; }

AllocationsFailAfter::AllocationsFailAfter(long n) noexcept { tAllocationsBeforeFailure = n; }
AllocationsFailAfter::~AllocationsFailAfter() { tAllocationsBeforeFailure = -1; }

}  // namespace zunq::test

void* operator new(std::size_t size) { return Allocate(size, 0); }
void* operator new[](std::size_t size) { return Allocate(size, 0); }
void* operator new(std::size_t size, std::align_val_t a) { return Allocate(size, static_cast<std::size_t>(a)); }
void* operator new[](std::size_t size, std::align_val_t a) { return Allocate(size, static_cast<std::size_t>(a)); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return AllocateNoThrow(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return AllocateNoThrow(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { FreeAligned(p); }
void operator delete[](void* p, std::align_val_t) noexcept { FreeAligned(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { FreeAligned(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { FreeAligned(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
