// Fuzz target: a message encoded by one end and decoded by the other, under every
// ModeWord, arrives intact, and both ends' key blocks arrive at the same state.
//
// Input layout:
//   byte 0      the ModeWord, an index into kModes
//   byte 1      the message type, an index into kTypes
//   byte 2      connect texts: 0 the message's own prefix, 1 the other one, 2 none
//   bytes 3..6  mask, little-endian
//   bytes 7..38 the key block both ends start from, stored form
//   bytes 39..  the payload (plain messages) or the text behind the prefix (connect);
//               zero bytes read as 0x01, since texts end at a zero byte
#include <algorithm>
#include <array>
#include <cstring>
#include <string>

#include "ZUNQEncode64.h"
#include "fuzz/fuzz_support.h"
#include "fuzz/wire_oracle.h"
#include "zunq_settings.h"

namespace zunq::fuzz {
namespace {

constexpr std::array<int, 10> kModes = {1000, 1001, 1002, 1003, 1256, 1257, 1258, 1259, 1004, 1260};
constexpr std::array<std::uint8_t, 6> kTypes = {MSG_TEXT,        MSG_TEXT_REPLY, MSG_EMPTY,
                                                MSG_EMPTY_REPLY, MSG_CONNECT,    MSG_CONNECT_REPLY};
constexpr std::size_t kKeySize = ZUNQ_KEY_BLOCK_SIZE;
constexpr int kSentinel = -7777;
constexpr std::size_t kRequestRecordSize = 428;
constexpr std::size_t kReplyRecordSize = 66;

using KeyBytes = std::array<std::uint8_t, kKeySize>;

struct Message {
  int mode;
  int mask;
  std::uint8_t type;
  std::string text;
};

std::uint8_t CipherKind(int mode) { return static_cast<std::uint8_t>(mode - 1000); }

std::string TextOf(std::span<const std::uint8_t> bytes, std::size_t limit) {
  std::string text(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(std::min(bytes.size(), limit)));
  std::replace(text.begin(), text.end(), '\0', '\x01');
  return text;
}

// The packet area as the interface asks for it: 24 + (3 + prefix + payload) rounded up
// to a multiple of 8.
std::size_t PacketRoomForPayload(std::uint8_t kind, std::size_t payload) {
  return 24 + (3 + static_cast<std::size_t>(oracle::KeyPrefix(kind)) + payload + 7) / 8 * 8;
}

struct Decoded {
  int result;
  int length;
  int mode;
  std::string text;
};

// Encodes message with the sender's block into a packet area of exactly the room it
// needs; returns the packet's bytes.
std::vector<std::uint8_t> Encode(const Message& m, GuardedArea& senderKey, std::size_t payloadSize) {
  GuardedArea packet(PacketRoomForPayload(CipherKind(m.mode), payloadSize), 0xCC);
  const int total = ZUNQ_Encode(m.mode, m.mask, m.type, senderKey.data(), packet.data(), m.text.c_str());
  packet.CheckGuards("encoding stays inside the packet room");
  senderKey.CheckGuards("encoding stays inside the key block");
  Require(total >= oracle::kHeaderSize && static_cast<std::size_t>(total) <= packet.size(),
          "every message of a type that is sent encodes");
  const std::uint8_t* h = packet.data();
  Require(oracle::HeaderPasses(h), "every packet the encoder writes passes the header check");
  Require(oracle::FrameLength(h) == total, "the header describes the packet's length");
  Require(h[0] == m.type && h[4] == CipherKind(m.mode) && oracle::Le32(h + 10) == static_cast<std::uint32_t>(m.mask),
          "the header carries type, cipher kind and mask");
  return {packet.data(), packet.data() + total};
}

Decoded Decode(const std::vector<std::uint8_t>& wire, GuardedArea& receiverKey, const Message& m) {
  GuardedArea packet(wire.size());
  std::copy(wire.begin(), wire.end(), packet.data());
  GuardedArea text(ZUNQ_TEXT_CAPACITY, '#');
  std::memcpy(text.data(), "CONNECT|", 8);
  text.data()[text.size() - 1] = 0;
  GuardedValue<int> mode(kSentinel), mask(kSentinel), length(static_cast<int>(wire.size()));
  GuardedValue<unsigned char> type(0xEE);
  Decoded d{};
  d.result = ZUNQ_Decode(mode.get(), mask.get(), type.get(), receiverKey.data(), text.chars(), packet.data(),
                         length.get());
  for (GuardedArea* area : {&packet, &text, &receiverKey}) area->CheckGuards("decoding stays inside its areas");
  Require(mask.value() == m.mask && type.value() == m.type, "maskOut and typeOut are the sender's");
  d.length = length.value();
  d.mode = mode.value();
  d.text = text.chars();
  return d;
}

bool IsKeyDigit(std::uint8_t stored) { return RotateLeft(stored) >= '0' && RotateLeft(stored) <= '9'; }

// After a kind-1 packet with a body key 0 is the fresh key text: 8 digits, the first 1.
void CheckRolledKey(const GuardedArea& key, const KeyBytes& before) {
  const std::uint8_t* k = key.data();
  Require(std::all_of(k, k + 8, IsKeyDigit) && RotateLeft(k[0]) == '1', "key 0 rolls to 8 digits from 1");
  Require(std::equal(k + 8, k + kKeySize, before.begin() + 8), "kind 1 changes key 0 only");
}

void RoundTripPlain(Message m, std::span<const std::uint8_t> payloadBytes, const KeyBytes& key) {
  const std::uint8_t kind = CipherKind(m.mode);
  const bool empty = m.type == MSG_EMPTY || m.type == MSG_EMPTY_REPLY;
  const std::size_t limit = empty ? 0 : ZUNQ_MAX_PAYLOAD - static_cast<std::size_t>(oracle::KeyPrefix(kind));
  m.text = TextOf(payloadBytes, limit);
  GuardedArea sender(kKeySize), receiver(kKeySize);
  std::copy(key.begin(), key.end(), sender.data());
  std::copy(key.begin(), key.end(), receiver.data());

  const std::vector<std::uint8_t> wire = Encode(m, sender, m.text.size());
  const Decoded d = Decode(wire, receiver, m);
  Require(d.result == static_cast<int>(m.text.size()) && d.length == static_cast<int>(wire.size()),
          "the payload arrives whole and the frame is consumed");
  Require(d.mode == kSentinel, "modeOut is written only for connect messages");
  if (!m.text.empty()) Require(d.text == m.text, "the payload arrives intact");
  Require(sender.Snapshot() == receiver.Snapshot(), "Corruption! the key blocks are no longer in step");
  if (kind == 1 && !m.text.empty()) return CheckRolledKey(sender, key);
  Require(std::equal(key.begin(), key.end(), sender.data()), "only kind 1 changes the key block");
}

std::string Cut(const std::string& field, std::size_t width) { return field.substr(0, width); }

std::string ExpectedPrintedRequest(const std::string& text, bool usesText) {
  if (!usesText) return std::string("CONNECT|||") + settings::kDefaultModuleName + "|||";
  const std::vector<std::string> f = oracle::SplitFields(text, '|');
  return "CONNECT|" + Cut(oracle::FieldOr(f, 1), 30) + "|" + Cut(oracle::FieldOr(f, 2), 30) + "|" +
         Cut(oracle::FieldOr(f, 3), 20) + "|" + Cut(oracle::FieldOr(f, 6), 22) + "|" +
         Cut(oracle::FieldOr(f, 7), 20) + "|";
}

std::string ExpectedPrintedReply(const std::string& text, bool usesText) {
  if (!usesText) return "CONNECT|*|00000000|6|";
  const std::vector<std::string> f = oracle::SplitFields(text, '|');
  const unsigned number1 = static_cast<std::uint32_t>(oracle::ConnectNumber(oracle::FieldOr(f, 1))) & 0xFF;
  return "CONNECT|" + oracle::FieldOr(f, 2).substr(0, 1) + "|" + Cut(oracle::FieldOr(f, 4), 8) + "|" +
         std::to_string(number1) + "|";
}

// Connect messages: both ends use equal working keys - the caller's block (first byte
// not zero) when the text carries its prefix, the default block on both sides when it
// does not (the receiver asks for it with a first byte of zero).
void RoundTripConnect(Message m, std::uint8_t prefixChoice, std::span<const std::uint8_t> rest, KeyBytes key) {
  const bool reply = m.type == MSG_CONNECT_REPLY;
  const char* const own = reply ? ZUNQ_CONNECT_REPLY_PREFIX : ZUNQ_CONNECT_PREFIX;
  const char* const other = reply ? ZUNQ_CONNECT_PREFIX : ZUNQ_CONNECT_REPLY_PREFIX;
  const char* const prefixes[] = {own, other, ""};
  m.text = std::string(prefixes[prefixChoice % 3]) + TextOf(rest, rest.size());
  const bool usesText = m.text.compare(0, 8, own) == 0;
  if (usesText && key[0] == 0) key[0] = 1;
  GuardedArea sender(kKeySize), receiver(kKeySize);
  std::copy(key.begin(), key.end(), sender.data());
  std::copy(key.begin(), key.end(), receiver.data());
  if (!usesText) receiver.data()[0] = 0;

  const std::vector<std::uint8_t> wire = Encode(m, sender, reply ? kReplyRecordSize : kRequestRecordSize);
  const Decoded d = Decode(wire, receiver, m);
  const std::string expected = reply ? ExpectedPrintedReply(m.text, usesText) : ExpectedPrintedRequest(m.text, usesText);
  Require(d.result == static_cast<int>(expected.size()) && d.text == expected,
          "the receiver prints the record that the sender's text describes");
  Require(d.length == static_cast<int>(wire.size()) && d.mode == m.mode, "the sender's ModeWord arrives");
  Require(sender.Snapshot() == receiver.Snapshot(), "Corruption! the key blocks differ after the connect exchange");
}

}  // namespace
}  // namespace zunq::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zunq::fuzz;
  static const bool initialised = ZUNQ_Init();
  (void)initialised;
  FuzzInput input(data, size);
  Message m{};
  m.mode = kModes[input.Byte() % kModes.size()];
  m.type = kTypes[input.Byte() % kTypes.size()];
  const std::uint8_t prefixChoice = input.Byte();
  m.mask = static_cast<int>(input.Le32());
  KeyBytes key{};
  input.CopyTo(key);
  const std::span<const std::uint8_t> rest = input.Rest();
  if (m.type == MSG_CONNECT || m.type == MSG_CONNECT_REPLY)
    RoundTripConnect(m, prefixChoice, rest, key);
  else
    RoundTripPlain(m, rest, key);
  return 0;
}
