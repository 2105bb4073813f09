// The connect records: the payloads of MSG_CONNECT (ConnectRecord, 428 bytes) and
// MSG_CONNECT_REPLY (ConnectReplyRecord, 66 bytes), built from the host's
// '|'-separated texts and printed back for the receiving host.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "cipher/cipher_kinds.h"
#include "zunq/codec.hpp"

namespace zunq {

// The records' sizes, kConnectRequestSize and kConnectReplySize, are zunq/wire.hpp's.
inline constexpr int kRecordAreaSize = 4096;  // ZUNQ_Decode's area for a received record
inline constexpr int kReplyKeyBlockOffset = 34;


// Fills record from a "CONNECT|" text (fields 1..8), or from the defaults for any
// other text. Returns true when the defaults were written. Allocates nothing, whatever
// the text's length.
bool BuildConnectRequest(int modeWord, std::string_view text,
                         std::span<std::uint8_t, kConnectRequestSize> record) noexcept;

// Fills record from a "CONNRSP|" text (fields 1..6) and keyBlock, or from the defaults
// (DefaultKeyBlock in place of keyBlock) for any other text. Returns true when the
// defaults were written.
bool BuildConnectReply(int modeWord, std::string_view text, KeyBlockView keyBlock,
                       std::span<std::uint8_t, kConnectReplySize> record) noexcept;

// Fills record from typed items: each text cut to its item's width, numbers as given.
void BuildConnectRequest(int modeWord, const ConnectRequest& request,
                         std::span<std::uint8_t, kConnectRequestSize> record) noexcept;
void BuildConnectReply(int modeWord, const ConnectReply& reply, KeyBlockView keyBlock,
                       std::span<std::uint8_t, kConnectReplySize> record) noexcept;

// The items of a received record (zero wherever the payload did not reach).
ConnectRequest ParseConnectRequest(std::span<const std::uint8_t, kRecordAreaSize> record);
ConnectReply ParseConnectReply(std::span<const std::uint8_t, kRecordAreaSize> record);
// modeDelta + 1000: 1000..66535.
int ModeWordOfRecord(std::span<const std::uint8_t, kRecordAreaSize> record) noexcept;

// Writes the printed request "CONNECT|%s|%s|%s|%s|%s|" (at most 135 characters and a
// zero byte) to textArea and returns its length.
int PrintConnectRequest(std::span<const std::uint8_t, kRecordAreaSize> record, char* textArea) noexcept;
// As above with the printed reply "CONNECT|%c|%s|%d|" (at most 23 characters).
int PrintConnectReply(std::span<const std::uint8_t, kRecordAreaSize> record, char* textArea) noexcept;

// When textArea begins with "CONNECT|", prints the record into it and returns the
// length; otherwise empties textArea and returns 0.
int FormatConnectRequest(std::span<const std::uint8_t, kRecordAreaSize> record, char* textArea) noexcept;
int FormatConnectReply(std::span<const std::uint8_t, kRecordAreaSize> record, char* textArea) noexcept;

}  // namespace zunq
