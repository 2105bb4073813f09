// Session key texts for cipher kind 1.
#pragma once

#include <cstdint>
#include <span>

#include "common/wire.h"
#include "platform/random.h"

namespace zunq {

// Draws a new key into out: 8 ASCII decimal digits of 10000000 + (r mod 8999999), r
// from pool, every residue equally likely. Returns false, out unspecified, when the
// random source cannot be read. The drawn number is wiped before returning.
bool NewKeyText(platform::RandomPool& pool, std::span<std::uint8_t, kNextKeySize> out) noexcept;

}  // namespace zunq
