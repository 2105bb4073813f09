// The two forms of a connection's 32-byte key block.
//
// Working form: the bytes as the cipher and the connect reply record use them.
// Stored form: each byte of the working form rotated right by one bit (bit 0 becomes
// bit 7); the host keeps this form between calls.
#pragma once

#include <cstdint>
#include <cstring>

#include "cipher/cipher_kinds.h"
#include "zunq_settings.h"

namespace zunq {

inline void RotateEachByteLeft(std::uint8_t* block) noexcept {
  for (int i = 0; i < kKeyBlockSize; ++i)
    block[i] = static_cast<std::uint8_t>(block[i] << 1 | block[i] >> 7);
}

inline void RotateEachByteRight(std::uint8_t* block) noexcept {
  for (int i = 0; i < kKeyBlockSize; ++i)
    block[i] = static_cast<std::uint8_t>(block[i] >> 1 | block[i] << 7);
}

inline void LoadDefaultKeyBlock(std::uint8_t* block) noexcept {
  std::memcpy(block, settings::kDefaultKeyBlock.data(), kKeyBlockSize);
}

}  // namespace zunq
