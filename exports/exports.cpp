// The library's four exports: a thin layer over the reentrant codec.
//
// What the C interface promises and a context object does not, lives here, and only
// here: encodeLock and decodeLock, which serialise the encodes and the decodes of the
// whole process; one codec work area for each of them, used under its lock; the count
// of ZUNQ_Init and ZUNQ_Cleanup calls, which gates cipher kinds 1 to 3; and the fork
// handlers that keep a child's locks free.
#include <atomic>
#include <cstring>
#include <string_view>

#include "ZUNQEncode64.h"
#include "codec/message_codec.h"
#include "platform/fork.h"
#include "platform/lock.h"

namespace zunq {
namespace {

// Defined in one translation unit in this order: construction at load time follows it,
// destruction at unload time reverses it.
platform::Lock decodeLock;  // ZUNQ_Decode, from after the header checks to return
platform::Lock encodeLock;  // ZUNQ_Encode, the whole call
CodecWork decodeWork;       // used only under decodeLock
CodecWork encodeWork;       // used only under encodeLock

// ZUNQ_Init calls not yet matched by ZUNQ_Cleanup. The cipher tables themselves are
// immutable and always there; the count keeps the interface's rule that cipher kinds 1
// to 3 work only between the first ZUNQ_Init and the last ZUNQ_Cleanup.
std::atomic<int> initCount{0};

bool CipherReady() noexcept { return initCount.load(std::memory_order_acquire) > 0; }

// A fork while another thread holds a lock would leave the child's copy held for ever:
// the forking thread takes both (they are never held together anywhere else, so the
// order is free) and both processes release them.
void BeforeFork() {
  encodeLock.Enter();
  decodeLock.Enter();
}
void AfterFork() {
  decodeLock.Leave();
  encodeLock.Leave();
}
const bool forkHandlersRegistered = [] {
  platform::RegisterForkHandlers(BeforeFork, AfterFork, AfterFork);
  return true;
}();

constexpr bool EncodeReadsText(std::uint8_t type) noexcept { return type != MSG_EMPTY && type != MSG_EMPTY_REPLY; }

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

// The public sizes are the codec's own.
static_assert(ZUNQ_HEADER_SIZE == kHeaderSize && ZUNQ_KEY_BLOCK_SIZE == kKeyBlockSize);
static_assert(ZUNQ_TEXT_CAPACITY == kMaxDataLength + 1 && ZUNQ_MAX_PAYLOAD == kMaxDataLength);
static_assert(ZUNQ_PACKET_CAPACITY == PacketRoomForPayload(ToByte(CipherKind::Interleaved), ZUNQ_MAX_PAYLOAD));
static_assert(ZUNQ_PACKET_CAPACITY == ZUNQ_PACKET_ROOM(ZUNQ_MAX_PAYLOAD));
static_assert(ZUNQ_MAX_ACCEPTED_FRAME == kHeaderSize + kMaxStoredLength);
static_assert(ZUNQ_MAX_CLAIMED_FRAME == kHeaderSize + PaddedLength(ToByte(CipherKind::RollingKey), kMaxLengthField));
static_assert(ZUNQ_TEXT_CAPACITY == kTextCapacity && ZUNQ_PACKET_CAPACITY == kMaxPacket);
static_assert(ZUNQ_MAX_PAYLOAD == kMaxTextSize && ZUNQ_CONNECT_RECORD_SIZE == kConnectRequestSize);
// The C results are the C++ API's statuses, through its one mapping.
static_assert(ZUNQ_DECODE_NEED_HEADER == -1 && ZUNQ_DECODE_INCOMPLETE == -2 && ZUNQ_DECODE_REFUSED == -3 &&
              ZUNQ_DECODE_UNHANDLED == -4 && ZUNQ_ENCODE_FAILED == -1 && ZUNQ_ENCODE_BAD_TYPE == -2);
static_assert(ZUNQ_MAX_ACCEPTED_FRAME == kMaxAcceptedFrame && ZUNQ_MAX_CLAIMED_FRAME == kMaxClaimedFrame);

}  // namespace
}  // namespace zunq

using namespace zunq;

extern "C" {

bool ZUNQ_Init(void) {
  initCount.fetch_add(1, std::memory_order_acq_rel);
  return true;
}

bool ZUNQ_Cleanup(void) {
  int count = initCount.load(std::memory_order_acquire);
  while (count > 0 && !initCount.compare_exchange_weak(count, count - 1, std::memory_order_acq_rel)) {
  }
  return true;
}

int ZUNQ_Encode(int mode, int mask, unsigned char type, unsigned char* keyBlock,
                unsigned char* packet, const char* text) {
  platform::LockGuard guard(encodeLock);
  if (!IsSentType(type)) return ZUNQ_ENCODE_BAD_TYPE;
  if (keyBlock == nullptr || packet == nullptr || (EncodeReadsText(type) && text == nullptr))
    return ZUNQ_ENCODE_FAILED;
  const std::string_view source = EncodeReadsText(type) ? std::string_view(text) : std::string_view();
  // Exactly the room this message may touch: nothing beyond it is written.
  const std::span<std::uint8_t> area(packet, Codec::PacketRoom(mode, type, source.size()));
  const EncodeOutcome outcome = EncodeMessage(encodeWork, mode, static_cast<std::uint32_t>(mask), type,
                                              keyBlock, {source}, area, CipherReady());
  return outcome.fault == EncodeFault::None ? outcome.size : ZUNQ_ENCODE_FAILED;
}

int ZUNQ_Decode(int* modeOut, int* maskOut, unsigned char* typeOut, unsigned char* keyBlock,
                char* text, unsigned char* packet, int* length) {
  if (length == nullptr || packet == nullptr) return ZUNQ_DECODE_REFUSED;
  if (*length < ZUNQ_HEADER_SIZE) return ZUNQ_DECODE_NEED_HEADER;
  const int frameLength = static_cast<int>(FrameLength(packet));
  if (!DecodeAreasPresent(packet, frameLength, modeOut, maskOut, typeOut, keyBlock, text))
    return ZUNQ_DECODE_REFUSED;
  *maskOut = static_cast<int>(LoadLe32(packet + header_offset::kMask));
  *typeOut = packet[header_offset::kType];
  if (*length < frameLength) return ZUNQ_DECODE_INCOMPLETE;
  if (!HeaderPasses(packet)) return ZUNQ_DECODE_REFUSED;
  *length = frameLength;

  platform::LockGuard guard(decodeLock);
  const std::span<std::uint8_t> area(reinterpret_cast<std::uint8_t*>(text), text == nullptr ? 0 : ZUNQ_TEXT_CAPACITY);
  const DecodeOutcome outcome =
      DecodeMessage(decodeWork, keyBlock, {packet, static_cast<std::size_t>(frameLength)}, area,
                    ConnectDelivery::PrintedIfAsked, CipherReady());
  if (outcome.senderMode >= 0) *modeOut = outcome.senderMode;
  return ExportDecodeResult(outcome.status, static_cast<std::size_t>(outcome.length));
}

}  // extern "C"
