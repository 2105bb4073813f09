// Log records of decoded frames, with the field names and order of `zunq decode`
// (offset, status, type, mode, mask, frame, then payload or the connect record), for
// the client's --json replies and the proxy's frame log. Key material is never shown.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include <zunq/codec.hpp>

#include "record.h"

namespace zunq_tool {

// status, type, mode and mask of a decoded message, and its frame length when known.
Record DecodedRecord(const zunq::DecodeResult& result);

// The fields of a connect request or reply as `printed` and one field per item; the
// reply's key block stays out.
void AddRequestFields(Record& record, const zunq::ConnectRequest& request);
void AddReplyFields(Record& record, const zunq::ConnectReply& reply);

// One frame that the proxy saw, read out as `zunq decode` reads it: the header's fields
// before deciphering, then what decoding it with the link's key block gave.
struct SeenFrame {
  std::uint64_t connection = 0;
  const char* direction = "";  // client>server or server>client
  std::uint64_t offset = 0;    // of the frame in its direction's byte stream
  zunq::HeaderFields header;
  bool hasHeader = false;  // 16 header bytes were at hand
  std::size_t frameBytes = 0;
};
Record FrameRecord(const SeenFrame& frame, const zunq::DecodeResult& result, std::span<const std::uint8_t> payload);
Record RefusedHeaderRecord(const SeenFrame& frame, zunq::HeaderFault fault, std::size_t skipped);

}  // namespace zunq_tool
