// Small helpers shared by the test groups, the one Encode and Decode call of the
// exports among them.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ZUNQEncode64.h"
#include "compress/lzo_adapter.h"

namespace zunq::test {

using Bytes = std::vector<std::uint8_t>;
using KeyBlock = std::array<unsigned char, ZUNQ_KEY_BLOCK_SIZE>;

// "03 09 00 01" or "03090001" to bytes.
inline Bytes FromHex(std::string_view hex) {
  Bytes out;
  int high = -1;
  for (const char c : hex) {
    int v;
    if (c >= '0' && c <= '9') v = c - '0';
    else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    else continue;
    if (high < 0) {
      high = v;
    } else {
      out.push_back(static_cast<std::uint8_t>(high << 4 | v));
      high = -1;
    }
  }
  return out;
}

inline std::string ToHex(const std::uint8_t* data, std::size_t size) {
  static const char digits[] = "0123456789ABCDEF";
  std::string out;
  for (std::size_t i = 0; i < size; ++i) {
    if (i) out += ' ';
    out += digits[data[i] >> 4];
    out += digits[data[i] & 15];
  }
  return out;
}
inline std::string ToHex(const Bytes& b) { return ToHex(b.data(), b.size()); }

inline Bytes BytesOf(std::string_view text) { return Bytes(text.begin(), text.end()); }

// The compressor with a work area of each thread's own, as a codec context provides it.
inline int CompressData(std::uint8_t flag, std::span<const std::uint8_t> input,
                        std::span<std::uint8_t> output) noexcept {
  thread_local const auto work = std::make_unique<CompressWork>();
  return zunq::CompressData(flag, input, output, *work);
}

// One ZUNQ_Encode call into a fresh packet area, filled with 0xCC beforehand: its
// result, and the packet cut to the bytes written (empty when the call failed).
struct Encoded {
  int result = 0;
  Bytes packet;
};

inline Encoded EncodeCall(int mode, int mask, unsigned char type, KeyBlock& key, const char* text) {
  Encoded e{0, Bytes(ZUNQ_PACKET_CAPACITY, 0xCC)};
  e.result = ZUNQ_Encode(mode, mask, type, key.data(), e.packet.data(), text);
  e.packet.resize(e.result > 0 ? static_cast<std::size_t>(e.result) : 0);
  return e;
}

// The packet alone; empty when encoding failed.
inline Bytes Encode(int mode, int mask, unsigned char type, KeyBlock& key, const char* text) {
  return EncodeCall(mode, mask, type, key, text).packet;
}
inline Bytes Encode(int mode, int mask, unsigned char type, KeyBlock& key, const std::string& text) {
  return Encode(mode, mask, type, key, text.c_str());
}

// One ZUNQ_Decode call with sentinel-filled out-parameters, over the first `available`
// bytes of stream (which kind 3 rewrites in place), into a text area of ZUNQ_TEXT_CAPACITY + 16 bytes that is
// filled with '#' and holds textIn at its start.
struct Decoded {
  int result = 0;
  int mode = -777;
  int mask = -777;
  unsigned char type = 0xEE;
  int length = 0;    // what the call left in its length argument
  std::string text;  // the text area up to its first zero
  std::vector<char> area = std::vector<char>(ZUNQ_TEXT_CAPACITY + 16, '#');
  // The bytes that the result says were decoded.
  std::string Payload() const { return std::string(area.data(), static_cast<std::size_t>(std::max(result, 0))); }
};

inline Decoded Decode(Bytes& stream, int available, KeyBlock& key, const char* textIn = "untouched") {
  Decoded d;
  std::memcpy(d.area.data(), textIn, std::strlen(textIn) + 1);
  d.length = available;
  d.result = ZUNQ_Decode(&d.mode, &d.mask, &d.type, key.data(), d.area.data(), stream.data(), &d.length);
  d.text.assign(d.area.begin(), std::find(d.area.begin(), d.area.end(), '\0'));
  return d;
}

// A whole packet.
inline Decoded Decode(Bytes& packet, KeyBlock& key, const char* textIn = "untouched") {
  return Decode(packet, static_cast<int>(packet.size()), key, textIn);
}

}  // namespace zunq::test
