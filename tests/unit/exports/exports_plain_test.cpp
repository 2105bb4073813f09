// The exports on plain messages: exact packets, framing of a byte stream, result
// codes and what each result leaves written.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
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
using test::KeyBlock;
using test::ToHex;

const char* const kAbcPacket = "03 09 00 01 00 00 05 00 05 00 00 00 00 00 10 6C 9D D6 61 62 63";

KeyBlock PatternKey() {
  KeyBlock k;
  for (int i = 0; i < ZUNQ_KEY_BLOCK_SIZE; ++i) k[i] = static_cast<unsigned char>(0xA5 ^ (i * 37));
  return k;
}

TEST(EncodePlain, AbcPacketIsExact) {
  KeyBlock key = PatternKey();
  const KeyBlock before = key;
  EXPECT_EQ(ToHex(Encode(1000, 0, MSG_TEXT, key, "abc")), kAbcPacket);
  EXPECT_EQ(key, before);
}

TEST(EncodePlain, HeaderOnlyPackets) {
  KeyBlock key = PatternKey();
  const KeyBlock before = key;
  EXPECT_EQ(ToHex(Encode(1000, 0, MSG_EMPTY, key, nullptr)), "02 09 00 01 00 00 00 00 00 00 00 00 00 00 60 B2");
  EXPECT_EQ(ToHex(Encode(1000, 0, MSG_EMPTY_REPLY, key, nullptr)), "82 09 00 01 00 00 00 00 00 00 00 00 00 00 37 CC");
  EXPECT_EQ(ToHex(Encode(1258, 0x12345678, MSG_EMPTY_REPLY, key, nullptr)),
            "82 09 00 01 02 01 00 00 00 00 78 56 34 12 D2 9F");
  // An empty text is a header-only packet too, under every kind, key block unchanged.
  for (int mode : {1000, 1001, 1002, 1003, 1004, 1257})
    EXPECT_EQ(Encode(mode, 0, MSG_TEXT, key, "").size(), 16u) << mode;
  EXPECT_EQ(key, before);
}

TEST(EncodePlain, TypesThatAreNotSentTouchNothing) {
  for (int type : {0, 4, 5, 0x80, 0x84, 0xFF}) {
    KeyBlock key = PatternKey();
    const KeyBlock before = key;
    Bytes packet(64, 0xCC);
    EXPECT_EQ(ZUNQ_Encode(1000, 0, static_cast<unsigned char>(type), key.data(), packet.data(), "abc"),
              ZUNQ_ENCODE_BAD_TYPE) << type;
    EXPECT_EQ(packet, Bytes(64, 0xCC));
    EXPECT_EQ(key, before);
  }
}

TEST(EncodePlain, MissingAreasFailWithoutWriting) {
  KeyBlock key = PatternKey();
  const KeyBlock before = key;
  Bytes packet(64, 0xCC);
  EXPECT_EQ(ZUNQ_Encode(1000, 0, MSG_TEXT, nullptr, packet.data(), "abc"), ZUNQ_ENCODE_FAILED);
  EXPECT_EQ(ZUNQ_Encode(1000, 0, MSG_TEXT, key.data(), nullptr, "abc"), ZUNQ_ENCODE_FAILED);
  EXPECT_EQ(ZUNQ_Encode(1000, 0, MSG_TEXT, key.data(), packet.data(), nullptr), ZUNQ_ENCODE_FAILED);
  EXPECT_EQ(ZUNQ_Encode(1000, 0, MSG_CONNECT, key.data(), packet.data(), nullptr), ZUNQ_ENCODE_FAILED);
  EXPECT_EQ(packet, Bytes(64, 0xCC));
  EXPECT_EQ(key, before);
  // The empty types do not read the text.
  EXPECT_EQ(ZUNQ_Encode(1000, 0, MSG_EMPTY, key.data(), packet.data(), nullptr), 16);
}

// Encode refuses every text that no receiver accepts (2 + key prefix + payload above
// 8192), and writes nothing, not even within the area; the longest accepted text stays
// within ZUNQ_PACKET_ROOM of its length, and so within ZUNQ_PACKET_CAPACITY.
TEST(EncodePlain, TextsThatNoReceiverAcceptsAreRefusedAndNothingIsWritten) {
  ZUNQ_Init();
  for (const int mode : {1000, 1001, 1002, 1003, 1256, 1257, 1258, 1259}) {
    const std::size_t longest = ZUNQ_MODE_CIPHER_KIND(mode) == 1 ? 8182 : 8190;
    for (const std::size_t n : {longest + 1, longest + 8, std::size_t{65533}, std::size_t{70000}}) {
      KeyBlock key = PatternKey();
      const KeyBlock before = key;
      const std::string text(n, 'x');
      Bytes packet(n + 64, 0xCC);
      EXPECT_EQ(ZUNQ_Encode(mode, 0, MSG_TEXT, key.data(), packet.data(), text.c_str()), ZUNQ_ENCODE_FAILED)
          << mode << " " << n;
      EXPECT_EQ(packet, Bytes(n + 64, 0xCC)) << mode << " " << n;
      EXPECT_EQ(key, before) << mode << " " << n;
    }
    KeyBlock key = PatternKey();
    const std::string text(longest, 'x');
    Bytes packet(ZUNQ_PACKET_CAPACITY + 64, 0xCC);
    const int length = ZUNQ_Encode(mode, 0, MSG_TEXT, key.data(), packet.data(), text.c_str());
    ASSERT_GT(length, 0) << mode;
    EXPECT_LE(length, ZUNQ_PACKET_ROOM(longest)) << mode;
    EXPECT_EQ(Bytes(packet.begin() + ZUNQ_PACKET_ROOM(longest), packet.end()),
              Bytes(ZUNQ_PACKET_CAPACITY + 64 - ZUNQ_PACKET_ROOM(longest), 0xCC)) << mode;
  }
  ZUNQ_Cleanup();
}

TEST(DecodePlain, AbcPacket) {
  Bytes packet = FromHex(kAbcPacket);
  KeyBlock key = PatternKey();
  const KeyBlock before = key;
  const Decoded d = Decode(packet, 21, key);
  EXPECT_EQ(d.result, 3);
  EXPECT_EQ(d.length, 21);
  EXPECT_EQ(d.mask, 0);
  EXPECT_EQ(d.type, MSG_TEXT);
  EXPECT_EQ(d.text, "abc");
  EXPECT_EQ(d.area[3], 0);
  EXPECT_EQ(d.mode, -777);
  EXPECT_EQ(key, before);
}

TEST(DecodePlain, FramesAByteStream) {
  KeyBlock sender = PatternKey();
  Bytes stream = Encode(1000, 0x01020304, MSG_TEXT, sender, "abc");
  const Bytes second = Encode(1004, 7, MSG_TEXT_REPLY, sender, "second packet");
  const Bytes third = Encode(1000, 0, MSG_EMPTY, sender, nullptr);
  stream.insert(stream.end(), second.begin(), second.end());
  stream.insert(stream.end(), third.begin(), third.end());

  KeyBlock key = PatternKey();
  Decoded d = Decode(stream, static_cast<int>(stream.size()), key);
  EXPECT_EQ(d.result, 3);
  EXPECT_EQ(d.length, 21);
  EXPECT_EQ(d.mask, 0x01020304);
  Bytes rest(stream.begin() + 21, stream.end());
  d = Decode(rest, static_cast<int>(rest.size()), key);
  EXPECT_EQ(d.result, 13);
  EXPECT_EQ(d.text, "second packet");
  EXPECT_EQ(d.type, MSG_TEXT_REPLY);
  EXPECT_EQ(d.mask, 7);
  Bytes last(rest.begin() + d.length, rest.end());
  d = Decode(last, static_cast<int>(last.size()), key);
  EXPECT_EQ(d.result, 0);
  EXPECT_EQ(d.length, 16);
  EXPECT_EQ(d.text, "untouched");
}

TEST(DecodePlain, PartialFrames) {
  KeyBlock key = PatternKey();
  for (int available = 0; available < 21; ++available) {
    Bytes packet = FromHex(kAbcPacket);
    const Decoded d = Decode(packet, available, key);
    EXPECT_EQ(d.length, available);
    EXPECT_EQ(d.text, "untouched");
    if (available < 16) {
      EXPECT_EQ(d.result, ZUNQ_DECODE_NEED_HEADER);
      EXPECT_EQ(d.mask, -777);
      EXPECT_EQ(d.type, 0xEE);
    } else {
      EXPECT_EQ(d.result, ZUNQ_DECODE_INCOMPLETE);
      EXPECT_EQ(d.mask, 0);
      EXPECT_EQ(d.type, MSG_TEXT);
    }
  }
}

TEST(DecodePlain, DamagedHeaderClaimingMoreBytesAsksForThemFirst) {
  Bytes packet = FromHex(kAbcPacket);
  packet[8] = 0xFF;  // stored length 0x00FF under kind 0: frame of 271 bytes
  packet.resize(300, 0);
  KeyBlock key = PatternKey();
  EXPECT_EQ(Decode(packet, 100, key).result, ZUNQ_DECODE_INCOMPLETE);
  const Decoded d = Decode(packet, 300, key);
  EXPECT_EQ(d.result, ZUNQ_DECODE_REFUSED);
  EXPECT_EQ(d.length, 300);  // nothing consumed
}

TEST(DecodePlain, RefusedHeaderConsumesNothing) {
  Bytes packet = FromHex(kAbcPacket);
  packet[15] ^= 1;
  KeyBlock key = PatternKey();
  const KeyBlock before = key;
  const Decoded d = Decode(packet, 21, key);
  EXPECT_EQ(d.result, ZUNQ_DECODE_REFUSED);
  EXPECT_EQ(d.length, 21);
  EXPECT_EQ(d.text, "untouched");
  EXPECT_EQ(key, before);
}

TEST(DecodePlain, RefusedBodyConsumesTheFrameAndEmptiesTheText) {
  Bytes packet = FromHex(kAbcPacket);
  packet[20] ^= 1;  // body checksum no longer holds
  packet.resize(40, 0);
  KeyBlock key = PatternKey();
  const KeyBlock before = key;
  const Decoded d = Decode(packet, 40, key);
  EXPECT_EQ(d.result, ZUNQ_DECODE_REFUSED);
  EXPECT_EQ(d.length, 21);
  EXPECT_EQ(d.text, "");
  EXPECT_EQ(key, before);
}

// A header-only packet rebuilt with the given type and lengths, resealed.
Bytes HeaderWith(std::uint8_t type, std::uint16_t uncompressed, std::uint16_t stored, Bytes body) {
  Bytes h = FromHex("00 09 00 01 00 00 00 00 00 00 00 00 00 00 00 00");
  h[0] = type;
  h[6] = static_cast<std::uint8_t>(uncompressed);
  h[7] = static_cast<std::uint8_t>(uncompressed >> 8);
  h[8] = static_cast<std::uint8_t>(stored);
  h[9] = static_cast<std::uint8_t>(stored >> 8);
  // crc16 of bytes 0..13, worked out bitwise here to stay independent of the library.
  unsigned c = 0;
  for (int i = 0; i < 14; ++i) {
    c ^= static_cast<unsigned>(h[i]) << 8;
    for (int b = 0; b < 8; ++b) c = (c & 0x8000) ? ((c << 1) ^ 0x1021) & 0xFFFF : (c << 1) & 0xFFFF;
  }
  h[14] = static_cast<std::uint8_t>(c >> 8);
  h[15] = static_cast<std::uint8_t>(c);
  h.insert(h.end(), body.begin(), body.end());
  return h;
}

TEST(DecodePlain, UnhandledTypesConsumeTheFrame) {
  for (std::uint8_t type : {std::uint8_t{4}, std::uint8_t{0x84}}) {
    Bytes packet = HeaderWith(type, 5, 5, FromHex("9D D6 61 62 63"));
    KeyBlock key = PatternKey();
    const KeyBlock before = key;
    const Decoded d = Decode(packet, 21, key);
    EXPECT_EQ(d.result, ZUNQ_DECODE_UNHANDLED);
    EXPECT_EQ(d.length, 21);
    EXPECT_EQ(d.text, "");
    EXPECT_EQ(key, before);
  }
}

TEST(DecodePlain, BodyRulesBeforeTheCipher) {
  struct Case { const char* what; std::uint16_t uncompressed, stored; Bytes body; int result; };
  const Case cases[] = {
      {"empty payload inside a body", 2, 2, FromHex("00 00"), ZUNQ_DECODE_REFUSED},
      {"stored length 1", 3, 1, FromHex("00"), ZUNQ_DECODE_REFUSED},
      {"lengths disagree", 6, 5, FromHex("9D D6 61 62 63"), ZUNQ_DECODE_REFUSED},
      {"zero byte inside the payload", 5, 5, FromHex("F0 9E 61 00 63"), 3},
  };
  for (const Case& c : cases) {
    Bytes packet = HeaderWith(MSG_TEXT, c.uncompressed, c.stored, c.body);
    KeyBlock key = PatternKey();
    EXPECT_EQ(Decode(packet, static_cast<int>(packet.size()), key).result, c.result) << c.what;
  }
}

TEST(DecodePlain, MissingAreasAreRefusedWithNothingWritten) {
  Bytes packet = FromHex(kAbcPacket);
  KeyBlock key = PatternKey();
  int mode = -1, mask = -1, length = 21;
  unsigned char type = 0xEE;
  char text[ZUNQ_TEXT_CAPACITY] = "untouched";
  EXPECT_EQ(ZUNQ_Decode(&mode, &mask, &type, key.data(), text, packet.data(), nullptr), ZUNQ_DECODE_REFUSED);
  EXPECT_EQ(ZUNQ_Decode(&mode, &mask, &type, key.data(), text, nullptr, &length), ZUNQ_DECODE_REFUSED);
  EXPECT_EQ(ZUNQ_Decode(&mode, nullptr, &type, key.data(), text, packet.data(), &length), ZUNQ_DECODE_REFUSED);
  EXPECT_EQ(ZUNQ_Decode(&mode, &mask, nullptr, key.data(), text, packet.data(), &length), ZUNQ_DECODE_REFUSED);
  EXPECT_EQ(ZUNQ_Decode(&mode, &mask, &type, nullptr, text, packet.data(), &length), ZUNQ_DECODE_REFUSED);
  EXPECT_EQ(ZUNQ_Decode(&mode, &mask, &type, key.data(), nullptr, packet.data(), &length), ZUNQ_DECODE_REFUSED);
  EXPECT_EQ(mask, -1);
  EXPECT_EQ(type, 0xEE);
  EXPECT_EQ(length, 21);
  EXPECT_STREQ(text, "untouched");
  // modeOut is needed only for connect messages; a header-only packet needs no text.
  EXPECT_EQ(ZUNQ_Decode(nullptr, &mask, &type, key.data(), text, packet.data(), &length), 3);
  Bytes empty = FromHex("02 09 00 01 00 00 00 00 00 00 00 00 00 00 60 B2");
  length = 16;
  EXPECT_EQ(ZUNQ_Decode(nullptr, &mask, &type, key.data(), nullptr, empty.data(), &length), 0);
}

TEST(RoundTripPlain, EveryPayloadLengthUnderTheKindsWithoutTransform) {
  for (int mode : {1000, 1004}) {
    for (std::size_t n : {1, 2, 7, 8, 100, 4096, 8190}) {
      std::string text(n, 'q');
      for (std::size_t i = 0; i < n; ++i) text[i] = static_cast<char>('a' + i % 26);
      KeyBlock a = PatternKey(), b = PatternKey();
      Bytes packet = Encode(mode, 0x55, MSG_TEXT, a, text.c_str());
      ASSERT_EQ(packet.size(), 16 + 2 + n);
      const Decoded d = Decode(packet, static_cast<int>(packet.size()), b);
      EXPECT_EQ(d.result, static_cast<int>(n));
      EXPECT_EQ(d.text, text);
      EXPECT_EQ(a, b);
    }
  }
}

TEST(Lifecycle, InitAndCleanupAlwaysReportTrue) {
  EXPECT_TRUE(ZUNQ_Init());
  EXPECT_TRUE(ZUNQ_Init());
  EXPECT_TRUE(ZUNQ_Cleanup());
  EXPECT_TRUE(ZUNQ_Cleanup());
  EXPECT_TRUE(ZUNQ_Init());
  EXPECT_TRUE(ZUNQ_Cleanup());
}

}  // namespace
}  // namespace zunq
