/*
 * Produces ChaCha20 keystream. ChaCha20Blocks lays out one 16-word input state, in which only word
 * 12, the counter, changes between blocks. Runs of four blocks go through FourBlocks, the zero to
 * three left over through Block, and both give the bytes that block-by-block work would. The
 * scratch states belong to ChaCha20Blocks and are passed down by reference, so they are reused
 * from run to run and one wipe of each at the end is enough.
 */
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

// Four consecutive blocks at once, word i of block j in lane j of x[i]: the same
// rounds on 128-bit vectors, which every x86-64 processor runs (SSE2).
using Words4 = std::uint32_t __attribute__((vector_size(16)));

// n has to lie in 1..31, as a shift by 32 is undefined; the rounds use 16, 12, 8 and 7.
inline Words4 Rotl(Words4 v, int n) noexcept { return v << n | v >> (32 - n); }

inline void QuarterRound4(Words4& a, Words4& b, Words4& c, Words4& d) noexcept {
  a += b; d = Rotl(d ^ a, 16);
  c += d; b = Rotl(b ^ c, 12);
  a += b; d = Rotl(d ^ a, 8);
  c += d; b = Rotl(b ^ c, 7);
}

struct FourBlockState {
  Words4 start[16];
  Words4 x[16];
};

void FourBlocks(const State& input, std::uint8_t* out, FourBlockState& s) noexcept {
  for (std::size_t i = 0; i < 16; ++i) s.start[i] = Words4{} + input[i];
  // Gives each lane its own counter: with input[12] = 7 the lanes hold 7, 8, 9 and 10, each
  // wrapping modulo 2^32 by itself.
  s.start[12] += Words4{0, 1, 2, 3};
  Words4* const x = s.x;
  for (std::size_t i = 0; i < 16; ++i) x[i] = s.start[i];
  for (int i = 0; i < 10; ++i) {
    QuarterRound4(x[0], x[4], x[8], x[12]);
    QuarterRound4(x[1], x[5], x[9], x[13]);
    QuarterRound4(x[2], x[6], x[10], x[14]);
    QuarterRound4(x[3], x[7], x[11], x[15]);
    QuarterRound4(x[0], x[5], x[10], x[15]);
    QuarterRound4(x[1], x[6], x[11], x[12]);
    QuarterRound4(x[2], x[7], x[8], x[13]);
    QuarterRound4(x[3], x[4], x[9], x[14]);
  }
  for (std::size_t i = 0; i < 16; ++i) x[i] += s.start[i];
  // Turns lanes back into consecutive blocks: word 3 of block 2 is x[3][2] and lands at byte 64 *
  // 2 + 4 * 3 = 140.
  for (std::size_t j = 0; j < 4; ++j)
    for (std::size_t i = 0; i < 16; ++i) StoreLe32(out + kChaCha20BlockSize * j + 4 * i, x[i][j]);
}

}  // namespace

void ChaCha20Blocks(std::span<const std::uint8_t, kChaCha20KeySize> key, std::uint32_t counter,
                    std::span<const std::uint8_t, kChaCha20NonceSize> nonce, std::span<std::uint8_t> out) noexcept {
  // "expand 32-byte k", the key, the counter, the nonce: 16 little-endian words.
  State input{0x61707865, 0x3320646e, 0x79622d32, 0x6b206574};
  // The key fills words 4 to 11 and the nonce words 13 to 15; word 12 is set before each run.
  for (std::size_t i = 0; i < 8; ++i) input[4 + i] = LoadLe32(key.data() + 4 * i);
  for (std::size_t i = 0; i < 3; ++i) input[13 + i] = LoadLe32(nonce.data() + 4 * i);
  const std::size_t blocks = out.size() / kChaCha20BlockSize;
  std::size_t done = 0;
  if (blocks >= 4) {
    FourBlockState four;
    // For 11 blocks this loop makes two runs (done = 8) and the single-block loop makes the last
    // three.
    for (; blocks - done >= 4; done += 4) {
      input[12] = counter;
      counter += 4;
      FourBlocks(input, out.data() + done * kChaCha20BlockSize, four);
    }
    SecureWipeObject(four);
  }
  State x;
  for (; done < blocks; ++done) {
    input[12] = counter++;
    Block(input, out.data() + done * kChaCha20BlockSize, x);
  }
  // x needs the wipe as much as input does: it holds the last block before the final addition, so
  // subtracting it from the keystream would give the key words back.
  SecureWipeObject(input);
  SecureWipeObject(x);
}

}  // namespace zunq::platform
