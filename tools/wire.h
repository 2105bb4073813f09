// What the tool reads from packets by itself, without a key: the 16-byte frame header,
// the frame length it implies, the header check, and the names of types and results.
//
// Frame header (multi-byte numbers little-endian, the checksum big-endian):
//   0  message type            1, 2, 3, 4, 0x81..0x84 admitted
//   1  flags                   sent as 0x09; only bits 0x01 and 0x08 admitted
//   2  reserved flag           0 or 1
//   3  marker                  sent as 0x01; not checked
//   4  cipher kind             0..4
//   5  compression flag        0 or 1
//   6  uncompressed length     at most 8192
//   8  stored length           at most 16384; 0 exactly when the uncompressed length is 0
//  10  mask                    not checked
//  14  header checksum         CRC-16/XMODEM of bytes 0..13
// The frame is the header and a body of the stored length, rounded up to a multiple of
// 8 under cipher kinds 1 to 3.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace zunq_tool {

inline constexpr std::size_t kHeaderBytes = 16;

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
  std::uint16_t storedChecksum = 0;    // bytes 14..15 as they arrived
  std::uint16_t computedChecksum = 0;  // CRC-16 of bytes 0..13

  // 16 + the stored length, padded to 8 under cipher kinds 1..3; at most 65552.
  std::size_t frameLength() const noexcept;
  // The ModeWord that bytes 4 and 5 stand for.
  int modeWord() const noexcept { return 1000 + (cipherKind | compression << 8); }
};

// CRC-16/XMODEM: polynomial 0x1021, initial value 0, no reflection, no final XOR.
std::uint16_t Crc16(std::span<const std::uint8_t> data) noexcept;

// header holds at least 16 bytes.
HeaderFields ReadHeader(std::span<const std::uint8_t> header) noexcept;

// The first rule of the receiver's header check that the header breaks, in the
// receiver's order, or nothing when it passes.
std::optional<std::string> HeaderFault(const HeaderFields& header);

// "text", "connect-reply", ... for the six types that are sent; "type-4" and the like
// for the rest.
std::string MessageTypeName(std::uint8_t type);
// The type for a name of MessageTypeName's six, or nothing.
std::optional<std::uint8_t> MessageTypeByName(const std::string& name);

bool IsConnectType(std::uint8_t type) noexcept;

// A short phrase for each negative result of the two calls.
const char* EncodeResultMeaning(int result) noexcept;
const char* DecodeResultMeaning(int result) noexcept;

}  // namespace zunq_tool
