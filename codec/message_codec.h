// One message to one packet and one frame back to one message: the steps that the C++
// API and the C exports share. Everything works on the caller's areas and on the work
// memory handed in; nothing here is process-wide.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "codec/body_pipeline.h"
#include "codec/connect_records.h"
#include "zunq/codec.hpp"

namespace zunq {

// The work memory of one run of Codec::EncodeBatch / DecodeBatch: the jobs whose
// blocks wait for the cipher, their keys in working form, and the cipher's lanes.
struct BatchWork {
  static constexpr std::size_t kMaxJobs = 256;
  // Every body's blocks fit: a packet of kMaxPacket bytes holds 1026.
  static constexpr std::size_t kMaxLanes = 2048;

  struct Pending {
    std::size_t job;       // index into the jobs
    std::size_t keySlot;   // its slot in keySet
    FrameHeader header;    // encode: the header being built
    PendingBody body;      // encode: what Finish needs
    CipherBlocks cipher;   // decode: the blocks to decipher
    std::span<std::uint8_t> frame;  // decode: the whole frame
  };

  std::array<Pending, kMaxJobs> pending;
  std::array<std::array<std::uint8_t, kKeyBlockSize>, kMaxJobs> keys;  // working form
  std::array<KeyedBlock, kMaxLanes> lanes;
  // The key blocks of the pending jobs: open addressing over their addresses.
  std::array<const void*, 2 * kMaxJobs> keySet{};
};

namespace detail {
// The work memory of a Codec (and of each of the exports' two shared contexts).
struct CodecWork {
  BodyWork body;
  std::array<std::uint8_t, kRecordAreaSize> record;  // a received connect record
  BatchWork batch;
};
}  // namespace detail
using detail::CodecWork;

// Where a message's payload comes from: the text (text types: the payload; connect
// types: the '|'-separated text), or the typed items of a connect message.
struct MessageSource {
  std::string_view text;
  const ConnectRequest* request = nullptr;
  const ConnectReply* reply = nullptr;
};

// Payload bytes of a message: the text's, or a record's.
std::size_t PayloadSize(std::uint8_t type, std::size_t textSize) noexcept;

struct EncodeOutcome {
  EncodeFault fault;
  int size;  // packet bytes (None only)
};

// Encodes one message of a sent type into packet. keyBlock (stored form) changes as
// under ZUNQ_Encode. With cipherReady false, cipher kinds 1 to 3 are refused (NoCipher)
// where the cipher would run. A fault found before anything is touched (TooLong,
// RoomShort) leaves keyBlock and packet unchanged.
EncodeOutcome EncodeMessage(CodecWork& work, int modeWord, std::uint32_t mask, std::uint8_t type,
                            std::uint8_t* keyBlock, const MessageSource& source,
                            std::span<std::uint8_t> packet, bool cipherReady = true) noexcept;

// How a connect message is delivered: printed when the area begins with "CONNECT|"
// (the exports' rule), always printed, or as its raw record.
enum class ConnectDelivery { PrintedIfAsked, Printed, Record };

// Bytes of the delivery area that decoding this (accepted) header may need.
std::size_t DeliveryRoom(const std::uint8_t* header, ConnectDelivery delivery) noexcept;

struct DecodeOutcome {
  Status status;     // Ok, BodyRefused or Unhandled
  int length;        // Ok: the delivered length
  BodyFault check;   // BodyRefused: why
  int senderMode;    // connect messages decoded: the record's ModeWord; else -1
};

// Decodes a whole frame whose header passed CheckHeader, in place. keyBlock
// (stored form) changes as under ZUNQ_Decode; area receives what the frame delivers.
// With cipherReady false, bodies under cipher kinds 1 to 3 are refused.
DecodeOutcome DecodeMessage(CodecWork& work, std::uint8_t* keyBlock, std::span<std::uint8_t> frame,
                            std::span<std::uint8_t> area, ConnectDelivery delivery,
                            bool cipherReady = true) noexcept;

// The plain-type outcome of a body check: the payload's length, or -3 with a zero
// byte delivered.
DecodeOutcome PlainOutcome(BodyFault check, int payloadLength, std::span<std::uint8_t> area) noexcept;

// ---- From these outcomes to the C++ API's results ----

Status StatusOf(EncodeFault fault) noexcept;
EncodeResult Encoded(const EncodeOutcome& outcome) noexcept;

// True when the two areas share a byte. Compared as addresses: areas of unrelated
// objects never share one, so any order of their addresses gives the right answer.
bool Overlap(const void* a, std::size_t aSize, const void* b, std::size_t bSize) noexcept;
template <typename A, typename B>
bool Overlap(std::span<A> a, std::span<B> b) noexcept {
  return Overlap(a.data(), a.size_bytes(), b.data(), b.size_bytes());
}

// Decode's checks before anything is touched: r gets the header's fields and the status
// of a frame that is not to be decoded (false), Overlapping among them. True: the frame's
// frameLength bytes are there, its header passes, and area has the room for what it
// delivers.
bool AdmitFrame(std::span<const std::uint8_t> received, std::span<const std::uint8_t> area,
                ConnectDelivery delivery, DecodeResult& r, std::size_t& frameLength) noexcept;
// The same for a whole frame whose header passed already (a CheckedFrame's bytes): the
// header is not checked again. An empty frame gives NeedHeader; an area that shares
// bytes with the frame or with received (the bytes it came in, where known) gives
// Overlapping.
bool AdmitCheckedFrame(std::span<const std::uint8_t> frame, std::span<const std::uint8_t> received,
                       std::span<const std::uint8_t> area, ConnectDelivery delivery, DecodeResult& r) noexcept;
// The result of a decoded frame's outcome, on the fields AdmitFrame filled.
void ApplyOutcome(const DecodeOutcome& outcome, DecodeResult& r) noexcept;

}  // namespace zunq
