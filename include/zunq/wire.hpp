// ZUNQEncode64 wire vocabulary: message types, cipher kinds, ModeWords, the frame
// header and its check, and the statuses and faults that every C++ call reports.
//
// This is the one place where these rules are named, for the library and for the code
// outside it (the zunq tool, the dissector, the bindings): every limit they check comes
// from here. The fuzz targets' oracle restates the rules on purpose, to check these.
// The C header ZUNQEncode64.h keeps its own macro names (MSG_TEXT, ZUNQ_HEADER_SIZE,
// the integer results): they are the C contract, and the library checks at compile time
// that both say the same.
//
// Frame header (multi-byte numbers little-endian, the checksum big-endian):
//   0  message type            1, 2, 3, 4, 0x81..0x84 admitted
//   1  flags                   sent as 0x09; only bits 0x01 and 0x08 admitted
//   2  reserved flag           sent as 0; 0 or 1 admitted
//   3  marker                  sent as 0x01; not checked
//   4  cipher kind             0..4 admitted (ModeWord - 1000, bits 0..7)
//   5  compression flag        0 or 1 admitted (ModeWord - 1000, bits 8..15)
//   6  uncompressed length     at most 8192
//   8  stored length           at most 16384; 0 exactly when the uncompressed length is 0
//  10  mask                    not checked
//  14  header checksum         CRC-16/XMODEM of bytes 0..13
// The frame is the header and a body of the stored length, rounded up to a multiple of
// 8 under cipher kinds 1 to 3.
#pragma once

// Below C++20 the one error below is all a compiler says: the rest is left out, so
// that no error about std::span hides it.
#if (defined(_MSVC_LANG) ? _MSVC_LANG : __cplusplus) < 202002L
#error "the ZUNQEncode64 C++ API needs C++20 or later (-std=c++20, /std:c++20); C callers include ZUNQEncode64.h"
#else

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace zunq {

// ---- Message types (header byte 0) ----

enum class MessageType : std::uint8_t {
  Connect = 0x01,
  Empty = 0x02,
  Text = 0x03,
  Unhandled = 0x04,  // admitted by the header check, delivered to no one
  ConnectReply = 0x81,
  EmptyReply = 0x82,
  TextReply = 0x83,
  UnhandledReply = 0x84,
};
[[nodiscard]] constexpr std::uint8_t ToByte(MessageType type) noexcept { return static_cast<std::uint8_t>(type); }

// The same as bytes, as the calls take them.
inline constexpr std::uint8_t kMsgConnect = ToByte(MessageType::Connect);
inline constexpr std::uint8_t kMsgEmpty = ToByte(MessageType::Empty);
inline constexpr std::uint8_t kMsgText = ToByte(MessageType::Text);
inline constexpr std::uint8_t kMsgConnectReply = ToByte(MessageType::ConnectReply);
inline constexpr std::uint8_t kMsgEmptyReply = ToByte(MessageType::EmptyReply);
inline constexpr std::uint8_t kMsgTextReply = ToByte(MessageType::TextReply);

[[nodiscard]] constexpr bool IsConnectType(std::uint8_t type) noexcept { return type == kMsgConnect || type == kMsgConnectReply; }
[[nodiscard]] constexpr bool IsTextType(std::uint8_t type) noexcept { return type == kMsgText || type == kMsgTextReply; }
// The header-only and text types: their payload is the caller's bytes.
[[nodiscard]] constexpr bool IsPlainType(std::uint8_t type) noexcept {
  return IsTextType(type) || type == kMsgEmpty || type == kMsgEmptyReply;
}
// The six types a sender makes (Encode refuses every other with Status::BadType).
[[nodiscard]] constexpr bool IsSentType(std::uint8_t type) noexcept { return IsPlainType(type) || IsConnectType(type); }
// Client-to-server types are below 0x80, their replies 0x80 above them.
[[nodiscard]] constexpr bool IsFromClient(std::uint8_t type) noexcept { return type < 0x80; }

// ---- Cipher kinds (header byte 4) ----

enum class CipherKind : std::uint8_t {
  None = 0,
  RollingKey = 1,   // every block under key 0; the next key travels in front of the data
  MaskedKey = 2,    // mask, then every block under key 0
  Interleaved = 3,  // mask, then block j under key j mod 3, behind a 4-byte length prefix
  Admitted = 4,     // admitted by receivers, no transform
};
[[nodiscard]] constexpr std::uint8_t ToByte(CipherKind kind) noexcept { return static_cast<std::uint8_t>(kind); }
[[nodiscard]] constexpr bool IsEnciphered(std::uint8_t kind) noexcept {
  return kind >= ToByte(CipherKind::RollingKey) && kind <= ToByte(CipherKind::Interleaved);
}

// ---- ModeWords ----

// 1000 + cipher kind + 256 * compression flag; the eight that a sender uses are
// 1000..1003 and 1256..1259. It converts to the int that the calls take, so
// ModeWord(2, true) may stand wherever a ModeWord int is asked for.
class ModeWord {
 public:
  static constexpr int kBase = 1000;
  static constexpr int kCompressedStep = 256;

  constexpr explicit ModeWord(int value) noexcept : value_(value) {}
  constexpr ModeWord(int cipherKind, bool compressed) noexcept
      : value_(kBase + cipherKind + (compressed ? kCompressedStep : 0)) {}
  constexpr ModeWord(CipherKind kind, bool compressed) noexcept : ModeWord(ToByte(kind), compressed) {}

  constexpr int value() const noexcept { return value_; }
  constexpr operator int() const noexcept { return value_; }
  constexpr std::uint8_t cipherKind() const noexcept { return static_cast<std::uint8_t>((value_ - kBase) & 0xFF); }
  constexpr bool compressed() const noexcept { return ((value_ - kBase) >> 8 & 0xFF) == 1; }

 private:
  int value_;
};

[[nodiscard]] constexpr int CipherKindOf(int modeWord) noexcept { return ModeWord(modeWord).cipherKind(); }
[[nodiscard]] constexpr bool CompressedOf(int modeWord) noexcept { return ModeWord(modeWord).compressed(); }
[[nodiscard]] constexpr bool IsStandardModeWord(int modeWord) noexcept {
  return (modeWord >= 1000 && modeWord <= 1003) || (modeWord >= 1256 && modeWord <= 1259);
}
// The ten ModeWords whose header bytes a receiver admits: cipher kind 0 to 4 and
// compression flag 0 or 1, with nothing above (1000..1004 and 1256..1260). Encode,
// EncodeBatch and Connection refuse every other with Status::BadModeWord; the C
// exports take any, as they always have.
[[nodiscard]] constexpr bool IsAcceptedModeWord(int modeWord) noexcept {
  return (modeWord >= 1000 && modeWord <= 1004) || (modeWord >= 1256 && modeWord <= 1260);
}
// Connect replies under these ModeWords (cipher kinds 2 and 3) hand the client the key
// block that the reply record carries: 1002, 1003, 1258 and 1259.
[[nodiscard]] constexpr bool InstallsReplyKeyBlock(int modeWord) noexcept {
  const ModeWord m(modeWord);
  return IsStandardModeWord(modeWord) && (m.cipherKind() == ToByte(CipherKind::MaskedKey) ||
                                          m.cipherKind() == ToByte(CipherKind::Interleaved));
}

// ---- Sizes ----

inline constexpr std::size_t kHeaderSize = 16;
inline constexpr std::size_t kMaxPacket = 8224;         // every packet Encode makes fits
inline constexpr std::size_t kTextCapacity = 8191;      // every delivered text fits, with its zero
inline constexpr std::size_t kMaxAcceptedFrame = 16400; // largest frame whose header passes
inline constexpr std::size_t kMaxClaimedFrame = 65552;  // largest frame a header can claim
inline constexpr std::size_t kPrintedRequestRoom = 136; // printed connect request and its zero
inline constexpr std::size_t kPrintedReplyRoom = 24;    // printed connect reply and its zero
inline constexpr std::size_t kConnectRequestSize = 428; // the connect request's record
inline constexpr std::size_t kConnectReplySize = 66;    // the connect reply's record

// The header's length limits, as the check applies them (bytes 6-7 and 8-9).
inline constexpr std::uint16_t kMaxUncompressedLength = 8192;
inline constexpr std::uint16_t kMaxStoredLength = 16384;

// Header bytes that a sender writes as constants.
inline constexpr std::uint8_t kSentFlags = 0x09;
inline constexpr std::uint8_t kSentReserved = 0x00;
inline constexpr std::uint8_t kSentMarker = 0x01;

// Longest text (payload) that a receiver accepts: the uncompressed length less the
// body checksum, and under cipher kind 1 less the 8-digit next key in front of it too.
inline constexpr std::size_t kMaxTextSize = 8190;
inline constexpr std::size_t kMaxRollingKeyTextSize = 8182;
[[nodiscard]] constexpr std::size_t MaxTextSize(int modeWord) noexcept {
  return CipherKindOf(modeWord) == ToByte(CipherKind::RollingKey) ? kMaxRollingKeyTextSize : kMaxTextSize;
}

// ---- Statuses and faults ----

// The values are fixed for good: an enumerator keeps its number, a new one takes the
// next free number at the end, and the number of one retired is never given again.
enum class Status {
  Ok = 0,              // done
  NeedHeader = 1,      // decode: fewer than 16 bytes
  Incomplete = 2,      // decode: the header is there, the frame is not yet whole
  HeaderRefused = 3,   // decode: the header fails the receiver's check; nothing consumed
  BodyRefused = 4,     // decode: the frame was consumed but its body refused (see BodyFault)
  Unhandled = 5,       // decode: message type 4 or 0x84; frame consumed
  BadType = 6,         // encode: a message type that is not sent
  TooLong = 7,         // encode: a message that no receiver accepts
  AreaTooSmall = 8,    // the caller's area cannot hold the result; nothing touched
  NoRandom = 9,        // encode: the system's random source failed
  OutOfStep = 10,      // Connection: the two ends' key blocks have parted; the link is dead
  WrongState = 11,     // Connection: not a step of the exchange at this point
  MovedFrom = 12,      // the object was moved from: it holds nothing and did nothing
  Overlapping = 13,    // two of the call's areas share bytes; nothing touched
  BadModeWord = 14,    // encode: a ModeWord no receiver accepts (see IsAcceptedModeWord)
};
[[nodiscard]] std::string_view ToString(Status status) noexcept;

// Why a body was refused, as far as the receiver can tell. Values fixed as Status's.
enum class BodyFault {
  None = 0,
  Lengths = 1,               // body size or length fields do not agree
  LengthPrefix = 2,          // kind 3: the 4-byte length prefix does not fit the body
  Checksum = 3,              // body checksum: a wrong key, a key out of step, or damage
  Decompression = 4,         // the data expand to a length other than the header's
  PayloadTooLong = 5,        // the payload does not fit the receiver's area (connect records: 4095)
  NoCipher = 6,              // C exports only: cipher kinds 1-3 before ZUNQ_Init
};
[[nodiscard]] std::string_view ToString(BodyFault fault) noexcept;

// The receiver's header rules, in the order it applies them. Values fixed as Status's.
enum class HeaderFault {
  None = 0,
  Checksum = 1,              // bytes 14-15 are not the CRC-16 of bytes 0-13
  Type = 2,                  // byte 0 not 1-4 or 0x81-0x84
  Flags = 3,                 // byte 1 has a bit other than 0x01 and 0x08
  Reserved = 4,              // byte 2 above 1
  Compression = 5,           // byte 5 above 1
  UncompressedLength = 6,    // above 8192
  StoredLength = 7,          // above 16384
  LengthsDisagree = 8,       // one length zero and the other not
  CipherKind = 9,            // byte 4 above 4
};
[[nodiscard]] std::string_view ToString(HeaderFault fault) noexcept;

// ---- The header ----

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
  int modeWord() const noexcept { return ModeWord::kBase + (cipherKind | compression << 8); }
  // The header as a sender writes it: flags, reserved flag and marker as sent.
  bool AsSent() const noexcept {
    return flags == kSentFlags && reserved == kSentReserved && marker == kSentMarker;
  }
};

// header: at least 16 bytes (else all fields zero).
[[nodiscard]] HeaderFields ReadHeader(std::span<const std::uint8_t> header) noexcept;
// The first rule the header breaks (HeaderFault::None when it passes);
// HeaderFault::Checksum for fewer than 16 bytes.
[[nodiscard]] HeaderFault CheckHeader(std::span<const std::uint8_t> header) noexcept;
// CheckHeader(header) == HeaderFault::None.
[[nodiscard]] bool HeaderPasses(std::span<const std::uint8_t> header) noexcept;
// 16 + the stored length, padded to 8 under kinds 1-3 (at most 65552); 0 below 16 bytes.
[[nodiscard]] std::size_t FrameLength(std::span<const std::uint8_t> header) noexcept;
// CRC-16/XMODEM, the checksum of both header and body.
[[nodiscard]] std::uint16_t Crc16(std::span<const std::uint8_t> data) noexcept;

}  // namespace zunq

#endif  // C++20
