#include "codec/message_codec.h"

#include <algorithm>
#include <cstring>

#include "codec/key_block.h"

namespace zunq {
namespace {

// Connect texts end at their first zero byte, as a C string would.
std::string_view UpToZero(std::string_view text) noexcept { return text.substr(0, text.find('\0')); }

// Connect messages take the caller's stored bytes as they stand as their working key,
// or the built-in block where the rules say so; every other message the working form.
// Returns the payload, built into the record area that fits it.
std::span<const std::uint8_t> BuildPayload(int modeWord, std::uint8_t type, std::uint8_t* keyBlock,
                                           const MessageSource& source,
                                           std::array<std::uint8_t, kConnectRequestSize>& record) noexcept {
  const KeyBlockView key(keyBlock, kKeyBlockSize);
  const auto request = std::span(record).first<kConnectRequestSize>();
  const auto reply = std::span(record).first<kConnectReplySize>();
  bool usedDefaults = false;
  if (type == kMsgConnect) {
    if (source.request != nullptr) BuildConnectRequest(modeWord, *source.request, request);
    else usedDefaults = BuildConnectRequest(modeWord, UpToZero(source.text), request);
  } else if (type == kMsgConnectReply) {
    if (source.reply != nullptr) BuildConnectReply(modeWord, *source.reply, key, reply);
    else usedDefaults = BuildConnectReply(modeWord, UpToZero(source.text), key, reply);
  } else {
    RotateEachByteLeft(keyBlock);
    if (!IsTextType(type)) return {};
    return {reinterpret_cast<const std::uint8_t*>(source.text.data()), source.text.size()};
  }
  if (usedDefaults) LoadDefaultKeyBlock(keyBlock);
  if (type == kMsgConnect) return request;
  return reply;
}

}  // namespace

Status StatusOf(EncodeFault fault) noexcept {
  switch (fault) {
    case EncodeFault::None: return Status::Ok;
    case EncodeFault::TooLong: return Status::TooLong;
    case EncodeFault::RoomShort: return Status::AreaTooSmall;
    case EncodeFault::NoRandom: return Status::NoRandom;
    case EncodeFault::NoCipher: break;
  }
  return Status::NoRandom;  // not reached: a Codec's cipher is always ready
}

EncodeResult Encoded(const EncodeOutcome& outcome) noexcept {
  return {StatusOf(outcome.fault), outcome.fault == EncodeFault::None ? static_cast<std::size_t>(outcome.size) : 0};
}

bool Overlap(const void* a, std::size_t aSize, const void* b, std::size_t bSize) noexcept {
  if (aSize == 0 || bSize == 0) return false;
  const auto x = reinterpret_cast<std::uintptr_t>(a), y = reinterpret_cast<std::uintptr_t>(b);
  return x < y + bSize && y < x + aSize;
}

namespace {

// Field by field: a whole temporary would be built on the stack and copied with wide
// loads, each waiting for the narrow stores under it to retire.
void ClearResult(DecodeResult& r) noexcept {
  r.status = Status::NeedHeader;
  r.consumed = 0;
  r.textSize = 0;
  r.modeWord = 0;
  r.mask = 0;
  r.type = 0;
  r.bodyFault = BodyFault::None;
  r.headerFault = HeaderFault::None;
}

void ReadResultFields(const std::uint8_t* header, DecodeResult& r) noexcept {
  r.mask = LoadLe32(header + header_offset::kMask);
  r.type = header[header_offset::kType];
  r.modeWord = ModeWord::kBase + LoadLe16(header + header_offset::kCipherKind);
}

// The last admission step of a whole frame whose header passed: the delivery area's room.
bool AdmitDelivery(const std::uint8_t* header, std::span<const std::uint8_t> area, ConnectDelivery delivery,
                   DecodeResult& r, std::size_t frameLength) noexcept {
  if (area.size() < DeliveryRoom(header, delivery)) {
    r.status = Status::AreaTooSmall;
    return false;
  }
  r.consumed = frameLength;
  return true;
}

}  // namespace

bool AdmitFrame(std::span<const std::uint8_t> received, std::span<const std::uint8_t> area,
                ConnectDelivery delivery, DecodeResult& r, std::size_t& frameLength) noexcept {
  ClearResult(r);
  if (Overlap(received, area)) {
    r.status = Status::Overlapping;
    return false;
  }
  if (received.size() < kHeaderSize) return false;
  const std::uint8_t* const header = received.data();
  ReadResultFields(header, r);
  frameLength = FrameLength(header);
  if (received.size() < frameLength) {
    r.status = Status::Incomplete;
    return false;
  }
  r.headerFault = CheckHeader(header);
  if (r.headerFault != HeaderFault::None) {
    r.status = Status::HeaderRefused;
    return false;
  }
  return AdmitDelivery(header, area, delivery, r, frameLength);
}

bool AdmitCheckedFrame(std::span<const std::uint8_t> frame, std::span<const std::uint8_t> received,
                       std::span<const std::uint8_t> area, ConnectDelivery delivery, DecodeResult& r) noexcept {
  ClearResult(r);
  if (frame.empty()) return false;  // no frame: NeedHeader
  if (Overlap(received, area) || Overlap(frame, area)) {
    r.status = Status::Overlapping;
    return false;
  }
  ReadResultFields(frame.data(), r);
  return AdmitDelivery(frame.data(), area, delivery, r, frame.size());
}

void ApplyOutcome(const DecodeOutcome& outcome, DecodeResult& r) noexcept {
  if (outcome.senderMode >= 0) r.modeWord = outcome.senderMode;
  r.status = outcome.status;
  if (outcome.status == Status::Ok) r.textSize = static_cast<std::size_t>(outcome.length);
  if (outcome.status == Status::BodyRefused) r.bodyFault = outcome.check;
}

std::size_t PayloadSize(std::uint8_t type, std::size_t textSize) noexcept {
  if (type == kMsgConnect) return kConnectRequestSize;
  if (type == kMsgConnectReply) return kConnectReplySize;
  return IsTextType(type) ? textSize : 0;
}

EncodeOutcome EncodeMessage(CodecWork& work, int modeWord, std::uint32_t mask, std::uint8_t type,
                            std::uint8_t* keyBlock, const MessageSource& source,
                            std::span<std::uint8_t> packet, bool cipherReady) noexcept {
  FrameHeader header = BuildFrameHeader(type, modeWord, mask);
  const std::uint8_t kind = header.cipherKind();
  const std::size_t payloadSize = PayloadSize(type, source.text.size());
  if (const EncodeFault fault = CheckEncodeRoom(kind, payloadSize, packet.size()); fault != EncodeFault::None)
    return {fault, 0};
  std::array<std::uint8_t, kConnectRequestSize> record;
  const std::span<const std::uint8_t> payload = BuildPayload(modeWord, type, keyBlock, source, record);
  EncodeOutcome outcome{EncodeFault::NoCipher, 0};
  if (cipherReady || !IsEnciphered(kind) || payload.empty())
    outcome.fault = EncodeBody(work.body, KeyBlockSpan(keyBlock, kKeyBlockSize), payload, header, packet, outcome.size);
  RotateEachByteRight(keyBlock);
  return outcome;
}

std::size_t DeliveryRoom(const std::uint8_t* header, ConnectDelivery delivery) noexcept {
  const std::uint8_t type = header[header_offset::kType];
  const int uncompressed = LoadLe16(header + header_offset::kUncompressedLength);
  const int payload = uncompressed - kBodyChecksumSize - KeyPrefixSize(header[header_offset::kCipherKind]);
  const std::size_t payloadRoom = payload > 0 ? static_cast<std::size_t>(payload) + 1 : 1;
  if (!IsConnectType(type) || delivery == ConnectDelivery::Record) {
    if (!IsSentType(type) || uncompressed == 0) return 0;
    // A record longer than the record area is refused before anything is delivered, so
    // the longest record is all that a connect message may ask for.
    return IsConnectType(type) ? std::min(payloadRoom, static_cast<std::size_t>(kRecordAreaSize)) : payloadRoom;
  }
  if (delivery == ConnectDelivery::PrintedIfAsked) return 0;  // the exports' caller vouches
  return type == kMsgConnect ? kPrintedRequestRoom : kPrintedReplyRoom;
}

namespace {

BodyFault CheckedDecodeBody(CodecWork& work, std::uint8_t* keyBlock, std::span<std::uint8_t> frame,
                            std::span<std::uint8_t> out, int& length, bool cipherReady) noexcept {
  if (!cipherReady && IsEnciphered(frame[header_offset::kCipherKind])) return BodyFault::NoCipher;
  return DecodeBody(work.body, KeyBlockSpan(keyBlock, kKeyBlockSize), frame, out, length);
}

int DeliverRecord(CodecWork& work, std::uint8_t type, std::span<std::uint8_t> area, int recordLength,
                  ConnectDelivery delivery) noexcept {
  char* const text = reinterpret_cast<char*>(area.data());
  switch (delivery) {
    case ConnectDelivery::Record:
      std::memcpy(area.data(), work.record.data(), static_cast<std::size_t>(recordLength) + 1);
      return recordLength;
    case ConnectDelivery::Printed:
      return type == kMsgConnect ? PrintConnectRequest(work.record, text) : PrintConnectReply(work.record, text);
    case ConnectDelivery::PrintedIfAsked:
      break;
  }
  return type == kMsgConnect ? FormatConnectRequest(work.record, text) : FormatConnectReply(work.record, text);
}

DecodeOutcome DecodeConnect(CodecWork& work, std::uint8_t* keyBlock, std::span<std::uint8_t> frame,
                            std::span<std::uint8_t> area, ConnectDelivery delivery, bool cipherReady) noexcept {
  const std::uint8_t type = frame[header_offset::kType];
  if (keyBlock[0] == 0) LoadDefaultKeyBlock(keyBlock);
  work.record.fill(0);
  int recordLength = 0;
  DecodeOutcome outcome{Status::BodyRefused, 0,
                        CheckedDecodeBody(work, keyBlock, frame, work.record, recordLength, cipherReady), -1};
  if (outcome.check != BodyFault::None) {
    if (type == kMsgConnectReply && !area.empty()) area[0] = 0;
  } else {
    outcome.senderMode = ModeWordOfRecord(work.record);
    if (type == kMsgConnectReply && InstallsReplyKeyBlock(outcome.senderMode))
      std::memcpy(keyBlock, work.record.data() + kReplyKeyBlockOffset, kKeyBlockSize);
    outcome.status = Status::Ok;
    outcome.length = DeliverRecord(work, type, area, recordLength, delivery);
  }
  RotateEachByteRight(keyBlock);
  return outcome;
}

}  // namespace

DecodeOutcome DecodeMessage(CodecWork& work, std::uint8_t* keyBlock, std::span<std::uint8_t> frame,
                            std::span<std::uint8_t> area, ConnectDelivery delivery, bool cipherReady) noexcept {
  const std::uint8_t type = frame[header_offset::kType];
  if (IsConnectType(type)) return DecodeConnect(work, keyBlock, frame, area, delivery, cipherReady);
  if (!IsPlainType(type)) {  // 4 and 0x84: admitted by the header check, not handled
    if (!area.empty()) area[0] = 0;
    return {Status::Unhandled, 0, BodyFault::None, -1};
  }
  if (frame.size() == kHeaderSize) return {Status::Ok, 0, BodyFault::None, -1};
  RotateEachByteLeft(keyBlock);
  int payloadLength = 0;
  const BodyFault check = CheckedDecodeBody(work, keyBlock, frame, area, payloadLength, cipherReady);
  RotateEachByteRight(keyBlock);
  return PlainOutcome(check, payloadLength, area);
}

DecodeOutcome PlainOutcome(BodyFault check, int payloadLength, std::span<std::uint8_t> area) noexcept {
  if (check == BodyFault::None) return {Status::Ok, payloadLength, check, -1};
  if (!area.empty()) area[0] = 0;
  return {Status::BodyRefused, 0, check, -1};
}

}  // namespace zunq
