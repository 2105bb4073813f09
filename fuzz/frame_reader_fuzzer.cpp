// Fuzz target: a received byte stream, in chunks, through zunq::FrameReader and
// Codec::Decode, and then through a server-side zunq::Connection.
//
// First pass: every message the reader yields must be what ZUNQ_Decode gives for the
// same frame with the same key block (result, text, key block, frame length); a wait
// must be a wait by the independent header check, a refusal a broken header; Resync
// must skip exactly to the next good header; the reader never holds more than its
// capacity, never loses a byte, and never refuses bytes while it waits for them.
// Second pass: the server Connection answers only the statuses its state allows,
// replies to a request, and once parted stays parted.
//
// Input layout:
//   byte 0      bits 0..2: the server's ModeWord (1000-1003, 1256-1259); bit 3: shared
//               key (else the default-key flow, both passes starting from a zero
//               block); bit 4: Resync after a refused header (else the stream ends there)
//   byte 1      chunk sizes: 0 appends as much as fits at once, others seed the sizes
//   bytes 2..33 the key block, stored form
//   bytes 34..  the received stream
#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "ZUNQEncode64.h"
#include "fuzz/fuzz_support.h"
#include "fuzz/wire_oracle.h"
#include "zunq/codec.hpp"

namespace zunq::fuzz {
namespace {

constexpr int kModeWords[] = {1000, 1001, 1002, 1003, 1256, 1257, 1258, 1259};

struct Setup {
  int mode;
  bool sharedKey;
  bool resync;
  std::uint8_t chunkSeed;
  KeyBlock key;
  std::span<const std::uint8_t> stream;
};

// Chunk sizes: mostly small, sometimes larger than the reader's capacity.
class Chunks {
 public:
  explicit Chunks(std::uint8_t seed) : state_(seed), whole_(seed == 0) {}
  std::size_t Next() {
    if (whole_) return FrameReader::kCapacity * 2;
    state_ = state_ * 1103515245u + 12345u;
    const std::uint32_t r = state_ >> 8;
    switch (r % 4) {
      case 0: return 1 + r / 4 % 16;
      case 1: return 1 + r / 4 % 40000;
      default: return 1 + r / 4 % 2000;
    }
  }

 private:
  std::uint32_t state_;
  bool whole_;
};

// The offset of the first 16 bytes that pass the header check, or the bytes less 15.
std::size_t ResyncSkip(std::span<const std::uint8_t> pending) {
  std::size_t skip = 0;
  while (skip + oracle::kHeaderSize <= pending.size() && !oracle::HeaderPasses(pending.data() + skip)) ++skip;
  return skip;
}

// What the passes share, made once per process: a Codec keeps no state between calls,
// so an input costs its own decodes and not a Codec's work areas and key-text pool.
// Each pass has a reader of its own, new for each input.
struct Workspace {
  Codec codec;
};

// Feeds the stream to reader in the setup's chunks and lets drain take frames after
// each Append (it is told the bytes fed so far, and says whether the pass goes on).
template <typename Drain>
void Feed(const Setup& s, FrameReader& reader, Drain drain) {
  Chunks chunks(s.chunkSeed);
  std::size_t fed = 0;
  bool goingOn = true;
  while (fed < s.stream.size() && goingOn) {
    const std::size_t chunk = std::min(chunks.Next(), s.stream.size() - fed);
    const std::size_t taken = reader.Append(s.stream.subspan(fed, chunk));
    Require(taken <= chunk, "Append takes at most what it is given");
    Require(taken > 0 || reader.broken(), "a waiting reader takes more bytes");
    Require(reader.buffered() <= FrameReader::kCapacity, "the reader holds at most its capacity");
    fed += taken;
    goingOn = drain(fed);
  }
}

// ---- First pass: the reader and Codec::Decode against ZUNQ_Decode ----

class ReaderPass {
 public:
  // The block the server Connection of the second pass starts from.
  ReaderPass(const Setup& s, Workspace& work)
      : s_(s), codec_(work.codec), key_(s.sharedKey ? s.key : KeyBlock{}), refKey_(key_) {}

  void Run() {
    Feed(s_, reader_, [this](std::size_t fed) {
      Drain();
      Require(taken_ + reader_.buffered() == fed, "every byte taken is consumed, skipped or still held");
      return !stopped_;
    });
  }

 private:
  void Drain() {
    for (;;) {
      const std::span<const std::uint8_t> pending = reader_.pending();
      const DecodeResult r = reader_.Decode(codec_, key_, text_);
      switch (r.status) {
        case Status::Ok:
        case Status::BodyRefused:
        case Status::Unhandled:
          Compare(r);
          continue;
        case Status::NeedHeader:
          Require(pending.size() < kHeaderSize, "NeedHeader only below 16 bytes");
          return;
        case Status::Incomplete:
          Require(pending.size() >= kHeaderSize && oracle::HeaderPasses(pending.data()) &&
                      pending.size() < static_cast<std::size_t>(oracle::FrameLength(pending.data())),
                  "Incomplete only for a good header whose frame is not all there");
          return;
        case Status::HeaderRefused:
          Require(reader_.broken(), "a refused header breaks the stream");
          Require(pending.size() >= kHeaderSize && !oracle::HeaderPasses(pending.data()),
                  "HeaderRefused only for a header that breaks a rule");
          if (!s_.resync) {
            stopped_ = true;
            return;
          }
          Resync();
          continue;
        default:
          Fail("the reader gives no other status with a text area of kTextCapacity");
      }
    }
  }

  void Resync() {
    const std::size_t expected = ResyncSkip(reader_.pending());
    const std::size_t skipped = reader_.Resync();
    Require(skipped == expected, "Resync skips to the next good header or keeps the last 15 bytes");
    Require(!reader_.broken(), "Resync clears Broken");
    Require(skipped > 0, "a refused header is always skipped");
    taken_ += skipped;
  }

  // The same frame, from the stream as it arrived, through the exports.
  void Compare(const DecodeResult& r) {
    const std::uint8_t* const frame = s_.stream.data() + taken_;
    const std::size_t length = static_cast<std::size_t>(oracle::FrameLength(frame));
    Require(r.consumed == length, "a decode consumes the frame length");
    Require(taken_ + length <= s_.stream.size(), "a frame lies within the stream");
    std::vector<std::uint8_t> copy(frame, frame + length);
    std::array<char, ZUNQ_TEXT_CAPACITY> refText{};
    std::memcpy(refText.data(), ZUNQ_CONNECT_PREFIX, 8);
    int mode = -1, mask = 0, refLength = static_cast<int>(length);
    unsigned char type = 0;
    const int result = ZUNQ_Decode(&mode, &mask, &type, refKey_.data(), refText.data(), copy.data(), &refLength);
    Require(refLength == static_cast<int>(length), "both consume the same frame");
    Require(static_cast<std::uint32_t>(mask) == r.mask && type == r.type, "both read the same header");
    if (result >= 0) {
      const std::size_t n = static_cast<std::size_t>(result);
      Require(r.status == Status::Ok && r.textSize == n, "ZUNQ_Decode's result >= 0 is Ok with that size");
      Require(std::memcmp(text_.data(), refText.data(), n) == 0, "both deliver the same text");
      if (oracle::IsConnectType(type)) Require(r.modeWord == mode, "both read the sender's ModeWord");
    } else {
      Require(result == (r.status == Status::Unhandled ? ZUNQ_DECODE_UNHANDLED : ZUNQ_DECODE_REFUSED),
              "BodyRefused is -3 with the frame consumed, Unhandled -4");
      Require((r.status == Status::BodyRefused) == (r.bodyFault != BodyFault::None), "a refused body names why");
    }
    Require(key_ == refKey_, "both change the key block alike");
    taken_ += length;
    if (result >= 0 && type == kMsgConnect) Answer();
  }

  // A server answers the request, so that a client's texts behind it decode under the
  // block that the exchange leaves (kinds 0, 2 and 3; kind 1 draws a new key here).
  void Answer() {
    std::vector<std::uint8_t> packet(kMaxPacket);
    Require(codec_.EncodeConnectReply(s_.mode, 0, ConnectReply{}, key_, packet).status == Status::Ok,
            "a reply is made for every request");
    refKey_ = key_;
  }

  const Setup& s_;
  FrameReader reader_;
  Codec& codec_;
  KeyBlock key_, refKey_;
  std::array<char, kTextCapacity> text_{};
  std::size_t taken_ = 0;  // stream bytes consumed or skipped
  bool stopped_ = false;
};

// ---- Second pass: a server Connection ----

class ServerPass {
 public:
  ServerPass(const Setup& s, Workspace& work)
      : s_(s),
        server_(s.sharedKey ? Connection::Server(s.mode, s.key) : Connection::Server(s.mode)),
        codec_(work.codec) {}

  void Run() {
    Feed(s_, reader_, [this](std::size_t) {
      Drain();
      return !stopped_;
    });
  }

 private:
  void Drain() {
    while (!stopped_) {
      const Connection::State before = server_.state();
      const Connection::Received got = server_.Receive(codec_, reader_, text_);
      const Status status = got.result.status;
      Require(status != Status::AreaTooSmall, "a text area of kTextCapacity holds every message");
      if (status == Status::NeedHeader || status == Status::Incomplete) return;
      if (status == Status::OutOfStep) return Parted();
      if (status == Status::HeaderRefused) {
        if (!s_.resync) stopped_ = true;
        else reader_.Resync();
        continue;
      }
      Require(got.result.consumed > 0, "every other status consumes the frame");
      Require(server_.state() == before || status == Status::Ok, "only a decoded message moves the state on");
      if (status == Status::Ok) Accepted(got, before);
      if (status == Status::BodyRefused)
        Require(before == Connection::State::Open && CipherKindOf(s_.mode) != 1 && !IsConnect(got.result.type),
                "a lost message keeps the link only outside kind 1 and the exchange");
    }
  }

  static bool IsConnect(std::uint8_t type) { return type == kMsgConnect || type == kMsgConnectReply; }

  void Accepted(const Connection::Received& got, Connection::State before) {
    if (got.result.type == kMsgConnect) {
      Require(before == Connection::State::Opening, "a request is taken only while opening");
      Require(got.request().modeWord == got.result.modeWord, "the request's ModeWord is the sender's");
      ConnectReply reply;
      reply.text4 = got.request().text1.substr(0, 8);
      std::vector<std::uint8_t> packet(kMaxPacket);
      Require(server_.SendReply(codec_, reply, packet).status == Status::Ok, "a received request is answered");
      Require(server_.state() == Connection::State::Open, "the reply opens the link");
      return;
    }
    Require(before == Connection::State::Open, "a text is taken only on an open link");
    Require(got.result.textSize < kTextCapacity, "a text fits its area with its zero");
    // An answer from a copy of the server: the copy's key moves on, the server's does not.
    Connection answering = server_;
    std::vector<std::uint8_t> packet(Connection::PacketRoom(s_.mode, got.result.textSize));
    const EncodeResult sent =
        answering.Send(codec_, std::string_view(text_.data(), got.result.textSize), packet, got.result.mask);
    Require(sent.status == Status::Ok || sent.status == Status::TooLong, "an open link sends what it may");
    Require(sent.size <= packet.size(), "Send writes within Connection::PacketRoom");
  }

  void Parted() {
    Require(server_.state() == Connection::State::Parted, "OutOfStep parts the link");
    Require(server_.Receive(codec_, reader_, text_).result.status == Status::OutOfStep, "a parted link stays parted");
    std::vector<std::uint8_t> packet(kMaxPacket);
    Require(server_.Send(codec_, "x", packet).status == Status::OutOfStep, "a parted link sends nothing");
    stopped_ = true;
  }

  const Setup& s_;
  Connection server_;
  FrameReader reader_;
  Codec& codec_;
  std::array<char, kTextCapacity> text_{};
  bool stopped_ = false;
};

}  // namespace
}  // namespace zunq::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zunq::fuzz;
  static const bool initialised = ZUNQ_Init();  // the reference decodes kinds 1 to 3
  (void)initialised;
  FuzzInput input(data, size);
  const std::uint8_t control = input.Byte();
  Setup setup{kModeWords[control & 7], (control & 0x08) != 0, (control & 0x10) != 0, input.Byte(), {}, {}};
  input.CopyTo(setup.key);
  setup.stream = input.Rest();
  static Workspace work;
  ReaderPass(setup, work).Run();
  ServerPass(setup, work).Run();
  return 0;
}
