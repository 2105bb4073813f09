#include "codec/frame_header.h"

#include "codec/crc16.h"

namespace zunq {

FrameHeader BuildFrameHeader(std::uint8_t type, int modeWord, std::uint32_t mask) noexcept {
  FrameHeader header;
  header.bytes[header_offset::kType] = type;
  header.bytes[header_offset::kFlags] = kHeaderFlags;
  header.bytes[header_offset::kReserved] = kHeaderReserved;
  header.bytes[header_offset::kMarker] = kHeaderMarker;
  // ModeWord - 1000 in two's complement, low 16 bits: 999 gives FF FF. Unsigned
  // arithmetic keeps INT_MIN and friends free of overflow.
  const std::uint32_t delta = static_cast<std::uint32_t>(modeWord) - static_cast<std::uint32_t>(kModeWordBase);
  StoreLe16(&header.bytes[header_offset::kCipherKind], static_cast<std::uint16_t>(delta));
  StoreLe32(&header.bytes[header_offset::kMask], mask);
  return header;
}

void SealFrameHeader(FrameHeader& header) noexcept {
  StoreBe16(&header.bytes[header_offset::kChecksum],
            Crc16(std::span(header.bytes).first(header_offset::kChecksum)));
}

int FrameLength(const std::uint8_t* header) noexcept {
  return kHeaderSize + PaddedLength(header[header_offset::kCipherKind],
                                    LoadLe16(header + header_offset::kStoredLength));
}

namespace {

// 1..4 and their replies 0x81..0x84 (the same types with bit 7 set).
constexpr bool IsAdmittedType(std::uint8_t type) noexcept {
  const int request = type & 0x7F;
  return request >= 1 && request <= 4;
}

}  // namespace

HeaderFault FirstBrokenHeaderRule(const std::uint8_t* header) noexcept {
  const std::span<const std::uint8_t> covered(header, header_offset::kChecksum);
  if (Crc16(covered) != LoadBe16(header + header_offset::kChecksum)) return HeaderFault::Checksum;
  if (!IsAdmittedType(header[header_offset::kType])) return HeaderFault::Type;
  if ((header[header_offset::kFlags] & kHeaderFlagsRefused) != 0) return HeaderFault::Flags;
  if (header[header_offset::kReserved] > 1) return HeaderFault::Reserved;
  if (header[header_offset::kCompression] > 1) return HeaderFault::Compression;
  const int uncompressed = LoadLe16(header + header_offset::kUncompressedLength);
  const int stored = LoadLe16(header + header_offset::kStoredLength);
  if (uncompressed > kMaxUncompressedLength) return HeaderFault::UncompressedLength;
  if (stored > kMaxStoredLength) return HeaderFault::StoredLength;
  if ((uncompressed == 0) != (stored == 0)) return HeaderFault::LengthsDisagree;
  if (header[header_offset::kCipherKind] > cipher_kind::kAdmitted) return HeaderFault::CipherKind;
  return HeaderFault::None;
}

}  // namespace zunq
