#include "wire.h"

#include <array>
#include <cstdio>

#include "ZUNQEncode64.h"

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
