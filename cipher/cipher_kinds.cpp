#include "cipher/cipher_kinds.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cstddef>
#include <cstring>

#include "cipher/des.h"
#include "cipher/des_bitslice.h"
#include "common/byte_order.h"
#include "platform/wipe.h"

namespace zunq {
namespace {

constexpr std::size_t kBlock = kDesBlockSize;
constexpr std::size_t kInterleavedKeys = 3;
// Kind 3 output: the plain length as a signed 32-bit little-endian number, then the
// enciphered padded data.
constexpr std::size_t kLengthPrefixSize = 4;

enum class Direction { Encipher, Decipher };

// The padded length of kinds 1..3 (a multiple of 8), without int overflow.
constexpr std::size_t PaddedSize(int length) noexcept {
  return (static_cast<std::size_t>(length) + kBlock - 1) / kBlock * kBlock;
}

// True when needed bytes are present and a result that counts them fits an int.
bool HasRoom(std::span<const std::uint8_t> data, std::size_t needed) noexcept {
  return needed <= data.size() && needed <= static_cast<std::size_t>(INT_MAX);
}

DesKey KeyOf(KeyBlockView keyBlock, int index) noexcept {
  return DesKey(keyBlock.data() + static_cast<std::size_t>(index) * kDesKeySize, kDesKeySize);
}

void ZeroPadding(std::span<std::uint8_t> padded, int length) noexcept {
  std::fill(padded.begin() + length, padded.end(), std::uint8_t{0});
}

// Byte 4g + k is XORed with mask byte k (the mask as a little-endian word), eight
// bytes at a time.
void XorMask(std::span<std::uint8_t> bytes, std::uint32_t mask) noexcept {
  std::uint8_t pattern[8];
  StoreLe32(pattern, mask);
  StoreLe32(pattern + 4, mask);
  std::uint64_t patternWord;
  std::memcpy(&patternWord, pattern, sizeof patternWord);
  std::uint8_t* const p = bytes.data();
  std::size_t i = 0;
  for (; bytes.size() - i >= sizeof patternWord; i += sizeof patternWord) {
    std::uint64_t word;
    std::memcpy(&word, p + i, sizeof word);
    word ^= patternWord;
    std::memcpy(p + i, &word, sizeof word);
  }
  for (; i < bytes.size(); ++i) p[i] ^= pattern[i % 8];
}

// A key schedule of the call's own, wiped when the call is done with it. Left
// uninitialised: DesSetKey writes all of it before any round reads it.
class ScopedSchedule {
 public:
  ScopedSchedule() noexcept = default;
  ~ScopedSchedule() { platform::SecureWipeObject(schedule_); }
  ScopedSchedule(const ScopedSchedule&) = delete;
  ScopedSchedule& operator=(const ScopedSchedule&) = delete;
  KeySchedule& get() noexcept { return schedule_; }

 private:
  KeySchedule schedule_;
};

// Sets key in schedule and runs every block at offset 0, stride, ... of data under it.
void CipherUnderKey(KeySchedule& schedule, DesKey key, std::span<std::uint8_t> data,
                    std::size_t stride, Direction direction) noexcept {
  DesSetKey(schedule, key);
  if (direction == Direction::Encipher)
    DesEncryptBlocks(DesSpTable(), schedule, data, stride);
  else
    DesDecryptBlocks(DesSpTable(), schedule, data, stride);
}

// Kinds 1 and 2: every block under key 0.
void SingleKeyBlocks(KeyBlockView keyBlock, std::span<std::uint8_t> blocks, Direction direction) noexcept {
  ScopedSchedule schedule;
  CipherUnderKey(schedule.get(), KeyOf(keyBlock, 0), blocks, kBlock, direction);
}

// Lanes named at a time: a full batch of the widest engine.
constexpr std::size_t kInterleavedLanes = 256;

// Names the blocks of blocks (as many as lanes holds) as lanes, block j under key
// (key + j) mod keys of keyBlock. Returns how many it named.
std::size_t NameLanes(KeyBlockView keyBlock, std::span<std::uint8_t> blocks, std::size_t keys, std::size_t key,
                      std::span<KeyedBlock> lanes) noexcept {
  const std::size_t count = std::min(blocks.size() / kBlock, lanes.size());
  std::uint8_t* const first = blocks.data();
  KeyedBlock* const lane = lanes.data();
  if (keys == 1) {  // kinds 1 and 2: a loop the compiler can widen
    const std::uint8_t* const only = KeyOf(keyBlock, 0).data();
    for (std::size_t j = 0; j < count; ++j) lane[j] = {first + j * kBlock, only};
    return count;
  }
  for (std::size_t j = 0; j < count; ++j) {
    lane[j] = {first + j * kBlock, KeyOf(keyBlock, static_cast<int>(key)).data()};
    key = key + 1 == keys ? 0 : key + 1;  // without a division per lane
  }
  return count;
}

// Blocks first, first + 1, ... of blocks, a batch's worth of lanes at a time.
void InterleavedTail(KeyBlockView keyBlock, std::span<std::uint8_t> blocks, std::size_t first,
                     Direction direction) noexcept {
  std::array<KeyedBlock, kInterleavedLanes> lanes;
  while (first < blocks.size() / kBlock) {
    const std::size_t n =
        NameLanes(keyBlock, blocks.subspan(first * kBlock), kInterleavedKeys, first % kInterleavedKeys, lanes);
    const std::span<const KeyedBlock> run(lanes.data(), n);
    if (direction == Direction::Encipher)
      DesEncryptKeyed(DesSpTable(), run);
    else
      DesDecryptKeyed(DesSpTable(), run);
    first += n;
  }
}

// Kind 3: block j under key j mod 3. Whole batches of each key's blocks (every third
// block) go through the one-key engine, whose batches cost less; the blocks after
// them, too few to fill a batch under each key, go as lanes of the per-lane-key engine,
// where the three keys share batches.
void InterleavedBlocks(KeyBlockView keyBlock, std::span<std::uint8_t> blocks, Direction direction) noexcept {
  const std::size_t round = kInterleavedKeys * BitsliceBatchBlocks(FastestBitslice());
  const std::size_t strided = blocks.size() / kBlock / round * round;
  if (strided > 0) {
    ScopedSchedule schedule;
    const std::size_t reach = (strided - kInterleavedKeys + 1) * kBlock;  // first to last block of a key
    for (std::size_t i = 0; i < kInterleavedKeys; ++i)
      CipherUnderKey(schedule.get(), KeyOf(keyBlock, static_cast<int>(i)), blocks.subspan(i * kBlock, reach),
                     kInterleavedKeys * kBlock, direction);
  }
  InterleavedTail(keyBlock, blocks, strided, direction);
}

// Kind 3 on the way out: n plain bytes at data[0] become n (4 bytes) followed by the
// P = padded(n) enciphered bytes; data must hold P + 4 bytes. Kinds 1 and 2: P bytes.
std::size_t EncipheredRoom(std::uint8_t kind, std::size_t padded) noexcept {
  return kind == ToByte(CipherKind::Interleaved) ? padded + kLengthPrefixSize : padded;
}

void RunBlocks(std::uint8_t kind, KeyBlockView keyBlock, std::span<std::uint8_t> blocks,
               Direction direction) noexcept {
  if (blocks.empty() || !IsEnciphered(kind)) return;
  if (kind == ToByte(CipherKind::Interleaved))
    InterleavedBlocks(keyBlock, blocks, direction);
  else
    SingleKeyBlocks(keyBlock, blocks, direction);
}

}  // namespace

CipherBlocks BeginEncrypt(std::uint8_t kind, std::span<std::uint8_t> data, int length,
                          std::uint32_t mask) noexcept {
  if (!IsEnciphered(kind)) return {};
  if (length < 0) return {{}, -1};
  const std::size_t padded = PaddedSize(length);
  if (!HasRoom(data, EncipheredRoom(kind, padded))) return {{}, -1};
  const std::span<std::uint8_t> body = data.first(padded);
  ZeroPadding(body, length);
  if (kind != ToByte(CipherKind::RollingKey)) XorMask(body, mask);
  return {body, 0};
}

int EndEncrypt(std::uint8_t kind, std::span<std::uint8_t> data, int length,
               const CipherBlocks& blocks) noexcept {
  if (blocks.refused != 0) return -1;
  if (!IsEnciphered(kind)) return length;
  const std::size_t padded = blocks.blocks.size();
  if (kind != ToByte(CipherKind::Interleaved)) return static_cast<int>(padded);
  // The ranges overlap: memmove copies from the end.
  if (padded > 0) std::memmove(data.data() + kLengthPrefixSize, data.data(), padded);
  StoreLe32(data.data(), static_cast<std::uint32_t>(length));
  return static_cast<int>(padded + kLengthPrefixSize);
}

// Kind 3: the whole form of m bytes, refused untouched when its length prefix is
// negative or does not match m.
CipherBlocks BeginDecrypt(std::uint8_t kind, std::span<std::uint8_t> data, int length) noexcept {
  if (!IsEnciphered(kind)) return {};
  if (length < 0) return {{}, -1};
  if (kind != ToByte(CipherKind::Interleaved)) {
    const std::size_t padded = PaddedSize(length);
    if (!HasRoom(data, padded)) return {{}, -1};
    return {data.first(padded), 0};
  }
  if (length < static_cast<int>(kLengthPrefixSize)) return {{}, -1};
  if (!HasRoom(data, static_cast<std::size_t>(length))) return {{}, -1};
  const auto plain = static_cast<std::int32_t>(LoadLe32(data.data()));
  if (plain < 0) return {{}, -1};
  const std::size_t padded = PaddedSize(plain);
  if (static_cast<std::size_t>(length) != padded + kLengthPrefixSize) return {{}, -1};
  return {data.subspan(kLengthPrefixSize, padded), 0};
}

int EndDecrypt(std::uint8_t kind, std::span<std::uint8_t> data, int length, std::uint32_t mask,
               const CipherBlocks& blocks) noexcept {
  if (blocks.refused != 0) return -1;
  if (!IsEnciphered(kind)) return length;
  const std::span<std::uint8_t> body = blocks.blocks;
  if (kind != ToByte(CipherKind::RollingKey)) XorMask(body, mask);
  if (kind != ToByte(CipherKind::Interleaved)) return static_cast<int>(body.size());
  const auto plain = static_cast<int>(LoadLe32(data.data()));  // checked by BeginDecrypt
  if (!body.empty()) std::memmove(data.data(), body.data(), body.size());
  return plain;
}

std::size_t BodyLanes(std::uint8_t kind, KeyBlockView keyBlock, const CipherBlocks& blocks,
                      std::span<KeyedBlock> lanes) noexcept {
  return NameLanes(keyBlock, blocks.blocks, kind == ToByte(CipherKind::Interleaved) ? kInterleavedKeys : 1, 0, lanes);
}

void EncryptBlocks(std::uint8_t kind, KeyBlockView keyBlock, const CipherBlocks& blocks) noexcept {
  RunBlocks(kind, keyBlock, blocks.blocks, Direction::Encipher);
}

void DecryptBlocks(std::uint8_t kind, KeyBlockView keyBlock, const CipherBlocks& blocks) noexcept {
  RunBlocks(kind, keyBlock, blocks.blocks, Direction::Decipher);
}

int EncryptBody(std::uint8_t kind, KeyBlockView keyBlock, std::span<std::uint8_t> data, int length,
                std::uint32_t mask) noexcept {
  const CipherBlocks blocks = BeginEncrypt(kind, data, length, mask);
  EncryptBlocks(kind, keyBlock, blocks);
  return EndEncrypt(kind, data, length, blocks);
}

int DecryptBody(std::uint8_t kind, KeyBlockView keyBlock, std::span<std::uint8_t> data, int length,
                std::uint32_t mask) noexcept {
  const CipherBlocks blocks = BeginDecrypt(kind, data, length);
  DecryptBlocks(kind, keyBlock, blocks);
  return EndDecrypt(kind, data, length, mask, blocks);
}

}  // namespace zunq
