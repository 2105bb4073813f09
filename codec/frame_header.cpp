#include "codec/frame_header.h"

#include "codec/crc16.h"

namespace zunq {

namespace {

// Byte `offset` of an 8-byte little-endian word, as the word's bits.
constexpr std::uint64_t At(int offset, std::uint64_t value) noexcept { return value << (8 * (offset % 8)); }

}  // namespace

// The two halves are put together in registers: filled byte by byte, the header was
// stored to memory and read back across its narrow stores, which stalls.
FrameHeader BuildFrameHeader(std::uint8_t type, int modeWord, std::uint32_t mask) noexcept {
  using namespace header_offset;
  static_assert(kCipherKind + 2 <= 8 && kMask >= 8 && kMask + 4 <= kChecksum);
  // ModeWord - 1000 in two's complement, low 16 bits: 999 gives FF FF. Unsigned
  // arithmetic keeps INT_MIN and friends free of overflow.
  const std::uint32_t delta = static_cast<std::uint32_t>(modeWord) - static_cast<std::uint32_t>(ModeWord::kBase);
  const std::uint64_t low = At(kType, type) | At(kFlags, kSentFlags) | At(kReserved, kSentReserved) |
                            At(kMarker, kSentMarker) | At(kCipherKind, delta & 0xFFFF);
  FrameHeader header;
  StoreLe64(&header.bytes[0], low);
  StoreLe64(&header.bytes[8], At(kMask, mask));
  return header;
}

void SealFrameHeader(FrameHeader& header) noexcept {
  StoreBe16(&header.bytes[header_offset::kChecksum],
            Crc16(std::span(header.bytes).first(header_offset::kChecksum)));
}

std::size_t FrameLength(const std::uint8_t* header) noexcept {
  return kHeaderSize + static_cast<std::size_t>(PaddedLength(header[header_offset::kCipherKind],
                                                             LoadLe16(header + header_offset::kStoredLength)));
}

namespace {
thread_local std::uint64_t headerChecks = 0;
}  // namespace

std::uint64_t HeaderChecksOnThisThread() noexcept { return headerChecks; }

HeaderFault CheckHeader(const std::uint8_t* header) noexcept {
  ++headerChecks;
  const std::span<const std::uint8_t> covered(header, header_offset::kChecksum);
  if (Crc16(covered) != LoadBe16(header + header_offset::kChecksum)) return HeaderFault::Checksum;
  if (!IsAdmittedType(header[header_offset::kType])) return HeaderFault::Type;
  if ((header[header_offset::kFlags] & kRefusedFlags) != 0) return HeaderFault::Flags;
  if (header[header_offset::kReserved] > 1) return HeaderFault::Reserved;
  if (header[header_offset::kCompression] > 1) return HeaderFault::Compression;
  const int uncompressed = LoadLe16(header + header_offset::kUncompressedLength);
  const int stored = LoadLe16(header + header_offset::kStoredLength);
  if (uncompressed > kMaxUncompressedLength) return HeaderFault::UncompressedLength;
  if (stored > kMaxStoredLength) return HeaderFault::StoredLength;
  if ((uncompressed == 0) != (stored == 0)) return HeaderFault::LengthsDisagree;
  if (header[header_offset::kCipherKind] > ToByte(CipherKind::Admitted)) return HeaderFault::CipherKind;
  return HeaderFault::None;
}

}  // namespace zunq
