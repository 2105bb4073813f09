// The compression adapter against the LZO library itself: its streams must be exactly
// what lzo1x_1_compress writes, its refusals must leave the output as they say, and it
// must never write past the capacity or read past the input.
#include <gtest/gtest.h>


#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <thread>
#include <vector>

#ifdef ZUNQ_USE_MINILZO
#include "minilzo.h"
#else
#include <lzo/lzo1x.h>
#endif

#include "compress/lzo_adapter.h"
#include "test_support.h"

namespace zunq {
namespace {

using test::Bytes;
using test::CompressData;
using test::FromHex;
using test::ToHex;

constexpr std::uint8_t kGuardByte = 0xA5;
constexpr std::size_t kGuardSize = 64;
const char* const kEndOfStream = "11 00 00";

// What LZO's own LZO1X-1 compressor writes for input.
Bytes ReferenceStream(const Bytes& input) {
  std::vector<lzo_align_t> workArea(LZO1X_1_MEM_COMPRESS / sizeof(lzo_align_t) + 1);
  Bytes out(input.size() + input.size() / 16 + 64 + 3);
  lzo_uint length = 0;
  EXPECT_EQ(lzo_init(), LZO_E_OK);
  EXPECT_EQ(lzo1x_1_compress(input.data(), input.size(), out.data(), &length, workArea.data()), LZO_E_OK);
  out.resize(length);
  return out;
}

// LZO's own verdict on a stream expanded into capacity bytes.
int ReferenceExpandStatus(const Bytes& stream, std::size_t capacity) {
  Bytes out(std::max<std::size_t>(capacity, 1));
  lzo_uint length = capacity;
  // An empty vector's data() may be null, and LZO adds the length to its input address.
  static const std::uint8_t kNoBytes = 0;
  const std::uint8_t* const input = stream.empty() ? &kNoBytes : stream.data();
  return lzo1x_decompress_safe(input, stream.size(), out.data(), &length, nullptr);
}

Bytes Words(std::size_t n) {
  static const std::string kWords = "packet header body checksum cipher key frame stream ";
  Bytes out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(kWords[(i * 7 / 5) % kWords.size()]);
  return out;
}

Bytes RandomBytes(std::size_t n, unsigned seed) {
  std::mt19937 engine(seed);
  Bytes out(n);
  for (auto& b : out) b = static_cast<std::uint8_t>(engine());
  return out;
}

Bytes Concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// An output area of a given capacity, prefilled, followed by a guard region that no
// call may touch.
struct GuardedOutput {
  explicit GuardedOutput(std::size_t room, std::uint8_t fill = 0xEE)
      : capacity(room), buffer(room + kGuardSize, kGuardByte) {
    std::fill_n(buffer.begin(), room, fill);
  }
  std::span<std::uint8_t> area() { return {buffer.data(), capacity}; }
  Bytes first(int n) const { return Bytes(buffer.begin(), buffer.begin() + n); }
  bool guardIntact() const {
    return std::all_of(buffer.begin() + static_cast<std::ptrdiff_t>(capacity), buffer.end(),
                       [](std::uint8_t b) { return b == kGuardByte; });
  }
  bool untouched(std::uint8_t fill = 0xEE) const {
    return guardIntact() && std::all_of(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(capacity),
                                        [fill](std::uint8_t b) { return b == fill; });
  }
  bool zeroBetween(std::size_t from, std::size_t to) const {
    return std::all_of(buffer.begin() + static_cast<std::ptrdiff_t>(from),
                       buffer.begin() + static_cast<std::ptrdiff_t>(to), [](std::uint8_t b) { return b == 0; });
  }
  std::size_t capacity;
  Bytes buffer;
};

using AdapterCall = int (*)(std::uint8_t, std::span<const std::uint8_t>, std::span<std::uint8_t>) noexcept;
struct NamedCall {
  const char* name;
  AdapterCall call;
};
const NamedCall kBothCalls[] = {{"CompressData", CompressData}, {"DecompressData", DecompressData}};

TEST(CompressionAdapterRefusals, FlagOtherThanOneDoesNothing) {
  const Bytes stream = ReferenceStream(Words(100));
  for (const NamedCall& c : kBothCalls) {
    for (int flag : {0, 2, 255}) {
      GuardedOutput out(1000);
      EXPECT_EQ(c.call(static_cast<std::uint8_t>(flag), stream, out.area()), 0) << c.name << " " << flag;
      EXPECT_TRUE(out.untouched()) << c.name << " " << flag;
    }
  }
}

TEST(CompressionAdapterRefusals, CapacityBelowInputLengthTouchesNothing) {
  const Bytes stream = ReferenceStream(Words(100));
  for (const NamedCall& c : kBothCalls) {
    GuardedOutput out(stream.size() - 1);
    EXPECT_EQ(c.call(1, stream, out.area()), -1) << c.name;
    EXPECT_TRUE(out.untouched()) << c.name;
  }
  GuardedOutput none(0);
  EXPECT_EQ(CompressData(1, Words(1), none.area()), -1);
  EXPECT_TRUE(none.guardIntact());
}

// Capacity equal to the input length proceeds, for both directions.
TEST(CompressionAdapterRefusals, CapacityEqualToInputLengthProceeds) {
  const Bytes text = Words(4000);
  const Bytes stream = ReferenceStream(text);
  GuardedOutput packed(text.size());
  ASSERT_EQ(CompressData(1, text, packed.area()), static_cast<int>(stream.size()));
  EXPECT_EQ(packed.first(static_cast<int>(stream.size())), stream);

  // Random bytes come back a few bytes shorter than their stream.
  const Bytes noise = RandomBytes(1000, 7);
  const Bytes noiseStream = ReferenceStream(noise);
  ASSERT_GT(noiseStream.size(), noise.size());
  GuardedOutput expanded(noiseStream.size());
  ASSERT_EQ(DecompressData(1, noiseStream, expanded.area()), static_cast<int>(noise.size()));
  EXPECT_EQ(expanded.first(static_cast<int>(noise.size())), noise);
  EXPECT_TRUE(expanded.zeroBetween(noise.size(), noiseStream.size()));
  EXPECT_TRUE(expanded.guardIntact());
}

// Every stream that fits is LZO's own, wherever the adapter builds it; every one that
// does not fit fails without a byte written past the capacity.
TEST(CompressionAdapterStreams, AreExactlyLzoOwnOrRefused) {
  const Bytes noise = RandomBytes(1000, 1);
  const std::size_t noiseStream = ReferenceStream(noise).size();
  struct Case {
    const char* name;
    Bytes input;
    std::size_t capacity;
    bool fits;
  } cases[] = {
      {"empty", {}, 3, true},
      {"empty, room to spare", {}, 16384, true},
      {"one byte", {'x'}, 16384, true},
      {"abc", test::BytesOf("abc"), 16384, true},
      {"text 8000", Words(8000), 16384, true},
      {"text 8000, capacity = input", Words(8000), 8000, true},
      {"random 8192", RandomBytes(8192, 2), 16384, true},
      {"random 16384, capacity = input", RandomBytes(16384, 3), 16384, false},
      {"random 1000, capacity = its stream", noise, noiseStream, true},
      {"random 1000, capacity one below its stream", noise, noiseStream - 1, false},
      {"zeros 65535, capacity = input", Bytes(65535, 0), 65535, true},
      {"random 65535, capacity = input", RandomBytes(65535, 4), 65535, false},
      {"text 70000, capacity = worst case", Words(70000), 70000 + 70000 / 16 + 67, true},
      // Beyond the largest body there is no scratch: such inputs need room for the
      // worst case, even when their stream would be short.
      {"text 70000, capacity = input", Words(70000), 70000, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes expected = ReferenceStream(c.input);
    GuardedOutput out(c.capacity);
    const int r = CompressData(1, c.input, out.area());
    EXPECT_TRUE(out.guardIntact());
    if (!c.fits) {
      EXPECT_EQ(r, -1);
      continue;
    }
    ASSERT_EQ(r, static_cast<int>(expected.size()));
    EXPECT_EQ(out.first(r), expected);
    if (expected.size() < c.input.size()) {
      EXPECT_TRUE(out.zeroBetween(expected.size(), c.input.size()));
    }
  }
}

TEST(CompressionAdapterStreams, EmptyInputIsTheEndOfStreamMarkerAlone) {
  GuardedOutput out(3);
  ASSERT_EQ(CompressData(1, {}, out.area()), 3);
  EXPECT_EQ(ToHex(out.first(3)), kEndOfStream);
  GuardedOutput tooSmall(2);
  EXPECT_EQ(CompressData(1, {}, tooSmall.area()), -1);
  EXPECT_TRUE(tooSmall.guardIntact());
}

TEST(CompressionAdapterStreams, RoundTripsGiveBackTheBytesAndTheirCount) {
  const Bytes inputs[] = {{'x'}, test::BytesOf("abc"), Words(8000), RandomBytes(8192, 5), Bytes(16382, 0)};
  for (const Bytes& input : inputs) {
    SCOPED_TRACE(input.size());
    Bytes stream(16384);
    const int r = CompressData(1, input, stream);
    ASSERT_GT(r, 0);
    stream.resize(static_cast<std::size_t>(r));
    GuardedOutput back(16382);
    ASSERT_EQ(DecompressData(1, stream, back.area()), static_cast<int>(input.size()));
    EXPECT_EQ(back.first(static_cast<int>(input.size())), input);
    EXPECT_TRUE(back.guardIntact());
  }
}

// A literal 'a', then a 3-byte match at distance 1 (valid: "aaaa") or at distance 2,
// which reaches one byte before the start of the output.
const char* const kMatchAtDistanceOne = "12 61 40 00 11 00 00";
const char* const kMatchBeforeOutput = "12 61 44 00 11 00 00";

TEST(CompressionAdapterExpansion, MatchWithinTheOutputExpands) {
  GuardedOutput out(100);
  ASSERT_EQ(DecompressData(1, FromHex(kMatchAtDistanceOne), out.area()), 4);
  EXPECT_EQ(out.first(4), test::BytesOf("aaaa"));
}

TEST(CompressionAdapterExpansion, MalformedStreamsFailWithinTheirBounds) {
  const Bytes text = Words(8000);
  const Bytes stream = ReferenceStream(text);
  struct Case {
    const char* name;
    Bytes stream;
    std::size_t capacity;
    int lzoStatus;  // LZO's own verdict, which shows the case is the one it names
  } cases[] = {
      {"end-of-stream marker alone", FromHex(kEndOfStream), 100, LZO_E_OK},
      {"valid stream and one extra byte", Concat(stream, {0}), 16382, LZO_E_INPUT_NOT_CONSUMED},
      {"valid stream cut by one byte", Bytes(stream.begin(), stream.end() - 1), 16382, LZO_E_INPUT_OVERRUN},
      {"valid stream cut in half", Bytes(stream.begin(), stream.begin() + stream.size() / 2), 16382,
       LZO_E_INPUT_OVERRUN},
      {"match before the output start", FromHex(kMatchBeforeOutput), 100, LZO_E_LOOKBEHIND_OVERRUN},
      {"expands beyond the capacity", stream, text.size() - 1, LZO_E_OUTPUT_OVERRUN},
      {"not a stream", test::BytesOf("hello"), 100, LZO_E_INPUT_OVERRUN},
      {"no bytes", {}, 100, LZO_E_INPUT_OVERRUN},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ReferenceExpandStatus(c.stream, c.capacity), c.lzoStatus);
    // Each input lies in an area of exactly its size, so a read past it is caught by
    // the address sanitizer.
    const std::vector<std::uint8_t> exact(c.stream);
    GuardedOutput out(c.capacity);
    EXPECT_EQ(DecompressData(1, exact, out.area()), -1);
    EXPECT_TRUE(out.guardIntact());
  }
  GuardedOutput exactRoom(text.size());
  EXPECT_EQ(DecompressData(1, stream, exactRoom.area()), static_cast<int>(text.size()));
}

// The work area is one for the process: calls from several threads must still each
// get LZO's own stream for their input.
TEST(CompressionAdapterConcurrency, CallsFromManyThreadsEachGetLzoOutput) {
  constexpr int kThreads = 4;
  std::vector<Bytes> inputs;
  std::vector<Bytes> expected;
  for (int t = 0; t < kThreads; ++t) {
    Bytes input = Words(6000 + 100 * static_cast<std::size_t>(t));
    const Bytes noise = RandomBytes(2000, static_cast<unsigned>(t));
    input.insert(input.begin() + 3000, noise.begin(), noise.end());
    expected.push_back(ReferenceStream(input));
    inputs.push_back(std::move(input));
  }
  std::vector<int> mismatches(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      Bytes out(16384);
      Bytes back(16382);
      for (int round = 0; round < 200; ++round) {
        const int r = CompressData(1, inputs[t], out);
        const bool same = r == static_cast<int>(expected[t].size()) &&
                          std::equal(expected[t].begin(), expected[t].end(), out.begin());
        const bool backAgain = same && DecompressData(1, expected[t], back) == static_cast<int>(inputs[t].size());
        if (!backAgain) ++mismatches[t];
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(mismatches, std::vector<int>(kThreads, 0));
}

}  // namespace
}  // namespace zunq
