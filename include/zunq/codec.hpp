// ZUNQEncode64 C++ API: reentrant codec contexts, stream framing and connections.
//
// The packets are exactly those of the C exports in ZUNQEncode64.h, byte for byte; the
// difference is where the state lives. A Codec owns every work area that one encode or
// decode needs and shares nothing mutable with any other object, so N threads with N
// codecs run in parallel. The cipher tables are immutable and ready at first use: no
// initialisation call is needed.
//
// Thread safety:
//   Codec        one thread at a time per object; any number of objects in parallel.
//   FrameReader  one thread at a time per object (one per stream).
//   Connection   one thread at a time per object (one per link).
//   KeyBlock     never in two calls at once.
//   free functions  any thread, any time.
//
// Protection: the cipher is single DES without its initial and final permutations and
// the checksums are CRC-16. The format gives no message authentication; treat it as
// obfuscation plus error detection, not as a secure channel.
//
// Misuse: every result is [[nodiscard]]. A moved-from Codec, FrameReader or Connection
// holds nothing: every call that reports a Status answers Status::MovedFrom, and the
// others take, give and touch nothing. Areas that share bytes (a text and the packet,
// a text or payload and the received bytes, a text and a reader's own buffer) are
// refused with Status::Overlapping before anything is read or written.
#pragma once

// Below C++20 the one error below is all a compiler says: the rest is left out, so
// that no error about std::span hides it.
#if (defined(_MSVC_LANG) ? _MSVC_LANG : __cplusplus) < 202002L
#error "the ZUNQEncode64 C++ API needs C++20 or later (-std=c++20, /std:c++20); C callers include ZUNQEncode64.h"
#else

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "zunq/wire.hpp"

namespace zunq {

// A connection's key block. Working form: the bytes as the cipher and the connect reply
// record use them. Stored form: each byte of the working form rotated right by one bit,
// as the host keeps it between calls and as every call here takes it. The two are
// distinct types: one becomes the other only through ToWorkingForm and ToStoredForm,
// or explicitly from raw bytes, and the two never compare equal by accident.
using KeyBytes = std::array<std::uint8_t, 32>;

// Braces make one from bytes: StoredKeyBlock{bytes}, KeyBlock{0x5A}.
struct StoredKeyBlock : KeyBytes {};
struct WorkingKeyBlock : KeyBytes {};
bool operator==(const StoredKeyBlock&, const WorkingKeyBlock&) = delete;
bool operator==(const WorkingKeyBlock&, const StoredKeyBlock&) = delete;

// The form that the calls take and change.
using KeyBlock = StoredKeyBlock;

// The built-in key block of the default-key exchange (a build setting), working form.
[[nodiscard]] const WorkingKeyBlock& DefaultKeyBlock() noexcept;
// Stored form <-> working form.
[[nodiscard]] WorkingKeyBlock ToWorkingForm(const StoredKeyBlock& stored) noexcept;
[[nodiscard]] StoredKeyBlock ToStoredForm(const WorkingKeyBlock& working) noexcept;

// The connect request's items (ConnectRecord, kConnectRequestSize bytes). Texts longer than their item
// are cut to it: text1 and text2 30 characters, moduleName 20, text6 22, text7 and
// text8 20.
struct ConnectRequest {
  std::string text1;
  std::string text2;
  std::string moduleName;
  std::int32_t number4 = 0;
  std::int32_t number5 = 0;
  std::string text6;
  std::string text7;
  std::string text8;
  int modeWord = 0;  // decoded: the sender's ModeWord (modeDelta + 1000)

  bool operator==(const ConnectRequest&) const = default;
};

// The connect reply's items (ConnectReplyRecord, kConnectReplySize bytes). text3 holds up to 2
// characters, text4 to text6 up to 8.
struct ConnectReply {
  std::uint8_t number1 = 0;
  char letter2 = ' ';
  std::string text3;
  std::string text4;
  std::string text5;
  std::string text6;
  WorkingKeyBlock keyBlock{};  // working form, as the record carries it
  int modeWord = 0;     // decoded: the sender's ModeWord

  bool operator==(const ConnectReply&) const = default;
};

// The record's items from a received payload (shorter payloads read as zero-filled).
[[nodiscard]] ConnectRequest ParseConnectRequest(std::span<const std::uint8_t> record);
[[nodiscard]] ConnectReply ParseConnectReply(std::span<const std::uint8_t> record);
// The printed forms "CONNECT|%s|%s|%s|%s|%s|" and "CONNECT|%c|%s|%d|".
[[nodiscard]] std::string PrintConnectRequest(const ConnectRequest& request);
[[nodiscard]] std::string PrintConnectReply(const ConnectReply& reply);

struct [[nodiscard]] EncodeResult {
  Status status;
  std::size_t size;  // packet bytes written (Ok only)
};

struct [[nodiscard]] DecodeResult {
  Status status;
  std::size_t consumed;  // the frame length once the header has passed, else 0
  std::size_t textSize;  // bytes delivered to the text area, without the zero byte
  int modeWord;          // connect messages: the sender's ModeWord; others: the header's
  std::uint32_t mask;    // from the header, once 16 bytes are there
  std::uint8_t type;     // from the header, once 16 bytes are there
  // BodyRefused, and OutOfStep where a refused body parted the link: why the body was
  // refused. HeaderRefused: the rule that failed.
  BodyFault bodyFault = BodyFault::None;
  HeaderFault headerFault = HeaderFault::None;
};

// What ZUNQ_Encode and ZUNQ_Decode return for the same call, for hosts and tools that
// report in the C interface's terms; the exports return exactly these. Encode: the
// packet size, -2 for BadType, else -1. Decode: the delivered length (for connect
// messages, the printed text's), -1 NeedHeader, -2 Incomplete, -4 Unhandled, else -3.
[[nodiscard]] int ExportResult(const EncodeResult& result) noexcept;
[[nodiscard]] int ExportResult(const DecodeResult& result) noexcept;
[[nodiscard]] int ExportDecodeResult(Status status, std::size_t delivered = 0) noexcept;

// A frame decoded for a look at it: the receiver's result and key changes, without
// touching the frame. Views into the codec's own memory, valid until its next call.
struct [[nodiscard]] Inspection {
  DecodeResult result{};
  // The body as the receiver checks it: deciphered under kinds 1-3 (checksum, then the
  // data as stored), as it arrived otherwise. Empty when the frame has no body or its
  // body could not be deciphered (its lengths or kind-3 prefix refused).
  std::span<const std::uint8_t> plainBody;
  bool checksumKnown = false;  // plainBody holds the checksum and every byte it covers
  std::uint16_t storedChecksum = 0;
  std::uint16_t computedChecksum = 0;
  // Ok: what the frame delivers, the text or the raw connect record.
  std::span<const std::uint8_t> payload;
};

// One message of Codec::EncodeBatch: Encode's arguments, and its result.
struct EncodeJob {
  int modeWord = 0;
  std::uint32_t mask = 0;
  std::uint8_t type = kMsgText;
  KeyBlock* key = nullptr;  // the link's key block, stored form
  std::string_view text;
  std::span<std::uint8_t> packet;
  EncodeResult result{Status::Ok, 0};  // set by EncodeBatch
};

namespace detail {
struct FrameAccess;
}  // namespace detail

// A whole frame whose header has passed the receiver's check. Only a FrameReader makes
// one (NextFrame, and Connection::ForBatch through it), and Codec and Connection take it
// without checking the header again: a header is checked once on its way in. It views
// the frame where the reader holds it, valid until the reader's next WritableArea or
// Append, and its bytes must not be written in between (a decode deciphers them in
// place). A default one holds no frame; decoding it answers NeedHeader.
class CheckedFrame {
 public:
  CheckedFrame() = default;

  [[nodiscard]] std::span<const std::uint8_t> bytes() const noexcept { return bytes_; }
  [[nodiscard]] const std::uint8_t* data() const noexcept { return bytes_.data(); }
  [[nodiscard]] std::size_t size() const noexcept { return bytes_.size(); }
  [[nodiscard]] bool empty() const noexcept { return bytes_.empty(); }
  [[nodiscard]] const std::uint8_t* begin() const noexcept { return bytes_.data(); }
  [[nodiscard]] const std::uint8_t* end() const noexcept { return bytes_.data() + bytes_.size(); }
  [[nodiscard]] std::uint8_t operator[](std::size_t i) const noexcept { return bytes_[i]; }
  // Header byte 0 (0 for no frame).
  [[nodiscard]] std::uint8_t type() const noexcept { return bytes_.empty() ? 0 : bytes_[0]; }

 private:
  friend struct detail::FrameAccess;
  explicit CheckedFrame(std::span<std::uint8_t> bytes) noexcept : bytes_(bytes) {}
  std::span<std::uint8_t> bytes_;
};

// One received stream of Codec::DecodeBatch: Decode's arguments, and its result.
struct DecodeJob {
  KeyBlock* key = nullptr;  // the link's key block, stored form
  // The received bytes, framed and checked by the batch as by Decode.
  std::span<std::uint8_t> received;
  // Set by Connection::ForBatch, or from FrameReader::NextFrame: the frame to decode,
  // its header already checked. DecodeBatch then decodes it in place of received and
  // does not check it again; received, where set (ForBatch sets the reader's pending
  // bytes), is then only what text must not overlap.
  CheckedFrame frame;
  std::span<char> text;
  DecodeResult result{};  // set by DecodeBatch
};

namespace detail {
struct CodecWork;
struct CodecWorkDeleter {
  void operator()(CodecWork* work) const noexcept;
};
}  // namespace detail

// A codec context: the compressor's dictionary, the scratch and decode areas, and a
// random pool of its own. Make one per thread. Encode and Decode allocate nothing.
class Codec {
 public:
  Codec();  // throws std::bad_alloc when its work memory cannot be had
  // The moved-from codec holds no memory: its calls answer Status::MovedFrom.
  Codec(Codec&&) noexcept = default;
  Codec& operator=(Codec&&) noexcept = default;
  Codec(const Codec&) = delete;
  Codec& operator=(const Codec&) = delete;
  ~Codec() = default;

  // Packet bytes that Encode needs for this message (its exact upper bound).
  [[nodiscard]] static std::size_t PacketRoom(int modeWord, std::uint8_t type, std::size_t textSize) noexcept;
  // Text area bytes that Decode (and DecodeBatch) need for the frame at the front of
  // received, as its header tells them: the exact lower bound, at most kTextCapacity.
  // 0 when no whole, accepted header is there (Decode then needs no area).
  [[nodiscard]] static std::size_t TextRoom(std::span<const std::uint8_t> received) noexcept;
  // The same for a checked frame, without a second look at its header's rules.
  [[nodiscard]] static std::size_t TextRoom(const CheckedFrame& frame) noexcept;

  // The packet ZUNQ_Encode makes from the same arguments: text is the payload for the
  // text types, the "CONNECT|..." or "CONNRSP|..." text for the connect types, and not
  // read for the empty types. key changes as under ZUNQ_Encode. Results: Ok; BadType;
  // TooLong for a message that no receiver accepts (2 + key prefix + payload > 8192);
  // AreaTooSmall when packet is shorter than PacketRoom (nothing written anywhere);
  // Overlapping when text and packet share bytes; NoRandom; MovedFrom. BadModeWord
  // for a ModeWord that no receiver accepts (IsAcceptedModeWord), with nothing written
  // and key unchanged: there alone ZUNQ_Encode, which takes any ModeWord, differs.
  EncodeResult Encode(int modeWord, std::uint32_t mask, std::uint8_t type, KeyBlock& key,
                      std::string_view text, std::span<std::uint8_t> packet) noexcept;
  // As Encode, but any ModeWord is taken, as ZUNQ_Encode takes it (its low bits go into
  // the header and a connect record): for test packets that receivers are meant to
  // refuse. Never BadModeWord; every other result as from Encode.
  EncodeResult EncodeAnyModeWord(int modeWord, std::uint32_t mask, std::uint8_t type, KeyBlock& key,
                                 std::string_view text, std::span<std::uint8_t> packet) noexcept;

  // Connect messages from typed items. The working key of the message is key as it
  // stands (connect messages take the stored bytes as their working key, as the
  // exports do); key changes as under ZUNQ_Encode. The reply carries key itself.
  // BadModeWord as from Encode.
  EncodeResult EncodeConnect(int modeWord, std::uint32_t mask, const ConnectRequest& request,
                             KeyBlock& key, std::span<std::uint8_t> packet) noexcept;
  EncodeResult EncodeConnectReply(int modeWord, std::uint32_t mask, const ConnectReply& reply,
                                  KeyBlock& key, std::span<std::uint8_t> packet) noexcept;

  // Frames and decodes the front of received as ZUNQ_Decode does (deciphering it in
  // place). The text area receives the payload and a zero byte, or for connect
  // messages the printed connect text. An empty message (the empty types, or a text
  // of length 0: textSize 0) writes nothing there: the area keeps what it held, so go
  // by textSize. AreaTooSmall when text cannot hold what this
  // header would deliver: nothing deciphered or consumed, key unchanged. Overlapping
  // when text and received share bytes, with nothing touched.
  DecodeResult Decode(KeyBlock& key, std::span<std::uint8_t> received,
                      std::span<char> text) noexcept;

  // As Decode, but a connect message delivers its raw record (for ParseConnectRequest
  // and ParseConnectReply) instead of the printed text, with the same key changes.
  DecodeResult DecodePayload(KeyBlock& key, std::span<std::uint8_t> received,
                             std::span<std::uint8_t> payload) noexcept;

  // Decode and DecodePayload of a frame that a FrameReader checked: the same results and
  // key changes, without checking the header again (never HeaderRefused, NeedHeader or
  // Incomplete, but NeedHeader for a CheckedFrame that holds none).
  DecodeResult Decode(KeyBlock& key, const CheckedFrame& frame, std::span<char> text) noexcept;
  DecodeResult DecodePayload(KeyBlock& key, const CheckedFrame& frame,
                             std::span<std::uint8_t> payload) noexcept;

  // As DecodePayload with the same key changes, on a copy of frame in the codec's own
  // memory: the frame stays as it is, and the result says what the receiver saw.
  Inspection Inspect(KeyBlock& key, std::span<const std::uint8_t> frame) noexcept;

  // Many messages at once: every job gets exactly the bytes, result and key block
  // change that Encode / Decode would give it, the calls made one by one in the order of
  // the jobs. The blocks of all enciphered text messages go through the cipher together,
  // each under its own link's key (a bitsliced batch where there are enough of them),
  // which makes short messages of many links much cheaper than one by one. A refused
  // job changes no other job. Allocates nothing.
  //   - A key block belongs in one job of a batch. A job whose key block an earlier job
  //     of the batch already names runs after every job before it (the batch is cut
  //     there), so the results still equal those of the calls one by one; only the
  //     sharing is lost. Several messages of one kind-1 link thus run in turn.
  //   - A job without a key block gets AreaTooSmall and changes nothing; a job whose
  //     own areas overlap gets Overlapping, as from Encode / Decode.
  //   - The areas of different jobs (packets, received bytes, texts, key blocks) must
  //     not overlap.
  void EncodeBatch(std::span<EncodeJob> jobs) noexcept;
  void DecodeBatch(std::span<DecodeJob> jobs) noexcept;

 private:
  std::unique_ptr<detail::CodecWork, detail::CodecWorkDeleter> work_;
  std::unique_ptr<std::uint8_t[]> inspectArea_;
};

// One stream's receive side. Append what the socket gave; take whole frames, or
// decoded messages through a Codec, one by one. Its buffer holds at most two of the
// largest frames a header may pass, and a header is checked as soon as its 16 bytes
// are there, so nothing grows with what a peer claims.
class FrameReader {
 public:
  static constexpr std::size_t kCapacity = 2 * kMaxAcceptedFrame;

  FrameReader();
  // The moved-from reader holds no buffer: NextFrame and the decodes answer
  // Status::MovedFrom, WritableArea and pending are empty, and Append, Commit and
  // Resync take nothing.
  FrameReader(FrameReader&& other) noexcept;
  FrameReader& operator=(FrameReader&& other) noexcept;

  // Free room at the end of the buffer, for a socket to read straight into; then
  // Commit the bytes written there. Empty while the buffer is full of whole frames.
  // The area stays valid, and Commit counts the bytes in it, whatever is taken from the
  // reader in between (NextFrame, Decode, DecodePayload, Resync): taking frames never
  // moves the buffer. Only the next WritableArea or Append may move it, so commit an
  // area before asking for another.
  [[nodiscard]] std::span<std::uint8_t> WritableArea() noexcept;
  void Commit(std::size_t bytes) noexcept;
  // Copies as many of bytes as fit; returns how many were taken. Take frames and
  // append the rest.
  [[nodiscard]] std::size_t Append(std::span<const std::uint8_t> bytes) noexcept;

  struct [[nodiscard]] Frame {
    Status status;  // Ok, NeedHeader, Incomplete, HeaderRefused or MovedFrom
    CheckedFrame bytes;  // Ok: the whole frame, for Codec::Decode; see CheckedFrame
    HeaderFault headerFault = HeaderFault::None;
  };
  // The next whole frame, its header checked. After HeaderRefused the stream cannot be
  // framed any further: every later call says so again. Each header is checked once,
  // however often a call finds its frame still incomplete.
  Frame NextFrame() noexcept;

  // The next message through codec: Ok, BodyRefused and Unhandled consume the frame;
  // NeedHeader and Incomplete mean wait for more; HeaderRefused means broken for good.
  // Overlapping when the area shares bytes with the reader's buffer.
  DecodeResult Decode(Codec& codec, KeyBlock& key, std::span<char> text) noexcept;
  DecodeResult DecodePayload(Codec& codec, KeyBlock& key, std::span<std::uint8_t> payload) noexcept;

  // The bytes received and not yet taken, for a look at the next header.
  [[nodiscard]] std::span<const std::uint8_t> pending() const noexcept {
    return buffer_ ? std::span<const std::uint8_t>(buffer_.get() + begin_, end_ - begin_) : std::span<const std::uint8_t>();
  }
  [[nodiscard]] std::size_t buffered() const noexcept { return end_ - begin_; }
  // After HeaderRefused, until Resync: the stream cannot be framed any further.
  [[nodiscard]] bool broken() const noexcept { return refusal_ != HeaderFault::None; }
  // broken(): the 16 header bytes that the check refused, at the front of pending().
  [[nodiscard]] std::span<const std::uint8_t> refusedHeader() const noexcept {
    return broken() ? pending().first(kHeaderSize) : std::span<const std::uint8_t>();
  }
  // For Codec::DecodeBatch: the bytes of pending(), to be decoded in place as a
  // DecodeJob's received bytes (valid until the next WritableArea or Append); then Take
  // the bytes that the job consumed.
  [[nodiscard]] std::span<std::uint8_t> ReceivedArea() noexcept { return PendingArea(); }
  void Take(std::size_t bytes) noexcept { Consume(bytes < buffered() ? bytes : buffered()); }
  // Skips to the next offset whose 16 bytes pass the header check (or keeps the last
  // 15 bytes when none does) and clears broken(). Returns the bytes skipped.
  std::size_t Resync() noexcept;

 private:
  friend class Connection;
  // pending(), writable: frames are decoded where they lie.
  std::span<std::uint8_t> PendingArea() noexcept;
  // The frame at the front, left there: NextFrame without taking it. Its header is
  // checked on the first call that finds its 16 bytes, and the verdict kept until the
  // frame is taken.
  Frame Front() noexcept;
  bool Overlaps(const void* area, std::size_t size) const noexcept;
  void Consume(std::size_t bytes) noexcept;
  void Compact() noexcept;
  template <typename Area, typename Run>
  DecodeResult DecodeNext(Area area, Run run) noexcept;

  std::unique_ptr<std::uint8_t[]> buffer_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  std::size_t checkedLength_ = 0;  // the front frame's length once its header passed, else 0
  HeaderFault refusal_ = HeaderFault::None;  // broken(): the rule the front header broke
};

enum class Role { Client, Server };

// One end of one link. It holds the key block, the ModeWord and the role, builds the
// connect request and reply from typed items, and runs the exchange only in the two
// flows that keep both ends in step:
//   - shared key: both ends start from the same key block (first byte not zero);
//   - default key: the client starts from the built-in default block, the server from
//     a zero block.
// Text messages go both ways after the exchange; each one must be decoded by the other
// end before the next is sent the other way (cipher kind 1 rolls one key for both
// directions). A body refused under cipher kind 1 leaves the ends apart for good:
// Receive reports OutOfStep, and so does every later call. Under a ModeWord that no
// receiver accepts (IsAcceptedModeWord) every send answers BadModeWord.
class Connection {
 public:
  enum class State { Opening, Open, Parted };

  // The moved-from connection holds no key (its block is wiped) and is Parted: every
  // call answers Status::MovedFrom.
  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = default;
  Connection& operator=(const Connection&) = default;
  ~Connection() = default;

  // Default-key exchange.
  static Connection Client(int modeWord);
  static Connection Server(int modeWord);
  // Shared key (stored form). A block whose first byte is zero cannot be shared: the
  // server would take the default block in its place. Such a connection starts Parted.
  static Connection Client(int modeWord, const KeyBlock& shared);
  static Connection Server(int modeWord, const KeyBlock& shared);

  [[nodiscard]] Role role() const noexcept { return role_; }
  [[nodiscard]] int modeWord() const noexcept { return modeWord_; }
  [[nodiscard]] State state() const noexcept { return state_; }
  [[nodiscard]] const KeyBlock& keyBlock() const noexcept { return key_; }

  // Client, Opening: the connect request under the connection's ModeWord.
  EncodeResult SendRequest(Codec& codec, const ConnectRequest& request,
                           std::span<std::uint8_t> packet, std::uint32_t mask = 0) noexcept;
  // Server, after Receive delivered the request: the reply; the connection is Open.
  EncodeResult SendReply(Codec& codec, const ConnectReply& reply, std::span<std::uint8_t> packet,
                         std::uint32_t mask = 0) noexcept;
  // Open: a text message (MSG_TEXT from a client, MSG_TEXT_REPLY from a server). An
  // empty text goes as the header-only packet.
  EncodeResult Send(Codec& codec, std::string_view text, std::span<std::uint8_t> packet,
                    std::uint32_t mask = 0) noexcept;
  [[nodiscard]] static std::size_t PacketRoom(int modeWord, std::size_t textSize) noexcept;

  struct [[nodiscard]] Received {
    DecodeResult result{};
    // A connect message's record as it arrived (result.status Ok and result.type
    // MSG_CONNECT or MSG_CONNECT_REPLY), for the two accessors below.
    std::array<std::uint8_t, kConnectRequestSize> record{};
    std::size_t recordSize = 0;
    // Server: the request's items; client: the reply's. Parsed on each call.
    [[nodiscard]] ConnectRequest request() const { return ParseConnectRequest(std::span(record).first(recordSize)); }
    [[nodiscard]] ConnectReply reply() const { return ParseConnectReply(std::span(record).first(recordSize)); }
  };
  // The next message from reader. Text messages land in text. Status: Ok; NeedHeader
  // or Incomplete (wait); HeaderRefused (stream broken, headerFault says why);
  // BodyRefused (message lost, link still in step, bodyFault says why); OutOfStep (link
  // dead; when a refused body parted it, bodyFault still says why); WrongState (a
  // message that does not belong here, consumed); AreaTooSmall; Overlapping; MovedFrom.
  // Allocates nothing.
  Received Receive(Codec& codec, FrameReader& reader, std::span<char> text) noexcept;

  // Many links in one Codec::DecodeBatch / EncodeBatch. ForBatch names the next frame
  // of reader as job (job.frame, checked) when Receive would simply decode it (an open
  // link and a whole frame of a text, empty or unhandled type); false when Receive must
  // take the frame (or the wait, the broken stream, the parted link). After the batch,
  // FromBatch gives what Receive would have given and takes the frame from reader; a
  // link is named by one job of a batch at most, and nothing may touch reader in between.
  [[nodiscard]] bool ForBatch(FrameReader& reader, std::span<char> text, DecodeJob& job) noexcept;
  DecodeResult FromBatch(FrameReader& reader, const DecodeJob& job) noexcept;
  // A text message as a job of EncodeBatch when Send would encode it; otherwise false,
  // with Send's result in job.result.
  [[nodiscard]] bool ForBatch(std::string_view text, std::span<std::uint8_t> packet, EncodeJob& job,
                              std::uint32_t mask = 0) noexcept;

 private:
  Connection(Role role, int modeWord, const KeyBlock& key, State state) noexcept
      : role_(role), modeWord_(modeWord), key_(key), state_(state) {}
  bool Expects(std::uint8_t type) const noexcept;
  Received Decoded(Codec& codec, FrameReader& reader, std::span<char> text, std::uint8_t type) noexcept;

  Role role_;
  int modeWord_;
  KeyBlock key_;
  State state_;
  bool requestSeen_ = false;
  bool movedFrom_ = false;
};

}  // namespace zunq

#endif  // C++20
