// ZUNQEncode64 C++ API: reentrant codec contexts, stream framing and connections.
//
// The packets are exactly those of the C exports in ZUNQEncode64.h, byte for byte; the
// difference is where the state lives. A Codec owns every work area that one encode or
// decode needs and shares nothing mutable with any other object, so N threads with N
// codecs run in parallel. The cipher tables are immutable and ready at first use: no
// initialisation call is needed.
//
// Thread safety:
//   Codec        one thread at a time per object; any number of objects in parallel.
//   FrameReader  one thread at a time per object (one per stream).
//   Connection   one thread at a time per object (one per link).
//   KeyBlock     never in two calls at once.
//   free functions  any thread, any time.
//
// Protection: the cipher is single DES without its initial and final permutations and
// the checksums are CRC-16. The format gives no message authentication; treat it as
// obfuscation plus error detection, not as a secure channel.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace zunq {

// One connection's key block in stored form (each byte of the working form rotated
// right by one bit), as the C exports hand it over.
using KeyBlock = std::array<std::uint8_t, 32>;

// Message types (frame header byte 0).
inline constexpr std::uint8_t kMsgConnect = 0x01;
inline constexpr std::uint8_t kMsgEmpty = 0x02;
inline constexpr std::uint8_t kMsgText = 0x03;
inline constexpr std::uint8_t kMsgConnectReply = 0x81;
inline constexpr std::uint8_t kMsgEmptyReply = 0x82;
inline constexpr std::uint8_t kMsgTextReply = 0x83;

// Sizes of the wire format.
inline constexpr std::size_t kHeaderBytes = 16;
inline constexpr std::size_t kMaxPacket = 8224;         // every packet Encode makes fits
inline constexpr std::size_t kTextCapacity = 8191;      // every delivered text fits, with its zero
inline constexpr std::size_t kMaxAcceptedFrame = 16400; // largest frame whose header passes
inline constexpr std::size_t kMaxClaimedFrame = 65552;  // largest frame a header can claim
inline constexpr std::size_t kPrintedRequestRoom = 136; // printed connect request and its zero
inline constexpr std::size_t kPrintedReplyRoom = 24;    // printed connect reply and its zero

// ModeWord: 1000 + cipher kind + 256 * compression flag. The eight that a sender uses
// are 1000..1003 and 1256..1259.
constexpr int ModeWord(int cipherKind, bool compressed) noexcept {
  return 1000 + cipherKind + (compressed ? 256 : 0);
}
constexpr int CipherKindOf(int modeWord) noexcept { return (modeWord - 1000) & 0xFF; }
constexpr bool CompressedOf(int modeWord) noexcept { return ((modeWord - 1000) >> 8 & 0xFF) == 1; }
constexpr bool IsStandardModeWord(int modeWord) noexcept {
  return (modeWord >= 1000 && modeWord <= 1003) || (modeWord >= 1256 && modeWord <= 1259);
}

// Longest text (payload) that a receiver accepts under this ModeWord: 8190, or 8182
// under cipher kind 1, whose data carry the 8-digit next key in front.
constexpr std::size_t MaxTextSize(int modeWord) noexcept {
  return CipherKindOf(modeWord) == 1 ? 8182 : 8190;
}

enum class Status {
  Ok,             // done
  NeedHeader,     // decode: fewer than 16 bytes
  Incomplete,     // decode: the header is there, the frame is not yet whole
  HeaderRefused,  // decode: the header fails the receiver's check; nothing consumed
  BodyRefused,    // decode: the frame was consumed but its body refused (see BodyFault)
  Unhandled,      // decode: message type 4 or 0x84; frame consumed
  BadType,        // encode: a message type that is not sent
  TooLong,        // encode: a message that no receiver accepts
  AreaTooSmall,   // the caller's area cannot hold the result; nothing touched
  NoRandom,       // encode: the system's random source failed
  OutOfStep,      // Connection: the two ends' key blocks have parted; the link is dead
  WrongState,     // Connection: not a step of the exchange at this point
};
std::string_view ToString(Status status) noexcept;

// Why a body was refused, as far as the receiver can tell.
enum class BodyFault {
  None,
  Lengths,         // body size or length fields do not agree
  LengthPrefix,    // kind 3: the 4-byte length prefix does not fit the body
  Checksum,        // body checksum: a wrong key, a key out of step, or damage
  Decompression,   // the data expand to a length other than the header's
  PayloadTooLong,  // the payload does not fit the receiver's area (connect records: 4095)
  NoCipher,        // C exports only: cipher kinds 1-3 before ZUNQ_Init
};
std::string_view ToString(BodyFault fault) noexcept;

// The receiver's header rules, in the order it applies them.
enum class HeaderFault {
  None,
  Checksum,                  // bytes 14-15 are not the CRC-16 of bytes 0-13
  Type,                      // byte 0 not 1-4 or 0x81-0x84
  Flags,                     // byte 1 has a bit other than 0x01 and 0x08
  Reserved,                  // byte 2 above 1
  Compression,               // byte 5 above 1
  UncompressedLength,        // above 8192
  StoredLength,              // above 16384
  LengthsDisagree,           // one length zero and the other not
  CipherKind,                // byte 4 above 4
};
std::string_view ToString(HeaderFault fault) noexcept;

// The 16 header bytes, read out. Nothing here is checked.
struct HeaderFields {
  std::uint8_t type = 0;
  std::uint8_t flags = 0;
  std::uint8_t reserved = 0;
  std::uint8_t marker = 0;
  std::uint8_t cipherKind = 0;
  std::uint8_t compression = 0;
  std::uint16_t uncompressedLength = 0;
  std::uint16_t storedLength = 0;
  std::uint32_t mask = 0;
  std::uint16_t checksum = 0;          // as it arrived
  std::uint16_t computedChecksum = 0;  // CRC-16 of bytes 0-13
  int modeWord() const noexcept { return 1000 + (cipherKind | compression << 8); }
};

// header: at least 16 bytes (else all fields zero).
HeaderFields ReadHeader(std::span<const std::uint8_t> header) noexcept;
// The first rule the header breaks; HeaderFault::Checksum for fewer than 16 bytes.
HeaderFault CheckHeader(std::span<const std::uint8_t> header) noexcept;
// 16 + the stored length, padded to 8 under kinds 1-3 (at most 65552); 0 below 16 bytes.
std::size_t FrameLength(std::span<const std::uint8_t> header) noexcept;
// CRC-16/XMODEM, the checksum of both header and body.
std::uint16_t Crc16(std::span<const std::uint8_t> data) noexcept;

// The built-in key block of the default-key exchange (a build setting), working form.
const KeyBlock& DefaultKeyBlock() noexcept;
// Stored form <-> working form.
KeyBlock ToWorkingForm(const KeyBlock& stored) noexcept;
KeyBlock ToStoredForm(const KeyBlock& working) noexcept;

// The connect request's items (ConnectRecord, 428 bytes). Texts longer than their item
// are cut to it: text1 and text2 30 characters, moduleName 20, text6 22, text7 and
// text8 20.
struct ConnectRequest {
  std::string text1;
  std::string text2;
  std::string moduleName;
  std::int32_t number4 = 0;
  std::int32_t number5 = 0;
  std::string text6;
  std::string text7;
  std::string text8;
  int modeWord = 0;  // decoded: the sender's ModeWord (modeDelta + 1000)
};

// The connect reply's items (ConnectReplyRecord, 66 bytes). text3 holds up to 2
// characters, text4 to text6 up to 8.
struct ConnectReply {
  std::uint8_t number1 = 0;
  char letter2 = ' ';
  std::string text3;
  std::string text4;
  std::string text5;
  std::string text6;
  KeyBlock keyBlock{};  // working form, as the record carries it
  int modeWord = 0;     // decoded: the sender's ModeWord
};

// The record's items from a received payload (shorter payloads read as zero-filled).
ConnectRequest ParseConnectRequest(std::span<const std::uint8_t> record);
ConnectReply ParseConnectReply(std::span<const std::uint8_t> record);
// The printed forms "CONNECT|%s|%s|%s|%s|%s|" and "CONNECT|%c|%s|%d|".
std::string PrintConnectRequest(const ConnectRequest& request);
std::string PrintConnectReply(const ConnectReply& reply);

struct EncodeResult {
  Status status;
  std::size_t size;  // packet bytes written (Ok only)
};

struct DecodeResult {
  Status status;
  std::size_t consumed;  // the frame length once the header has passed, else 0
  std::size_t textSize;  // bytes delivered to the text area, without the zero byte
  int mode;              // connect messages: the sender's ModeWord; others: the header's
  std::uint32_t mask;    // from the header, once 16 bytes are there
  std::uint8_t type;     // from the header, once 16 bytes are there
  BodyFault bodyFault = BodyFault::None;  // BodyRefused: why
  HeaderFault headerFault = HeaderFault::None;  // HeaderRefused: the rule that failed
};

namespace detail {
struct CodecWork;
struct CodecWorkDeleter {
  void operator()(CodecWork* work) const noexcept;
};
}  // namespace detail

// A codec context: the compressor's dictionary, the scratch and decode areas, and a
// random pool of its own. Make one per thread. Encode and Decode allocate nothing.
class Codec {
 public:
  Codec();  // throws std::bad_alloc when its work memory cannot be had
  Codec(Codec&&) noexcept = default;
  Codec& operator=(Codec&&) noexcept = default;
  Codec(const Codec&) = delete;
  Codec& operator=(const Codec&) = delete;
  ~Codec() = default;

  // Packet bytes that Encode needs for this message (its exact upper bound).
  static std::size_t PacketRoom(int modeWord, std::uint8_t type, std::size_t textSize) noexcept;

  // The packet ZUNQ_Encode makes from the same arguments: text is the payload for the
  // text types, the "CONNECT|..." or "CONNRSP|..." text for the connect types, and not
  // read for the empty types. key changes as under ZUNQ_Encode. Results: Ok; BadType;
  // TooLong for a message that no receiver accepts (2 + key prefix + payload > 8192);
  // AreaTooSmall when packet is shorter than PacketRoom (nothing written anywhere);
  // NoRandom.
  EncodeResult Encode(int modeWord, std::uint32_t mask, std::uint8_t type, KeyBlock& key,
                      std::string_view text, std::span<std::uint8_t> packet) noexcept;

  // Connect messages from typed items. The working key of the message is key as it
  // stands (connect messages take the stored bytes as their working key, as the
  // exports do); key changes as under ZUNQ_Encode. The reply carries key itself.
  EncodeResult EncodeConnect(int modeWord, std::uint32_t mask, const ConnectRequest& request,
                             KeyBlock& key, std::span<std::uint8_t> packet) noexcept;
  EncodeResult EncodeConnectReply(int modeWord, std::uint32_t mask, const ConnectReply& reply,
                                  KeyBlock& key, std::span<std::uint8_t> packet) noexcept;

  // Frames and decodes the front of received as ZUNQ_Decode does (deciphering it in
  // place). The text area receives the payload and a zero byte, or for connect
  // messages the printed connect text. AreaTooSmall when text cannot hold what this
  // header would deliver: nothing deciphered or consumed, key unchanged.
  DecodeResult Decode(KeyBlock& key, std::span<std::uint8_t> received,
                      std::span<char> text) noexcept;

  // As Decode, but a connect message delivers its raw record (for ParseConnectRequest
  // and ParseConnectReply) instead of the printed text, with the same key changes.
  DecodeResult DecodePayload(KeyBlock& key, std::span<std::uint8_t> received,
                             std::span<std::uint8_t> payload) noexcept;

 private:
  std::unique_ptr<detail::CodecWork, detail::CodecWorkDeleter> work_;
};

// One stream's receive side. Append what the socket gave; take whole frames, or
// decoded messages through a Codec, one by one. Its buffer holds at most two of the
// largest frames a header may pass, and a header is checked as soon as its 16 bytes
// are there, so nothing grows with what a peer claims.
class FrameReader {
 public:
  static constexpr std::size_t kCapacity = 2 * kMaxAcceptedFrame;

  FrameReader();
  FrameReader(FrameReader&&) noexcept = default;
  FrameReader& operator=(FrameReader&&) noexcept = default;

  // Free room at the end of the buffer, for a socket to read straight into; then
  // Commit the bytes written there. Empty while the buffer is full of whole frames.
  // The area stays valid, and Commit counts the bytes in it, whatever is taken from the
  // reader in between (NextFrame, Decode, DecodePayload, Resync): taking frames never
  // moves the buffer. Only the next WritableArea or Append may move it, so commit an
  // area before asking for another.
  std::span<std::uint8_t> WritableArea() noexcept;
  void Commit(std::size_t bytes) noexcept;
  // Copies as many of bytes as fit; returns how many were taken. Take frames and
  // append the rest.
  std::size_t Append(std::span<const std::uint8_t> bytes) noexcept;

  struct Frame {
    Status status;  // Ok, NeedHeader, Incomplete or HeaderRefused
    std::span<std::uint8_t> bytes;  // Ok: the whole frame, valid until the next call
    HeaderFault headerFault = HeaderFault::None;
  };
  // The next whole frame, its header checked. After HeaderRefused the stream cannot be
  // framed any further: every later call says so again.
  Frame NextFrame() noexcept;

  // The next message through codec: Ok, BodyRefused and Unhandled consume the frame;
  // NeedHeader and Incomplete mean wait for more; HeaderRefused means broken for good.
  DecodeResult Decode(Codec& codec, KeyBlock& key, std::span<char> text) noexcept;
  DecodeResult DecodePayload(Codec& codec, KeyBlock& key, std::span<std::uint8_t> payload) noexcept;

  // The bytes received and not yet taken, for a look at the next header.
  std::span<const std::uint8_t> Peek() const noexcept { return {buffer_.get() + begin_, end_ - begin_}; }
  bool Broken() const noexcept { return broken_; }
  std::size_t Buffered() const noexcept { return end_ - begin_; }
  // Skips to the next offset whose 16 bytes pass the header check (or keeps the last
  // 15 bytes when none does) and clears Broken. Returns the bytes skipped.
  std::size_t Resync() noexcept;

 private:
  std::span<std::uint8_t> Pending() noexcept;
  void Consume(std::size_t bytes) noexcept;
  void Compact() noexcept;
  template <typename Area, typename Run>
  DecodeResult DecodeNext(Area area, Run run) noexcept;

  std::unique_ptr<std::uint8_t[]> buffer_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  bool broken_ = false;
};

enum class Role { Client, Server };

// One end of one link. It holds the key block, the ModeWord and the role, builds the
// connect request and reply from typed items, and runs the exchange only in the two
// flows that keep both ends in step:
//   - shared key: both ends start from the same key block (first byte not zero);
//   - default key: the client starts from the built-in default block, the server from
//     a zero block.
// Text messages go both ways after the exchange; each one must be decoded by the other
// end before the next is sent the other way (cipher kind 1 rolls one key for both
// directions). A body refused under cipher kind 1 leaves the ends apart for good:
// Receive reports OutOfStep, and so does every later call.
class Connection {
 public:
  enum class State { Opening, Open, Parted };

  // Default-key exchange.
  static Connection Client(int modeWord);
  static Connection Server(int modeWord);
  // Shared key (stored form). A block whose first byte is zero cannot be shared: the
  // server would take the default block in its place. Such a connection starts Parted.
  static Connection Client(int modeWord, const KeyBlock& shared);
  static Connection Server(int modeWord, const KeyBlock& shared);

  Role role() const noexcept { return role_; }
  int modeWord() const noexcept { return modeWord_; }
  State state() const noexcept { return state_; }
  const KeyBlock& keyBlock() const noexcept { return key_; }

  // Client, Opening: the connect request under the connection's ModeWord.
  EncodeResult SendRequest(Codec& codec, const ConnectRequest& request,
                           std::span<std::uint8_t> packet, std::uint32_t mask = 0) noexcept;
  // Server, after Receive delivered the request: the reply; the connection is Open.
  EncodeResult SendReply(Codec& codec, const ConnectReply& reply, std::span<std::uint8_t> packet,
                         std::uint32_t mask = 0) noexcept;
  // Open: a text message (MSG_TEXT from a client, MSG_TEXT_REPLY from a server). An
  // empty text goes as the header-only packet.
  EncodeResult Send(Codec& codec, std::string_view text, std::span<std::uint8_t> packet,
                    std::uint32_t mask = 0) noexcept;
  static std::size_t PacketRoom(int modeWord, std::size_t textSize) noexcept;

  struct Received {
    DecodeResult result{};
    ConnectRequest request;  // server: the request, when result.type is MSG_CONNECT
    ConnectReply reply;      // client: the reply, when result.type is MSG_CONNECT_REPLY
  };
  // The next message from reader. Text messages land in text. Status: Ok; NeedHeader
  // or Incomplete (wait); HeaderRefused (stream broken); BodyRefused (message lost,
  // link still in step); OutOfStep (link dead); WrongState (a message that does not
  // belong here, consumed); AreaTooSmall.
  Received Receive(Codec& codec, FrameReader& reader, std::span<char> text);

 private:
  Connection(Role role, int modeWord, const KeyBlock& key, State state) noexcept
      : role_(role), modeWord_(modeWord), key_(key), state_(state) {}
  bool Expects(std::uint8_t type) const noexcept;
  Received Decoded(Codec& codec, FrameReader& reader, std::span<char> text, std::uint8_t type);

  Role role_;
  int modeWord_;
  KeyBlock key_;
  State state_;
  bool requestSeen_ = false;
};

}  // namespace zunq
