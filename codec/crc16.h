// CRC-16/XMODEM: polynomial 0x1021, initial value 0, no reflection, no final XOR
// (check value 0x31C3 for "123456789"). Every checksum of a packet is this function,
// stored most significant byte first.
#pragma once

#include <cstdint>
#include <span>

#include "zunq/wire.hpp"

namespace zunq {

// Continues CRC register crc over data: Crc16Update(Crc16(a), b) is the CRC of a
// followed by b. Uses the fastest implementation that the processor offers
// (codec/crc16_variants.h); any length gives the same CRC as the bitwise rule.
std::uint16_t Crc16Update(std::uint16_t crc, std::span<const std::uint8_t> data) noexcept;

// The same, copying data to `to` (data.size() bytes, not overlapping data) in the
// same pass over the bytes.
std::uint16_t Crc16UpdateCopy(std::uint16_t crc, std::span<const std::uint8_t> data,
                                std::uint8_t* to) noexcept;

// The CRC of data, Crc16Update(0, data), is zunq::Crc16 of zunq/wire.hpp. Callers hand
// in at most 65535 bytes (the wire counts lengths in 16 bits).

}  // namespace zunq
