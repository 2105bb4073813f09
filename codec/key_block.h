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

// Eight bytes at a time: a shift of the whole word, with the bits that crossed into a
// neighbouring byte masked off and the byte's own carried bit put back.
inline void RotateEachByteLeft(std::uint8_t* block) noexcept {
  for (int i = 0; i < kKeyBlockSize; i += 8) {
    std::uint64_t v;
    std::memcpy(&v, block + i, sizeof v);
    v = (v << 1 & 0xFEFEFEFEFEFEFEFEu) | (v >> 7 & 0x0101010101010101u);
    std::memcpy(block + i, &v, sizeof v);
  }
}

inline void RotateEachByteRight(std::uint8_t* block) noexcept {
  for (int i = 0; i < kKeyBlockSize; i += 8) {
    std::uint64_t v;
    std::memcpy(&v, block + i, sizeof v);
    v = (v >> 1 & 0x7F7F7F7F7F7F7F7Fu) | (v << 7 & 0x8080808080808080u);
    std::memcpy(block + i, &v, sizeof v);
  }
}

inline void LoadDefaultKeyBlock(std::uint8_t* block) noexcept {
  std::memcpy(block, settings::kDefaultKeyBlock.data(), kKeyBlockSize);
}

}  // namespace zunq
