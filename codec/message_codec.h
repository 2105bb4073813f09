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

namespace detail {
// The work memory of a Codec (and of each of the exports' two shared contexts).
struct CodecWork {
  BodyWork body;
  std::array<std::uint8_t, kRecordAreaSize> record;  // a received connect record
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
  int size;  // packet bytes (kNone only)
};

// Encodes one message of a sent type into packet. keyBlock (stored form) changes as
// under ZUNQ_Encode. With cipherReady false, cipher kinds 1 to 3 are refused (kNoCipher)
// where the cipher would run. A fault found before anything is touched (kTooLong,
// kRoomShort) leaves keyBlock and packet unchanged.
EncodeOutcome EncodeMessage(CodecWork& work, int modeWord, std::uint32_t mask, std::uint8_t type,
                            std::uint8_t* keyBlock, const MessageSource& source,
                            std::span<std::uint8_t> packet, bool cipherReady = true) noexcept;

// How a connect message is delivered: printed when the area begins with "CONNECT|"
// (the exports' rule), always printed, or as its raw record.
enum class ConnectDelivery { kPrintedIfAsked, kPrinted, kRecord };

// Bytes of the delivery area that decoding this (accepted) header may need.
std::size_t DeliveryRoom(const std::uint8_t* header, ConnectDelivery delivery) noexcept;

struct DecodeOutcome {
  Status status;     // Ok, BodyRefused or Unhandled
  int length;        // Ok: the delivered length
  BodyFault check;   // BodyRefused: why
  int senderMode;    // connect messages decoded: the record's ModeWord; else -1
};

// Decodes a whole frame whose header passed CheckFrameHeader, in place. keyBlock
// (stored form) changes as under ZUNQ_Decode; area receives what the frame delivers.
// With cipherReady false, bodies under cipher kinds 1 to 3 are refused.
DecodeOutcome DecodeMessage(CodecWork& work, std::uint8_t* keyBlock, std::span<std::uint8_t> frame,
                            std::span<std::uint8_t> area, ConnectDelivery delivery,
                            bool cipherReady = true) noexcept;

}  // namespace zunq
