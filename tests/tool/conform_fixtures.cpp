// zunq_conform_fixtures OUTDIR: the captures that `zunq conform` is tested on. Each is
// one connection whose frames break exactly one sender rule (or none), written as a
// pcap file with the expected deviation in OUTDIR/manifest.tsv:
//   name  rule  direction  frame  offset  key-file-or-"-"
// and the reassembly variants of one longer connection (in order, out of order, sent
// again, overlapping), which must all give the same report.
//
// The frames are built here byte by byte, beside the library's own encoder, so that a
// fixture can break any one rule and keep every other: the cipher and the records come
// from the library's internals, the compressor from liblzo2.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <lzo/lzo1x.h>

#include "cipher/cipher_kinds.h"
#include "codec/connect_records.h"
#include "zunq/codec.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;
using Block = std::array<std::uint8_t, 32>;

// Turns each byte by one bit within itself and leaves the order of the bytes alone: 0x31 becomes
// 0x98. RotatedLeft undoes it exactly, which Conversation::Add relies on to move between the two
// forms of the block.
Block RotatedRight(Block b) {
  for (std::uint8_t& x : b) x = static_cast<std::uint8_t>(x >> 1 | x << 7);
  return b;
}
Block RotatedLeft(Block b) {
  for (std::uint8_t& x : b) x = static_cast<std::uint8_t>(x << 1 | x >> 7);
  return b;
}

// The output has room for LZO's worst case, since data that do not compress come out longer than
// they went in. The work area is static and shared by the calls, so this must not run in two
// threads at once.
Bytes Lzo1x1(const Bytes& data) {
  static std::vector<std::uint8_t> work(LZO1X_1_MEM_COMPRESS);
  Bytes out(data.size() + data.size() / 16 + 67);
  lzo_uint size = out.size();
  lzo1x_1_compress(data.data(), data.size(), out.data(), &size, work.data());
  out.resize(size);
  return out;
}
// Gives a stream that the same decompressor reads but that Lzo1x1 would not normally produce. This
// compressor needs a work area of its own size, hence the separate buffer.
Bytes Lzo1x999(const Bytes& data) {
  static std::vector<std::uint8_t> work(LZO1X_999_MEM_COMPRESS);
  Bytes out(data.size() + data.size() / 16 + 67);
  lzo_uint size = out.size();
  lzo1x_999_compress(data.data(), data.size(), out.data(), &size, work.data());
  out.resize(size);
  return out;
}
// Tells whether liblzo2 accepts the bytes as a whole stream that yields between 1 and 16382 bytes.
// The safe variant checks its bounds, so arbitrary bytes may be passed in.
bool Expands(const Bytes& stream) {
  Bytes out(16382);
  lzo_uint size = out.size();
  return lzo1x_decompress_safe(stream.data(), stream.size(), out.data(), &size, nullptr) == LZO_E_OK && size > 0;
}

// ---- One frame, as EncodeBody writes it, with the knobs that break one rule ----

struct Knobs {
  // A field left unset keeps the value BuildFrame works out. The header overrides go in before the
  // header checksum is taken, so changing one does not break the checksum as well. Setting kind
  // also changes how the body is enciphered, while type and compression change the header byte
  // alone.
  std::optional<std::uint8_t> type, flags, reserved, marker, kind, compression;
  // These two take effect when the frame has a body; a frame without one keeps zero in both length
  // fields.
  std::optional<std::uint16_t> uncompressed, stored;
  std::optional<std::string> nextKey;
  // Sender follows the mode and keeps a stream if it is shorter than the data. Always and Lzo999
  // keep the stream whatever its size. Raw sets the compression flag over data left as they are,
  // and Never stores them plain with the flag clear.
  enum class Compress { Sender, Never, Always, Lzo999, Raw } compress = Compress::Sender;
  bool badHeaderChecksum = false, badBodyChecksum = false;
  std::uint8_t paddingByte = 0;
  // Replaces the length written in front of a kind 3 body, which is otherwise the body's length
  // before padding.
  std::optional<std::uint32_t> kind3Prefix;
  std::uint8_t fillerByte = 0;
  bool emptyBody = false;  // a body with a checksum and no data
};

// The carried key goes back to the caller because the next frame is enciphered under it; it stays
// empty for other kinds and for frames without a body.
struct Built {
  Bytes frame;
  std::string nextKey;  // kind 1: the key it carried
};

// Builds the body first, then the header that describes it, and takes the header checksum last.
// The body goes through the stages next key, compression, checksum, padding and cipher in that
// order, and each knob acts at its own stage so that the later ones still agree with it. The
// working block must already be in the form the cipher takes.
Built BuildFrame(int mode, std::uint32_t mask, std::uint8_t type, const Bytes& payload, const Block& working,
                 const Knobs& k, std::mt19937& random) {
  // The low byte of mode - 1000 is the cipher kind and the next byte the compression flag: 1257
  // gives 257, or 0x0101, so kind 1 with compression, and 1003 gives kind 3 without.
  const auto kind = k.kind.value_or(static_cast<std::uint8_t>((mode - 1000) & 0xFF));
  std::uint8_t flag = static_cast<std::uint8_t>((mode - 1000) >> 8 & 0xFF);
  Built built;
  std::array<std::uint8_t, 16> h{};
  h[0] = k.type.value_or(type);
  h[1] = k.flags.value_or(0x09);
  h[2] = k.reserved.value_or(0);
  h[3] = k.marker.value_or(1);
  h[4] = kind;
  std::memcpy(h.data() + 10, &mask, 4);
  Bytes body;
  // With no payload the frame is the 16 header bytes alone: both lengths stay zero and the flag
  // stays as the mode sets it. emptyBody forces a body that holds just its checksum.
  if (!payload.empty() || k.emptyBody) {
    Bytes data;
    if (kind == 1) {
      // The range is 10000000 to 18999998, so the key has eight digits. The random number is drawn
      // even when the knob supplies a key, because the argument of value_or is evaluated
      // regardless, and so the later frames' keys do not shift.
      built.nextKey = k.nextKey.value_or(std::to_string(10000000 + random() % 8999999));
      data.assign(built.nextKey.begin(), built.nextKey.end());
    }
    data.insert(data.end(), payload.begin(), payload.end());
    // The uncompressed length counts the two checksum bytes and kind 1's key as well as the
    // payload: a 68-byte text under kind 1 gives 2 + 8 + 68 = 78.
    const std::size_t length = 2 + data.size();
    Bytes stored = data;
    using C = Knobs::Compress;
    if (k.compress == C::Raw) {
      flag = 1;
    } else if (k.compress == C::Always || k.compress == C::Lzo999 || (k.compress == C::Sender && flag == 1)) {
      const Bytes stream = k.compress == C::Lzo999 ? Lzo1x999(data) : Lzo1x1(data);
      // Both sides count the checksum, so under Sender the stream must be at least one byte
      // shorter than the data: for 40 bytes, 39 is kept and 40 is not. The other settings skip
      // this test.
      if (k.compress != C::Sender || (!stream.empty() && stream.size() + 2 < length)) {
        stored = stream;
        flag = 1;
      } else {
        flag = 0;
      }
    } else {
      flag = 0;
    }
    if (k.compress == C::Never) flag = 0;
    // The checksum covers the data as stored, after compression and before padding and cipher. The
    // mask flips one bit in each of its two bytes, so the first byte is already wrong.
    const std::uint16_t crc = zunq::Crc16(stored) ^ (k.badBodyChecksum ? 0x0101 : 0);
    // Checksums go high byte first, while the length fields in the header go low byte first.
    body = {static_cast<std::uint8_t>(crc >> 8), static_cast<std::uint8_t>(crc)};
    body.insert(body.end(), stored.begin(), stored.end());
    const std::size_t plain = body.size();
    std::uint16_t storedField = static_cast<std::uint16_t>(plain);
    if (zunq::IsEnciphered(kind)) {
      // Rounds up to whole blocks of eight: 70 becomes 72, and 72 stays as it is. The eight bytes
      // beyond that are spare room for what EncryptBody adds, and the resize to its result cuts
      // off what it did not use.
      const std::size_t padded = (plain + 7) / 8 * 8;
      body.resize(padded + 8, 0);
      // The padding is set before enciphering, so a wrong padding byte shows up after deciphering,
      // with the checksum still right.
      std::fill(body.begin() + static_cast<long>(plain), body.begin() + static_cast<long>(padded), k.paddingByte);
      const int n = zunq::EncryptBody(kind, zunq::KeyBlockView(working), body, static_cast<int>(padded), mask);
      body.resize(static_cast<std::size_t>(n));
      if (kind == 3) {
        // The prefix is written after EncryptBody has run, so it stands in clear, and it replaces
        // whatever the call left in those four bytes.
        const std::uint32_t prefix = k.kind3Prefix.value_or(static_cast<std::uint32_t>(plain));
        std::memcpy(body.data(), &prefix, 4);
        // Kind 3 gives the enciphered size in the stored field and keeps the length before padding
        // in its prefix; the other kinds give the length before padding in the field itself. The
        // four filler bytes that follow are not counted.
        storedField = static_cast<std::uint16_t>(n);
        body.insert(body.end(), 4, k.fillerByte);
      }
    }
    const auto u = k.uncompressed.value_or(static_cast<std::uint16_t>(length));
    const auto s = k.stored.value_or(storedField);
    h[6] = static_cast<std::uint8_t>(u), h[7] = static_cast<std::uint8_t>(u >> 8);
    h[8] = static_cast<std::uint8_t>(s), h[9] = static_cast<std::uint8_t>(s >> 8);
  }
  h[5] = k.compression.value_or(flag);
  // Covers the first 14 bytes, overrides included, so this must stay after the last change to
  // them. The mask flips the top bit, which lies in byte 14.
  const std::uint16_t crc = zunq::Crc16(std::span(h).first(14)) ^ (k.badHeaderChecksum ? 0x8000 : 0);
  h[14] = static_cast<std::uint8_t>(crc >> 8), h[15] = static_cast<std::uint8_t>(crc);
  built.frame.assign(h.begin(), h.end());
  built.frame.insert(built.frame.end(), body.begin(), body.end());
  return built;
}

// ---- A connection: both ends' frames, with the key block they share ----

struct Sent {
  bool fromClient;
  Bytes frame;
};

// Plays both ends at once: each Add builds a frame from the current block and mask, appends it,
// and moves both on. Frames must therefore be added in the order they are sent, and a record built
// from the block must be taken at the point where it goes out. The fixed seed makes a run
// repeatable.
class Conversation {
 public:
  Conversation(int mode, const Block& start) : mode_(mode), block_(start), random_(7) {}

  Bytes Request(const std::string& text = "CONNECT|user|host|MOD.DLL|1|2|six|seven|eight") const {
    Bytes r(428);
    zunq::BuildConnectRequest(mode_, text, std::span<std::uint8_t, 428>(r.data(), 428));
    return r;
  }
  // Carries the block as it stands now, so under kind 1 it has to be called after the request was
  // added, since that frame changes the block.
  Bytes Reply(const std::string& text = "CONNRSP|1|Y|OK|ACCEPTED|abc|def") const {
    Bytes r(66);
    zunq::BuildConnectReply(mode_, text, zunq::KeyBlockView(block_), std::span<std::uint8_t, 66>(r.data(), 66));
    return r;
  }

  // A frame of type from one end; the block moves on as both ends move it.
  void Add(bool fromClient, std::uint8_t type, const Bytes& payload, const Knobs& knobs = {},
           std::optional<Block> encipherUnder = std::nullopt) {
    // Decided by the type passed in and not by a type knob, so a frame with a false type byte
    // still moves the block on as its real type does.
    const bool connect = zunq::IsConnectType(type);
    // Connect records take the block as it stands for their working key; the others
    // the block rotated back to working form.
    const Block working = encipherUnder.value_or(connect ? block_ : RotatedLeft(block_));
    // The working form holds steady across texts. If the reply installs no block and no key is
    // rolled, a first byte of 0x31 is 0x98 after the request and 0x4C after the reply; each text
    // then turns it left to 0x98, enciphers under that, and turns it back to 0x4C.
    const Built built = BuildFrame(mode_, mask_, type, payload, working, knobs, random_);
    // Gives the next frame another mask; the arithmetic wraps at 32 bits.
    mask_ = mask_ * 2654435761u + 12345;
    sent_.push_back({fromClient, built.frame});
    // Kind 1 rolls key 0 on with every frame that has a body, connect records too.
    Block next = working;
    // The eight digits replace the first eight bytes of the working block; the other 24 stay.
    // After a frame enciphered under a stale first key this brings the block back in step.
    if (!built.nextKey.empty()) std::memcpy(next.data(), built.nextKey.data(), 8);
    // A reply of any other size than 66 installs nothing, which also keeps ReplyBlock from reading
    // past its end. An installed block replaces the rolled one whole.
    block_ = type == zunq::kMsgConnectReply && zunq::InstallsReplyKeyBlock(mode_) && payload.size() == 66
                 ? RotatedRight(ReplyBlock(payload))
                 : RotatedRight(next);
  }
  // The type follows from the direction. An empty text would give a frame without a body.
  void Text(bool fromClient, const std::string& text, const Knobs& knobs = {}) {
    Add(fromClient, fromClient ? zunq::kMsgText : zunq::kMsgTextReply, Bytes(text.begin(), text.end()), knobs);
  }

  // This is the form kept between frames; for a text's working block it has to be turned left
  // first.
  const Block& block() const noexcept { return block_; }
  std::vector<Sent>& sent() noexcept { return sent_; }

 private:
  // Reads bytes 34 to 65, so the reply must hold at least 66 bytes; Add checks this before
  // calling.
  static Block ReplyBlock(const Bytes& reply) {
    Block b;
    std::memcpy(b.data(), reply.data() + 34, 32);
    return b;
  }

  int mode_;
  Block block_;
  std::uint32_t mask_ = 0x5A5AA5A5;
  std::mt19937 random_;
  std::vector<Sent> sent_;
};

// ---- The capture ----

struct Segment {
  // The direction picks the stream that offset counts in, and Pcap adds that stream's starting
  // sequence number. The position travels with the segment, so a list can be reordered or thinned
  // out without changing where its bytes belong.
  bool fromClient;
  std::uint32_t offset;  // in its direction's stream
  Bytes bytes;
  std::uint8_t flags = 0x18;  // PSH ACK
};

// Network headers go high byte first. Bits of v above the sixteenth are dropped.
void Put16(Bytes& b, std::size_t at, std::uint32_t v) {
  b[at] = static_cast<std::uint8_t>(v >> 8);
  b[at + 1] = static_cast<std::uint8_t>(v);
}
void Put32(Bytes& b, std::size_t at, std::uint32_t v) {
  Put16(b, at, v >> 16);
  Put16(b, at + 2, v & 0xFFFF);
}
// The ones' complement checksum of IP and TCP. sum brings in what was added up beforehand, such as
// the pseudo-header, and the checksum field itself must still be zero in the data.
std::uint16_t Checksum(const std::uint8_t* p, std::size_t n, std::uint32_t sum) {
  for (std::size_t i = 0; i + 1 < n; i += 2) sum += static_cast<std::uint32_t>(p[i] << 8 | p[i + 1]);
  // An odd last byte counts as the high half of a word whose low half is zero. The loop below then
  // adds the carries back in until none is left: 0x1FFFE becomes 0xFFFF.
  if (n % 2) sum += static_cast<std::uint32_t>(p[n - 1] << 8);
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum);
}

// Collects whole Ethernet packets in memory and writes them out at the end. Handshake comes first
// if it is wanted, then the data, then Close, whose sequence numbers depend on how far each stream
// has got.
class Pcap {
 public:
  static constexpr std::uint16_t kClientPort = 40001, kServerPort = 47100;
  // The sequence numbers of the first data byte each way. A SYN takes one number itself, so
  // Handshake sends it at one less: 999 from the client, and its data start at 1000.
  static constexpr std::uint32_t kClientIsn = 1000, kServerIsn = 900000;

  void Handshake() {
    Packet(true, kClientIsn - 1, 0, 0x02, {});
    Packet(false, kServerIsn - 1, kClientIsn, 0x12, {});
    Packet(true, kClientIsn, kServerIsn, 0x10, {});
  }
  void Data(const Segment& s) {
    // Each segment acknowledges the furthest byte the other end has sent so far.
    Packet(s.fromClient, (s.fromClient ? kClientIsn : kServerIsn) + s.offset,
           s.fromClient ? kServerIsn + serverSent_ : kClientIsn + clientSent_, s.flags, s.bytes);
    std::uint32_t& sent = s.fromClient ? clientSent_ : serverSent_;
    // Taking the maximum keeps a repeated or late segment from pulling the mark back, which would
    // spoil later acknowledgements and the closing numbers.
    sent = std::max(sent, s.offset + static_cast<std::uint32_t>(s.bytes.size()));
  }
  void Close() {
    Packet(true, kClientIsn + clientSent_, kServerIsn + serverSent_, 0x11, {});
    // A FIN takes a sequence number like a SYN, hence the + 1 here and in the last
    // acknowledgement.
    Packet(false, kServerIsn + serverSent_, kClientIsn + clientSent_ + 1, 0x11, {});
    Packet(true, kClientIsn + clientSent_ + 1, kServerIsn + serverSent_ + 1, 0x10, {});
  }
  void Write(const std::string& path) const {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) throw std::runtime_error("cannot write " + path);
    // Written in the host's byte order, which a pcap reader tells from the first word. On a
    // little-endian host the second word reads as version 2, then 4; the last two are the snapshot
    // length and Ethernet as link type.
    const std::uint32_t global[6] = {0xa1b2c3d4, 0x00040002, 0, 0, 65535, 1};
    std::fwrite(global, sizeof global, 1, f);
    std::uint32_t micros = 0;
    for (const Bytes& p : packets_) {
      // Packets are 100 microseconds apart from a fixed start, so the same input gives the same
      // file.
      micros += 100;
      const std::uint32_t record[4] = {1700000000 + micros / 1000000, micros % 1000000,
                                       static_cast<std::uint32_t>(p.size()), static_cast<std::uint32_t>(p.size())};
      std::fwrite(record, sizeof record, 1, f);
      std::fwrite(p.data(), 1, p.size(), f);
    }
    std::fclose(f);
  }

 private:
  // The 54 bytes are 14 of Ethernet, 20 of IPv4 and 20 of TCP header, with no options. The buffer
  // starts zeroed, so fields not set here are zero, including both checksums while they are
  // computed.
  void Packet(bool fromClient, std::uint32_t seq, std::uint32_t ack, std::uint8_t flags, const Bytes& data) {
    Bytes p(54 + data.size(), 0);
    p[0] = 2, p[5] = fromClient ? 2 : 1, p[6] = 2, p[11] = fromClient ? 1 : 2;
    Put16(p, 12, 0x0800);
    p[14] = 0x45;
    Put16(p, 16, static_cast<std::uint32_t>(40 + data.size()));
    p[20] = 0x40, p[22] = 64, p[23] = 6;
    const std::uint8_t client[4] = {10, 0, 0, 1}, server[4] = {10, 0, 0, 2};
    std::memcpy(&p[26], fromClient ? client : server, 4);
    std::memcpy(&p[30], fromClient ? server : client, 4);
    // Needs the addresses, length and protocol in place, as it covers the whole IP header.
    Put16(p, 24, Checksum(&p[14], 20, 0));
    Put16(p, 34, fromClient ? kClientPort : kServerPort);
    Put16(p, 36, fromClient ? kServerPort : kClientPort);
    Put32(p, 38, seq);
    Put32(p, 42, ack);
    p[46] = 0x50, p[47] = flags;
    Put16(p, 48, 65535);
    std::copy(data.begin(), data.end(), p.begin() + 54);
    // Pseudo-header: 10.0.0.1 and 10.0.0.2, protocol 6, the TCP length.
    const std::uint32_t sum = 2 * 0x0A00 + 1 + 2 + 6 + static_cast<std::uint32_t>(20 + data.size());
    // Comes after the ports, numbers, flags and data, all of which it covers.
    Put16(p, 50, Checksum(&p[34], 20 + data.size(), sum));
    packets_.push_back(std::move(p));
  }

  std::vector<Bytes> packets_;
  std::uint32_t clientSent_ = 0, serverSent_ = 0;
};

// Each frame in segments of at most `cut` bytes, in the order sent.
std::vector<Segment> Segments(const std::vector<Sent>& sent, std::size_t cut) {
  std::vector<Segment> out;
  std::uint32_t offsets[2] = {0, 0};
  for (const Sent& s : sent) {
    std::uint32_t& at = offsets[s.fromClient ? 0 : 1];
    for (std::size_t i = 0; i < s.frame.size(); i += cut) {
      const std::size_t n = std::min(cut, s.frame.size() - i);
      out.push_back({s.fromClient, at, Bytes(s.frame.begin() + static_cast<long>(i),
                                               s.frame.begin() + static_cast<long>(i + n))});
      at += static_cast<std::uint32_t>(n);
    }
  }
  return out;
}

// Leaving out the handshake or the close changes no sequence number of the data.
void WriteCapture(const std::string& path, const std::vector<Segment>& segments, bool close = true,
                  bool handshake = true) {
  Pcap pcap;
  if (handshake) pcap.Handshake();
  for (const Segment& s : segments) pcap.Data(s);
  if (close) pcap.Close();
  pcap.Write(path);
}

std::string Hex(const Block& b) {
  std::string text;
  char two[3];
  for (const std::uint8_t x : b) std::snprintf(two, sizeof two, "%02x", x), text += two;
  return text;
}

// ---- The fixtures ----

struct Fixture {
  std::string name;
  int mode;
  std::string rule;  // "" for none
  bool fromClient;
  int frame;
  int offset;
  std::function<void(Conversation&)> build;
  bool keyFile = true;
};

// Offsets found from the frame itself: the first padding byte, kind 3's filler.
constexpr int kPaddingOffset = -2, kFillerOffset = -1;

const std::string kText = "a text from the client, the quick brown fox jumps over the lazy dog";
const std::string kReplyText = "a text from the server, the quick brown fox jumps over the lazy dog";

// The usual connection, with the knobs of one frame: request, reply, then three texts
// each way.
std::function<void(Conversation&)> Usual(bool fromClient, int frame, Knobs knobs, std::string text = "") {
  // Captures by value, because the function runs long after the arguments of Usual are gone.
  return [=](Conversation& c) {
    int numbers[2] = {0, 0};
    auto knobsFor = [&](bool client) {
      // The count goes up once per call and just for the chosen direction, so knobsFor must be
      // called exactly once for each frame and in sending order. Frame 0 matches nothing and gives
      // a connection with no knobs set.
      return client == fromClient && ++numbers[client ? 0 : 1] == frame ? knobs : Knobs{};
    };
    Knobs k = knobsFor(true);
    c.Add(true, zunq::kMsgConnect, c.Request(), k);
    k = knobsFor(false);
    c.Add(false, zunq::kMsgConnectReply, c.Reply(), k);
    for (int i = 0; i < 3; ++i) {
      k = knobsFor(true);
      // The replacement text goes into the chosen frame alone. This reads the count that knobsFor
      // has just moved on, so that call has to stay ahead of it.
      c.Text(true, (fromClient && numbers[0] == frame && !text.empty()) ? text : kText + std::to_string(i), k);
      k = knobsFor(false);
      c.Text(false, (!fromClient && numbers[1] == frame && !text.empty()) ? text : kReplyText + std::to_string(i), k);
    }
  };
}

// Lets a fixture set one or two knobs inside a single expression.
Knobs With(std::function<void(Knobs&)> set) {
  Knobs k;
  set(k);
  return k;
}

// Printable characters from '!' to '~' without spaces, which give LZO little to work with. The
// generator is seeded anew on each call, so a shorter text is the beginning of a longer one.
std::string RandomText(std::size_t n) {
  std::mt19937 r(99);
  std::string t(n, ' ');
  for (char& c : t) c = static_cast<char>('!' + r() % 94);
  return t;
}

// The edit is made on the plain record before the frame is built, so lengths, checksums and cipher
// all fit the changed record and just the record's own rule breaks.
std::function<void(Conversation&)> WithRequest(std::function<void(Bytes&)> edit) {
  return [=](Conversation& c) {
    Bytes r = c.Request();
    edit(r);
    c.Add(true, zunq::kMsgConnect, r);
    c.Add(false, zunq::kMsgConnectReply, c.Reply());
    c.Text(true, kText);
    c.Text(false, kReplyText);
  };
}
// An empty text takes the usual reply; another text changes the record before edit sees it.
std::function<void(Conversation&)> WithReply(std::function<void(Bytes&)> edit, std::string text = "") {
  return [=](Conversation& c) {
    c.Add(true, zunq::kMsgConnect, c.Request());
    Bytes r = text.empty() ? c.Reply() : c.Reply(text);
    edit(r);
    c.Add(false, zunq::kMsgConnectReply, r);
    c.Text(true, kText);
    c.Text(false, kReplyText);
  };
}

std::vector<Fixture> Fixtures() {
  using C = Knobs::Compress;
  std::vector<Fixture> f;
  // Every ModeWord, nothing broken.
  for (const int mode : {1000, 1001, 1002, 1003, 1256, 1257, 1258, 1259})
    f.push_back({"clean_" + std::to_string(mode), mode, "", true, 0, 0, Usual(true, 0, {})});
  f.push_back({"header_checksum", 1000, "header.checksum", true, 2, 14, Usual(true, 2, With([](Knobs& k) { k.badHeaderChecksum = true; }))});
  f.push_back({"header_type", 1000, "header.type", true, 2, 0, Usual(true, 2, With([](Knobs& k) { k.type = 5; }))});
  f.push_back({"header_unhandled", 1000, "header.unhandled", true, 2, 0, Usual(true, 2, With([](Knobs& k) { k.type = 4; }))});
  f.push_back({"header_direction", 1000, "header.direction", true, 3, 0, Usual(true, 3, With([](Knobs& k) { k.type = 0x83; }))});
  f.push_back({"header_flags", 1001, "header.flags", false, 2, 1, Usual(false, 2, With([](Knobs& k) { k.flags = 0x08; }))});
  f.push_back({"header_reserved", 1002, "header.reserved", true, 2, 2, Usual(true, 2, With([](Knobs& k) { k.reserved = 1; }))});
  f.push_back({"header_marker", 1003, "header.marker", false, 3, 3, Usual(false, 3, With([](Knobs& k) { k.marker = 0x02; }))});
  f.push_back({"header_cipher_kind", 1000, "header.cipher_kind", true, 2, 4, Usual(true, 2, With([](Knobs& k) { k.kind = 4; }))});
  // The data really are compressed, so the body can be read; what breaks is the flag, set under a
  // mode that has none.
  f.push_back({"header_compression_flag", 1000, "header.compression_flag", true, 2, 5,
               Usual(true, 2, With([](Knobs& k) { k.compress = C::Always; }), std::string(200, 'a'))});
  f.push_back({"header_compression_flag_empty", 1256, "header.compression_flag", false, 2, 5, [](Conversation& c) {
                 c.Add(true, zunq::kMsgConnect, c.Request());
                 c.Add(false, zunq::kMsgConnectReply, c.Reply());
                 c.Add(true, zunq::kMsgEmpty, {});
                 // The frame has no body, yet its flag should still follow the mode, which is 1
                 // for 1256.
                 c.Add(false, zunq::kMsgEmptyReply, {}, With([](Knobs& k) { k.compression = 0; }));
               }});
  f.push_back({"header_lengths", 1000, "header.lengths", true, 2, 6,
               Usual(true, 2, With([](Knobs& k) { k.uncompressed = static_cast<std::uint16_t>(2 + kText.size() + 2); }))});
  f.push_back({"body_empty_payload", 1000, "body.empty_payload", true, 2, 6, [](Conversation& c) {
                 c.Add(true, zunq::kMsgConnect, c.Request());
                 c.Add(false, zunq::kMsgConnectReply, c.Reply());
                 c.Add(true, zunq::kMsgText, {}, With([](Knobs& k) { k.emptyBody = true; }));
                 c.Text(false, kReplyText);
               }});
  f.push_back({"body_empty_type", 1002, "body.empty_type", false, 2, 6, [](Conversation& c) {
                 c.Add(true, zunq::kMsgConnect, c.Request());
                 c.Add(false, zunq::kMsgConnectReply, c.Reply());
                 c.Text(true, kText);
                 c.Add(false, zunq::kMsgEmptyReply, Bytes(kReplyText.begin(), kReplyText.end()));
                 c.Text(true, kText);
               }});
  f.push_back({"body_checksum", 1002, "body.checksum", true, 2, 16, Usual(true, 2, With([](Knobs& k) { k.badBodyChecksum = true; }))});
  f.push_back({"body_padding", 1002, "body.padding", true, 2, kPaddingOffset, Usual(true, 2, With([](Knobs& k) { k.paddingByte = 0x5A; }))});
  f.push_back({"body_padding_kind3", 1003, "body.padding", false, 2, kPaddingOffset, Usual(false, 2, With([](Knobs& k) { k.paddingByte = 0x01; }))});
  f.push_back({"body_compressed_stream", 1256, "body.compressed_stream", true, 2, 18,
               Usual(true, 2, With([](Knobs& k) { k.compress = C::Raw; }), "\xf0\xf1\xf2 not a stream")});
  f.push_back({"body_compression_bound", 1256, "body.compression_bound", true, 2, 8,
               Usual(true, 2, With([](Knobs& k) { k.compress = C::Always; }), RandomText(40))});
  // The text repeats itself so that the stream comes out short enough to pass as compressed; main
  // checks that it did.
  f.push_back({"body_compressor", 1258, "body.compressor", true, 2, 18,
               Usual(true, 2, With([](Knobs& k) { k.compress = C::Lzo999; }), "abcabcabcabcabc-abcabcabcabcabc-" + kText + kText)});
  f.push_back({"body_compression_skipped", 1256, "body.compression_skipped", false, 2, 5,
               Usual(false, 2, With([](Knobs& k) { k.compress = C::Never; }), std::string(100, 'b'))});
  // The body starts at 16 and the key after its two checksum bytes, at 18. The letter is the
  // eighth character, hence 18 + 7.
  f.push_back({"kind1_next_key_alphabet", 1001, "kind1.next_key_alphabet", true, 2, 18 + 7,
               Usual(true, 2, With([](Knobs& k) { k.nextKey = "1234567A"; }))});
  // All digits, but above the 18999998 that BuildFrame can draw.
  f.push_back({"kind1_next_key_range", 1257, "kind1.next_key_alphabet", false, 3, 18,
               Usual(false, 3, With([](Knobs& k) { k.nextKey = "20000000"; }))});
  f.push_back({"kind1_next_key_used", 1001, "kind1.next_key_used", false, 2, 16, [](Conversation& c) {
                 c.Add(true, zunq::kMsgConnect, c.Request());
                 c.Add(false, zunq::kMsgConnectReply, c.Reply());
                 // Turned to working form here, because Add uses a given block as it is.
                 const Block before = RotatedLeft(c.block());
                 c.Text(true, kText);
                 // The server enciphers under the key from before the client's frame.
                 c.Add(false, zunq::kMsgTextReply, Bytes(kReplyText.begin(), kReplyText.end()), {}, before);
                 c.Text(true, kText);
                 c.Text(false, kReplyText);
               }});
  f.push_back({"kind1_next_key_used_reply", 1001, "kind1.next_key_used", false, 1, 16, [](Conversation& c) {
                 const Block before = c.block();
                 c.Add(true, zunq::kMsgConnect, c.Request());
                 // The server missed the roll of the request: its reply goes under the
                 // block as the request found it, rotated.
                 c.Add(false, zunq::kMsgConnectReply, c.Reply(), {}, RotatedRight(before));
                 c.Text(true, kText);
                 c.Text(false, kReplyText);
               }});
  f.push_back({"kind3_length_prefix", 1003, "kind3.length_prefix", true, 2, 16,
               Usual(true, 2, With([](Knobs& k) { k.kind3Prefix = 2 + 8 + static_cast<std::uint32_t>(kText.size()) + 1; }))});
  f.push_back({"kind3_filler", 1259, "kind3.filler", false, 3, kFillerOffset, Usual(false, 3, With([](Knobs& k) { k.fillerByte = 0x11; }))});
  f.push_back({"order_request_first", 1000, "order.request_first", true, 1, 0, [](Conversation& c) {
                 c.Text(true, kText);
                 c.Add(false, zunq::kMsgConnectReply, c.Reply());
                 c.Text(true, kText);
               }});
  f.push_back({"order_reply_first", 1000, "order.reply_first", false, 1, 0, [](Conversation& c) {
                 c.Add(true, zunq::kMsgConnect, c.Request());
                 c.Text(false, kReplyText);
                 c.Text(true, kText);
               }});
  f.push_back({"order_reply_before_request", 1000, "order.reply_before_request", false, 1, 0, [](Conversation& c) {
                 c.Add(false, zunq::kMsgConnectReply, c.Reply());
                 c.Add(true, zunq::kMsgConnect, c.Request());
                 c.Text(true, kText);
               }});
  f.push_back({"order_before_reply", 1000, "order.before_reply", true, 2, 0, [](Conversation& c) {
                 c.Add(true, zunq::kMsgConnect, c.Request());
                 c.Text(true, kText);
                 c.Add(false, zunq::kMsgConnectReply, c.Reply());
               }});
  f.push_back({"order_connect_again", 1000, "order.connect_again", true, 3, 0, [](Conversation& c) {
                 c.Add(true, zunq::kMsgConnect, c.Request());
                 c.Add(false, zunq::kMsgConnectReply, c.Reply());
                 c.Text(true, kText);
                 c.Add(true, zunq::kMsgConnect, c.Request());
               }});
  f.push_back({"record_request_size", 1000, "record.request.size", true, 1, 6, [](Conversation& c) {
                 Bytes r = c.Request();
                 // One byte short of the 428 a request has; the length field is where this shows.
                 r.resize(427);
                 c.Add(true, zunq::kMsgConnect, r);
                 c.Add(false, zunq::kMsgConnectReply, c.Reply());
               }});
  f.push_back({"record_request_mode_delta", 1000, "record.request.mode_delta", true, 1, 18,
               WithRequest([](Bytes& r) { r[0] = 1; })});
  f.push_back({"record_request_empty_item", 1000, "record.request.empty_item", true, 1, 18 + 32,
               WithRequest([](Bytes& r) { std::fill(r.begin() + 32, r.begin() + 62, 0); })});
  // Kind 1 puts its eight key digits between the checksum and the record, so the record starts at
  // 18 + 8.
  f.push_back({"record_request_separator", 1001, "record.request.separator", true, 1, 18 + 8 + 2 + 2,
               WithRequest([](Bytes& r) { r[4] = '|'; })});
  f.push_back({"record_request_padding", 1000, "record.request.padding", true, 1, 18 + 2 + 6,
               WithRequest([](Bytes& r) { r[2 + 6] = 'X'; })});
  f.push_back({"record_request_reserved", 1002, "record.request.reserved", true, 1, 18 + 200,
               WithRequest([](Bytes& r) { r[200] = 1; })});
  f.push_back({"record_request_defaults", 1000, "record.request.defaults", true, 1, 18 + 82, [](Conversation& c) {
                 Bytes r = c.Request("no prefix");
                 // Flipping a bit is sure to change the byte, whatever the default holds.
                 r[82] ^= 1;
                 c.Add(true, zunq::kMsgConnect, r);
                 c.Add(false, zunq::kMsgConnectReply, c.Reply());
               }});
  // At 67 bytes this is not a size from which Add installs a block.
  f.push_back({"record_reply_size", 1000, "record.reply.size", false, 1, 6, WithReply([](Bytes& r) { r.push_back(0); })});
  f.push_back({"record_reply_mode_delta", 1000, "record.reply.mode_delta", false, 1, 18, WithReply([](Bytes& r) { r[1] = 2; })});
  f.push_back({"record_reply_terminator", 1000, "record.reply.terminator", false, 1, 18 + 15, WithReply([](Bytes& r) { r[15] = 'Z'; })});
  f.push_back({"record_reply_empty_item", 1000, "record.reply.empty_item", false, 1, 18 + 16,
               WithReply([](Bytes& r) { std::fill(r.begin() + 16, r.begin() + 25, 0); })});
  f.push_back({"record_reply_separator", 1002, "record.reply.separator", false, 1, 16 + 2 + 8,
               WithReply([](Bytes& r) { r[8] = '|'; })});
  f.push_back({"record_reply_padding", 1000, "record.reply.padding", false, 1, 18 + 7 + 4,
               WithReply([](Bytes& r) { r[7 + 4] = 'Q'; }, "CONNRSP|1|Y|OK|ACC|abc|def")});
  f.push_back({"record_reply_defaults", 1000, "record.reply.defaults", false, 1, 18 + 2,
               WithReply([](Bytes& r) { r[2] = 7; }, "no prefix")});
  f.push_back({"record_reply_key_handover", 1002, "record.reply.key_handover", true, 2, 16, [](Conversation& c) {
                 c.Add(true, zunq::kMsgConnect, c.Request());
                 const Block old = c.block();
                 Bytes r = c.Reply();
                 // Replaces the block in the reply with the bytes 0x62 to 0x81, so that it differs
                 // from the one the client keeps.
                 for (std::size_t i = 34; i < 66; ++i) r[i] = static_cast<std::uint8_t>(0x40 + i);
                 c.Add(false, zunq::kMsgConnectReply, r);
                 // The client goes on under its own block, not the one the reply handed over.
                 c.Add(true, zunq::kMsgText, Bytes(kText.begin(), kText.end()), {}, RotatedLeft(RotatedRight(old)));
               }});
  // No knob is set: the frames are sound, but the manifest gives no key file for them.
  f.push_back({"frame_unreadable", 1001, "frame.unreadable", true, 1, 16, Usual(true, 0, {}), false});
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: zunq_conform_fixtures OUTDIR\n");
    return 2;
  }
  // liblzo2 has to be initialised before the first frame is compressed.
  if (lzo_init() != LZO_E_OK) return 1;
  const std::string dir = argv[1];
  const Block start = [] {
    Block b;
    // Runs from 0x31 in steps of 7 and wraps past 255: the last byte is 49 + 217 = 266, kept as
    // 0x0A. The 32 bytes all differ, so a mix-up of positions shows.
    for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(0x31 + 7 * i);
    return b;
  }();
  // The endpoints must match the addresses and ports in Pcap, as the keys are listed by
  // connection.
  const std::string keyLine = "10.0.0.1:40001 10.0.0.2:47100 " + Hex(start) + "\n";
  {
    std::FILE* keys = std::fopen((dir + "/keys.txt").c_str(), "w");
    std::fputs(keyLine.c_str(), keys);
    std::fclose(keys);
  }
  std::FILE* manifest = std::fopen((dir + "/manifest.tsv").c_str(), "w");
  for (const Fixture& fixture : Fixtures()) {
    // A new conversation each time, from the same block, mask and seed, so no fixture depends on
    // those before it.
    Conversation c(fixture.mode, start);
    fixture.build(c);
    int offset = fixture.offset;
    if (offset < 0) {
      int number = 0;
      for (const Sent& s : c.sent())
        if (s.fromClient == fixture.fromClient && ++number == fixture.frame) {
          const int stored = s.frame[8] | s.frame[9] << 8;
          if (offset == kFillerOffset) {
            offset = static_cast<int>(s.frame.size()) - 4;
          } else {
            // Kind 3 has the length before padding in its prefix, at byte 16; the others have it
            // in the stored field.
            const int plain = s.frame[4] == 3 ? (s.frame[16] | s.frame[17] << 8) : stored;
            // With a length divisible by eight there would be no padding byte to break, so a
            // changed text stops the run here instead of giving a false manifest entry.
            if (plain % 8 == 0) throw std::runtime_error(fixture.name + ": the body needs no padding");
            // Kind 3's prefix moves the body on by four. A length of 70 puts the first padding
            // byte at 86, or at 90 for kind 3.
            offset = (s.frame[4] == 3 ? 20 : 16) + plain;
          }
        }
    }
    if (fixture.name == "body_compressor") {
      // Index 2 is the client's first text, after request and reply.
      const Sent& s = c.sent()[2];
      const std::size_t u = s.frame[6] | s.frame[7] << 8, st = s.frame[8] | s.frame[9] << 8;
      // A stream that is too long would break the size rule too, and the fixture is meant to break
      // one. Stored length less the checksum may be at most the uncompressed length less one.
      if (s.frame[5] != 1 || st - 2 > u - 1) throw std::runtime_error("the other compressor's stream is out of bounds");
    }
    if (fixture.name == "body_compressed_stream") {
      const Sent& s = c.sent()[2];
      // Skips the header and checksum. If the bytes happened to be a valid stream, the fixture
      // would break nothing.
      if (Expands(Bytes(s.frame.begin() + 18, s.frame.end()))) throw std::runtime_error("the raw data expand");
    }
    WriteCapture(dir + "/" + fixture.name + ".pcap", Segments(c.sent(), 1000));
    std::fprintf(manifest, "%s\t%s\t%s\t%d\t%d\t%s\n", fixture.name.c_str(),
                 fixture.rule.empty() ? "-" : fixture.rule.c_str(), fixture.fromClient ? "client" : "server",
                 fixture.frame, offset, fixture.keyFile ? "keys.txt" : "-");
  }

  // Reassembly: one longer connection under kind 1 (every frame depends on the one
  // before), with one deviation in it, cut into small segments.
  Conversation c(1257, start);
  c.Add(true, zunq::kMsgConnect, c.Request());
  c.Add(false, zunq::kMsgConnectReply, c.Reply());
  for (int i = 0; i < 20; ++i) {
    // The request is the client's first frame, so i == 7 is its ninth.
    c.Text(true, kText + std::to_string(i), i == 7 ? With([](Knobs& k) { k.marker = 9; }) : Knobs{});
    // Lengths grow from 10 to 713 bytes, so frames end at varying places within the segments and
    // the longer ones span several.
    c.Text(false, RandomText(10 + 37 * static_cast<std::size_t>(i)));
  }
  const std::vector<Segment> inOrder = Segments(c.sent(), 97);
  WriteCapture(dir + "/reassembly_in_order.pcap", inOrder);
  // Out of order: each pair of neighbouring segments of one direction swapped.
  std::vector<Segment> swapped = inOrder;
  // Steps by two, so no segment moves more than one place. A pair with one segment from each end
  // is left alone.
  for (std::size_t i = 0; i + 1 < swapped.size(); i += 2)
    if (swapped[i].fromClient == swapped[i + 1].fromClient) std::swap(swapped[i], swapped[i + 1]);
  WriteCapture(dir + "/reassembly_out_of_order.pcap", swapped);
  // Sent again: every third segment twice in a row.
  std::vector<Segment> again;
  for (std::size_t i = 0; i < inOrder.size(); ++i) {
    again.push_back(inOrder[i]);
    if (i % 3 == 0) again.push_back(inOrder[i]);
  }
  WriteCapture(dir + "/reassembly_retransmitted.pcap", again);
  // Overlapping: each segment also carries the first half of the next one of its
  // direction, which that one then sends again.
  std::vector<Segment> overlapping = inOrder;
  for (std::size_t i = 0; i + 1 < overlapping.size(); ++i)
    if (inOrder[i].fromClient == inOrder[i + 1].fromClient) {
      const Bytes& next = inOrder[i + 1].bytes;
      // Copies from inOrder and not from the list being changed, so the added bytes are the plain
      // first half: 48 of a full 97. The next segment keeps its offset and so covers them again.
      overlapping[i].bytes.insert(overlapping[i].bytes.end(), next.begin(), next.begin() + static_cast<long>(next.size() / 2));
    }
  WriteCapture(dir + "/reassembly_overlapping.pcap", overlapping);

  // A segment of the client's missing, and more behind it than the reassembly holds out
  // of order: the connection is given up where the gap is.
  Conversation g(1000, start);
  g.Add(true, zunq::kMsgConnect, g.Request());
  g.Add(false, zunq::kMsgConnectReply, g.Reply());
  for (int i = 0; i < 40; ++i) g.Text(true, RandomText(1000));
  std::vector<Segment> gap = Segments(g.sent(), 60);
  // The request's 446 bytes make 8 segments and the reply's 84 make 2, so index 20 is the eleventh
  // segment of the client's first text, its second frame. The later offsets stay, which leaves a
  // hole of 60 bytes in the stream.
  gap.erase(gap.begin() + 20);
  WriteCapture(dir + "/frame_lost.pcap", gap);
  std::fprintf(manifest, "frame_lost\tframe.lost\tclient\t2\t0\tkeys.txt\n");

  Conversation t(1000, start);
  Usual(true, 0, {})(t);
  // A capture that begins after the handshake: the roles come from --port.
  WriteCapture(dir + "/no_handshake.pcap", Segments(t.sent(), 1000), true, false);

  // The capture ends inside the client's third frame.
  std::vector<Segment> cut = Segments(t.sent(), 1000);
  // Each frame fits in one segment of 1000, so the fifth segment is the client's third frame,
  // after request, reply and one text each way.
  cut.resize(5);
  cut.back().bytes.resize(cut.back().bytes.size() - 3);
  // Written without the close, so the stream just stops three bytes short of the frame's end.
  WriteCapture(dir + "/frame_truncated.pcap", cut, false);
  std::fprintf(manifest, "frame_truncated\tframe.truncated\tclient\t3\t0\tkeys.txt\n");
  std::fclose(manifest);
  return 0;
}
