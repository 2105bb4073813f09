// The inline header check of ZUNQCheckHeader.h is the library's own check: both agree on
// every header, sealed with a good checksum or not.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <random>

#include "ZUNQCheckHeader.h"
#include "codec/crc16.h"
#include "zunq/codec.hpp"

namespace zunq {
namespace {

void Seal(std::array<std::uint8_t, 16>& h) {
  const std::uint16_t crc = Crc16(std::span<const std::uint8_t>(h.data(), 14));
  h[14] = static_cast<std::uint8_t>(crc >> 8);
  h[15] = static_cast<std::uint8_t>(crc);
}

TEST(InlineHeaderCheck, AgreesWithTheLibraryOnEveryHeader) {
  std::mt19937 random(12);
  int passed = 0;
  for (int i = 0; i < 200000; ++i) {
    std::array<std::uint8_t, 16> h{};
    for (auto& b : h) b = static_cast<std::uint8_t>(random());
    // Mostly headers near the rules' edges, so that each rule decides some of them.
    const std::uint8_t types[] = {0, 1, 3, 4, 5, 0x80, 0x81, 0x84, 0x85};
    h[0] = types[random() % 9];
    h[1] = random() % 2 ? 0x09 : h[1];
    h[2] = static_cast<std::uint8_t>(random() % 3);
    h[4] = static_cast<std::uint8_t>(random() % 6);
    h[5] = static_cast<std::uint8_t>(random() % 3);
    const std::uint16_t lengths[] = {0, 1, 8192, 8193, 16384, 16385};
    const std::uint16_t u = lengths[random() % 6], s = lengths[random() % 6];
    h[6] = static_cast<std::uint8_t>(u), h[7] = static_cast<std::uint8_t>(u >> 8);
    h[8] = static_cast<std::uint8_t>(s), h[9] = static_cast<std::uint8_t>(s >> 8);
    if (random() % 8 != 0) Seal(h);
    const bool library = CheckHeader(h) == HeaderFault::None;
    ASSERT_EQ(ZUNQ_CheckHeader(h.data()) != 0, library) << i;
    passed += library;
  }
  EXPECT_GT(passed, 1000);
}

}  // namespace
}  // namespace zunq
