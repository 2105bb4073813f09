// crc16 and each implementation behind it, on a header (14 bytes), small bodies and an
// 8 KiB body. "crc16" is what the library picks on this processor.
//   BM_Crc16/<implementation>/<size>      the CRC
//   BM_Crc16Copy/<implementation>/<size>  the CRC while copying the bytes (encoder)
#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "codec/crc16.h"
#include "codec/crc16_variants.h"

namespace {

constexpr std::size_t kSizes[] = {14, 32, 64, 128, 1024, 8192};

std::vector<std::uint8_t> RandomBytes(std::size_t size) {
  std::mt19937 random(11);
  std::vector<std::uint8_t> bytes(size);
  for (std::uint8_t& b : bytes) b = static_cast<std::uint8_t>(random());
  return bytes;
}

// With copy set, each run also copies the bytes into a page-aligned area 18 bytes
// past a page, as the encoder does with a payload going into a packet.
void BM_Crc16(benchmark::State& state, zunq::Crc16Kernel crc, std::size_t size, bool copy) {
  const std::vector<std::uint8_t> data = RandomBytes(size);
  struct alignas(4096) Area {
    std::uint8_t bytes[3 * 4096];
  };
  static Area area;
  std::uint8_t* const to = copy ? area.bytes + 18 : nullptr;
  for (auto _ : state) {
    std::span<const std::uint8_t> input(data);
    benchmark::DoNotOptimize(input);
    benchmark::DoNotOptimize(crc(0, input, to));
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

struct Implementation {
  const char* name;
  zunq::Crc16Kernel crc;
  bool (*available)() noexcept;
};

bool Always() noexcept { return true; }

std::uint16_t Selected(std::uint16_t crc, std::span<const std::uint8_t> data, std::uint8_t* to) noexcept {
  return to != nullptr ? zunq::Crc16UpdateCopy(crc, data, to) : zunq::Crc16Update(crc, data);
}

std::uint16_t Bitwise(std::uint16_t, std::span<const std::uint8_t> data, std::uint8_t*) noexcept {
  return zunq::Crc16Bitwise(data);
}

const Implementation kImplementations[] = {
    {"crc16", Selected, Always},
    {"slice8", zunq::Crc16Slice8, Always},
#if ZUNQ_CRC16_HAVE_PCLMUL
    {"pclmul", zunq::Crc16Pclmul, zunq::Crc16PclmulSupported},
#endif
#if ZUNQ_CRC16_HAVE_VPCLMUL
    {"vpclmul", zunq::Crc16Vpclmul, zunq::Crc16VpclmulSupported},
#endif
};

const bool kRegistered = [] {
  for (const std::size_t size : kSizes)
    benchmark::RegisterBenchmark(("BM_Crc16/bitwise/" + std::to_string(size)).c_str(), BM_Crc16, Bitwise,
                                 size, false);
  for (const bool copy : {false, true})
    for (const auto& [name, function, available] : kImplementations) {
      if (!available()) continue;
      for (const std::size_t size : kSizes)
        benchmark::RegisterBenchmark(
            (std::string(copy ? "BM_Crc16Copy/" : "BM_Crc16/") + name + "/" + std::to_string(size)).c_str(),
            BM_Crc16, function, size, copy);
    }
  return true;
}();

}  // namespace
