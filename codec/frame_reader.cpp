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
    : buffer_(std::move(other.buffer_)),
      begin_(other.begin_),
      end_(other.end_),
      checkedLength_(other.checkedLength_),
      refusal_(other.refusal_) {
  other.begin_ = other.end_ = other.checkedLength_ = 0;
  other.refusal_ = HeaderFault::None;
}

FrameReader& FrameReader::operator=(FrameReader&& other) noexcept {
  if (this == &other) return *this;
  buffer_ = std::move(other.buffer_);
  begin_ = other.begin_;
  end_ = other.end_;
  checkedLength_ = other.checkedLength_;
  refusal_ = other.refusal_;
  other.begin_ = other.end_ = other.checkedLength_ = 0;
  other.refusal_ = HeaderFault::None;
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
// WritableArea handed out, stays where it is until that area is committed. Behind the
// bytes taken, the next frame's header is yet to be checked.
void FrameReader::Consume(std::size_t bytes) noexcept {
  if (bytes == 0) return;
  begin_ += bytes;
  checkedLength_ = 0;
}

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

// The verdict on the front header is kept (checkedLength_, refusal_) until the frame is
// taken or the stream resynced: compacting moves the bytes but never changes them.
FrameReader::Frame FrameReader::Front() noexcept {
  if (!buffer_) return {Status::MovedFrom, {}};
  if (refusal_ != HeaderFault::None) return {Status::HeaderRefused, {}, refusal_};
  const std::span<std::uint8_t> pending = PendingArea();
  if (checkedLength_ == 0) {
    if (pending.size() < kHeaderSize) return {Status::NeedHeader, {}};
    refusal_ = CheckHeader(pending.data());
    if (refusal_ != HeaderFault::None) return {Status::HeaderRefused, {}, refusal_};
    checkedLength_ = FrameLength(pending.data());
  }
  if (pending.size() < checkedLength_) return {Status::Incomplete, {}};
  return {Status::Ok, detail::FrameAccess::Checked(pending.first(checkedLength_))};
}

FrameReader::Frame FrameReader::NextFrame() noexcept {
  const Frame frame = Front();
  if (frame.status == Status::Ok) Consume(frame.bytes.size());
  return frame;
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
  const Frame frame = Front();
  if (frame.status != Status::Ok) return FromFrame(frame);
  const DecodeResult r = run(frame.bytes, area);
  if (r.status != Status::AreaTooSmall) Consume(frame.bytes.size());
  return r;
}

DecodeResult FrameReader::Decode(Codec& codec, KeyBlock& key, std::span<char> text) noexcept {
  return DecodeNext(text, [&](const CheckedFrame& frame, std::span<char> area) noexcept {
    return codec.Decode(key, frame, area);
  });
}

DecodeResult FrameReader::DecodePayload(Codec& codec, KeyBlock& key, std::span<std::uint8_t> payload) noexcept {
  return DecodeNext(payload, [&](const CheckedFrame& frame, std::span<std::uint8_t> area) noexcept {
    return codec.DecodePayload(key, frame, area);
  });
}

std::size_t FrameReader::Resync() noexcept {
  if (checkedLength_ != 0) return 0;  // the front header has passed: nothing to skip
  const std::span<std::uint8_t> pending = PendingArea();
  // A refused front header has had its check: the scan starts behind it.
  std::size_t skip = refusal_ != HeaderFault::None ? 1 : 0;
  while (skip + kHeaderSize <= pending.size() &&
         !(HeaderBytesMayPass(pending.data() + skip) && HeaderPasses(pending.data() + skip)))
    ++skip;
  // No header starts in the last 15 bytes yet; they may begin one once more arrive.
  Consume(skip);
  refusal_ = HeaderFault::None;
  // The header found has passed: the next call need not check it again.
  if (kHeaderSize <= end_ - begin_) checkedLength_ = FrameLength(buffer_.get() + begin_);
  return skip;
}

}  // namespace zunq
