// The library's four exports. They dispatch by message type and move the key block
// between its stored and working forms; every byte of a packet is produced and checked
// by the frame header, the body pipeline and the connect records.
#include <array>
#include <cstring>

#include "ZUNQEncode64.h"
#include "cipher/des.h"
#include "codec/body_pipeline.h"
#include "codec/connect_records.h"
#include "codec/key_block.h"
#include "platform/lock.h"

namespace zunq {
namespace {

// Decode text area as the interface promises it: the largest payload and its zero byte.
constexpr std::size_t kTextAreaSize = ZUNQ_TEXT_CAPACITY;

constexpr bool IsPlainType(std::uint8_t type) noexcept {
  return type == MSG_EMPTY || type == MSG_TEXT || type == MSG_EMPTY_REPLY || type == MSG_TEXT_REPLY;
}
constexpr bool IsConnectType(std::uint8_t type) noexcept {
  return type == MSG_CONNECT || type == MSG_CONNECT_REPLY;
}
constexpr bool IsSentType(std::uint8_t type) noexcept { return IsPlainType(type) || IsConnectType(type); }
constexpr bool EncodeReadsText(std::uint8_t type) noexcept {
  return type != MSG_EMPTY && type != MSG_EMPTY_REPLY;
}
// Connect replies under cipher kinds 2 and 3 hand the client the server's key block.
constexpr bool InstallsReplyKeyBlock(int modeWord) noexcept {
  return modeWord == 1002 || modeWord == 1003 || modeWord == 1258 || modeWord == 1259;
}

std::span<std::uint8_t> PacketArea(std::uint8_t* packet, std::uint8_t kind, std::size_t payloadLength) {
  return {packet, PacketRoom(kind, payloadLength)};
}

// The connect messages take the caller's bytes as they stand as their working key:
// undo the entry rotation, then fall back to the built-in block where the rules say so.
void TakeCallerBytesAsWorkingKey(std::uint8_t* keyBlock) noexcept { RotateEachByteRight(keyBlock); }

int EncodeMessage(int mode, const FrameHeader& start, std::uint8_t* keyBlock, std::uint8_t* packet,
                  const char* text) noexcept {
  FrameHeader header = start;
  const KeyBlockSpan key(keyBlock, kKeyBlockSize);
  const std::uint8_t type = header.type();
  const std::uint8_t kind = header.cipherKind();
  std::span<const std::uint8_t> payload;
  std::array<std::uint8_t, kConnectRecordSize> request;
  std::array<std::uint8_t, kConnectReplyRecordSize> reply;

  if (type == MSG_CONNECT) {
    TakeCallerBytesAsWorkingKey(keyBlock);
    const RecordBuild build = BuildConnectRequest(mode, text, request);
    if (!build.built) return ZUNQ_ENCODE_FAILED;
    if (build.usedDefaults) LoadDefaultKeyBlock(keyBlock);
    payload = request;
  } else if (type == MSG_CONNECT_REPLY) {
    TakeCallerBytesAsWorkingKey(keyBlock);
    const RecordBuild build = BuildConnectReply(mode, text, key, reply);
    if (!build.built) return ZUNQ_ENCODE_FAILED;
    if (build.usedDefaults) LoadDefaultKeyBlock(keyBlock);
    payload = reply;
  } else if (type == MSG_TEXT || type == MSG_TEXT_REPLY) {
    payload = {reinterpret_cast<const std::uint8_t*>(text), std::strlen(text)};
  }
  int total = 0;
  if (!EncodeBody(key, payload, header, PacketArea(packet, kind, payload.size()), total))
    return ZUNQ_ENCODE_FAILED;
  return total;
}

int DecodeConnect(std::uint8_t type, std::uint8_t* keyBlock, std::span<std::uint8_t> frame,
                  char* text, int* modeOut) noexcept {
  TakeCallerBytesAsWorkingKey(keyBlock);
  if (keyBlock[0] == 0) LoadDefaultKeyBlock(keyBlock);
  std::array<std::uint8_t, kRecordAreaSize> record{};
  int recordLength = 0;
  if (!DecodeBody(KeyBlockSpan(keyBlock, kKeyBlockSize), frame, record, recordLength)) {
    if (type == MSG_CONNECT_REPLY) text[0] = 0;
    return ZUNQ_DECODE_REFUSED;
  }
  const int senderMode = 1000 + LoadLe16(record.data());
  *modeOut = senderMode;
  if (type == MSG_CONNECT) return FormatConnectRequest(record, text);
  if (InstallsReplyKeyBlock(senderMode))
    std::memcpy(keyBlock, record.data() + kReplyKeyBlockOffset, kKeyBlockSize);
  return FormatConnectReply(record, text);
}

int DecodeMessage(std::uint8_t* keyBlock, std::span<std::uint8_t> frame, char* text,
                  int* modeOut) noexcept {
  const std::uint8_t type = frame[header_offset::kType];
  if (IsConnectType(type)) return DecodeConnect(type, keyBlock, frame, text, modeOut);
  if (!IsPlainType(type)) {  // 4 and 0x84: admitted by the header check, not handled
    text[0] = 0;
    return ZUNQ_DECODE_UNHANDLED;
  }
  if (frame.size() == static_cast<std::size_t>(kHeaderSize)) return 0;
  int payloadLength = 0;
  const std::span<std::uint8_t> textArea(reinterpret_cast<std::uint8_t*>(text), kTextAreaSize);
  if (!DecodeBody(KeyBlockSpan(keyBlock, kKeyBlockSize), frame, textArea, payloadLength)) {
    text[0] = 0;
    return ZUNQ_DECODE_REFUSED;
  }
  return payloadLength;
}

// The areas that decoding this header would touch, all present.
bool DecodeAreasPresent(const std::uint8_t* packet, int frameLength, const int* modeOut,
                        const int* maskOut, const unsigned char* typeOut,
                        const unsigned char* keyBlock, const char* text) noexcept {
  if (maskOut == nullptr || typeOut == nullptr || keyBlock == nullptr) return false;
  const std::uint8_t type = packet[header_offset::kType];
  if (IsConnectType(type) && modeOut == nullptr) return false;
  const bool writesText = !(IsPlainType(type) && frameLength == kHeaderSize);
  return !writesText || text != nullptr;
}

}  // namespace
}  // namespace zunq

using namespace zunq;

extern "C" {

bool ZUNQ_Init(void) {
  (void)DesInit();
  return true;
}

bool ZUNQ_Cleanup(void) {
  (void)DesCleanup();
  return true;
}

int ZUNQ_Encode(int mode, int mask, unsigned char type, unsigned char* keyBlock,
                unsigned char* packet, const char* text) {
  platform::LockGuard guard(encodeLock);
  if (!IsSentType(type)) return ZUNQ_ENCODE_BAD_TYPE;
  if (keyBlock == nullptr || packet == nullptr || (EncodeReadsText(type) && text == nullptr))
    return ZUNQ_ENCODE_FAILED;
  RotateEachByteLeft(keyBlock);
  const FrameHeader header = BuildFrameHeader(type, mode, static_cast<std::uint32_t>(mask));
  const int result = EncodeMessage(mode, header, keyBlock, packet, text);
  RotateEachByteRight(keyBlock);
  return result;
}

int ZUNQ_Decode(int* modeOut, int* maskOut, unsigned char* typeOut, unsigned char* keyBlock,
                char* text, unsigned char* packet, int* length) {
  if (length == nullptr || packet == nullptr) return ZUNQ_DECODE_REFUSED;
  if (*length < kHeaderSize) return ZUNQ_DECODE_NEED_HEADER;
  const int frameLength = FrameLength(packet);
  if (!DecodeAreasPresent(packet, frameLength, modeOut, maskOut, typeOut, keyBlock, text))
    return ZUNQ_DECODE_REFUSED;
  *maskOut = static_cast<int>(LoadLe32(packet + header_offset::kMask));
  *typeOut = packet[header_offset::kType];
  if (*length < frameLength) return ZUNQ_DECODE_INCOMPLETE;
  if (!CheckFrameHeader(packet)) return ZUNQ_DECODE_REFUSED;
  *length = frameLength;

  platform::LockGuard guard(decodeLock);
  RotateEachByteLeft(keyBlock);
  const int result = DecodeMessage(keyBlock, {packet, static_cast<std::size_t>(frameLength)}, text, modeOut);
  RotateEachByteRight(keyBlock);
  return result;
}

}  // extern "C"
