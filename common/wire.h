// Constants of the wire format that every layer shares: cipher kinds, ModeWords, the
// header's constant bytes and the size limits a receiver applies.
#pragma once

#include <cstdint>

#include "zunq/wire.hpp"

namespace zunq {

// Cipher kinds (frame header byte 4).
namespace cipher_kind {
inline constexpr std::uint8_t kNone = 0;
inline constexpr std::uint8_t kRollingKey = 1;   // every block under key 0, next key in the data
inline constexpr std::uint8_t kMaskedKey = 2;    // mask, then every block under key 0
inline constexpr std::uint8_t kInterleaved = 3;  // mask, then block j under key j mod 3
inline constexpr std::uint8_t kAdmitted = 4;     // admitted by receivers, no transform
}  // namespace cipher_kind
static_assert(cipher_kind::kInterleaved == ToByte(CipherKind::Interleaved) &&
              cipher_kind::kAdmitted == ToByte(CipherKind::Admitted));

// ModeWord = kModeWordBase + cipher kind + kCompressedModeStep * compression flag.
inline constexpr int kModeWordBase = ModeWord::kBase;
inline constexpr int kCompressedModeStep = ModeWord::kCompressedStep;

constexpr int ModeWordOf(std::uint8_t kind, bool compressed) noexcept { return ModeWord(kind, compressed); }

// Header bytes that a sender writes as constants, and the flag bits a receiver admits.
inline constexpr std::uint8_t kHeaderFlags = kSentFlags;
inline constexpr std::uint8_t kHeaderFlagsRefused = 0xF6;  // any of these bits: refused
inline constexpr std::uint8_t kHeaderReserved = kSentReserved;
inline constexpr std::uint8_t kHeaderMarker = kSentMarker;

inline constexpr int kKeyBlockSize = 32;
inline constexpr int kBodyChecksumSize = 2;
inline constexpr int kNextKeySize = 8;            // kind 1: the next key in front of the payload
inline constexpr int kMaxUncompressedLength = 8192;
inline constexpr int kMaxStoredLength = 16384;
inline constexpr int kMaxLengthField = 0xFFFF;
inline constexpr int kKind3LengthPrefixSize = 4;  // kind 3: plain length in front of the blocks
inline constexpr int kKind3FillerSize = 4;        // kind 3: zero bytes behind the blocks

}  // namespace zunq
