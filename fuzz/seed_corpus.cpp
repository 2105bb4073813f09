// Writes the seed corpora of the fuzz targets from the library's own packets and
// streams, laid out as each target reads its input: zunq_fuzz_seeds <corpus folder>.
#ifdef ZUNQ_USE_MINILZO
#include "minilzo.h"
#else
#include <lzo/lzo1x.h>
#endif

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "ZUNQEncode64.h"
#include "zunq/codec.hpp"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

fs::path corpusRoot;

void Write(const std::string& target, const std::string& name, const Bytes& bytes) {
  const fs::path folder = corpusRoot / target;
  fs::create_directories(folder);
  std::ofstream(folder / name, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                       static_cast<std::streamsize>(bytes.size()));
}

Bytes& Append(Bytes& to, const Bytes& more) {
  to.insert(to.end(), more.begin(), more.end());
  return to;
}
Bytes Le16(unsigned v) { return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8)}; }
Bytes Le32(std::uint32_t v) {
  return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v >> 16),
          static_cast<std::uint8_t>(v >> 24)};
}
Bytes TextBytes(const std::string& text) { return {text.begin(), text.end()}; }

Bytes PatternKey() {
  Bytes key(ZUNQ_KEY_BLOCK_SIZE);
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(0x5A ^ (i * 29));
  return key;
}

int failedEncodes = 0;

Bytes Encode(int mode, int mask, std::uint8_t type, Bytes& key, const std::string& text) {
  Bytes packet(ZUNQ_PACKET_CAPACITY + 64);
  const int n = ZUNQ_Encode(mode, mask, type, key.data(), packet.data(), text.c_str());
  if (n < 0) {
    std::fprintf(stderr, "encode of type %d under %d failed: %d\n", type, mode, n);
    ++failedEncodes;
    return Bytes(ZUNQ_HEADER_SIZE);
  }
  packet.resize(static_cast<std::size_t>(n));
  return packet;
}

// Decode seeds: control byte (bit 0 asks for the printed record, bits 1..3 the length
// mode: 0 exact, 1 short, 2 long, 3 whole frame; bits 4 and 5 reseal the checksums),
// length offset, key block, bytes.
Bytes DecodeSeed(int control, unsigned offset, const Bytes& key, const Bytes& packet) {
  Bytes seed{static_cast<std::uint8_t>(control)};
  Append(seed, Le16(offset));
  Append(seed, key);
  return Append(seed, packet);
}

const std::string kCompressible = "hello hello hello hello, the same words again and again and again";
const std::string kRequest = "CONNECT|first|second|CLIENT.DLL|12|-5|sixth|seventh|eighth";
const std::string kReply = "CONNRSP|300|Z|QW|12345678|abc|def";

void DecodeSeeds() {
  const int modes[] = {1000, 1001, 1002, 1003, 1256, 1257, 1258, 1259, 1004};
  for (const int mode : modes) {
    Bytes key = PatternKey();
    const Bytes receiver = key;
    // Bodies without a cipher ask for resealed checksums (bits 4 and 5), so that their
    // mutations reach decompression and the length checks.
    const int control = ZUNQ_MODE_CIPHER_KIND(mode) % 4 == 0 ? 0x30 : 0;
    Write("decode", "text_" + std::to_string(mode),
          DecodeSeed(control, 0, receiver, Encode(mode, 0x1234567, MSG_TEXT, key, kCompressible)));
  }
  for (const int mode : {1000, 1001, 1003, 1257}) {
    Bytes key = PatternKey();
    const Bytes receiver = key;
    Write("decode", "request_" + std::to_string(mode), DecodeSeed(1, 0, receiver, Encode(mode, 0, MSG_CONNECT, key, kRequest)));
  }
  for (const int mode : {1001, 1002, 1259}) {
    Bytes key = PatternKey();
    const Bytes receiver = key;
    Write("decode", "reply_" + std::to_string(mode), DecodeSeed(1, 0, receiver, Encode(mode, 7, MSG_CONNECT_REPLY, key, kReply)));
  }
  Bytes zero(ZUNQ_KEY_BLOCK_SIZE, 0), key = PatternKey();
  Write("decode", "request_defaults_1002", DecodeSeed(1, 0, zero, Encode(1002, 0, MSG_CONNECT, key, "no prefix")));
  Write("decode", "reply_defaults_1258", DecodeSeed(0, 0, zero, Encode(1258, 0, MSG_CONNECT_REPLY, key, "")));
  Write("decode", "empty_1000", DecodeSeed(0, 0, key, Encode(1000, 0, MSG_EMPTY, key, "")));
  Write("decode", "empty_reply_1259", DecodeSeed(0, 0, key, Encode(1259, -1, MSG_EMPTY_REPLY, key, "")));

  const Bytes abc = Encode(1000, 0, MSG_TEXT, key, "abc");
  Write("decode", "abc_short", DecodeSeed(1 << 1, 3, key, abc));
  Write("decode", "abc_header_long", DecodeSeed(2 << 1, 40, key, Bytes(abc.begin(), abc.begin() + 16)));
  Bytes claim = Encode(1001, 0, MSG_TEXT, key, "abc");
  claim[8] = claim[9] = 0xFF;  // claims 65552 bytes; the header check refuses it once they are there
  Write("decode", "claims_largest_frame", DecodeSeed(3 << 1, 0, key, Bytes(claim.begin(), claim.begin() + 16)));

  Bytes sender = PatternKey();
  Bytes stream = Encode(1257, 0, MSG_TEXT, sender, kCompressible);
  Append(stream, Encode(1003, 5, MSG_TEXT_REPLY, sender, "second"));
  Write("decode", "two_packets", DecodeSeed(0, 0, PatternKey(), stream));
  Bytes largest = PatternKey();
  Write("decode", "largest_payload_1256", DecodeSeed(0, 0, largest, Encode(1256, 0, MSG_TEXT, largest, std::string(ZUNQ_MAX_PAYLOAD, 'L'))));
}

// Round-trip seeds: mode index, type index, prefix choice, mask, key block, payload.
Bytes RoundTripSeed(int modeIndex, int typeIndex, int prefixChoice, const std::string& payload) {
  Bytes seed{static_cast<std::uint8_t>(modeIndex), static_cast<std::uint8_t>(typeIndex),
             static_cast<std::uint8_t>(prefixChoice)};
  Append(seed, Le32(0x9E3779B9u * static_cast<std::uint32_t>(modeIndex + 1)));
  Append(seed, PatternKey());
  return Append(seed, TextBytes(payload));
}

void RoundTripSeeds() {
  for (int mode = 0; mode < 10; ++mode) Write("round_trip", "text_mode" + std::to_string(mode), RoundTripSeed(mode, 0, 0, kCompressible));
  Write("round_trip", "reply_text", RoundTripSeed(5, 1, 0, "x"));
  Write("round_trip", "empty", RoundTripSeed(3, 2, 0, ""));
  Write("round_trip", "empty_reply", RoundTripSeed(1, 3, 0, ""));
  Write("round_trip", "request", RoundTripSeed(1, 4, 0, "first|second|CLIENT.DLL|12|-5|sixth|seventh|eighth"));
  Write("round_trip", "request_wrong_prefix", RoundTripSeed(6, 4, 1, "a|b|c"));
  Write("round_trip", "request_long_fields", RoundTripSeed(3, 4, 0, std::string(40, 'a') + "|" + std::string(25, 'b') + "|" + std::string(21, 'c') + "|  -99999999999|+7"));
  Write("round_trip", "reply", RoundTripSeed(2, 5, 0, "300|Z|QW|12345678|abc|def"));
  Write("round_trip", "reply_installs_key", RoundTripSeed(7, 5, 0, "-1||||"));
  Write("round_trip", "reply_no_prefix", RoundTripSeed(5, 5, 2, "anything"));
  Write("round_trip", "largest_payload", RoundTripSeed(4, 0, 0, std::string(ZUNQ_MAX_PAYLOAD, 'z')));
}

Bytes Compress(const Bytes& data) {
  static std::array<std::uint8_t, LZO1X_1_MEM_COMPRESS> work;
  Bytes out(data.size() + data.size() / 16 + 67);
  lzo_uint produced = 0;
  lzo1x_1_compress(data.data(), data.size(), out.data(), &produced, work.data());
  out.resize(produced);
  return out;
}

// Decompress seeds: capacity, then the stream.
void DecompressSeeds() {
  Bytes noise(300);
  for (std::size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<std::uint8_t>(i * 73 ^ i >> 3);
  const Bytes text = TextBytes(kCompressible + kCompressible);
  const Bytes textStream = Compress(text);
  const auto seed = [](unsigned capacity, const Bytes& stream) {
    Bytes s = Le16(capacity);
    return Append(s, stream);
  };
  Write("decompress", "text_exact", seed(static_cast<unsigned>(text.size()), textStream));
  Write("decompress", "text_one_short", seed(static_cast<unsigned>(text.size() - 1), textStream));
  Write("decompress", "text_roomy", seed(20000, textStream));
  Write("decompress", "noise", seed(20000, Compress(noise)));
  Write("decompress", "noise_tight", seed(static_cast<unsigned>(noise.size()), noise));
  Write("decompress", "marker_only", seed(100, {0x11, 0x00, 0x00}));
  Bytes cut(textStream.begin(), textStream.end() - 4);
  Write("decompress", "cut_short", seed(1000, cut));
  Bytes extra = textStream;
  extra.push_back(0);
  Write("decompress", "trailing_byte", seed(1000, extra));
  Write("decompress", "long_run", seed(16382, Compress(Bytes(16382, 'r'))));
  Write("decompress", "empty", seed(10, {}));
}

// Field-list seeds: two delimiters, then the text.
void FieldListSeeds() {
  const auto seed = [](char first, char second, const std::string& text) {
    Bytes s{static_cast<std::uint8_t>(first), static_cast<std::uint8_t>(second)};
    return Append(s, TextBytes(text));
  };
  Write("cslist", "request", seed('|', ',', kRequest));
  Write("cslist", "reply", seed('|', '|', kReply));
  Write("cslist", "empty_fields", seed('|', 'a', "a||b|"));
  Write("cslist", "only_delimiter", seed('|', 0, "|"));
  Write("cslist", "empty", seed('|', '|', ""));
  Write("cslist", "space", seed('|', ' ', " "));
  Write("cslist", "zero_delimiter", seed(0, '|', "a|b"));
  std::string many;
  for (int i = 0; i < 150; ++i) many += std::to_string(i) + "|";
  Write("cslist", "many_fields", seed('|', '1', many));
  Write("cslist", "short_and_long", seed('|', 'x', std::string(99, 'x') + "|" + std::string(100, 'y')));
  Write("cslist", "field_beyond_limit", seed('|', 'q', std::string(5000, 'q') + "|" + std::string(5000, 'w')));
}

// Frame reader seeds: control byte (bits 0..2 the server's ModeWord index, bit 3 shared
// key, bit 4 Resync after a refused header), chunk seed, key block, the stream.
const int kReaderModes[] = {1000, 1001, 1002, 1003, 1256, 1257, 1258, 1259};

Bytes FrameReaderSeed(int modeIndex, bool shared, bool resync, int chunkSeed, const Bytes& key, const Bytes& stream) {
  Bytes seed{static_cast<std::uint8_t>(modeIndex | (shared ? 0x08 : 0) | (resync ? 0x10 : 0)),
             static_cast<std::uint8_t>(chunkSeed)};
  Append(seed, key);
  return Append(seed, stream);
}

// What a client sends over a link: its request, then texts; a server answers the
// request so that the texts are made under the block the exchange leaves.
std::vector<Bytes> ClientPackets(int mode, bool shared, const Bytes& key, int texts) {
  zunq::KeyBlock block{};
  std::copy(key.begin(), key.end(), block.begin());
  zunq::Connection client = shared ? zunq::Connection::Client(mode, block) : zunq::Connection::Client(mode);
  zunq::Connection server = shared ? zunq::Connection::Server(mode, block) : zunq::Connection::Server(mode);
  zunq::Codec codec;
  zunq::FrameReader toServer, toClient;
  std::vector<char> text(zunq::kTextCapacity);
  Bytes packet(zunq::kMaxPacket);
  std::vector<Bytes> packets;
  const auto sent = [&](const zunq::EncodeResult& r) {
    if (r.status != zunq::Status::Ok) ++failedEncodes;
    return Bytes(packet.begin(), packet.begin() + static_cast<std::ptrdiff_t>(r.status == zunq::Status::Ok ? r.size : 0));
  };
  zunq::ConnectRequest request;
  request.text1 = "fuzz";
  request.moduleName = "CLIENT.DLL";
  packets.push_back(sent(client.SendRequest(codec, request, packet)));
  toServer.Append(packets.back());
  server.Receive(codec, toServer, text);
  toClient.Append(sent(server.SendReply(codec, zunq::ConnectReply{}, packet)));
  client.Receive(codec, toClient, text);
  for (int i = 0; i < texts; ++i)
    packets.push_back(sent(client.Send(codec, i % 3 == 2 ? std::string() : kCompressible.substr(0, 10 + 20 * i), packet, i)));
  return packets;
}

Bytes Joined(const std::vector<Bytes>& packets) {
  Bytes stream;
  for (const Bytes& p : packets) Append(stream, p);
  return stream;
}

void FrameReaderSeeds() {
  const Bytes key = PatternKey();
  for (int i = 0; i < 8; ++i) {
    const int mode = kReaderModes[i];
    Write("frame_reader", "shared_" + std::to_string(mode), FrameReaderSeed(i, true, false, i + 1, key, Joined(ClientPackets(mode, true, key, 5))));
    if (i % 2 == 0)
      Write("frame_reader", "default_" + std::to_string(mode), FrameReaderSeed(i, false, false, 0, key, Joined(ClientPackets(mode, false, key, 4))));
  }
  // Texts alone, the way a reader after the exchange sees them (kind 1's next keys
  // are random, so a recorded exchange cannot be answered again under it).
  for (const int i : {1, 5}) {
    Bytes sender = key;
    Bytes texts;
    for (int n = 0; n < 4; ++n) Append(texts, Encode(kReaderModes[i], n, n % 2 ? MSG_TEXT_REPLY : MSG_TEXT, sender, kCompressible.substr(0, 7 + 19 * n)));
    Write("frame_reader", "texts_" + std::to_string(kReaderModes[i]), FrameReaderSeed(i, true, false, 5, key, texts));
  }
  // Garbage in front, and a damaged header in the middle: Resync finds the next frame.
  Bytes garbage(40, 0xFF);
  Write("frame_reader", "garbage_then_link", FrameReaderSeed(2, true, true, 7, key, Append(garbage, Joined(ClientPackets(1002, true, key, 3)))));
  std::vector<Bytes> packets = ClientPackets(1003, true, key, 4);
  packets[2][14] ^= 0x10;
  Write("frame_reader", "damaged_header_midway", FrameReaderSeed(3, true, true, 3, key, Joined(packets)));
  // Texts with no request before them: out of order at the server.
  Bytes sender = key;
  Bytes texts = Encode(1256, 1, MSG_TEXT, sender, kCompressible);
  Append(texts, Encode(1256, 2, MSG_EMPTY_REPLY, sender, ""));
  Write("frame_reader", "texts_without_request", FrameReaderSeed(4, true, false, 9, key, texts));
  // The two largest frames whose headers pass fill the reader; a third frame waits.
  Bytes largest(16400, 0x3C);
  const Bytes header{MSG_TEXT, 0x09, 0x00, 0x01, 0x00, 0x00, 0x00, 0x20, 0x00, 0x40, 0, 0, 0, 0};
  std::copy(header.begin(), header.end(), largest.begin());
  const std::uint16_t crc = zunq::Crc16(std::span<const std::uint8_t>(largest.data(), 14));
  largest[14] = static_cast<std::uint8_t>(crc >> 8);
  largest[15] = static_cast<std::uint8_t>(crc);
  Bytes full = largest;
  Append(full, largest);
  sender = key;
  Write("frame_reader", "largest_frames", FrameReaderSeed(0, true, false, 0, key, Append(full, Encode(1000, 0, MSG_TEXT, sender, "after"))));
  Bytes claim = Encode(1001, 0, MSG_TEXT, sender, "abc");
  claim[8] = claim[9] = 0xFF;
  Write("frame_reader", "claims_largest_frame", FrameReaderSeed(1, true, true, 1, key, claim));
  // A connect request longer than any record: refused, not waited on.
  Bytes oversized = Encode(1000, 0, MSG_TEXT, sender, std::string(5000, 'o'));
  oversized[0] = MSG_CONNECT;
  const std::uint16_t resealed = zunq::Crc16(std::span<const std::uint8_t>(oversized.data(), 14));
  oversized[14] = static_cast<std::uint8_t>(resealed >> 8);
  oversized[15] = static_cast<std::uint8_t>(resealed);
  Write("frame_reader", "oversized_request", FrameReaderSeed(0, true, false, 0, sender, oversized));
}

// decode_batch: links, the key block of link 0, then jobs of link, text room, length
// and bytes (decode_batch_fuzzer.cpp).
Bytes BatchJob(std::uint8_t link, std::uint8_t room, const Bytes& received) {
  Bytes job = {link, room};
  Append(job, Le16(static_cast<unsigned>(received.size())));
  return Append(job, received);
}

void DecodeBatchSeeds() {
  const Bytes key = PatternKey();
  const int modes[] = {1001, 1002, 1003, 1257, 1000, 1259};
  for (const int mode : modes) {
    // Three links, each with its own key block (byte 0 XORed with the link), five
    // messages each, taken in turns; kind 1 rolls each link's key.
    Bytes seed = {2};
    Append(seed, key);
    std::vector<Bytes> keys(3, key);
    for (std::size_t l = 0; l < keys.size(); ++l) keys[l][0] ^= static_cast<std::uint8_t>(l);
    for (int m = 0; m < 5; ++m)
      for (std::uint8_t l = 0; l < 3; ++l)
        Append(seed, BatchJob(l, 255, Encode(mode, 0x1234567 * m, MSG_TEXT, keys[l], std::string(10 + 13 * m, 'a' + l))));
    Write("decode_batch", "three_links_" + std::to_string(mode), seed);
  }
  // Damage among whole frames: a body byte, a header byte, a cut frame, a small text area.
  Bytes seed = {3};
  Append(seed, key);
  std::vector<Bytes> keys(4, key);
  for (std::size_t l = 0; l < keys.size(); ++l) keys[l][0] ^= static_cast<std::uint8_t>(l);
  Bytes body = Encode(1003, 77, MSG_TEXT, keys[0], "damaged body");
  body[20] ^= 1;
  Bytes header = Encode(1002, 0, MSG_TEXT, keys[1], "damaged header");
  header[3] ^= 0x80;
  header[0] ^= 0x40;
  Bytes cut = Encode(1001, 0, MSG_TEXT, keys[2], "cut short");
  cut.pop_back();
  Append(seed, BatchJob(0, 255, body));
  Append(seed, BatchJob(1, 255, header));
  Append(seed, BatchJob(2, 255, cut));
  Append(seed, BatchJob(3, 2, Encode(1257, 0, MSG_TEXT, keys[3], "too long for its area")));
  Append(seed, BatchJob(3, 255, Encode(1257, 0, MSG_TEXT, keys[3], "fits")));
  Write("decode_batch", "damaged_frames", seed);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: zunq_fuzz_seeds <corpus folder>\n");
    return 2;
  }
  corpusRoot = argv[1];
  ZUNQ_Init();
  DecodeSeeds();
  RoundTripSeeds();
  DecompressSeeds();
  FieldListSeeds();
  FrameReaderSeeds();
  DecodeBatchSeeds();
  ZUNQ_Cleanup();
  return failedEncodes == 0 ? 0 : 1;
}
