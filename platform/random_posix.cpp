// Random source on Linux: getrandom(2), which blocks only until the kernel's pool has
// been seeded once at boot and never returns predictable bytes.
//
// A getrandom call is a system call (about 0.7 us on a virtual machine), longer than
// all the ciphering of a short kind-1 message, which draws 8 bytes. So a pool's bytes
// come from a ChaCha20 keystream under a key drawn from getrandom, redrawn after every
// kReseedRefills refills. Each refill makes kRefillBlocks blocks, and the first 32
// bytes of them at once replace the key: bytes already handed out cannot be computed
// again from what stays in memory. The key and the bytes live in a page of the pool's
// own that the kernel wipes in a child process (MADV_WIPEONFORK), so that a forked
// child, finding no key, draws one of its own and never hands out the bytes its parent
// hands out; the page stays out of core dumps (MADV_DONTDUMP). Bytes are wiped as they
// are handed out. Where the page cannot be set up so, every draw goes to getrandom.
#include "platform/random.h"

#include <sys/mman.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <string.h>

#include "platform/chacha20.h"

namespace zunq::platform {
namespace {

bool FillFromKernel(std::uint8_t* out, std::size_t size) noexcept {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t got = getrandom(out + done, size - done, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<std::size_t>(got);
  }
  return true;
}

constexpr std::size_t kRefillBlocks = 8;  // two runs of four blocks side by side
constexpr std::size_t kStreamBytes = kRefillBlocks * kChaCha20BlockSize;
constexpr std::size_t kPoolBytes = kStreamBytes - kChaCha20KeySize;  // 480 a refill
constexpr std::uint32_t kReseedRefills = 4096;                         // about 2 MB a key

std::size_t PageSize() noexcept {
  const long page = sysconf(_SC_PAGESIZE);
  return page > 0 ? static_cast<std::size_t>(page) : 0;
}

}  // namespace

// Zero in a fresh page and in a child's wiped copy: no key, an empty pool.
struct RandomPool::Page {
  std::uint8_t key[kChaCha20KeySize];
  std::uint32_t refillsLeft;  // under this key; 0: draw a new key first
  std::size_t left;           // unused bytes, at the end of stream
  std::uint8_t stream[kStreamBytes];
};

namespace {

RandomPool::Page* MapPage() noexcept {
  const std::size_t page = PageSize();
  if (page < sizeof(RandomPool::Page)) return nullptr;
  void* const area = mmap(nullptr, page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (area == MAP_FAILED) return nullptr;
  if (madvise(area, page, MADV_WIPEONFORK) != 0) {
    munmap(area, page);
    return nullptr;
  }
  madvise(area, page, MADV_DONTDUMP);  // best effort
  return static_cast<RandomPool::Page*>(area);
}

}  // namespace

bool FillRandom(std::span<std::uint8_t> out) noexcept { return FillFromKernel(out.data(), out.size()); }

RandomPool::~RandomPool() {
  if (page_ == nullptr) return;
  explicit_bzero(page_, sizeof *page_);
  munmap(page_, PageSize());
}

namespace {

// Refills page's pool from the keystream, after a new key from the kernel when the
// key is used up or was never drawn.
bool Refill(RandomPool::Page& page) noexcept {
  if (page.refillsLeft == 0) {
    if (!FillFromKernel(page.key, sizeof page.key)) return false;
    page.refillsLeft = kReseedRefills;
  }
  constexpr std::uint8_t kNonce[kChaCha20NonceSize] = {};
  ChaCha20Blocks(page.key, 0, kNonce, page.stream);
  std::memcpy(page.key, page.stream, kChaCha20KeySize);
  explicit_bzero(page.stream, kChaCha20KeySize);
  --page.refillsLeft;
  page.left = kPoolBytes;
  return true;
}

}  // namespace

bool RandomPool::Fill(std::span<std::uint8_t> out) noexcept {
  if (!mapped_) {
    page_ = MapPage();
    mapped_ = true;
  }
  if (page_ == nullptr || out.size() > kPoolBytes) return FillFromKernel(out.data(), out.size());
  for (std::size_t done = 0; done < out.size();) {
    if (page_->left == 0 && !Refill(*page_)) return false;
    const std::size_t take = std::min(page_->left, out.size() - done);
    std::uint8_t* const from = page_->stream + (kStreamBytes - page_->left);
    std::memcpy(out.data() + done, from, take);
    std::memset(from, 0, take);
    page_->left -= take;
    done += take;
  }
  return true;
}

}  // namespace zunq::platform
