// The body ciphers of the packet format, built on the DES block engine.
//
//  kind 0, 4, 5..255  no transform
//  kind 1             every 8-byte block under key 0 (key block bytes 0..7)
//  kind 2             XOR with the mask, then every block under key 0
//  kind 3             XOR with the mask, then block j under key j mod 3; output is a
//                     4-byte little-endian plain length followed by the blocks
//
// Padding up to a multiple of 8 is zero before the mask is applied. The mask is XORed
// as a little-endian word onto every 4-byte group counted from the start of the data.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "cipher/des_engine.h"
#include "common/wire.h"

namespace zunq {

using KeyBlockView = std::span<const std::uint8_t, kKeyBlockSize>;

// Enciphers the first length bytes of data in place. data.size() is the room: kinds 1
// and 2 need PaddedLength(kind, length) bytes, kind 3 that plus 4.
// Returns the length of the transformed data (the padded length, kind 3: 4 + padded
// length; other kinds: length), or -1 with data untouched when length is negative or
// the room is short. Reentrant: the key schedule is the call's own and is wiped after.
int EncryptBody(std::uint8_t kind, KeyBlockView keyBlock, std::span<std::uint8_t> data,
                int length, std::uint32_t mask) noexcept;

// Deciphers in place. Kinds 1 and 2 need PaddedLength(kind, length) bytes; kind 3 takes
// length as the whole enciphered form. Returns kinds 1, 2: the padded length; kind 3:
// the plain length found in the data, with the data moved down to offset 0; other
// kinds: length. -1 with data untouched for a malformed kind-3 form (shorter than 4
// bytes, a negative length prefix, or a length that is not 4 + the padded prefix),
// a negative length, or short room.
int DecryptBody(std::uint8_t kind, KeyBlockView keyBlock, std::span<std::uint8_t> data,
                int length, std::uint32_t mask) noexcept;

// EncryptBody and DecryptBody in three steps, for a caller that runs the blocks of many
// bodies in one per-lane-key batch (DesEncryptKeyed / DesDecryptKeyed, des_engine.h):
// Begin checks the room and does what comes before the cipher, BodyLanes names each
// block with its key, and End does what comes after. Begin, the blocks run, then End
// give exactly the bytes and results of the one call.
struct CipherBlocks {
  std::span<std::uint8_t> blocks;  // the padded data, every 8 bytes one block to run
  int refused = 0;                 // -1: the call would return -1, nothing touched
};

// Zero padding and (kinds 2, 3) the mask. No blocks for kinds without a cipher.
CipherBlocks BeginEncrypt(std::uint8_t kind, std::span<std::uint8_t> data, int length,
                          std::uint32_t mask) noexcept;
// Kind 3 moves the blocks up behind the length prefix. Returns EncryptBody's result.
int EndEncrypt(std::uint8_t kind, std::span<std::uint8_t> data, int length,
               const CipherBlocks& blocks) noexcept;
// The checks of the kind-3 form. No blocks for kinds without a cipher.
CipherBlocks BeginDecrypt(std::uint8_t kind, std::span<std::uint8_t> data, int length) noexcept;
// The mask and, under kind 3, the move down to offset 0. Returns DecryptBody's result.
int EndDecrypt(std::uint8_t kind, std::span<std::uint8_t> data, int length, std::uint32_t mask,
               const CipherBlocks& blocks) noexcept;

// The blocks of Begin through the one-key engines (DesEncryptBlocks), key by key: what
// EncryptBody and DecryptBody run between their Begin and End.
void EncryptBlocks(std::uint8_t kind, KeyBlockView keyBlock, const CipherBlocks& blocks) noexcept;
void DecryptBlocks(std::uint8_t kind, KeyBlockView keyBlock, const CipherBlocks& blocks) noexcept;

// Writes one lane for every block of blocks into lanes (which must hold them all):
// block j under key j mod 3 of keyBlock (kind 3) or key 0 (kinds 1, 2). Returns the
// number of lanes written.
std::size_t BodyLanes(std::uint8_t kind, KeyBlockView keyBlock, const CipherBlocks& blocks,
                      std::span<KeyedBlock> lanes) noexcept;

}  // namespace zunq
