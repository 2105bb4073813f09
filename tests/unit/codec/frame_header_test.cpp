// The frame header, its checksum and the size rules.
#include <gtest/gtest.h>

#include <cctype>
#include <string>

#include "codec/frame_header.h"
#include "test_support.h"

namespace zunq {
namespace {

using test::Bytes;
using test::FromHex;
using test::ToHex;

// The expected strings end in the checksum because the header is sealed before printing;
// BuildFrameHeader alone leaves bytes 14 and 15 at zero.
std::string HeaderHex(std::uint8_t type, int mode, std::uint32_t mask) {
  FrameHeader h = BuildFrameHeader(type, mode, mask);
  SealFrameHeader(h);
  return ToHex(h.bytes.data(), h.bytes.size());
}

// Bytes 4 and 5 hold the mode less 1000, low byte first: 1258 gives 258 = 0x0102, stored as 02 01.
// The mask follows at bytes 10 to 13, also low byte first, and both length fields stay zero.
TEST(BuildFrameHeader, HeaderOnlyPackets) {
  EXPECT_EQ(HeaderHex(0x02, 1000, 0), "02 09 00 01 00 00 00 00 00 00 00 00 00 00 60 B2");
  EXPECT_EQ(HeaderHex(0x82, 1000, 0), "82 09 00 01 00 00 00 00 00 00 00 00 00 00 37 CC");
  EXPECT_EQ(HeaderHex(0x82, 1258, 0x12345678), "82 09 00 01 02 01 00 00 00 00 78 56 34 12 D2 9F");
}

// 999 - 1000 is -1, so both bytes read 0xFF.
TEST(BuildFrameHeader, ModeWordGoesInAsTwosComplementLow16Bits) {
  const FrameHeader below = BuildFrameHeader(3, 999, 0);
  EXPECT_EQ(below.bytes[4], 0xFF);
  EXPECT_EQ(below.bytes[5], 0xFF);
  // INT32_MIN - 1000 does not fit a signed int, so the expectation is worked out unsigned:
  // 0x7FFFFC18, whose low byte is 0x18.
  const FrameHeader lowest = BuildFrameHeader(3, INT32_MIN, 0);  // no overflow
  EXPECT_EQ(lowest.bytes[4], static_cast<std::uint8_t>((0x80000000u - 1000u) & 0xFF));
  for (int i : {6, 7, 8, 9, 14, 15}) EXPECT_EQ(below.bytes[i], 0) << i;
}

// The "abc" text header under ModeWord 1000, mask 0.
Bytes AbcHeader() { return FromHex("03 09 00 01 00 00 05 00 05 00 00 00 00 00 10 6C"); }

// Takes at least 16 bytes and returns exactly 16. With a fresh checksum, a refusal can only come
// from the field rule under test.
Bytes Resealed(Bytes h) {
  FrameHeader fh;
  std::copy(h.begin(), h.begin() + 16, fh.bytes.begin());
  SealFrameHeader(fh);
  return Bytes(fh.bytes.begin(), fh.bytes.end());
}

// A value may run over adjoining fields: four bytes at offset 6 set both lengths. It must end
// before offset 14, since sealing rewrites the checksum there.
struct HeaderCase {
  const char* what;
  int offset;
  std::vector<std::uint8_t> value;  // bytes written at offset, then resealed
  bool passes;
};

class CheckFrameHeaderRules : public ::testing::TestWithParam<HeaderCase> {};

TEST_P(CheckFrameHeaderRules, AppliesTheRule) {
  const HeaderCase& c = GetParam();
  Bytes h = AbcHeader();
  std::copy(c.value.begin(), c.value.end(), h.begin() + c.offset);
  h = Resealed(h);
  EXPECT_EQ(HeaderPasses(h.data()), c.passes) << c.what;
}

// Fields a row leaves alone keep the "abc" values, so "uncompressed 8192" passes beside a stored
// length of 5: the two lengths may differ, but one may not be zero without the other. Lengths are
// low byte first, so {0x01, 0x20} is 8193.
INSTANTIATE_TEST_SUITE_P(
    Table, CheckFrameHeaderRules,
    ::testing::Values(
        HeaderCase{"as sent", 0, {3}, true}, HeaderCase{"type 4", 0, {4}, true},
        HeaderCase{"type 0x84", 0, {0x84}, true}, HeaderCase{"type 0", 0, {0}, false},
        HeaderCase{"type 0x85", 0, {0x85}, false}, HeaderCase{"type 0x80", 0, {0x80}, false},
        HeaderCase{"type 5", 0, {5}, false}, HeaderCase{"flags 0x00", 1, {0x00}, true},
        HeaderCase{"flags 0x08", 1, {0x08}, true}, HeaderCase{"flags 0x01", 1, {0x01}, true},
        HeaderCase{"flags 0x02", 1, {0x02}, false}, HeaderCase{"flags 0x19", 1, {0x19}, false},
        HeaderCase{"reserved 1", 2, {1}, true}, HeaderCase{"reserved 2", 2, {2}, false},
        HeaderCase{"marker 0xFF", 3, {0xFF}, true}, HeaderCase{"kind 4", 4, {4}, true},
        HeaderCase{"kind 5", 4, {5}, false}, HeaderCase{"compression 1", 5, {1}, true},
        HeaderCase{"compression 2", 5, {2}, false},
        HeaderCase{"uncompressed 8192", 6, {0x00, 0x20}, true},
        HeaderCase{"uncompressed 8193", 6, {0x01, 0x20}, false},
        HeaderCase{"stored 16384", 8, {0x00, 0x40}, true},
        HeaderCase{"stored 16385", 8, {0x01, 0x40}, false},
        HeaderCase{"uncompressed 0, stored 5", 6, {0, 0, 5, 0}, false},
        HeaderCase{"uncompressed 5, stored 0", 6, {5, 0, 0, 0}, false},
        HeaderCase{"both lengths 0", 6, {0, 0, 0, 0}, true},
        HeaderCase{"any mask", 10, {0xDE, 0xAD, 0xBE, 0xEF}, true}),
    [](const ::testing::TestParamInfo<HeaderCase>& test) {
      // GoogleTest accepts only letters, digits and underscores here and needs unique names, so
      // two labels must not differ in punctuation alone.
      std::string name = test.param.what;
      for (char& ch : name)
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
      return name;
    });

TEST(HeaderPasses, ChecksumBytesExchangedFail) {
  Bytes h = AbcHeader();
  EXPECT_TRUE(HeaderPasses(h.data()));
  std::swap(h[14], h[15]);
  EXPECT_FALSE(HeaderPasses(h.data()));
}

// The header is not resealed. A changed mask byte breaks no field rule, so there only the checksum
// can refuse it.
TEST(HeaderPasses, ChecksumCoversEveryByte) {
  for (int i = 0; i < 14; ++i) {
    Bytes h = AbcHeader();
    h[i] ^= 0x01;
    EXPECT_FALSE(HeaderPasses(h.data())) << "byte " << i;
  }
}

// Kinds 1 to 3 round up to a multiple of 8; other kinds keep the length. The result must be wider
// than 16 bits, as 65535 becomes 65536.
TEST(SizeRules, PaddedLength) {
  EXPECT_EQ(PaddedLength(1, 0), 0);
  EXPECT_EQ(PaddedLength(1, 1), 8);
  EXPECT_EQ(PaddedLength(1, 8), 8);
  EXPECT_EQ(PaddedLength(1, 9), 16);
  EXPECT_EQ(PaddedLength(2, 15), 16);
  EXPECT_EQ(PaddedLength(3, 13), 16);
  EXPECT_EQ(PaddedLength(0, 13), 13);
  EXPECT_EQ(PaddedLength(4, 13), 13);
  EXPECT_EQ(PaddedLength(7, 13), 13);
  EXPECT_EQ(PaddedLength(1, 65535), 65536);
}

TEST(SizeRules, KeyPrefixSize) {
  EXPECT_EQ(KeyPrefixSize(1), 8);
  for (int k : {0, 2, 3, 4, 5, 255}) EXPECT_EQ(KeyPrefixSize(static_cast<std::uint8_t>(k)), 0) << k;
}

// The frame is 16 header bytes plus the padded stored length: kind 1 with 13 gives 16 + 16 = 32.
// The key prefix is not added on top.
TEST(SizeRules, FrameLengthFromTheUncheckedHeader) {
  struct Case { std::uint8_t kind; std::uint16_t stored; int frame; };
  for (const Case c : {Case{0, 5, 21}, Case{1, 13, 32}, Case{3, 12, 32}, Case{2, 0, 16},
                       Case{4, 13, 29}, Case{1, 65535, 65552}, Case{9, 65535, 65551}}) {
    // Only the kind and stored length are set, with no checksum, so the length must come out even
    // for a header that would be refused.
    Bytes h(16, 0);
    h[4] = c.kind;
    StoreLe16(&h[8], c.stored);
    EXPECT_EQ(FrameLength(h.data()), c.frame) << int(c.kind) << "/" << c.stored;
  }
}

}  // namespace
}  // namespace zunq
