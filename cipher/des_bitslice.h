// The bitsliced DES engine: the same transform as DesEncryptBlocks / DesDecryptBlocks
// (FIPS 46-3 rounds without IP and IP^-1), computed for a whole batch of blocks under
// one key at once. A batch is transposed so that one vector holds the same bit of every
// block, the S-boxes become gate circuits over such vectors (des_sbox_gates.h), E and P
// become the choice of which vectors to read and write, and the subkey bits become
// all-zero or all-one masks.
//
// Each engine also runs in a second form in which every lane carries a key of its own
// (KeyedBlock, des_engine.h): the subkey bits are then the lanes' key bits, transposed like the
// blocks, and the key schedule becomes the fixed choice of which key row each S-box
// input reads. Blocks of many messages under as many keys thus share one batch.
//
// Two engines exist: a portable one of 128 blocks per batch (two 64-bit lanes; SSE2 on
// x86-64) and one of 256 blocks per batch in AVX2 registers, compiled for that
// instruction set alone and run only where the processor has it.
//
// Every function here is reentrant: all working state lives on the caller's stack
// (about 5 KiB), nothing is allocated.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "cipher/des_engine.h"

namespace zunq {

enum class BitsliceEngine : std::uint8_t { Portable, Avx2 };

// True when engine can run on this processor (Portable always).
bool BitsliceSupported(BitsliceEngine engine) noexcept;

// The fastest engine this processor runs, chosen once per process.
BitsliceEngine FastestBitslice() noexcept;

// Blocks of one batch of engine: 128 or 256.
std::size_t BitsliceBatchBlocks(BitsliceEngine engine) noexcept;

// How many of count blocks engine should take: every whole batch, and the rest when it
// is large enough to pay for a batch of its own. A partial batch costs as much as a
// full one, so below that the table engine does the remaining blocks faster.
std::size_t BitslicedShare(BitsliceEngine engine, std::size_t count) noexcept;

// As DesEncryptBlocks / DesDecryptBlocks: every whole block that starts at offset 0,
// stride, 2 * stride, ... of data (stride a positive multiple of 8), in place, at any
// address. engine must be supported.
void BitsliceEncryptBlocks(BitsliceEngine engine, const KeySchedule& schedule,
                           std::span<std::uint8_t> data, std::size_t stride) noexcept;
void BitsliceDecryptBlocks(BitsliceEngine engine, const KeySchedule& schedule,
                           std::span<std::uint8_t> data, std::size_t stride) noexcept;

// Blocks of lanes that pay for a per-lane-key batch: every whole batch, and the rest
// when it is large enough. Below that the table engine, setting a key schedule for each
// key, does the remaining lanes faster (DesEncryptKeyed in des_engine.h).
std::size_t KeyedBitslicedShare(BitsliceEngine engine, std::size_t count) noexcept;

// Each lane's block under its own key, in place. engine must be supported. The
// transposed keys are wiped before returning.
void BitsliceEncryptKeyed(BitsliceEngine engine, std::span<const KeyedBlock> lanes) noexcept;
void BitsliceDecryptKeyed(BitsliceEngine engine, std::span<const KeyedBlock> lanes) noexcept;

}  // namespace zunq
