// zunq::Codec and the free functions of the C++ API.
#include <cstring>
#include <new>

#include "codec/crc16.h"
#include "codec/key_block.h"
#include "codec/message_codec.h"
#include "zunq/codec.hpp"

namespace zunq {
namespace {

// The inspection area: a copy of the frame, then the delivered payload and its zero.
constexpr std::size_t kInspectFrameRoom = kMaxAcceptedFrame;
constexpr std::size_t kInspectPayloadRoom = kTextCapacity + 1;

}  // namespace

void detail::CodecWorkDeleter::operator()(CodecWork* work) const noexcept { delete work; }

Codec::Codec() : work_(new CodecWork), inspectArea_(new std::uint8_t[kInspectFrameRoom + kInspectPayloadRoom]) {}

std::size_t Codec::PacketRoom(int modeWord, std::uint8_t type, std::size_t textSize) noexcept {
  const auto kind = static_cast<std::uint8_t>(CipherKindOf(modeWord));
  const std::size_t payload = PayloadSize(type, textSize);
  return payload == 0 ? kHeaderSize : PacketRoomForPayload(kind, payload);
}

std::size_t Codec::TextRoom(std::span<const std::uint8_t> received) noexcept {
  if (!HeaderPasses(received)) return 0;
  return DeliveryRoom(received.data(), ConnectDelivery::Printed);
}

std::size_t Codec::TextRoom(const CheckedFrame& frame) noexcept {
  return frame.empty() ? 0 : DeliveryRoom(frame.data(), ConnectDelivery::Printed);
}

EncodeResult Codec::Encode(int modeWord, std::uint32_t mask, std::uint8_t type, KeyBlock& key,
                           std::string_view text, std::span<std::uint8_t> packet) noexcept {
  if (work_ && IsSentType(type) && !IsAcceptedModeWord(modeWord)) return {Status::BadModeWord, 0};
  return EncodeAnyModeWord(modeWord, mask, type, key, text, packet);
}

EncodeResult Codec::EncodeAnyModeWord(int modeWord, std::uint32_t mask, std::uint8_t type, KeyBlock& key,
                                      std::string_view text, std::span<std::uint8_t> packet) noexcept {
  if (!work_) return {Status::MovedFrom, 0};
  if (!IsSentType(type)) return {Status::BadType, 0};
  if (type != kMsgEmpty && type != kMsgEmptyReply && Overlap(std::span(text), packet)) return {Status::Overlapping, 0};
  return Encoded(EncodeMessage(*work_, modeWord, mask, type, key.data(), {text}, packet));
}

EncodeResult Codec::EncodeConnect(int modeWord, std::uint32_t mask, const ConnectRequest& request,
                                  KeyBlock& key, std::span<std::uint8_t> packet) noexcept {
  if (!work_) return {Status::MovedFrom, 0};
  if (!IsAcceptedModeWord(modeWord)) return {Status::BadModeWord, 0};
  MessageSource source;
  source.request = &request;
  return Encoded(EncodeMessage(*work_, modeWord, mask, kMsgConnect, key.data(), source, packet));
}

EncodeResult Codec::EncodeConnectReply(int modeWord, std::uint32_t mask, const ConnectReply& reply,
                                       KeyBlock& key, std::span<std::uint8_t> packet) noexcept {
  if (!work_) return {Status::MovedFrom, 0};
  if (!IsAcceptedModeWord(modeWord)) return {Status::BadModeWord, 0};
  MessageSource source;
  source.reply = &reply;
  return Encoded(EncodeMessage(*work_, modeWord, mask, kMsgConnectReply, key.data(), source, packet));
}

namespace {

DecodeResult DecodeInto(CodecWork& work, KeyBlock& key, std::span<std::uint8_t> received,
                        std::span<std::uint8_t> area, ConnectDelivery delivery) noexcept {
  DecodeResult r{Status::NeedHeader, 0, 0, 0, 0, 0};
  std::size_t frameLength = 0;
  if (!AdmitFrame(received, area, delivery, r, frameLength)) return r;
  ApplyOutcome(DecodeMessage(work, key.data(), received.first(frameLength), area, delivery), r);
  return r;
}

DecodeResult DecodeCheckedInto(CodecWork& work, KeyBlock& key, const CheckedFrame& frame,
                               std::span<std::uint8_t> area, ConnectDelivery delivery) noexcept {
  DecodeResult r{Status::NeedHeader, 0, 0, 0, 0, 0};
  if (!AdmitCheckedFrame(frame, {}, area, delivery, r)) return r;
  ApplyOutcome(DecodeMessage(work, key.data(), detail::FrameAccess::Bytes(frame), area, delivery), r);
  return r;
}

DecodeResult MovedFromResult() noexcept {
  DecodeResult r{Status::MovedFrom, 0, 0, 0, 0, 0};
  return r;
}

// Whether Inspect can show the deciphered body: it was deciphered (its lengths and a
// kind-3 prefix passed) whatever the checks after that found.
bool Deciphered(BodyFault fault) noexcept {
  return fault == BodyFault::None || fault == BodyFault::Checksum || fault == BodyFault::Decompression ||
         fault == BodyFault::PayloadTooLong;
}

// The plain body of a decoded frame copy and its checksum: enciphered bodies as the
// decode left them in place (from byte 16 on, with the stored length of bytes 8-9,
// which kind 3 rewrites without its prefix), the others as they arrived.
void TakePlainBody(std::span<const std::uint8_t> decoded, Inspection& view) noexcept {
  const std::uint8_t kind = decoded[header_offset::kCipherKind];
  const bool hasBody = decoded.size() > kHeaderSize;
  if (!hasBody) return;
  // An unhandled type's body is not deciphered; a plain one is shown as it came.
  if (IsEnciphered(kind) && (view.result.status == Status::Unhandled || !Deciphered(view.result.bodyFault))) return;
  const std::size_t stored = LoadLe16(decoded.data() + header_offset::kStoredLength);
  const std::span<const std::uint8_t> body = decoded.subspan(kHeaderSize);
  view.plainBody = body.first(std::min(stored, body.size()));
  if (stored < kBodyChecksumSize || stored > body.size()) return;
  view.checksumKnown = true;
  view.storedChecksum = LoadBe16(body.data());
  view.computedChecksum = Crc16(body.subspan(kBodyChecksumSize, stored - kBodyChecksumSize));
}

}  // namespace

DecodeResult Codec::Decode(KeyBlock& key, std::span<std::uint8_t> received, std::span<char> text) noexcept {
  if (!work_) return MovedFromResult();
  const std::span<std::uint8_t> area(reinterpret_cast<std::uint8_t*>(text.data()), text.size());
  return DecodeInto(*work_, key, received, area, ConnectDelivery::Printed);
}

DecodeResult Codec::DecodePayload(KeyBlock& key, std::span<std::uint8_t> received,
                                  std::span<std::uint8_t> payload) noexcept {
  if (!work_) return MovedFromResult();
  return DecodeInto(*work_, key, received, payload, ConnectDelivery::Record);
}

DecodeResult Codec::Decode(KeyBlock& key, const CheckedFrame& frame, std::span<char> text) noexcept {
  if (!work_) return MovedFromResult();
  const std::span<std::uint8_t> area(reinterpret_cast<std::uint8_t*>(text.data()), text.size());
  return DecodeCheckedInto(*work_, key, frame, area, ConnectDelivery::Printed);
}

DecodeResult Codec::DecodePayload(KeyBlock& key, const CheckedFrame& frame, std::span<std::uint8_t> payload) noexcept {
  if (!work_) return MovedFromResult();
  return DecodeCheckedInto(*work_, key, frame, payload, ConnectDelivery::Record);
}

Inspection Codec::Inspect(KeyBlock& key, std::span<const std::uint8_t> frame) noexcept {
  Inspection view;
  if (!work_) {
    view.result = MovedFromResult();
    return view;
  }
  // A frame whose header passes is at most kMaxAcceptedFrame long; of a longer one only
  // the header is needed to refuse it.
  const std::span<std::uint8_t> copy(inspectArea_.get(), std::min(frame.size(), kInspectFrameRoom));
  const std::span<std::uint8_t> payload(inspectArea_.get() + kInspectFrameRoom, kInspectPayloadRoom);
  if (!frame.empty()) std::memcpy(copy.data(), frame.data(), copy.size());
  view.result = DecodeInto(*work_, key, copy, payload, ConnectDelivery::Record);
  if (view.result.consumed == 0) return view;
  TakePlainBody(copy.first(view.result.consumed), view);
  if (view.result.status == Status::Ok) view.payload = payload.first(view.result.textSize);
  return view;
}

// ---- Free functions ----

int ExportResult(const EncodeResult& result) noexcept {
  if (result.status == Status::Ok) return static_cast<int>(result.size);
  return result.status == Status::BadType ? -2 : -1;
}

int ExportDecodeResult(Status status, std::size_t delivered) noexcept {
  switch (status) {
    case Status::Ok: return static_cast<int>(delivered);
    case Status::NeedHeader: return -1;
    case Status::Incomplete: return -2;
    case Status::Unhandled: return -4;
    default: return -3;
  }
}

int ExportResult(const DecodeResult& result) noexcept { return ExportDecodeResult(result.status, result.textSize); }

std::string_view ToString(Status status) noexcept {
  switch (status) {
    case Status::Ok: return "ok";
    case Status::NeedHeader: return "need header";
    case Status::Incomplete: return "incomplete frame";
    case Status::HeaderRefused: return "header refused";
    case Status::BodyRefused: return "body refused";
    case Status::Unhandled: return "message type not handled";
    case Status::BadType: return "message type not sent";
    case Status::TooLong: return "message too long";
    case Status::AreaTooSmall: return "area too small";
    case Status::NoRandom: return "random source failed";
    case Status::OutOfStep: return "link out of step";
    case Status::WrongState: return "message out of order";
    case Status::MovedFrom: return "object moved from";
    case Status::Overlapping: return "areas overlap";
    case Status::BadModeWord: return "ModeWord not accepted by receivers";
  }
  return "unknown status";
}

std::string_view ToString(BodyFault fault) noexcept {
  switch (fault) {
    case BodyFault::None: return "none";
    case BodyFault::Lengths: return "body lengths do not agree";
    case BodyFault::LengthPrefix: return "kind-3 length prefix does not fit";
    case BodyFault::Checksum: return "body checksum (wrong key, key out of step, or damage)";
    case BodyFault::Decompression: return "data do not expand to the uncompressed length";
    case BodyFault::PayloadTooLong: return "payload too long for the receiver";
    case BodyFault::NoCipher: return "cipher not initialised";
  }
  return "unknown";
}

std::string_view ToString(HeaderFault fault) noexcept {
  switch (fault) {
    case HeaderFault::None: return "none";
    case HeaderFault::Checksum: return "header checksum";
    case HeaderFault::Type: return "message type";
    case HeaderFault::Flags: return "flags";
    case HeaderFault::Reserved: return "reserved flag";
    case HeaderFault::Compression: return "compression flag";
    case HeaderFault::UncompressedLength: return "uncompressed length above 8192";
    case HeaderFault::StoredLength: return "stored length above 16384";
    case HeaderFault::LengthsDisagree: return "one length zero, the other not";
    case HeaderFault::CipherKind: return "cipher kind";
  }
  return "unknown";
}

HeaderFields ReadHeader(std::span<const std::uint8_t> header) noexcept {
  HeaderFields f;
  if (header.size() < kHeaderSize) return f;
  const std::uint8_t* const h = header.data();
  f.type = h[header_offset::kType];
  f.flags = h[header_offset::kFlags];
  f.reserved = h[header_offset::kReserved];
  f.marker = h[header_offset::kMarker];
  f.cipherKind = h[header_offset::kCipherKind];
  f.compression = h[header_offset::kCompression];
  f.uncompressedLength = LoadLe16(h + header_offset::kUncompressedLength);
  f.storedLength = LoadLe16(h + header_offset::kStoredLength);
  f.mask = LoadLe32(h + header_offset::kMask);
  f.checksum = LoadBe16(h + header_offset::kChecksum);
  f.computedChecksum = Crc16(header.first(header_offset::kChecksum));
  return f;
}

HeaderFault CheckHeader(std::span<const std::uint8_t> header) noexcept {
  if (header.size() < kHeaderSize) return HeaderFault::Checksum;
  return CheckHeader(header.data());
}

bool HeaderPasses(std::span<const std::uint8_t> header) noexcept { return CheckHeader(header) == HeaderFault::None; }

std::size_t FrameLength(std::span<const std::uint8_t> header) noexcept {
  return header.size() < kHeaderSize ? 0 : FrameLength(header.data());
}

std::uint16_t Crc16(std::span<const std::uint8_t> data) noexcept { return Crc16Update(0, data); }

const WorkingKeyBlock& DefaultKeyBlock() noexcept {
  static constexpr WorkingKeyBlock kDefault{settings::kDefaultKeyBlock};
  return kDefault;
}

WorkingKeyBlock ToWorkingForm(const StoredKeyBlock& stored) noexcept {
  WorkingKeyBlock working{stored};
  RotateEachByteLeft(working.data());
  return working;
}

StoredKeyBlock ToStoredForm(const WorkingKeyBlock& working) noexcept {
  StoredKeyBlock stored{working};
  RotateEachByteRight(stored.data());
  return stored;
}

namespace {

std::array<std::uint8_t, kRecordAreaSize> RecordArea(std::span<const std::uint8_t> record) noexcept {
  std::array<std::uint8_t, kRecordAreaSize> area{};
  // An empty span may hold no pointer at all, which memcpy must not get.
  if (!record.empty()) std::memcpy(area.data(), record.data(), std::min(record.size(), area.size()));
  return area;
}

}  // namespace

ConnectRequest ParseConnectRequest(std::span<const std::uint8_t> record) {
  return ParseConnectRequest(std::span<const std::uint8_t, kRecordAreaSize>(RecordArea(record)));
}

ConnectReply ParseConnectReply(std::span<const std::uint8_t> record) {
  return ParseConnectReply(std::span<const std::uint8_t, kRecordAreaSize>(RecordArea(record)));
}

std::string PrintConnectRequest(const ConnectRequest& request) {
  std::array<std::uint8_t, kRecordAreaSize> area{};
  BuildConnectRequest(request.modeWord, request, std::span(area).first<kConnectRequestSize>());
  char text[kPrintedRequestRoom];
  const int n = PrintConnectRequest(area, text);
  return std::string(text, static_cast<std::size_t>(n));
}

std::string PrintConnectReply(const ConnectReply& reply) {
  std::array<std::uint8_t, kRecordAreaSize> area{};
  BuildConnectReply(reply.modeWord, reply, reply.keyBlock, std::span(area).first<kConnectReplySize>());
  char text[kPrintedReplyRoom];
  const int n = PrintConnectReply(area, text);
  return std::string(text, static_cast<std::size_t>(n));
}

}  // namespace zunq
