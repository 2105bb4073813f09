// Key material does not stay behind in the work memory of a codec context: the next
// key of a kind-1 message is wiped from the areas it passed through, on both sides.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <memory>
#include <string>

#include "codec/body_pipeline.h"
#include "codec/frame_header.h"

namespace zunq {
namespace {

bool Holds(const BodyWork& work, std::span<const std::uint8_t> needle) {
  const auto* const begin = reinterpret_cast<const std::uint8_t*>(&work);
  const auto* const end = begin + sizeof work;
  return std::search(begin, end, needle.begin(), needle.end()) != end;
}

// Compressed and plain, the text is repetitive so that the next key is the one thing of
// its kind in the stream.
TEST(KeyWiping, TheNextKeyLeavesNoCopyInTheWorkAreas) {
  for (const std::uint8_t compression : {std::uint8_t{0}, std::uint8_t{1}}) {
    auto sender = std::make_unique<BodyWork>();
    auto receiver = std::make_unique<BodyWork>();
    std::array<std::uint8_t, kKeyBlockSize> senderKey{}, receiverKey{};
    senderKey.fill(0x5C);
    receiverKey = senderKey;
    const std::string text(3000, 'a');
    FrameHeader header = BuildFrameHeader(3, ModeWord(CipherKind::RollingKey, compression == 1), 0);
    std::array<std::uint8_t, 8224> packet{};
    int total = 0;
    ASSERT_EQ(EncodeBody(*sender, senderKey, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()),
                         header, packet, total),
              EncodeFault::None);
    const std::span<const std::uint8_t> nextKey(senderKey.data(), kNextKeySize);
    EXPECT_FALSE(Holds(*sender, nextKey)) << int(compression);

    std::array<std::uint8_t, 8191> payload{};
    int length = 0;
    ASSERT_EQ(DecodeBody(*receiver, receiverKey, std::span(packet).first(static_cast<std::size_t>(total)), payload, length),
              BodyFault::None);
    EXPECT_EQ(receiverKey, senderKey);
    EXPECT_FALSE(Holds(*receiver, nextKey)) << int(compression);
  }
}

}  // namespace
}  // namespace zunq
