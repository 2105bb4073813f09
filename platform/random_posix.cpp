// Random source on Linux: getrandom(2), which blocks only until the kernel's pool has
// been seeded once at boot and never returns predictable bytes.
#include "platform/random.h"

#include <cerrno>
#include <cstddef>
#include <sys/random.h>

namespace zunq::platform {

bool FillRandom(std::span<std::uint8_t> out) noexcept {
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t got = getrandom(out.data() + done, out.size() - done, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<std::size_t>(got);
  }
  return true;
}

}  // namespace zunq::platform
