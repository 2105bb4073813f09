// The frame body pipeline: payload to packet body and back.
//
// Plain body (before the cipher going out, after it coming in), stored bytes long:
//   0   2        body checksum: CRC-16 of bytes 2..stored-1, most significant byte first
//   2   stored-2 the data: key prefix (kind 1: the next key, 8 ASCII digits) + payload,
//                or, with compression flag 1, the LZO1X-1 stream of exactly those bytes
//
// Body on the wire:
//   kinds 0, 4, ... the plain body as it is
//   kinds 1, 2      the plain body zero-padded to a multiple of 8, enciphered
//   kind 3          4-byte little-endian plain length, the padded body enciphered,
//                   then 4 filler bytes (zero, never read)
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "cipher/cipher_kinds.h"
#include "codec/frame_header.h"
#include "compress/lzo_adapter.h"
#include "platform/random.h"

namespace zunq {

using KeyBlockSpan = std::span<std::uint8_t, kKeyBlockSize>;

// Largest data (key prefix + payload) that a receiver takes: the uncompressed length
// field, less the body checksum. Encode refuses anything longer.
inline constexpr int kMaxDataLength = kMaxUncompressedLength - kBodyChecksumSize;
static_assert(kMaxDataLength == kMaxTextSize && kMaxDataLength - kNextKeySize == kMaxRollingKeyTextSize);

// The work memory of one encode or decode, owned by its caller and used by one call at
// a time: the compressor's own, the area a compressed stream is built in, the area a
// received stream expands into, and the random pool of the next keys.
struct BodyWork {
  static constexpr std::size_t kStreamAreaSize = 16384;
  CompressWork compress;
  std::array<std::uint8_t, kStreamAreaSize> compressed;
  std::array<std::uint8_t, kStreamAreaSize> expanded;
  platform::RandomPool random;
};

enum class EncodeFault {
  None,
  TooLong,    // 2 + key prefix + payload above 8192: no receiver accepts it
  RoomShort,  // out shorter than PacketRoomForPayload
  NoRandom,   // the random source failed
  NoCipher,   // the exports before ZUNQ_Init: cipher kinds 1 to 3 refused
};


// Bytes EncodeBody may write for a payload of payloadLength bytes under kind: the
// header, the body on the wire, and (kind 3) the filler. A compressed body is taken up
// to one byte longer than the data it replaces, so the body is counted one byte longer
// than its plain length: 16 + 3 + prefix + payload, padded as the kind pads it.
constexpr std::size_t PacketRoomForPayload(std::uint8_t kind, std::size_t payloadLength) noexcept {
  const std::size_t plain = 3 + static_cast<std::size_t>(KeyPrefixSize(kind)) + payloadLength;
  const std::size_t padded = plain + (8 - plain % 8) % 8;
  if (kind == ToByte(CipherKind::Interleaved))
    return kHeaderSize + kKind3LengthPrefixSize + padded + kKind3FillerSize;
  if (IsEnciphered(kind)) return kHeaderSize + padded;
  return kHeaderSize + plain;
}

// The check EncodeBody makes before it touches anything: TooLong, RoomShort or None.
EncodeFault CheckEncodeRoom(std::uint8_t kind, std::size_t payloadLength, std::size_t room) noexcept;

// Completes header (lengths, compression flag, checksum) and writes the whole packet
// into out. An empty payload gives a header-only packet of 16 bytes. Under kind 1 the
// packet carries a fresh next key, which becomes key block bytes 0..7 on success.
// On a fault keyBlock is unchanged; out is untouched unless the fault is NoRandom.
EncodeFault EncodeBody(BodyWork& work, KeyBlockSpan keyBlock, std::span<const std::uint8_t> payload,
                       FrameHeader& header, std::span<std::uint8_t> out, int& totalLength) noexcept;

// EncodeBody in two halves around the cipher, for a caller that runs the blocks of many
// bodies in one per-lane-key batch: Begin does everything up to the cipher and leaves
// pending.cipher to be run under keyBlock; Finish completes the packet and returns its
// length. On a fault from Begin nothing more is to be done (as EncodeBody's faults).
struct PendingBody {
  std::array<std::uint8_t, kNextKeySize> nextKey{};  // kind 1: wiped by Finish
  bool rolls = false;                                // kind 1: key 0 becomes nextKey
  int stored = 0;                                    // 0: a header-only packet
  CipherBlocks cipher;
};
EncodeFault BeginEncodeBody(BodyWork& work, std::span<const std::uint8_t> payload, FrameHeader& header,
                            std::span<std::uint8_t> out, PendingBody& pending) noexcept;
int FinishEncodeBody(KeyBlockSpan keyBlock, FrameHeader& header, std::span<std::uint8_t> out,
                     PendingBody& pending) noexcept;

// DecodeBody in two halves around the cipher: Begin makes the length checks and names
// the blocks to decipher; Finish (only after Begin passed) does the rest.
BodyFault BeginDecodeBody(std::span<std::uint8_t> frame, CipherBlocks& cipher) noexcept;
BodyFault FinishDecodeBody(BodyWork& work, KeyBlockSpan keyBlock, std::span<std::uint8_t> frame,
                           const CipherBlocks& cipher, std::span<std::uint8_t> payloadOut,
                           int& payloadLength) noexcept;

// Decodes a frame (header already passed by CheckHeader, frame.size() its frame
// length) in place: deciphers, checks the body checksum, expands, checks the length,
// moves key 0 on under kind 1, and writes the payload and a zero byte to payloadOut.
// Returns the first failed check (BodyFault::None when the body passes), with keyBlock and payloadOut untouched (the frame
// may already be deciphered, and under kind 3 its stored length rewritten). A payload
// that does not fit payloadOut with its zero byte is refused.
BodyFault DecodeBody(BodyWork& work, KeyBlockSpan keyBlock, std::span<std::uint8_t> frame,
                     std::span<std::uint8_t> payloadOut, int& payloadLength) noexcept;

}  // namespace zunq
