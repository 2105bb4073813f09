// Plain messages allocate nothing: ZUNQ_Encode and ZUNQ_Decode under every ModeWord,
// watched by the test program's counting operator new.
#include <gtest/gtest.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "ZUNQEncode64.h"
#include "init_scope.h"
#include "allocation_hooks.h"

namespace zunq {
namespace {

using test::AllocationCount;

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
  const zunq::test::InitScope init;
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
      // Every cipher kind is part of every build: each message is encoded under every
      // ModeWord and comes back whole, so a broken kind cannot pass as allocation-free.
      EXPECT_GE(results.first, ZUNQ_HEADER_SIZE) << message.name << " under " << mode;
      EXPECT_EQ(results.second, static_cast<int>(message.length)) << message.name << " under " << mode;
      EXPECT_EQ(std::string(areas.text.data()), payload) << message.name << " under " << mode;
    }
  }
}

}  // namespace
}  // namespace zunq
