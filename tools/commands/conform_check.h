// The checks of `zunq conform`: one connection's two byte streams, frame by frame,
// against what the wire format says a sender writes, and against what each end's
// frames show of how it received the other's. The bytes may come from a capture or a
// live socket; the checks are the same.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zunq/codec.hpp"

namespace zunq_tool {

// A rule that a sender's frames keep: its stable name and what it asks, one line.
struct ConformRule {
  std::string_view name;
  std::string_view summary;
};
// Every rule, in the order the checks apply them.
std::span<const ConformRule> ConformRules() noexcept;

struct Deviation {
  std::string connection;  // "client-address:port server-address:port"
  bool fromClient = true;  // the sending end
  std::uint64_t frame = 0; // counted from 1 in each direction; the connect request or reply is 1
  std::uint64_t offset = 0;  // in the frame
  std::string_view rule;
  std::string expected;
  std::string found;
};

class DeviationSink {
 public:
  virtual ~DeviationSink() = default;
  virtual void Report(const Deviation& deviation) = 0;
};

// Recompression for the compression rules: LZO1X-1, as a sender compresses.
class Recompressor;

// What the checks of every link share, used from one thread: a codec and the LZO1X-1
// compressor's memory. One per run, not one per link, so that a link costs no more
// than its two frame readers.
class ConformWork {
 public:
  ConformWork();
  ~ConformWork();
  ConformWork(const ConformWork&) = delete;
  ConformWork& operator=(const ConformWork&) = delete;
  zunq::Codec& codec() noexcept { return codec_; }
  Recompressor& lzo() noexcept { return *lzo_; }

 private:
  zunq::Codec codec_;
  std::unique_ptr<Recompressor> lzo_;
};

// One connection. Feed it each direction's bytes in the order they were seen; it frames
// them, decodes each frame as its receiver does (carrying the key block in capture
// order, with its connect rotations, the default block of the default-key exchange,
// the reply's key block and the kind-1 roll) and checks it.
class LinkChecker {
 public:
  // key: the block both ends start from (stored form), or none for the default-key
  // exchange; keySource names where it came from, for the reports.
  LinkChecker(std::string connection, std::optional<zunq::KeyBlock> key, std::string keySource,
              DeviationSink& sink, ConformWork& work);
  ~LinkChecker();
  LinkChecker(const LinkChecker&) = delete;
  LinkChecker& operator=(const LinkChecker&) = delete;

  void Data(bool fromClient, std::span<const std::uint8_t> bytes);
  // The capture misses segments of the link: what follows a gap cannot be framed (and
  // End then says nothing of the frames the gap cut).
  void Lost();
  // The end of both streams: what is left short of a frame is reported.
  void End();

  std::uint64_t frames(bool fromClient) const noexcept { return ends_[fromClient ? 0 : 1].frames; }
  std::uint64_t deviations() const noexcept { return deviations_; }
  const std::string& connection() const noexcept { return connection_; }

 private:
  struct EndState {
    zunq::FrameReader reader;
    std::uint64_t frames = 0;
    int modeWord = 0;  // from its connect record, else its first header; 0 until then
    bool modeFromRecord = false;
    bool resyncing = false;  // skipping to the next header that passes
  };
  // How the block changed at the last frame that changed it: a connect record's
  // rotation, that and the kind-1 roll, the kind-1 roll of a text, or the reply's block
  // taken over.
  enum class KeyChange { None, Connect, ConnectRoll, Roll, Handover };
  struct Frame;

  void Drain(bool fromClient);
  void Check(bool fromClient, std::span<const std::uint8_t> bytes);
  void RefusedHeader(bool fromClient);
  void Report(const Frame& frame, std::string_view rule, std::uint64_t offset, std::string expected,
              std::string found);
  void CheckHeader(const Frame& frame);
  void CheckOrder(const Frame& frame);
  void CheckMode(const Frame& frame);
  void CheckLengths(const Frame& frame);
  void CheckKind3Form(const Frame& frame);
  bool DecodeBody(Frame& frame);
  bool DecodeUnderKeyBefore(Frame& frame);
  void TakeKeyChange(const Frame& frame, const zunq::KeyBlock& changed, int recordMode);
  bool ReportRefusal(const Frame& frame, const zunq::Inspection& seen);
  void ReportRecordSize(const Frame& frame, std::string found);
  void CheckBody(Frame& frame);
  void CheckPadding(const Frame& frame, const zunq::KeyBlock& key);
  void CheckCompression(Frame& frame);
  void CheckNextKey(const Frame& frame);
  void CheckRequest(const Frame& frame);
  void CheckReply(const Frame& frame);
  int ModeOf(const Frame& frame) const;

  std::string connection_;
  std::string keySource_;
  bool sharedKey_ = false;
  DeviationSink& sink_;
  zunq::Codec& codec_;
  Recompressor* lzo_;
  EndState ends_[2];
  zunq::KeyBlock key_{};
  zunq::KeyBlock keyBefore_{};  // the block before the last change, and how it changed
  KeyChange lastChange_ = KeyChange::None;
  bool keyLost_ = false;
  bool lost_ = false;     // the capture has a gap that reassembly cannot fill  // nothing enciphered can be read on this link
  bool requestDone_ = false, replyDone_ = false;
  std::uint64_t deviations_ = 0;
  std::uint64_t unreadable_ = 0;
};

}  // namespace zunq_tool
