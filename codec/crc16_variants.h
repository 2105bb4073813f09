// The implementations behind Crc16Update, each giving the same CRC for every input. The
// library picks one at run time; tests and benchmarks call them one by one.
//
// Each continues register crc over data and returns the new register; when `to` is
// not null it also copies data there (data.size() bytes, not overlapping data) in the
// same pass.
#pragma once

#include <cstdint>
#include <span>

// The carry-less multiply folds exist on x86 builds with GCC or Clang, which compile
// them for their instruction sets alone while the rest of the library stays generic.
#if (defined(__x86_64__) || defined(__i386__)) && defined(__GNUC__)
#define ZUNQ_CRC16_HAVE_PCLMUL 1
#else
#define ZUNQ_CRC16_HAVE_PCLMUL 0
#endif

// The 256-bit fold needs 32-byte aligned spills of AVX registers, which MinGW's GCC
// cannot promise on the Windows stack; Windows builds stop at the 128-bit fold.
#if ZUNQ_CRC16_HAVE_PCLMUL && !defined(_WIN32)
#define ZUNQ_CRC16_HAVE_VPCLMUL 1
#else
#define ZUNQ_CRC16_HAVE_VPCLMUL 0
#endif

namespace zunq {

using Crc16Kernel = std::uint16_t (*)(std::uint16_t crc, std::span<const std::uint8_t> data,
                                      std::uint8_t* to) noexcept;

// The defining rule, eight shifts per byte, from a zero register: the reference that
// the others are tested against.
std::uint16_t Crc16Bitwise(std::span<const std::uint8_t> data) noexcept;

// Slicing by eight: eight table reads per 8 bytes, any processor.
std::uint16_t Crc16Slice8(std::uint16_t crc, std::span<const std::uint8_t> data, std::uint8_t* to) noexcept;

#if ZUNQ_CRC16_HAVE_PCLMUL
// True when the processor has PCLMULQDQ and SSE4.1; found out once per process.
bool Crc16PclmulSupported() noexcept;

// Folds 16-byte blocks with carry-less multiplies in four 128-bit lanes, and finishes
// with Crc16Slice8. Call only where Crc16PclmulSupported() holds.
std::uint16_t Crc16Pclmul(std::uint16_t crc, std::span<const std::uint8_t> data, std::uint8_t* to) noexcept;
#endif

#if ZUNQ_CRC16_HAVE_VPCLMUL
// True when the processor and the system offer AVX2 and VPCLMULQDQ as well.
bool Crc16VpclmulSupported() noexcept;

// The same fold on pairs of blocks in 256-bit registers, 128 bytes per step. Call only
// where Crc16VpclmulSupported() holds.
std::uint16_t Crc16Vpclmul(std::uint16_t crc, std::span<const std::uint8_t> data, std::uint8_t* to) noexcept;
#endif

}  // namespace zunq
