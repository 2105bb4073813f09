// Helpers shared by the fuzz targets: reading a fuzz input field by field, areas with
// guard bytes on both sides, and the abort that reports a broken rule.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZUNQ_FUZZ_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define ZUNQ_FUZZ_ASAN 1
#endif
#if defined(ZUNQ_FUZZ_ASAN)
#include <sanitizer/asan_interface.h>
#endif

namespace zunq::fuzz {

// A fuzz input breaks one of the rules the target checks: report it and abort, so that
// libFuzzer keeps the input and the replay test fails.
[[noreturn]] inline void Fail(const char* rule) {
  std::fprintf(stderr, "fuzz rule broken: %s\n", rule);
  std::fflush(stderr);
  std::abort();
}

inline void Require(bool holds, const char* rule) {
  if (!holds) Fail(rule);
}

// Reads an input from the front: fixed-size fields first, then the rest. A field that
// runs past the end reads as zeros, so every input, however short, is a valid case.
class FuzzInput {
 public:
  FuzzInput(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

  std::uint8_t Byte() { return static_cast<std::uint8_t>(Take(1)); }
  std::uint16_t Le16() { return static_cast<std::uint16_t>(Take(2)); }
  std::uint32_t Le32() { return static_cast<std::uint32_t>(Take(4)); }

  void CopyTo(std::span<std::uint8_t> out) {
    for (std::uint8_t& b : out) b = Byte();
  }
  std::span<const std::uint8_t> Rest() {
    const std::span<const std::uint8_t> rest(data_ + offset_, size_ - offset_);
    offset_ = size_;
    return rest;
  }

 private:
  std::uint64_t Take(int bytes) {
    std::uint64_t v = 0;
    for (int i = 0; i < bytes; ++i, ++offset_)
      if (offset_ < size_) v |= static_cast<std::uint64_t>(data_[offset_]) << (8 * i);
    offset_ = std::min(offset_, size_);
    return v;
  }

  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t offset_ = 0;
};

// A heap area of an exact size with guard bytes in front and behind. Under
// AddressSanitizer the guards are poisoned, so any read or write of them is reported at
// once; in every build CheckGuards finds a write that changed them.
class GuardedArea {
 public:
  static constexpr std::size_t kGuardSize = 64;
  static constexpr std::uint8_t kGuardByte = 0xA7;

  explicit GuardedArea(std::size_t size, std::uint8_t fill = 0)
      : size_(size), storage_(kGuardSize + size + kGuardSize, kGuardByte) {
    std::memset(data(), fill, size_);
    Poison(true);
  }
  ~GuardedArea() { Poison(false); }
  GuardedArea(const GuardedArea&) = delete;
  GuardedArea& operator=(const GuardedArea&) = delete;

  std::uint8_t* data() { return storage_.data() + kGuardSize; }
  const std::uint8_t* data() const { return storage_.data() + kGuardSize; }
  char* chars() { return reinterpret_cast<char*>(data()); }
  const char* chars() const { return reinterpret_cast<const char*>(data()); }
  std::size_t size() const { return size_; }
  std::span<std::uint8_t> span() { return {data(), size_}; }
  std::vector<std::uint8_t> Snapshot() const { return {data(), data() + size_}; }

  bool GuardsIntact() {
    Poison(false);
    const bool intact =
        std::all_of(storage_.begin(), storage_.begin() + kGuardSize, IsGuard) &&
        std::all_of(storage_.end() - kGuardSize, storage_.end(), IsGuard);
    Poison(true);
    return intact;
  }
  void CheckGuards(const char* rule) { Require(GuardsIntact(), rule); }

 private:
  static bool IsGuard(std::uint8_t b) { return b == kGuardByte; }

  void Poison([[maybe_unused]] bool poisoned) {
#if defined(ZUNQ_FUZZ_ASAN)
    std::uint8_t* const front = storage_.data();
    std::uint8_t* const back = data() + size_;
    if (poisoned) {
      ASAN_POISON_MEMORY_REGION(front, kGuardSize);
      ASAN_POISON_MEMORY_REGION(back, kGuardSize);
    } else {
      ASAN_UNPOISON_MEMORY_REGION(front, kGuardSize);
      ASAN_UNPOISON_MEMORY_REGION(back, kGuardSize);
    }
#endif
  }

  std::size_t size_;
  std::vector<std::uint8_t> storage_;
};

// One out-parameter of a call in a guarded area of its own, starting from a sentinel.
template <typename T>
class GuardedValue {
 public:
  explicit GuardedValue(T sentinel) : area_(sizeof(T)), sentinel_(sentinel) {
    std::memcpy(area_.data(), &sentinel, sizeof(T));
  }
  T* get() { return reinterpret_cast<T*>(area_.data()); }
  T value() const {
    T v;
    std::memcpy(&v, area_.data(), sizeof(T));
    return v;
  }
  bool Untouched() const { return value() == sentinel_; }
  void CheckGuards(const char* rule) { area_.CheckGuards(rule); }

 private:
  GuardedArea area_;
  T sentinel_;
};

inline std::uint8_t RotateRight(std::uint8_t b) { return static_cast<std::uint8_t>(b >> 1 | b << 7); }
inline std::uint8_t RotateLeft(std::uint8_t b) { return static_cast<std::uint8_t>(b << 1 | b >> 7); }

}  // namespace zunq::fuzz
