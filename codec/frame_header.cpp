#include "codec/frame_header.h"

#include "codec/crc16.h"

namespace zunq {

FrameHeader BuildFrameHeader(std::uint8_t type, int modeWord, std::uint32_t mask) noexcept {
  FrameHeader header;
  header.bytes[header_offset::kType] = type;
  header.bytes[header_offset::kFlags] = 0x09;
  header.bytes[header_offset::kReserved] = 0x00;
  header.bytes[header_offset::kMarker] = 0x01;
  // ModeWord - 1000 in two's complement, low 16 bits: 999 gives FF FF. Unsigned
  // arithmetic keeps INT_MIN and friends free of overflow.
  const std::uint32_t delta = static_cast<std::uint32_t>(modeWord) - 1000u;
  StoreLe16(&header.bytes[header_offset::kCipherKind], static_cast<std::uint16_t>(delta));
  StoreLe32(&header.bytes[header_offset::kMask], mask);
  return header;
}

void SealFrameHeader(FrameHeader& header) noexcept {
  StoreBe16(&header.bytes[header_offset::kChecksum],
            crc16(std::span(header.bytes).first(header_offset::kChecksum)));
}

int FrameLength(const std::uint8_t* header) noexcept {
  return kHeaderSize + PaddedLength(header[header_offset::kCipherKind],
                                    LoadLe16(header + header_offset::kStoredLength));
}

bool CheckFrameHeader(const std::uint8_t* header) noexcept {
  const std::span<const std::uint8_t> covered(header, header_offset::kChecksum);
  if (crc16(covered) != LoadBe16(header + header_offset::kChecksum)) return false;
  switch (header[header_offset::kType]) {
    case 1: case 2: case 3: case 4: case 0x81: case 0x82: case 0x83: case 0x84: break;
    default: return false;
  }
  if ((header[header_offset::kFlags] & 0xF6) != 0) return false;
  if (header[header_offset::kReserved] > 1) return false;
  if (header[header_offset::kCompression] > 1) return false;
  const int uncompressed = LoadLe16(header + header_offset::kUncompressedLength);
  const int stored = LoadLe16(header + header_offset::kStoredLength);
  if (uncompressed > kMaxUncompressedLength) return false;
  if (stored > kMaxStoredLength) return false;
  if ((uncompressed == 0) != (stored == 0)) return false;
  return header[header_offset::kCipherKind] <= 4;
}

}  // namespace zunq
