#include "analysis.h"

#include <algorithm>

namespace zunq_dissector {
namespace {

constexpr std::size_t kBodyChecksumSize = 2;

bool InstallsReplyKeyBlock(int modeWord) noexcept {
  return modeWord == 1002 || modeWord == 1003 || modeWord == 1258 || modeWord == 1259;
}

std::uint16_t LoadBe16(const std::uint8_t* p) noexcept { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }
std::uint16_t LoadLe16(const std::uint8_t* p) noexcept { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }

// The checksum of a plain body of stored bytes, when they are all there.
BodyChecksum ChecksumOf(std::span<const std::uint8_t> body, std::size_t stored) noexcept {
  if (stored < kBodyChecksumSize || stored > body.size()) return {};
  return {true, LoadBe16(body.data()), zunq::Crc16(body.subspan(kBodyChecksumSize, stored - kBodyChecksumSize))};
}

// The plain body that a decode left in the frame copy: deciphered in place from byte
// 16 on, with its stored length in bytes 8-9 (kind 3 rewrites it without the prefix).
bool DecipheredFault(zunq::BodyFault fault) noexcept {
  return fault == zunq::BodyFault::None || fault == zunq::BodyFault::Checksum ||
         fault == zunq::BodyFault::Decompression || fault == zunq::BodyFault::PayloadTooLong;
}

void TakePlainBody(std::span<const std::uint8_t> decoded, FrameAnalysis& a) {
  const std::size_t stored = LoadLe16(decoded.data() + 8);
  const std::span<const std::uint8_t> body = decoded.subspan(zunq::kHeaderSize);
  a.plainBody.assign(body.begin(), body.begin() + static_cast<std::ptrdiff_t>(std::min(stored, body.size())));
  a.bodyChecksum = ChecksumOf(a.plainBody, stored);
}

void TakeDelivery(const zunq::KeyBlock& key, std::span<const std::uint8_t> payload, FrameAnalysis& a) {
  a.payload.assign(payload.begin(), payload.end());
  if (a.header.type == zunq::kMsgConnect) {
    a.request = zunq::ParseConnectRequest(payload);
    a.text = zunq::PrintConnectRequest(*a.request);
  } else if (a.header.type == zunq::kMsgConnectReply) {
    a.reply = zunq::ParseConnectReply(payload);
    a.text = zunq::PrintConnectReply(*a.reply);
    a.installsKeyBlock = InstallsReplyKeyBlock(a.reply->modeWord);
  } else {
    a.text.assign(payload.begin(), payload.end());
  }
  if (a.header.cipherKind == 1 && a.frameLength > zunq::kHeaderSize) {
    const zunq::WorkingKeyBlock working = zunq::ToWorkingForm(key);
    a.nextKey.assign(working.begin(), working.begin() + 8);
  }
}

}  // namespace

Stream::Stream(const zunq::KeyBlock& block, int keyLine) noexcept
    : key_(block), source_(KeySource::KeyFile), keyLine_(keyLine) {}

FrameAnalysis Stream::Analyse(zunq::Codec& codec, std::span<const std::uint8_t> frame) {
  FrameAnalysis a;
  a.header = zunq::ReadHeader(frame);
  a.headerFault = zunq::CheckHeader(frame);
  a.frameLength = zunq::FrameLength(frame);
  if (frame.size() < zunq::kHeaderSize) return a;
  if (a.headerFault != zunq::HeaderFault::None) {
    a.status = zunq::Status::HeaderRefused;
    return a;
  }
  a.keySource = source_;
  a.keyLine = keyLine_;
  a.linkMode = linkMode_;
  if (frame.size() < a.frameLength) {
    a.status = zunq::Status::Incomplete;
    a.bodyState = BodyState::Truncated;
    return a;
  }
  const bool hasBody = a.frameLength > zunq::kHeaderSize;
  if (source_ == KeySource::Unknown && a.header.type == zunq::kMsgConnect) {
    StartDefaultExchange(codec, frame.first(a.frameLength), a);
  } else if (hasBody && IsEnciphered(a.header.cipherKind) && source_ == KeySource::Unknown) {
    a.status = zunq::Status::Ok;
    a.bodyState = BodyState::NoKey;
  } else {
    Decode(codec, frame.first(a.frameLength), a);
  }
  if (a.request) linkMode_ = a.linkMode = a.request->modeWord;
  if (a.reply && linkMode_ == 0) linkMode_ = a.linkMode = a.reply->modeWord;  // the request not captured
  if (a.bodyState == BodyState::NoKey) NoteWithoutKey(a);
  return a;
}

// A connect request with no key known opens the default-key exchange, where the server
// starts from a zero block, if it deciphers so. If it does not, the connection has a
// shared key that the key file does not give: its frames are left undeciphered rather
// than each refused as if under a wrong key.
void Stream::StartDefaultExchange(zunq::Codec& codec, std::span<const std::uint8_t> frame, FrameAnalysis& a) {
  Stream trial = *this;
  trial.key_ = zunq::KeyBlock{};
  trial.source_ = KeySource::DefaultExchange;
  FrameAnalysis tried = a;
  tried.keySource = KeySource::DefaultExchange;
  trial.Decode(codec, frame, tried);
  if (tried.bodyFault == zunq::BodyFault::Checksum && IsEnciphered(a.header.cipherKind)) {
    a.status = zunq::Status::Ok;
    a.bodyState = BodyState::NoKey;
    return;
  }
  *this = trial;
  a = std::move(tried);
}

void Stream::NoteWithoutKey(FrameAnalysis& a) noexcept {
  a.firstWithoutKey = !notedWithoutKey_;
  notedWithoutKey_ = true;
}

void Stream::Decode(zunq::Codec& codec, std::span<const std::uint8_t> frame, FrameAnalysis& a) {
  std::vector<std::uint8_t> copy(frame.begin(), frame.end());  // deciphered in place
  std::vector<std::uint8_t> payload(zunq::kTextCapacity + 1);
  // Without a key the receiver's key changes are not followed: only plain bodies get here.
  zunq::KeyBlock scratch = key_;
  zunq::KeyBlock& key = source_ == KeySource::Unknown ? scratch : key_;
  const zunq::DecodeResult result = codec.DecodePayload(key, copy, payload);
  a.status = result.status;
  a.bodyFault = result.bodyFault;
  const bool hasBody = a.frameLength > zunq::kHeaderSize;
  if (result.status == zunq::Status::Unhandled || !hasBody) {
    a.bodyState = BodyState::None;
  } else if (result.status == zunq::Status::Ok) {
    a.bodyState = IsEnciphered(a.header.cipherKind) ? BodyState::Deciphered : BodyState::Plain;
  } else {
    a.bodyState = BodyState::Refused;
  }
  if (hasBody && IsEnciphered(a.header.cipherKind) && DecipheredFault(result.bodyFault)) {
    TakePlainBody(copy, a);
  } else if (hasBody && !IsEnciphered(a.header.cipherKind)) {
    a.bodyChecksum = ChecksumOf(frame.subspan(zunq::kHeaderSize), a.header.storedLength);
  }
  if (result.status == zunq::Status::Ok)
    TakeDelivery(key, std::span(payload).first(std::min(result.textSize, payload.size())), a);
}

}  // namespace zunq_dissector
