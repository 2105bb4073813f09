// The ChaCha20 block function (20 rounds, a 256-bit key, a 32-bit block counter and a
// 96-bit nonce), the keystream behind the random pool's draws. Reentrant: it works on
// what it is given and leaves no copy of the key behind.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace zunq::platform {

inline constexpr std::size_t kChaCha20KeySize = 32;
inline constexpr std::size_t kChaCha20NonceSize = 12;
inline constexpr std::size_t kChaCha20BlockSize = 64;

// Writes out.size() / 64 consecutive keystream blocks, the first under counter, into
// out (a whole number of blocks). Its working copies of the key are wiped.
void ChaCha20Blocks(std::span<const std::uint8_t, kChaCha20KeySize> key, std::uint32_t counter,
                    std::span<const std::uint8_t, kChaCha20NonceSize> nonce, std::span<std::uint8_t> out) noexcept;

}  // namespace zunq::platform
