// Random source on Linux: getrandom(2), which blocks only until the kernel's pool has
// been seeded once at boot and never returns predictable bytes.
//
// A getrandom call is a system call (about 0.7 us on a virtual machine), longer than
// all the ciphering of a short kind-1 message, which draws 8 bytes. So the bytes come
// from a pool that one call refills 256 at a time. The pool lives in a page of its own
// that the kernel wipes in a child process (MADV_WIPEONFORK), so that a forked child
// never hands out the bytes its parent hands out, and that stays out of core dumps
// (MADV_DONTDUMP). Bytes are wiped as they are handed out. Where the page cannot be
// set up so, every draw goes to getrandom directly.
#include "platform/random.h"

#include "platform/lock.h"

#include <sys/mman.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>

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

// Zero in a fresh page and in a child's wiped copy: an empty pool.
struct Pool {
  std::size_t left;  // unused bytes, at the end of bytes
  std::uint8_t bytes[kPoolBytes];
};

Pool* MapPool() noexcept {
  const long page = sysconf(_SC_PAGESIZE);
  if (page <= 0 || static_cast<std::size_t>(page) < sizeof(Pool)) return nullptr;
  void* const area = mmap(nullptr, static_cast<std::size_t>(page), PROT_READ | PROT_WRITE,
                          MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (area == MAP_FAILED) return nullptr;
  if (madvise(area, static_cast<std::size_t>(page), MADV_WIPEONFORK) != 0) {
    munmap(area, static_cast<std::size_t>(page));
    return nullptr;
  }
  madvise(area, static_cast<std::size_t>(page), MADV_DONTDUMP);  // best effort
  return static_cast<Pool*>(area);
}

// Guards the pool only; taken inside whatever lock the caller holds, and no other
// lock is taken under it.
Lock poolLock;

}  // namespace

bool FillRandom(std::span<std::uint8_t> out) noexcept {
  static Pool* const pool = MapPool();
  if (pool == nullptr || out.size() > kPoolBytes) return FillFromKernel(out.data(), out.size());
  LockGuard guard(poolLock);
  for (std::size_t done = 0; done < out.size();) {
    if (pool->left == 0) {
      if (!FillFromKernel(pool->bytes, kPoolBytes)) return false;
      pool->left = kPoolBytes;
    }
    const std::size_t take = std::min(pool->left, out.size() - done);
    std::uint8_t* const from = pool->bytes + (kPoolBytes - pool->left);
    std::memcpy(out.data() + done, from, take);
    std::memset(from, 0, take);
    pool->left -= take;
    done += take;
  }
  return true;
}

}  // namespace zunq::platform
