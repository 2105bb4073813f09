// zunq::FrameReader: one stream's received bytes, framed one frame at a time.
//
// The buffer holds two of the largest frames whose header passes. A header is checked
// as soon as its 16 bytes are there, so a frame in the buffer is never longer than
// 16400 bytes; whatever a peer claims, the reader keeps at most kCapacity bytes.
#include <cstring>

#include "codec/frame_header.h"
#include "zunq/codec.hpp"

namespace zunq {

static_assert(FrameReader::kCapacity <= kMaxClaimedFrame);

FrameReader::FrameReader() : buffer_(new std::uint8_t[kCapacity]) {}

// The moved-from reader is left with no buffer and no bytes, so that no call of it
// reaches memory.
FrameReader::FrameReader(FrameReader&& other) noexcept
    : buffer_(std::move(other.buffer_)), begin_(other.begin_), end_(other.end_), broken_(other.broken_) {
  other.begin_ = other.end_ = 0;
  other.broken_ = false;
}

FrameReader& FrameReader::operator=(FrameReader&& other) noexcept {
  if (this == &other) return *this;
  buffer_ = std::move(other.buffer_);
  begin_ = other.begin_;
  end_ = other.end_;
  broken_ = other.broken_;
  other.begin_ = other.end_ = 0;
  other.broken_ = false;
  return *this;
}

bool FrameReader::Overlaps(const void* area, std::size_t size) const noexcept {
  if (!buffer_ || size == 0) return false;
  const auto a = reinterpret_cast<std::uintptr_t>(area), b = reinterpret_cast<std::uintptr_t>(buffer_.get());
  return a < b + kCapacity && b < a + size;
}

std::span<std::uint8_t> FrameReader::PendingArea() noexcept {
  return buffer_ ? std::span<std::uint8_t>(buffer_.get() + begin_, end_ - begin_) : std::span<std::uint8_t>();
}

// Taking bytes moves only the front mark: the end, and with it an area that
// WritableArea handed out, stays where it is until that area is committed.
void FrameReader::Consume(std::size_t bytes) noexcept { begin_ += bytes; }

// Moves the pending bytes to the front so that the free room is all at the end. Only
// WritableArea and Append call it, before they hand out or fill the room.
void FrameReader::Compact() noexcept {
  if (begin_ == 0) return;
  if (begin_ < end_) std::memmove(buffer_.get(), buffer_.get() + begin_, end_ - begin_);
  end_ -= begin_;
  begin_ = 0;
}

std::span<std::uint8_t> FrameReader::WritableArea() noexcept {
  if (!buffer_) return {};
  if (begin_ == end_ || kCapacity - end_ < kMaxAcceptedFrame) Compact();
  return {buffer_.get() + end_, kCapacity - end_};
}

void FrameReader::Commit(std::size_t bytes) noexcept {
  if (buffer_) end_ += std::min(bytes, kCapacity - end_);
}

std::size_t FrameReader::Append(std::span<const std::uint8_t> bytes) noexcept {
  if (Overlaps(bytes.data(), bytes.size())) return 0;  // its own bytes: already there
  const std::span<std::uint8_t> room = WritableArea();
  const std::size_t taken = std::min(room.size(), bytes.size());
  if (taken == 0) return 0;  // an empty span may hold no pointer at all, which memcpy must not get
  std::memcpy(room.data(), bytes.data(), taken);
  end_ += taken;
  return taken;
}

FrameReader::Frame FrameReader::NextFrame() noexcept {
  if (!buffer_) return {Status::MovedFrom, {}};
  const std::span<std::uint8_t> pending = PendingArea();
  if (broken_) return {Status::HeaderRefused, {}, CheckHeader(pending)};
  if (pending.size() < kHeaderSize) return {Status::NeedHeader, {}};
  const HeaderFault fault = CheckHeader(pending);
  if (fault != HeaderFault::None) {
    broken_ = true;
    return {Status::HeaderRefused, {}, fault};
  }
  const std::size_t length = FrameLength(pending);
  if (pending.size() < length) return {Status::Incomplete, {}};
  Consume(length);
  return {Status::Ok, pending.first(length)};
}

namespace {

DecodeResult FromFrame(const FrameReader::Frame& frame) noexcept {
  DecodeResult r{frame.status, 0, 0, 0, 0, 0};
  r.headerFault = frame.headerFault;
  return r;
}

}  // namespace

// The frame stays in the buffer until the decode is done with it: Consume only moves
// the front mark, and nothing is appended in between. A decode that cannot deliver
// into the caller's area leaves the frame pending.
template <typename Area, typename Run>
DecodeResult FrameReader::DecodeNext(Area area, Run run) noexcept {
  if (Overlaps(area.data(), area.size_bytes())) {
    DecodeResult r{Status::Overlapping, 0, 0, 0, 0, 0};
    return r;
  }
  const std::size_t begin = begin_;
  const Frame frame = NextFrame();
  if (frame.status != Status::Ok) return FromFrame(frame);
  const DecodeResult r = run(frame.bytes, area);
  if (r.status == Status::AreaTooSmall) begin_ = begin;
  return r;
}

DecodeResult FrameReader::Decode(Codec& codec, KeyBlock& key, std::span<char> text) noexcept {
  return DecodeNext(text, [&](std::span<std::uint8_t> frame, std::span<char> area) noexcept {
    return codec.Decode(key, frame, area);
  });
}

DecodeResult FrameReader::DecodePayload(Codec& codec, KeyBlock& key, std::span<std::uint8_t> payload) noexcept {
  return DecodeNext(payload, [&](std::span<std::uint8_t> frame, std::span<std::uint8_t> area) noexcept {
    return codec.DecodePayload(key, frame, area);
  });
}

std::size_t FrameReader::Resync() noexcept {
  const std::span<std::uint8_t> pending = PendingArea();
  std::size_t skip = 0;
  while (skip + kHeaderSize <= pending.size() && !HeaderPasses(pending.subspan(skip))) ++skip;
  // No header starts in the last 15 bytes yet; they may begin one once more arrive.
  Consume(skip);
  broken_ = false;
  return skip;
}

}  // namespace zunq
