// The wire format's internal constants, which every layer shares: the sizes inside a
// body and the flag bits that the header check refuses. The names that code outside the
// library sees are zunq/wire.hpp's.
#pragma once

#include <cstdint>

#include "zunq/wire.hpp"

namespace zunq {

// Flag bits (header byte 1) that the receiver refuses: all but 0x01 and 0x08.
inline constexpr std::uint8_t kRefusedFlags = 0xF6;

inline constexpr int kKeyBlockSize = 32;
inline constexpr int kBodyChecksumSize = 2;
inline constexpr int kNextKeySize = 8;            // kind 1: the next key in front of the payload
inline constexpr int kMaxLengthField = 0xFFFF;
inline constexpr int kKind3LengthPrefixSize = 4;  // kind 3: plain length in front of the blocks
inline constexpr int kKind3FillerSize = 4;        // kind 3: zero bytes behind the blocks

}  // namespace zunq
