// Fuzz target: the Wireshark plugin's reading of captured bytes (wireshark/analysis.h
// and wireshark/key_file.h) on arbitrary streams, as the plugin runs it: frames cut at
// the length their header claims (the rest of the stream after a refused header), one
// key block carried through the connection, and the key file parser.
//
// Input layout:
//   byte 0      bit 0: the connection starts from the key block below, as from a key
//               file entry (else from none, as without one); bit 1: the bytes from 33
//               on are also read as a key file; bit 2: reseal each header checksum;
//               bit 3: reseal the body checksum of bodies without a cipher (so that
//               mutated frames reach the later checks)
//   bytes 1..32 the key block, stored form
//   bytes 33..  the bytes of the connection, in capture order
#include <string>
#include <string_view>
#include <vector>

#include "analysis.h"
#include "fuzz/fuzz_support.h"
#include "key_file.h"
#include "zunq/codec.hpp"

namespace zunq::fuzz {
namespace {

using zunq_dissector::BodyState;
using zunq_dissector::FrameAnalysis;

constexpr std::size_t kMaxFrames = 64;

void StoreBe16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}

void Reseal(std::span<std::uint8_t> frame, bool header, bool body) {
  if (header) StoreBe16(&frame[14], Crc16(frame.first(14)));
  const HeaderFields h = ReadHeader(frame);
  const std::size_t stored = h.storedLength;
  if (body && !zunq::IsEnciphered(h.cipherKind) && stored >= 2 && kHeaderSize + stored <= frame.size()) {
    StoreBe16(&frame[kHeaderSize], Crc16(frame.subspan(kHeaderSize + 2, stored - 2)));
    if (header) StoreBe16(&frame[14], Crc16(frame.first(14)));
  }
}

// What every analysis must satisfy, whatever the bytes.
void CheckAnalysis(const FrameAnalysis& a, std::span<const std::uint8_t> frame) {
  Require(a.frameLength == FrameLength(frame), "the frame length is the header's");
  Require(a.plainBody.size() <= frame.size(), "the plain body lies within the frame");
  const bool delivered = a.status == Status::Ok &&
                         (a.bodyState == BodyState::Plain || a.bodyState == BodyState::Deciphered);
  if (delivered) {
    Require(a.bodyChecksum.known && a.bodyChecksum.stored == a.bodyChecksum.computed,
            "a body the receiver accepts shows a matching checksum");
    if (a.header.cipherKind == 1) Require(a.nextKey.size() == 8, "kind 1 shows the 8-byte next key");
  }
  if (a.status == Status::Ok && (a.header.type == kMsgText || a.header.type == kMsgTextReply))
    Require(a.text == std::string(a.payload.begin(), a.payload.end()), "a text message shows its payload");
  if (a.bodyState == BodyState::NoKey) Require(a.text.empty(), "nothing is shown of a body without a key");
  if (a.headerFault != HeaderFault::None) Require(a.status == Status::HeaderRefused, "a refused header stops there");
}

void ParseKeyFile(std::span<const std::uint8_t> bytes) {
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  const zunq_dissector::KeyFile file = zunq_dissector::KeyFile::Parse(text);
  Require(file.errors().size() <= zunq_dissector::KeyFile::kMaxErrors, "the key file's errors are bounded");
  zunq_dissector::Endpoint any;
  const zunq_dissector::KeyEntry* entry = file.Find(any, any);
  Require(entry == nullptr || entry->everyConnection, "an unknown connection gets only a bare block");
}

}  // namespace
}  // namespace zunq::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zunq::fuzz;
  static zunq::Codec codec;
  FuzzInput input(data, size);
  const std::uint8_t flags = input.Byte();
  zunq::KeyBlock key{};
  input.CopyTo(key);
  const std::span<const std::uint8_t> rest = input.Rest();
  if (flags & 0x02) ParseKeyFile(rest);

  zunq_dissector::Stream stream = (flags & 0x01) ? zunq_dissector::Stream(key, 1) : zunq_dissector::Stream();
  std::vector<std::uint8_t> bytes(rest.begin(), rest.end());
  std::size_t at = 0;
  for (std::size_t n = 0; n < kMaxFrames && bytes.size() - at >= zunq::kHeaderSize; ++n) {
    const std::span<std::uint8_t> remaining(bytes.data() + at, bytes.size() - at);
    Reseal(remaining, flags & 0x04, flags & 0x08);
    std::size_t length = remaining.size();
    if (zunq::HeaderPasses(remaining))
      length = std::min(length, zunq::FrameLength(remaining));
    const std::span<const std::uint8_t> frame = remaining.first(length);
    CheckAnalysis(stream.Analyse(codec, frame), frame);
    at += length;
  }
  return 0;
}
