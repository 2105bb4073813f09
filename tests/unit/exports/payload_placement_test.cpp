// Payload copies into and out of packets are exact wherever the host's areas lie.
//
// The pipeline copies large payloads in pieces when source and destination are not
// equally aligned within a cache line (slow cases of some C libraries' memcpy, worst
// with the destination just ahead of the source modulo the page), so distances around
// those cases and sizes around the piece boundaries are tried, and the packets must
// equal those built from areas placed elsewhere.
#include <gtest/gtest.h>

#include <array>
#include <cstddef>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "ZUNQEncode64.h"

namespace zunq {
namespace {

constexpr std::size_t kPage = 4096;
constexpr std::size_t kPacketOffset = 64;  // where the packet starts in its pages
constexpr std::size_t kDataOffset = 18;    // header and body checksum before the data

// Destination minus source, modulo the page: equally aligned ones, the near-ahead band,
// and others.
constexpr std::size_t kDistances[] = {0, 1, 2, 17, 18, 26, 31, 32, 33, 63, 64, 65, 2048, 4078, 4095};
constexpr std::size_t kSizes[] = {1, 2047, 2048, 2049, 4096, 4097, 6145, 8182};
constexpr int kModeWords[] = {1000, 1001, 1002, 1003, 1004, 1256, 1257, 1258, 1259};

struct alignas(kPage) Pages {
  std::array<unsigned char, 4 * kPage> bytes;
};

std::string Payload(std::size_t size) {
  std::string text;
  for (std::size_t i = 0; text.size() < size; ++i)
    text += "line " + std::to_string(i * 7919 % 1000) + " of the log\n";
  text.resize(size);
  return text;
}

std::size_t DataOffset(int mode) { return kDataOffset + (ZUNQ_MODE_CIPHER_KIND(mode) == 1 ? 8 : 0); }

class PayloadPlacement : public testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(ZUNQ_Init()); }
  static void TearDownTestSuite() { ZUNQ_Cleanup(); }

  // The packet and the decoded text for one placement: the packet's data lie
  // `distance` bytes ahead of the payload, and the decoded text as far ahead of them.
  struct Outcome {
    int encoded = 0;
    int decoded = 0;
    std::vector<unsigned char> packet;
    std::string text;
  };
  Outcome RoundTrip(int mode, const std::string& payload, std::size_t distance) {
    const std::size_t data = kPacketOffset + DataOffset(mode);
    char* const in = reinterpret_cast<char*>(textIn_->bytes.data()) + (data + kPage - distance) % kPage;
    unsigned char* const packet = packets_->bytes.data() + kPacketOffset;
    char* const out = reinterpret_cast<char*>(textOut_->bytes.data()) + (data + distance) % kPage;
    std::memcpy(in, payload.c_str(), payload.size() + 1);
    std::array<unsigned char, ZUNQ_KEY_BLOCK_SIZE> sender{}, receiver{};
    Outcome o;
    o.encoded = ZUNQ_Encode(mode, 0x0BADF00D, MSG_TEXT, sender.data(), packet, in);
    if (o.encoded <= 0) return o;
    o.packet.assign(packet, packet + o.encoded);
    int decodedMode = 0, mask = 0, length = o.encoded;
    unsigned char type = 0;
    o.decoded = ZUNQ_Decode(&decodedMode, &mask, &type, receiver.data(), out, packet, &length);
    if (o.decoded >= 0) o.text.assign(out, static_cast<std::size_t>(o.decoded));
    return o;
  }

  std::unique_ptr<Pages> textIn_ = std::make_unique<Pages>();
  std::unique_ptr<Pages> packets_ = std::make_unique<Pages>();
  std::unique_ptr<Pages> textOut_ = std::make_unique<Pages>();
};

TEST_F(PayloadPlacement, EveryDistanceAndSizeGivesTheSamePacketAndPayload) {
  for (const int mode : kModeWords) {
    for (const std::size_t size : kSizes) {
      const std::string payload = Payload(size);
      // Every cipher kind is part of every build, so every ModeWord must encode.
      const Outcome reference = RoundTrip(mode, payload, 2048);
      ASSERT_GT(reference.encoded, 0) << "mode " << mode << ", size " << size;
      ASSERT_EQ(reference.text, payload) << "mode " << mode << ", size " << size;
      for (const std::size_t distance : kDistances) {
        const std::string where =
            "mode " + std::to_string(mode) + ", size " + std::to_string(size) + ", distance " + std::to_string(distance);
        const Outcome o = RoundTrip(mode, payload, distance);
        ASSERT_EQ(o.decoded, static_cast<int>(size)) << where;
        EXPECT_EQ(o.text, payload) << where;
        // Kind 1 packets carry a fresh random key each time; the others are fixed.
        if (ZUNQ_MODE_CIPHER_KIND(mode) != 1) {
          EXPECT_EQ(o.packet, reference.packet) << where;
        }
      }
    }
  }
}

}  // namespace
}  // namespace zunq
