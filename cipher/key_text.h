// Session key texts for cipher kind 1.
#pragma once

namespace zunq {

// Draws a new key: 8 ASCII decimal digits of 10000000 + (r mod 8999999), r from the
// system's secure random source, then a zero byte, in the process-wide key text buffer
// (overwritten by the next call; its only caller runs under encodeLock).
// Returns the buffer, or nullptr when the random source cannot be read.
const char* NewKeyText() noexcept;

}  // namespace zunq
