// ZUNQ_Encode and ZUNQ_Decode through the exports, for every cipher kind with
// compression off and on, on text that compresses and on random bytes that do not.
//
//   BM_Encode/<ModeWord>/<size>/<content>     one ZUNQ_Encode
//   BM_Decode/<ModeWord>/<size>/<content>     copy the packet into place, one ZUNQ_Decode
//   BM_RoundTrip/<ModeWord>/<size>/<content>  ZUNQ_Encode, then ZUNQ_Decode of that packet
//
// Decoding deciphers in place and, under cipher kind 1, moves the key block on, so
// BM_Decode copies a fresh packet and the decoder's key block before every call (the
// packet copy costs what BM_Memcpy/<packet size>/aligned shows; the key block copy is
// 32 bytes). BM_RoundTrip needs no copy: each encode writes a fresh packet and the
// decoder's key follows the encoder's as on a real link.
//
// Size 8192 stands for an 8 KiB body: the largest payload a receiver accepts,
// 8190 bytes less the 8-byte key prefix of cipher kind 1, so that every cipher kind
// enciphers exactly 8192 bytes (1024 blocks). The other sizes are payload sizes.
#include <benchmark/benchmark.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "ZUNQEncode64.h"

namespace {

constexpr int kModeWords[] = {1000, 1001, 1002, 1003, 1256, 1257, 1258, 1259};
constexpr std::size_t kSizes[] = {16, 64, 1024, 8192};
constexpr int kMask = 0x5EC0DE17;
constexpr std::size_t kBodyLimit = 8192;  // the largest uncompressed length a receiver admits
constexpr std::size_t kChecksumSize = 2;

enum class Content { Text, Random };

std::size_t PayloadSize(int modeWord, std::size_t size) {
  const std::size_t prefix = ZUNQ_MODE_CIPHER_KIND(modeWord) == 1 ? 8 : 0;
  return size == kBodyLimit ? kBodyLimit - kChecksumSize - prefix : size;
}

// Log lines of words from a small vocabulary with timestamps: LZO1X-1 takes 8 KiB of
// it down to about 40%.
std::string LogText(std::size_t size) {
  static const char* const kWords[] = {"connect", "session", "user",   "packet", "timeout",
                                       "retry",   "server",  "client", "ok",     "error",
                                       "queue",   "flush",   "order",  "price",  "fill"};
  std::mt19937 random(20240611);
  std::string text;
  while (text.size() < size) {
    text += "2024-06-11 09:" + std::to_string(10 + random() % 50) + ":" +
            std::to_string(10 + random() % 50) + "." + std::to_string(100 + random() % 900);
    for (unsigned w = 0; w < 4 + random() % 6; ++w) text += std::string(" ") + kWords[random() % 15];
    text += '\n';
  }
  text.resize(size);
  return text;
}

// Bytes 1..255: a text argument ends at its first zero byte.
std::string RandomText(std::size_t size) {
  std::mt19937 random(7);
  std::string text(size, '\0');
  for (char& c : text) c = static_cast<char>(1 + random() % 255);
  return text;
}

std::string Payload(Content content, std::size_t size) {
  return content == Content::Text ? LogText(size) : RandomText(size);
}

struct KeyBlock {
  std::array<unsigned char, ZUNQ_KEY_BLOCK_SIZE> bytes;
  KeyBlock() {
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<unsigned char>(0x3C + 29 * i);
  }
};

// Every area starts on a page boundary, as large host buffers often do. The payload
// then goes to a destination 18 bytes (26 under kind 1) past its source modulo the
// page, which is the placement where some C libraries' memcpy is slowest.
template <typename T, std::size_t N>
struct alignas(4096) PageArea {
  std::array<T, N> bytes;
};

struct Areas {
  PageArea<char, kBodyLimit + 1> payload;
  PageArea<unsigned char, ZUNQ_PACKET_CAPACITY> packet;
  PageArea<unsigned char, ZUNQ_PACKET_CAPACITY> received;
  PageArea<char, ZUNQ_TEXT_CAPACITY> text;

  // The payload as a zero-terminated text in its own area.
  const char* Hold(const std::string& content) {
    std::memcpy(payload.bytes.data(), content.c_str(), content.size() + 1);
    return payload.bytes.data();
  }
};

// The two ends of a link under one ModeWord, sending one payload over and over. All
// links share one set of areas: benchmarks run one at a time.
class Link {
 public:
  Link(int modeWord, std::size_t size, Content content)
      : modeWord_(modeWord), payload_(Payload(content, PayloadSize(modeWord, size))) {
    static const bool initialised = ZUNQ_Init();
    (void)initialised;
    text_ = areas_.Hold(payload_);
  }

  Areas& areas() { return areas_; }
  std::size_t payloadSize() const { return payload_.size(); }
  // The decoder's key block, to set back when the same packet is decoded again.
  KeyBlock& receiverKey() { return receiver_; }

  int Encode() {
    return ZUNQ_Encode(modeWord_, kMask, MSG_TEXT, sender_.bytes.data(), areas_.packet.bytes.data(), text_);
  }
  bool Decode(unsigned char* packet, int packetLength) {
    int mode = 0, mask = 0, length = packetLength;
    unsigned char type = 0;
    const int result = ZUNQ_Decode(&mode, &mask, &type, receiver_.bytes.data(), areas_.text.bytes.data(),
                                   packet, &length);
    return result == static_cast<int>(payload_.size());
  }

 private:
  static inline Areas areas_;
  int modeWord_;
  std::string payload_;
  const char* text_ = nullptr;
  KeyBlock sender_;
  KeyBlock receiver_;
};

// One encode; a failure (a cipher kind this build lacks) ends the benchmark as skipped.
// Returns the packet length, or a negative result.
int EncodeOrSkip(benchmark::State& state, Link& link) {
  const int n = link.Encode();
  if (n < 0) {
    state.SkipWithError(("ZUNQ_Encode returned " + std::to_string(n) +
                         " (cipher kind not available in this build?)").c_str());
  }
  return n;
}

// One decode of the packet at `packet`; a failure ends the benchmark.
bool DecodeOrSkip(benchmark::State& state, Link& link, unsigned char* packet, int length) {
  if (link.Decode(packet, length)) return true;
  state.SkipWithError("ZUNQ_Decode did not give the payload back");
  return false;
}

void BM_Encode(benchmark::State& state, int modeWord, std::size_t size, Content content) {
  Link link(modeWord, size, content);
  for (auto _ : state) {
    if (EncodeOrSkip(state, link) < 0) break;
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * link.payloadSize()));
}

void BM_Decode(benchmark::State& state, int modeWord, std::size_t size, Content content) {
  Link link(modeWord, size, content);
  const KeyBlock receiverStart = link.receiverKey();
  const int n = EncodeOrSkip(state, link);
  if (n < 0) return;
  Areas& areas = link.areas();
  for (auto _ : state) {
    link.receiverKey() = receiverStart;
    std::memcpy(areas.received.bytes.data(), areas.packet.bytes.data(), static_cast<std::size_t>(n));
    if (!DecodeOrSkip(state, link, areas.received.bytes.data(), n)) break;
    benchmark::ClobberMemory();
  }
  state.counters["packet"] = n;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * link.payloadSize()));
}

void BM_RoundTrip(benchmark::State& state, int modeWord, std::size_t size, Content content) {
  Link link(modeWord, size, content);
  for (auto _ : state) {
    const int n = EncodeOrSkip(state, link);
    if (n < 0 || !DecodeOrSkip(state, link, link.areas().packet.bytes.data(), n)) break;
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * link.payloadSize()));
}

using PacketBenchmark = void (*)(benchmark::State&, int, std::size_t, Content);

const bool kRegistered = [] {
  const std::pair<const char*, PacketBenchmark> kinds[] = {
      {"BM_Encode", BM_Encode}, {"BM_Decode", BM_Decode}, {"BM_RoundTrip", BM_RoundTrip}};
  const std::pair<const char*, Content> contents[] = {{"text", Content::Text}, {"random", Content::Random}};
  for (const auto& [name, function] : kinds)
    for (const int modeWord : kModeWords)
      for (const std::size_t size : kSizes)
        for (const auto& [contentName, content] : contents)
          benchmark::RegisterBenchmark((std::string(name) + "/" + std::to_string(modeWord) + "/" +
                                        std::to_string(size) + "/" + contentName)
                                           .c_str(),
                                       function, modeWord, size, content);
  return true;
}();

}  // namespace
