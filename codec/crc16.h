// CRC-16/XMODEM: polynomial 0x1021, initial value 0, no reflection, no final XOR
// (check value 0x31C3 for "123456789"). Every checksum of a packet is this function,
// stored most significant byte first.
#pragma once

#include <cstdint>
#include <span>

namespace zunq {

// The CRC of data; 0 for no bytes. Callers hand in at most 65535 bytes (the wire
// counts lengths in 16 bits), but any length gives the same CRC as the bitwise rule.
std::uint16_t crc16(std::span<const std::uint8_t> data) noexcept;

}  // namespace zunq
