#include "wire.h"

#include <array>
#include <cstdio>
#include <cstring>

#include "ZUNQEncode64.h"
#include "files.h"

namespace zunq_tool {
namespace {

std::uint16_t LoadLe16(const std::uint8_t* p) noexcept { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }

std::uint32_t LoadLe32(const std::uint8_t* p) noexcept {
  return static_cast<std::uint32_t>(LoadLe16(p)) | static_cast<std::uint32_t>(LoadLe16(p + 2)) << 16;
}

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

std::size_t HeaderFields::frameLength() const noexcept {
  std::size_t body = storedLength;
  if (cipherKind >= 1 && cipherKind <= 3) body = (body + 7) / 8 * 8;
  return kHeaderBytes + body;
}

std::uint16_t Crc16(std::span<const std::uint8_t> data) noexcept {
  unsigned c = 0;
  for (const std::uint8_t b : data) {
    c ^= static_cast<unsigned>(b) << 8;
    for (int bit = 0; bit < 8; ++bit) c = (c & 0x8000) ? (c << 1) ^ 0x1021 : c << 1;
  }
  return static_cast<std::uint16_t>(c);
}

HeaderFields ReadHeader(std::span<const std::uint8_t> header) noexcept {
  const std::uint8_t* p = header.data();
  HeaderFields h;
  h.type = p[0];
  h.flags = p[1];
  h.reserved = p[2];
  h.marker = p[3];
  h.cipherKind = p[4];
  h.compression = p[5];
  h.uncompressedLength = LoadLe16(p + 6);
  h.storedLength = LoadLe16(p + 8);
  h.mask = LoadLe32(p + 10);
  h.storedChecksum = static_cast<std::uint16_t>(p[14] << 8 | p[15]);
  h.computedChecksum = Crc16(header.first(14));
  return h;
}

std::optional<std::string> HeaderFault(const HeaderFields& h) {
  const bool knownType = (h.type >= 1 && h.type <= 4) || (h.type >= 0x81 && h.type <= 0x84);
  if (h.storedChecksum != h.computedChecksum)
    return "header checksum " + Hex(h.storedChecksum, 4) + " does not match " + Hex(h.computedChecksum, 4);
  if (!knownType) return "message type " + Hex(h.type, 2) + " is not admitted";
  if ((h.flags & 0xF6) != 0) return "flags " + Hex(h.flags, 2) + " have bits other than 0x01 and 0x08";
  if (h.reserved > 1) return "reserved flag " + std::to_string(h.reserved) + " is not 0 or 1";
  if (h.compression > 1) return "compression flag " + std::to_string(h.compression) + " is not 0 or 1";
  if (h.uncompressedLength > 8192)
    return "uncompressed length " + std::to_string(h.uncompressedLength) + " exceeds 8192";
  if (h.storedLength > 16384) return "stored length " + std::to_string(h.storedLength) + " exceeds 16384";
  if ((h.uncompressedLength == 0) != (h.storedLength == 0))
    return "only one of the two lengths is 0";
  if (h.cipherKind > 4) return "cipher kind " + std::to_string(h.cipherKind) + " is not 0 to 4";
  return std::nullopt;
}

StreamFramer::StreamFramer(ByteSource& source)
    : source_(source), buffer_(2 * ZUNQ_MAX_ACCEPTED_FRAME) {}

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
    if (pending.size() >= kHeaderBytes) {
      const HeaderFields header = ReadHeader(pending);
      if (HeaderFault(header)) return {Event::kRefusedHeader, pending.first(kHeaderBytes), offset_};
      // A header that passes claims at most ZUNQ_MAX_ACCEPTED_FRAME bytes: the buffer holds it.
      if (pending.size() >= header.frameLength()) {
        frame_ = header.frameLength();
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
    if (Available() < kHeaderBytes && !ReadMore()) {
      skipped += Available();
      Drop(Available());
      return skipped;
    }
    if (Available() < kHeaderBytes) continue;
    const HeaderFields header = ReadHeader(std::span(buffer_).subspan(begin_, kHeaderBytes));
    if (!HeaderFault(header) && skipped > 0) return skipped;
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
