// The connect messages through the exports: the working key of each connect message,
// the key block handed back, modeOut, the reply's key block, refused bodies, and whole
// connections under every ModeWord with both ends' key blocks compared after each step.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <tuple>
#include <vector>

#include "ZUNQEncode64.h"
#include "common/byte_order.h"
#include "codec/connect_records.h"
#include "codec/crc16.h"
#include "init_scope.h"
#include "test_support.h"
#include "zunq_settings.h"

namespace zunq {
namespace {

using test::Bytes;
using test::ToHex;
using Key = test::KeyBlock;

Key Pattern(unsigned char seed) {
  Key k;
  for (int i = 0; i < kKeyBlockSize; ++i) k[i] = static_cast<unsigned char>(seed + 37 * i + 1);
  return k;
}
Key Zeros() { return Key{}; }
Key Default() {
  Key k;
  std::memcpy(k.data(), settings::kDefaultKeyBlock.data(), kKeyBlockSize);
  return k;
}
Key RotatedRight(Key k) {
  for (unsigned char& b : k) b = static_cast<unsigned char>(b >> 1 | b << 7);
  return k;
}
Key RotatedLeft(Key k) {
  for (unsigned char& b : k) b = static_cast<unsigned char>(b << 1 | b >> 7);
  return k;
}

using test::Encoded;
using test::Decoded;

// Connect messages here carry one mask, and the decode area begins with "CONNECT|",
// which asks for the printed record.
Encoded Encode(int mode, unsigned char type, Key& key, const char* text) {
  return test::EncodeCall(mode, 0x0BADF00D, type, key, text);
}
Decoded Decode(Bytes packet, Key& key, const char* areaText = "CONNECT|") {
  return test::Decode(packet, key, areaText);
}

// A kind-0 packet laid out by hand: header (type, 09 00 01, kind 0, no compression,
// both lengths 2 + payload, mask 0, header checksum) and body (checksum, payload).
Bytes Kind0Packet(std::uint8_t type, const Bytes& payload) {
  Bytes packet = {type, 0x09, 0x00, 0x01, 0x00, 0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  const auto length = static_cast<std::uint16_t>(2 + payload.size());
  StoreLe16(&packet[6], length);
  StoreLe16(&packet[8], length);
  StoreBe16(&packet[14], Crc16(std::span(packet).first(14)));
  StoreBe16(&packet[16], Crc16(payload));
  packet.insert(packet.end(), payload.begin(), payload.end());
  return packet;
}

Bytes RequestRecord(const char* text, int modeWord) {
  std::array<std::uint8_t, kConnectRequestSize> record;
  BuildConnectRequest(modeWord, text, record);
  return Bytes(record.begin(), record.end());
}
Bytes ReplyRecord(const char* text, int modeWord, const Key& key) {
  std::array<std::uint8_t, kConnectReplySize> record;
  BuildConnectReply(modeWord, text, KeyBlockView(key.data(), kKeyBlockSize), record);
  return Bytes(record.begin(), record.end());
}

bool NeedsCipher(int mode) {
  const int kind = ZUNQ_MODE_CIPHER_KIND(mode);
  return kind >= 1 && kind <= 3;
}

const char* const kRequestText = "CONNECT|alice|secret|CLIENT.DLL|7|8|six|seven|eight";
const char* const kPrintedRequest = "CONNECT|alice|secret|CLIENT.DLL|six|seven|";
const char* const kReplyText = "CONNRSP|300|x|QW|12345678|a|b";
const char* const kPrintedReply = "CONNECT|x|12345678|44|";
const char* const kPrintedDefaultReply = "CONNECT|*|00000000|6|";
std::string PrintedDefaultRequest() {
  return std::string("CONNECT|||") + settings::kDefaultModuleName + "|||";
}

// ---- Encoding ----

TEST(EncodeConnect, PacketsCarryTheRecordsUnderKind0) {
  for (const int mode : {1000, 1004}) {
    Key key = Pattern(3);
    const Encoded request = Encode(mode, MSG_CONNECT, key, kRequestText);
    ASSERT_EQ(request.result, 446);
    Bytes expected = Kind0Packet(MSG_CONNECT, RequestRecord(kRequestText, mode));
    expected[4] = static_cast<std::uint8_t>(mode - 1000);
    StoreLe32(&expected[10], 0x0BADF00D);
    StoreBe16(&expected[14], Crc16(std::span(expected).first(14)));
    EXPECT_EQ(ToHex(request.packet), ToHex(expected));
    EXPECT_EQ(ToHex(request.packet.data(), 14),
              mode == 1000 ? "01 09 00 01 00 00 AE 01 AE 01 0D F0 AD 0B" : "01 09 00 01 04 00 AE 01 AE 01 0D F0 AD 0B");

    const Encoded reply = Encode(mode, MSG_CONNECT_REPLY, key, kReplyText);
    ASSERT_EQ(reply.result, 16 + 2 + 66);
    // The reply's record carries the block exactly as the caller handed it in.
    EXPECT_EQ(Bytes(reply.packet.begin() + 18, reply.packet.end()),
              ReplyRecord(kReplyText, mode, RotatedRight(Pattern(3))));
  }
}

TEST(EncodeConnect, WorkingKeyAndTheBlockHandedBack) {
  struct Case {
    const char* what;
    unsigned char type;
    const char* text;
    Key start, back, recordKey;
  };
  const Case cases[] = {
      {"request", MSG_CONNECT, kRequestText, Pattern(9), RotatedRight(Pattern(9)), {}},
      {"request, zero block: no default when encoding", MSG_CONNECT, kRequestText, Zeros(), Zeros(), {}},
      {"request without prefix", MSG_CONNECT, "connect|a|b|", Pattern(9), RotatedRight(Default()), {}},
      {"request, empty text", MSG_CONNECT, "", Zeros(), RotatedRight(Default()), {}},
      {"reply", MSG_CONNECT_REPLY, kReplyText, Pattern(9), RotatedRight(Pattern(9)), Pattern(9)},
      {"reply, zero block", MSG_CONNECT_REPLY, kReplyText, Zeros(), Zeros(), Zeros()},
      {"reply without prefix", MSG_CONNECT_REPLY, "welcome", Pattern(9), RotatedRight(Default()), Default()},
  };
  for (const Case& c : cases) {
    Key key = c.start;
    const Encoded e = Encode(1000, c.type, key, c.text);
    ASSERT_GT(e.result, 0) << c.what;
    EXPECT_EQ(key, c.back) << c.what;
    if (c.type == MSG_CONNECT_REPLY) {
      const Bytes recordKey(e.packet.begin() + 18 + kReplyKeyBlockOffset, e.packet.end());
      EXPECT_EQ(recordKey, Bytes(c.recordKey.begin(), c.recordKey.end())) << c.what;
    }
  }
}

// ---- Decoding ----

TEST(DecodeConnect, RequestHandsOutTheModeWordAndPrintsWhenAsked) {
  const Bytes packet = Kind0Packet(MSG_CONNECT, RequestRecord(kRequestText, 1257));
  Key key = Pattern(5);
  Decoded d = Decode(packet, key);
  EXPECT_EQ(d.result, static_cast<int>(std::strlen(kPrintedRequest)));
  EXPECT_EQ(d.text, kPrintedRequest);
  EXPECT_EQ(d.mode, 1257);
  EXPECT_EQ(d.type, MSG_CONNECT);
  EXPECT_EQ(d.mask, 0);
  EXPECT_EQ(d.length, 446);
  EXPECT_EQ(key, RotatedRight(Pattern(5)));

  key = Pattern(5);
  d = Decode(packet, key, "not asking");
  EXPECT_EQ(d.result, 0);
  EXPECT_EQ(d.text, "");
  EXPECT_EQ(d.mode, 1257);
  EXPECT_EQ(key, RotatedRight(Pattern(5)));

  Key zeroFirst = Pattern(5);
  zeroFirst[0] = 0;
  d = Decode(packet, zeroFirst);
  EXPECT_EQ(d.result, static_cast<int>(std::strlen(kPrintedRequest)));
  EXPECT_EQ(zeroFirst, RotatedRight(Default()));
}

TEST(DecodeConnect, ModeWordComesBackAsAnUnsigned16BitDelta) {
  for (const auto& [delta, mode] : {std::pair{Bytes{0x02, 0x01}, 1258}, std::pair{Bytes{0xFF, 0xFF}, 66535},
                                    std::pair{Bytes{0x00, 0x00}, 1000}}) {
    for (const std::uint8_t type : {std::uint8_t{MSG_CONNECT}, std::uint8_t{MSG_CONNECT_REPLY}}) {
      Key key = Pattern(1);
      const Decoded d = Decode(Kind0Packet(type, delta), key);
      EXPECT_EQ(d.mode, mode) << ToHex(delta);
      EXPECT_GT(d.result, 0);
    }
  }
}

TEST(DecodeConnect, ReplyInstallsItsKeyBlockOnlyForKinds2And3) {
  const Key recordKey = Pattern(0x70);
  for (const int mode : {1000, 1001, 1002, 1003, 1004, 1256, 1257, 1258, 1259, 1260, 999}) {
    const bool installs = mode == 1002 || mode == 1003 || mode == 1258 || mode == 1259;
    const Bytes packet = Kind0Packet(MSG_CONNECT_REPLY, ReplyRecord(kReplyText, mode, recordKey));
    for (const char* area : {"CONNECT|", "not asking"}) {
      Key key = Pattern(2);
      const Decoded d = Decode(packet, key, area);
      EXPECT_EQ(d.mode, mode == 999 ? 66535 : mode);
      EXPECT_EQ(d.text, area[0] == 'C' ? kPrintedReply : "");
      EXPECT_EQ(key, RotatedRight(installs ? recordKey : Pattern(2))) << mode << ' ' << area;
    }
  }
}

TEST(DecodeConnect, ShortPayloadsLeaveTheMissingItemsEmpty) {
  Key key = Pattern(4);
  Decoded d = Decode(Kind0Packet(MSG_CONNECT, {0x02, 0x00, 'h', 'i'}), key);
  EXPECT_EQ(d.text, "CONNECT|hi|||||");
  EXPECT_EQ(d.mode, 1002);
  // A reply too short to reach its key block installs the zeros of the record area.
  key = Pattern(4);
  d = Decode(Kind0Packet(MSG_CONNECT_REPLY, {0x02, 0x00, 9}), key);
  EXPECT_EQ(d.text, "CONNECT|A||9|");
  EXPECT_EQ(key, Zeros());
}

TEST(DecodeConnect, PayloadsUpTo4095BytesFitTheRecordArea) {
  Bytes payload = RequestRecord(kRequestText, 1000);
  payload.resize(4095, 'z');
  Key key = Pattern(6);
  const Decoded d = Decode(Kind0Packet(MSG_CONNECT, payload), key);
  EXPECT_EQ(d.text, kPrintedRequest);
  EXPECT_EQ(d.length, 16 + 2 + 4095);
}

// A connect frame that is refused after the header check: the frame is consumed,
// nothing is handed out or installed, and the block still comes back rotated right.
TEST(DecodeConnect, RefusedBodies) {
  const Bytes request = Kind0Packet(MSG_CONNECT, RequestRecord(kRequestText, 1002));
  const Bytes reply = Kind0Packet(MSG_CONNECT_REPLY, ReplyRecord(kReplyText, 1002, Pattern(0x70)));
  auto damaged = [](Bytes p) { p[25] ^= 0x40; return p; };
  auto headerOnly = [](std::uint8_t type) {
    Bytes p = Kind0Packet(type, {});
    p.resize(16);
    StoreLe16(&p[6], 0);
    StoreLe16(&p[8], 0);
    StoreBe16(&p[14], Crc16(std::span(p).first(14)));
    return p;
  };
  auto oversized = [](std::uint8_t type, std::size_t n) {
    Bytes payload = RequestRecord(kRequestText, 1002);
    payload.resize(n, 'z');
    return Kind0Packet(type, payload);
  };
  struct Case { const char* what; Bytes packet; };
  const Case cases[] = {
      {"request, body checksum", damaged(request)},
      {"reply, body checksum", damaged(reply)},
      {"request, header only", headerOnly(MSG_CONNECT)},
      {"reply, header only", headerOnly(MSG_CONNECT_REPLY)},
      {"request of 4096 bytes", oversized(MSG_CONNECT, 4096)},
      {"reply of 4096 bytes", oversized(MSG_CONNECT_REPLY, 4096)},
      {"request of 8190 bytes", oversized(MSG_CONNECT, 8190)},
  };
  for (const Case& c : cases) {
    for (const Key& start : {Pattern(8), Zeros()}) {
      Key key = start;
      const Decoded d = Decode(c.packet, key, "CONNECT|kept");
      EXPECT_EQ(d.result, ZUNQ_DECODE_REFUSED) << c.what;
      EXPECT_EQ(d.length, static_cast<int>(c.packet.size())) << c.what;
      EXPECT_EQ(d.mode, -777) << c.what;
      EXPECT_EQ(d.text, c.packet[0] == MSG_CONNECT ? "CONNECT|kept" : "") << c.what;
      EXPECT_EQ(key, RotatedRight(start[0] == 0 ? Default() : start)) << c.what;
    }
  }
}

TEST(DecodeConnect, MissingAreasAreRefusedWithNothingWritten) {
  Bytes packet = Kind0Packet(MSG_CONNECT, RequestRecord(kRequestText, 1000));
  Key key = Pattern(1);
  int mode = -1, mask = -1, length = static_cast<int>(packet.size());
  unsigned char type = 0xEE;
  char text[200] = "CONNECT|";
  EXPECT_EQ(ZUNQ_Decode(nullptr, &mask, &type, key.data(), text, packet.data(), &length), ZUNQ_DECODE_REFUSED);
  EXPECT_EQ(ZUNQ_Decode(&mode, &mask, &type, key.data(), nullptr, packet.data(), &length), ZUNQ_DECODE_REFUSED);
  EXPECT_EQ(mask, -1);
  EXPECT_EQ(length, static_cast<int>(packet.size()));
  EXPECT_EQ(key, Pattern(1));
}

// ---- Whole connections ----

// How a connection is opened: the two ends' blocks and texts. Every flow keeps the
// ends in step, because both ends' working keys are equal for each connect message.
struct Flow {
  const char* name;
  Key client, server;
  const char* requestText;
  const char* replyText;
  bool requestUnderKind0;  // the request goes out under 1000 whatever the mode
};

const Flow kFlows[] = {
    // Both ends share one non-zero block.
    {"SharedBlock", Pattern(0x21), Pattern(0x21), kRequestText, kReplyText, false},
    // The client holds the built-in block; the server's zero byte 0 selects it too.
    {"ClientStartsFromDefaultKeyBlock", Default(), Zeros(), kRequestText, kReplyText, false},
    // The client's text lacks its prefix: it encodes under the built-in block.
    {"ClientTextWithoutPrefix", Pattern(0x44), Zeros(), "hello", kReplyText, false},
    // Both ends start from zero blocks and the reply text lacks its prefix: the request
    // goes out under kind 0 (its keys differ), the reply under the built-in block on
    // both ends, which brings them into step.
    {"ReplyTextWithoutPrefix", Zeros(), Zeros(), kRequestText, "welcome", true},
};

class ConnectionEndToEnd : public testing::TestWithParam<std::tuple<int, int>> {
 protected:
  const Flow& flow() const { return kFlows[std::get<0>(GetParam())]; }
  int mode() const { return std::get<1>(GetParam()); }

  // Sends text from one end to the other and checks delivery and equal blocks.
  void Message(Key& from, Key& to, unsigned char type, const std::string& text) {
    const Encoded e = Encode(mode(), type, from, text.c_str());
    ASSERT_GT(e.result, 0) << text.size();
    const Decoded d = Decode(e.packet, to, "");
    EXPECT_EQ(d.result, static_cast<int>(text.size()));
    EXPECT_EQ(d.text, text);
    EXPECT_EQ(d.length, e.result);
    EXPECT_EQ(from, to) << "after a message of " << text.size() << " bytes";
    if (ZUNQ_MODE_CIPHER_KIND(mode()) == 1 && !text.empty()) {
      // Key 0 is the next key that travelled in the packet: 8 digits in working form.
      const Key working = RotatedLeft(to);
      for (int i = 0; i < 8; ++i) EXPECT_TRUE(working[i] >= '0' && working[i] <= '9') << i;
    }
  }
};

TEST_P(ConnectionEndToEnd, BothEndsStayInStep) {
  const zunq::test::InitScope init;
  Key client = flow().client, server = flow().server;
  const int requestMode = flow().requestUnderKind0 ? 1000 : mode();
  const bool requestPrefixed = std::strncmp(flow().requestText, "CONNECT|", 8) == 0;
  const bool replyPrefixed = std::strncmp(flow().replyText, "CONNRSP|", 8) == 0;

  // 1. The client's connect request; 2. the server decodes it.
  const Encoded request = Encode(requestMode, MSG_CONNECT, client, flow().requestText);
  ASSERT_GT(request.result, 0);
  const Decoded atServer = Decode(request.packet, server);
  ASSERT_GT(atServer.result, 0);
  EXPECT_EQ(atServer.text, requestPrefixed ? kPrintedRequest : PrintedDefaultRequest());
  EXPECT_EQ(atServer.mode, requestMode);
  EXPECT_EQ(atServer.type, MSG_CONNECT);
  EXPECT_EQ(atServer.length, request.result);
  if (flow().requestUnderKind0) {
    EXPECT_EQ(client, Zeros());
    EXPECT_EQ(server, RotatedRight(Default()));
  } else {
    EXPECT_EQ(client, server) << "after the request";
  }

  // 3. The server's reply; 4. the client decodes it.
  const Encoded reply = Encode(mode(), MSG_CONNECT_REPLY, server, flow().replyText);
  ASSERT_GT(reply.result, 0);
  const Decoded atClient = Decode(reply.packet, client);
  ASSERT_GT(atClient.result, 0);
  EXPECT_EQ(atClient.text, replyPrefixed ? kPrintedReply : kPrintedDefaultReply);
  EXPECT_EQ(atClient.mode, mode());
  EXPECT_EQ(atClient.type, MSG_CONNECT_REPLY);
  EXPECT_EQ(client, server) << "after the reply";

  // 5. Messages both ways, each leaving both blocks equal.
  std::string longText;
  for (int i = 0; i < 300; ++i) longText += "block of text ";
  Message(client, server, MSG_TEXT, "hello, server");
  Message(server, client, MSG_TEXT_REPLY, "hello, client");
  Message(client, server, MSG_TEXT, longText);
  Message(server, client, MSG_TEXT_REPLY, std::string(ZUNQ_MAX_PAYLOAD - 8, 'q'));
  Message(client, server, MSG_EMPTY, "");
  Message(server, client, MSG_TEXT_REPLY, "x");
}

std::string CaseName(const testing::TestParamInfo<std::tuple<int, int>>& info) {
  return std::string(kFlows[std::get<0>(info.param)].name) + "_" + std::to_string(std::get<1>(info.param));
}

INSTANTIATE_TEST_SUITE_P(EveryModeWord, ConnectionEndToEnd,
                         testing::Combine(testing::Range(0, static_cast<int>(std::size(kFlows))),
                                          testing::Values(1000, 1001, 1002, 1003, 1256, 1257, 1258, 1259,
                                                          1004, 1260)),
                         CaseName);

// The opening that the rules do not keep in step: a client zero block and a reply that
// carries its prefix. The server encodes the reply under its block as the request left
// it, the client decodes under the built-in block.
TEST(ConnectionOutOfStep, ZeroClientBlockWithAPrefixedReply) {
  const zunq::test::InitScope init;
  for (const int mode : {1000, 1256, 1004, 1002, 1003, 1258, 1259}) {
    Key client = Zeros(), server = Zeros();
    const Encoded request = Encode(1000, MSG_CONNECT, client, kRequestText);
    ASSERT_GT(Decode(request.packet, server).result, 0);
    const Encoded reply = Encode(mode, MSG_CONNECT_REPLY, server, kReplyText);
    ASSERT_GT(reply.result, 0);
    const Decoded d = Decode(reply.packet, client);
    if (NeedsCipher(mode)) {
      EXPECT_EQ(d.result, ZUNQ_DECODE_REFUSED) << mode;
    } else {
      EXPECT_GT(d.result, 0);
      EXPECT_NE(client, server) << mode;
    }
  }
}

}  // namespace
}  // namespace zunq
