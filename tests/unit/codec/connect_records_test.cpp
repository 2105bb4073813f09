// The connect records byte by byte, their defaults, the number conversion and the
// printed texts.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>

#include "codec/connect_records.h"
#include "test_support.h"
#include "zunq_settings.h"

namespace zunq {
namespace {

using test::Bytes;
using test::ToHex;

using Request = std::array<std::uint8_t, kConnectRequestSize>;
using Reply = std::array<std::uint8_t, kConnectReplySize>;
using RecordArea = std::array<std::uint8_t, kRecordAreaSize>;

// The builder's return value beside the record it wrote, so that a test can check both from one
// call.
struct BuiltRequest {
  bool usedDefaults;
  Request bytes;
};
// The default mode word of 1000 makes the first two record bytes zero, which keeps them out of the
// way in tests about other items.
BuiltRequest BuildRequest(const char* text, int modeWord = 1000) {
  BuiltRequest r;
  // The filler is non-zero so that a byte the builder failed to write shows up, above all in the
  // long runs that must be zero.
  r.bytes.fill(0xEE);
  r.usedDefaults = BuildConnectRequest(modeWord, std::string_view(text), r.bytes);
  return r;
}

struct BuiltReply {
  bool usedDefaults;
  Reply bytes;
};
// The 32 bytes run from C0 to DF, all different and none equal to the EE filler, so a shifted,
// shortened or skipped copy of the key is visible in the record.
std::array<std::uint8_t, kKeyBlockSize> CallerKey() {
  std::array<std::uint8_t, kKeyBlockSize> key;
  for (int i = 0; i < kKeyBlockSize; ++i) key[i] = static_cast<std::uint8_t>(0xC0 + i);
  return key;
}
BuiltReply BuildReply(const char* text, int modeWord = 1000) {
  BuiltReply r;
  r.bytes.fill(0xEE);
  r.usedDefaults = BuildConnectReply(modeWord, std::string_view(text), CallerKey(), r.bytes);
  return r;
}

// The bytes of a text item: text, then zeros up to width.
Bytes Item(const std::string& text, std::size_t width) {
  Bytes b(text.begin(), text.end());
  // Resizing would also cut a longer text without notice, so callers pass the text already
  // shortened to what the record should hold.
  b.resize(width, 0);
  return b;
}
// Nothing checks the bounds: offset + width must not exceed N.
template <std::size_t N>
Bytes Slice(const std::array<std::uint8_t, N>& record, std::size_t offset, std::size_t width) {
  return Bytes(record.begin() + offset, record.begin() + offset + width);
}
// Reads four bytes, least significant first, by starting at the highest: 78 56 34 12 gives
// 0x12345678. The value is gathered unsigned so that shifting into the top bit is well defined;
// the final cast turns FE FF FF FF into -2.
template <std::size_t N>
std::int32_t NumberAt(const std::array<std::uint8_t, N>& record, std::size_t offset) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = v << 8 | record[offset + i];
  return static_cast<std::int32_t>(v);
}

// A text area sized well beyond what a print may use, filled with '#'.
struct Printed {
  int result;
  std::string text;
  std::array<char, 512> area;
};
// The output area is also an input: the formatter looks at the text already there to decide
// whether to print at all. The record is copied into a larger zeroed area, as if the received
// payload had ended right after it.
template <std::size_t N, typename Format>
Printed Print(const std::array<std::uint8_t, N>& record, Format format, const char* areaText = "CONNECT|") {
  RecordArea received{};
  std::memcpy(received.data(), record.data(), N);
  Printed p;
  p.area.fill('#');
  // Copied without its terminating zero, so filler follows the prefix directly. An empty areaText
  // leaves nothing but filler.
  std::memcpy(p.area.data(), areaText, std::strlen(areaText));
  p.result = format(received, p.area.data());
  // Stops at the first zero byte. The filler contains none, so this relies on the formatter having
  // terminated its text.
  p.text = p.area.data();
  return p;
}
Printed PrintRequest(const Request& r, const char* areaText = "CONNECT|") {
  return Print(r, FormatConnectRequest, areaText);
}
Printed PrintReply(const Reply& r, const char* areaText = "CONNECT|") {
  return Print(r, FormatConnectReply, areaText);
}
// The area behind the terminating zero of a print still holds the filler.
bool UntouchedBehind(const Printed& p) {
  // Starts one past the terminating zero, which the formatter is allowed to write.
  for (std::size_t i = p.text.size() + 1; i < p.area.size(); ++i)
    if (p.area[i] != '#') return false;
  return true;
}

Bytes DefaultKeyBlock() { return Bytes(settings::kDefaultKeyBlock.begin(), settings::kDefaultKeyBlock.end()); }

// ---- Request ----

TEST(ConnectRequest, EveryItemInPlace) {
  // 305419896 is 0x12345678, whose four different bytes reveal the byte order, and -2 covers the
  // sign. The widths add up to 2 + 30 + 30 + 20 + 4 + 4 + 22 + 20 + 20 + 276 = 428.
  const BuiltRequest r = BuildRequest("CONNECT|alice|pw|CLIENT.DLL|305419896|-2|six|seven|eight", 1257);
  EXPECT_FALSE(r.usedDefaults);
  Bytes expected = {0x01, 0x01};  // 1257 - 1000 = 0x0101
  for (const Bytes& part : {Item("alice", 30), Item("pw", 30), Item("CLIENT.DLL", 20),
                            Bytes{0x78, 0x56, 0x34, 0x12}, Bytes{0xFE, 0xFF, 0xFF, 0xFF},
                            Item("six", 22), Item("seven", 20), Item("eight", 20), Bytes(276, 0)})
    expected.insert(expected.end(), part.begin(), part.end());
  ASSERT_EQ(expected.size(), 428u);
  EXPECT_EQ(ToHex(r.bytes.data(), r.bytes.size()), ToHex(expected));

  const Printed p = PrintRequest(r.bytes);
  // The print leaves out both numbers and the eighth field. Its result is the text length without
  // the terminating zero.
  EXPECT_EQ(p.text, "CONNECT|alice|pw|CLIENT.DLL|six|seven|");
  EXPECT_EQ(p.result, static_cast<int>(p.text.size()));
}

// With the prefix present, a missing field reads as a single space instead of selecting the
// defaults. The numbers come out as 0 because a space holds no digits.
TEST(ConnectRequest, PrefixAloneGivesASpaceInEveryTextItem) {
  const BuiltRequest r = BuildRequest("CONNECT|");
  EXPECT_FALSE(r.usedDefaults);
  EXPECT_EQ(Slice(r.bytes, 2, 30), Item(" ", 30));
  EXPECT_EQ(Slice(r.bytes, 32, 30), Item(" ", 30));
  EXPECT_EQ(Slice(r.bytes, 62, 20), Item(" ", 20));
  EXPECT_EQ(NumberAt(r.bytes, 82), 0);
  EXPECT_EQ(NumberAt(r.bytes, 86), 0);
  EXPECT_EQ(Slice(r.bytes, 90, 22), Item(" ", 22));
  EXPECT_EQ(Slice(r.bytes, 112, 20), Item(" ", 20));
  EXPECT_EQ(Slice(r.bytes, 132, 20), Item(" ", 20));
  EXPECT_EQ(Slice(r.bytes, 152, 276), Bytes(276, 0));
  EXPECT_EQ(PrintRequest(r.bytes).text, "CONNECT| | | | | |");
}

// The prefix must match exactly, including case, the bar and the position at the very start. One
// failure replaces all the fields, while the mode word is still honoured: 1003 gives 03 00.
TEST(ConnectRequest, TextsWithoutThePrefixGiveTheDefaults) {
  for (const char* text : {"", "connect|a|b|", "CONNECT", "CONNECT |a", "CONNRSP|a|b", " CONNECT|a"}) {
    const BuiltRequest r = BuildRequest(text, 1003);
      EXPECT_TRUE(r.usedDefaults) << text;
    Bytes expected = {0x03, 0x00};
    expected.resize(428, 0);
    std::memcpy(&expected[62], settings::kDefaultModuleName, std::strlen(settings::kDefaultModuleName));
    for (int i = 0; i < 4; ++i) {
      // The multiplication binds tighter than the shift, so byte i is the number shifted right by
      // 8 * i bits, lowest byte first. The unsigned cast keeps the shift independent of the
      // number's sign.
      expected[82 + i] = static_cast<std::uint8_t>(static_cast<std::uint32_t>(settings::kDefaultConnectNumber4) >> 8 * i);
      expected[86 + i] = static_cast<std::uint8_t>(static_cast<std::uint32_t>(settings::kDefaultConnectNumber5) >> 8 * i);
    }
    EXPECT_EQ(ToHex(r.bytes.data(), r.bytes.size()), ToHex(expected)) << text;
    EXPECT_EQ(PrintRequest(r.bytes).text, std::string("CONNECT|||") + settings::kDefaultModuleName + "|||");
  }
  
}

// The first field is cut from 35 to 30 characters and the eighth from 25 to 20. Items that fill
// their width have no terminator in the record, so the print must stop at the width and not look
// for a zero.
TEST(ConnectRequest, FullWidthItemsHaveNoZeroByteAndPrintExactly) {
  const std::string f1(35, '1'), f2(30, '2'), f3(20, '3'), f6(22, '6'), f7(20, '7'), f8(25, '8');
  // Number 4 is "AAAA" in its bytes: a print that ran past the module name would show it.
  const std::string text = "CONNECT|" + f1 + "|" + f2 + "|" + f3 + "|1094795585|1111638594|" + f6 + "|" + f7 + "|" + f8;
  const BuiltRequest r = BuildRequest(text.c_str());
  EXPECT_EQ(Slice(r.bytes, 2, 30), Item(std::string(30, '1'), 30));
  EXPECT_EQ(Slice(r.bytes, 32, 30), Item(f2, 30));
  EXPECT_EQ(Slice(r.bytes, 62, 20), Item(f3, 20));
  EXPECT_EQ(NumberAt(r.bytes, 82), 0x41414141);
  EXPECT_EQ(Slice(r.bytes, 132, 20), Item(std::string(20, '8'), 20));
  const Printed p = PrintRequest(r.bytes);
  EXPECT_EQ(p.text, "CONNECT|" + std::string(30, '1') + "|" + f2 + "|" + f3 + "|" + f6 + "|" + f7 + "|");
  // 8 for the prefix, then each item with its bar: 31 + 31 + 21 + 23 + 21 = 127.
  EXPECT_EQ(p.result, 135);  // the longest printed request
  EXPECT_TRUE(UntouchedBehind(p));
}

TEST(ConnectRequest, FieldsAfterTheEighthChangeNothing) {
  const char* const base = "CONNECT|a|b|c|1|2|f|g|h";
  EXPECT_EQ(BuildRequest(base).bytes, BuildRequest((std::string(base) + "|i|j|" + std::string(300, 'k')).c_str()).bytes);
  const BuiltReply reply = BuildReply("CONNRSP|1|b|c|d|e|f");
  EXPECT_EQ(reply.bytes, BuildReply("CONNRSP|1|b|c|d|e|f|g|h").bytes);
}

// The difference wraps instead of overflowing. 0 - 1000 is FC18 in its low 16 bits, stored as 18
// FC, and the smallest int gives the same bytes although the subtraction leaves the range of int.
TEST(ConnectRequest, ModeDeltaIsTheLow16BitsOfModeWordMinus1000) {
  struct Case { int modeWord; std::uint8_t low, high; };
  const Case cases[] = {{1000, 0x00, 0x00}, {1258, 0x02, 0x01}, {999, 0xFF, 0xFF}, {66535, 0xFF, 0xFF},
                        {66536, 0x00, 0x00}, {0, 0x18, 0xFC},
                        {std::numeric_limits<int>::min(), 0x18, 0xFC},
                        {std::numeric_limits<int>::max(), 0x17, 0xFC}};
  for (const Case& c : cases) {
    const BuiltRequest request = BuildRequest("CONNECT|x", c.modeWord);
    // The empty text selects the default reply, which shows that the mode bytes are set on that
    // path as well.
    const BuiltReply reply = BuildReply("", c.modeWord);
    EXPECT_EQ(request.bytes[0], c.low) << c.modeWord;
    EXPECT_EQ(request.bytes[1], c.high) << c.modeWord;
    EXPECT_EQ(reply.bytes[0], c.low) << c.modeWord;
    EXPECT_EQ(reply.bytes[1], c.high) << c.modeWord;
  }
}

// Leading white space is skipped, one sign is accepted, and digits are read up to the first other
// character. Values beyond 32 bits stop at the nearest limit, and a field without digits gives 0.
// The byte A0 does not count as white space; its literal is split because the hex escape would
// otherwise swallow the 5.
TEST(ConnectNumbers, LeadingSpaceSignDigitsAndClamping) {
  struct Case { std::string field; std::int32_t value; };
  const Case cases[] = {
      {"12abc", 12},        {"  -5", -5},           {"99999999999", 2147483647},
      {"abc", 0},           {"", 0},                {" ", 0},
      {"+7", 7},            {"-", 0},               {"+-3", 0},
      {"- 3", 0},           {" \t\n\v\f\r42", 42},  {"2147483647", 2147483647},
      {"2147483648", 2147483647},                   {"-2147483648", std::numeric_limits<std::int32_t>::min()},
      {"-2147483649", std::numeric_limits<std::int32_t>::min()},
      {"-99999999999999999999999", std::numeric_limits<std::int32_t>::min()},
      {"0000000000000000000000012", 12},            {"1 2", 1},
      {"\xA0" "5", 0},      {"0x1F", 0},            {"  +0", 0},
      // A field is cut to its first 4096 characters before it is read, as the field
      // list cuts it: the digit behind 4999 spaces is gone, the one behind 4095 is not.
      {std::string(4999, ' ') + "5", 0},            {std::string(4095, ' ') + "5", 5},
      {std::string(4096, ' ') + "5", 0},
  };
  for (const Case& c : cases) {
    // The same field goes into both number items, so both are held to the same rules.
    const std::string text = "CONNECT|a|b|c|" + c.field + "|" + c.field;
    const BuiltRequest r = BuildRequest(text.c_str());
    EXPECT_EQ(NumberAt(r.bytes, 82), c.value) << '"' << c.field << '"';
    EXPECT_EQ(NumberAt(r.bytes, 86), c.value) << '"' << c.field << '"';
    const BuiltReply reply = BuildReply(("CONNRSP|" + c.field).c_str());
    // The reply has room for one byte of its number: the clamped 2147483647 leaves FF, and -5
    // leaves FB.
    EXPECT_EQ(reply.bytes[2], static_cast<std::uint8_t>(static_cast<std::uint32_t>(c.value))) << c.field;
  }
}

// ---- Reply ----

TEST(ConnectReply, EveryItemInPlace) {
  // 300 is 0x12C, of which the low byte 44 remains, and only the first letter of "xyz" is kept.
  // Unlike the request, the reply's text items give up their last byte to a zero: "ABCD" in 3
  // bytes becomes "AB", and "123456789" in 9 bytes loses its 9.
  const BuiltReply r = BuildReply("CONNRSP|300|xyz|ABCD|123456789|abcdefgh|ijklmnopq|extra", 1259);
  EXPECT_FALSE(r.usedDefaults);
  Bytes expected = {0x03, 0x01, 44, 'x'};
  for (const Bytes& part : {Item("AB", 3), Item("12345678", 9), Item("abcdefgh", 9), Item("ijklmnop", 9)})
    expected.insert(expected.end(), part.begin(), part.end());
  const auto key = CallerKey();
  expected.insert(expected.end(), key.begin(), key.end());
  ASSERT_EQ(expected.size(), 66u);
  EXPECT_EQ(ToHex(r.bytes.data(), r.bytes.size()), ToHex(expected));
  const Printed p = PrintReply(r.bytes);
  EXPECT_EQ(p.text, "CONNECT|x|12345678|44|");
  EXPECT_EQ(p.result, 22);
}

TEST(ConnectReply, PrefixAloneGivesSpaces) {
  const BuiltReply r = BuildReply("CONNRSP|");
  EXPECT_FALSE(r.usedDefaults);
  EXPECT_EQ(r.bytes[2], 0);
  EXPECT_EQ(r.bytes[3], ' ');
  EXPECT_EQ(Slice(r.bytes, 4, 3), Item(" ", 3));
  EXPECT_EQ(Slice(r.bytes, 7, 9), Item(" ", 9));
  EXPECT_EQ(Slice(r.bytes, 16, 9), Item(" ", 9));
  EXPECT_EQ(Slice(r.bytes, 25, 9), Item(" ", 9));
  const auto key = CallerKey();
  // The key block is the caller's and does not come from the text, so it follows the items
  // unchanged even when every field is missing.
  EXPECT_EQ(Slice(r.bytes, 34, 32), Bytes(key.begin(), key.end()));
  EXPECT_EQ(PrintReply(r.bytes).text, "CONNECT| | |0|");
}

// The default reply carries the key block from the settings, not the one the caller passed; the
// builder is given CallerKey() here too.
TEST(ConnectReply, TextsWithoutThePrefixGiveTheDefaults) {
  for (const char* text : {"", "connrsp|1|b", "CONNECT|1|b|c", "CONNRSP"}) {
    const BuiltReply r = BuildReply(text, 1002);
      EXPECT_TRUE(r.usedDefaults) << text;
    Bytes expected = {0x02, 0x00, 6, '*', 'Q', 'W', 0};
    for (const Bytes& part : {Item("00000000", 9), Bytes(18, 0), DefaultKeyBlock()})
      expected.insert(expected.end(), part.begin(), part.end());
    EXPECT_EQ(ToHex(r.bytes.data(), r.bytes.size()), ToHex(expected)) << text;
    EXPECT_EQ(PrintReply(r.bytes).text, "CONNECT|*|00000000|6|");
  }
  
}

// Clamping to 32 bits comes before the cut to 8. 99999999999 becomes 7FFFFFFF and prints 255, and
// its negative counterpart becomes 80000000 and prints 0. The number comes first in the input but
// last in the print.
TEST(ConnectReply, Number1KeepsTheLow8Bits) {
  struct Case { const char* field; const char* printed; };
  const Case cases[] = {{"300", "44"}, {"-1", "255"}, {"256", "0"}, {"255", "255"},
                        {"99999999999", "255"}, {"-99999999999", "0"}, {"x", "0"}};
  for (const Case& c : cases) {
    const BuiltReply r = BuildReply((std::string("CONNRSP|") + c.field + "|L|t|text4").c_str());
    EXPECT_EQ(PrintReply(r.bytes).text, std::string("CONNECT|L|text4|") + c.printed + "|") << c.field;
  }
}

// ---- Printing received records ----

TEST(PrintedRecords, ZeroLetter2PrintsA) {
  // Byte 3, the letter, stays zero. Printed as it is, it would end the text right after the
  // prefix; the print puts an A there instead.
  Reply r{};
  std::memcpy(&r[7], "abc", 3);
  r[2] = 7;
  EXPECT_EQ(PrintReply(r).text, "CONNECT|A|abc|7|");
}

TEST(PrintedRecords, ShortPayloadsLeaveEmptyItems) {
  // The record area is zero wherever a received payload did not reach.
  EXPECT_EQ(PrintRequest(Request{}).text, "CONNECT||||||");
  EXPECT_EQ(PrintReply(Reply{}).text, "CONNECT|A||0|");
}

TEST(PrintedRecords, RecordsWithoutZeroBytesStayWithinTheLongestTexts) {
  Request fullRequest;
  fullRequest.fill(0xFF);
  Reply fullReply;
  fullReply.fill(0xFF);
  // The received record area may be full of non-zero bytes far beyond the record too.
  RecordArea area;
  area.fill(0xFF);
  std::array<char, 512> text;
  text.fill('#');
  std::memcpy(text.data(), "CONNECT|", 8);
  // With no zero byte anywhere, only the item widths can end the copying. The terminator lands at
  // index 135, so the caller's area needs 136 bytes.
  EXPECT_EQ(FormatConnectRequest(area, text.data()), 135);
  EXPECT_EQ(text[135], 0);
  EXPECT_EQ(text[136], '#');
  text.fill('#');
  std::memcpy(text.data(), "CONNECT|", 8);
  // 8 for the prefix, 2 for the letter and its bar, 9 for the text and its bar, 4 for "255|". Only
  // 8 of the text item's 9 bytes are printed.
  EXPECT_EQ(FormatConnectReply(area, text.data()), 23);
  EXPECT_EQ(std::string(text.data()), "CONNECT|\xFF|" + std::string(8, '\xFF') + "|255|");
  EXPECT_EQ(text[24], '#');
  EXPECT_TRUE(UntouchedBehind(PrintRequest(fullRequest)));
  EXPECT_TRUE(UntouchedBehind(PrintReply(fullReply)));
}

// Both formatters answer only to "CONNECT|" at the start of the area; the reply's own "CONNRSP|"
// is refused as well. The records hold real fields, so the empty text is due to the area alone.
TEST(PrintedRecords, AreasThatDoNotAskReceiveAnEmptyText) {
  const BuiltRequest request = BuildRequest("CONNECT|a|b");
  const BuiltReply reply = BuildReply("CONNRSP|1|b|c|d");
  for (const char* area : {"connect|", "", "CONNECT", "CONNRSP|", " CONNECT|"}) {
    for (const Printed& p : {PrintRequest(request.bytes, area), PrintReply(reply.bytes, area)}) {
      EXPECT_EQ(p.result, 0) << area;
      EXPECT_EQ(p.area[0], 0) << area;
    }
  }
  RecordArea received{};
  // A null area also gives 0, and nothing is written through it.
  EXPECT_EQ(FormatConnectRequest(received, nullptr), 0);
  EXPECT_EQ(FormatConnectReply(received, nullptr), 0);
}

}  // namespace
}  // namespace zunq
