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

std::optional<std::string> HeaderFaultReason(std::span<const std::uint8_t> header) {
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

bool FrameInput::ReadMore() {
  if (ended_) return false;
  // Called only while no whole frame is pending, so the room holds the largest frame.
  const std::span<std::uint8_t> area = reader_.WritableArea();
  const std::size_t got = area.empty() ? 0 : source_.Read(area);
  reader_.Commit(got);
  ended_ = got == 0;
  return !ended_;
}

FrameInput::Next FrameInput::Advance() {
  if (!held_.empty()) return {Event::kFrame, held_, offset_, held_};
  for (;;) {
    const zunq::FrameReader::Frame next = reader_.NextFrame();
    if (next.status == zunq::Status::Ok) {
      held_ = next.bytes;
      return {Event::kFrame, held_, offset_, held_};
    }
    if (next.status == zunq::Status::HeaderRefused) return {Event::kRefusedHeader, reader_.refusedHeader(), offset_};
    if (!ReadMore()) {
      const std::span<const std::uint8_t> rest = reader_.pending();
      return {rest.empty() ? Event::kEnd : Event::kIncomplete, rest, offset_};
    }
  }
}

void FrameInput::ConsumeFrame() noexcept {
  offset_ += held_.size();
  held_ = {};
}

std::uint64_t FrameInput::Resync() {
  std::uint64_t skipped = 0;
  for (;;) {
    skipped += reader_.Resync();
    if (reader_.buffered() >= kHeaderSize) break;  // a header that passes is in front
    if (!ReadMore()) {  // the stream ends with fewer than 16 bytes: drop them too
      skipped += reader_.buffered();
      reader_ = zunq::FrameReader();
      break;
    }
  }
  offset_ += skipped;
  return skipped;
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
