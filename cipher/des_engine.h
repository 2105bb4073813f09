// The DES block engine: the FIPS 46-3 key schedule and 16 rounds, without the initial
// permutation IP and its inverse. The 8 input bytes enter the rounds as they are (left
// half = bytes 0..3, right half = bytes 4..7, each read big-endian) and the halves
// leave exchanged, so for every key K and block B:
//
//   DesEncryptBlock(B) = IP(DES_K(IP^-1(B)))
//
// This transform is what every enciphered packet carries; standard DES vectors do not
// hold for it.
//
// The functions here are reentrant: they work on the tables and the key schedule they
// are given. The process-wide instances live behind des.h.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace zunq {

inline constexpr int kDesBlockSize = 8;
inline constexpr int kDesKeySize = 8;
inline constexpr int kDesRounds = 16;
inline constexpr int kDesSboxes = 8;

using DesKey = std::span<const std::uint8_t, kDesKeySize>;
using DesBlock = std::span<std::uint8_t, kDesBlockSize>;

// S-boxes and P folded together: entry[s][i] is P applied to the 4-bit output of
// S-box s+1 on the 6-bit input i & 0x3f, all other S-box outputs zero, in the two
// forms in which the rounds keep their halves: rotated right by 3 bits in the low 32
// bits, and left by 1 in the high 32. The top two bits of an index are ignored, so a
// round indexes with whole bytes and masks nothing. 16 KiB.
struct SpTable {
  std::array<std::array<std::uint64_t, 256>, kDesSboxes> entry;
};

// Fills table from the S-boxes and P.
void BuildSpTable(SpTable& table) noexcept;

// The 16 round subkeys as 6-bit groups: groups[n][g] holds bits 6g+1 .. 6g+6 of the
// subkey of round n+1 (PC-2 order) in its low six bits, the first of them at 0x20.
using SubkeyGroups = std::array<std::array<std::uint8_t, kDesSboxes>, kDesRounds>;

// The key schedule in the form the rounds consume it (128 bytes, like SubkeyGroups):
// for round n, word[2n] holds the groups of S-boxes 1, 3, 5, 7 and word[2n+1] those
// of S-boxes 2, 4, 6, 8, in the low six bits of its bytes 3, 2, 1, 0 (as a number).
// One XOR of a rotated half with each word lines up four S-box inputs at once.
struct KeySchedule {
  alignas(16) std::array<std::uint32_t, 2 * kDesRounds> word;
};

// Sets schedule for key. The least significant bit of every key byte (the parity bit)
// is ignored; any 8 bytes are accepted.
void DesSetKey(KeySchedule& schedule, DesKey key) noexcept;

// The subkeys of schedule as 6-bit groups.
SubkeyGroups SubkeyGroupsOf(const KeySchedule& schedule) noexcept;

// The subkeys of key computed bit by bit (PC-1, the rotations, PC-2): the slow
// definition that the table-driven DesSetKey reproduces.
SubkeyGroups PlainSubkeyGroups(DesKey key) noexcept;

// Transform one block in place. The block may lie at any address.
void DesEncryptBlock(const SpTable& table, const KeySchedule& schedule, DesBlock block) noexcept;
void DesDecryptBlock(const SpTable& table, const KeySchedule& schedule, DesBlock block) noexcept;

// Transform in place every whole block that starts at offset 0, stride, 2 * stride,
// ... of data (stride a positive multiple of 8; 8 for consecutive blocks). Gives the
// same bytes as one DesEncryptBlock / DesDecryptBlock per block, only faster: runs long
// enough to fill its batches go to the bitsliced engine (des_bitslice.h) where the
// processor runs it, the rest two blocks at a time through table.
void DesEncryptBlocks(const SpTable& table, const KeySchedule& schedule,
                      std::span<std::uint8_t> data, std::size_t stride) noexcept;
void DesDecryptBlocks(const SpTable& table, const KeySchedule& schedule,
                      std::span<std::uint8_t> data, std::size_t stride) noexcept;

// As DesEncryptBlocks / DesDecryptBlocks with the table engine alone, whatever the run's
// length: the reference that the bitsliced engine is checked and measured against.
void TableEncryptBlocks(const SpTable& table, const KeySchedule& schedule,
                        std::span<std::uint8_t> data, std::size_t stride) noexcept;
void TableDecryptBlocks(const SpTable& table, const KeySchedule& schedule,
                        std::span<std::uint8_t> data, std::size_t stride) noexcept;

// One lane of a per-lane-key run: an 8-byte block transformed in place under the 8-byte
// key at key (parity bits ignored). Both may lie at any address; a key may serve any
// number of lanes, but no block may appear twice.
struct KeyedBlock {
  std::uint8_t* block;
  const std::uint8_t* key;
};

// Every lane's block under its own key, in place, as DesSetKey and DesEncryptBlock /
// DesDecryptBlock would give it: lanes enough to pay for them go to per-lane-key
// bitsliced batches where the processor runs them, the rest through table with a key
// schedule set for each change of key. Every schedule and transposed key is wiped
// before returning.
void DesEncryptKeyed(const SpTable& table, std::span<const KeyedBlock> lanes) noexcept;
void DesDecryptKeyed(const SpTable& table, std::span<const KeyedBlock> lanes) noexcept;

// The same through the table engine alone, whatever the number of lanes.
void TableEncryptKeyed(const SpTable& table, std::span<const KeyedBlock> lanes) noexcept;
void TableDecryptKeyed(const SpTable& table, std::span<const KeyedBlock> lanes) noexcept;

}  // namespace zunq
