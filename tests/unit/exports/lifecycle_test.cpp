// The exports' lifecycle: counted ZUNQ_Init/ZUNQ_Cleanup, calls from several threads at
// once, and fork() while other threads are inside an encode.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#if !defined(_WIN32)
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "ZUNQEncode64.h"

namespace zunq {
namespace {

using Block = std::array<unsigned char, ZUNQ_KEY_BLOCK_SIZE>;

Block SharedBlock() {
  Block b;
  for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<unsigned char>(0x31 + 7 * i);
  return b;
}

// One kind-2 message encoded with one copy of a block and decoded with another.
struct RoundTrip {
  int encoded;
  int decoded;
  int consumed;
  std::string text;
};

RoundTrip KindTwoRoundTrip(const char* text) {
  Block sender = SharedBlock(), receiver = SharedBlock();
  std::vector<unsigned char> packet(ZUNQ_PACKET_CAPACITY);
  RoundTrip r{ZUNQ_Encode(1002, 0x1234, MSG_TEXT, sender.data(), packet.data(), text), 0, 0, {}};
  if (r.encoded < 0) return r;
  std::vector<char> area(ZUNQ_TEXT_CAPACITY);
  int mode = 0, mask = 0;
  unsigned char type = 0;
  r.consumed = r.encoded;
  r.decoded = ZUNQ_Decode(&mode, &mask, &type, receiver.data(), area.data(), packet.data(), &r.consumed);
  if (r.decoded >= 0) r.text.assign(area.data(), static_cast<std::size_t>(r.decoded));
  return r;
}

// Init; Init; Cleanup leaves the cipher kinds working: another component of the process
// still holds its Init. Only the Cleanup that matches the last Init turns them off.
TEST(Lifecycle, InitAndCleanupAreCounted) {
  ASSERT_TRUE(ZUNQ_Init());
  ASSERT_TRUE(ZUNQ_Init());
  ASSERT_TRUE(ZUNQ_Cleanup());
  const RoundTrip held = KindTwoRoundTrip("still here");
  EXPECT_GT(held.encoded, 0);
  EXPECT_EQ(held.decoded, 10);
  EXPECT_EQ(held.text, "still here");

  ASSERT_TRUE(ZUNQ_Cleanup());
  EXPECT_EQ(KindTwoRoundTrip("gone").encoded, ZUNQ_ENCODE_FAILED);
  // A Cleanup without its Init does not drive the count below zero.
  ASSERT_TRUE(ZUNQ_Cleanup());
  ASSERT_TRUE(ZUNQ_Init());
  EXPECT_EQ(KindTwoRoundTrip("back").decoded, 4);
  ASSERT_TRUE(ZUNQ_Cleanup());
}

// A packet that arrives while no Init is held is refused with its frame consumed, and
// decodes once the cipher kinds are back.
TEST(Lifecycle, WithoutInitEncipheredBodiesAreRefusedWithTheFrameConsumed) {
  ASSERT_TRUE(ZUNQ_Init());
  Block sender = SharedBlock();
  std::vector<unsigned char> packet(ZUNQ_PACKET_CAPACITY);
  const int encoded = ZUNQ_Encode(1002, 0, MSG_TEXT, sender.data(), packet.data(), "abc");
  ASSERT_GT(encoded, 0);
  const std::vector<unsigned char> copy(packet.begin(), packet.begin() + encoded);
  ASSERT_TRUE(ZUNQ_Cleanup());

  Block receiver = SharedBlock();
  std::vector<char> area(ZUNQ_TEXT_CAPACITY);
  int mode = 0, mask = 0, length = encoded;
  unsigned char type = 0;
  EXPECT_EQ(ZUNQ_Decode(&mode, &mask, &type, receiver.data(), area.data(), packet.data(), &length),
            ZUNQ_DECODE_REFUSED);
  EXPECT_EQ(length, encoded);
  EXPECT_EQ(receiver, SharedBlock());

  ASSERT_TRUE(ZUNQ_Init());
  packet.assign(copy.begin(), copy.end());
  length = encoded;
  EXPECT_EQ(ZUNQ_Decode(&mode, &mask, &type, receiver.data(), area.data(), packet.data(), &length), 3);
  ASSERT_TRUE(ZUNQ_Cleanup());
}

// Components that start and stop on threads of their own, each between its own Init
// and Cleanup, never see the cipher kinds missing. (Run under ThreadSanitizer too.)
TEST(StressLifecycle, InitAndCleanupFromManyThreadsAtOnce) {
  ASSERT_TRUE(ZUNQ_Init());  // held throughout, so the count never reaches zero
  constexpr int kThreads = 8;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&failures] {
      for (int i = 0; i < 50; ++i) {
        ZUNQ_Init();
        const RoundTrip r = KindTwoRoundTrip("from a thread");
        if (r.decoded != 13 || r.text != "from a thread") failures.fetch_add(1);
        ZUNQ_Cleanup();
      }
    });
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  ASSERT_TRUE(ZUNQ_Cleanup());
  EXPECT_EQ(KindTwoRoundTrip("off").encoded, ZUNQ_ENCODE_FAILED);
}

#if !defined(_WIN32)
// A child forked while other threads are inside ZUNQ_Encode and ZUNQ_Decode must find
// both locks free: its first encode and decode complete. A child that hangs is stopped
// by its alarm and counts as a failure.
TEST(ForkSafety, ChildrenOfAForkDuringEncodeAndDecodeCanEncode) {
  ASSERT_TRUE(ZUNQ_Init());
  std::atomic<bool> stop{false};
  std::vector<std::thread> busy;
  // The busy threads allocate nothing in their loop: glibc's fork takes the allocator's
  // locks, which would otherwise keep them out of the library at the moment of the fork.
  for (int t = 0; t < 2; ++t)
    busy.emplace_back([&stop, t] {
      const std::string text(4000, 'w');
      std::vector<unsigned char> packet(ZUNQ_PACKET_CAPACITY);
      std::vector<char> area(ZUNQ_TEXT_CAPACITY);
      Block key = SharedBlock();
      int mode = 0, mask = 0;
      unsigned char type = 0;
      while (!stop.load(std::memory_order_relaxed)) {
        int length = ZUNQ_Encode(1002, 0, MSG_TEXT, key.data(), packet.data(), text.c_str());
        if (t == 1) length = ZUNQ_Decode(&mode, &mask, &type, key.data(), area.data(), packet.data(), &length);
      }
    });
  int hung = 0, failed = 0;
  for (int i = 0; i < 100 && hung == 0; ++i) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      alarm(2);
      const RoundTrip r = KindTwoRoundTrip("child");
      _exit(r.decoded == 5 && r.text == "child" ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    if (WIFSIGNALED(status) && WTERMSIG(status) == SIGALRM) ++hung;
    else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) ++failed;
  }
  stop = true;
  for (std::thread& thread : busy) thread.join();
  EXPECT_EQ(hung, 0);
  EXPECT_EQ(failed, 0);
  ASSERT_TRUE(ZUNQ_Cleanup());
}
#endif

}  // namespace
}  // namespace zunq
