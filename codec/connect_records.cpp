// The connect records, byte by byte. Numbers are little-endian; a text item is a
// fixed-width area holding the text from its first byte, zeros behind it.
//
// ConnectRecord, payload of MSG_CONNECT (428 bytes), from "CONNECT|f1|f2|...|f8". A
// field as wide as its text item, or wider, fills the item with no zero byte in it.
//    0   2  modeDelta   ModeWord - 1000, low 16 bits
//    2  30  text1       field 1
//   32  30  text2       field 2
//   62  20  moduleName  field 3
//   82   4  number4     field 4, signed 32-bit
//   86   4  number5     field 5, signed 32-bit
//   90  22  text6       field 6
//  112  20  text7       field 7
//  132  20  text8       field 8
//  152 276  reserved, zero
//
// ConnectReplyRecord, payload of MSG_CONNECT_REPLY (66 bytes), from "CONNRSP|f1|...|f6":
//    0   2  modeDelta   ModeWord - 1000, low 16 bits
//    2   1  number1     field 1, low 8 bits
//    3   1  letter2     first character of field 2
//    4   3  text3       field 3, up to 2 characters, then a zero byte
//    7   9  text4       field 4, up to 8 characters, then a zero byte
//   16   9  text5       field 5, up to 8 characters, then a zero byte
//   25   9  text6       field 6, up to 8 characters, then a zero byte
//   34  32  keyBlock    the key block for the messages that follow, working form
#include "codec/connect_records.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <string_view>

#include "common/byte_order.h"
#include "fields/cslist.h"
#include "zunq/codec.hpp"
#include "zunq_settings.h"

namespace zunq {
namespace {

constexpr std::string_view kRequestPrefix = "CONNECT|";
constexpr std::string_view kReplyPrefix = "CONNRSP|";
// The decode text area asks for the printed record by beginning with this.
constexpr std::string_view kPrintedPrefix = "CONNECT|";
constexpr char kDelimiter = '|';

// A text item: the CSList field it is filled from, where it lies and how many
// characters it takes.
struct TextItem {
  int field;
  int offset;
  int characters;
};

constexpr int kModeDeltaOffset = 0;

constexpr TextItem kText1{1, 2, 30};
constexpr TextItem kText2{2, 32, 30};
constexpr TextItem kModuleName{3, 62, 20};
constexpr TextItem kText6{6, 90, 22};
constexpr TextItem kText7{7, 112, 20};
constexpr TextItem kText8{8, 132, 20};
constexpr int kReservedSize = 276;  // bytes 152..427
static_assert(kText8.offset + kText8.characters + kReservedSize == kConnectRequestSize);
constexpr TextItem kRequestTexts[] = {kText1, kText2, kModuleName, kText6, kText7, kText8};
// The items of the printed request "CONNECT|%s|%s|%s|%s|%s|", in order.
constexpr TextItem kPrintedRequestItems[] = {kText1, kText2, kModuleName, kText6, kText7};
constexpr int kNumber4Field = 4, kNumber4Offset = 82;
constexpr int kNumber5Field = 5, kNumber5Offset = 86;

constexpr int kNumber1Field = 1, kNumber1Offset = 2;
constexpr int kLetter2Field = 2, kLetter2Offset = 3;
constexpr TextItem kReplyText3{3, 4, 2};
constexpr TextItem kReplyText4{4, 7, 8};
constexpr TextItem kReplyText5{5, 16, 8};
constexpr TextItem kReplyText6{6, 25, 8};
static_assert(kReplyText6.offset + kReplyText6.characters + 1 == kReplyKeyBlockOffset);
static_assert(kReplyKeyBlockOffset + kKeyBlockSize == kConnectReplySize);
constexpr TextItem kReplyTexts[] = {kReplyText3, kReplyText4, kReplyText5, kReplyText6};

// The reply record of a text without "CONNRSP|" (its keyBlock is DefaultKeyBlock).
constexpr std::uint8_t kDefaultNumber1 = 6;
constexpr char kDefaultLetter2 = '*';
constexpr std::string_view kDefaultReplyText3 = "QW";
constexpr std::string_view kDefaultReplyText4 = "00000000";
// Printed in place of a zero letter2.
constexpr char kPrintedZeroLetter = 'A';

// Characters of text up to its first zero byte, at most limit of them.
std::size_t BoundedLength(const char* text, int limit) noexcept {
  std::size_t n = 0;
  while (n < static_cast<std::size_t>(limit) && text[n] != 0) ++n;
  return n;
}

bool BeginsWith(const char* text, std::string_view prefix) noexcept {
  return std::strncmp(text, prefix.data(), prefix.size()) == 0;
}

void StoreModeDelta(std::span<std::uint8_t> record, int modeWord) noexcept {
  // Unsigned arithmetic: 999 gives FF FF, and no ModeWord overflows.
  const std::uint32_t delta = static_cast<std::uint32_t>(modeWord) - static_cast<std::uint32_t>(ModeWord::kBase);
  StoreLe16(record.data() + kModeDeltaOffset, static_cast<std::uint16_t>(delta));
}

void StoreText(std::span<std::uint8_t> record, const TextItem& item, std::string_view text) noexcept {
  const std::size_t n = std::min(text.size(), static_cast<std::size_t>(item.characters));
  std::memcpy(record.data() + item.offset, text.data(), n);
}

// Fields 0..8 of a '|'-separated text, cut and numbered as the field list has them
// (FieldCursor): an empty field and a field beyond the last read as a single space.
// They point into the text, so a text of any length costs no memory.
class Fields {
 public:
  explicit Fields(std::string_view text) noexcept {
    FieldCursor cursor(text, kDelimiter);
    std::string_view field;
    for (std::string_view& slot : fields_)
      if (cursor.Next(field) && !field.empty()) slot = field;
  }
  std::string_view operator[](int index) const noexcept { return fields_[static_cast<std::size_t>(index)]; }

 private:
  static constexpr std::string_view kSpace = " ";
  static constexpr int kFieldsRead = 9;  // the request's fields 1..8 and the word in front
  std::array<std::string_view, kFieldsRead> fields_{kSpace, kSpace, kSpace, kSpace, kSpace,
                                                    kSpace, kSpace, kSpace, kSpace};
};

void StoreField(std::span<std::uint8_t> record, const TextItem& item, const Fields& fields) noexcept {
  StoreText(record, item, fields[item.field]);
}

// White space as the C library's isspace has it in the "C" locale.
constexpr bool IsCSpace(char c) noexcept {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}
constexpr bool IsDigit(char c) noexcept { return c >= '0' && c <= '9'; }

// Leading white space, an optional sign, then decimal digits up to the first other
// character; no digits give 0, and values beyond the signed 32-bit range are clamped.
std::int32_t ConnectNumber(std::string_view text) noexcept {
  std::size_t i = 0;
  while (i < text.size() && IsCSpace(text[i])) ++i;
  const bool negative = i < text.size() && text[i] == '-';
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  const std::int64_t limit = negative ? 2147483648LL : 2147483647LL;
  std::int64_t magnitude = 0;
  for (; i < text.size() && IsDigit(text[i]); ++i) magnitude = std::min(magnitude * 10 + (text[i] - '0'), limit);
  return static_cast<std::int32_t>(negative ? -magnitude : magnitude);
}

void StoreNumber(std::span<std::uint8_t> record, int offset, std::string_view field) noexcept {
  StoreLe32(record.data() + offset, static_cast<std::uint32_t>(ConnectNumber(field)));
}

void FillRequest(std::span<std::uint8_t> record, const Fields& fields) noexcept {
  for (const TextItem& item : kRequestTexts) StoreField(record, item, fields);
  StoreNumber(record, kNumber4Offset, fields[kNumber4Field]);
  StoreNumber(record, kNumber5Offset, fields[kNumber5Field]);
}

void FillRequestDefaults(std::span<std::uint8_t> record) noexcept {
  StoreText(record, kModuleName, settings::kDefaultModuleName);
  StoreLe32(record.data() + kNumber4Offset, static_cast<std::uint32_t>(settings::kDefaultConnectNumber4));
  StoreLe32(record.data() + kNumber5Offset, static_cast<std::uint32_t>(settings::kDefaultConnectNumber5));
}

void FillReply(std::span<std::uint8_t> record, const Fields& fields, KeyBlockView keyBlock) noexcept {
  record[kNumber1Offset] =
      static_cast<std::uint8_t>(static_cast<std::uint32_t>(ConnectNumber(fields[kNumber1Field])));
  record[kLetter2Offset] = static_cast<std::uint8_t>(fields[kLetter2Field][0]);
  for (const TextItem& item : kReplyTexts) StoreField(record, item, fields);
  std::memcpy(record.data() + kReplyKeyBlockOffset, keyBlock.data(), kKeyBlockSize);
}

void FillReplyDefaults(std::span<std::uint8_t> record) noexcept {
  record[kNumber1Offset] = kDefaultNumber1;
  record[kLetter2Offset] = static_cast<std::uint8_t>(kDefaultLetter2);
  StoreText(record, kReplyText3, kDefaultReplyText3);
  StoreText(record, kReplyText4, kDefaultReplyText4);
  std::memcpy(record.data() + kReplyKeyBlockOffset, settings::kDefaultKeyBlock.data(), kKeyBlockSize);
}

// Builds a record: zeros and modeDelta, then either the fields of a text that carries
// prefix or the defaults.
// Returns true when the defaults were written.
template <std::size_t Size, typename Fill, typename FillDefaults>
bool BuildRecord(int modeWord, std::string_view text, std::string_view prefix,
                 std::span<std::uint8_t, Size> record, Fill fill, FillDefaults fillDefaults) noexcept {
  std::ranges::fill(record, std::uint8_t{0});
  StoreModeDelta(record, modeWord);
  if (!text.starts_with(prefix)) {
    fillDefaults(record);
    return true;
  }
  fill(record, Fields(text));
  return false;
}

// Appends to a text area whose room the caller guarantees for the longest text.
class TextWriter {
 public:
  explicit TextWriter(char* area) noexcept : area_(area) {}
  TextWriter& operator<<(std::string_view text) noexcept {
    std::memcpy(area_ + length_, text.data(), text.size());
    length_ += static_cast<int>(text.size());
    return *this;
  }
  TextWriter& operator<<(char c) noexcept { return *this << std::string_view(&c, 1); }
  // Terminates the text and returns its length.
  int Finish() noexcept {
    area_[length_] = 0;
    return length_;
  }

 private:
  char* area_;
  int length_ = 0;
};

// A text item of a received record: up to its first zero byte, never beyond its width.
std::string_view ItemText(std::span<const std::uint8_t, kRecordAreaSize> record, const TextItem& item) noexcept {
  const char* const start = reinterpret_cast<const char*>(record.data() + item.offset);
  return {start, BoundedLength(start, item.characters)};
}

std::string_view Decimal(std::uint8_t value, std::array<char, 3>& digits) noexcept {
  const auto end = std::to_chars(digits.data(), digits.data() + digits.size(), value).ptr;
  return {digits.data(), static_cast<std::size_t>(end - digits.data())};
}

// Empties the area unless it asks for the printed record.
bool AsksForPrintedRecord(char* textArea) noexcept {
  if (textArea == nullptr) return false;
  if (BeginsWith(textArea, kPrintedPrefix)) return true;
  textArea[0] = 0;
  return false;
}

}  // namespace

bool BuildConnectRequest(int modeWord, std::string_view text,
                         std::span<std::uint8_t, kConnectRequestSize> record) noexcept {
  return BuildRecord(modeWord, text, kRequestPrefix, record, FillRequest, FillRequestDefaults);
}

bool BuildConnectReply(int modeWord, std::string_view text, KeyBlockView keyBlock,
                       std::span<std::uint8_t, kConnectReplySize> record) noexcept {
  const auto fill = [keyBlock](std::span<std::uint8_t> r, const Fields& fields) noexcept {
    FillReply(r, fields, keyBlock);
  };
  return BuildRecord(modeWord, text, kReplyPrefix, record, fill, FillReplyDefaults);
}

void BuildConnectRequest(int modeWord, const ConnectRequest& request,
                         std::span<std::uint8_t, kConnectRequestSize> record) noexcept {
  std::ranges::fill(record, std::uint8_t{0});
  StoreModeDelta(record, modeWord);
  StoreText(record, kText1, request.text1);
  StoreText(record, kText2, request.text2);
  StoreText(record, kModuleName, request.moduleName);
  StoreLe32(record.data() + kNumber4Offset, static_cast<std::uint32_t>(request.number4));
  StoreLe32(record.data() + kNumber5Offset, static_cast<std::uint32_t>(request.number5));
  StoreText(record, kText6, request.text6);
  StoreText(record, kText7, request.text7);
  StoreText(record, kText8, request.text8);
}

void BuildConnectReply(int modeWord, const ConnectReply& reply, KeyBlockView keyBlock,
                       std::span<std::uint8_t, kConnectReplySize> record) noexcept {
  std::ranges::fill(record, std::uint8_t{0});
  StoreModeDelta(record, modeWord);
  record[kNumber1Offset] = reply.number1;
  record[kLetter2Offset] = static_cast<std::uint8_t>(reply.letter2);
  StoreText(record, kReplyText3, reply.text3);
  StoreText(record, kReplyText4, reply.text4);
  StoreText(record, kReplyText5, reply.text5);
  StoreText(record, kReplyText6, reply.text6);
  std::memcpy(record.data() + kReplyKeyBlockOffset, keyBlock.data(), kKeyBlockSize);
}

ConnectRequest ParseConnectRequest(std::span<const std::uint8_t, kRecordAreaSize> record) {
  ConnectRequest request;
  request.modeWord = ModeWordOfRecord(record);
  request.text1 = ItemText(record, kText1);
  request.text2 = ItemText(record, kText2);
  request.moduleName = ItemText(record, kModuleName);
  request.number4 = static_cast<std::int32_t>(LoadLe32(record.data() + kNumber4Offset));
  request.number5 = static_cast<std::int32_t>(LoadLe32(record.data() + kNumber5Offset));
  request.text6 = ItemText(record, kText6);
  request.text7 = ItemText(record, kText7);
  request.text8 = ItemText(record, kText8);
  return request;
}

ConnectReply ParseConnectReply(std::span<const std::uint8_t, kRecordAreaSize> record) {
  ConnectReply reply;
  reply.modeWord = ModeWordOfRecord(record);
  reply.number1 = record[kNumber1Offset];
  reply.letter2 = static_cast<char>(record[kLetter2Offset]);
  reply.text3 = ItemText(record, kReplyText3);
  reply.text4 = ItemText(record, kReplyText4);
  reply.text5 = ItemText(record, kReplyText5);
  reply.text6 = ItemText(record, kReplyText6);
  std::memcpy(reply.keyBlock.data(), record.data() + kReplyKeyBlockOffset, kKeyBlockSize);
  return reply;
}

int ModeWordOfRecord(std::span<const std::uint8_t, kRecordAreaSize> record) noexcept {
  return ModeWord::kBase + LoadLe16(record.data() + kModeDeltaOffset);
}

// "CONNECT|%s|%s|%s|%s|%s|": at most 8 + 30 + 30 + 20 + 22 + 20 + 5 = 135 characters.
int PrintConnectRequest(std::span<const std::uint8_t, kRecordAreaSize> record, char* textArea) noexcept {
  TextWriter out(textArea);
  out << kPrintedPrefix;
  for (const TextItem& item : kPrintedRequestItems) out << ItemText(record, item) << kDelimiter;
  return out.Finish();
}

// "CONNECT|%c|%s|%d|" with letter2 (or 'A'), text4, number1 (0..255): at most
// 8 + 1 + 1 + 8 + 1 + 3 + 1 = 23 characters.
int PrintConnectReply(std::span<const std::uint8_t, kRecordAreaSize> record, char* textArea) noexcept {
  const char letter2 = static_cast<char>(record[kLetter2Offset]);
  std::array<char, 3> digits;
  TextWriter out(textArea);
  out << kPrintedPrefix << (letter2 == 0 ? kPrintedZeroLetter : letter2) << kDelimiter
      << ItemText(record, kReplyText4) << kDelimiter << Decimal(record[kNumber1Offset], digits) << kDelimiter;
  return out.Finish();
}

int FormatConnectRequest(std::span<const std::uint8_t, kRecordAreaSize> record, char* textArea) noexcept {
  return AsksForPrintedRecord(textArea) ? PrintConnectRequest(record, textArea) : 0;
}

int FormatConnectReply(std::span<const std::uint8_t, kRecordAreaSize> record, char* textArea) noexcept {
  return AsksForPrintedRecord(textArea) ? PrintConnectReply(record, textArea) : 0;
}

}  // namespace zunq
