#include "commands/conform_check.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>

#ifdef ZUNQ_USE_MINILZO
#include "minilzo.h"
#else
#include <lzo/lzo1x.h>
#endif

#include "cli/command.h"
#include "cli/record.h"

namespace zunq_tool {

using zunq::HeaderFault;
using zunq::HeaderFields;
using zunq::KeyBlock;

namespace {

// ---- The rules ----

constexpr std::array<ConformRule, 46> kRules{{
    {"header.checksum", "bytes 14-15 are the CRC-16 of header bytes 0-13, most significant byte first"},
    {"header.type", "byte 0 is a type that senders send: 1, 2, 3, 0x81, 0x82 or 0x83"},
    {"header.direction", "clients send types 1-3, servers their replies 0x81-0x83"},
    {"header.flags", "byte 1 is 0x09"},
    {"header.reserved", "byte 2 is 0x00"},
    {"header.marker", "byte 3 is 0x01"},
    {"header.cipher_kind", "byte 4 is the cipher kind of the sender's ModeWord (its connect record's)"},
    {"header.compression_flag", "byte 5 is 0 or 1; 1 only under a compressing ModeWord and only on a compressed "
                                "body; a header-only frame keeps the ModeWord's"},
    {"header.lengths", "bytes 6-9 describe the body: uncompressed 2 + key prefix + payload (at most 8192), stored "
                       "the body after compression (kind 3: 4 + padded), both 0 exactly without a body"},
    {"body.empty_payload", "a frame with a body carries at least one payload byte (an empty message is "
                           "header-only)"},
    {"body.empty_type", "types 2 and 0x82 are header-only frames"},
    {"body.checksum", "body bytes 0-1 are the CRC-16 of the stored data, most significant byte first"},
    {"body.padding", "kinds 1-3: the bytes that pad the body to a multiple of 8 are zero before the mask "
                     "and the cipher"},
    {"body.compressed_stream", "a body flagged compressed is an LZO1X stream that expands to the data"},
    {"body.compression_bound", "a compressed stream is at most one byte longer than the data it replaces"},
    {"body.compressor", "a compressed stream is LZO1X-1's own output for the data"},
    {"body.compression_skipped", "under a compressing ModeWord, data that LZO1X-1 keeps within the bound go "
                                 "compressed"},
    {"kind1.next_key_alphabet", "kind 1: the data begin with 8 ASCII digits, 10000000 to 18999998"},
    {"kind1.next_key_used", "kind 1: the next frame, either way, is enciphered under the key this one carried"},
    {"kind3.length_prefix", "kind 3: the 4-byte prefix is the plain body's length and agrees with bytes 8-9"},
    {"kind3.filler", "kind 3: the 4 filler bytes behind the enciphered body are zero"},
    {"order.request_first", "the client's first frame is the connect request"},
    {"order.reply_first", "the server's first frame is the connect reply"},
    {"order.reply_before_request", "the server sends nothing before the whole connect request is there"},
    {"order.before_reply", "the client sends nothing after its request before the whole reply is there"},
    {"order.connect_again", "each end sends its connect record once, as its first frame"},
    {"record.request.size", "the connect request's payload is 428 bytes"},
    {"record.request.mode_delta", "request bytes 0-1 are ModeWord - 1000, as header bytes 4-5"},
    {"record.request.empty_item", "a request built from a CONNECT| text has no empty text item (an empty field "
                                  "is one space)"},
    {"record.request.separator", "no text item of the request holds a '|'"},
    {"record.request.padding", "behind each text item's text, the item is zero"},
    {"record.request.reserved", "request bytes 152-427 are zero"},
    {"record.request.defaults", "a request built without the CONNECT| prefix holds exactly the defaults"},
    {"record.reply.size", "the connect reply's payload is 66 bytes"},
    {"record.reply.mode_delta", "reply bytes 0-1 are ModeWord - 1000, as header bytes 4-5"},
    {"record.reply.terminator", "reply bytes 6, 15, 24 and 33 (the ends of text3-text6) are zero"},
    {"record.reply.empty_item", "a reply built from a CONNRSP| text has no empty item (an empty field is one "
                                "space)"},
    {"record.reply.separator", "no text item of the reply holds a '|'"},
    {"record.reply.padding", "behind each text item's text, the item is zero"},
    {"record.reply.defaults", "a reply built without the CONNRSP| prefix holds exactly the defaults and the "
                              "default key block"},
    {"record.reply.key_handover", "after a reply under kind 2 or 3, both ends encipher under the key block it "
                                  "carried"},
    {"frame.unreadable", "the frame could be read: its body deciphers under a known key (give --key-file)"},
    {"frame.truncated", "the stream does not end inside a frame"},
    {"frame.lost", "the capture holds every segment of the connection"},
    {"header.unhandled", "types 4 and 0x84 are never sent (receivers consume them and deliver nothing)"},
    {"live.echo", "--connect: the server answers each text with its reply prefix and the text"},
}};

constexpr std::size_t kRequestSize = 428;
constexpr std::size_t kReplySize = 66;
constexpr std::size_t kBodyStart = zunq::kHeaderSize;
constexpr std::uint8_t kKind1 = zunq::ToByte(zunq::CipherKind::RollingKey);
constexpr std::uint8_t kKind3 = zunq::ToByte(zunq::CipherKind::Interleaved);

std::string Hex8(unsigned value) {
  char text[8];
  std::snprintf(text, sizeof text, "0x%02X", value & 0xFF);
  return text;
}
std::string Hex16(unsigned value) {
  char text[8];
  std::snprintf(text, sizeof text, "0x%04X", value & 0xFFFF);
  return text;
}
std::string Number(unsigned long long value) { return std::to_string(value); }

std::uint16_t Le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }
std::uint32_t Le32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}
std::size_t Padded(std::size_t n) { return (n + 7) / 8 * 8; }

std::string TypeName(std::uint8_t type) {
  switch (type) {
    case zunq::kMsgConnect: return "connect (0x01)";
    case zunq::kMsgEmpty: return "empty (0x02)";
    case zunq::kMsgText: return "text (0x03)";
    case zunq::kMsgConnectReply: return "connect-reply (0x81)";
    case zunq::kMsgEmptyReply: return "empty-reply (0x82)";
    case zunq::kMsgTextReply: return "text-reply (0x83)";
    default: return "type " + Hex8(type);
  }
}

std::string Escaped(std::span<const std::uint8_t> bytes) {
  return QuotedText(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// The two records a sender writes from a text without its prefix, as this build writes
// them: the defaults that a peer's must equal.
struct Defaults {
  std::array<std::uint8_t, kRequestSize> request{};
  std::array<std::uint8_t, kReplySize> reply{};
};

const Defaults& BuiltDefaults() {
  static const Defaults defaults = [] {
    Defaults d;
    zunq::Codec codec;
    std::vector<std::uint8_t> packet(zunq::kMaxPacket);
    for (const std::uint8_t type : {zunq::kMsgConnect, zunq::kMsgConnectReply}) {
      KeyBlock key{};
      const zunq::EncodeResult sent = codec.Encode(1000, 0, type, key, "-", packet);
      KeyBlock receiver{};
      const zunq::Inspection seen = codec.Inspect(receiver, std::span(packet).first(sent.size));
      std::uint8_t* into = type == zunq::kMsgConnect ? d.request.data() : d.reply.data();
      const std::size_t size = type == zunq::kMsgConnect ? kRequestSize : kReplySize;
      if (sent.status == zunq::Status::Ok && seen.payload.size() == size)
        std::memcpy(into, seen.payload.data(), size);
    }
    return d;
  }();
  return defaults;
}

}  // namespace

std::span<const ConformRule> ConformRules() noexcept { return kRules; }

// ---- Recompression ----

class Recompressor {
 public:
  Recompressor() : work_(LZO1X_1_MEM_COMPRESS), out_(zunq::kMaxAcceptedFrame + zunq::kMaxAcceptedFrame / 16 + 67) {
    if (lzo_init() != LZO_E_OK) throw ToolError("the LZO library does not initialise");
  }
  // LZO1X-1's stream for data, valid until the next call.
  std::span<const std::uint8_t> Compress(std::span<const std::uint8_t> data) {
    lzo_uint size = out_.size();
    if (lzo1x_1_compress(data.data(), data.size(), out_.data(), &size, work_.data()) != LZO_E_OK) return {};
    return std::span(out_).first(size);
  }
  // The data a stream expands to, bounded as a receiver bounds it; false when it does
  // not expand.
  bool Expand(std::span<const std::uint8_t> stream, std::vector<std::uint8_t>& data) {
    lzo_uint size = expanded_.size();
    const int r = lzo1x_decompress_safe(stream.data(), stream.size(), expanded_.data(), &size, nullptr);
    if (r != LZO_E_OK || size == 0) return false;
    data.assign(expanded_.begin(), expanded_.begin() + static_cast<std::ptrdiff_t>(size));
    return true;
  }

 private:
  // A receiver expands into the 16382 bytes behind the body checksum, and no more.
  std::vector<std::uint8_t> expanded_ = std::vector<std::uint8_t>(16382);
  std::vector<std::uint8_t> work_;
  std::vector<std::uint8_t> out_;
};

// ---- One frame ----

struct LinkChecker::Frame {
  bool fromClient = true;
  std::uint64_t number = 0;
  std::span<const std::uint8_t> bytes;
  HeaderFields h;
  bool hasBody = false;
  std::size_t bodyStart = kBodyStart;  // where the (enciphered) plain body begins
  std::size_t prefix = 0;              // the kind-1 next key in front of the data
  bool readable = false;               // plain and data hold the body as its receiver checks it
  bool delivered = false;              // the receiver accepted it
  std::vector<std::uint8_t> plain;     // checksum, then the data as stored
  std::vector<std::uint8_t> data;      // before compression: key prefix, payload
  bool compressed = false;             // the data came out of a stream that expands
  std::uint64_t reportedBefore = 0;    // the link's deviations before this frame

  std::uint8_t kind() const noexcept { return h.cipherKind; }
  // Where byte i of the data lies in the frame: inside a compressed stream, its start.
  std::uint64_t DataOffset(std::size_t i) const noexcept { return bodyStart + 2 + (compressed ? 0 : i); }
  std::uint64_t PayloadOffset(std::size_t i) const noexcept { return DataOffset(prefix + i); }
  std::span<const std::uint8_t> payload() const noexcept {
    return data.size() >= prefix ? std::span(data).subspan(prefix) : std::span<const std::uint8_t>();
  }
};

ConformWork::ConformWork() : lzo_(std::make_unique<Recompressor>()) {}
ConformWork::~ConformWork() = default;

LinkChecker::LinkChecker(std::string connection, std::optional<KeyBlock> key, std::string keySource,
                         DeviationSink& sink, ConformWork& work)
    : connection_(std::move(connection)), keySource_(std::move(keySource)), sink_(sink), codec_(work.codec()),
      lzo_(&work.lzo()) {
  sharedKey_ = key.has_value();
  if (key) key_ = *key;
  keyBefore_ = key_;
}

LinkChecker::~LinkChecker() = default;

void LinkChecker::Report(const Frame& frame, std::string_view rule, std::uint64_t offset, std::string expected,
                         std::string found) {
  ++deviations_;
  sink_.Report({connection_, frame.fromClient, frame.number, offset, rule, std::move(expected), std::move(found)});
}

void LinkChecker::Data(bool fromClient, std::span<const std::uint8_t> bytes) {
  EndState& end = ends_[fromClient ? 0 : 1];
  while (!bytes.empty()) {
    const std::size_t taken = end.reader.Append(bytes);
    bytes = bytes.subspan(taken);
    Drain(fromClient);
  }
}

void LinkChecker::Drain(bool fromClient) {
  EndState& end = ends_[fromClient ? 0 : 1];
  for (;;) {
    const zunq::FrameReader::Frame next = end.reader.NextFrame();
    if (next.status == zunq::Status::Ok) {
      end.resyncing = false;
      Check(fromClient, next.bytes);
    } else if (next.status == zunq::Status::HeaderRefused) {
      // One refused header, then silence while the bytes behind it are skipped.
      if (end.resyncing)
        end.reader.Resync();
      else
        RefusedHeader(fromClient);
      end.resyncing = true;
    } else {
      return;
    }
  }
}

void LinkChecker::Lost() {
  Frame frame;
  frame.fromClient = ends_[0].reader.buffered() > 0 || ends_[1].reader.buffered() == 0;
  frame.number = ends_[frame.fromClient ? 0 : 1].frames + 1;
  Report(frame, "frame.lost", 0, "every segment", "a gap in the capture that reassembly cannot fill");
  lost_ = true;
}

void LinkChecker::End() {
  if (lost_) return;
  for (const bool fromClient : {true, false}) {
    EndState& end = ends_[fromClient ? 0 : 1];
    if (end.reader.buffered() == 0) continue;
    Frame frame;
    frame.fromClient = fromClient;
    frame.number = end.frames + 1;
    const std::span<const std::uint8_t> left = end.reader.pending();
    const std::size_t needed = left.size() >= zunq::kHeaderSize ? zunq::FrameLength(left) : zunq::kHeaderSize;
    Report(frame, "frame.truncated", 0, Number(needed) + " bytes",
           "the stream ends after " + Number(left.size()) + " bytes of the frame");
  }
}

// A header that its receiver refuses: the rule it breaks, then on at the next offset
// whose 16 bytes pass, as a receiver that resynchronises would.
void LinkChecker::RefusedHeader(bool fromClient) {
  EndState& end = ends_[fromClient ? 0 : 1];
  const std::span<const std::uint8_t> bytes = end.reader.refusedHeader();
  Frame frame;
  frame.fromClient = fromClient;
  frame.number = ++end.frames;
  const HeaderFields h = zunq::ReadHeader(bytes);
  switch (zunq::CheckHeader(bytes)) {
    case HeaderFault::Checksum:
      Report(frame, "header.checksum", 14, Hex16(h.computedChecksum), Hex16(h.checksum));
      break;
    case HeaderFault::Type: Report(frame, "header.type", 0, "a sent type", TypeName(h.type)); break;
    case HeaderFault::Flags: Report(frame, "header.flags", 1, Hex8(zunq::kSentFlags), Hex8(h.flags)); break;
    case HeaderFault::Reserved: Report(frame, "header.reserved", 2, Hex8(0), Hex8(h.reserved)); break;
    case HeaderFault::Compression: Report(frame, "header.compression_flag", 5, "0 or 1", Hex8(h.compression)); break;
    case HeaderFault::UncompressedLength:
      Report(frame, "header.lengths", 6, "uncompressed length at most 8192", Number(h.uncompressedLength));
      break;
    case HeaderFault::StoredLength:
      Report(frame, "header.lengths", 8, "stored length at most 16384", Number(h.storedLength));
      break;
    case HeaderFault::LengthsDisagree:
      Report(frame, "header.lengths", h.uncompressedLength == 0 ? 6 : 8, "both lengths 0 or both not 0",
             Number(h.uncompressedLength) + " and " + Number(h.storedLength));
      break;
    case HeaderFault::CipherKind: Report(frame, "header.cipher_kind", 4, "0 to 4", Number(h.cipherKind)); break;
    case HeaderFault::None: break;
  }
  end.reader.Resync();
}

int LinkChecker::ModeOf(const Frame& frame) const { return ends_[frame.fromClient ? 0 : 1].modeWord; }

void LinkChecker::Check(bool fromClient, std::span<const std::uint8_t> bytes) {
  EndState& end = ends_[fromClient ? 0 : 1];
  Frame frame;
  frame.fromClient = fromClient;
  frame.number = ++end.frames;
  frame.bytes = bytes;
  frame.reportedBefore = deviations_;
  frame.h = zunq::ReadHeader(bytes);
  frame.hasBody = bytes.size() > zunq::kHeaderSize;
  frame.bodyStart = frame.kind() == kKind3 ? kBodyStart + 4 : kBodyStart;
  frame.prefix = frame.kind() == kKind1 ? 8 : 0;
  // Until its connect record is read, an end's ModeWord is what its headers show: a
  // frame that went out compressed shows a compressing ModeWord.
  if (end.modeWord == 0) end.modeWord = frame.h.modeWord();
  if (!end.modeFromRecord && frame.h.compression == 1 && frame.hasBody &&
      frame.h.cipherKind == zunq::CipherKindOf(end.modeWord))
    end.modeWord = zunq::ModeWord(frame.h.cipherKind, true);
  CheckHeader(frame);
  CheckOrder(frame);
  CheckMode(frame);
  CheckLengths(frame);
  if (frame.kind() == kKind3 && frame.hasBody) CheckKind3Form(frame);
  if (DecodeBody(frame)) CheckBody(frame);
  // Each end's first frame holds the place of its connect record, whatever it is.
  if (frame.number == 1) (frame.fromClient ? requestDone_ : replyDone_) = true;
}

void LinkChecker::CheckHeader(const Frame& frame) {
  const HeaderFields& h = frame.h;
  if (h.type == 4 || h.type == 0x84)
    Report(frame, "header.unhandled", 0, "a sent type", TypeName(h.type));
  else if (zunq::IsFromClient(h.type) != frame.fromClient)
    Report(frame, "header.direction", 0, frame.fromClient ? "a client type (0x01-0x03)" : "a reply type (0x81-0x83)",
           TypeName(h.type));
  if (h.flags != zunq::kSentFlags) Report(frame, "header.flags", 1, Hex8(zunq::kSentFlags), Hex8(h.flags));
  if (h.reserved != zunq::kSentReserved) Report(frame, "header.reserved", 2, Hex8(0), Hex8(h.reserved));
  if (h.marker != zunq::kSentMarker) Report(frame, "header.marker", 3, Hex8(zunq::kSentMarker), Hex8(h.marker));
}

void LinkChecker::CheckOrder(const Frame& frame) {
  const bool connect = zunq::IsConnectType(frame.h.type);
  if (frame.fromClient) {
    if (frame.number == 1 && frame.h.type != zunq::kMsgConnect)
      Report(frame, "order.request_first", 0, TypeName(zunq::kMsgConnect), TypeName(frame.h.type));
    else if (frame.number > 1 && connect)
      Report(frame, "order.connect_again", 0, "no connect record after the first frame", TypeName(frame.h.type));
    else if (frame.number == 2 && !replyDone_)
      Report(frame, "order.before_reply", 0, "the whole connect reply first", "frame 2 before it");
  } else {
    if (frame.number == 1 && !requestDone_)
      Report(frame, "order.reply_before_request", 0, "the whole connect request first", "a reply before it");
    if (frame.number == 1 && frame.h.type != zunq::kMsgConnectReply)
      Report(frame, "order.reply_first", 0, TypeName(zunq::kMsgConnectReply), TypeName(frame.h.type));
    else if (frame.number > 1 && connect)
      Report(frame, "order.connect_again", 0, "no connect record after the first frame", TypeName(frame.h.type));
  }
}

// Bytes 4 and 5 against the ModeWord of the sender's own connect record.
void LinkChecker::CheckMode(const Frame& frame) {
  const int mode = ModeOf(frame);
  const auto kind = static_cast<std::uint8_t>((mode - 1000) & 0xFF);
  const auto compression = static_cast<std::uint8_t>((mode - 1000) >> 8 & 0xFF);
  if (frame.h.cipherKind != kind)
    Report(frame, "header.cipher_kind", 4, Number(kind) + " (ModeWord " + Number(static_cast<unsigned>(mode)) + ")",
           Number(frame.h.cipherKind));
  const std::uint8_t flag = frame.h.compression;
  if (!frame.hasBody && flag != compression)
    Report(frame, "header.compression_flag", 5, Hex8(compression) + " (a header-only frame keeps the ModeWord's)",
           Hex8(flag));
  else if (frame.hasBody && flag == 1 && compression != 1)
    Report(frame, "header.compression_flag", 5, "0 (ModeWord " + Number(static_cast<unsigned>(mode)) + ")",
           Hex8(flag));
}

void LinkChecker::CheckLengths(const Frame& frame) {
  const HeaderFields& h = frame.h;
  if (!frame.hasBody) return;
  if (h.type == zunq::kMsgEmpty || h.type == zunq::kMsgEmptyReply)
    Report(frame, "body.empty_type", 6, "0 (no body)", Number(h.uncompressedLength));
  if (h.uncompressedLength <= frame.prefix + 2) {
    Report(frame, "body.empty_payload", 6, "an uncompressed length above " + Number(frame.prefix + 2),
           Number(h.uncompressedLength));
    return;
  }
  if (frame.kind() != kKind3 && h.compression == 0 && h.storedLength != h.uncompressedLength)
    Report(frame, "header.lengths", 6, Number(h.storedLength) + " (uncompressed: as the stored length)",
           Number(h.uncompressedLength));
}

// The kind-3 form that needs no key: the prefix against bytes 8-9, and the filler.
void LinkChecker::CheckKind3Form(const Frame& frame) {
  const std::span<const std::uint8_t> body = frame.bytes.subspan(kBodyStart);
  if (body.size() < 8) return;
  const std::size_t inner = frame.h.storedLength >= 4 ? frame.h.storedLength - 4u : 0u;
  const std::uint32_t n = Le32(body.data());
  if (n > 0x7FFFFFFF || n < 3 || Padded(n) != inner || inner == 0)
    Report(frame, "kind3.length_prefix", kBodyStart,
           "a plain length n with 4 + n padded to 8 = " + Number(frame.h.storedLength), Number(n));
  const std::size_t filler = kBodyStart + 4 + inner;
  for (std::size_t i = filler; i < frame.bytes.size() && i < filler + 4; ++i)
    if (frame.bytes[i] != 0) {
      Report(frame, "kind3.filler", i, "4 zero bytes", Escaped(frame.bytes.subspan(filler, 4)));
      break;
    }
}

// Decodes the frame as its receiver does, with the link's key block; where it fails for
// the body checksum, tries the block that a sender that missed the last key change
// would have used. True when the body is there to check.
bool LinkChecker::DecodeBody(Frame& frame) {
  const bool enciphered = zunq::IsEnciphered(frame.kind());
  if (keyLost_ && enciphered) {
    ++unreadable_;
    return false;
  }
  KeyBlock trial = key_;
  const zunq::Inspection seen = codec_.Inspect(trial, frame.bytes);
  const zunq::Status status = seen.result.status;
  if (status == zunq::Status::Unhandled || !frame.hasBody) {
    if (zunq::IsConnectType(frame.h.type)) ReportRecordSize(frame, "no body");
    return false;
  }
  if (status == zunq::Status::BodyRefused && seen.result.bodyFault == zunq::BodyFault::Checksum && enciphered &&
      lastChange_ != KeyChange::None && lastChange_ != KeyChange::Connect && DecodeUnderKeyBefore(frame))
    return true;
  const KeyBlock before = key_;
  if (status == zunq::Status::Ok && trial != key_) TakeKeyChange(frame, trial, seen.result.modeWord);
  frame.plain.assign(seen.plainBody.begin(), seen.plainBody.end());
  frame.delivered = status == zunq::Status::Ok;
  if (status == zunq::Status::BodyRefused && !ReportRefusal(frame, seen)) return false;
  frame.readable = frame.plain.size() >= 2;
  if (frame.readable && enciphered) CheckPadding(frame, before);
  return frame.readable;
}

void LinkChecker::TakeKeyChange(const Frame& frame, const KeyBlock& changed, int recordMode) {
  keyBefore_ = key_;
  key_ = changed;
  if (!zunq::IsConnectType(frame.h.type))
    lastChange_ = KeyChange::Roll;
  else if (frame.h.type == zunq::kMsgConnectReply && zunq::InstallsReplyKeyBlock(recordMode))
    lastChange_ = KeyChange::Handover;
  else
    lastChange_ = frame.kind() == kKind1 ? KeyChange::ConnectRoll : KeyChange::Connect;
}

// The frame under the block from before the last key change: the kind-1 key before the
// one the last frame carried, or the block that an end keeps that missed the change a
// connect record made (the record decoded without its kind-1 roll, or without taking
// over the reply's block: the block as it stood, rotated). True when that deciphers it.
bool LinkChecker::DecodeUnderKeyBefore(Frame& frame) {
  const bool roll = lastChange_ != KeyChange::Handover;
  const KeyBlock start =
      lastChange_ == KeyChange::Roll ? keyBefore_ : zunq::ToStoredForm(zunq::WorkingKeyBlock{keyBefore_});
  KeyBlock other = start;
  const zunq::Inspection again = codec_.Inspect(other, frame.bytes);
  if (again.result.status != zunq::Status::Ok) return false;
  if (roll)
    Report(frame, "kind1.next_key_used", kBodyStart, "enciphered under the key the last kind-1 frame carried",
           "enciphered under the key before it");
  else
    Report(frame, "record.reply.key_handover", kBodyStart, "enciphered under the key block of the connect reply",
           "enciphered under the block from before the reply");
  // The link goes on as the two ends do: in step again from this frame on.
  if (other != start) lastChange_ = KeyChange::Roll;
  keyBefore_ = start;
  key_ = other;
  frame.plain.assign(again.plainBody.begin(), again.plainBody.end());
  frame.readable = frame.delivered = true;
  CheckPadding(frame, start);
  return true;
}

void LinkChecker::ReportRecordSize(const Frame& frame, std::string found) {
  const bool request = frame.h.type == zunq::kMsgConnect;
  Report(frame, request ? "record.request.size" : "record.reply.size", 6,
         Number(request ? kRequestSize : kReplySize) + " bytes", std::move(found));
}

// A body its receiver refused: the rule it breaks, where no earlier check said. True
// when the body is still there to check.
bool LinkChecker::ReportRefusal(const Frame& frame, const zunq::Inspection& seen) {
  switch (seen.result.bodyFault) {
    case zunq::BodyFault::Checksum:
      if (zunq::IsEnciphered(frame.kind()) && zunq::IsConnectType(frame.h.type)) {
        // Nothing on this link can be read after a connect record that does not
        // decipher: the key is not the one the ends used.
        keyLost_ = true;
        ++unreadable_;
        Report(frame, "frame.unreadable", kBodyStart,
               sharedKey_ ? "a body that deciphers under " + keySource_
                          : "a key for this connection (--key-file), or the default-key exchange",
               "the body checksum fails" + std::string(sharedKey_ ? ": a wrong key, or damage" : ""));
        return false;
      }
      Report(frame, "body.checksum", frame.bodyStart, Hex16(seen.computedChecksum), Hex16(seen.storedChecksum));
      return false;
    case zunq::BodyFault::LengthPrefix: return false;  // CheckKind3Form said why
    case zunq::BodyFault::Lengths:
      // Kind 3 without compression: the prefix, which agrees with bytes 8-9, is the
      // stored length, which must equal bytes 6-7. Otherwise CheckLengths said why.
      if (frame.kind() == kKind3 && deviations_ == frame.reportedBefore)
        Report(frame, "header.lengths", 6, Number(Le32(frame.bytes.data() + kBodyStart)) + " (the kind-3 prefix)",
               Number(frame.h.uncompressedLength));
      return false;
    case zunq::BodyFault::PayloadTooLong:
      // A connect payload longer than a receiver's record area.
      if (zunq::IsConnectType(frame.h.type))
        ReportRecordSize(frame, Number(frame.h.uncompressedLength - 2u - frame.prefix) + " bytes");
      return true;
    case zunq::BodyFault::Decompression:
    case zunq::BodyFault::None:
    case zunq::BodyFault::NoCipher: return true;
  }
  return true;
}

// The padding of the last block, read by deciphering only the last blocks (with the
// same block index modulo 3, so the same key of kind 3) as a frame of their own.
void LinkChecker::CheckPadding(const Frame& frame, const KeyBlock& key) {
  const std::size_t stored = frame.plain.size();
  const std::size_t padded = Padded(stored);
  if (padded == stored) return;
  const std::size_t lastBlock = padded / 8 - 1;
  const std::size_t firstBlock = frame.kind() == kKind3 ? lastBlock - lastBlock % 3 : lastBlock;
  const std::size_t blocks = lastBlock - firstBlock + 1;
  const std::size_t from = frame.bodyStart + 8 * firstBlock;
  if (from + 8 * blocks > frame.bytes.size()) return;
  std::array<std::uint8_t, zunq::kHeaderSize + 4 + 24 + 4> tail{};
  std::memcpy(tail.data(), frame.bytes.data(), zunq::kHeaderSize);
  const bool kind3 = frame.kind() == kKind3;
  const std::size_t inner = 8 * blocks;
  // The frame's own type: connect records take the key block as it stands.
  tail[5] = 0;
  tail[6] = 11, tail[7] = 0;  // any uncompressed length above the key prefix and 2
  const std::size_t storedField = kind3 ? inner + 4 : inner;
  tail[8] = static_cast<std::uint8_t>(storedField), tail[9] = 0;
  std::size_t at = zunq::kHeaderSize;
  if (kind3) {
    tail[at] = static_cast<std::uint8_t>(inner);
    at += 4;
  }
  std::memcpy(tail.data() + at, frame.bytes.data() + from, inner);
  const std::size_t size = at + inner + (kind3 ? 4 : 0);
  const std::uint16_t crc = zunq::Crc16(std::span(tail).first(14));
  tail[14] = static_cast<std::uint8_t>(crc >> 8), tail[15] = static_cast<std::uint8_t>(crc);
  KeyBlock copy = key;
  const zunq::Inspection seen = codec_.Inspect(copy, std::span(tail).first(size));
  if (seen.plainBody.size() != inner) return;
  const std::size_t tailStart = 8 * firstBlock;
  for (std::size_t i = stored; i < padded; ++i)
    if (seen.plainBody[i - tailStart] != 0) {
      Report(frame, "body.padding", frame.bodyStart + i, "zero bytes " + Number(stored) + "-" + Number(padded - 1),
             Hex8(seen.plainBody[i - tailStart]) + " at body byte " + Number(i));
      return;
    }
}

void LinkChecker::CheckBody(Frame& frame) {
  CheckCompression(frame);
  if (frame.kind() == kKind1) CheckNextKey(frame);
  if (!frame.delivered) return;
  if (frame.h.type == zunq::kMsgConnect) CheckRequest(frame);
  if (frame.h.type == zunq::kMsgConnectReply) CheckReply(frame);
}

// The compression decision, against LZO1X-1 run again on the data. A sender takes the
// stream r when 0 < r < 2 + the data's length: up to one byte longer than the data.
void LinkChecker::CheckCompression(Frame& frame) {
  const std::span<const std::uint8_t> stored = std::span(frame.plain).subspan(2);
  const std::size_t uncompressed = frame.h.uncompressedLength;
  if (frame.h.compression == 1) {
    if (!lzo_->Expand(stored, frame.data)) {
      Report(frame, "body.compressed_stream", frame.bodyStart + 2,
             "an LZO1X stream that expands to " + Number(uncompressed >= 2 ? uncompressed - 2 : 0) + " bytes",
             "a stream that does not expand");
      frame.data.assign(stored.begin(), stored.end());
      return;
    }
    frame.compressed = true;
    if (frame.data.size() + 2 != uncompressed)
      Report(frame, "header.lengths", 6, Number(frame.data.size() + 2) + " (2 + the data the stream expands to)",
             Number(uncompressed));
    const std::size_t bound = frame.data.size() + 1;
    if (stored.size() > bound)
      Report(frame, "body.compression_bound", 8,
             "a stream of at most " + Number(bound) + " bytes (one more than the " + Number(frame.data.size()) +
                 " data bytes)",
             Number(stored.size()) + " bytes");
    const std::span<const std::uint8_t> own = lzo_->Compress(frame.data);
    if (!std::equal(own.begin(), own.end(), stored.begin(), stored.end()))
      Report(frame, "body.compressor", frame.bodyStart + 2, "LZO1X-1's stream (" + Number(own.size()) + " bytes)",
             "another stream (" + Number(stored.size()) + " bytes)");
    return;
  }
  frame.data.assign(stored.begin(), stored.end());
  if (!zunq::CompressedOf(ModeOf(frame)) || frame.data.empty()) return;
  const std::span<const std::uint8_t> own = lzo_->Compress(frame.data);
  if (!own.empty() && own.size() <= frame.data.size() + 1)
    Report(frame, "body.compression_skipped", 5,
           "compressed: LZO1X-1 gives " + Number(own.size()) + " bytes for the " + Number(frame.data.size()) +
               " data bytes",
           "sent uncompressed");
}

void LinkChecker::CheckNextKey(const Frame& frame) {
  if (frame.data.size() < 8) return;
  for (std::size_t i = 0; i < 8; ++i) {
    const std::uint8_t c = frame.data[i];
    const bool digit = c >= '0' && c <= '9';
    if (!digit || (i == 0 && c != '1')) {
      Report(frame, "kind1.next_key_alphabet", frame.DataOffset(i), "8 digits, 10000000 to 18999998",
             Escaped(std::span(frame.data).first(8)));
      return;
    }
  }
  const std::string digits(frame.data.begin(), frame.data.begin() + 8);
  if (std::stoul(digits) > 18999998)
    Report(frame, "kind1.next_key_alphabet", frame.DataOffset(0), "8 digits, 10000000 to 18999998",
           QuotedText(digits));
}

namespace {

struct Item {
  const char* name;
  std::size_t at, width;
};
constexpr std::array<Item, 6> kRequestItems{{{"text1", 2, 30},
                                              {"text2", 32, 30},
                                              {"moduleName", 62, 20},
                                              {"text6", 90, 22},
                                              {"text7", 112, 20},
                                              {"text8", 132, 20}}};
// The reply's text items, each with its own terminating zero in its last byte.
constexpr std::array<Item, 4> kReplyItems{{{"text3", 4, 3}, {"text4", 7, 9}, {"text5", 16, 9}, {"text6", 25, 9}}};

}  // namespace

void LinkChecker::CheckRequest(const Frame& frame) {
  const std::span<const std::uint8_t> r = frame.payload();
  if (r.size() != kRequestSize) {
    Report(frame, "record.request.size", 6, Number(kRequestSize) + " bytes", Number(r.size()) + " bytes");
    return;
  }
  const std::uint8_t low = r[0], high = r[1];
  if (low == frame.h.cipherKind && (high == frame.h.compression || (frame.h.compression == 0 && high == 1))) {
    ends_[0].modeWord = 1000 + Le16(r.data());
    ends_[0].modeFromRecord = true;
  }
  else
    Report(frame, "record.request.mode_delta", frame.PayloadOffset(0),
           Hex8(frame.h.cipherKind) + " " + Hex8(frame.h.compression) + " (header bytes 4-5)",
           Hex8(low) + " " + Hex8(high));
  const Defaults& defaults = BuiltDefaults();
  bool othersEmpty = true;
  for (const Item& item : kRequestItems)
    if (std::string_view(item.name) != "moduleName" && r[item.at] != 0) othersEmpty = false;
  const bool defaultsForm = othersEmpty || r[62] == 0;
  for (const Item& item : kRequestItems) {
    const std::span<const std::uint8_t> bytes = r.subspan(item.at, item.width);
    const auto zero = std::find(bytes.begin(), bytes.end(), 0);
    if (!defaultsForm && zero == bytes.begin()) {
      Report(frame, "record.request.empty_item", frame.PayloadOffset(item.at),
             std::string(item.name) + " with at least one character", "an empty item");
    } else if (const auto bar = std::find(bytes.begin(), zero, '|'); bar != zero) {
      Report(frame, "record.request.separator", frame.PayloadOffset(item.at + (bar - bytes.begin())),
             std::string(item.name) + " without '|'", Escaped(std::span(bytes.begin(), zero)));
    }
    if (const auto stray = std::find_if(zero, bytes.end(), [](std::uint8_t b) { return b != 0; }); stray != bytes.end())
      Report(frame, "record.request.padding", frame.PayloadOffset(item.at + (stray - bytes.begin())),
             std::string(item.name) + " zero behind its text", Hex8(*stray));
  }
  const auto reserved = std::find_if(r.begin() + 152, r.end(), [](std::uint8_t b) { return b != 0; });
  if (reserved != r.end())
    Report(frame, "record.request.reserved", frame.PayloadOffset(reserved - r.begin()), "zero bytes 152-427",
           Hex8(*reserved) + " at record byte " + Number(reserved - r.begin()));
  if (defaultsForm) {
    for (std::size_t i = 2; i < 152; ++i)
      if (r[i] != defaults.request[i]) {
        Report(frame, "record.request.defaults", frame.PayloadOffset(i),
               "the default record (module name " + Escaped(std::span(defaults.request).subspan(62, 11)) + ")",
               Hex8(r[i]) + " at record byte " + Number(i));
        break;
      }
  }
}

void LinkChecker::CheckReply(const Frame& frame) {
  const std::span<const std::uint8_t> r = frame.payload();
  if (r.size() != kReplySize) {
    Report(frame, "record.reply.size", 6, Number(kReplySize) + " bytes", Number(r.size()) + " bytes");
    return;
  }
  const std::uint8_t low = r[0], high = r[1];
  if (low == frame.h.cipherKind && (high == frame.h.compression || (frame.h.compression == 0 && high == 1))) {
    ends_[1].modeWord = 1000 + Le16(r.data());
    ends_[1].modeFromRecord = true;
  }
  else
    Report(frame, "record.reply.mode_delta", frame.PayloadOffset(0),
           Hex8(frame.h.cipherKind) + " " + Hex8(frame.h.compression) + " (header bytes 4-5)",
           Hex8(low) + " " + Hex8(high));
  const bool defaultsForm = r[16] == 0 && r[25] == 0;
  for (const Item& item : kReplyItems) {
    const std::size_t end = item.at + item.width - 1;
    if (r[end] != 0) {
      Report(frame, "record.reply.terminator", frame.PayloadOffset(end), std::string(item.name) + " ending in a zero",
             Hex8(r[end]));
      continue;
    }
    const std::span<const std::uint8_t> bytes = r.subspan(item.at, item.width - 1);
    const auto zero = std::find(bytes.begin(), bytes.end(), 0);
    if (!defaultsForm && zero == bytes.begin())
      Report(frame, "record.reply.empty_item", frame.PayloadOffset(item.at),
             std::string(item.name) + " with at least one character", "an empty item");
    else if (const auto bar = std::find(bytes.begin(), zero, '|'); bar != zero)
      Report(frame, "record.reply.separator", frame.PayloadOffset(item.at + (bar - bytes.begin())),
             std::string(item.name) + " without '|'", Escaped(std::span(bytes.begin(), zero)));
    if (const auto stray = std::find_if(zero, bytes.end(), [](std::uint8_t b) { return b != 0; }); stray != bytes.end())
      Report(frame, "record.reply.padding", frame.PayloadOffset(item.at + (stray - bytes.begin())),
             std::string(item.name) + " zero behind its text", Hex8(*stray));
  }
  if (!defaultsForm && (r[3] == 0 || r[3] == '|'))
    Report(frame, "record.reply.empty_item", frame.PayloadOffset(3), "letter2 a character", Hex8(r[3]));
  if (defaultsForm) {
    const Defaults& defaults = BuiltDefaults();
    for (std::size_t i = 2; i < kReplySize; ++i)
      if (r[i] != defaults.reply[i]) {
        Report(frame, "record.reply.defaults", frame.PayloadOffset(i),
               i >= 34 ? "the default key block" : "the default record",
               i >= 34 ? "another key block" : Hex8(r[i]) + " at record byte " + Number(i));
        break;
      }
  }
}

}  // namespace zunq_tool
