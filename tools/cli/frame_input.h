// What the tool reads from packets by itself, without a key: the frames of a received
// stream as it arrives, the reasons a header is refused, and the names of types and
// results. The wire's rules and its framing are the library's (zunq/wire.hpp and
// zunq::FrameReader); this file only reads a stream into a reader and words what the
// library found.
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
using zunq::IsConnectType;
using zunq::kHeaderSize;
using zunq::ReadHeader;

// The first rule of the receiver's header check that the header (at least 16 bytes)
// breaks, with the values that break it, or nothing when it passes.
std::optional<std::string> HeaderFaultReason(std::span<const std::uint8_t> header);

// "text", "connect-reply", ... for the six types that are sent; "type-4" and the like
// for the rest.
std::string MessageTypeName(std::uint8_t type);
// The type for a name of MessageTypeName's six, or nothing.
std::optional<std::uint8_t> MessageTypeByName(const std::string& name);

class ByteSource;

// A received stream read into a zunq::FrameReader as its bytes arrive, which frames
// it: a header is checked as soon as its 16 bytes are there, so memory stays bounded
// whatever a damaged header claims. This adds the stream's offsets and its end.
class FrameInput {
 public:
  explicit FrameInput(ByteSource& source) noexcept : source_(source) {}

  enum class Event {
    Frame,          // frame: one whole frame whose header passes
    RefusedHeader,  // bytes: the 16 header bytes that fail the check
    Incomplete,     // bytes: what the stream ends with, short of a frame
    End,            // the stream ended after a whole frame
  };
  struct Next {
    Event event;
    std::span<const std::uint8_t> bytes;  // valid until the next call
    std::uint64_t offset;                 // of bytes in the stream
    zunq::CheckedFrame frame = {};  // Frame: bytes, checked, for Codec::Decode (in place)
  };
  // Reads until one of the events. The frame handed out comes again until
  // ConsumeFrame; after RefusedHeader the same event comes again until Resync.
  Next Advance();
  // Drops the frame that the last Advance handed out.
  void ConsumeFrame() noexcept;
  // After RefusedHeader: drops bytes up to the next offset whose 16 bytes pass the
  // header check, or to the end of the stream. Returns how many were dropped.
  std::uint64_t Resync();
  std::uint64_t offset() const noexcept { return offset_; }

 private:
  bool ReadMore();  // false at the end of the stream

  ByteSource& source_;
  zunq::FrameReader reader_;
  zunq::CheckedFrame held_;  // the frame handed out, until it is consumed
  std::uint64_t offset_ = 0;
  bool ended_ = false;
};

// A short phrase for each negative result of the two calls.
const char* EncodeResultMeaning(zunq::Status status) noexcept;
const char* DecodeResultMeaning(zunq::Status status) noexcept;

}  // namespace zunq_tool
