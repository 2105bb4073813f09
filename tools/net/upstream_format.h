// What `zunq gateway` says to its upstream and reads back, in one of two forms.
//
// json (one JSON object per line, each ending with a line feed):
//   gateway -> upstream, first   {"event":"open","peer":"ADDR:PORT","mode":M,"request":{...}}
//   either way, each message     {"text":"..."}      the text, when it is valid UTF-8
//                                {"text_hex":"..."}  else its bytes in hex
//   either way, the end          {"event":"close"}   (the gateway adds "reason")
// The request object holds the connect request's items: user, host, module, number4,
// number5, text6, text7, text8; an item that is not valid UTF-8 goes as <name>_hex.
//
// length (each message a 4-byte big-endian length, then that many bytes):
//   gateway -> upstream, first   the open event's JSON object as one message
//   either way, each message     the text's bytes
//   the end                      closing the connection
//
// Both sides keep one fixed area: the encoder's holds whole messages until they are
// written, the decoder's holds one line or one message at most. What does not fit is
// refused, never buffered.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <zunq/codec.hpp>

// <windows.h>, which Asio includes, names a macro OpenEvent. It is included here first,
// and the macro dropped, so that every file sees the struct below under its own name.
#ifdef _WIN32
#include <winsock2.h>
#include <windows.h>
#undef OpenEvent
#endif

#include "net/untouched.h"

namespace zunq_tool {

enum class UpstreamFormat { Json, Length };

// The open event: who the client is and what it asked for.
struct OpenEvent {
  std::string peer;  // "ADDR:PORT", the client's real address
  int mode = 0;
  zunq::ConnectRequest request;
};
std::string OpenEventJson(const OpenEvent& open);

// Messages for the upstream, gathered in one fixed area until they are written.
class UpstreamEncoder {
 public:
  // The area: room for a few messages of the longest encoded form.
  static constexpr std::size_t kCapacity = 128 * 1024;
  // The longest form of one text: every byte escaped as \u00XX, and the braces.
  static constexpr std::size_t kMaxEncoded = 6 * zunq::kTextCapacity + 32;

  explicit UpstreamEncoder(UpstreamFormat format) : format_(format) { area_.reserve(kCapacity); }

  bool HasRoom() const noexcept { return kCapacity - area_.size() >= kMaxEncoded; }
  void Open(const OpenEvent& open);
  void Text(std::string_view text);
  // json: the close event with its reason; length: nothing (the close says it).
  void Close(std::string_view reason);
  std::span<const std::uint8_t> Pending() const noexcept {
    return {reinterpret_cast<const std::uint8_t*>(area_.data()), area_.size()};
  }
  void Clear() noexcept { area_.clear(); }

 private:
  void Framed(std::string_view bytes);
  const UpstreamFormat format_;
  std::string area_;
};

// Messages from the upstream, one at a time, out of one fixed area.
class UpstreamDecoder {
 public:
  static constexpr std::size_t kCapacity = 64 * 1024;  // also the longest json line

  UpstreamDecoder(UpstreamFormat format, std::size_t maxText);

  struct Item {
    enum class Kind { NeedMore, Text, Close, Bad } kind = Kind::NeedMore;
    std::string_view text;  // Text: valid until the next call
    std::string reason;     // Bad: why
  };
  // The next whole message of what has been read.
  Item Next();
  // Where the next read goes; empty only when a refused message fills the area.
  std::span<std::uint8_t> WritableArea();
  void Commit(std::size_t bytes) noexcept { used_ += bytes; }
  std::size_t Buffered() const noexcept { return used_ - start_; }

 private:
  Item NextLine();
  Item NextFramed();
  Item Parse(std::string_view line);
  Item Checked(std::string_view text);

  const UpstreamFormat format_;
  const std::size_t maxText_;
  UntouchedBytes area_ = UntouchedBytes(kCapacity);
  std::size_t start_ = 0;  // first byte not yet taken
  std::size_t used_ = 0;
  std::size_t scanned_ = 0;  // json: bytes after start_ known to hold no line feed
  std::string decoded_;      // json: the text of the last message
};

}  // namespace zunq_tool
