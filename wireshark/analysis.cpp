#include "analysis.h"

#include <algorithm>

namespace zunq_dissector {
namespace {

void TakeDelivery(const zunq::KeyBlock& key, std::span<const std::uint8_t> payload, FrameAnalysis& a) {
  a.payload.assign(payload.begin(), payload.end());
  if (a.header.type == zunq::kMsgConnect) {
    a.request = zunq::ParseConnectRequest(payload);
    a.text = zunq::PrintConnectRequest(*a.request);
  } else if (a.header.type == zunq::kMsgConnectReply) {
    a.reply = zunq::ParseConnectReply(payload);
    a.text = zunq::PrintConnectReply(*a.reply);
    a.installsKeyBlock = zunq::InstallsReplyKeyBlock(a.reply->modeWord);
  } else {
    a.text.assign(payload.begin(), payload.end());
  }
  if (a.header.cipherKind == 1 && a.frameLength > zunq::kHeaderSize) {
    const zunq::WorkingKeyBlock working = zunq::ToWorkingForm(key);
    a.nextKey.assign(working.begin(), working.begin() + 8);
  }
}

// The bytes [offset, offset + size) of bytes, as far as they reach, set to zero.
void Blank(std::vector<std::uint8_t>& bytes, std::size_t offset, std::size_t size) noexcept {
  if (offset >= bytes.size()) return;
  std::fill_n(bytes.begin() + static_cast<std::ptrdiff_t>(offset), std::min(size, bytes.size() - offset), 0);
}

// The plain body: 2 bytes of checksum, then the data. A connect reply's record holds its
// key block at bytes 34..65; kind 1's data begin with the 8 bytes of the next key.
constexpr std::size_t kBodyChecksumSize = 2;
constexpr std::size_t kReplyKeyOffset = 34;
constexpr std::size_t kKeyBlockSize = 32;
constexpr std::size_t kNextKeySize = 8;

}  // namespace

void HideKeyMaterial(FrameAnalysis& a) noexcept {
  const bool reply = a.header.type == zunq::kMsgConnectReply;
  const std::size_t prefix = a.header.cipherKind == 1 ? kNextKeySize : 0;
  if (a.header.compression != 0 && (prefix > 0 || reply)) {
    Blank(a.plainBody, kBodyChecksumSize, a.plainBody.size());
  } else {
    Blank(a.plainBody, kBodyChecksumSize, prefix);
    if (reply) Blank(a.plainBody, kBodyChecksumSize + prefix + kReplyKeyOffset, kKeyBlockSize);
  }
  if (reply) Blank(a.payload, kReplyKeyOffset, kKeyBlockSize);
  if (a.reply) a.reply->keyBlock = {};
  a.nextKey.clear();
}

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
  } else if (hasBody && zunq::IsEnciphered(a.header.cipherKind) && source_ == KeySource::Unknown) {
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
  if (tried.bodyFault == zunq::BodyFault::Checksum && zunq::IsEnciphered(a.header.cipherKind)) {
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
  // Without a key the receiver's key changes are not followed: only plain bodies get here.
  zunq::KeyBlock scratch = key_;
  zunq::KeyBlock& key = source_ == KeySource::Unknown ? scratch : key_;
  const zunq::Inspection view = codec.Inspect(key, frame);
  const zunq::DecodeResult& result = view.result;
  a.status = result.status;
  a.bodyFault = result.bodyFault;
  const bool hasBody = a.frameLength > zunq::kHeaderSize;
  const bool enciphered = zunq::IsEnciphered(a.header.cipherKind);
  if (result.status == zunq::Status::Unhandled || !hasBody) {
    a.bodyState = BodyState::None;
  } else if (result.status == zunq::Status::Ok) {
    a.bodyState = enciphered ? BodyState::Deciphered : BodyState::Plain;
  } else {
    a.bodyState = BodyState::Refused;
  }
  if (enciphered) a.plainBody.assign(view.plainBody.begin(), view.plainBody.end());
  if (view.checksumKnown) a.bodyChecksum = {true, view.storedChecksum, view.computedChecksum};
  if (result.status == zunq::Status::Ok) TakeDelivery(key, view.payload, a);
}

}  // namespace zunq_dissector
