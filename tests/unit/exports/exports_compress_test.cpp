// Compressed bodies through the exports, under the cipher kinds without a transform
// (ModeWord 1256: kind 0, 1260: kind 4, both with the compression flag). The stream in
// a packet is checked against CompressData, which the adapter's own tests hold to
// LZO's LZO1X-1 output byte for byte.
#include <gtest/gtest.h>


#include <array>
#include <algorithm>
#include <random>
#include <string>

#include "ZUNQEncode64.h"
#include "common/byte_order.h"
#include "codec/crc16.h"
#include "compress/lzo_adapter.h"
#include "test_support.h"

namespace zunq {
namespace {

using test::Bytes;
using test::CompressData;
using test::BytesOf;
using test::Decoded;
using test::ToHex;

constexpr int kCompressedModes[] = {1256, 1260};
constexpr std::size_t kBodyAt = 18;  // data offset in a packet: header and body checksum

std::uint8_t KindOf(int mode) { return static_cast<std::uint8_t>(ZUNQ_MODE_CIPHER_KIND(mode)); }

Bytes LzoStream(const Bytes& input) {
  Bytes out(2 * input.size() + 67);
  const int length = CompressData(1, input, out);
  EXPECT_GT(length, 0);
  out.resize(static_cast<std::size_t>(std::max(length, 0)));
  return out;
}

std::string Words(std::size_t n) {
  static const std::string kWords = "the quick brown fox jumps over the lazy dog ";
  std::string out;
  while (out.size() < n) out += kWords;
  out.resize(n);
  return out;
}

// Random text of n bytes from alphabet (no zero bytes, so it is a C string).
std::string RandomText(std::size_t n, unsigned seed, int alphabet = 255) {
  std::mt19937 engine(seed);
  std::string out(n, ' ');
  for (char& c : out) c = static_cast<char>(1 + engine() % static_cast<unsigned>(alphabet));
  return out;
}

test::KeyBlock AnyKeyBlock() {
  test::KeyBlock key{};
  for (int i = 0; i < 32; ++i) key[i] = static_cast<unsigned char>(i * 11 + 3);
  return key;
}

// Every packet of this group: mask 0, MSG_TEXT, one key block (which kinds 0 and 4
// do not use).
Bytes Encode(int mode, const std::string& text) {
  auto key = AnyKeyBlock();
  return test::Encode(mode, 0, MSG_TEXT, key, text);
}
Decoded Decode(Bytes packet) {
  auto key = AnyKeyBlock();
  return test::Decode(packet, key);
}

// A MSG_TEXT packet with the given header fields and body data, both checksums right.
Bytes Packet(std::uint8_t kind, std::uint8_t flag, std::size_t uncompressed, const Bytes& data) {
  Bytes packet(kBodyAt, 0);
  packet[0] = MSG_TEXT;
  packet[1] = 0x09;
  packet[3] = 0x01;
  packet[4] = kind;
  packet[5] = flag;
  StoreLe16(&packet[6], static_cast<std::uint16_t>(uncompressed));
  StoreLe16(&packet[8], static_cast<std::uint16_t>(2 + data.size()));
  StoreBe16(&packet[14], Crc16(std::span(packet).first(14)));
  StoreBe16(&packet[16], Crc16(data));
  packet.insert(packet.end(), data.begin(), data.end());
  return packet;
}

TEST(CompressedExports, AbcIsSentUncompressedWithTheFlagCleared) {
  EXPECT_EQ(ToHex(Encode(1256, "abc")), "03 09 00 01 00 00 05 00 05 00 00 00 00 00 10 6C 9D D6 61 62 63");
  EXPECT_EQ(Encode(1260, "abc"), Packet(4, 0, 5, BytesOf("abc")));
}

// The stream in the packet is LZO's own, its checksum covers the stream, and it comes
// back unchanged.
TEST(CompressedExports, CompressibleTextTravelsAsLzoStream) {
  const std::string text = Words(8000);
  const Bytes stream = LzoStream(BytesOf(text));
  for (int mode : kCompressedModes) {
    SCOPED_TRACE(mode);
    const Bytes packet = Encode(mode, text);
    EXPECT_EQ(packet, Packet(KindOf(mode), 1, 2 + text.size(), stream));
    const Decoded d = Decode(packet);
    EXPECT_EQ(d.result, static_cast<int>(text.size()));
    EXPECT_EQ(d.length, static_cast<int>(packet.size()));
    EXPECT_EQ(d.Payload(), text);
  }
}

TEST(CompressedExports, IncompressibleTextGoesOutWithFlagZero) {
  const std::string text = RandomText(8000, 1);
  for (int mode : kCompressedModes) {
    SCOPED_TRACE(mode);
    const Bytes packet = Encode(mode, text);
    EXPECT_EQ(packet, Packet(KindOf(mode), 0, 2 + text.size(), BytesOf(text)));
    EXPECT_EQ(Decode(packet).Payload(), text);
  }
}

// A stream is taken when it is at most one byte longer than the text it replaces.
TEST(CompressedExports, StreamOneByteLongerIsTakenTwoBytesLongerIsNot) {
  std::string oneLonger, twoLonger;
  for (unsigned seed = 0; seed < 5000 && (oneLonger.empty() || twoLonger.empty()); ++seed) {
    const std::string text = RandomText(20 + seed % 200, seed, 4);
    const std::size_t streamLength = LzoStream(BytesOf(text)).size();
    if (streamLength == text.size() + 1 && oneLonger.empty()) oneLonger = text;
    if (streamLength == text.size() + 2 && twoLonger.empty()) twoLonger = text;
  }
  ASSERT_FALSE(oneLonger.empty());
  ASSERT_FALSE(twoLonger.empty());
  for (int mode : kCompressedModes) {
    SCOPED_TRACE(mode);
    const Bytes taken = Encode(mode, oneLonger);
    EXPECT_EQ(taken, Packet(KindOf(mode), 1, 2 + oneLonger.size(), LzoStream(BytesOf(oneLonger))));
    EXPECT_EQ(Decode(taken).Payload(), oneLonger);
    const Bytes notTaken = Encode(mode, twoLonger);
    EXPECT_EQ(notTaken, Packet(KindOf(mode), 0, 2 + twoLonger.size(), BytesOf(twoLonger)));
    EXPECT_EQ(Decode(notTaken).Payload(), twoLonger);
  }
}

// A body with the compression flag whose data do not expand is taken as it stands, and
// accepted only when its stored length equals the uncompressed length.
TEST(CompressedExports, BodyThatDoesNotExpandIsTakenAsItStands) {
  const Bytes text = BytesOf(Words(100));
  const Bytes stream = LzoStream(text);
  Bytes streamAndOneByte = stream;
  streamAndOneByte.push_back('!');
  const Bytes expandsTooFar = LzoStream(Bytes(20000, 'z'));
  struct Case {
    const char* name;
    Bytes data;
    std::size_t uncompressed;
    int result;  // the text length, or ZUNQ_DECODE_REFUSED
    Bytes delivered;
  } cases[] = {
      {"the stream itself", stream, 2 + text.size(), static_cast<int>(text.size()), text},
      {"the stream, wrong length", stream, 1 + text.size(), ZUNQ_DECODE_REFUSED, {}},
      {"no stream, stored = uncompressed", BytesOf("hello"), 7, 5, BytesOf("hello")},
      {"no stream, stored != uncompressed", BytesOf("hello"), 8, ZUNQ_DECODE_REFUSED, {}},
      {"stream and one byte, its text's length", streamAndOneByte, 2 + text.size(), ZUNQ_DECODE_REFUSED, {}},
      {"stream and one byte, stored = uncompressed", streamAndOneByte, 2 + streamAndOneByte.size(),
       static_cast<int>(streamAndOneByte.size()), streamAndOneByte},
      {"expands beyond the decode area", expandsTooFar, 8192, ZUNQ_DECODE_REFUSED, {}},
  };
  for (int mode : kCompressedModes) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::to_string(mode) + ": " + c.name);
      const Bytes packet = Packet(KindOf(mode), 1, c.uncompressed, c.data);
      const Decoded d = Decode(packet);
      EXPECT_EQ(d.result, c.result);
      EXPECT_EQ(d.length, static_cast<int>(packet.size()));
      if (c.result >= 0) {
        EXPECT_EQ(Bytes(d.area.begin(), d.area.begin() + c.result), c.delivered);
        EXPECT_EQ(d.area[static_cast<std::size_t>(c.result)], 0);
      }
    }
  }
}

}  // namespace
}  // namespace zunq
