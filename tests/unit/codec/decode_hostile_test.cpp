// Hostile input: received bytes made to mislead the decoder (false lengths, damaged
// frames, crafted records, compressed bodies that expand too far) are refused or
// decoded by the rules, and no call writes outside the areas that the caller provides.
#include <gtest/gtest.h>
#ifdef ZUNQ_USE_MINILZO
#include "minilzo.h"
#else
#include <lzo/lzo1x.h>
#endif

#include <array>
#include <cstring>
#include <string>

#include "ZUNQEncode64.h"
#include "common/byte_order.h"
#include "codec/crc16.h"
#include "fuzz/fuzz_support.h"
#include "test_support.h"

namespace zunq {
namespace {

using fuzz::GuardedArea;
using test::Bytes;

using test::KeyBlock;

KeyBlock PatternKey() {
  KeyBlock k;
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<unsigned char>(0x3C ^ (i * 41));
  return k;
}

KeyBlock RotatedRight(KeyBlock k) {
  for (unsigned char& b : k) b = fuzz::RotateRight(b);
  return k;
}

Bytes Encode(int mode, unsigned char type, const std::string& text, KeyBlock key = PatternKey(), int mask = 0) {
  const test::Encoded e = test::EncodeCall(mode, mask, type, key, text.c_str());
  EXPECT_GT(e.result, 0) << "mode " << mode;
  return e.packet;
}

void Reseal(Bytes& packet) {
  StoreBe16(packet.data() + 14, Crc16(std::span<const std::uint8_t>(packet.data(), 14)));
}

// A kind-0 frame around data: header lengths as given, body checksum computed.
Bytes Frame(unsigned char type, std::uint8_t compression, std::uint16_t uncompressed, const Bytes& data) {
  Bytes p = test::FromHex("00 09 00 01 00 00 00 00 00 00 00 00 00 00 00 00");
  p[0] = type;
  p[5] = compression;
  StoreLe16(p.data() + 6, uncompressed);
  StoreLe16(p.data() + 8, static_cast<std::uint16_t>(data.size() + 2));
  Reseal(p);
  p.resize(18);
  StoreBe16(p.data() + 16, Crc16(data));
  p.insert(p.end(), data.begin(), data.end());
  return p;
}

// A plain packet turned into a connect message: the payload becomes a record as it
// stands, whatever its bytes.
Bytes AsConnect(unsigned char type, const Bytes& record) {
  return Frame(type, 0, static_cast<std::uint16_t>(record.size() + 2), record);
}

// One decode call on guarded copies of the caller's areas.
struct Decoded {
  int result;
  int length;
  int mode = -777;
  std::string text;
  KeyBlock key;
  bool packetChanged;
  bool guardsIntact;
};

Decoded Decode(const Bytes& bytes, int length, std::size_t textArea = ZUNQ_TEXT_CAPACITY,
               const char* textIn = "untouched", KeyBlock key = PatternKey()) {
  GuardedArea packet(bytes.size()), text(textArea, '#'), keyArea(key.size());
  std::copy(bytes.begin(), bytes.end(), packet.data());
  std::memcpy(text.data(), textIn, std::strlen(textIn) + 1);
  std::copy(key.begin(), key.end(), keyArea.data());
  Decoded d{};
  int mask = 0;
  unsigned char type = 0;
  d.length = length;
  d.mode = -777;
  d.result = ZUNQ_Decode(&d.mode, &mask, &type, keyArea.data(), text.chars(), packet.data(), &d.length);
  d.guardsIntact = packet.GuardsIntact() && text.GuardsIntact() && keyArea.GuardsIntact();
  d.packetChanged = packet.Snapshot() != bytes;
  d.text.assign(text.chars(), strnlen(text.chars(), textArea));
  std::copy(keyArea.data(), keyArea.data() + key.size(), d.key.begin());
  return d;
}

Decoded DecodeWhole(const Bytes& bytes, std::size_t textArea = ZUNQ_TEXT_CAPACITY, const char* textIn = "untouched") {
  return Decode(bytes, static_cast<int>(bytes.size()), textArea, textIn);
}

// The cipher kinds need the tables of ZUNQ_Init.
class DecodeHostile : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(ZUNQ_Init()); }
  void TearDown() override { ZUNQ_Cleanup(); }
};

const std::string kText = "hostile input, hostile input, hostile input: the same words again";
constexpr std::array<int, 10> kModes = {1000, 1001, 1002, 1003, 1256, 1257, 1258, 1259, 1004, 1260};

TEST_F(DecodeHostile, LargestClaimedFrameIsAwaitedThenRefused) {
  Bytes packet = Encode(1001, MSG_TEXT, "abc");
  packet[8] = packet[9] = 0xFF;  // stored length 65535 under kind 1: frame of 65552 bytes
  packet.resize(ZUNQ_MAX_CLAIMED_FRAME, 0x55);
  for (int available : {16, 32, 16400, ZUNQ_MAX_CLAIMED_FRAME - 1}) {
    const Decoded d = Decode(packet, available);
    EXPECT_EQ(d.result, ZUNQ_DECODE_INCOMPLETE) << available;
    EXPECT_EQ(d.length, available);
  }
  const Decoded d = DecodeWhole(packet);
  EXPECT_EQ(d.result, ZUNQ_DECODE_REFUSED);
  EXPECT_EQ(d.length, ZUNQ_MAX_CLAIMED_FRAME);  // refused header: nothing consumed
  EXPECT_FALSE(d.packetChanged);
  EXPECT_EQ(d.key, PatternKey());
  EXPECT_TRUE(d.guardsIntact);
}

TEST_F(DecodeHostile, EveryTruncationAsksForMoreAndWritesNothing) {
  for (const int mode : kModes) {
    const Bytes packet = Encode(mode, MSG_TEXT, kText);
    for (std::size_t n = 0; n < packet.size(); ++n) {
      const Decoded d = Decode(Bytes(packet.begin(), packet.begin() + static_cast<std::ptrdiff_t>(n)), static_cast<int>(n));
      EXPECT_EQ(d.result, n < 16 ? ZUNQ_DECODE_NEED_HEADER : ZUNQ_DECODE_INCOMPLETE) << mode << " " << n;
      EXPECT_EQ(d.length, static_cast<int>(n));
      EXPECT_EQ(d.text, "untouched");
      EXPECT_EQ(d.key, PatternKey());
      EXPECT_FALSE(d.packetChanged);
      EXPECT_TRUE(d.guardsIntact);
    }
  }
}

// Without a random key text (kinds other than 1) a packet is the same every time, so a
// damaged copy either fails a check or, in kind 3's filler, changes nothing.
TEST_F(DecodeHostile, EverySingleByteCorruptionIsRefusedOrHarmless) {
  for (const int mode : {1000, 1002, 1003, 1004, 1256, 1258, 1259}) {
    const Bytes packet = Encode(mode, MSG_TEXT, kText);
    const bool kind3 = ZUNQ_MODE_CIPHER_KIND(mode) == 3;
    for (std::size_t i = 0; i < packet.size(); ++i) {
      for (const std::uint8_t flip : {std::uint8_t{0x01}, std::uint8_t{0x80}, std::uint8_t{0xFF}}) {
        Bytes damaged = packet;
        damaged[i] ^= flip;
        const Decoded d = DecodeWhole(damaged);
        EXPECT_TRUE(d.guardsIntact);
        if (kind3 && i >= packet.size() - 4) {
          EXPECT_EQ(d.result, static_cast<int>(kText.size())) << "filler " << i;
          continue;
        }
        EXPECT_TRUE(d.result == ZUNQ_DECODE_REFUSED || d.result == ZUNQ_DECODE_INCOMPLETE)
            << mode << " byte " << i << " ^ " << int{flip} << ": " << d.result;
        EXPECT_EQ(d.key, PatternKey());
      }
    }
  }
}

TEST_F(DecodeHostile, Kind3LengthPrefixThatDisagreesIsRefused) {
  const Bytes packet = Encode(1003, MSG_TEXT, kText);
  ASSERT_GT(packet.size(), 20u);
  const std::uint32_t plain = LoadLe32(packet.data() + 16);
  for (const std::uint32_t prefix : {0xFFFFFFFFu, 0x80000000u, 0u, 1u, plain - 8, plain + 8, plain - 1}) {
    Bytes damaged = packet;
    StoreLe32(damaged.data() + 16, prefix);
    const Decoded d = DecodeWhole(damaged);
    EXPECT_EQ(d.result, ZUNQ_DECODE_REFUSED) << prefix;
    EXPECT_EQ(d.length, static_cast<int>(packet.size()));  // the frame is consumed
    EXPECT_EQ(d.text, "");
    EXPECT_EQ(d.key, PatternKey());
    EXPECT_TRUE(d.guardsIntact);
  }
}

Bytes LzoStream(const Bytes& data) {
  static std::array<std::uint8_t, LZO1X_1_MEM_COMPRESS> work;
  Bytes out(data.size() + data.size() / 16 + 67);
  lzo_uint produced = 0;
  EXPECT_EQ(lzo1x_1_compress(data.data(), data.size(), out.data(), &produced, work.data()), LZO_E_OK);
  out.resize(produced);
  return out;
}

TEST_F(DecodeHostile, CompressedBodiesAreHeldToTheirUncompressedLength) {
  struct Case {
    const char* what;
    std::size_t expandsTo;
    std::uint16_t uncompressed;
    int result;
  };
  const Case cases[] = {
      {"expands beyond the work area", 40000, 8192, ZUNQ_DECODE_REFUSED},
      {"expands beyond what the header says", 10000, 8192, ZUNQ_DECODE_REFUSED},
      {"expands short of what the header says", 100, 103, ZUNQ_DECODE_REFUSED},
      {"expands to the largest payload", 8190, 8192, 8190},
  };
  for (const Case& c : cases) {
    const Decoded d = DecodeWhole(Frame(MSG_TEXT, 1, c.uncompressed, LzoStream(Bytes(c.expandsTo, 'x'))));
    EXPECT_EQ(d.result, c.result) << c.what;
    EXPECT_TRUE(d.guardsIntact) << c.what;
    if (c.result > 0) { EXPECT_EQ(d.text, std::string(c.expandsTo, 'x')); }
  }
}

TEST_F(DecodeHostile, CompressionFlagOnDataThatIsNoStreamTakesTheDataAsStored) {
  const Decoded d = DecodeWhole(Frame(MSG_TEXT, 1, 5, test::BytesOf("abc")));
  EXPECT_EQ(d.result, 3);
  EXPECT_EQ(d.text, "abc");
  EXPECT_EQ(DecodeWhole(Frame(MSG_TEXT, 1, 6, test::BytesOf("abc"))).result, ZUNQ_DECODE_REFUSED);
}

TEST_F(DecodeHostile, LargestPayloadFillsTheTextAreaExactly) {
  const std::string largest(ZUNQ_MAX_PAYLOAD, 'L');
  for (const int mode : {1000, 1002, 1003, 1256}) {
    const Decoded d = DecodeWhole(Encode(mode, MSG_TEXT, largest), ZUNQ_TEXT_CAPACITY);
    EXPECT_EQ(d.result, ZUNQ_MAX_PAYLOAD) << mode;
    EXPECT_EQ(d.text, largest);
    EXPECT_TRUE(d.guardsIntact);
  }
}

TEST_F(DecodeHostile, ConnectPayloadBeyondTheRecordAreaIsRefused) {
  const Decoded fits = DecodeWhole(AsConnect(MSG_CONNECT, Bytes(4095, 'A')), 136, "CONNECT|");
  EXPECT_GT(fits.result, 0);
  const Decoded beyond = DecodeWhole(AsConnect(MSG_CONNECT, Bytes(4096, 'A')), 136, "CONNECT|");
  EXPECT_EQ(beyond.result, ZUNQ_DECODE_REFUSED);
  EXPECT_EQ(beyond.length, 4096 + 18);
  EXPECT_EQ(beyond.text, "CONNECT|");  // a refused request keeps the text
  EXPECT_EQ(beyond.mode, -777);
  EXPECT_EQ(beyond.key, RotatedRight(PatternKey()));
  const Decoded reply = DecodeWhole(AsConnect(MSG_CONNECT_REPLY, Bytes(8190, 'A')), 24, "CONNECT|");
  EXPECT_EQ(reply.result, ZUNQ_DECODE_REFUSED);
  EXPECT_EQ(reply.text, "");
  EXPECT_TRUE(fits.guardsIntact && beyond.guardsIntact && reply.guardsIntact);
}

// Records whose items hold no zero byte print each item at its own width, and the
// printed texts fit the smallest areas that the interface asks for.
TEST_F(DecodeHostile, RecordsWithoutZeroBytesPrintOnlyTheirItems) {
  Bytes request(428, 'A');
  request[0] = 0x02;  // ModeWord 1258
  request[1] = 0x01;
  const Decoded r = DecodeWhole(AsConnect(MSG_CONNECT, request), 136, "CONNECT|");
  const std::string expected = "CONNECT|" + std::string(30, 'A') + "|" + std::string(30, 'A') + "|" +
                               std::string(20, 'A') + "|" + std::string(22, 'A') + "|" + std::string(20, 'A') + "|";
  EXPECT_EQ(r.result, 135);
  EXPECT_EQ(r.text, expected);
  EXPECT_EQ(r.mode, 1258);
  EXPECT_TRUE(r.guardsIntact);

  const Decoded p = DecodeWhole(AsConnect(MSG_CONNECT_REPLY, Bytes(66, 'A')), 24, "CONNECT|");
  EXPECT_EQ(p.text, "CONNECT|A|AAAAAAAA|65|");
  EXPECT_EQ(p.result, 22);
  EXPECT_EQ(p.mode, 1000 + 0x4141);
  EXPECT_TRUE(p.guardsIntact);
}

// A record cut short reads as zeros behind the bytes that came; a reply cut short under
// kind 2 therefore installs an all-zero key block.
TEST_F(DecodeHostile, ShortRecordsReadAsZeros) {
  const Decoded r = DecodeWhole(AsConnect(MSG_CONNECT, {0x02, 0x01}), 136, "CONNECT|");
  EXPECT_EQ(r.text, "CONNECT||||||");
  EXPECT_EQ(r.mode, 1258);
  const Decoded p = DecodeWhole(AsConnect(MSG_CONNECT_REPLY, {0x02, 0x00}), 24, "CONNECT|");
  EXPECT_EQ(p.text, "CONNECT|A||0|");
  EXPECT_EQ(p.mode, 1002);
  EXPECT_EQ(p.key, KeyBlock{});
}

TEST_F(DecodeHostile, CipherKindsWithoutTheirTablesFailCleanly) {
  const Bytes kind2 = Encode(1002, MSG_TEXT, kText);
  ASSERT_TRUE(ZUNQ_Cleanup());
  for (const int mode : {1001, 1002, 1003, 1257}) {
    KeyBlock key = PatternKey();
    Bytes packet(ZUNQ_PACKET_CAPACITY, 0xCC);
    EXPECT_EQ(ZUNQ_Encode(mode, 0, MSG_TEXT, key.data(), packet.data(), "abc"), ZUNQ_ENCODE_FAILED) << mode;
    EXPECT_EQ(key, PatternKey());
  }
  const Decoded d = DecodeWhole(kind2);
  EXPECT_EQ(d.result, ZUNQ_DECODE_REFUSED);
  EXPECT_EQ(d.length, static_cast<int>(kind2.size()));
  EXPECT_EQ(d.key, PatternKey());
  EXPECT_TRUE(d.guardsIntact);
  ASSERT_TRUE(ZUNQ_Init());
  EXPECT_EQ(DecodeWhole(kind2).result, static_cast<int>(kText.size()));
}

// Inputs that the fuzz targets found, kept as unit tests.
using FoundByFuzzing = DecodeHostile;

// The LZO1X-1 form of this payload is one byte longer than the payload, which the
// encoder still takes; 2 + 46 bytes fill six blocks, the compressed 49 need seven.
// The encoder refused the message (-1) under cipher kinds 2 and 3 while it counted its
// room from the uncompressed length.
TEST_F(FoundByFuzzing, CompressedBodyOneByteLongerThanItsDataNeedsAnotherBlock) {
  const std::string payload = "hzunq xdzunq zunq qsrmzunq inqnwlmabcqzunq qcz";
  for (const int mode : {1256, 1258, 1259}) {
    const std::size_t room = 24 + (3 + payload.size() + 7) / 8 * 8;  // the room the interface asks for
    GuardedArea packet(room);
    KeyBlock key = PatternKey();
    const int n = ZUNQ_Encode(mode, 0x0BADF00D, MSG_TEXT, key.data(), packet.data(), payload.c_str());
    ASSERT_GT(n, 0) << mode;
    EXPECT_TRUE(packet.GuardsIntact());
    EXPECT_EQ(packet.data()[5], 1) << "the compressed form is taken";
    const Decoded d = DecodeWhole(Bytes(packet.data(), packet.data() + n));
    EXPECT_EQ(d.result, static_cast<int>(payload.size())) << mode;
    EXPECT_EQ(d.text, payload);
  }
}

}  // namespace
}  // namespace zunq
