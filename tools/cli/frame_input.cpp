#include "cli/frame_input.h"

#include <array>
#include <cstdio>
#include <cstring>

#include "cli/streams.h"

namespace zunq_tool {
namespace {

struct TypeName {
  std::uint8_t type;
  const char* name;
};
constexpr std::array<TypeName, 6> kTypeNames{{{zunq::kMsgConnect, "connect"},
                                              {zunq::kMsgEmpty, "empty"},
                                              {zunq::kMsgText, "text"},
                                              {zunq::kMsgConnectReply, "connect-reply"},
                                              {zunq::kMsgEmptyReply, "empty-reply"},
                                              {zunq::kMsgTextReply, "text-reply"}}};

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
      return "uncompressed length " + std::to_string(h.uncompressedLength) + " exceeds " + std::to_string(zunq::kMaxUncompressedLength);
    case zunq::HeaderFault::StoredLength: return "stored length " + std::to_string(h.storedLength) + " exceeds " + std::to_string(zunq::kMaxStoredLength);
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
  if (!held_.empty()) return {Event::Frame, held_, offset_, held_};
  for (;;) {
    const zunq::FrameReader::Frame next = reader_.NextFrame();
    if (next.status == zunq::Status::Ok) {
      held_ = next.bytes;
      return {Event::Frame, held_, offset_, held_};
    }
    if (next.status == zunq::Status::HeaderRefused) return {Event::RefusedHeader, reader_.refusedHeader(), offset_};
    if (!ReadMore()) {
      const std::span<const std::uint8_t> rest = reader_.pending();
      return {rest.empty() ? Event::End : Event::Incomplete, rest, offset_};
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

const char* EncodeResultMeaning(zunq::Status status) noexcept {
  return status == zunq::Status::BadType ? "message type not sent" : "encoding failed";
}

const char* DecodeResultMeaning(zunq::Status status) noexcept {
  switch (status) {
    case zunq::Status::Ok: return "decoded";
    case zunq::Status::NeedHeader: return "fewer than 16 bytes";
    case zunq::Status::Incomplete: return "frame incomplete";
    case zunq::Status::Unhandled: return "message type not handled";
    default: return "refused";
  }
}

}  // namespace zunq_tool
