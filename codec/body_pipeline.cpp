#include "codec/body_pipeline.h"

#include <array>
#include <cstring>

#include "cipher/key_text.h"
#include "codec/crc16.h"
#include "compress/lzo_adapter.h"

namespace zunq {
namespace {

constexpr int kKeyPrefix = 8;
constexpr int kBodyChecksumSize = 2;
constexpr int kWorkAreaSize = 16384;
constexpr int kMaxLengthField = 0xFFFF;

constexpr bool IsEnciphered(std::uint8_t kind) noexcept { return kind >= 1 && kind <= 3; }

FrameHeader& EmptyBody(FrameHeader& header) noexcept {
  header.setUncompressedLength(0);
  header.setStoredLength(0);
  return header;
}

// Replaces the data at body + 2 by its LZO1X-1 stream when that is at most one byte
// longer than the data; otherwise clears the flag. Returns the stored length.
int CompressStage(FrameHeader& header, std::uint8_t* body, int stored) noexcept {
  if (header.compression() != 1) {
    header.setCompression(0);
    return stored;
  }
  std::array<std::uint8_t, kWorkAreaSize> compressed;
  const int r = CompressData(1, std::span<const std::uint8_t>(body + kBodyChecksumSize,
                                                              stored - kBodyChecksumSize),
                             compressed);
  if (r > 0 && r < stored) {
    std::memcpy(body + kBodyChecksumSize, compressed.data(), static_cast<std::size_t>(r));
    return r + kBodyChecksumSize;
  }
  header.setCompression(0);
  return stored;
}

bool BodyChecksumHolds(const std::uint8_t* body, int stored) noexcept {
  const std::span<const std::uint8_t> data(body + kBodyChecksumSize,
                                           static_cast<std::size_t>(stored - kBodyChecksumSize));
  return crc16(data) == LoadBe16(body);
}

}  // namespace

bool EncodeBody(KeyBlockSpan keyBlock, std::span<const std::uint8_t> payload,
                FrameHeader& header, std::span<std::uint8_t> out, int& totalLength) noexcept {
  if (payload.empty()) {
    if (out.size() < static_cast<std::size_t>(kHeaderSize)) return false;
    SealFrameHeader(EmptyBody(header));
    std::memcpy(out.data(), header.bytes.data(), kHeaderSize);
    totalLength = kHeaderSize;
    return true;
  }
  const std::uint8_t kind = header.cipherKind();
  const int prefix = KeyPrefixSize(kind);
  // Lengths travel in 16 bits; a payload that does not fit is refused, never cut.
  if (payload.size() > static_cast<std::size_t>(kMaxLengthField - kBodyChecksumSize - prefix))
    return false;
  const int plain = kBodyChecksumSize + prefix + static_cast<int>(payload.size());
  if (kind == 3 && 4 + PaddedLength(3, plain) > kMaxLengthField) return false;
  if (out.size() < PacketRoom(kind, payload.size())) return false;

  std::uint8_t* const body = out.data() + kHeaderSize;
  std::array<char, kKeyPrefix> nextKey{};
  if (prefix == kKeyPrefix) {
    const char* const keyText = NewKeyText();
    if (keyText == nullptr) return false;
    std::memcpy(nextKey.data(), keyText, kKeyPrefix);
    std::memcpy(body + kBodyChecksumSize, nextKey.data(), kKeyPrefix);
  }
  std::memcpy(body + kBodyChecksumSize + prefix, payload.data(), payload.size());
  header.setUncompressedLength(static_cast<std::uint16_t>(plain));

  int stored = CompressStage(header, body, plain);
  StoreBe16(body, crc16(std::span<const std::uint8_t>(body + kBodyChecksumSize,
                                                      static_cast<std::size_t>(stored - kBodyChecksumSize))));
  int onWire = stored;
  if (IsEnciphered(kind)) {
    const int c = EncryptBody(kind, keyBlock, out.subspan(kHeaderSize), stored, header.mask());
    if (c < 0) return false;
    onWire = c;
    if (kind == 3) {
      stored = c;  // the stored length field now counts the 4-byte length prefix too
      std::memset(body + c, 0, 4);
      onWire = PaddedLength(3, c);
    }
  }
  header.setStoredLength(static_cast<std::uint16_t>(stored));
  SealFrameHeader(header);
  std::memcpy(out.data(), header.bytes.data(), kHeaderSize);
  totalLength = kHeaderSize + onWire;
  if (prefix == kKeyPrefix) std::memcpy(keyBlock.data(), nextKey.data(), kKeyPrefix);
  return true;
}

bool DecodeBody(KeyBlockSpan keyBlock, std::span<std::uint8_t> frame,
                std::span<std::uint8_t> payloadOut, int& payloadLength) noexcept {
  if (frame.size() <= static_cast<std::size_t>(kHeaderSize)) return false;
  std::uint8_t* const header = frame.data();
  const std::span<std::uint8_t> body = frame.subspan(kHeaderSize);
  const std::uint8_t kind = header[header_offset::kCipherKind];
  const int uncompressed = LoadLe16(header + header_offset::kUncompressedLength);
  int stored = LoadLe16(header + header_offset::kStoredLength);
  if (static_cast<int>(body.size()) != PaddedLength(kind, stored)) return false;
  const int prefix = KeyPrefixSize(kind);
  if (uncompressed <= prefix + kBodyChecksumSize || stored <= kBodyChecksumSize) return false;

  if (IsEnciphered(kind)) {
    const int d = DecryptBody(kind, keyBlock, body, stored, LoadLe32(header + header_offset::kMask));
    if (d < 0) return false;
    if (kind == 3) {
      if (d < kBodyChecksumSize) return false;
      stored = d;
      StoreLe16(header + header_offset::kStoredLength, static_cast<std::uint16_t>(d));
    }
  }
  if (!BodyChecksumHolds(body.data(), stored)) return false;

  // The data, expanded or as stored, begin at data[0]; a stream that does not expand
  // is taken as it stands and must then have the uncompressed length itself.
  const std::uint8_t* data = body.data() + kBodyChecksumSize;
  int dataLength = stored - kBodyChecksumSize;
  std::array<std::uint8_t, kWorkAreaSize - kBodyChecksumSize> expanded;
  if (header[header_offset::kCompression] == 1) {
    const int g = DecompressData(1, std::span<const std::uint8_t>(data, static_cast<std::size_t>(dataLength)),
                                 expanded);
    if (g > 0) {
      data = expanded.data();
      dataLength = g;
    }
  }
  if (dataLength + kBodyChecksumSize != uncompressed) return false;

  const int m = dataLength - prefix;
  if (static_cast<std::size_t>(m) + 1 > payloadOut.size()) return false;
  if (prefix == kKeyPrefix) std::memcpy(keyBlock.data(), data, kKeyPrefix);
  std::memcpy(payloadOut.data(), data + prefix, static_cast<std::size_t>(m));
  payloadOut[static_cast<std::size_t>(m)] = 0;
  payloadLength = m;
  return true;
}

}  // namespace zunq
