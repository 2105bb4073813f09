// Fuzz target: ZUNQ_Decode on arbitrary received bytes; every result code must leave
// exactly the effects that it allows, and nothing outside the caller's areas changes.
//
// Input layout:
//   byte 0      bit 0: the text area begins with "CONNECT|" (else with "CONNECT#");
//               bits 1..3: how the length argument relates to the bytes given (LengthMode);
//               bit 4: reseal the header checksum; bit 5: reseal the checksum of a body
//               without a cipher (so that mutated headers and bodies reach the later checks)
//   bytes 1..2  length offset, little-endian
//   bytes 3..34 the key block, stored form
//   bytes 35..  the received bytes
#include <algorithm>
#include <array>
#include <cstring>

#include "ZUNQEncode64.h"
#include "fuzz/fuzz_support.h"
#include "fuzz/wire_oracle.h"
#include "zunq_settings.h"

namespace zunq::fuzz {
namespace {

constexpr std::size_t kKeySize = ZUNQ_KEY_BLOCK_SIZE;
constexpr int kSentinel = -7777;
constexpr unsigned char kTypeSentinel = 0xEE;
constexpr int kLongestPrintedRequest = 135;
constexpr int kLongestPrintedReply = 23;

enum LengthMode { kExact, kShort, kLong, kWholeFrame, kNegative, kLengthModes };

// Fixed content, built once: the bytes beyond those given when length says there are
// more (at most 65535 of them), and the two text areas.
struct Templates {
  std::array<std::uint8_t, 0x10000> filler;
  std::array<std::uint8_t, ZUNQ_TEXT_CAPACITY> asking, notAsking;

  Templates() {
    for (std::size_t i = 0; i < filler.size(); ++i) filler[i] = static_cast<std::uint8_t>(i * 167 + 13);
    for (std::size_t i = 0; i < asking.size(); ++i) asking[i] = static_cast<std::uint8_t>(0x21 + i % 90);
    notAsking = asking;
    std::memcpy(asking.data(), "CONNECT|", 8);
    std::memcpy(notAsking.data(), "CONNECT#", 8);
  }
};
const Templates& Fixed() {
  static const Templates templates;
  return templates;
}

struct Setup {
  bool asksForText;
  bool resealHeader;
  bool resealBody;
  int length;
  std::size_t bufferSize;
};

Setup ChooseSetup(std::uint8_t control, std::uint16_t offset, std::span<const std::uint8_t> given) {
  const int n = static_cast<int>(given.size());
  Setup s{(control & 1) != 0, (control & 0x10) != 0, (control & 0x20) != 0, n, given.size()};
  switch ((control >> 1 & 7) % kLengthModes) {
    case kShort: s.length = n - offset % (n + 1); break;
    case kLong: s.length = n + offset; break;
    case kWholeFrame:
      if (n >= oracle::kHeaderSize) s.length = std::max(n, oracle::FrameLength(given.data()));
      break;
    case kNegative: s.length = -static_cast<int>(offset); break;
    default: break;
  }
  s.bufferSize = static_cast<std::size_t>(std::max(n, s.length));
  return s;
}

// The areas of one call, each guarded, and what they held before it.
struct DecodeCall {
  explicit DecodeCall(const Setup& s)
      : packet(s.bufferSize), text(ZUNQ_TEXT_CAPACITY), key(kKeySize), length(s.length) {}

  GuardedArea packet, text, key;
  GuardedValue<int> mode{kSentinel}, mask{kSentinel}, length;
  GuardedValue<unsigned char> type{kTypeSentinel};
  std::vector<std::uint8_t> packetBefore, textBefore, keyBefore;
  int lengthBefore = 0;

  int Run() {
    packetBefore = packet.Snapshot();
    textBefore = text.Snapshot();
    keyBefore = key.Snapshot();
    lengthBefore = *length.get();
    return ZUNQ_Decode(mode.get(), mask.get(), type.get(), key.data(), text.chars(), packet.data(),
                       length.get());
  }
  void CheckGuards() {
    packet.CheckGuards("nothing is written or read around the packet");
    text.CheckGuards("nothing is written or read around the text area");
    key.CheckGuards("nothing is written or read around the key block");
    mode.CheckGuards("modeOut is an int");
    mask.CheckGuards("maskOut is an int");
    length.CheckGuards("length is an int");
    type.CheckGuards("typeOut is one byte");
  }
  std::vector<std::uint8_t> TextNow() const { return text.Snapshot(); }
  std::vector<std::uint8_t> KeyNow() const { return key.Snapshot(); }
  const std::uint8_t* header() const { return packetBefore.data(); }
};

void StoreBe16(std::uint8_t* p, unsigned v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}

// Gives the packet valid checksums where the setup asks for them: the body's first (it
// lies outside the header checksum), where the body has no cipher and is all there.
void Reseal(std::span<std::uint8_t> packet, const Setup& s) {
  if (packet.size() < static_cast<std::size_t>(oracle::kHeaderSize)) return;
  std::uint8_t* const h = packet.data();
  const std::size_t stored = oracle::Le16(h + 8);
  if (s.resealBody && !oracle::IsEnciphered(h[4]) && stored >= 2 && oracle::kHeaderSize + stored <= packet.size())
    StoreBe16(h + oracle::kHeaderSize, oracle::Crc16(h + oracle::kHeaderSize + 2, stored - 2));
  if (s.resealHeader) StoreBe16(h + 14, oracle::Crc16(h, 14));
}

void FillAreas(DecodeCall& call, const Setup& s, std::span<const std::uint8_t> given,
               const std::array<std::uint8_t, kKeySize>& key) {
  if (!given.empty()) std::memcpy(call.packet.data(), given.data(), given.size());
  // ChooseSetup adds at most 65536 bytes: an offset of 16 bits, or a frame of 65552.
  std::memcpy(call.packet.data() + given.size(), Fixed().filler.data(), s.bufferSize - given.size());
  Reseal(call.packet.span(), s);
  std::memcpy(call.text.data(), (s.asksForText ? Fixed().asking : Fixed().notAsking).data(), call.text.size());
  std::memcpy(call.key.data(), key.data(), key.size());
}

std::vector<std::uint8_t> WithFirstByteZero(std::vector<std::uint8_t> text) {
  text[0] = 0;
  return text;
}

// What a call that stops before the body leaves: nothing but maskOut and typeOut.
void CheckNothingConsumed(DecodeCall& c) {
  Require(*c.length.get() == c.lengthBefore, "a frame that is incomplete or refused in its header is not consumed");
  Require(c.mode.Untouched(), "modeOut is written only for a decoded connect message");
  Require(c.TextNow() == c.textBefore, "the text area is untouched before the body");
  Require(c.KeyNow() == c.keyBefore, "the key block is untouched before the body");
  Require(c.packet.Snapshot() == c.packetBefore, "the packet is untouched before the body");
}

// Deciphering in place may change the body of the frame, and under kind 3 the stored
// length; every other byte of the buffer stays as it was.
void CheckPacketAfterBody(DecodeCall& c, int frame) {
  const std::vector<std::uint8_t> now = c.packet.Snapshot();
  const std::uint8_t kind = c.header()[4];
  Require(std::equal(now.begin() + frame, now.end(), c.packetBefore.begin() + frame),
          "bytes behind the frame are never touched");
  for (int i = 0; i < oracle::kHeaderSize; ++i)
    Require(now[i] == c.packetBefore[i] || (kind == 3 && (i == 8 || i == 9)),
            "only kind 3 rewrites a header field: the stored length");
  if (!oracle::IsEnciphered(kind))
    Require(now == c.packetBefore, "a frame without a cipher is not changed");
}

// The caller's key block with bytes 0..7 left open where kind 1 moves key 0 on.
void CheckKeyBlock(const DecodeCall& c, const std::vector<std::uint8_t>& expected, bool keyMayRoll) {
  const std::vector<std::uint8_t> now = c.KeyNow();
  const std::size_t from = keyMayRoll ? 8 : 0;
  Require(std::equal(now.begin() + from, now.end(), expected.begin() + from),
          "the key block changes only as the table of effects says");
}

void CheckTextTail(const DecodeCall& c, int written) {
  const std::vector<std::uint8_t> now = c.TextNow();
  Require(std::equal(now.begin() + written, now.end(), c.textBefore.begin() + written),
          "the text area is written only up to the zero byte behind the text");
}

void CheckPlain(DecodeCall& c, int result, int frame) {
  Require(c.mode.Untouched(), "modeOut is written only for a decoded connect message");
  const std::uint8_t kind = c.header()[4];
  if (frame == oracle::kHeaderSize) {
    Require(result == 0, "a plain message without a body gives 0");
    Require(c.TextNow() == c.textBefore, "a plain message without a body leaves the text area");
    Require(c.KeyNow() == c.keyBefore, "a plain message without a body leaves the key block");
    return;
  }
  if (result == ZUNQ_DECODE_REFUSED) {
    Require(c.TextNow() == WithFirstByteZero(c.textBefore), "a refused plain body empties the text");
    Require(c.KeyNow() == c.keyBefore, "a refused body leaves the key block");
    return;
  }
  const int payload = static_cast<int>(oracle::Le16(c.header() + 6)) - oracle::KeyPrefix(kind) - 2;
  Require(result > 0 && result == payload, "a plain body gives its payload length or -3");
  Require(c.text.data()[result] == 0, "a zero byte follows the payload");
  CheckTextTail(c, result + 1);
  CheckKeyBlock(c, c.keyBefore, kind == 1);
}

std::vector<std::uint8_t> RotatedRight(std::vector<std::uint8_t> block) {
  for (std::uint8_t& b : block) b = RotateRight(b);
  return block;
}

// A connect message works with the caller's bytes as they stand, or the default block
// when their first byte is zero, and hands them back rotated right.
std::vector<std::uint8_t> ConnectKeyAfter(const DecodeCall& c) {
  if (c.keyBefore[0] != 0) return RotatedRight(c.keyBefore);
  return RotatedRight({settings::kDefaultKeyBlock.begin(), settings::kDefaultKeyBlock.end()});
}

void CheckPrintedText(const DecodeCall& c, int result, bool reply) {
  const bool asked = std::memcmp(c.textBefore.data(), "CONNECT|", 8) == 0;
  if (result == 0) {
    Require(!asked, "a text area that asks for the record gets it");
    Require(c.TextNow() == WithFirstByteZero(c.textBefore), "an area that does not ask gets an empty text");
    return;
  }
  Require(asked, "only an area that asks gets the printed record");
  Require(result <= (reply ? kLongestPrintedReply : kLongestPrintedRequest), "the printed record fits its area");
  Require(std::memcmp(c.text.data(), "CONNECT|", 8) == 0, "the printed record begins with CONNECT|");
  Require(std::strlen(c.text.chars()) == static_cast<std::size_t>(result), "the result is the printed length");
  CheckTextTail(c, result + 1);
}

void CheckConnect(DecodeCall& c, int result) {
  const bool reply = c.header()[0] == MSG_CONNECT_REPLY;
  const std::vector<std::uint8_t> keyAfter = ConnectKeyAfter(c);
  if (result == ZUNQ_DECODE_REFUSED) {
    Require(c.mode.Untouched(), "a refused connect body hands out no mode word");
    Require(c.TextNow() == (reply ? WithFirstByteZero(c.textBefore) : c.textBefore),
            "a refused request keeps the text, a refused reply empties it");
    Require(c.KeyNow() == keyAfter, "a refused connect body hands the block back rotated right");
    return;
  }
  Require(result >= 0, "a connect message gives a length or -3");
  const int mode = c.mode.value();
  Require(mode >= 1000 && mode <= 66535, "modeOut is 1000 + an unsigned 16-bit mode delta");
  CheckPrintedText(c, result, reply);
  if (!(reply && oracle::InstallsReplyKeyBlock(mode))) CheckKeyBlock(c, keyAfter, c.header()[4] == 1);
}

void CheckDecode(DecodeCall& c, int result) {
  c.CheckGuards();
  if (c.lengthBefore < oracle::kHeaderSize) {
    Require(result == ZUNQ_DECODE_NEED_HEADER, "fewer than 16 bytes give -1");
    Require(c.mask.Untouched() && c.type.Untouched(), "-1 writes nothing");
    CheckNothingConsumed(c);
    return;
  }
  Require(c.mask.value() == static_cast<int>(oracle::Le32(c.header() + 10)), "maskOut is header bytes 10..13");
  Require(c.type.value() == c.header()[0], "typeOut is header byte 0");
  const int frame = oracle::FrameLength(c.header());
  if (c.lengthBefore < frame) {
    Require(result == ZUNQ_DECODE_INCOMPLETE, "an incomplete frame gives -2");
    CheckNothingConsumed(c);
    return;
  }
  if (!oracle::HeaderPasses(c.header())) {
    Require(result == ZUNQ_DECODE_REFUSED, "a header that breaks a rule gives -3");
    CheckNothingConsumed(c);
    return;
  }
  Require(*c.length.get() == frame, "a frame whose header passes is consumed");
  CheckPacketAfterBody(c, frame);
  const std::uint8_t type = c.header()[0];
  if (oracle::IsPlainType(type)) return CheckPlain(c, result, frame);
  if (oracle::IsConnectType(type)) return CheckConnect(c, result);
  Require(result == ZUNQ_DECODE_UNHANDLED, "types 4 and 0x84 give -4");
  Require(c.mode.Untouched(), "modeOut is written only for a decoded connect message");
  Require(c.TextNow() == WithFirstByteZero(c.textBefore), "-4 empties the text");
  Require(c.KeyNow() == c.keyBefore, "-4 leaves the key block");
}

}  // namespace
}  // namespace zunq::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zunq::fuzz;
  static const bool initialised = ZUNQ_Init();
  (void)initialised;
  FuzzInput input(data, size);
  const std::uint8_t control = input.Byte();
  const std::uint16_t offset = input.Le16();
  std::array<std::uint8_t, kKeySize> key{};
  input.CopyTo(key);
  const std::span<const std::uint8_t> given = input.Rest();

  const Setup setup = ChooseSetup(control, offset, given);
  DecodeCall call(setup);
  FillAreas(call, setup, given, key);
  CheckDecode(call, call.Run());
  return 0;
}
