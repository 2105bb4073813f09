// Every ModeWord end to end: compression with every cipher kind.
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "ZUNQEncode64.h"
#include "init_scope.h"

namespace {

class ModeMatrix : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override { ZUNQ_Init(); }
  void TearDown() override { ZUNQ_Cleanup(); }
};

std::string CompressibleText(std::size_t n) {
  static const char* const words[] = {"frame ", "header ", "body ", "key ", "block ", "mask "};
  std::string text;
  for (std::size_t i = 0; text.size() < n; ++i) text += words[(i * 7 + i / 5) % 6];
  text.resize(n);
  return text;
}

TEST_P(ModeMatrix, LargeTextTravelsCompressedWhenAskedAndArrivesUnchanged) {
  const int mode = GetParam();
  const bool compressed = ZUNQ_MODE_COMPRESSED(mode);
  std::array<unsigned char, 32> sender{}, receiver{};
  for (int i = 0; i < 32; ++i) sender[i] = receiver[i] = static_cast<unsigned char>(0x31 + 7 * i);

  for (std::size_t n : {std::size_t{3}, std::size_t{700}, std::size_t{8000}}) {
    const std::string text = CompressibleText(n);
    std::vector<unsigned char> packet(ZUNQ_PACKET_CAPACITY);
    const int total = ZUNQ_Encode(mode, 0x5A5AA5A5, MSG_TEXT, sender.data(), packet.data(), text.c_str());
    ASSERT_GT(total, 16) << mode;
    const int uncompressed = packet[6] | packet[7] << 8;
    const int stored = packet[8] | packet[9] << 8;
    // The 3-byte text grows under LZO1X-1, so it goes out with the flag cleared.
    EXPECT_EQ(packet[5], compressed && n > 3 ? 1 : 0) << mode << "/" << n;
    if (packet[5] == 1 && ZUNQ_MODE_CIPHER_KIND(mode) != 3) {
      EXPECT_LT(stored, uncompressed);
    }

    std::vector<char> area(ZUNQ_TEXT_CAPACITY);
    int modeOut = 0, mask = 0, length = total;
    unsigned char type = 0;
    EXPECT_EQ(ZUNQ_Decode(&modeOut, &mask, &type, receiver.data(), area.data(), packet.data(), &length),
              static_cast<int>(n)) << mode << "/" << n;
    EXPECT_EQ(length, total);
    EXPECT_EQ(std::string(area.data()), text);
    EXPECT_EQ(sender, receiver) << mode << "/" << n;
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, ModeMatrix,
                         ::testing::Values(1000, 1001, 1002, 1003, 1004, 1256, 1257, 1258, 1259, 1260));

// "abc" with the compression flag on leaves as the packet without it, byte 5 cleared.
TEST(CompressionFlag, ShortTextIsSentAsWithoutCompression) {
  const zunq::test::InitScope init;
  for (int kind : {0, 2, 3}) {
    std::array<unsigned char, 32> a{}, b{};
    std::vector<unsigned char> plain(64), flagged(64);
    const int n = ZUNQ_Encode(1000 + kind, 0, MSG_TEXT, a.data(), plain.data(), "abc");
    const int m = ZUNQ_Encode(1256 + kind, 0, MSG_TEXT, b.data(), flagged.data(), "abc");
    ASSERT_EQ(n, m);
    EXPECT_EQ(plain, flagged) << kind;
  }
}

}  // namespace
