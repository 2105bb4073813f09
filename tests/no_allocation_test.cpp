// Plain messages allocate nothing: ZUNQ_Encode and ZUNQ_Decode under every ModeWord,
// watched by a counting replacement of the global operator new and delete.
//
// The replacement serves the whole test program; it counts only inside an
// AllocationCount scope and only on the thread that opened it (the library starts no
// threads of its own), so no other test is disturbed or can disturb the count.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "ZUNQEncode64.h"

namespace {

thread_local bool tCounting = false;
std::atomic<long> gAllocations{0};

// Aligned blocks keep the pointer that malloc gave just below the aligned address
// (std::aligned_alloc is missing on Windows).
void* Allocate(std::size_t size, std::size_t alignment) {
  if (tCounting) gAllocations.fetch_add(1, std::memory_order_relaxed);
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

void FreeAligned(void* p) noexcept {
  if (p != nullptr) std::free(static_cast<void**>(p)[-1]);
}

// Counts the allocations that this thread makes while the object lives.
class AllocationCount {
 public:
  AllocationCount() noexcept : start_(gAllocations.load()) { tCounting = true; }
  ~AllocationCount() { tCounting = false; }
  AllocationCount(const AllocationCount&) = delete;
  AllocationCount& operator=(const AllocationCount&) = delete;
  long made() const noexcept { return gAllocations.load() - start_; }

 private:
  long start_;
};

}  // namespace

void* operator new(std::size_t size) { return Allocate(size, 0); }
void* operator new[](std::size_t size) { return Allocate(size, 0); }
void* operator new(std::size_t size, std::align_val_t a) { return Allocate(size, static_cast<std::size_t>(a)); }
void* operator new[](std::size_t size, std::align_val_t a) { return Allocate(size, static_cast<std::size_t>(a)); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return Allocate(size, 0);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept { return operator new(size, tag); }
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

namespace zunq {
namespace {

constexpr int kModeWords[] = {1000, 1001, 1002, 1003, 1004, 1256, 1257, 1258, 1259, 1260};

struct Message {
  const char* name;
  unsigned char type;
  std::size_t length;  // payload bytes; 0 for the header-only types
};

// The largest payload leaves room for the 8-byte key prefix of cipher kind 1.
constexpr Message kMessages[] = {
    {"empty", MSG_EMPTY, 0},
    {"abc", MSG_TEXT, 3},
    {"1 KiB reply", MSG_TEXT_REPLY, 1024},
    {"largest", MSG_TEXT, ZUNQ_MAX_PAYLOAD - 8},
};

// Log-like text, so that compression has something to take.
std::string Payload(std::size_t length) {
  std::string text;
  while (text.size() < length) text += "09:41:07 session 4711 order filled at 101.25\n";
  text.resize(length);
  return text;
}

// The areas of one connection end, set up before any counting starts.
struct Areas {
  std::array<unsigned char, ZUNQ_KEY_BLOCK_SIZE> senderKey{};
  std::array<unsigned char, ZUNQ_KEY_BLOCK_SIZE> receiverKey{};
  std::vector<unsigned char> packet = std::vector<unsigned char>(ZUNQ_PACKET_CAPACITY);
  std::vector<char> text = std::vector<char>(ZUNQ_TEXT_CAPACITY);
};

// Encodes and decodes one message; returns the two results.
std::pair<int, int> RoundTrip(Areas& areas, int mode, const Message& message, const std::string& payload) {
  const int n = ZUNQ_Encode(mode, 0x1234567, message.type, areas.senderKey.data(), areas.packet.data(),
                            payload.c_str());
  if (n < 0) return {n, 0};
  int decodedMode = 0, mask = 0, length = n;
  unsigned char type = 0;
  const int d = ZUNQ_Decode(&decodedMode, &mask, &type, areas.receiverKey.data(), areas.text.data(),
                            areas.packet.data(), &length);
  return {n, d};
}

TEST(NoAllocation, TheCounterSeesAnAllocationInItsScope) {
  AllocationCount count;
  void* p = ::operator new(24);
  ::operator delete(p);
  EXPECT_EQ(count.made(), 1);
}

TEST(NoAllocation, PlainMessagesUnderEveryModeWord) {
  ASSERT_TRUE(ZUNQ_Init());
  for (const Message& message : kMessages) {
    const std::string payload = Payload(message.length);
    for (const int mode : kModeWords) {
      Areas areas;
      // The first message may set up process-wide state (tables, the random source of
      // the next keys); what is measured is every message after it.
      RoundTrip(areas, mode, message, payload);
      std::pair<int, int> results;
      AllocationCount count;
      for (int i = 0; i < 3; ++i) results = RoundTrip(areas, mode, message, payload);
      const long made = count.made();
      EXPECT_EQ(made, 0) << message.name << " under " << mode;
      // Cipher kinds 1..3 may be unavailable in this build (ZUNQ_Encode -1); whatever
      // is encoded must come back.
      if (results.first > 0) {
        EXPECT_EQ(results.second, static_cast<int>(message.length)) << message.name << " under " << mode;
      }
    }
  }
}

}  // namespace
}  // namespace zunq
