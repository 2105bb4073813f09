// The random source behind the key texts: exact fills of any length, fresh bytes on
// every draw, from many threads at once, and never the same bytes in a forked child as
// in its parent.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <set>
#include <thread>
#include <vector>

#if !defined(_WIN32)
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "platform/random.h"

namespace zunq {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Lengths around the sizes that a source hands out at once (32-bit words on Windows, a
// pool of 288 bytes a refill on Linux), and beyond them: each is filled exactly, nothing behind,
// straight from the system and through a pool.
TEST(RandomSource, FillsExactlyTheBytesAskedFor) {
  platform::RandomPool pool;
  for (std::size_t n : {1, 3, 4, 5, 8, 31, 33, 255, 256, 257, 287, 288, 289, 600})
    for (const bool pooled : {false, true}) {
    Bytes area(n + 8, 0xCC);
    Bytes firstDraw;
    int differing = 0;
    for (int draw = 0; draw < 16; ++draw) {
      std::fill(area.begin(), area.end(), 0xCC);
      const std::span<std::uint8_t> part(area.data(), n);
      ASSERT_TRUE(pooled ? pool.Fill(part) : platform::FillRandom(part)) << n;
      EXPECT_EQ(Bytes(area.begin() + static_cast<std::ptrdiff_t>(n), area.end()), Bytes(8, 0xCC)) << n;
      const Bytes drawn(area.begin(), area.begin() + static_cast<std::ptrdiff_t>(n));
      if (draw == 0) firstDraw = drawn;
      differing += drawn != firstDraw ? 1 : 0;
    }
    // 15 repeats of the same bytes have a chance of 2^-120 even for a single byte.
    EXPECT_GT(differing, 0) << n;
  }
}

// Through a pool of each thread's own, as each codec context draws.
std::uint64_t Draw64() {
  thread_local platform::RandomPool pool;
  std::array<std::uint8_t, 8> bytes{};
  EXPECT_TRUE(pool.Fill(bytes));
  std::uint64_t value = 0;
  for (std::uint8_t b : bytes) value = value << 8 | b;
  return value;
}

// Threads drawing at once never receive the same bytes: 8000 draws of 64 bits repeat
// by chance with a probability of about 2^-38.
TEST(RandomSource, ConcurrentDrawsAreAllDifferent) {
  constexpr int kThreads = 8;
  constexpr int kDraws = 1000;
  std::vector<std::vector<std::uint64_t>> drawn(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&drawn, t] {
      for (int i = 0; i < kDraws; ++i) drawn[static_cast<std::size_t>(t)].push_back(Draw64());
    });
  for (std::thread& thread : threads) thread.join();
  std::set<std::uint64_t> all;
  for (const auto& values : drawn) all.insert(values.begin(), values.end());
  EXPECT_EQ(all.size(), std::size_t{kThreads} * kDraws);
}

#if !defined(_WIN32)
// A child forked after the parent has drawn (so that any buffered bytes are there to
// inherit) must not draw the bytes its parent draws next.
TEST(RandomSource, ForkedChildDrawsOtherBytesThanItsParent) {
  Draw64();
  int pipeEnds[2];
  ASSERT_EQ(pipe(pipeEnds), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::array<std::uint64_t, 4> values{};
    for (std::uint64_t& v : values) v = Draw64();
    const bool sent = write(pipeEnds[1], values.data(), sizeof values) == static_cast<ssize_t>(sizeof values);
    _exit(sent ? 0 : 1);
  }
  close(pipeEnds[1]);
  std::array<std::uint64_t, 4> parent{};
  for (std::uint64_t& v : parent) v = Draw64();
  std::array<std::uint64_t, 4> fromChild{};
  const ssize_t got = read(pipeEnds[0], fromChild.data(), sizeof fromChild);
  close(pipeEnds[0]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_EQ(got, static_cast<ssize_t>(sizeof fromChild));
  for (std::uint64_t v : fromChild) EXPECT_EQ(std::count(parent.begin(), parent.end(), v), 0);
}
#endif

}  // namespace
}  // namespace zunq
