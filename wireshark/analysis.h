// What the dissector shows of one frame, and the key block that one captured
// connection carries from frame to frame. Nothing here knows Wireshark, so the fuzz
// target drives exactly the code that the plugin runs on captured bytes.
//
// A connection has one key block for both directions, carried in capture order as the
// receiving ends carry it: each frame is decoded as its receiver decodes it, with the
// same key changes (the connect rotations, the default block for a zero block, the
// reply's key block under kinds 2 and 3, the kind-1 key rolling).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "zunq/codec.hpp"

namespace zunq_dissector {

// Where a connection's key block came from.
enum class KeySource {
  Unknown,          // neither a key file entry nor the connect exchange: only plain bodies
  KeyFile,          // a line of the key file
  DefaultExchange,  // a zero block, as a server starts for the default-key exchange
};

enum class BodyState {
  None,        // no body: a header-only frame, a refused header, or an unhandled type
  Plain,       // not enciphered; checked (and expanded) as it stands
  Deciphered,  // enciphered, deciphered and checked
  NoKey,       // enciphered, and no key block is known for the connection
  Refused,     // the receiver refuses the body: see FrameAnalysis::bodyFault
  Truncated,   // the capture holds less than the frame
};

struct BodyChecksum {
  bool known = false;  // the plain body was there to be checked
  std::uint16_t stored = 0;
  std::uint16_t computed = 0;
};

struct FrameAnalysis {
  zunq::HeaderFields header;
  zunq::HeaderFault headerFault = zunq::HeaderFault::None;
  std::size_t frameLength = 0;  // as the header claims it
  zunq::Status status = zunq::Status::NeedHeader;
  zunq::BodyFault bodyFault = zunq::BodyFault::None;
  BodyState bodyState = BodyState::None;
  KeySource keySource = KeySource::Unknown;
  int keyLine = 0;  // KeyFile: the line of the key file
  // Enciphered bodies that were deciphered: the plain body (checksum, then the data as
  // stored), whether or not it then passed the checks.
  std::vector<std::uint8_t> plainBody;
  BodyChecksum bodyChecksum;
  std::vector<std::uint8_t> payload;  // delivered: the text, or a connect record
  std::string text;                   // the text, or the printed connect record
  std::optional<zunq::ConnectRequest> request;
  std::optional<zunq::ConnectReply> reply;
  bool installsKeyBlock = false;  // a reply whose key block the client takes over
  std::string nextKey;            // kind 1: the key this frame carried
  // The link's ModeWord, from its connect request (0 until one was seen). A frame's
  // header may carry another kind than the link's.
  int linkMode = 0;
  // The first frame of its connection that cannot be deciphered for want of a key: the
  // one frame that says so, where the others only show their body state.
  bool firstWithoutKey = false;
};


// Blanks (zeroes) the key material in what the analysis shows beside the captured bytes:
// in the deciphered body, kind 1's next key and a connect reply's key block (with the
// compression flag set, the whole data, since the keys travel inside the compressed
// stream); in the payload, a connect reply's key block; and the parsed forms of both.
// What a capture holds in the clear (a kind-0 reply) is the capture's own.
void HideKeyMaterial(FrameAnalysis& a) noexcept;

class Stream {
 public:
  Stream() = default;
  // Starts from a key file's block (stored form).
  Stream(const zunq::KeyBlock& block, int keyLine) noexcept;

  // One frame as its receiver decodes it: frame holds the bytes from its header on,
  // normally exactly the length its header claims.
  FrameAnalysis Analyse(zunq::Codec& codec, std::span<const std::uint8_t> frame);

  KeySource keySource() const noexcept { return source_; }

 private:
  void Decode(zunq::Codec& codec, std::span<const std::uint8_t> frame, FrameAnalysis& a);
  void StartDefaultExchange(zunq::Codec& codec, std::span<const std::uint8_t> frame, FrameAnalysis& a);
  void NoteWithoutKey(FrameAnalysis& a) noexcept;

  zunq::KeyBlock key_{};
  KeySource source_ = KeySource::Unknown;
  int keyLine_ = 0;
  int linkMode_ = 0;
  bool notedWithoutKey_ = false;
};

}  // namespace zunq_dissector
