// zunq::Connection: one end of one link and its connect exchange.
//
// The exchange keeps both ends in step only in two flows (connect messages take the
// stored bytes as their working key, and a decoder with a zero first byte takes the
// built-in block):
//   shared key   both ends start from the same block K, K[0] != 0;
//   default key  the client starts from the built-in block, the server from zeros.
// In both, the client's request and the server's reply are built from typed items (so
// neither falls back to the built-in block on its own), and both ends hold the same
// block after each message. A zero-block client is never built, so a reply enciphered
// under a block that the client does not hold cannot happen.
#include <algorithm>
#include <array>

#include "codec/message_codec.h"
#include "zunq/codec.hpp"

namespace zunq {

// The moved-from connection keeps no copy of the key and answers MovedFrom.
Connection::Connection(Connection&& other) noexcept : Connection(other) {
  other.key_.fill(0);
  other.state_ = State::Parted;
  other.movedFrom_ = true;
}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this == &other) return *this;
  *this = other;
  other.key_.fill(0);
  other.state_ = State::Parted;
  other.movedFrom_ = true;
  return *this;
}

// Connect messages take the stored bytes as their working key, so the client of the
// default-key exchange holds the built-in block's bytes as they stand.
Connection Connection::Client(int modeWord) {
  return Connection(Role::Client, modeWord, KeyBlock{DefaultKeyBlock()}, State::Opening);
}

Connection Connection::Server(int modeWord) { return Connection(Role::Server, modeWord, KeyBlock{}, State::Opening); }

Connection Connection::Client(int modeWord, const KeyBlock& shared) {
  return Connection(Role::Client, modeWord, shared, shared[0] == 0 ? State::Parted : State::Opening);
}

Connection Connection::Server(int modeWord, const KeyBlock& shared) {
  return Connection(Role::Server, modeWord, shared, shared[0] == 0 ? State::Parted : State::Opening);
}

EncodeResult Connection::SendRequest(Codec& codec, const ConnectRequest& request,
                                     std::span<std::uint8_t> packet, std::uint32_t mask) noexcept {
  if (movedFrom_) return {Status::MovedFrom, 0};
  if (state_ == State::Parted) return {Status::OutOfStep, 0};
  if (role_ != Role::Client || state_ != State::Opening || requestSeen_) return {Status::WrongState, 0};
  const EncodeResult r = codec.EncodeConnect(modeWord_, mask, request, key_, packet);
  if (r.status == Status::Ok) requestSeen_ = true;
  return r;
}

EncodeResult Connection::SendReply(Codec& codec, const ConnectReply& reply, std::span<std::uint8_t> packet,
                                   std::uint32_t mask) noexcept {
  if (movedFrom_) return {Status::MovedFrom, 0};
  if (state_ == State::Parted) return {Status::OutOfStep, 0};
  if (role_ != Role::Server || state_ != State::Opening || !requestSeen_) return {Status::WrongState, 0};
  const EncodeResult r = codec.EncodeConnectReply(modeWord_, mask, reply, key_, packet);
  if (r.status == Status::Ok) state_ = State::Open;
  return r;
}

EncodeResult Connection::Send(Codec& codec, std::string_view text, std::span<std::uint8_t> packet,
                              std::uint32_t mask) noexcept {
  if (movedFrom_) return {Status::MovedFrom, 0};
  if (state_ == State::Parted) return {Status::OutOfStep, 0};
  if (state_ != State::Open) return {Status::WrongState, 0};
  const std::uint8_t type = role_ == Role::Client ? kMsgText : kMsgTextReply;
  return codec.Encode(modeWord_, mask, type, key_, text, packet);
}

std::size_t Connection::PacketRoom(int modeWord, std::size_t textSize) noexcept {
  return Codec::PacketRoom(modeWord, kMsgText, textSize);
}

bool Connection::Expects(std::uint8_t type) const noexcept {
  // Every type a passing header admits but the connect types: an open link hands the
  // unhandled ones (4 and 0x84) to the codec, which consumes them.
  if (state_ == State::Open) return !IsConnectType(type);
  if (state_ != State::Opening) return false;
  if (role_ == Role::Server) return type == kMsgConnect && !requestSeen_;
  return type == kMsgConnectReply && requestSeen_;
}

Connection::Received Connection::Decoded(Codec& codec, FrameReader& reader, std::span<char> text,
                                         std::uint8_t type) noexcept {
  Received got;
  if (!IsConnectType(type)) {
    got.result = reader.Decode(codec, key_, text);
    return got;
  }
  std::array<std::uint8_t, kRecordAreaSize> record{};
  got.result = reader.DecodePayload(codec, key_, record);
  if (got.result.status != Status::Ok) return got;
  got.recordSize = std::min(got.result.textSize, got.record.size());
  std::copy_n(record.begin(), got.recordSize, got.record.begin());
  if (type == kMsgConnect) requestSeen_ = true;
  else state_ = State::Open;
  return got;
}

Connection::Received Connection::Receive(Codec& codec, FrameReader& reader, std::span<char> text) noexcept {
  Received got;
  if (movedFrom_ || state_ == State::Parted) {
    got.result.status = movedFrom_ ? Status::MovedFrom : Status::OutOfStep;
    return got;
  }
  // The reader checks the header once and keeps the verdict: the decode below takes the
  // frame as checked.
  const FrameReader::Frame front = reader.Front();
  if (front.status != Status::Ok) {  // wait, or the stream is broken: the reader says which
    got.result = reader.Decode(codec, key_, text);
    return got;
  }
  const std::uint8_t type = front.bytes.type();
  if (!Expects(type)) {
    const FrameReader::Frame skipped = reader.NextFrame();
    got.result.status = Status::WrongState;
    got.result.consumed = skipped.bytes.size();
    got.result.type = type;
    return got;
  }
  got = Decoded(codec, reader, text, type);
  // A refused connect message leaves the two blocks apart (its key rotation happens
  // either way), and so does any refused body under the rolling key of kind 1. The
  // result keeps bodyFault: why the body was refused is why the link parted.
  const bool parted = got.result.status == Status::BodyRefused &&
                      (IsConnectType(type) || CipherKindOf(modeWord_) == ToByte(CipherKind::RollingKey));
  if (parted) {
    state_ = State::Parted;
    got.result.status = Status::OutOfStep;
  }
  return got;
}

bool Connection::ForBatch(FrameReader& reader, std::span<char> text, DecodeJob& job) noexcept {
  if (movedFrom_ || state_ != State::Open) return false;
  const FrameReader::Frame front = reader.Front();
  if (front.status != Status::Ok || IsConnectType(front.bytes.type()) || Overlap(reader.pending(), text))
    return false;
  job.key = &key_;
  job.received = reader.ReceivedArea();
  job.frame = front.bytes;
  job.text = text;
  return true;
}

DecodeResult Connection::FromBatch(FrameReader& reader, const DecodeJob& job) noexcept {
  DecodeResult r = job.result;
  if (r.status == Status::AreaTooSmall) return r;  // the frame stays, as under Receive
  reader.Take(r.consumed);
  if (r.status == Status::BodyRefused && CipherKindOf(modeWord_) == ToByte(CipherKind::RollingKey)) {
    state_ = State::Parted;
    r.status = Status::OutOfStep;
  }
  return r;
}

bool Connection::ForBatch(std::string_view text, std::span<std::uint8_t> packet, EncodeJob& job,
                          std::uint32_t mask) noexcept {
  if (movedFrom_ || state_ != State::Open) {
    job.result = {movedFrom_ ? Status::MovedFrom : state_ == State::Parted ? Status::OutOfStep : Status::WrongState, 0};
    return false;
  }
  job.modeWord = modeWord_;
  job.mask = mask;
  job.type = role_ == Role::Client ? kMsgText : kMsgTextReply;
  job.key = &key_;
  job.text = text;
  job.packet = packet;
  return true;
}

}  // namespace zunq
