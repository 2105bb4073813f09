// What the tool reads from packets by itself, without a key: the frame headers of a
// stream as it arrives, the reasons a header is refused, and the names of types and
// results. The header rules themselves are the library's (zunq/codec.hpp).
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
#include <vector>

#include "zunq/codec.hpp"

namespace zunq_tool {

using zunq::Crc16;
using zunq::FrameLength;
using zunq::HeaderFields;
using zunq::kHeaderSize;
using zunq::ReadHeader;

// The first rule of the receiver's header check that the header (at least 16 bytes)
// breaks, with the values that break it, or nothing when it passes.
std::optional<std::string> HeaderFault(std::span<const std::uint8_t> header);

// "text", "connect-reply", ... for the six types that are sent; "type-4" and the like
// for the rest.
std::string MessageTypeName(std::uint8_t type);
// The type for a name of MessageTypeName's six, or nothing.
std::optional<std::uint8_t> MessageTypeByName(const std::string& name);

bool IsConnectType(std::uint8_t type) noexcept;

class ByteSource;

// Frames a received stream as its bytes arrive. A header is checked as soon as its 16
// bytes are there, so the buffer never holds more than the largest frame whose header
// passes and one read: memory stays bounded whatever a damaged header claims.
class StreamFramer {
 public:
  explicit StreamFramer(ByteSource& source);

  enum class Event {
    kFrame,          // bytes: one whole frame whose header passes
    kRefusedHeader,  // bytes: the 16 header bytes that fail the check
    kIncomplete,     // bytes: what the stream ends with, short of a frame
    kEnd,            // the stream ended after a whole frame
  };
  struct Next {
    Event event;
    std::span<std::uint8_t> bytes;  // valid until the next call; frames may be changed in place
    std::uint64_t offset;           // of bytes in the stream
  };
  // Reads until one of the events. After kRefusedHeader the same event comes again
  // until Resync.
  Next Advance();
  // Drops the frame that the last Advance handed out.
  void ConsumeFrame();
  // After kRefusedHeader: drops bytes up to the next offset whose 16 bytes pass the
  // header check, or to the end of the stream. Returns how many were dropped.
  std::uint64_t Resync();
  std::uint64_t offset() const noexcept { return offset_; }

 private:
  std::size_t Available() const noexcept { return end_ - begin_; }
  bool ReadMore();  // false at the end of the stream
  void Drop(std::size_t bytes) noexcept;

  ByteSource& source_;
  std::vector<std::uint8_t> buffer_;
  std::size_t begin_ = 0, end_ = 0;
  std::size_t frame_ = 0;  // length of the frame handed out, until it is consumed
  std::uint64_t offset_ = 0;
  bool ended_ = false;
};

// A short phrase for each negative result of the two calls.
const char* EncodeResultMeaning(int result) noexcept;
const char* DecodeResultMeaning(int result) noexcept;

}  // namespace zunq_tool
