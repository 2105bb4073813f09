// The exports under cipher kinds 1, 2 and 3: exact packets, the kind-3 body on the
// wire, a kind-1 conversation whose rolling keys stay in step, refusal under a wrong
// key, and what happens while the cipher tables are not built.
#include <gtest/gtest.h>

#include <array>
#include <cctype>
#include <cstring>
#include <random>
#include <string>

#include "ZUNQEncode64.h"
#include "test_support.h"

namespace zunq {
namespace {

using test::Bytes;
using test::Decode;
using test::Decoded;
using test::Encode;
using test::FromHex;
using test::ToHex;
using StoredKeyBlock = test::KeyBlock;

const char* const kAbcKindTwo = "03 09 00 01 02 00 05 00 05 00 00 00 00 00 CE E6 45 AC 22 36 B9 5B 99 EA";
const char* const kAbcKindThree =
    "03 09 00 01 03 00 05 00 0C 00 00 00 00 00 E9 41 05 00 00 00 45 AC 22 36 B9 5B 99 EA 00 00 00 00";

// The working form of a stored key block byte: rotated left by one bit.
unsigned char Working(unsigned char stored) { return static_cast<unsigned char>(stored << 1 | stored >> 7); }

class ExportsCipherTest : public ::testing::Test {
 protected:
  void SetUp() override { ZUNQ_Init(); }
  void TearDown() override { ZUNQ_Cleanup(); }
  StoredKeyBlock RandomKeyBlock() {
    StoredKeyBlock k;
    for (auto& b : k) b = static_cast<unsigned char>(rng_());
    return k;
  }
  std::string RandomText(std::size_t n) {
    std::string s(n, ' ');
    for (auto& c : s) c = static_cast<char>(1 + rng_() % 255);  // any byte but zero
    return s;
  }
  std::mt19937 rng_{424242};
};

TEST_F(ExportsCipherTest, AbcPacketsUnderAnAllZeroKeyBlock) {
  struct Case {
    int mode;
    const char* packet;
  };
  for (const Case& c : {Case{1002, kAbcKindTwo}, Case{1003, kAbcKindThree}}) {
    StoredKeyBlock key{};
    EXPECT_EQ(ToHex(Encode(c.mode, 0, MSG_TEXT, key, "abc")), c.packet) << c.mode;
    EXPECT_EQ(key, StoredKeyBlock{}) << "kinds 2 and 3 never change the key block";
  }
}

TEST_F(ExportsCipherTest, AbcPacketsDecode) {
  for (const char* hex : {kAbcKindTwo, kAbcKindThree}) {
    Bytes packet = FromHex(hex);
    StoredKeyBlock key{};
    const Decoded d = Decode(packet, key);
    EXPECT_EQ(d.result, 3) << hex;
    EXPECT_EQ(d.text, "abc");
    EXPECT_EQ(d.length, static_cast<int>(FromHex(hex).size()));
    EXPECT_EQ(key, StoredKeyBlock{});
  }
  // Decoding a kind-3 packet leaves the inner length in the stored length field.
  Bytes packet = FromHex(kAbcKindThree);
  StoredKeyBlock key{};
  ASSERT_EQ(Decode(packet, key).result, 3);
  EXPECT_EQ(ToHex(packet.data() + 8, 2), "05 00");
}

TEST_F(ExportsCipherTest, KindThreeFillerIsNeverRead) {
  for (int i = 0; i < 20; ++i) {
    StoredKeyBlock key = RandomKeyBlock();
    const StoredKeyBlock receiverKey = key;
    const std::string text = RandomText(1 + rng_() % 100);
    Bytes packet = Encode(1003, static_cast<int>(rng_()), MSG_TEXT, key, text);
    ASSERT_FALSE(packet.empty());
    for (std::size_t k = packet.size() - 4; k < packet.size(); ++k) packet[k] = static_cast<unsigned char>(rng_());
    StoredKeyBlock receiver = receiverKey;
    const Decoded d = Decode(packet, receiver);
    EXPECT_EQ(d.result, static_cast<int>(text.size()));
    EXPECT_EQ(d.text, text);
  }
}

TEST_F(ExportsCipherTest, EveryKindRoundTripsWithMasks) {
  for (const int mode : {1001, 1002, 1003}) {
    for (std::size_t n = 1; n <= 64; ++n) {
      StoredKeyBlock sender = RandomKeyBlock();
      StoredKeyBlock receiver = sender;
      const std::string text = RandomText(n);
      Bytes packet = Encode(mode, static_cast<int>(rng_()), MSG_TEXT_REPLY, sender, text);
      const Decoded d = Decode(packet, receiver);
      ASSERT_EQ(d.result, static_cast<int>(n)) << mode << " " << n;
      ASSERT_EQ(d.text, text) << mode << " " << n;
      ASSERT_EQ(receiver, sender) << mode << " " << n;
    }
  }
}

// Kind 1: every packet carries the next key; after each encode on one end and its
// decode on the other, key 0 of both ends is that key, whichever end sent.
TEST_F(ExportsCipherTest, KindOneConversationKeepsBothEndsInStep) {
  StoredKeyBlock client = RandomKeyBlock();
  StoredKeyBlock server = client;
  for (int i = 0; i < 300; ++i) {
    const bool fromClient = rng_() % 2 == 0;
    StoredKeyBlock& from = fromClient ? client : server;
    StoredKeyBlock& to = fromClient ? server : client;
    const StoredKeyBlock before = from;
    const std::string text = RandomText(1 + rng_() % 300);
    Bytes packet = Encode(1001, static_cast<int>(rng_()), fromClient ? MSG_TEXT : MSG_TEXT_REPLY, from, text);
    ASSERT_EQ(packet.size(), 16 + (2 + 8 + text.size() + 7) / 8 * 8) << i;
    ASSERT_NE(from, before) << "key 0 moved on";
    ASSERT_TRUE(std::equal(from.begin() + 8, from.end(), before.begin() + 8)) << "only key 0 moves";
    ASSERT_EQ(Working(from[0]), '1');
    for (int k = 0; k < 8; ++k) ASSERT_TRUE(std::isdigit(Working(from[static_cast<std::size_t>(k)]))) << i;
    const Decoded d = Decode(packet, to);
    ASSERT_EQ(d.result, static_cast<int>(text.size())) << i;
    ASSERT_EQ(d.text, text) << i;
    ASSERT_EQ(client, server) << i;
  }
}

TEST_F(ExportsCipherTest, WrongKeyIsRefusedAndLeavesTheKeyBlock) {
  for (const int mode : {1001, 1002, 1003}) {
    for (int i = 0; i < 20; ++i) {
      StoredKeyBlock sender = RandomKeyBlock();
      StoredKeyBlock receiver = sender;
      // Key 0, which every kind uses for the first block. Stored bit 0x01 is working
      // bit 0x02: a key bit, not a parity bit.
      receiver[static_cast<std::size_t>(i % 8)] ^= 0x01;
      const StoredKeyBlock wrong = receiver;
      const std::string text = RandomText(1 + rng_() % 40);
      const StoredKeyBlock start = sender;
      Bytes packet = Encode(mode, 0, MSG_TEXT, sender, text);
      Decoded d = Decode(packet, receiver);
      // Under kind 1 the body begins with a random next key, so a wrong key passes the
      // 16-bit body checksum by chance once in 65,536 packets; such a packet is drawn again.
      for (int retry = 0; mode == 1001 && d.result >= 0 && retry < 3; ++retry) {
        sender = start;
        receiver = wrong;
        packet = Encode(mode, 0, MSG_TEXT, sender, text);
        d = Decode(packet, receiver);
      }
      EXPECT_EQ(d.result, ZUNQ_DECODE_REFUSED) << mode << " " << i;
      EXPECT_EQ(d.text, "");
      EXPECT_EQ(receiver, wrong) << mode << " " << i;
    }
  }
}

// While the tables are absent, kinds 1..3 neither go out nor come in, and the packet
// and key block are left as they were: the same packet decodes once the tables are
// back. Plain packets are not affected.
TEST_F(ExportsCipherTest, WithoutTheCipherTablesNothingIsEnciphered) {
  const StoredKeyBlock original = RandomKeyBlock();
  std::array<Bytes, 3> packets;
  for (int kind = 1; kind <= 3; ++kind) {
    StoredKeyBlock sender = original;
    packets[static_cast<std::size_t>(kind - 1)] = Encode(1000 + kind, 0x0BADF00D, MSG_TEXT, sender, "hello");
  }
  ASSERT_TRUE(ZUNQ_Cleanup());
  for (int kind = 1; kind <= 3; ++kind) {
    StoredKeyBlock key = original;
    Bytes area(64, 0xCC);
    EXPECT_EQ(ZUNQ_Encode(1000 + kind, 0, MSG_TEXT, key.data(), area.data(), "hello"), ZUNQ_ENCODE_FAILED);
    EXPECT_EQ(key, original) << kind;
    Bytes packet = packets[static_cast<std::size_t>(kind - 1)];
    EXPECT_EQ(Decode(packet, key).result, ZUNQ_DECODE_REFUSED) << kind;
    EXPECT_EQ(packet, packets[static_cast<std::size_t>(kind - 1)]) << kind;
    EXPECT_EQ(key, original) << kind;
  }
  StoredKeyBlock plainKey = original;
  EXPECT_EQ(Encode(1000, 0, MSG_TEXT, plainKey, "abc").size(), 21u);
  ASSERT_TRUE(ZUNQ_Init());
  for (int kind = 1; kind <= 3; ++kind) {
    StoredKeyBlock key = original;
    Bytes& packet = packets[static_cast<std::size_t>(kind - 1)];
    const Decoded d = Decode(packet, key);
    EXPECT_EQ(d.result, 5) << kind;
    EXPECT_EQ(d.text, "hello") << kind;
  }
}

}  // namespace
}  // namespace zunq
