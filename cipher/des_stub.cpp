// Placeholder until the cipher kinds land: no body is enciphered.
#include "cipher/cipher_kinds.h"
#include "cipher/key_text.h"
#include "codec/frame_header.h"

namespace zunq {

const char* NewKeyText() noexcept { return nullptr; }

int EncryptBody(std::uint8_t kind, KeyBlockView, std::span<std::uint8_t>, int length,
                std::uint32_t) noexcept {
  return (kind >= 1 && kind <= 3) ? -1 : length;
}
int DecryptBody(std::uint8_t kind, KeyBlockView, std::span<std::uint8_t>, int length,
                std::uint32_t) noexcept {
  return (kind >= 1 && kind <= 3) ? -1 : length;
}

}  // namespace zunq
