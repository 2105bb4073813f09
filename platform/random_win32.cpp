// Random source on Windows: rand_s, the C runtime's front of the system's cryptographic
// generator (RtlGenRandom). MinGW-w64 finds rand_s in msvcrt.dll at its first call, and
// calls RtlGenRandom itself where an old msvcrt.dll lacks it, so the DLL keeps importing
// only KERNEL32.dll and msvcrt.dll; calling BCryptGenRandom or RtlGenRandom directly
// would add bcrypt.dll or advapi32.dll to the imports for the same generator.
#define _CRT_RAND_S
#include "platform/random.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <stdlib.h>

namespace zunq::platform {

bool FillRandom(std::span<std::uint8_t> out) noexcept {
  std::size_t done = 0;
  while (done < out.size()) {
    unsigned int word = 0;
    if (rand_s(&word) != 0) return false;
    const std::size_t take = std::min(sizeof word, out.size() - done);
    std::memcpy(out.data() + done, &word, take);
    done += take;
  }
  return true;
}

// Windows has no fork and rand_s costs no system call per word, so a pool buys
// nothing: every draw goes to the source.
struct RandomPool::Page {};

RandomPool::~RandomPool() = default;

bool RandomPool::Fill(std::span<std::uint8_t> out) noexcept { return FillRandom(out); }

}  // namespace zunq::platform
