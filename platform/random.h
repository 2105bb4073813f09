// The operating system's cryptographically secure random source.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace zunq::platform {

// Fills out with unpredictable bytes straight from the system source. Returns false
// only when the system source cannot be read; out is then not to be used.
bool FillRandom(std::span<std::uint8_t> out) noexcept;

// Random bytes for one owner (one codec context). A draw from the system source is a
// system call that costs more than all the ciphering of a short message, so on Linux
// the bytes come from a ChaCha20 keystream whose key the system source gives and
// renews, and whose key is replaced at every refill. Key and bytes wait in a page of
// the pool's own that a forked child sees wiped (so parent and child never hand out
// the same bytes) and that stays out of core dumps; each byte is wiped as it is handed
// out. Where such a page cannot be had, and on Windows, every draw goes to the system
// source. Not shared: one thread at a time.
class RandomPool {
 public:
  RandomPool() noexcept = default;
  ~RandomPool();
  RandomPool(const RandomPool&) = delete;
  RandomPool& operator=(const RandomPool&) = delete;

  // As FillRandom. The page is mapped at the first draw.
  bool Fill(std::span<std::uint8_t> out) noexcept;

  struct Page;  // defined by each system's source file

 private:
  Page* page_ = nullptr;
  bool mapped_ = false;  // the page was asked for (page_ stays null when that failed)
};

}  // namespace zunq::platform
