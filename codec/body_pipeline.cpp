#include "codec/body_pipeline.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "cipher/key_text.h"
#include "codec/crc16.h"
#include "platform/wipe.h"

namespace zunq {
namespace {

// The stream areas hold every stream LZO1X-1 makes of the longest data.
static_assert(WorstCaseStream(kMaxDataLength) <= BodyWork::kStreamAreaSize);
// Every data length a receiver takes fits the uncompressed length field, and every
// body its stored length field.
static_assert(kMaxUncompressedLength <= kMaxLengthField);

// glibc's memcpy moves large blocks with a string-move instruction that on some
// processors (AMD Zen 3 among them) is slow unless source and destination are equally
// aligned within a cache line: about 40% slower in general, and 20-30 times slower
// (3-5 us instead of 0.1 us for 8 KiB) when the destination lies 1 to 31 bytes ahead
// of the source modulo the 4 KiB page. Packet data sit 18 or 26 bytes into a packet,
// so a host whose text and packet areas share their page offset meets exactly that
// case. Pieces below the size where the string move takes over (about 2 KiB) keep to
// the vector loop, which is fast at every placement; equally aligned copies are one
// memcpy.
constexpr std::uintptr_t kCacheLine = 64;
constexpr std::size_t kCopyPiece = 2048;

void CopyBytes(std::uint8_t* to, const std::uint8_t* from, std::size_t n) noexcept {
  const std::uintptr_t offset =
      (reinterpret_cast<std::uintptr_t>(to) - reinterpret_cast<std::uintptr_t>(from)) % kCacheLine;
  if (offset == 0 || n <= kCopyPiece) {
    std::memcpy(to, from, n);
    return;
  }
  // Equal pieces of at most kCopyPiece bytes. Their size is known only at run time, so
  // the compiler cannot inline a string move of its own for them either.
  const std::size_t pieces = (n + kCopyPiece - 1) / kCopyPiece;
  const std::size_t piece = (n + pieces - 1) / pieces;
  for (std::size_t done = 0; done < n; done += piece)
    std::memcpy(to + done, from + done, std::min(piece, n - done));
}

FrameHeader& EmptyBody(FrameHeader& header) noexcept {
  header.SetUncompressedLength(0);
  header.SetStoredLength(0);
  return header;
}

// Replaces the data at body + 2 by its LZO1X-1 stream when that is at most one byte
// longer than the data; otherwise clears the flag. Returns the stored length.
int CompressStage(BodyWork& work, FrameHeader& header, std::uint8_t* body, int stored) noexcept {
  std::span<std::uint8_t> compressed(work.compressed);
  const int r = CompressData(1, std::span<const std::uint8_t>(body + kBodyChecksumSize,
                                                              stored - kBodyChecksumSize),
                             compressed, work.compress);
  if (r > 0 && r < stored) {
    CopyBytes(body + kBodyChecksumSize, compressed.data(), static_cast<std::size_t>(r));
    return r + kBodyChecksumSize;
  }
  header.SetCompression(0);
  return stored;
}

// Places the data (key prefix, then payload) at body + 2, compressed when the header
// asks for it (and it pays), and writes their checksum to body[0..1]. A flag other
// than 1 becomes 0. Returns the stored length.
int PlaceData(BodyWork& work, FrameHeader& header, std::uint8_t* body, std::span<const std::uint8_t> prefix,
              std::span<const std::uint8_t> payload) noexcept {
  std::uint8_t* const data = body + kBodyChecksumSize;
  const int plain = kBodyChecksumSize + static_cast<int>(prefix.size() + payload.size());
  std::memcpy(data, prefix.data(), prefix.size());
  if (header.compression() != 1) {
    // The data go out as placed, so their checksum is taken while the payload is
    // copied in: one pass over the bytes instead of two.
    header.SetCompression(0);
    StoreBe16(body, Crc16UpdateCopy(Crc16(prefix), payload, data + prefix.size()));
    return plain;
  }
  CopyBytes(data + prefix.size(), payload.data(), payload.size());
  const int stored = CompressStage(work, header, body, plain);
  // The stream's first literals are the next key: no copy of it stays behind.
  if (!prefix.empty()) platform::SecureWipe(work.compressed.data(), 2 * kNextKeySize);
  const std::size_t stream = static_cast<std::size_t>(stored - kBodyChecksumSize);
  StoreBe16(body, Crc16(std::span<const std::uint8_t>(data, stream)));
  return stored;
}

bool BodyChecksumHolds(const std::uint8_t* body, int stored) noexcept {
  const std::span<const std::uint8_t> data(body + kBodyChecksumSize,
                                           static_cast<std::size_t>(stored - kBodyChecksumSize));
  return Crc16(data) == LoadBe16(body);
}

}  // namespace

EncodeFault CheckEncodeRoom(std::uint8_t kind, std::size_t payloadLength, std::size_t room) noexcept {
  if (payloadLength == 0) return room < static_cast<std::size_t>(kHeaderSize) ? EncodeFault::RoomShort : EncodeFault::None;
  const std::size_t data = static_cast<std::size_t>(KeyPrefixSize(kind)) + payloadLength;
  if (data > static_cast<std::size_t>(kMaxDataLength)) return EncodeFault::TooLong;
  return room < PacketRoomForPayload(kind, payloadLength) ? EncodeFault::RoomShort : EncodeFault::None;
}

EncodeFault BeginEncodeBody(BodyWork& work, std::span<const std::uint8_t> payload, FrameHeader& header,
                            std::span<std::uint8_t> out, PendingBody& pending) noexcept {
  const std::uint8_t kind = header.cipherKind();
  if (const EncodeFault fault = CheckEncodeRoom(kind, payload.size(), out.size()); fault != EncodeFault::None)
    return fault;
  pending = PendingBody{};
  if (payload.empty()) {
    EmptyBody(header);
    return EncodeFault::None;
  }
  const int prefix = KeyPrefixSize(kind);
  const int plain = kBodyChecksumSize + prefix + static_cast<int>(payload.size());
  if (prefix == kNextKeySize && !NewKeyText(work.random, pending.nextKey)) return EncodeFault::NoRandom;
  pending.rolls = prefix == kNextKeySize;
  header.SetUncompressedLength(static_cast<std::uint16_t>(plain));
  pending.stored = PlaceData(work, header, out.data() + kHeaderSize,
                             std::span(pending.nextKey).first(static_cast<std::size_t>(prefix)), payload);
  // The room was checked above, so the cipher cannot refuse.
  pending.cipher = BeginEncrypt(kind, out.subspan(kHeaderSize), pending.stored, header.mask());
  return EncodeFault::None;
}

int FinishEncodeBody(KeyBlockSpan keyBlock, FrameHeader& header, std::span<std::uint8_t> out,
                     PendingBody& pending) noexcept {
  const std::uint8_t kind = header.cipherKind();
  int stored = pending.stored;
  int onWire = stored;
  if (stored > 0 && IsEnciphered(kind)) {
    onWire = EndEncrypt(kind, out.subspan(kHeaderSize), stored, pending.cipher);
    if (kind == ToByte(CipherKind::Interleaved)) {
      stored = onWire;  // the stored length field now counts the length prefix too
      std::memset(out.data() + kHeaderSize + onWire, 0, kKind3FillerSize);
      onWire = PaddedLength(kind, onWire);
    }
  }
  header.SetStoredLength(static_cast<std::uint16_t>(stored));
  SealFrameHeader(header);
  std::memcpy(out.data(), header.bytes.data(), kHeaderSize);
  // Only a rolling kind draws a next key; the others leave nextKey as it was made, zero.
  if (pending.rolls) {
    std::memcpy(keyBlock.data(), pending.nextKey.data(), kNextKeySize);
    platform::SecureWipeObject(pending.nextKey);
  }
  return kHeaderSize + onWire;
}

EncodeFault EncodeBody(BodyWork& work, KeyBlockSpan keyBlock, std::span<const std::uint8_t> payload,
                       FrameHeader& header, std::span<std::uint8_t> out, int& totalLength) noexcept {
  PendingBody pending;
  const EncodeFault fault = BeginEncodeBody(work, payload, header, out, pending);
  if (fault == EncodeFault::None) {
    EncryptBlocks(header.cipherKind(), keyBlock, pending.cipher);
    totalLength = FinishEncodeBody(keyBlock, header, out, pending);
  }
  platform::SecureWipeObject(pending.nextKey);
  return fault;
}

BodyFault BeginDecodeBody(std::span<std::uint8_t> frame, CipherBlocks& cipher) noexcept {
  if (frame.size() <= static_cast<std::size_t>(kHeaderSize)) return BodyFault::Lengths;
  const std::uint8_t* const header = frame.data();
  const std::span<std::uint8_t> body = frame.subspan(kHeaderSize);
  const std::uint8_t kind = header[header_offset::kCipherKind];
  const int uncompressed = LoadLe16(header + header_offset::kUncompressedLength);
  const int stored = LoadLe16(header + header_offset::kStoredLength);
  if (static_cast<int>(body.size()) != PaddedLength(kind, stored)) return BodyFault::Lengths;
  const int prefix = KeyPrefixSize(kind);
  if (uncompressed <= prefix + kBodyChecksumSize || stored <= kBodyChecksumSize) return BodyFault::Lengths;
  cipher = BeginDecrypt(kind, body, stored);
  if (cipher.refused != 0) return kind == ToByte(CipherKind::Interleaved) ? BodyFault::LengthPrefix : BodyFault::Lengths;
  return BodyFault::None;
}

BodyFault FinishDecodeBody(BodyWork& work, KeyBlockSpan keyBlock, std::span<std::uint8_t> frame,
                           const CipherBlocks& cipher, std::span<std::uint8_t> payloadOut,
                           int& payloadLength) noexcept {
  std::uint8_t* const header = frame.data();
  const std::span<std::uint8_t> body = frame.subspan(kHeaderSize);
  const std::uint8_t kind = header[header_offset::kCipherKind];
  const int uncompressed = LoadLe16(header + header_offset::kUncompressedLength);
  int stored = LoadLe16(header + header_offset::kStoredLength);
  const int prefix = KeyPrefixSize(kind);
  if (IsEnciphered(kind)) {
    const int d = EndDecrypt(kind, body, stored, LoadLe32(header + header_offset::kMask), cipher);
    if (kind == ToByte(CipherKind::Interleaved)) {
      if (d < kBodyChecksumSize) return BodyFault::LengthPrefix;
      stored = d;
      StoreLe16(header + header_offset::kStoredLength, static_cast<std::uint16_t>(d));
    }
  }
  if (!BodyChecksumHolds(body.data(), stored)) return BodyFault::Checksum;

  // The data, expanded or as stored, begin at data[0]; a stream that does not expand
  // is taken as it stands and must then have the uncompressed length itself.
  const std::uint8_t* data = body.data() + kBodyChecksumSize;
  int dataLength = stored - kBodyChecksumSize;
  bool expanded = false;
  if (header[header_offset::kCompression] == 1) {
    const int g = DecompressData(1, std::span<const std::uint8_t>(data, static_cast<std::size_t>(dataLength)),
                                 std::span(work.expanded).first(BodyWork::kStreamAreaSize - kBodyChecksumSize));
    if (g > 0) {
      data = work.expanded.data();
      dataLength = g;
      expanded = true;
    }
  }
  if (dataLength + kBodyChecksumSize != uncompressed)
    return header[header_offset::kCompression] == 1 ? BodyFault::Decompression : BodyFault::Lengths;

  const int m = dataLength - prefix;
  if (static_cast<std::size_t>(m) + 1 > payloadOut.size()) return BodyFault::PayloadTooLong;
  if (prefix == kNextKeySize) std::memcpy(keyBlock.data(), data, kNextKeySize);
  CopyBytes(payloadOut.data(), data + prefix, static_cast<std::size_t>(m));
  payloadOut[static_cast<std::size_t>(m)] = 0;
  payloadLength = m;
  if (expanded && prefix == kNextKeySize) platform::SecureWipe(work.expanded.data(), kNextKeySize);
  return BodyFault::None;
}

BodyFault DecodeBody(BodyWork& work, KeyBlockSpan keyBlock, std::span<std::uint8_t> frame,
                     std::span<std::uint8_t> payloadOut, int& payloadLength) noexcept {
  CipherBlocks cipher;
  const BodyFault fault = BeginDecodeBody(frame, cipher);
  if (fault != BodyFault::None) return fault;
  DecryptBlocks(frame[header_offset::kCipherKind], keyBlock, cipher);
  return FinishDecodeBody(work, keyBlock, frame, cipher, payloadOut, payloadLength);
}

}  // namespace zunq
