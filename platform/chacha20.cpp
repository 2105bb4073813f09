#include "platform/chacha20.h"

#include <array>
#include <bit>

#include "common/byte_order.h"
#include "platform/wipe.h"

namespace zunq::platform {
namespace {

using State = std::array<std::uint32_t, 16>;

inline void QuarterRound(State& x, int a, int b, int c, int d) noexcept {
  auto& xa = x[static_cast<std::size_t>(a)];
  auto& xb = x[static_cast<std::size_t>(b)];
  auto& xc = x[static_cast<std::size_t>(c)];
  auto& xd = x[static_cast<std::size_t>(d)];
  xa += xb; xd = std::rotl(xd ^ xa, 16);
  xc += xd; xb = std::rotl(xb ^ xc, 12);
  xa += xb; xd = std::rotl(xd ^ xa, 8);
  xc += xd; xb = std::rotl(xb ^ xc, 7);
}

// Ten double rounds (a column round, then a diagonal round) and the final addition of
// the input, stored little-endian.
void Block(const State& input, std::uint8_t* out, State& x) noexcept {
  x = input;
  for (int i = 0; i < 10; ++i) {
    QuarterRound(x, 0, 4, 8, 12);
    QuarterRound(x, 1, 5, 9, 13);
    QuarterRound(x, 2, 6, 10, 14);
    QuarterRound(x, 3, 7, 11, 15);
    QuarterRound(x, 0, 5, 10, 15);
    QuarterRound(x, 1, 6, 11, 12);
    QuarterRound(x, 2, 7, 8, 13);
    QuarterRound(x, 3, 4, 9, 14);
  }
  for (std::size_t i = 0; i < x.size(); ++i) StoreLe32(out + 4 * i, x[i] + input[i]);
}

}  // namespace

void ChaCha20Blocks(std::span<const std::uint8_t, kChaCha20KeySize> key, std::uint32_t counter,
                    std::span<const std::uint8_t, kChaCha20NonceSize> nonce, std::span<std::uint8_t> out) noexcept {
  // "expand 32-byte k", the key, the counter, the nonce: 16 little-endian words.
  State input{0x61707865, 0x3320646e, 0x79622d32, 0x6b206574};
  for (std::size_t i = 0; i < 8; ++i) input[4 + i] = LoadLe32(key.data() + 4 * i);
  for (std::size_t i = 0; i < 3; ++i) input[13 + i] = LoadLe32(nonce.data() + 4 * i);
  State x;
  for (std::size_t done = 0; out.size() - done >= kChaCha20BlockSize; done += kChaCha20BlockSize) {
    input[12] = counter++;
    Block(input, out.data() + done, x);
  }
  SecureWipeObject(input);
  SecureWipeObject(x);
}

}  // namespace zunq::platform
