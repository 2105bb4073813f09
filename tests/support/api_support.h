// Helpers of the C++ API tests (codec_api, frame_reader, connection, codec_stress):
// key blocks and texts, areas with guard bytes, the exports as the reference codec, and
// byte streams of several packets.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <ostream>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "ZUNQEncode64.h"
#include "zunq/codec.hpp"

namespace zunq {
// Readable statuses and faults in test failures.
inline void PrintTo(Status status, std::ostream* os) { *os << ToString(status); }
inline void PrintTo(BodyFault fault, std::ostream* os) { *os << ToString(fault); }
inline void PrintTo(HeaderFault fault, std::ostream* os) { *os << ToString(fault); }
}  // namespace zunq

namespace zunq::apitest {

using Bytes = std::vector<std::uint8_t>;

// The eight ModeWords a sender uses.
inline constexpr std::array<int, 8> kModeWords = {1000, 1001, 1002, 1003, 1256, 1257, 1258, 1259};

inline std::string ModeName(const testing::TestParamInfo<int>& info) {
  return "Mode" + std::to_string(info.param);
}

// A key block of distinct bytes whose first byte is not zero (a decoder takes a block
// with a zero first byte as "no key yet" and switches to the default block).
inline KeyBlock PatternKey(std::uint8_t seed) {
  KeyBlock key;
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(seed + 37 * i + 1);
  if (key[0] == 0) key[0] = 0x80;
  return key;
}

// A text without zero bytes (the exports take C strings): words that compress well,
// or bytes that do not.
inline std::string MakeText(std::size_t size, unsigned seed, bool compressible) {
  std::mt19937 rng(seed);
  std::string text(size, ' ');
  for (std::size_t i = 0; i < size; ++i)
    text[i] = compressible ? "the same words "[(i + seed) % 15] : static_cast<char>(1 + rng() % 255);
  return text;
}

// A char vector as the text area of a Codec call.
inline std::span<char> CharsOf(std::vector<char>& area) { return {area.data(), area.size()}; }

// A connect request and reply as "CONNECT|"/"CONNRSP|" texts and as the typed items
// that those texts give (number1 keeps the low 8 bits of 300).
inline const std::string kSampleRequestText =
    "CONNECT|first|second|CLIENT.DLL|-2147483648|2147483647|sixth|seventh|eighth";
inline const std::string kSampleReplyText = "CONNRSP|300|Z|QW|12345678|abc|def";

inline ConnectRequest SampleRequest() {
  ConnectRequest r;
  r.text1 = "first";
  r.text2 = "second";
  r.moduleName = "CLIENT.DLL";
  r.number4 = -2147483647 - 1;
  r.number5 = 2147483647;
  r.text6 = "sixth";
  r.text7 = "seventh";
  r.text8 = "eighth";
  return r;
}

inline ConnectReply SampleReply() {
  ConnectReply r;
  r.number1 = 44;
  r.letter2 = 'Z';
  r.text3 = "QW";
  r.text4 = "12345678";
  r.text5 = "abc";
  r.text6 = "def";
  return r;
}

// Connect items in a failure message: their printed forms.
inline void PrintTo(const ConnectRequest& request, std::ostream* os) {
  *os << PrintConnectRequest(request) << " ModeWord " << request.modeWord;
}
inline void PrintTo(const ConnectReply& reply, std::ostream* os) {
  *os << PrintConnectReply(reply) << " ModeWord " << reply.modeWord;
}

// The items as a record of this ModeWord delivers them (and the reply's key block).
inline ConnectRequest Delivered(ConnectRequest request, int modeWord) {
  request.modeWord = modeWord;
  return request;
}
inline ConnectReply Delivered(ConnectReply reply, int modeWord, const WorkingKeyBlock& keyBlock) {
  reply.modeWord = modeWord;
  reply.keyBlock = keyBlock;
  return reply;
}

// Appends bytes that must fit the reader's free room whole.
inline void AppendAll(FrameReader& reader, std::span<const std::uint8_t> bytes) {
  ASSERT_EQ(reader.Append(bytes), bytes.size()) << "the reader took only part";
}

// Cipher kinds 1 to 3 through the exports need an outstanding ZUNQ_Init; the calls are
// counted, so each test balances its own in TearDown.
template <typename Base = testing::Test>
class WithExports : public Base {
 protected:
  void SetUp() override { ASSERT_TRUE(ZUNQ_Init()); }
  void TearDown() override { ZUNQ_Cleanup(); }
};

// An area of an exact size between guard bytes; Whole() is the area and its guards, so
// that one comparison shows that a call wrote nothing, in the area or around it.
class GuardedArea {
 public:
  static constexpr std::size_t kGuard = 64;
  static constexpr std::uint8_t kGuardByte = 0xA7;

  static constexpr std::size_t kLargest = 1 << 20;  // far above every area of the format

  explicit GuardedArea(std::size_t size, std::uint8_t fill = 0x5C)
      : size_(std::min(size, kLargest)), storage_(size_ + 2 * kGuard, kGuardByte) {
    std::fill(storage_.begin() + kGuard, storage_.end() - kGuard, fill);
  }
  std::span<std::uint8_t> bytes() { return {storage_.data() + kGuard, size_}; }
  std::span<char> chars() { return {reinterpret_cast<char*>(storage_.data() + kGuard), size_}; }
  Bytes Inner() const { return Bytes(storage_.begin() + kGuard, storage_.begin() + kGuard + size_); }
  const Bytes& Whole() const { return storage_; }
  bool GuardsIntact() const {
    const auto isGuard = [](std::uint8_t b) { return b == kGuardByte; };
    return std::all_of(storage_.begin(), storage_.begin() + kGuard, isGuard) &&
           std::all_of(storage_.end() - kGuard, storage_.end(), isGuard);
  }

 private:
  std::size_t size_;
  Bytes storage_;
};

// One ZUNQ_Encode; an empty packet when it fails.
inline Bytes ExportEncode(int mode, std::uint32_t mask, std::uint8_t type, KeyBlock& key, const std::string& text,
                          int* result = nullptr) {
  Bytes packet(ZUNQ_PACKET_CAPACITY + 64, 0xCC);
  const int n = ZUNQ_Encode(mode, static_cast<int>(mask), type, key.data(), packet.data(), text.c_str());
  if (result != nullptr) *result = n;
  packet.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return packet;
}

// One Codec::Encode into a packet of exactly its room; an empty packet when it fails.
inline Bytes CodecEncode(Codec& codec, int mode, std::uint32_t mask, std::uint8_t type, KeyBlock& key,
                         std::string_view text, Status* status = nullptr) {
  Bytes packet(Codec::PacketRoom(mode, type, text.size()));
  const EncodeResult r = codec.Encode(mode, mask, type, key, text, packet);
  if (status != nullptr) *status = r.status;
  packet.resize(r.status == Status::Ok ? r.size : 0);
  return packet;
}

// One ZUNQ_Decode on a copy of received (it deciphers in place), with sentinels in
// the out-parameters. asksPrinted: the text area begins with "CONNECT|".
struct ExportDecoded {
  int result = 0;
  int mode = -777;
  int mask = -777;
  unsigned char type = 0xEE;
  int length = 0;
  std::string text;
};
inline ExportDecoded ExportDecode(Bytes received, KeyBlock& key, bool asksPrinted = true) {
  ExportDecoded d;
  std::vector<char> area(ZUNQ_TEXT_CAPACITY, '#');
  if (asksPrinted) std::memcpy(area.data(), ZUNQ_CONNECT_PREFIX, 8);
  area.back() = 0;
  d.length = static_cast<int>(received.size());
  d.result = ZUNQ_Decode(&d.mode, &d.mask, &d.type, key.data(), area.data(), received.data(), &d.length);
  d.text = area.data();
  return d;
}

// One Codec::Decode on a copy of received, into a text area of kTextCapacity bytes.
struct CodecDecoded {
  DecodeResult result{};
  std::string text;  // the delivered bytes (textSize of them)
};
inline CodecDecoded CodecDecode(Codec& codec, Bytes received, KeyBlock& key) {
  std::vector<char> area(kTextCapacity, '#');
  CodecDecoded d;
  d.result = codec.Decode(key, received, CharsOf(area));
  if (d.result.status == Status::Ok) d.text.assign(area.data(), d.result.textSize);
  return d;
}

inline Bytes& Append(Bytes& to, const Bytes& more) {
  to.insert(to.end(), more.begin(), more.end());
  return to;
}

// Rewrites header bytes 14-15 to the checksum of bytes 0-13, after a test has changed
// a header field on purpose.
inline void ResealHeader(Bytes& packet) {
  const std::uint16_t crc = Crc16(std::span<const std::uint8_t>(packet.data(), 14));
  packet[14] = static_cast<std::uint8_t>(crc >> 8);
  packet[15] = static_cast<std::uint8_t>(crc);
}

inline std::uint16_t LoadLe16(const Bytes& b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] | b[at + 1] << 8);
}
inline void StoreLe16(Bytes& b, std::size_t at, unsigned v) {
  b[at] = static_cast<std::uint8_t>(v);
  b[at + 1] = static_cast<std::uint8_t>(v >> 8);
}

}  // namespace zunq::apitest
