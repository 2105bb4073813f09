#include "wire.h"

#include <array>
#include <cstdio>
#include <cstring>

#include "ZUNQEncode64.h"
#include "files.h"

namespace zunq_tool {
namespace {

struct TypeName {
  std::uint8_t type;
  const char* name;
};
constexpr std::array<TypeName, 6> kTypeNames{{{MSG_CONNECT, "connect"},
                                              {MSG_EMPTY, "empty"},
                                              {MSG_TEXT, "text"},
                                              {MSG_CONNECT_REPLY, "connect-reply"},
                                              {MSG_EMPTY_REPLY, "empty-reply"},
                                              {MSG_TEXT_REPLY, "text-reply"}}};

std::string Hex(unsigned value, int digits) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%0*X", digits, value);
  return text;
}

}  // namespace

std::optional<std::string> HeaderFault(std::span<const std::uint8_t> header) {
  const zunq::HeaderFields h = zunq::ReadHeader(header);
  switch (zunq::CheckHeader(header)) {
    case zunq::HeaderFault::None: return std::nullopt;
    case zunq::HeaderFault::Checksum:
      return "header checksum " + Hex(h.checksum, 4) + " does not match " + Hex(h.computedChecksum, 4);
    case zunq::HeaderFault::Type: return "message type " + Hex(h.type, 2) + " is not admitted";
    case zunq::HeaderFault::Flags: return "flags " + Hex(h.flags, 2) + " have bits other than 0x01 and 0x08";
    case zunq::HeaderFault::Reserved: return "reserved flag " + std::to_string(h.reserved) + " is not 0 or 1";
    case zunq::HeaderFault::Compression:
      return "compression flag " + std::to_string(h.compression) + " is not 0 or 1";
    case zunq::HeaderFault::UncompressedLength:
      return "uncompressed length " + std::to_string(h.uncompressedLength) + " exceeds 8192";
    case zunq::HeaderFault::StoredLength: return "stored length " + std::to_string(h.storedLength) + " exceeds 16384";
    case zunq::HeaderFault::LengthsDisagree: return "only one of the two lengths is 0";
    case zunq::HeaderFault::CipherKind: return "cipher kind " + std::to_string(h.cipherKind) + " is not 0 to 4";
  }
  return "refused by the header check";
}

StreamFramer::StreamFramer(ByteSource& source)
    : source_(source), buffer_(2 * zunq::kMaxAcceptedFrame) {}

bool StreamFramer::ReadMore() {
  if (ended_) return false;
  if (end_ == buffer_.size()) {
    std::memmove(buffer_.data(), buffer_.data() + begin_, Available());
    end_ -= begin_;
    begin_ = 0;
  }
  const std::size_t got = source_.Read(std::span(buffer_).subspan(end_));
  end_ += got;
  ended_ = got == 0;
  return !ended_;
}

void StreamFramer::Drop(std::size_t bytes) noexcept {
  begin_ += bytes;
  offset_ += bytes;
  if (begin_ == end_) begin_ = end_ = 0;
}

StreamFramer::Next StreamFramer::Advance() {
  for (;;) {
    const std::span<std::uint8_t> pending = std::span(buffer_).subspan(begin_, Available());
    if (pending.size() >= kHeaderSize) {
      if (zunq::CheckHeader(pending) != zunq::HeaderFault::None)
        return {Event::kRefusedHeader, pending.first(kHeaderSize), offset_};
      // A header that passes claims at most kMaxAcceptedFrame bytes: the buffer holds it.
      if (pending.size() >= FrameLength(pending)) {
        frame_ = FrameLength(pending);
        return {Event::kFrame, pending.first(frame_), offset_};
      }
    }
    if (!ReadMore()) return {pending.empty() ? Event::kEnd : Event::kIncomplete, pending, offset_};
  }
}

void StreamFramer::ConsumeFrame() {
  Drop(frame_);
  frame_ = 0;
}

std::uint64_t StreamFramer::Resync() {
  std::uint64_t skipped = 0;
  for (;;) {
    if (Available() < kHeaderSize && !ReadMore()) {
      skipped += Available();
      Drop(Available());
      return skipped;
    }
    if (Available() < kHeaderSize) continue;
    const std::span<const std::uint8_t> header = std::span(buffer_).subspan(begin_, kHeaderSize);
    if (zunq::CheckHeader(header) == zunq::HeaderFault::None && skipped > 0) return skipped;
    Drop(1);
    ++skipped;
  }
}

std::string MessageTypeName(std::uint8_t type) {
  for (const TypeName& entry : kTypeNames)
    if (entry.type == type) return entry.name;
  return "type-" + Hex(type, 2);
}

std::optional<std::uint8_t> MessageTypeByName(const std::string& name) {
  for (const TypeName& entry : kTypeNames)
    if (name == entry.name) return entry.type;
  return std::nullopt;
}

bool IsConnectType(std::uint8_t type) noexcept { return type == MSG_CONNECT || type == MSG_CONNECT_REPLY; }

const char* EncodeResultMeaning(int result) noexcept {
  switch (result) {
    case ZUNQ_ENCODE_FAILED: return "encoding failed";
    case ZUNQ_ENCODE_BAD_TYPE: return "message type not sent";
    default: return result < 0 ? "unknown failure" : "packet length";
  }
}

const char* DecodeResultMeaning(int result) noexcept {
  switch (result) {
    case ZUNQ_DECODE_NEED_HEADER: return "fewer than 16 bytes";
    case ZUNQ_DECODE_INCOMPLETE: return "frame incomplete";
    case ZUNQ_DECODE_REFUSED: return "refused";
    case ZUNQ_DECODE_UNHANDLED: return "message type not handled";
    default: return result < 0 ? "unknown failure" : "decoded";
  }
}

}  // namespace zunq_tool
