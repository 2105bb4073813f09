// The operating system's cryptographically secure random source.
#pragma once

#include <cstdint>
#include <span>

namespace zunq::platform {

// Fills out with unpredictable bytes. Returns false only when the system source
// cannot be read; out is then not to be used.
bool FillRandom(std::span<std::uint8_t> out) noexcept;

}  // namespace zunq::platform
