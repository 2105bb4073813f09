// zunq::FrameReader: a stream fed a byte at a time, in random chunks and many frames at
// once; "wait for more" told apart from a stream that cannot be framed any further;
// the buffer's bound, with nothing lost when Append takes only part; Resync past
// garbage; a moved reader.
#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

#include "api_support.h"

namespace zunq::apitest {
namespace {

struct Sent {
  std::uint8_t type;
  std::string text;
  std::uint32_t mask;
};

// Messages of every plain type and of many sizes, encoded back to back.
struct Stream {
  std::vector<Sent> sent;
  Bytes bytes;
  KeyBlock senderKey;
};

Stream MakeStream(int mode, std::size_t count, unsigned seed) {
  std::mt19937 rng(seed);
  Codec codec;
  Stream s{{}, {}, PatternKey(static_cast<std::uint8_t>(seed))};
  const std::uint8_t types[] = {kMsgText, kMsgTextReply, kMsgEmpty, kMsgEmptyReply};
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint8_t type = i % 3 == 0 ? types[rng() % 4] : types[rng() % 2];
    const std::size_t sizes[] = {0, 1, 7, 8, 9, 100, 1 + rng() % 3000, MaxTextSize(mode)};
    const std::string text = type == kMsgEmpty || type == kMsgEmptyReply
                                 ? std::string()
                                 : MakeText(sizes[rng() % 8], static_cast<unsigned>(rng()), rng() % 2 == 0);
    Sent m{type, text, static_cast<std::uint32_t>(rng())};
    Append(s.bytes, CodecEncode(codec, mode, m.mask, m.type, s.senderKey, m.text));
    s.sent.push_back(std::move(m));
  }
  return s;
}

// The receiving end: reader, codec, key block and what has arrived.
struct Receiver {
  explicit Receiver(const KeyBlock& start) : key(start) {}

  // Decodes every whole frame; the status that stopped it must mean "wait".
  void DrainWhole() {
    for (;;) {
      const std::size_t frame = FrameLength(reader.pending());
      const DecodeResult r = reader.Decode(codec, key, CharsOf(text));
      if (r.status != Status::Ok) {
        EXPECT_EQ(r.status, reader.buffered() < kHeaderSize ? Status::NeedHeader : Status::Incomplete);
        return;
      }
      EXPECT_EQ(r.consumed, frame);
      got.push_back({r.type, std::string(text.data(), r.textSize), r.mask});
    }
  }
  // Appends the whole of bytes in pieces of the sizes that nextChunk gives, taking
  // frames whenever Append cannot take more.
  void Feed(const Bytes& bytes, const std::function<std::size_t()>& nextChunk) {
    std::size_t offset = 0;
    while (offset < bytes.size()) {
      const std::size_t chunk = std::min(nextChunk(), bytes.size() - offset);
      const std::size_t taken = reader.Append(std::span(bytes).subspan(offset, chunk));
      ASSERT_LE(taken, chunk);
      offset += taken;
      ASSERT_LE(reader.buffered(), FrameReader::kCapacity);
      const std::size_t before = got.size();
      DrainWhole();
      ASSERT_TRUE(taken > 0 || got.size() > before) << "Append took nothing and no frame was whole";
    }
  }

  FrameReader reader;
  Codec codec;
  KeyBlock key;
  std::vector<char> text = std::vector<char>(kTextCapacity);
  std::vector<Sent> got;
};

void ExpectArrived(const Stream& s, const Receiver& r) {
  ASSERT_EQ(r.got.size(), s.sent.size());
  for (std::size_t i = 0; i < s.sent.size(); ++i) {
    EXPECT_EQ(r.got[i].type, s.sent[i].type) << "message " << i;
    EXPECT_EQ(r.got[i].mask, s.sent[i].mask) << "message " << i;
    EXPECT_EQ(r.got[i].text, s.sent[i].text) << "message " << i;
  }
  EXPECT_EQ(r.reader.buffered(), 0u);
  EXPECT_EQ(r.key, s.senderKey) << "key blocks out of step";
}

class FrameReaderFeeds : public testing::TestWithParam<int> {};

TEST_P(FrameReaderFeeds, OneByteAtATime) {
  const Stream s = MakeStream(GetParam(), 12, 1);
  Receiver r(PatternKey(1));
  r.Feed(s.bytes, [] { return std::size_t{1}; });
  ExpectArrived(s, r);
}

TEST_P(FrameReaderFeeds, RandomChunks) {
  for (unsigned seed = 2; seed < 6; ++seed) {
    const Stream s = MakeStream(GetParam(), 40, seed);
    Receiver r(PatternKey(static_cast<std::uint8_t>(seed)));
    std::mt19937 rng(seed);
    r.Feed(s.bytes, [&rng] {
      const unsigned pick = rng() % 4;
      return static_cast<std::size_t>(pick == 0 ? 1 + rng() % 16 : pick == 1 ? 1 + rng() % 20000 : 1 + rng() % 1500);
    });
    ExpectArrived(s, r);
  }
}

// Many frames per Append, the stream longer than the buffer: Append takes what fits,
// every frame still arrives.
TEST_P(FrameReaderFeeds, ManyFramesPerAppend) {
  const Stream s = MakeStream(GetParam(), 150, 7);
  ASSERT_GT(s.bytes.size(), FrameReader::kCapacity);
  Receiver r(PatternKey(7));
  r.Feed(s.bytes, [] { return std::size_t{1} << 20; });
  ExpectArrived(s, r);
}

INSTANTIATE_TEST_SUITE_P(EveryMode, FrameReaderFeeds, testing::ValuesIn(kModeWords), ModeName);

// ---- Waiting and broken streams ----

Bytes TextPacket(int mode, const std::string& text, KeyBlock key = PatternKey(9)) {
  Codec codec;
  return CodecEncode(codec, mode, 0x55, kMsgText, key, text);
}

Bytes First(const Bytes& b, std::size_t n) { return Bytes(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(n)); }

TEST(FrameReaderWaits, NeedHeaderThenIncompleteThenTheFrame) {
  const Bytes packet = TextPacket(1003, "a frame that arrives in three parts");
  FrameReader reader;
  Codec codec;
  KeyBlock key = PatternKey(9);
  std::vector<char> text(kTextCapacity);
  EXPECT_EQ(reader.NextFrame().status, Status::NeedHeader);
  AppendAll(reader, First(packet, 15));
  EXPECT_EQ(reader.Decode(codec, key, CharsOf(text)).status, Status::NeedHeader);
  AppendAll(reader, std::span(packet).subspan(15, 1));
  EXPECT_EQ(reader.NextFrame().status, Status::Incomplete);
  AppendAll(reader, std::span(packet).subspan(16, packet.size() - 17));
  EXPECT_EQ(reader.Decode(codec, key, CharsOf(text)).status, Status::Incomplete);
  EXPECT_EQ(reader.buffered(), packet.size() - 1) << "waiting consumes nothing";
  AppendAll(reader, std::span(packet).last(1));
  const FrameReader::Frame frame = reader.NextFrame();
  ASSERT_EQ(frame.status, Status::Ok);
  EXPECT_TRUE(std::equal(frame.bytes.begin(), frame.bytes.end(), packet.begin(), packet.end()));
  EXPECT_FALSE(reader.broken());
}

struct BrokenCase {
  const char* name;
  std::function<Bytes(Bytes)> damage;  // of a whole text packet; only its first 16 bytes are fed
  HeaderFault fault;
};

// A header that breaks a rule is refused as soon as its 16 bytes are there, whole frame
// or not, and the reader stays broken whatever arrives later; nothing is consumed.
TEST(FrameReaderBroken, RefusedAsSoonAsTheHeaderIsThere) {
  const BrokenCase cases[] = {
      {"checksum", [](Bytes b) { b[15] ^= 1; return b; }, HeaderFault::Checksum},
      {"type", [](Bytes b) { b[0] = 0x85; ResealHeader(b); return b; }, HeaderFault::Type},
      {"flags", [](Bytes b) { b[1] |= 0x02; ResealHeader(b); return b; }, HeaderFault::Flags},
      {"claims the largest frame", [](Bytes b) { StoreLe16(b, 8, 0xFFFF); ResealHeader(b); return b; },
       HeaderFault::StoredLength},
      {"uncompressed length", [](Bytes b) { StoreLe16(b, 6, 8193); ResealHeader(b); return b; },
       HeaderFault::UncompressedLength},
      {"cipher kind", [](Bytes b) { b[4] = 5; ResealHeader(b); return b; }, HeaderFault::CipherKind},
  };
  for (const BrokenCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes good = TextPacket(1001, "before the damage");
    const Bytes bad = c.damage(TextPacket(1001, MakeText(500, 3, false)));
    Bytes stream = good;
    Append(stream, First(bad, kHeaderSize));
    Codec codec;
    KeyBlock key = PatternKey(9), codecKey = key;
    // Codec::Decode on the same 16 bytes would wait for the claimed frame instead.
    Bytes header = First(bad, kHeaderSize);
    std::vector<char> text(kTextCapacity);
    if (FrameLength(header) > kHeaderSize) {
      EXPECT_EQ(codec.Decode(codecKey, header, CharsOf(text)).status, Status::Incomplete);
    }

    FrameReader reader;
    AppendAll(reader, stream);
    EXPECT_EQ(reader.Decode(codec, key, CharsOf(text)).status, Status::Ok);
    EXPECT_FALSE(reader.broken());
    const DecodeResult refused = reader.Decode(codec, key, CharsOf(text));
    EXPECT_EQ(refused.status, Status::HeaderRefused);
    EXPECT_EQ(refused.headerFault, c.fault) << ToString(refused.headerFault);
    EXPECT_EQ(refused.consumed, 0u);
    EXPECT_TRUE(reader.broken());
    EXPECT_EQ(Bytes(reader.refusedHeader().begin(), reader.refusedHeader().end()), First(bad, kHeaderSize))
        << "the header a refusal report shows";
    AppendAll(reader, TextPacket(1001, "a good frame behind it"));
    EXPECT_EQ(reader.Decode(codec, key, CharsOf(text)).status, Status::HeaderRefused);
    EXPECT_EQ(reader.NextFrame().status, Status::HeaderRefused);
    EXPECT_TRUE(reader.broken());
    EXPECT_TRUE(std::equal(reader.pending().begin(), reader.pending().begin() + 16, bad.begin())) << "nothing consumed";
    reader.Resync();
    EXPECT_TRUE(reader.refusedHeader().empty());
  }
}

// ---- The buffer's bound ----

// A hostile peer sends the largest frames whose headers pass (stored length 16384):
// the reader holds two of them at most, refuses the rest of an Append without losing
// it, and takes it once the frames are gone.
TEST(FrameReaderBound, AppendTakesWhatFitsAndLosesNothing) {
  Bytes largest(kMaxAcceptedFrame, 0x3C);
  std::fill_n(largest.begin(), kHeaderSize, 0);
  largest[0] = kMsgText, largest[1] = 0x09, largest[3] = 0x01;
  StoreLe16(largest, 6, 8192);
  StoreLe16(largest, 8, 16384);
  ResealHeader(largest);
  ASSERT_EQ(CheckHeader(largest), HeaderFault::None);
  ASSERT_EQ(FrameLength(largest), kMaxAcceptedFrame);
  Bytes stream;
  for (int i = 0; i < 5; ++i) Append(stream, largest);

  FrameReader reader;
  Codec codec;
  KeyBlock key = PatternKey(1);
  std::vector<char> text(kTextCapacity);
  std::size_t offset = reader.Append(stream);
  EXPECT_EQ(offset, FrameReader::kCapacity);
  EXPECT_EQ(reader.buffered(), FrameReader::kCapacity);
  EXPECT_TRUE(reader.WritableArea().empty());
  EXPECT_EQ(reader.Append(std::span(stream).subspan(offset)), 0u);
  int frames = 0;
  while (frames < 5) {
    const DecodeResult r = reader.Decode(codec, key, CharsOf(text));
    if (r.status == Status::BodyRefused) {
      EXPECT_EQ(r.consumed, kMaxAcceptedFrame);
      ++frames;
    } else {
      ASSERT_NE(r.status, Status::HeaderRefused);
      const std::size_t taken = reader.Append(std::span(stream).subspan(offset));
      ASSERT_GT(taken, 0u) << "no frame whole and no room";
      offset += taken;
    }
    ASSERT_LE(reader.buffered(), FrameReader::kCapacity);
  }
  EXPECT_EQ(offset, stream.size());
  EXPECT_EQ(reader.buffered(), 0u);
}

// An empty read (a socket's end of stream, say) appends nothing and breaks nothing.
TEST(FrameReaderBound, EmptyAppendTakesNothing) {
  FrameReader reader;
  EXPECT_EQ(reader.Append({}), 0u);
  const Bytes packet = TextPacket(1000, "after nothing");
  AppendAll(reader, First(packet, 10));
  EXPECT_EQ(reader.Append(std::span<const std::uint8_t>()), 0u);
  reader.Commit(0);
  AppendAll(reader, std::span(packet).subspan(10));
  EXPECT_EQ(reader.NextFrame().status, Status::Ok);
}

// The socket reads straight into the free room; Commit never counts beyond it.
TEST(FrameReaderBound, WritableAreaAndCommit) {
  const Bytes packet = TextPacket(1258, MakeText(3000, 2, true));
  FrameReader reader;
  const std::span<std::uint8_t> area = reader.WritableArea();
  ASSERT_EQ(area.size(), FrameReader::kCapacity);
  std::copy(packet.begin(), packet.end(), area.begin());
  reader.Commit(packet.size());
  EXPECT_EQ(reader.buffered(), packet.size());
  EXPECT_EQ(reader.NextFrame().status, Status::Ok);
  const std::size_t room = reader.WritableArea().size();
  EXPECT_EQ(room, FrameReader::kCapacity);
  reader.Commit(3 * FrameReader::kCapacity);
  EXPECT_EQ(reader.buffered(), room);
}

// A socket read in flight while frames are taken: the area handed out before a decode
// is where the next bytes land after it, whatever the decode consumed (here the whole
// buffer, and frames of every length around a full buffer), and every frame comes out
// exactly once, in order.
TEST(FrameReaderBound, WritableAreaStaysValidAcrossDecodes) {
  struct Case { std::size_t firstSize, secondSize; };
  const Case cases[] = {{10, 20}, {0, 5000}, {8190, 8190}, {3000, 100}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.firstSize) + " then " + std::to_string(c.secondSize));
    const std::string firstText = MakeText(c.firstSize, 1, false), secondText = MakeText(c.secondSize, 2, true);
    Codec sender;
    KeyBlock senderKey = PatternKey(3);
    const Bytes first = CodecEncode(sender, 1000, 1, kMsgText, senderKey, firstText);
    const Bytes second = CodecEncode(sender, 1000, 2, kMsgText, senderKey, secondText);
    Receiver r(PatternKey(3));
    ASSERT_EQ(r.reader.Append(first), first.size());
    const std::span<std::uint8_t> area = r.reader.WritableArea();
    ASSERT_GE(area.size(), second.size());
    DecodeResult got = r.reader.Decode(r.codec, r.key, CharsOf(r.text));
    ASSERT_EQ(got.status, Status::Ok);
    EXPECT_EQ(std::string(r.text.data(), got.textSize), firstText);
    std::copy(second.begin(), second.end(), area.begin());
    r.reader.Commit(second.size());
    EXPECT_EQ(r.reader.buffered(), second.size());
    got = r.reader.Decode(r.codec, r.key, CharsOf(r.text));
    ASSERT_EQ(got.status, Status::Ok);
    EXPECT_EQ(got.mask, 2u) << "the first frame came out again";
    EXPECT_EQ(std::string(r.text.data(), got.textSize), secondText);
    EXPECT_EQ(r.reader.Decode(r.codec, r.key, CharsOf(r.text)).status, Status::NeedHeader);
  }
}

// An area taken while the buffer is nearly full moves the pending bytes to the front
// then, not later: frames taken afterwards and the bytes committed into it all arrive.
TEST(FrameReaderBound, WritableAreaTakenNearlyFullKeepsEveryFrame) {
  const Stream s = MakeStream(1258, 60, 11);
  Receiver r(PatternKey(11));
  std::size_t offset = 0;
  std::mt19937 rng(5);
  while (offset < s.bytes.size()) {
    const std::span<std::uint8_t> area = r.reader.WritableArea();
    const std::size_t n = std::min({area.size(), s.bytes.size() - offset, 1 + static_cast<std::size_t>(rng() % 9000)});
    if (rng() % 2 == 0) r.DrainWhole();  // frames taken while the read is in flight
    std::copy_n(s.bytes.begin() + static_cast<std::ptrdiff_t>(offset), n, area.begin());
    r.reader.Commit(n);
    offset += n;
    r.DrainWhole();
  }
  ExpectArrived(s, r);
}

// ---- Resync ----

TEST(FrameReaderResync, SkipsGarbageToTheNextGoodHeader) {
  for (const std::size_t garbageSize : {1u, 15u, 16u, 17u, 100u, 5000u}) {
    SCOPED_TRACE(std::to_string(garbageSize) + " bytes of garbage");
    // 0xFF is no message type, so no window that starts in it passes; a header inside
    // the garbage has a broken checksum.
    Bytes stream(garbageSize, 0xFF);
    KeyBlock sender = PatternKey(2);
    Codec codec;
    if (garbageSize >= 40) {
      Bytes damaged = CodecEncode(codec, 1001, 1, kMsgText, sender, "damaged");
      damaged[14] ^= 0x10;
      std::copy(damaged.begin(), damaged.begin() + 16, stream.begin() + 8);
      sender = PatternKey(2);
    }
    const std::string first = MakeText(400, 1, true), second = "second";
    Append(stream, CodecEncode(codec, 1001, 1, kMsgText, sender, first));
    Append(stream, CodecEncode(codec, 1001, 2, kMsgTextReply, sender, second));

    FrameReader reader;
    KeyBlock key = PatternKey(2);
    std::vector<char> text(kTextCapacity);
    AppendAll(reader, stream);
    EXPECT_EQ(reader.Decode(codec, key, CharsOf(text)).status, Status::HeaderRefused);
    EXPECT_EQ(reader.Resync(), garbageSize);
    EXPECT_FALSE(reader.broken());
    const DecodeResult a = reader.Decode(codec, key, CharsOf(text));
    ASSERT_EQ(a.status, Status::Ok);
    EXPECT_EQ(std::string(text.data(), a.textSize), first);
    const DecodeResult b = reader.Decode(codec, key, CharsOf(text));
    ASSERT_EQ(b.status, Status::Ok);
    EXPECT_EQ(std::string(text.data(), b.textSize), second);
    EXPECT_EQ(key, sender);
  }
}

// Without a good header anywhere, Resync keeps the last 15 bytes, which may begin one
// once more arrives; over a good stream it skips nothing.
TEST(FrameReaderResync, KeepsTheTailThatMayStartAHeader) {
  FrameReader reader;
  EXPECT_EQ(reader.Resync(), 0u);
  const Bytes garbage(1000, 0xFF);
  AppendAll(reader, garbage);
  EXPECT_EQ(reader.NextFrame().status, Status::HeaderRefused);
  EXPECT_EQ(reader.Resync(), garbage.size() - 15);
  EXPECT_EQ(reader.buffered(), 15u);
  EXPECT_EQ(reader.NextFrame().status, Status::NeedHeader);

  const Bytes packet = TextPacket(1002, "after the tail");
  AppendAll(reader, packet);
  EXPECT_EQ(reader.NextFrame().status, Status::HeaderRefused);
  EXPECT_EQ(reader.Resync(), 15u);
  EXPECT_EQ(reader.Resync(), 0u);
  const FrameReader::Frame frame = reader.NextFrame();
  ASSERT_EQ(frame.status, Status::Ok);
  EXPECT_EQ(frame.bytes.size(), packet.size());
}

// ---- Areas and moves ----

// A text area too small for the next message leaves the frame where it is.
TEST(FrameReaderAreas, TooSmallAreaLeavesTheFramePending) {
  KeyBlock sender = PatternKey(4);
  Codec codec;
  const std::string message = MakeText(700, 9, false);
  Bytes stream = CodecEncode(codec, 1257, 0, kMsgText, sender, message);
  FrameReader reader;
  AppendAll(reader, stream);
  KeyBlock key = PatternKey(4);
  std::vector<char> small(message.size()), enough(message.size() + 1);
  EXPECT_EQ(reader.Decode(codec, key, CharsOf(small)).status, Status::AreaTooSmall);
  EXPECT_EQ(reader.buffered(), stream.size());
  EXPECT_EQ(key, PatternKey(4));
  const DecodeResult r = reader.Decode(codec, key, CharsOf(enough));
  ASSERT_EQ(r.status, Status::Ok);
  EXPECT_EQ(std::string(enough.data(), r.textSize), message);
  EXPECT_EQ(key, sender);
}

TEST(FrameReaderMove, MovedReaderKeepsItsPendingBytes) {
  KeyBlock sender = PatternKey(6);
  Codec codec;
  const Bytes packet = CodecEncode(codec, 1003, 0, kMsgTextReply, sender, "split across a move");
  FrameReader reader;
  AppendAll(reader, First(packet, 20));
  FrameReader moved(std::move(reader));
  AppendAll(moved, std::span(packet).subspan(20));
  FrameReader assigned;
  assigned = std::move(moved);
  KeyBlock key = PatternKey(6);
  std::vector<char> text(kTextCapacity);
  const DecodeResult r = assigned.Decode(codec, key, CharsOf(text));
  ASSERT_EQ(r.status, Status::Ok);
  EXPECT_EQ(std::string(text.data(), r.textSize), "split across a move");
}

}  // namespace
}  // namespace zunq::apitest
