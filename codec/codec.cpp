// zunq::Codec and the free functions of the C++ API.
#include <cstring>
#include <new>

#include "codec/crc16.h"
#include "codec/key_block.h"
#include "codec/message_codec.h"
#include "zunq/codec.hpp"

namespace zunq {
namespace {

Status StatusOf(EncodeFault fault) noexcept {
  switch (fault) {
    case EncodeFault::kNone: return Status::Ok;
    case EncodeFault::kTooLong: return Status::TooLong;
    case EncodeFault::kRoomShort: return Status::AreaTooSmall;
    case EncodeFault::kNoRandom: return Status::NoRandom;
    case EncodeFault::kNoCipher: break;
  }
  return Status::NoRandom;  // not reached: a Codec's cipher is always ready
}

EncodeResult Encoded(const EncodeOutcome& outcome) noexcept {
  return {StatusOf(outcome.fault), outcome.fault == EncodeFault::kNone ? static_cast<std::size_t>(outcome.size) : 0};
}

}  // namespace

void detail::CodecWorkDeleter::operator()(CodecWork* work) const noexcept { delete work; }

Codec::Codec() : work_(new CodecWork) {}

std::size_t Codec::PacketRoom(int modeWord, std::uint8_t type, std::size_t textSize) noexcept {
  const auto kind = static_cast<std::uint8_t>(CipherKindOf(modeWord));
  const std::size_t payload = PayloadSize(type, textSize);
  return payload == 0 ? kHeaderBytes : zunq::PacketRoom(kind, payload);
}

EncodeResult Codec::Encode(int modeWord, std::uint32_t mask, std::uint8_t type, KeyBlock& key,
                           std::string_view text, std::span<std::uint8_t> packet) noexcept {
  if (!IsSentType(type)) return {Status::BadType, 0};
  return Encoded(EncodeMessage(*work_, modeWord, mask, type, key.data(), {text}, packet));
}

EncodeResult Codec::EncodeConnect(int modeWord, std::uint32_t mask, const ConnectRequest& request,
                                  KeyBlock& key, std::span<std::uint8_t> packet) noexcept {
  MessageSource source;
  source.request = &request;
  return Encoded(EncodeMessage(*work_, modeWord, mask, kMsgConnect, key.data(), source, packet));
}

EncodeResult Codec::EncodeConnectReply(int modeWord, std::uint32_t mask, const ConnectReply& reply,
                                       KeyBlock& key, std::span<std::uint8_t> packet) noexcept {
  MessageSource source;
  source.reply = &reply;
  return Encoded(EncodeMessage(*work_, modeWord, mask, kMsgConnectReply, key.data(), source, packet));
}

namespace {

DecodeResult DecodeInto(CodecWork& work, KeyBlock& key, std::span<std::uint8_t> received,
                        std::span<std::uint8_t> area, ConnectDelivery delivery) noexcept {
  DecodeResult r{Status::NeedHeader, 0, 0, 0, 0, 0};
  if (received.size() < kHeaderBytes) return r;
  const std::uint8_t* const header = received.data();
  r.mask = LoadLe32(header + header_offset::kMask);
  r.type = header[header_offset::kType];
  r.mode = kModeWordBase + LoadLe16(header + header_offset::kCipherKind);
  const std::size_t frameLength = FrameLength(received);
  if (received.size() < frameLength) {
    r.status = Status::Incomplete;
    return r;
  }
  r.headerFault = FirstBrokenHeaderRule(header);
  if (r.headerFault != HeaderFault::None) {
    r.status = Status::HeaderRefused;
    return r;
  }
  if (area.size() < DeliveryRoom(header, delivery)) {
    r.status = Status::AreaTooSmall;
    return r;
  }
  r.consumed = frameLength;
  const DecodeOutcome outcome = DecodeMessage(work, key.data(), received.first(frameLength), area, delivery);
  if (outcome.senderMode >= 0) r.mode = outcome.senderMode;
  if (outcome.result >= 0) {
    r.status = Status::Ok;
    r.textSize = static_cast<std::size_t>(outcome.result);
  } else {
    r.status = outcome.result == -4 ? Status::Unhandled : Status::BodyRefused;
    r.bodyFault = outcome.check;
  }
  return r;
}

}  // namespace

DecodeResult Codec::Decode(KeyBlock& key, std::span<std::uint8_t> received, std::span<char> text) noexcept {
  const std::span<std::uint8_t> area(reinterpret_cast<std::uint8_t*>(text.data()), text.size());
  return DecodeInto(*work_, key, received, area, ConnectDelivery::kPrinted);
}

DecodeResult Codec::DecodePayload(KeyBlock& key, std::span<std::uint8_t> received,
                                  std::span<std::uint8_t> payload) noexcept {
  return DecodeInto(*work_, key, received, payload, ConnectDelivery::kRecord);
}

// ---- Free functions ----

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
  if (header.size() < kHeaderBytes) return f;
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
  f.computedChecksum = crc16(header.first(header_offset::kChecksum));
  return f;
}

HeaderFault CheckHeader(std::span<const std::uint8_t> header) noexcept {
  if (header.size() < kHeaderBytes) return HeaderFault::Checksum;
  return FirstBrokenHeaderRule(header.data());
}

std::size_t FrameLength(std::span<const std::uint8_t> header) noexcept {
  if (header.size() < kHeaderBytes) return 0;
  return static_cast<std::size_t>(zunq::FrameLength(header.data()));
}

std::uint16_t Crc16(std::span<const std::uint8_t> data) noexcept { return crc16(data); }

const KeyBlock& DefaultKeyBlock() noexcept { return settings::kDefaultKeyBlock; }

KeyBlock ToWorkingForm(const KeyBlock& stored) noexcept {
  KeyBlock working = stored;
  RotateEachByteLeft(working.data());
  return working;
}

KeyBlock ToStoredForm(const KeyBlock& working) noexcept {
  KeyBlock stored = working;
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
  BuildConnectRequest(request.modeWord, request, std::span(area).first<kConnectRecordSize>());
  char text[kPrintedRequestRoom];
  const int n = PrintConnectRequest(area, text);
  return std::string(text, static_cast<std::size_t>(n));
}

std::string PrintConnectReply(const ConnectReply& reply) {
  std::array<std::uint8_t, kRecordAreaSize> area{};
  BuildConnectReply(reply.modeWord, reply, reply.keyBlock, std::span(area).first<kConnectReplyRecordSize>());
  char text[kPrintedReplyRoom];
  const int n = PrintConnectReply(area, text);
  return std::string(text, static_cast<std::size_t>(n));
}

}  // namespace zunq
