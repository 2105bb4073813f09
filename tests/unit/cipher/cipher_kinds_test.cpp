// The body ciphers and session key texts: round trips, the relations between the
// kinds that pin the mask, padding and kind-3 interleaving, the kind-3 refusals, room
// checks and the engine-absent results.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "cipher/cipher_kinds.h"
#include "cipher/des.h"
#include "cipher/key_text.h"
#include "test_support.h"

namespace zunq {
namespace {

using test::Bytes;
using test::FromHex;
using test::ToHex;
using KeyBlock = std::array<std::uint8_t, kKeyBlockSize>;

constexpr std::uint8_t kSentinel = 0xEE;
constexpr std::size_t kGuard = 16;

std::size_t Padded(std::size_t n) { return (n + 7) / 8 * 8; }

// A cipher call on a copy of data inside an area of exactly `room` bytes followed by
// sentinel bytes, which must stay untouched.
struct Call {
  int result;
  Bytes area;  // the room's bytes after the call
};

Call CallCipher(bool encipher, std::uint8_t kind, const KeyBlock& key, const Bytes& data, int length,
         std::size_t room, std::uint32_t mask) {
  Bytes area(room + kGuard, kSentinel);
  std::copy_n(data.begin(), std::min(data.size(), room), area.begin());
  const std::span<std::uint8_t> span(area.data(), room);
  const int result = encipher ? EncryptBody(kind, key, span, length, mask)
                              : DecryptBody(kind, key, span, length, mask);
  EXPECT_EQ(Bytes(area.begin() + static_cast<long>(room), area.end()), Bytes(kGuard, kSentinel))
      << "written beyond the room";
  area.resize(room);
  return {result, area};
}

class CipherKindsTest : public ::testing::Test {
 protected:
  Bytes RandomBytes(std::size_t n) {
    Bytes b(n);
    for (auto& x : b) x = static_cast<std::uint8_t>(rng_());
    return b;
  }
  KeyBlock RandomKeyBlock() {
    KeyBlock k;
    for (auto& x : k) x = static_cast<std::uint8_t>(rng_());
    return k;
  }
  // The enciphered form of data (length bytes) in the smallest room the kind allows.
  Bytes Encipher(std::uint8_t kind, const KeyBlock& key, Bytes data, std::uint32_t mask) {
    const std::size_t room = Padded(data.size()) + (kind == 3 ? 4 : 0);
    const Call c = CallCipher(true, kind, key, data, static_cast<int>(data.size()), room, mask);
    EXPECT_EQ(c.result, static_cast<int>(room));
    return c.area;
  }

  std::mt19937 rng_{9001};
};

TEST_F(CipherKindsTest, RoundTripEveryKindAndLength) {
  for (const std::uint8_t kind : {std::uint8_t{1}, std::uint8_t{2}, std::uint8_t{3}}) {
    for (int n = 1; n <= 64; ++n) {
      const KeyBlock key = RandomKeyBlock();
      const auto mask = static_cast<std::uint32_t>(rng_());
      const Bytes plain = RandomBytes(static_cast<std::size_t>(n));
      const Bytes form = Encipher(kind, key, plain, mask);
      const Call back = CallCipher(false, kind, key, form, static_cast<int>(form.size()), form.size(), mask);
      const std::size_t padded = Padded(plain.size());
      ASSERT_EQ(back.result, kind == 3 ? n : static_cast<int>(padded)) << int(kind) << " " << n;
      Bytes expected = plain;
      expected.resize(padded, 0);  // the zero padding comes back as well
      ASSERT_EQ(Bytes(back.area.begin(), back.area.begin() + static_cast<long>(padded)), expected)
          << int(kind) << " " << n;
    }
  }
}

// Kind 2 is kind 1 applied to the zero-padded data XORed with the mask, byte 4g + k
// with mask byte k (the mask as a little-endian word).
TEST_F(CipherKindsTest, KindTwoIsKindOneOfTheMaskedData) {
  for (const std::uint32_t mask : {0u, 0x04030201u, 0xFFFFFFFFu, 0x80000001u}) {
    for (const std::size_t n : {1u, 5u, 8u, 13u, 40u}) {
      const KeyBlock key = RandomKeyBlock();
      const Bytes plain = RandomBytes(n);
      Bytes masked = plain;
      masked.resize(Padded(n), 0);
      for (std::size_t i = 0; i < masked.size(); ++i)
        masked[i] ^= static_cast<std::uint8_t>(mask >> (8 * (i % 4)));
      EXPECT_EQ(Encipher(2, key, plain, mask), Encipher(1, key, masked, 0)) << std::hex << mask << " " << n;
    }
  }
}

TEST_F(CipherKindsTest, KindThreeWithEqualKeysIsLengthThenKindOne) {
  KeyBlock key = RandomKeyBlock();
  std::memcpy(key.data() + 8, key.data(), 8);
  std::memcpy(key.data() + 16, key.data(), 8);
  for (const std::size_t n : {1u, 8u, 21u, 64u, 100u}) {
    const Bytes plain = RandomBytes(n);
    const Bytes form = Encipher(3, key, plain, 0);
    Bytes expected = {static_cast<std::uint8_t>(n), 0, 0, 0};
    const Bytes kindOne = Encipher(1, key, plain, 0);
    expected.insert(expected.end(), kindOne.begin(), kindOne.end());
    EXPECT_EQ(form, expected) << n;
  }
}

// Block j of a kind-3 form falls to key j mod 3: a change of key 1 shows in blocks 1,
// 4, 7, ... only, and of key 2 in blocks 2, 5, 8, ... only.
TEST_F(CipherKindsTest, KindThreeBlocksFollowTheirKeys) {
  const Bytes plain = RandomBytes(80);  // ten blocks
  const KeyBlock key = RandomKeyBlock();
  const Bytes form = Encipher(3, key, plain, 0x11223344);
  for (const int changedKey : {0, 1, 2}) {
    KeyBlock other = key;
    other[static_cast<std::size_t>(8 * changedKey + 3)] ^= 0x10;
    const Bytes changed = Encipher(3, other, plain, 0x11223344);
    for (int j = 0; j < 10; ++j) {
      const auto at = static_cast<long>(4 + 8 * j);
      const bool same = std::equal(form.begin() + at, form.begin() + at + 8, changed.begin() + at);
      EXPECT_EQ(same, j % 3 != changedKey) << "key " << changedKey << " block " << j;
    }
  }
}

// Long kind-3 bodies run whole batches of each key's blocks through the one-key engine
// and the blocks after them as lanes under their own keys: at the edges of both (the
// block counts around 128 and 256 lanes, three times those, and the longest body) every
// block must still be the block cipher of its masked plain block under key j mod 3.
TEST_F(CipherKindsTest, KindThreeEqualsBlockByBlockAtBatchEdges) {
  const std::uint32_t mask = 0xA5C3E1F0;
  for (const std::size_t blocks : {27u, 28u, 127u, 128u, 129u, 255u, 256u, 257u, 383u, 384u, 385u, 767u, 768u,
                                   769u, 1023u, 1024u}) {
    const KeyBlock key = RandomKeyBlock();
    const Bytes plain = RandomBytes(8 * blocks);
    const Bytes form = Encipher(3, key, plain, mask);
    std::array<KeySchedule, 3> schedules;
    for (std::size_t i = 0; i < schedules.size(); ++i) DesSetKey(schedules[i], DesKey(key.data() + 8 * i, 8));
    Bytes expected = {form.begin(), form.begin() + 4};
    for (std::size_t j = 0; j < blocks; ++j) {
      std::array<std::uint8_t, 8> block;
      for (std::size_t k = 0; k < 8; ++k)
        block[k] = static_cast<std::uint8_t>(plain[8 * j + k] ^ (mask >> (8 * (k % 4))));
      DesEncryptBlock(DesSpTable(), schedules[j % 3], block);
      expected.insert(expected.end(), block.begin(), block.end());
    }
    ASSERT_EQ(ToHex(form), ToHex(expected)) << blocks << " blocks";
    const Call back = CallCipher(false, 3, key, form, static_cast<int>(form.size()), form.size(), mask);
    ASSERT_EQ(back.result, static_cast<int>(plain.size()));
    EXPECT_EQ(Bytes(back.area.begin(), back.area.begin() + static_cast<long>(plain.size())), plain) << blocks;
  }
}

TEST_F(CipherKindsTest, SpareBytesOfTheKeyBlockChangeNothing) {
  for (const std::uint8_t kind : {std::uint8_t{1}, std::uint8_t{2}, std::uint8_t{3}}) {
    const Bytes plain = RandomBytes(45);
    KeyBlock key = RandomKeyBlock();
    const Bytes form = Encipher(kind, key, plain, 0xA5A5F00F);
    for (std::size_t i = 24; i < 32; ++i) key[i] = static_cast<std::uint8_t>(~key[i]);
    EXPECT_EQ(Encipher(kind, key, plain, 0xA5A5F00F), form) << int(kind);
  }
}

TEST_F(CipherKindsTest, KindThreeLengthPrefix) {
  const KeyBlock key = RandomKeyBlock();
  const Bytes five = Encipher(3, key, FromHex("01 02 03 04 05"), 7);
  ASSERT_EQ(five.size(), 12u);
  EXPECT_EQ(ToHex(five.data(), 4), "05 00 00 00");

  const Call empty = CallCipher(true, 3, key, {}, 0, 4, 7);
  EXPECT_EQ(empty.result, 4);
  EXPECT_EQ(ToHex(empty.area), "00 00 00 00");
  EXPECT_EQ(CallCipher(false, 3, key, empty.area, 4, 4, 7).result, 0);
}

TEST_F(CipherKindsTest, KindThreeDecipherRefusesMalformedForms) {
  struct Case {
    const char* prefix;
    int length;  // the form's length as given; the room is the same
    int expected;
  };
  const Case cases[] = {
      {"05 00 00", 3, -1},     {"05 00 00 80", 12, -1},  // negative prefix
      {"00 00 00 00", 12, -1}, {"05 00 00 00", 12, 5},   {"05 00 00 00", 20, -1},
      {"09 00 00 00", 20, 9},  {"09 00 00 00", 12, -1},  {"FF FF FF 7F", 12, -1},
      {"00 00 00 00", 4, 0},   {"00 00 00 00", 8, -1},
  };
  const KeyBlock key = RandomKeyBlock();
  for (const Case& c : cases) {
    Bytes form = FromHex(c.prefix);
    const Bytes rest = RandomBytes(static_cast<std::size_t>(c.length) - std::min<std::size_t>(form.size(), c.length));
    form.insert(form.end(), rest.begin(), rest.end());
    const Call call = CallCipher(false, 3, key, form, c.length, form.size(), 0);
    EXPECT_EQ(call.result, c.expected) << c.prefix << " / " << c.length;
    if (c.expected < 0) {
      EXPECT_EQ(call.area, form) << "a refused form stays as it was";
    }
  }
}

TEST_F(CipherKindsTest, KindsWithoutTransformLeaveTheDataAlone) {
  const KeyBlock key = RandomKeyBlock();
  const Bytes data = RandomBytes(13);
  for (const std::uint8_t kind : {std::uint8_t{0}, std::uint8_t{4}, std::uint8_t{5}, std::uint8_t{255}}) {
    for (const bool encipher : {true, false}) {
      const Call c = CallCipher(encipher, kind, key, data, 13, 13, 0x12345678);
      EXPECT_EQ(c.result, 13) << int(kind);
      EXPECT_EQ(c.area, data) << int(kind);
    }
  }
}

// Too little room, or a negative length: -1 and nothing written.
TEST_F(CipherKindsTest, ShortRoomIsRefusedUntouched) {
  struct Case {
    bool encipher;
    std::uint8_t kind;
    int length;
    std::size_t room;
  };
  const Case cases[] = {
      {true, 1, 5, 7},   {true, 2, 9, 15},  {true, 3, 5, 11},  {true, 3, 0, 3},   {true, 1, -1, 16},
      {false, 1, 9, 15}, {false, 2, 5, 7},  {false, 3, 12, 11}, {false, 3, -4, 16}, {true, 3, -1, 16},
  };
  const KeyBlock key = RandomKeyBlock();
  for (const Case& c : cases) {
    Bytes data = RandomBytes(c.room);
    if (!c.encipher && c.kind == 3 && c.room >= 4) data[0] = 5, data[1] = data[2] = data[3] = 0;
    const Call call = CallCipher(c.encipher, c.kind, key, data, c.length, c.room, 0x01010101);
    EXPECT_EQ(call.result, -1) << c.encipher << " kind " << int(c.kind) << " length " << c.length;
    EXPECT_EQ(call.area, data);
  }
}

// Every call sets its key in a schedule of its own: threads that cipher under
// different keys at the same time must each get their own key's bytes.
TEST_F(CipherKindsTest, ConcurrentCallsEachGetTheirOwnKey) {
  constexpr int kThreads = 4;
  const Bytes plain = RandomBytes(800);
  std::array<KeyBlock, kThreads> keys;
  std::array<std::array<Bytes, 3>, kThreads> expected;
  for (int t = 0; t < kThreads; ++t) {
    keys[t] = RandomKeyBlock();
    for (std::uint8_t kind = 1; kind <= 3; ++kind) expected[t][kind - 1] = Encipher(kind, keys[t], plain, 77);
  }
  std::array<int, kThreads> mismatches{};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 300; ++i) {
        const auto kind = static_cast<std::uint8_t>(1 + i % 3);
        Bytes area = plain;
        area.resize(plain.size() + 4);
        const int n = EncryptBody(kind, keys[t], area, static_cast<int>(plain.size()), 77);
        area.resize(static_cast<std::size_t>(std::max(n, 0)));
        if (area != expected[t][kind - 1]) ++mismatches[t];
        if (DecryptBody(kind, keys[t], area, n, 77) < 0 || !std::equal(plain.begin(), plain.end(), area.begin()))
          ++mismatches[t];
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(mismatches, (std::array<int, kThreads>{}));
}

TEST(NewKeyText, EightDigitsFromTheRange) {
  std::set<std::string> seen;
  platform::RandomPool pool;
  for (int i = 0; i < 2000; ++i) {
    std::array<std::uint8_t, 9> area{};
    area[8] = 0xEE;
    ASSERT_TRUE(NewKeyText(pool, std::span(area).first<8>()));
    ASSERT_EQ(area[8], 0xEE) << "nothing written behind the 8 digits";
    const std::string text(area.begin(), area.begin() + 8);
    EXPECT_EQ(text[0], '1') << text;
    for (int d = 0; d < 8; ++d) ASSERT_TRUE(text[d] >= '0' && text[d] <= '9') << text;
    EXPECT_LT(std::stol(text) - 10000000, 8999999) << text;
    seen.insert(text);
  }
  // Draws from a range of 8999999 values: 2000 of them repeat only by rare chance.
  EXPECT_GT(seen.size(), 1990u);
}

}  // namespace
}  // namespace zunq
