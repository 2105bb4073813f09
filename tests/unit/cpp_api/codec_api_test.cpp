// zunq::Codec against the exports, which are the reference: every ModeWord and message
// type in both directions (Codec packets through ZUNQ_Decode and ZUNQ_Encode packets
// through Codec), the status of each Decode outcome beside the export's result,
// AreaTooSmall touching nothing, PacketRoom as the bound of what Encode writes, and a
// Codec that has been moved.
#include <gtest/gtest.h>

#include <concepts>
#include <ostream>
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

#include "api_support.h"
#include "zunq_settings.h"

namespace zunq::apitest {
namespace {

constexpr std::uint32_t kMask = 0x89ABCDEF;
const std::string& kRequestText = kSampleRequestText;
const std::string& kReplyText = kSampleReplyText;

// One message of the interop table. The texts that the receiver must print are written
// out here, independently of both decoders.
struct MessageCase {
  const char* name;
  std::uint8_t type;
  std::string text;
  std::string delivered;       // what both decoders must deliver
  bool receiverZero = false;   // receiver starts from a zero block (default-key connect)
  bool longest = false;        // text: the longest that this ModeWord's receiver takes
};

std::string DefaultRequestPrinted() { return std::string("CONNECT|||") + settings::kDefaultModuleName + "|||"; }

std::vector<MessageCase> MessageCases() {
  const std::string words = MakeText(300, 1, true), noise = MakeText(300, 2, false);
  return {
      {"RequestPrefixed", kMsgConnect, kRequestText, "CONNECT|first|second|CLIENT.DLL|sixth|seventh|"},
      {"RequestDefaults", kMsgConnect, "no prefix", DefaultRequestPrinted(), true},
      {"ReplyPrefixed", kMsgConnectReply, kReplyText, "CONNECT|Z|12345678|44|"},  // 300 & 0xFF = 44
      {"ReplyDefaults", kMsgConnectReply, "", "CONNECT|*|00000000|6|", true},
      {"Empty", kMsgEmpty, "", ""},
      {"EmptyReply", kMsgEmptyReply, "", ""},
      {"TextOneByte", kMsgText, "x", "x"},
      {"TextWords", kMsgText, words, words},
      {"TextReplyNoise", kMsgTextReply, noise, noise},
      {"TextEmpty", kMsgText, "", ""},
      {"TextReplyEmpty", kMsgTextReply, "", ""},
      {"TextLongestWords", kMsgText, "", "", false, true},
      {"TextReplyLongestNoise", kMsgTextReply, "", "", false, true},
  };
}

void PrintTo(const MessageCase& c, std::ostream* os) { *os << c.name; }

MessageCase ForMode(MessageCase c, int mode) {
  if (c.longest) c.text = c.delivered = MakeText(MaxTextSize(mode), 3, c.type == kMsgText);
  return c;
}

using InteropParam = std::tuple<int, MessageCase>;

class CodecInterop : public WithExports<testing::TestWithParam<InteropParam>> {};

// Kinds 0, 2 and 3 give the same bytes; kind 1 draws a random next key for every
// message with a body, so there the two packets agree in structure only.
void ExpectSamePackets(int mode, const Bytes& fromCodec, const Bytes& fromExport, const KeyBlock& codecKey,
                       const KeyBlock& exportKey, const KeyBlock& start) {
  const bool drawsKey = CipherKindOf(mode) == 1 && fromExport.size() > kHeaderSize;
  if (!drawsKey) {
    EXPECT_EQ(fromCodec, fromExport);
    EXPECT_EQ(codecKey, exportKey);
    return;
  }
  const HeaderFields c = ReadHeader(fromCodec), e = ReadHeader(fromExport);
  EXPECT_EQ(c.type, e.type);
  EXPECT_EQ(c.flags, e.flags);
  EXPECT_EQ(c.reserved, e.reserved);
  EXPECT_EQ(c.marker, e.marker);
  EXPECT_EQ(c.cipherKind, e.cipherKind);
  EXPECT_EQ(c.compression, e.compression);
  EXPECT_EQ(c.uncompressedLength, e.uncompressedLength);
  EXPECT_EQ(c.mask, e.mask);
  EXPECT_EQ(c.checksum, c.computedChecksum);
  if (!CompressedOf(mode)) {
    EXPECT_EQ(c.storedLength, e.storedLength);
    EXPECT_EQ(fromCodec.size(), fromExport.size());
  }
  // The next key replaces bytes 0..7 of the block; the rest stays.
  EXPECT_TRUE(std::equal(codecKey.begin() + 8, codecKey.end(), exportKey.begin() + 8));
  EXPECT_FALSE(std::equal(codecKey.begin(), codecKey.begin() + 8, start.begin()));
}

TEST_P(CodecInterop, PacketsCrossBetweenCodecAndExports) {
  const int mode = std::get<0>(GetParam());
  const MessageCase c = ForMode(std::get<1>(GetParam()), mode);
  const KeyBlock start = PatternKey(0x3C);
  const KeyBlock receiverStart = c.receiverZero ? KeyBlock{} : start;

  Codec sender;
  KeyBlock codecKey = start, exportKey = start;
  Status status = Status::NoRandom;
  const Bytes fromCodec = CodecEncode(sender, mode, kMask, c.type, codecKey, c.text, &status);
  ASSERT_EQ(status, Status::Ok);
  int exportResult = 0;
  const Bytes fromExport = ExportEncode(mode, kMask, c.type, exportKey, c.text, &exportResult);
  ASSERT_GT(exportResult, 0);
  ExpectSamePackets(mode, fromCodec, fromExport, codecKey, exportKey, start);
  if (c.receiverZero && CipherKindOf(mode) != 1) {
    EXPECT_EQ(codecKey, ToStoredForm(DefaultKeyBlock())) << "the defaults take the built-in block";
  }

  Codec receiver;
  for (const bool codecMade : {true, false}) {
    SCOPED_TRACE(codecMade ? "packet from Codec::Encode" : "packet from ZUNQ_Encode");
    const Bytes& packet = codecMade ? fromCodec : fromExport;
    const KeyBlock& senderAfter = codecMade ? codecKey : exportKey;
    KeyBlock viaExport = receiverStart, viaCodec = receiverStart;
    const ExportDecoded e = ExportDecode(packet, viaExport);
    const CodecDecoded d = CodecDecode(receiver, packet, viaCodec);
    ASSERT_EQ(d.result.status, Status::Ok) << ToString(d.result.bodyFault);
    EXPECT_EQ(e.result, static_cast<int>(d.result.textSize));
    if (packet.size() > kHeaderSize) {
      EXPECT_EQ(e.text, d.text);  // a header-only message leaves the export's area alone
    }
    EXPECT_EQ(d.text, c.delivered);
    EXPECT_EQ(static_cast<std::size_t>(e.length), packet.size());
    EXPECT_EQ(d.result.consumed, packet.size());
    EXPECT_EQ(e.mask, static_cast<int>(kMask));
    EXPECT_EQ(d.result.mask, kMask);
    EXPECT_EQ(e.type, c.type);
    EXPECT_EQ(d.result.type, c.type);
    // Connect messages: the sender's ModeWord from the record. Others: the header's,
    // whose compression flag is clear where compression did not pay.
    if (c.type == kMsgConnect || c.type == kMsgConnectReply) {
      EXPECT_EQ(e.mode, mode);
      EXPECT_EQ(d.result.modeWord, mode);
    } else {
      EXPECT_EQ(d.result.modeWord, ReadHeader(packet).modeWord());
      EXPECT_EQ(CipherKindOf(d.result.modeWord), CipherKindOf(mode));
    }
    EXPECT_EQ(viaExport, senderAfter) << "exports: key blocks out of step";
    EXPECT_EQ(viaCodec, senderAfter) << "Codec: key blocks out of step";
  }
}

std::string InteropName(const testing::TestParamInfo<InteropParam>& info) {
  return "Mode" + std::to_string(std::get<0>(info.param)) + "_" + std::get<1>(info.param).name;
}

INSTANTIATE_TEST_SUITE_P(EveryModeAndMessage, CodecInterop,
                         testing::Combine(testing::ValuesIn(kModeWords), testing::ValuesIn(MessageCases())),
                         InteropName);
// Cipher kind 4, which receivers admit and treat as kind 0: the last two ModeWords
// that Codec::Encode takes.
INSTANTIATE_TEST_SUITE_P(AdmittedKind4, CodecInterop,
                         testing::Combine(testing::Values(1004, 1260), testing::ValuesIn(MessageCases())),
                         InteropName);

// ---- Connect messages from typed items ----

class CodecTypedConnect : public WithExports<testing::TestWithParam<int>> {};

// The typed items give the packet that the equal "CONNECT|"/"CONNRSP|" text gives, and
// DecodePayload hands the record back for the parsers.
TEST_P(CodecTypedConnect, ItemsEncodeAsTheirTextAndParseBack) {
  const int mode = GetParam();
  Codec codec;
  const KeyBlock start = PatternKey(0x51);
  for (const bool reply : {false, true}) {
    SCOPED_TRACE(reply ? "reply" : "request");
    KeyBlock typedKey = start, textKey = start;
    Bytes typed(Codec::PacketRoom(mode, reply ? kMsgConnectReply : kMsgConnect, 0));
    const EncodeResult r = reply ? codec.EncodeConnectReply(mode, kMask, SampleReply(), typedKey, typed)
                                 : codec.EncodeConnect(mode, kMask, SampleRequest(), typedKey, typed);
    ASSERT_EQ(r.status, Status::Ok);
    typed.resize(r.size);
    const Bytes fromText =
        ExportEncode(mode, kMask, reply ? kMsgConnectReply : kMsgConnect, textKey, reply ? kReplyText : kRequestText);
    ExpectSamePackets(mode, typed, fromText, typedKey, textKey, start);

    KeyBlock receiverKey = start;
    Bytes received = typed;
    std::vector<std::uint8_t> record(kMaxAcceptedFrame);
    const DecodeResult d = codec.DecodePayload(receiverKey, received, record);
    ASSERT_EQ(d.status, Status::Ok);
    EXPECT_EQ(d.textSize, reply ? 66u : 428u);
    EXPECT_EQ(d.modeWord, mode);
    EXPECT_EQ(receiverKey, typedKey);
    std::span<const std::uint8_t> payload(record.data(), d.textSize);
    KeyBlock exportReceiver = start;
    const std::string printed = ExportDecode(typed, exportReceiver).text;
    if (reply) {
      const ConnectReply got = ParseConnectReply(payload);
      // The reply carries the sender's stored bytes as they stood.
      EXPECT_EQ(got, Delivered(SampleReply(), mode, WorkingKeyBlock{start}));
      EXPECT_EQ(PrintConnectReply(got), printed);
    } else {
      const ConnectRequest got = ParseConnectRequest(payload);
      EXPECT_EQ(got, Delivered(SampleRequest(), mode));
      EXPECT_EQ(PrintConnectRequest(got), printed);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(EveryMode, CodecTypedConnect, testing::ValuesIn(kModeWords), ModeName);

// A received payload shorter than its record reads as zero-filled behind its end, down
// to no payload at all.
TEST(CodecRecords, ShortPayloadsReadAsZeroFilled) {
  Codec codec;
  KeyBlock key = PatternKey(2);
  Bytes packet = CodecEncode(codec, 1000, 0, kMsgConnect, key, kRequestText);
  std::vector<std::uint8_t> record(kMaxAcceptedFrame);
  key = PatternKey(2);
  ASSERT_EQ(codec.DecodePayload(key, packet, record).status, Status::Ok);
  const ConnectRequest cut = ParseConnectRequest(std::span(record).first(36));  // modeDelta, text1, 4 of text2
  EXPECT_EQ(cut.text1, "first");
  EXPECT_EQ(cut.text2, "seco");
  EXPECT_EQ(cut.moduleName, "");
  EXPECT_EQ(cut.number4, 0);
  const ConnectRequest none = ParseConnectRequest({});
  EXPECT_EQ(none.modeWord, 1000);
  EXPECT_EQ(none.text1, "");
  const ConnectReply noReply = ParseConnectReply(std::span<const std::uint8_t>());
  EXPECT_EQ(noReply.number1, 0);
  EXPECT_EQ(noReply.keyBlock, WorkingKeyBlock{});
}

// A request field is cut to its first 4096 characters before its number is read, on
// both ends of the API: 4999 spaces and a digit read as 0 through the exports and the
// Codec alike, where an uncut field would give 5.
TEST(CodecRecords, LongNumberFieldIsCutBeforeItIsRead) {
  const std::string text = "CONNECT|a|b|c|" + std::string(4999, ' ') + "5|" + std::string(4095, ' ') + "6";
  Codec codec;
  KeyBlock codecKey = PatternKey(4), exportKey = PatternKey(4);
  const Bytes fromCodec = CodecEncode(codec, 1000, 0, kMsgConnect, codecKey, text);
  const Bytes fromExport = ExportEncode(1000, 0, kMsgConnect, exportKey, text);
  EXPECT_EQ(fromCodec, fromExport);
  std::vector<std::uint8_t> record(kMaxAcceptedFrame);
  KeyBlock key = PatternKey(4);
  Bytes received = fromCodec;
  ASSERT_EQ(codec.DecodePayload(key, received, record).status, Status::Ok);
  const ConnectRequest got = ParseConnectRequest(std::span(record).first(428));
  EXPECT_EQ(got.number4, 0);
  EXPECT_EQ(got.number5, 6);
}

TEST(CodecKeyForms, StoredFormIsEachByteRotatedRight) {
  WorkingKeyBlock working{PatternKey(9)};
  working[0] = 0x81;
  const KeyBlock stored = ToStoredForm(working);
  EXPECT_EQ(stored[0], 0xC0);
  EXPECT_EQ(ToWorkingForm(stored), working);
  EXPECT_NE(DefaultKeyBlock()[0], 0) << "a default block with a zero first byte never stays in step";
}

// ---- Decode: each outcome beside the export's result ----

enum class Damage {
  None,
  TrailingBytes,       // a second frame's first bytes behind the frame
  First15,             // fewer than 16 bytes
  AllButLastByte,      // header there, frame not whole
  HeaderChecksum,      // byte 14 changed
  HeaderType,          // type 5, checksum resealed
  HeaderClaimsLargest, // stored length 0xFFFF, resealed, and the whole claimed frame there
  BodyByte,            // one byte of the (enciphered) data changed
  UncompressedLength,  // uncompressed length one more, resealed
  Type4,               // type 4, resealed: admitted, not handled
  Type84,
};

struct StatusCase {
  const char* name;
  int mode;
  Damage damage;
  int exportResult;  // ZUNQ_Decode's result; kTextResult: the text's length
  Status status;
  bool consumed;
  HeaderFault headerFault = HeaderFault::None;
  BodyFault bodyFault = BodyFault::None;
};
constexpr int kTextResult = 1000;
const std::string kStatusText = MakeText(200, 6, true);  // compresses well

Bytes Damaged(Bytes packet, Damage damage) {
  const std::size_t body = kHeaderSize + (packet[4] == 3 ? 4 : 0) + 5;
  switch (damage) {
    case Damage::None: break;
    case Damage::TrailingBytes: packet.insert(packet.end(), packet.begin(), packet.begin() + 20); break;
    case Damage::First15: packet.resize(15); break;
    case Damage::AllButLastByte: packet.pop_back(); break;
    case Damage::HeaderChecksum: packet[14] ^= 0x40; break;
    case Damage::HeaderType: packet[0] = 5, ResealHeader(packet); break;
    case Damage::HeaderClaimsLargest:
      StoreLe16(packet, 8, 0xFFFF), ResealHeader(packet);
      packet.resize(FrameLength(packet), 0x33);
      break;
    case Damage::BodyByte: packet[body] ^= 0x01; break;
    case Damage::UncompressedLength: StoreLe16(packet, 6, LoadLe16(packet, 6) + 1u), ResealHeader(packet); break;
    case Damage::Type4: packet[0] = 0x04, ResealHeader(packet); break;
    case Damage::Type84: packet[0] = 0x84, ResealHeader(packet); break;
  }
  return packet;
}

void PrintTo(const StatusCase& c, std::ostream* os) { *os << c.name; }

class CodecDecodeStatus : public WithExports<testing::TestWithParam<StatusCase>> {};

TEST_P(CodecDecodeStatus, MapsTheExportResult) {
  const StatusCase& c = GetParam();
  Codec codec;
  KeyBlock senderKey = PatternKey(0x77);
  const KeyBlock start = senderKey;
  const Bytes packet = CodecEncode(codec, c.mode, kMask, kMsgText, senderKey, kStatusText);
  ASSERT_FALSE(packet.empty());
  const Bytes received = Damaged(packet, c.damage);

  KeyBlock exportKey = start, codecKey = start;
  const ExportDecoded e = ExportDecode(received, exportKey, false);
  const CodecDecoded d = CodecDecode(codec, received, codecKey);
  const int expected = c.exportResult == kTextResult ? static_cast<int>(kStatusText.size()) : c.exportResult;
  EXPECT_EQ(e.result, expected);
  EXPECT_EQ(d.result.status, c.status) << ToString(d.result.status);
  EXPECT_EQ(d.result.headerFault, c.headerFault) << ToString(d.result.headerFault);
  EXPECT_EQ(d.result.bodyFault, c.bodyFault) << ToString(d.result.bodyFault);
  EXPECT_EQ(exportKey, codecKey) << "both decoders change the key block alike";

  const std::size_t frame = received.size() < kHeaderSize ? 0 : FrameLength(received);
  EXPECT_EQ(d.result.consumed, c.consumed ? frame : 0u);
  const std::size_t lengthOut = c.consumed ? frame : received.size();  // written once the header passes
  EXPECT_EQ(static_cast<std::size_t>(e.length), lengthOut);
  if (received.size() >= kHeaderSize) {
    EXPECT_EQ(d.result.mask, kMask);
    EXPECT_EQ(d.result.type, received[0]);
    EXPECT_EQ(e.type, received[0]);
  }
  if (c.status == Status::HeaderRefused) {
    EXPECT_EQ(CheckHeader(received), c.headerFault);
  }
  if (c.status == Status::Ok) {
    EXPECT_EQ(d.text, kStatusText);
  }
}

const StatusCase kStatusCases[] = {
    {"Whole", 1002, Damage::None, kTextResult, Status::Ok, true},
    {"WholeKind1", 1257, Damage::None, kTextResult, Status::Ok, true},
    {"FrameWithTrailingBytes", 1003, Damage::TrailingBytes, kTextResult, Status::Ok, true},
    {"FewerThan16Bytes", 1000, Damage::First15, -1, Status::NeedHeader, false},
    {"FrameNotWhole", 1001, Damage::AllButLastByte, -2, Status::Incomplete, false},
    {"HeaderChecksum", 1000, Damage::HeaderChecksum, -3, Status::HeaderRefused, false, HeaderFault::Checksum},
    {"HeaderType", 1258, Damage::HeaderType, -3, Status::HeaderRefused, false, HeaderFault::Type},
    {"HeaderClaimsLargestFrame", 1001, Damage::HeaderClaimsLargest, -3, Status::HeaderRefused, false,
     HeaderFault::StoredLength},
    {"BodyByteKind0", 1000, Damage::BodyByte, -3, Status::BodyRefused, true, HeaderFault::None, BodyFault::Checksum},
    {"BodyByteKind2", 1002, Damage::BodyByte, -3, Status::BodyRefused, true, HeaderFault::None, BodyFault::Checksum},
    {"BodyByteKind3", 1003, Damage::BodyByte, -3, Status::BodyRefused, true, HeaderFault::None, BodyFault::Checksum},
    {"UncompressedLengthKind1", 1001, Damage::UncompressedLength, -3, Status::BodyRefused, true, HeaderFault::None,
     BodyFault::Lengths},
    {"UncompressedLengthCompressed", 1256, Damage::UncompressedLength, -3, Status::BodyRefused, true,
     HeaderFault::None, BodyFault::Decompression},
    {"Type4", 1000, Damage::Type4, -4, Status::Unhandled, true},
    {"Type84", 1002, Damage::Type84, -4, Status::Unhandled, true},
};

INSTANTIATE_TEST_SUITE_P(Outcomes, CodecDecodeStatus, testing::ValuesIn(kStatusCases),
                         [](const testing::TestParamInfo<StatusCase>& test) { return std::string(test.param.name); });

// ---- Encode: refused messages touch nothing ----

class CodecEncodeRefusals : public WithExports<testing::TestWithParam<int>> {};

TEST_P(CodecEncodeRefusals, BadTypeAndTooLongAsTheExports) {
  const int mode = GetParam();
  Codec codec;
  const KeyBlock start = PatternKey(0x21);
  struct Refusal {
    std::uint8_t type;
    std::size_t size;
    Status status;
    int exportResult;
  };
  const Refusal refusals[] = {
      {0x00, 3, Status::BadType, ZUNQ_ENCODE_BAD_TYPE},   {0x04, 3, Status::BadType, ZUNQ_ENCODE_BAD_TYPE},
      {0x84, 3, Status::BadType, ZUNQ_ENCODE_BAD_TYPE},   {0x80, 0, Status::BadType, ZUNQ_ENCODE_BAD_TYPE},
      {0xFF, 3, Status::BadType, ZUNQ_ENCODE_BAD_TYPE},
      {kMsgText, MaxTextSize(mode) + 1, Status::TooLong, ZUNQ_ENCODE_FAILED},
      {kMsgTextReply, kTextCapacity + 100, Status::TooLong, ZUNQ_ENCODE_FAILED},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE("type " + std::to_string(r.type) + ", " + std::to_string(r.size) + " bytes");
    const std::string text = MakeText(r.size, 5, true);
    KeyBlock codecKey = start, exportKey = start;
    GuardedArea packet(kMaxPacket + 64);
    const Bytes before = packet.Whole();
    const EncodeResult got = codec.Encode(mode, kMask, r.type, codecKey, text, packet.bytes());
    EXPECT_EQ(got.status, r.status);
    EXPECT_EQ(got.size, 0u);
    EXPECT_EQ(packet.Whole(), before);
    EXPECT_EQ(codecKey, start);
    GuardedArea exportPacket(kMaxPacket + 64);
    EXPECT_EQ(ZUNQ_Encode(mode, static_cast<int>(kMask), r.type, exportKey.data(), exportPacket.bytes().data(),
                          text.c_str()),
              r.exportResult);
    EXPECT_EQ(exportPacket.Whole(), before);
    EXPECT_EQ(exportKey, start);
  }
  // The longest text that the receiver takes goes through both.
  KeyBlock key = start;
  Status status = Status::NoRandom;
  EXPECT_FALSE(CodecEncode(codec, mode, kMask, kMsgText, key, MakeText(MaxTextSize(mode), 5, false), &status).empty());
  EXPECT_EQ(status, Status::Ok);
}

INSTANTIATE_TEST_SUITE_P(EveryMode, CodecEncodeRefusals, testing::ValuesIn(kModeWords), ModeName);

// ---- ModeWords that no receiver accepts ----

// Below, between and above the ten that receivers admit, and ModeWords whose low 16
// bits alias an admitted one (the header keeps only those).
constexpr int kRefusedModeWords[] = {0, -1, 999, 1005, 1234, 1255, 1261, 1512, 1000 + 65536, 1256 + 65536,
                                     1000 - 65536, INT32_MAX, INT32_MIN};

TEST(CodecModeWords, EveryEncodeRefusesWhatNoReceiverAcceptsAndTheExportsStillTakeIt) {
  Codec codec;
  const KeyBlock start = PatternKey(0x47);
  for (const int mode : kRefusedModeWords) {
    SCOPED_TRACE("ModeWord " + std::to_string(mode));
    EXPECT_FALSE(IsAcceptedModeWord(mode));
    for (const std::uint8_t type : {kMsgText, kMsgTextReply, kMsgEmpty, kMsgEmptyReply, kMsgConnect, kMsgConnectReply}) {
      KeyBlock key = start;
      GuardedArea packet(kMaxPacket);
      const Bytes before = packet.Whole();
      const std::string text = IsConnectType(type) ? (type == kMsgConnect ? kRequestText : kReplyText) : "some text";
      const EncodeResult r = codec.Encode(mode, kMask, type, key, text, packet.bytes());
      EXPECT_EQ(r.status, Status::BadModeWord) << "type " << int{type};
      EXPECT_EQ(r.size, 0u);
      EXPECT_EQ(packet.Whole(), before);
      EXPECT_EQ(key, start);
    }
    KeyBlock key = start;
    GuardedArea packet(kMaxPacket);
    const Bytes before = packet.Whole();
    EXPECT_EQ(codec.EncodeConnect(mode, kMask, SampleRequest(), key, packet.bytes()).status, Status::BadModeWord);
    EXPECT_EQ(codec.EncodeConnectReply(mode, kMask, SampleReply(), key, packet.bytes()).status, Status::BadModeWord);
    EXPECT_EQ(packet.Whole(), before);
    EXPECT_EQ(key, start);
    // A message type that is not sent is still BadType, whatever the ModeWord.
    EXPECT_EQ(codec.Encode(mode, kMask, 0x04, key, "x", packet.bytes()).status, Status::BadType);
  }
  // The C export keeps its contract: any ModeWord, its low bits in the header.
  KeyBlock key = start;
  int result = 0;
  const Bytes packet = ExportEncode(1234, kMask, kMsgText, key, "some text", &result);
  ASSERT_GT(result, 0);
  EXPECT_EQ(packet[4], 234);  // the cipher kind byte
  EXPECT_EQ(CheckHeader(packet), HeaderFault::CipherKind);
  EXPECT_EQ(ExportResult(EncodeResult{Status::BadModeWord, 0}), ZUNQ_ENCODE_FAILED);
  // EncodeAnyModeWord makes the export's test packets: the same bytes and key changes.
  for (const int mode : {1234, 1512, 1000 + 65536, 999}) {
    for (const std::uint8_t type : {kMsgText, kMsgConnect}) {
      SCOPED_TRACE("ModeWord " + std::to_string(mode) + ", type " + std::to_string(type));
      const std::string text = type == kMsgConnect ? kRequestText : "some text";
      KeyBlock exportKey = start, codecKey = start;
      const Bytes fromExport = ExportEncode(mode, kMask, type, exportKey, text, &result);
      Bytes fromCodec(kMaxPacket);
      const EncodeResult r = codec.EncodeAnyModeWord(mode, kMask, type, codecKey, text, fromCodec);
      ASSERT_EQ(r.status, Status::Ok);
      fromCodec.resize(r.size);
      EXPECT_EQ(fromCodec, fromExport);
      EXPECT_EQ(codecKey, exportKey);
    }
  }
}

TEST(CodecModeWords, TheTenThatReceiversAdmitAreTaken) {
  for (int mode = 990; mode < 1300; ++mode) {
    const ModeWord m(mode);
    const bool admitted = mode >= 1000 && m.cipherKind() <= 4 && (mode - 1000) >> 8 <= 1;
    EXPECT_EQ(IsAcceptedModeWord(mode), admitted) << mode;
    if (!admitted) continue;
    Codec codec;
    KeyBlock key = PatternKey(3);
    Status status = Status::NoRandom;
    const Bytes packet = CodecEncode(codec, mode, kMask, kMsgText, key, "text", &status);
    EXPECT_EQ(status, Status::Ok) << mode;
    EXPECT_EQ(CheckHeader(packet), HeaderFault::None) << mode;
  }
}

// ---- AreaTooSmall and PacketRoom ----

struct Sized {
  std::uint8_t type;
  std::string text;
};

std::vector<Sized> RoomCases(int mode) {
  std::vector<Sized> cases = {{kMsgConnect, kRequestText}, {kMsgConnect, "defaults"}, {kMsgConnectReply, kReplyText},
                              {kMsgEmpty, ""},           {kMsgEmptyReply, ""},       {kMsgText, ""}};
  for (const std::size_t size : {1u, 2u, 5u, 6u, 7u, 8u, 9u, 13u, 14u, 15u, 16u, 63u, 64u, 65u, 1000u, 4096u})
    for (const bool words : {true, false}) cases.push_back({words ? kMsgText : kMsgTextReply, MakeText(size, 11, words)});
  cases.push_back({kMsgText, MakeText(MaxTextSize(mode), 12, false)});
  cases.push_back({kMsgTextReply, MakeText(MaxTextSize(mode), 12, true)});
  return cases;
}

class CodecRoom : public testing::TestWithParam<int> {};

// Encode writes within PacketRoom, never beyond it, and refuses one byte less with
// nothing written: not the packet area, its guards, nor the key block.
TEST_P(CodecRoom, PacketRoomBoundsEveryWriteAndOneLessIsRefused) {
  const int mode = GetParam();
  Codec codec;
  const KeyBlock start = PatternKey(0x42);
  for (const Sized& c : RoomCases(mode)) {
    SCOPED_TRACE("type " + std::to_string(c.type) + ", text of " + std::to_string(c.text.size()));
    const std::size_t room = Codec::PacketRoom(mode, c.type, c.text.size());
    ASSERT_GE(room, kHeaderSize);
    EXPECT_LE(room, kMaxPacket);
    if (c.type == kMsgText || c.type == kMsgTextReply) {
      EXPECT_LE(room, ZUNQ_PACKET_ROOM(c.text.size()));
    }

    KeyBlock key = start;
    GuardedArea shortArea(room - 1);
    const Bytes before = shortArea.Whole();
    const EncodeResult refused = codec.Encode(mode, kMask, c.type, key, c.text, shortArea.bytes());
    EXPECT_EQ(refused.status, Status::AreaTooSmall);
    EXPECT_EQ(refused.size, 0u);
    EXPECT_EQ(shortArea.Whole(), before);
    EXPECT_EQ(key, start);
    EXPECT_EQ(codec.Encode(mode, kMask, c.type, key, c.text, {}).status, Status::AreaTooSmall);
    EXPECT_EQ(key, start);

    GuardedArea exact(room);
    const EncodeResult done = codec.Encode(mode, kMask, c.type, key, c.text, exact.bytes());
    ASSERT_EQ(done.status, Status::Ok);
    EXPECT_LE(done.size, room);
    EXPECT_TRUE(exact.GuardsIntact()) << "bytes beyond PacketRoom written";
  }
}

// What a decode needs of the text area: the payload and its zero byte, or the printed
// connect text with its zero, as TextRoom tells it from the header; one byte less gives
// AreaTooSmall with nothing deciphered, consumed or changed, and the same frame then
// decodes.
TEST_P(CodecRoom, DecodeIntoTooSmallAreaTouchesNothing) {
  const int mode = GetParam();
  Codec codec;
  struct Need {
    std::uint8_t type;
    std::string text;
    bool payload;  // DecodePayload (raw record) rather than Decode
    std::size_t room;
  };
  const std::string longest = MakeText(MaxTextSize(mode), 4, false);
  const Need needs[] = {
      {kMsgText, "x", false, 2},
      {kMsgTextReply, MakeText(300, 4, true), false, 301},
      {kMsgText, longest, false, longest.size() + 1},
      {kMsgText, longest, true, longest.size() + 1},
      {kMsgConnect, kRequestText, false, kPrintedRequestRoom},
      {kMsgConnectReply, kReplyText, false, kPrintedReplyRoom},
      {kMsgConnect, kRequestText, true, 429},
      {kMsgConnectReply, kReplyText, true, 67},
  };
  for (const Need& n : needs) {
    SCOPED_TRACE("type " + std::to_string(n.type) + (n.payload ? " as payload" : " as text"));
    KeyBlock senderKey = PatternKey(0x19);
    const KeyBlock start = senderKey;
    Bytes packet = CodecEncode(codec, mode, kMask, n.type, senderKey, n.text);
    ASSERT_FALSE(packet.empty());
    if (!n.payload) {
      EXPECT_EQ(Codec::TextRoom(packet), n.room);
    }
    const Bytes sent = packet;
    KeyBlock key = start;
    GuardedArea area(n.room - 1);
    const Bytes before = area.Whole();
    const DecodeResult refused = n.payload ? codec.DecodePayload(key, packet, area.bytes())
                                           : codec.Decode(key, packet, area.chars());
    EXPECT_EQ(refused.status, Status::AreaTooSmall);
    EXPECT_EQ(refused.consumed, 0u);
    EXPECT_EQ(refused.textSize, 0u);
    EXPECT_EQ(area.Whole(), before);
    EXPECT_EQ(packet, sent) << "nothing deciphered";
    EXPECT_EQ(key, start);

    GuardedArea enough(n.room);
    const DecodeResult done = n.payload ? codec.DecodePayload(key, packet, enough.bytes())
                                        : codec.Decode(key, packet, enough.chars());
    EXPECT_EQ(done.status, Status::Ok) << ToString(done.bodyFault);
    EXPECT_EQ(done.consumed, packet.size());
    EXPECT_TRUE(enough.GuardsIntact());
    EXPECT_EQ(key, senderKey);
  }
  // A header-only message delivers nothing and needs no area at all.
  KeyBlock key = PatternKey(0x19);
  Bytes empty = CodecEncode(codec, mode, kMask, kMsgText, key, "");
  ASSERT_EQ(empty.size(), kHeaderSize);
  EXPECT_EQ(Codec::TextRoom(empty), 0u);
  EXPECT_EQ(Codec::TextRoom(std::span(empty).first(kHeaderSize - 1)), 0u) << "no whole header";
  Bytes broken = empty;
  broken[kHeaderSize - 1] ^= 1;  // the header checksum no longer holds
  EXPECT_EQ(Codec::TextRoom(broken), 0u);
  const DecodeResult r = codec.Decode(key, empty, {});
  EXPECT_EQ(r.status, Status::Ok);
  EXPECT_EQ(r.textSize, 0u);
  EXPECT_EQ(r.consumed, kHeaderSize);
}

// A connect record longer than a record can be (4095 bytes) is refused as a body, as
// ZUNQ_Decode refuses it, once the area holds the longest record: no area larger than
// that is asked for.
class CodecRecordArea : public WithExports<> {};

TEST_F(CodecRecordArea, OversizedConnectRecordIsRefusedAsTheExportsDo) {
  Codec codec;
  for (const std::uint8_t type : {kMsgConnect, kMsgConnectReply}) {
    SCOPED_TRACE(type == kMsgConnect ? "request" : "reply");
    KeyBlock sender = PatternKey(8);
    Bytes packet = CodecEncode(codec, 1000, 0, kMsgText, sender, MakeText(5000, 1, false));
    packet[0] = type;  // kind 0: the body checksum does not cover the header
    ResealHeader(packet);
    KeyBlock exportKey = PatternKey(8), codecKey = exportKey;
    EXPECT_EQ(ExportDecode(packet, exportKey).result, ZUNQ_DECODE_REFUSED);
    Bytes received = packet;
    std::vector<std::uint8_t> record(4096);
    const DecodeResult r = codec.DecodePayload(codecKey, received, record);
    EXPECT_EQ(r.status, Status::BodyRefused) << ToString(r.status);
    EXPECT_EQ(r.bodyFault, BodyFault::PayloadTooLong);
    EXPECT_EQ(r.consumed, packet.size());
    EXPECT_EQ(codecKey, exportKey);
  }
}

INSTANTIATE_TEST_SUITE_P(EveryMode, CodecRoom, testing::ValuesIn(kModeWords), ModeName);

// ---- A moved Codec ----

static_assert(!std::is_copy_constructible_v<Codec> && !std::is_copy_assignable_v<Codec>);
static_assert(std::is_nothrow_move_constructible_v<Codec> && std::is_nothrow_move_assignable_v<Codec>);

// Round trips under kind 1 with compression: the moved-to object keeps the work areas
// (dictionary, random pool) that the moved-from one had.
void ExpectRoundTrip(Codec& sender, Codec& receiver, KeyBlock& from, KeyBlock& to) {
  const std::string text = MakeText(2000, 8, true);
  Bytes packet = CodecEncode(sender, 1257, 1, kMsgText, from, text);
  ASSERT_FALSE(packet.empty());
  const CodecDecoded d = CodecDecode(receiver, packet, to);
  EXPECT_EQ(d.result.status, Status::Ok);
  EXPECT_EQ(d.text, text);
  EXPECT_EQ(from, to);
}

// ---- Misuse: each one answered by a Status of its own, with nothing touched ----

// A moved-from codec, reader and connection hold nothing: every call that reports a
// Status says MovedFrom, the others give and take nothing, and none reaches memory
// (under ASan and UBSan a null buffer would be caught here).
TEST(CodecMisuse, MovedFromObjectsAnswerMovedFrom) {
  Codec codec;
  Codec taker(std::move(codec));
  KeyBlock key = PatternKey(5);
  const KeyBlock before = key;
  GuardedArea packet(kMaxPacket), text(kTextCapacity);
  EXPECT_EQ(codec.Encode(1003, 0, kMsgText, key, "text", packet.bytes()).status, Status::MovedFrom);
  EXPECT_EQ(codec.EncodeConnect(1003, 0, SampleRequest(), key, packet.bytes()).status, Status::MovedFrom);
  EXPECT_EQ(codec.EncodeConnectReply(1003, 0, SampleReply(), key, packet.bytes()).status, Status::MovedFrom);
  Bytes frame = CodecEncode(taker, 1003, 0, kMsgText, key, "text");
  key = before;
  EXPECT_EQ(codec.Decode(key, frame, text.chars()).status, Status::MovedFrom);
  EXPECT_EQ(codec.DecodePayload(key, frame, text.bytes()).status, Status::MovedFrom);
  EXPECT_EQ(codec.Inspect(key, frame).result.status, Status::MovedFrom);
  EXPECT_EQ(key, before);
  EXPECT_TRUE(packet.GuardsIntact() && text.GuardsIntact());

  FrameReader reader;
  AppendAll(reader, frame);
  FrameReader readerTaker(std::move(reader));
  EXPECT_EQ(readerTaker.buffered(), frame.size());
  EXPECT_TRUE(reader.WritableArea().empty());
  EXPECT_EQ(reader.Append(frame), 0u);
  reader.Commit(100);
  EXPECT_EQ(reader.buffered(), 0u);
  EXPECT_TRUE(reader.pending().empty());
  EXPECT_FALSE(reader.broken());
  EXPECT_EQ(reader.Resync(), 0u);
  EXPECT_EQ(reader.NextFrame().status, Status::MovedFrom);
  EXPECT_EQ(reader.Decode(taker, key, text.chars()).status, Status::MovedFrom);
  EXPECT_EQ(reader.DecodePayload(taker, key, text.bytes()).status, Status::MovedFrom);

  Connection client = Connection::Client(1003, PatternKey(6));
  Connection clientTaker(std::move(client));
  EXPECT_EQ(clientTaker.keyBlock(), PatternKey(6));
  EXPECT_EQ(client.keyBlock(), KeyBlock{}) << "the moved-from connection keeps no key";
  EXPECT_EQ(client.SendRequest(taker, SampleRequest(), packet.bytes()).status, Status::MovedFrom);
  EXPECT_EQ(client.Send(taker, "text", packet.bytes()).status, Status::MovedFrom);
  Connection server = Connection::Server(1003, PatternKey(6));
  Connection serverTaker = Connection::Server(1000);
  serverTaker = std::move(server);
  EXPECT_EQ(server.SendReply(taker, SampleReply(), packet.bytes()).status, Status::MovedFrom);
  EXPECT_EQ(server.Receive(taker, readerTaker, text.chars()).result.status, Status::MovedFrom);
  EXPECT_EQ(readerTaker.buffered(), frame.size()) << "a moved-from connection takes nothing";
  EXPECT_TRUE(packet.GuardsIntact() && text.GuardsIntact());
}

// Areas that share bytes are refused before anything is read or written: the packet,
// the received bytes, the key block and the reader are as they were.
TEST(CodecMisuse, OverlappingAreasAreRefused) {
  Codec codec;
  KeyBlock key = PatternKey(7);
  const KeyBlock start = key;
  Bytes area(2 * kMaxPacket, 0x33);
  const Bytes untouched = area;
  // Encode: the text inside the packet area.
  const std::string_view text(reinterpret_cast<const char*>(area.data()) + 100, 50);
  EXPECT_EQ(codec.Encode(1003, 0, kMsgText, key, text, area).status, Status::Overlapping);
  EXPECT_EQ(area, untouched);
  EXPECT_EQ(key, start);
  // The empty types read no text, so there is nothing to overlap.
  EXPECT_EQ(codec.Encode(1003, 0, kMsgEmpty, key, text, area).status, Status::Ok);
  key = start;

  // Decode: the text area behind the frame, in the same buffer.
  Bytes frame = CodecEncode(codec, 1003, 0, kMsgText, key, MakeText(500, 1, true));
  const std::size_t frameSize = frame.size();
  frame.resize(frameSize + kTextCapacity);
  const Bytes received = frame;
  key = start;
  const std::span<char> behind(reinterpret_cast<char*>(frame.data()) + 8, kTextCapacity);
  EXPECT_EQ(codec.Decode(key, frame, behind).status, Status::Overlapping);
  EXPECT_EQ(frame, received);
  EXPECT_EQ(key, start);
  EXPECT_EQ(codec.DecodePayload(key, std::span(frame).first(frameSize), std::span(frame).subspan(frameSize)).status,
            Status::Ok)
      << "areas that only touch do not overlap";
  key = start;
  frame = received;
  EXPECT_EQ(
      codec.DecodePayload(key, std::span(frame).first(frameSize), std::span(frame).subspan(frameSize - 1)).status,
      Status::Overlapping);
  EXPECT_EQ(frame, received);
  EXPECT_EQ(key, start);

  // A reader: its own writable area as the text area, or appended to itself.
  FrameReader reader;
  AppendAll(reader, std::span(received).first(frameSize));
  const std::span<std::uint8_t> room = reader.WritableArea();
  const std::span<char> inReader(reinterpret_cast<char*>(room.data()), kTextCapacity);
  EXPECT_EQ(reader.Decode(codec, key, inReader).status, Status::Overlapping);
  EXPECT_EQ(reader.Append(reader.pending()), 0u);
  EXPECT_EQ(reader.buffered(), frameSize);
  EXPECT_EQ(key, start);
  std::vector<char> own(kTextCapacity);
  EXPECT_EQ(reader.Decode(codec, key, CharsOf(own)).status, Status::Ok);
}

// The two key block forms are distinct types: a stored block passed where the working
// form is meant (or compared with one) does not compile, and the conversions are
// explicit.
TEST(CodecMisuse, KeyBlockFormsAreDistinctTypes) {
  static_assert(!std::is_convertible_v<StoredKeyBlock, WorkingKeyBlock>);
  static_assert(!std::is_convertible_v<WorkingKeyBlock, StoredKeyBlock>);
  static_assert(!std::is_convertible_v<KeyBytes, StoredKeyBlock>);
  static_assert(!std::equality_comparable_with<StoredKeyBlock, WorkingKeyBlock>);
  static_assert(std::is_same_v<decltype(ToWorkingForm(std::declval<StoredKeyBlock>())), WorkingKeyBlock>);
  static_assert(std::is_same_v<decltype(ParseConnectReply({}).keyBlock), WorkingKeyBlock>);
  static_assert(std::is_same_v<std::remove_cvref_t<decltype(DefaultKeyBlock())>, WorkingKeyBlock>);
  const StoredKeyBlock stored{PatternKey(8)};
  EXPECT_EQ(ToStoredForm(ToWorkingForm(stored)), stored);
}

// Receive allocates nothing and throws nothing, connect messages included.
TEST(CodecMisuse, ReceiveIsNoexcept) {
  static_assert(noexcept(std::declval<Connection&>().Receive(std::declval<Codec&>(), std::declval<FrameReader&>(),
                                                              std::declval<std::span<char>>())));
}

TEST(CodecMove, MovedCodecKeepsWorking) {
  KeyBlock from = PatternKey(3), to = from;
  Codec a, b;
  ExpectRoundTrip(a, b, from, to);
  Codec moved(std::move(a));
  ExpectRoundTrip(moved, b, from, to);
  ExpectRoundTrip(b, moved, to, from);
  Codec assigned;
  assigned = std::move(moved);
  ExpectRoundTrip(assigned, b, from, to);
  std::vector<Codec> many;
  for (int i = 0; i < 8; ++i) many.emplace_back();  // reallocation moves them
  ExpectRoundTrip(many.front(), many.back(), from, to);
}

}  // namespace
}  // namespace zunq::apitest
