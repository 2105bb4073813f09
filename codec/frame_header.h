// The 16-byte frame header that begins every packet.
//
//  offset size field               sender writes               receiver admits
//   0      1   message type        the type of ZUNQ_Encode     1..4, 0x81..0x84
//   1      1   flags               0x09                        only bits 0x01, 0x08
//   2      1   reserved flag       0x00                        0 or 1
//   3      1   marker              0x01                        anything
//   4      1   cipher kind         bits 0..7 of ModeWord-1000  0..4
//   5      1   compression flag    bits 8..15 of ModeWord-1000 0 or 1
//   6      2   uncompressed length 2 + key prefix + payload    <= 8192
//   8      2   stored length       body length after compression (kind 3: 4 + padded)
//                                                              <= 16384; 0 iff byte 6..7 is 0
//  10      4   mask                the mask of ZUNQ_Encode     anything
//  14      2   header checksum     CRC-16 of bytes 0..13, most significant byte first
//
// Multi-byte fields are little-endian, the checksum big-endian.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "common/byte_order.h"
#include "common/wire.h"
#include "zunq/codec.hpp"

namespace zunq {

namespace header_offset {
inline constexpr int kType = 0;
inline constexpr int kFlags = 1;
inline constexpr int kReserved = 2;
inline constexpr int kMarker = 3;
inline constexpr int kCipherKind = 4;
inline constexpr int kCompression = 5;
inline constexpr int kUncompressedLength = 6;
inline constexpr int kStoredLength = 8;
inline constexpr int kMask = 10;
inline constexpr int kChecksum = 14;
}  // namespace header_offset

// A header as 16 wire bytes, with named access to its fields.
struct FrameHeader {
  std::array<std::uint8_t, kHeaderSize> bytes{};

  std::uint8_t type() const noexcept { return bytes[header_offset::kType]; }
  std::uint8_t cipherKind() const noexcept { return bytes[header_offset::kCipherKind]; }
  std::uint8_t compression() const noexcept { return bytes[header_offset::kCompression]; }
  void SetCompression(std::uint8_t flag) noexcept { bytes[header_offset::kCompression] = flag; }
  std::uint16_t uncompressedLength() const noexcept {
    return LoadLe16(&bytes[header_offset::kUncompressedLength]);
  }
  void SetUncompressedLength(std::uint16_t v) noexcept {
    StoreLe16(&bytes[header_offset::kUncompressedLength], v);
  }
  std::uint16_t storedLength() const noexcept { return LoadLe16(&bytes[header_offset::kStoredLength]); }
  void SetStoredLength(std::uint16_t v) noexcept { StoreLe16(&bytes[header_offset::kStoredLength], v); }
  std::uint32_t mask() const noexcept { return LoadLe32(&bytes[header_offset::kMask]); }
};

// Bytes 0..5 and 10..13 filled, lengths and checksum zero. No argument is checked:
// whatever the receiver does not admit goes out as given.
FrameHeader BuildFrameHeader(std::uint8_t type, int modeWord, std::uint32_t mask) noexcept;

// Writes CRC-16 of bytes 0..13 into bytes 14..15 (most significant byte first).
void SealFrameHeader(FrameHeader& header) noexcept;

// Kinds 1..3 round up to a multiple of 8; every other kind keeps the length.
constexpr int PaddedLength(std::uint8_t kind, int length) noexcept {
  return IsEnciphered(kind) ? length + ((8 - length % 8) % 8) : length;
}

// The next-key prefix at the front of a body's data: 8 bytes under kind 1.
constexpr int KeyPrefixSize(std::uint8_t kind) noexcept {
  return kind == ToByte(CipherKind::RollingKey) ? kNextKeySize : 0;
}

// The forms of zunq/wire.hpp's FrameLength, CheckHeader and HeaderPasses for a header
// known to be whole: header points at 16 readable bytes.

// 16 + PaddedLength(byte 4, bytes 8..9) of a header as it stands, unchecked: at most
// 65552.
std::size_t FrameLength(const std::uint8_t* header) noexcept;

// The first of the receiver's rules of the table above that the header breaks, in the
// order it applies them (HeaderFault::None when it passes).
HeaderFault CheckHeader(const std::uint8_t* header) noexcept;

inline bool HeaderPasses(const std::uint8_t* header) noexcept {
  return CheckHeader(header) == HeaderFault::None;
}

// 1..4 and their replies 0x81..0x84 (the same types with bit 7 set).
constexpr bool IsAdmittedType(std::uint8_t type) noexcept {
  const int request = type & 0x7F;
  return request >= 1 && request <= 4;
}

// Whether the header's single bytes could pass (type, flags, reserved, compression,
// cipher kind): a few compares, which turn away almost every offset of a damaged stream
// before its CRC-16 has to be worked out. It is no check of its own: a header it lets
// through still goes through CheckHeader.
inline bool HeaderBytesMayPass(const std::uint8_t* header) noexcept {
  return IsAdmittedType(header[header_offset::kType]) && (header[header_offset::kFlags] & kRefusedFlags) == 0 && header[header_offset::kReserved] <= 1 &&
         header[header_offset::kCompression] <= 1 && header[header_offset::kCipherKind] <= ToByte(CipherKind::Admitted);
}

// The header checks that this thread has made, in every form of CheckHeader: the hook by
// which the tests count that each receive path checks a header once. A count of the
// thread's own, so it costs no synchronisation and shares nothing.
std::uint64_t HeaderChecksOnThisThread() noexcept;

namespace detail {
// The library's side of CheckedFrame: the reader makes them once a header has passed,
// the decodes take the frame's bytes to decipher in place.
struct FrameAccess {
  static CheckedFrame Checked(std::span<std::uint8_t> frame) noexcept { return CheckedFrame(frame); }
  static std::span<std::uint8_t> Bytes(const CheckedFrame& frame) noexcept { return frame.bytes_; }
};
}  // namespace detail

}  // namespace zunq
