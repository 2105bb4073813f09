// Every crc16 implementation against the bitwise rule: known values, every short
// length, long random buffers, unaligned starts, continuing a register, and the copy
// that the implementations make on the way.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <span>
#include <string_view>
#include <vector>

#include "codec/crc16.h"
#include "codec/crc16_variants.h"
#include "test_support.h"

namespace zunq {
namespace {

using test::Bytes;
using test::BytesOf;

struct Implementation {
  const char* name;
  Crc16Kernel kernel;
  bool (*available)() noexcept;
};

bool Always() noexcept { return true; }

std::uint16_t Selected(std::uint16_t crc, std::span<const std::uint8_t> data, std::uint8_t* to) noexcept {
  return to != nullptr ? Crc16UpdateCopy(crc, data, to) : Crc16Update(crc, data);
}

// The fast ones; Crc16Bitwise is the reference that they are held against.
const Implementation kImplementations[] = {
    {"slice8", Crc16Slice8, Always},
#if ZUNQ_CRC16_HAVE_PCLMUL
    {"pclmul", Crc16Pclmul, Crc16PclmulSupported},
#endif
#if ZUNQ_CRC16_HAVE_VPCLMUL
    {"vpclmul", Crc16Vpclmul, Crc16VpclmulSupported},
#endif
    {"selected", Selected, Always},
};

struct KnownValue {
  std::string_view text;
  std::uint16_t crc;
};
constexpr KnownValue kKnownValues[] = {{"123456789", 0x31C3}, {"abc", 0x9DD6}, {"", 0x0000}};

Bytes RandomBytes(std::mt19937& random, std::size_t size) {
  Bytes bytes(size);
  for (std::uint8_t& b : bytes) b = static_cast<std::uint8_t>(random());
  return bytes;
}

TEST(Crc16Reference, BitwiseRuleGivesTheKnownValues) {
  for (const KnownValue& k : kKnownValues) EXPECT_EQ(Crc16Bitwise(BytesOf(k.text)), k.crc) << k.text;
}

// A message followed by its own CRC, most significant byte first, leaves a zero
// register: a property of the polynomial division, independent of any table.
TEST(Crc16Reference, MessageWithItsCrcGivesZero) {
  std::mt19937 random(3);
  for (const std::size_t size : {1u, 2u, 15u, 64u, 200u, 4099u}) {
    Bytes data = RandomBytes(random, size);
    const std::uint16_t crc = Crc16Bitwise(data);
    data.push_back(static_cast<std::uint8_t>(crc >> 8));
    data.push_back(static_cast<std::uint8_t>(crc));
    EXPECT_EQ(Crc16Bitwise(data), 0) << "size " << size;
  }
}

class Crc16Implementation : public testing::TestWithParam<Implementation> {
 protected:
  void SetUp() override {
    if (!GetParam().available()) GTEST_SKIP() << GetParam().name << " needs a processor feature missing here";
  }
  std::uint16_t Crc(std::span<const std::uint8_t> data, std::uint16_t from = 0) const {
    return GetParam().kernel(from, data, nullptr);
  }
  // The CRC while copying, checking that exactly data.size() bytes landed, unchanged.
  std::uint16_t CrcCopying(std::span<const std::uint8_t> data, std::uint16_t from = 0) const {
    constexpr std::size_t kGuard = 40;
    Bytes area(kGuard + data.size() + kGuard, 0xA7);
    const std::uint16_t crc = GetParam().kernel(from, data, area.data() + kGuard);
    EXPECT_TRUE(std::equal(data.begin(), data.end(), area.begin() + kGuard)) << "copy differs";
    EXPECT_TRUE(std::all_of(area.begin(), area.begin() + kGuard, [](std::uint8_t b) { return b == 0xA7; }) &&
                std::all_of(area.end() - kGuard, area.end(), [](std::uint8_t b) { return b == 0xA7; }))
        << "copy wrote outside its " << data.size() << " bytes";
    return crc;
  }
};

TEST_P(Crc16Implementation, KnownValues) {
  for (const KnownValue& k : kKnownValues) {
    EXPECT_EQ(Crc(BytesOf(k.text)), k.crc) << k.text;
    EXPECT_EQ(CrcCopying(BytesOf(k.text)), k.crc) << k.text;
  }
}

// Lengths 0..600 cover every tail of the folds (0..15 bytes after the blocks, 0..127
// after the last full step), the switch from slicing to folding, and the slicing
// remainder, each at start addresses of every odd remainder modulo 16.
TEST_P(Crc16Implementation, AgreesWithTheBitwiseRuleAtEveryLengthAndStart) {
  std::mt19937 random(1);
  const Bytes buffer = RandomBytes(random, 600 + 16);
  for (std::size_t start = 1; start < 16; start += 2) {
    for (std::size_t length = 0; length <= 600; ++length) {
      const std::span<const std::uint8_t> data(buffer.data() + start, length);
      ASSERT_EQ(Crc(data), Crc16Bitwise(data)) << "start " << start << ", length " << length;
    }
  }
}

TEST_P(Crc16Implementation, CopiesWhileItReadsAtEveryLength) {
  std::mt19937 random(5);
  const Bytes buffer = RandomBytes(random, 600 + 3);
  for (std::size_t length = 0; length <= 600; ++length) {
    const std::span<const std::uint8_t> data(buffer.data() + 3, length);
    ASSERT_EQ(CrcCopying(data), Crc16Bitwise(data)) << "length " << length;
  }
}

TEST_P(Crc16Implementation, AgreesWithTheBitwiseRuleOnLongRandomBuffers) {
  std::mt19937 random(2);
  for (int round = 0; round < 40; ++round) {
    const std::size_t length = random() % 70001;
    const Bytes buffer = RandomBytes(random, length + 1);
    const std::span<const std::uint8_t> data(buffer.data() + 1, length);
    ASSERT_EQ(Crc(data), Crc16Bitwise(data)) << "length " << length;
    ASSERT_EQ(CrcCopying(data), Crc16Bitwise(data)) << "length " << length;
  }
}

// crc(crc of a, b) is the CRC of a followed by b, whichever side is long.
TEST_P(Crc16Implementation, ContinuesARegisterAcrossAnySplit) {
  std::mt19937 random(4);
  const Bytes whole = RandomBytes(random, 700);
  const std::uint16_t expected = Crc16Bitwise(whole);
  const std::span<const std::uint8_t> all(whole);
  for (std::size_t split = 0; split <= whole.size(); ++split) {
    const std::uint16_t front = Crc16Bitwise(all.first(split));
    ASSERT_EQ(Crc(all.subspan(split), front), expected) << "split " << split;
    ASSERT_EQ(CrcCopying(all.subspan(split), front), expected) << "split " << split;
  }
}

TEST_P(Crc16Implementation, RunsOfOneByteValue) {
  for (const std::uint8_t value : {std::uint8_t{0x00}, std::uint8_t{0xFF}, std::uint8_t{0x80}, std::uint8_t{0x01}}) {
    const Bytes data(5000, value);
    EXPECT_EQ(Crc(data), Crc16Bitwise(data)) << "byte " << int{value};
  }
}

INSTANTIATE_TEST_SUITE_P(All, Crc16Implementation, testing::ValuesIn(kImplementations),
                         [](const testing::TestParamInfo<Implementation>& test) { return test.param.name; });

}  // namespace
}  // namespace zunq
