// The connect records: the payloads of MSG_CONNECT (ConnectRecord, 428 bytes) and
// MSG_CONNECT_REPLY (ConnectReplyRecord, 66 bytes), built from the host's
// '|'-separated texts and printed back for the receiving host.
#pragma once

#include <cstdint>
#include <span>

#include "cipher/cipher_kinds.h"

namespace zunq {

inline constexpr int kConnectRecordSize = 428;
inline constexpr int kConnectReplyRecordSize = 66;
inline constexpr int kRecordAreaSize = 4096;  // ZUNQ_Decode's area for a received record
inline constexpr int kReplyKeyBlockOffset = 34;

struct RecordBuild {
  bool built;         // false: memory for the field list could not be obtained
  bool usedDefaults;  // the text lacked its prefix; the defaults were written
};

// Fills record from a "CONNECT|" text (fields 1..8), or from the defaults for any
// other text.
RecordBuild BuildConnectRequest(int modeWord, const char* text,
                                std::span<std::uint8_t, kConnectRecordSize> record) noexcept;

// Fills record from a "CONNRSP|" text (fields 1..6) and keyBlock, or from the defaults
// (DefaultKeyBlock in place of keyBlock) for any other text.
RecordBuild BuildConnectReply(int modeWord, const char* text, KeyBlockView keyBlock,
                              std::span<std::uint8_t, kConnectReplyRecordSize> record) noexcept;

// When textArea begins with "CONNECT|", replaces it with the printed request
// "CONNECT|%s|%s|%s|%s|%s|" (at most 135 characters and a zero byte) and returns its
// length; otherwise empties textArea and returns 0.
int FormatConnectRequest(std::span<const std::uint8_t, kRecordAreaSize> record, char* textArea) noexcept;

// As above with the printed reply "CONNECT|%c|%s|%d|" (at most 23 characters).
int FormatConnectReply(std::span<const std::uint8_t, kRecordAreaSize> record, char* textArea) noexcept;

}  // namespace zunq
