// Random source on Linux: getrandom(2), which blocks only until the kernel's pool has
// been seeded once at boot and never returns predictable bytes.
//
// A getrandom call is a system call (about 0.7 us on a virtual machine), longer than
// all the ciphering of a short kind-1 message, which draws 8 bytes. So the bytes come
// from a pool that one call refills 256 at a time. Each pool lives in a page of its own
// that the kernel wipes in a child process (MADV_WIPEONFORK), so that a forked child
// never hands out the bytes its parent hands out, and that stays out of core dumps
// (MADV_DONTDUMP). Bytes are wiped as they are handed out. Where the page cannot be
// set up so, every draw goes to getrandom directly.
#include "platform/random.h"

#include <sys/mman.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <string.h>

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

constexpr std::size_t kPoolBytes = 256;

std::size_t PageSize() noexcept {
  const long page = sysconf(_SC_PAGESIZE);
  return page > 0 ? static_cast<std::size_t>(page) : 0;
}

}  // namespace

// Zero in a fresh page and in a child's wiped copy: an empty pool.
struct RandomPool::Page {
  std::size_t left;  // unused bytes, at the end of bytes
  std::uint8_t bytes[kPoolBytes];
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

bool RandomPool::Fill(std::span<std::uint8_t> out) noexcept {
  if (!mapped_) {
    page_ = MapPage();
    mapped_ = true;
  }
  if (page_ == nullptr || out.size() > kPoolBytes) return FillFromKernel(out.data(), out.size());
  for (std::size_t done = 0; done < out.size();) {
    if (page_->left == 0) {
      if (!FillFromKernel(page_->bytes, kPoolBytes)) return false;
      page_->left = kPoolBytes;
    }
    const std::size_t take = std::min(page_->left, out.size() - done);
    std::uint8_t* const from = page_->bytes + (kPoolBytes - page_->left);
    std::memcpy(out.data() + done, from, take);
    std::memset(from, 0, take);
    page_->left -= take;
    done += take;
  }
  return true;
}

}  // namespace zunq::platform
