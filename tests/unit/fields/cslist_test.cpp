// The delimited field list: the field rules, splitting up to a last field, where fields
// are held and what they cost, the 4096-character cut, re-splitting, and what happens
// when memory runs out.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <string>
#include <type_traits>
#include <vector>

#include "ZUNQEncode64.h"
#include "allocation_hooks.h"
#include "codec/connect_records.h"
#include "fields/cslist.h"

namespace zunq {
namespace {

using test::AllocationCount;
using test::AllocationsFailAfter;

std::vector<std::string> FieldsOf(const CSList& list) {
  std::vector<std::string> fields;
  for (std::int32_t i = 0; i < list.FieldCount(); ++i) fields.emplace_back(list.GetField(i));
  return fields;
}

std::vector<std::string> Split(const std::string& text, char delimiter = '|') {
  CSList list;
  EXPECT_TRUE(list.Split(text.c_str(), delimiter));
  return FieldsOf(list);
}

// True when the text lives inside the list object itself (an in-place area).
bool HeldInPlace(const CSList& list, const char* text) {
  const auto begin = reinterpret_cast<std::uintptr_t>(&list);
  const auto p = reinterpret_cast<std::uintptr_t>(text);
  return p >= begin && p < begin + sizeof(CSList);
}

// "f<index>". Built by appending: GCC 12 takes "f" + std::to_string(index) for an
// overlapping copy in Release builds (a false -Wrestrict).
std::string FieldName(int index) { return std::string("f").append(std::to_string(index)); }

// "f0|f1|...|f<count-1>"
std::string NumberedFields(int count) {
  std::string text;
  for (int i = 0; i < count; ++i) text.append(i ? "|" : "").append(FieldName(i));
  return text;
}

using Fields = std::vector<std::string>;

TEST(CSListSplit, FieldRules) {
  struct Case { std::string text; Fields fields; };
  const Case cases[] = {
      {"a|b", {"a", "b"}},
      {"a|b|", {"a", "b", " "}},
      {"|", {" ", " "}},
      {"||", {" ", " ", " "}},
      {"|a", {" ", "a"}},
      {"a||b", {"a", " ", "b"}},
      {"", {" "}},
      {" ", {" "}},
      {"no delimiter here", {"no delimiter here"}},
      {"  spaced | kept  ", {"  spaced ", " kept  "}},
      {"CONNECT|a|b|c", {"CONNECT", "a", "b", "c"}},
  };
  for (const Case& c : cases) EXPECT_EQ(Split(c.text), c.fields) << '"' << c.text << '"';
}

TEST(CSListSplit, TheDelimiterIsComparedAsAByte) {
  EXPECT_EQ(Split("a,b|c", ','), (Fields{"a", "b|c"}));
  EXPECT_EQ(Split("x\xFFy\xFF", '\xFF'), (Fields{"x", "y", " "}));
  // A zero delimiter never matches: the whole text is one field.
  EXPECT_EQ(Split("a|b", '\0'), (Fields{"a|b"}));
  EXPECT_EQ(Split("", '\0'), (Fields{" "}));
}

TEST(CSListSplit, NullTextCountsAsEmpty) {
  CSList list;
  EXPECT_TRUE(list.Split(nullptr, '|'));
  EXPECT_EQ(FieldsOf(list), (Fields{" "}));
}

TEST(CSListField, IndexesOutsideTheListReadAsTheSharedSingleSpace) {
  CSList empty, list;
  ASSERT_TRUE(list.Split("a|b", '|'));
  const char* const shared = empty.GetField(0);
  EXPECT_STREQ(shared, " ");
  for (const std::int32_t index : {-1, 2, 3, 100, 150, std::numeric_limits<std::int32_t>::min(),
                                   std::numeric_limits<std::int32_t>::max()}) {
    EXPECT_EQ(list.GetField(index), shared) << index;
  }
}

TEST(CSListStorage, ShortFieldsInPlaceLongFieldsInArraysOfTheirOwn) {
  const std::string f99(99, 'a'), f100(100, 'b'), f4096(4096, 'c');
  CSList list;
  ASSERT_TRUE(list.Split((f99 + "|" + f100 + "|" + f4096 + "|x").c_str(), '|'));
  EXPECT_EQ(FieldsOf(list), (Fields{f99, f100, f4096, "x"}));
  EXPECT_TRUE(HeldInPlace(list, list.GetField(0)));
  EXPECT_FALSE(HeldInPlace(list, list.GetField(1)));
  EXPECT_FALSE(HeldInPlace(list, list.GetField(2)));
  EXPECT_TRUE(HeldInPlace(list, list.GetField(3)));
}

TEST(CSListStorage, FieldsBeyond4096CharactersAreCut) {
  const std::string x5000(5000, 'x'), x4096(4096, 'x'), y4097(4097, 'y'), y4096(4096, 'y');
  struct Case { std::string text; Fields fields; };
  const Case cases[] = {
      {x5000, {x4096}},
      {x5000 + "|next", {x4096, "next"}},
      {"first|" + x5000, {"first", x4096}},
      {"first|" + x5000 + "|", {"first", x4096, " "}},
      {y4096, {y4096}},
      {y4097 + "|z", {y4096, "z"}},
  };
  for (const Case& c : cases) EXPECT_EQ(Split(c.text), c.fields) << c.text.size();
}

TEST(CSListStorage, FieldsBeyondTheHundredthComeFromTheOverflowListInOrder) {
  std::string text = NumberedFields(150);
  const std::string longExtra(300, 'L');
  text += "|" + longExtra;  // field 150: overflow fields are not limited to 99 characters
  CSList list;
  ASSERT_TRUE(list.Split(text.c_str(), '|'));
  ASSERT_EQ(list.FieldCount(), 151);
  for (int i = 0; i < 150; ++i) EXPECT_EQ(list.GetField(i), FieldName(i)) << i;
  EXPECT_STREQ(list.GetField(149), "f149");
  EXPECT_EQ(list.GetField(150), longExtra);
  EXPECT_STREQ(list.GetField(151), " ");
  EXPECT_FALSE(HeldInPlace(list, list.GetField(100)));
}

TEST(CSListSplit, ALastIndexKeepsOnlyTheFieldsUpToIt) {
  struct Case { std::string text; std::int32_t lastIndex; Fields fields; };
  const Case cases[] = {
      {"a|b|c", 0, {"a"}},
      {"a|b|c", 1, {"a", "b"}},
      {"a|b|c", 2, {"a", "b", "c"}},
      {"a|b|c", 9, {"a", "b", "c"}},
      {"a|b|", 2, {"a", "b", " "}},
      {"a||", 1, {"a", " "}},
      {"", 4, {" "}},
      {"a|b", -1, {"a"}},
      {"a|b", std::numeric_limits<std::int32_t>::min(), {"a"}},
  };
  for (const Case& c : cases) {
    CSList list;
    EXPECT_TRUE(list.Split(c.text.c_str(), '|', c.lastIndex));
    EXPECT_EQ(FieldsOf(list), c.fields) << '"' << c.text << "\" up to " << c.lastIndex;
  }
  // Beyond the in-place fields too, and empty overflow fields read as a single space.
  CSList list;
  ASSERT_TRUE(list.Split((NumberedFields(150) + "||").c_str(), '|', 120));
  ASSERT_EQ(list.FieldCount(), 121);
  EXPECT_STREQ(list.GetField(120), "f120");
  EXPECT_STREQ(list.GetField(121), " ");
  ASSERT_TRUE(list.Split((NumberedFields(110) + "|||x").c_str(), '|'));
  EXPECT_EQ(FieldsOf(list).back(), "x");
  EXPECT_STREQ(list.GetField(110), " ");
  EXPECT_STREQ(list.GetField(111), " ");
}

TEST(CSListSplit, ALastIndexStopsReadingAtTheDelimiterThatEndsIt) {
  // No terminating zero after the third field: a read past the second delimiter would
  // leave the array (AddressSanitizer reports it).
  const std::string fields = "a|b|c";
  const auto text = std::make_unique_for_overwrite<char[]>(fields.size());
  std::memcpy(text.get(), fields.data(), fields.size());
  CSList list;
  EXPECT_TRUE(list.Split(text.get(), '|', 1));
  EXPECT_EQ(FieldsOf(list), (Fields{"a", "b"}));
}

// Texts built to cost the most for their size: as many fields as characters, short
// fields just under and just over the in-place size, fields beyond the cut.
TEST(CSListStorage, MemoryStaysWithinFourBytesForEachCharacter) {
  constexpr std::size_t kSize = 1 << 20;
  const auto repeated = [](const std::string& piece) {
    std::string text;
    while (text.size() + piece.size() <= kSize) text += piece;
    return text;
  };
  const std::string texts[] = {
      std::string(kSize, '|'),
      repeated("a|"),
      repeated("ab|"),
      repeated(std::string(99, 'm') + "|"),
      repeated(std::string(100, 'l') + "|"),
      repeated(std::string(5000, 'x') + "|"),
  };
  for (const std::string& text : texts) {
    CSList list;
    bool split;
    std::size_t bytes;
    {
      AllocationCount count;
      split = list.Split(text.c_str(), '|');
      bytes = count.bytes();
    }
    ASSERT_TRUE(split);
    EXPECT_LE(bytes, 4 * text.size() + 4096) << "fields of " << text.find('|') << " characters";
    EXPECT_STREQ(list.GetField(list.FieldCount() - 1), " ");
  }
}

TEST(CSListLifecycle, ASecondSplitReplacesEveryFieldOfTheFirst) {
  std::string first = NumberedFields(150);
  first.replace(0, 2, std::string(200, 'L'));  // field 0 long
  CSList list;
  ASSERT_TRUE(list.Split(first.c_str(), '|'));
  ASSERT_EQ(list.FieldCount(), 150);
  ASSERT_EQ(list.GetField(0), std::string(200, 'L'));

  ASSERT_TRUE(list.Split("short|y", '|'));
  EXPECT_EQ(FieldsOf(list), (Fields{"short", "y"}));
  EXPECT_TRUE(HeldInPlace(list, list.GetField(0)));
  for (const int gone : {2, 5, 99, 100, 149}) EXPECT_STREQ(list.GetField(gone), " ") << gone;

  // Splitting back to long and overflow fields again works on the reused list.
  ASSERT_TRUE(list.Split(first.c_str(), '|'));
  EXPECT_EQ(list.GetField(0), std::string(200, 'L'));
  EXPECT_STREQ(list.GetField(149), "f149");
}

TEST(CSListLifecycle, AddFieldAppendsAndClearEmpties) {
  CSList list;
  EXPECT_TRUE(list.AddField("one"));
  EXPECT_TRUE(list.AddField(""));  // AddField stores what it is given, even an empty text
  EXPECT_TRUE(list.AddField(std::string(150, 'w').c_str()));
  EXPECT_FALSE(list.AddField(nullptr));
  EXPECT_EQ(FieldsOf(list), (Fields{"one", "", std::string(150, 'w')}));
  list.Clear();
  EXPECT_EQ(list.FieldCount(), 0);
  EXPECT_STREQ(list.GetField(0), " ");
  EXPECT_TRUE(list.AddField("again"));
  EXPECT_EQ(FieldsOf(list), (Fields{"again"}));
  static_assert(std::has_virtual_destructor_v<CSList>);
}

// The records read fields 1 to 8: a text of millions of fields costs no memory at all.
TEST(CSListConnectRecords, OnlyTheFieldsThatTheRecordsUseAreSplit) {
  std::string request = "CONNECT|a|b|c|1|2|f|g|h";
  request.append(std::size_t{4} << 20, '|');
  std::string reply = "CONNRSP|7|x|QW|1|2|3";
  reply.append(std::size_t{4} << 20, '|');
  std::array<std::uint8_t, kConnectRequestSize> record{};
  std::array<std::uint8_t, kConnectReplySize> replyRecord{};
  const std::array<std::uint8_t, kKeyBlockSize> key{};
  bool requestDefaults = true, replyDefaults = true;
  long made;
  {
    AllocationCount count;
    requestDefaults = BuildConnectRequest(1000, request, record);
    replyDefaults = BuildConnectReply(1000, reply, key, replyRecord);
    made = count.made();
  }
  EXPECT_EQ(made, 0);
  EXPECT_FALSE(requestDefaults);
  EXPECT_EQ(record[132], 'h');  // field 8
  EXPECT_FALSE(replyDefaults);
  EXPECT_EQ(replyRecord[2], 7);  // field 1
}

TEST(OutOfMemory, SplitStopsAtTheFieldThatCannotBeStored) {
  CSList list;
  const std::string text = "a|" + std::string(100, 'b') + "|c";
  bool split;
  {
    AllocationsFailAfter none(0);  // field 1 needs an array of its own, field 0 nothing
    split = list.Split(text.c_str(), '|');
  }
  EXPECT_FALSE(split);
  EXPECT_EQ(FieldsOf(list), (Fields{"a"}));
  EXPECT_STREQ(list.GetField(1), " ");
  ASSERT_TRUE(list.Split("x|y", '|'));
  EXPECT_EQ(FieldsOf(list), (Fields{"x", "y"}));
}

TEST(OutOfMemory, OverflowFieldsStopWhereMemoryRunsOut) {
  // The overflow arrays are sized in one step when field 100 comes (its starts, then
  // its texts), so the list holds the hundred fields in place and no overflow field.
  const std::string text = NumberedFields(150);
  for (const long allowed : {0L, 1L}) {
    CSList list;
    bool split, addedLong, addedShort;
    {
      AllocationsFailAfter some(allowed);
      split = list.Split(text.c_str(), '|');
    }
    EXPECT_FALSE(split) << allowed;
    EXPECT_EQ(list.FieldCount(), 100) << allowed;
    EXPECT_STREQ(list.GetField(99), "f99");
    EXPECT_STREQ(list.GetField(100), " ");
    const std::string longField(120, 'q');
    {
      AllocationsFailAfter none(0);
      addedLong = list.AddField(longField.c_str());
      addedShort = list.AddField("q");
    }
    EXPECT_FALSE(addedLong);
    EXPECT_FALSE(addedShort);
    EXPECT_EQ(list.FieldCount(), 100);
    EXPECT_TRUE(list.AddField("q"));
    EXPECT_TRUE(list.AddField(""));
    EXPECT_STREQ(list.GetField(100), "q");
    EXPECT_STREQ(list.GetField(101), "");  // AddField keeps an empty text as it is
  }
}

// The connect records read their fields straight from the text: building one needs no
// memory, however long its fields are or however many there are.
TEST(OutOfMemory, ConnectMessagesNeedNoMemory) {
  std::string request = "CONNECT|" + std::string(100, 'a') + "|b";
  for (int i = 0; i < 300; ++i) request += "|f";
  const std::string reply = "CONNRSP|" + std::string(100, 'a');
  std::array<std::uint8_t, kConnectRequestSize> record{}, expectedRecord{};
  std::array<std::uint8_t, kConnectReplySize> replyRecord{}, expectedReply{};
  const std::array<std::uint8_t, kKeyBlockSize> key{};
  BuildConnectRequest(1000, request, expectedRecord);
  BuildConnectReply(1000, reply, key, expectedReply);
  std::array<unsigned char, kKeyBlockSize> keyBlock{};
  std::vector<unsigned char> packet(ZUNQ_PACKET_CAPACITY, 0xCC);
  int encoded;
  {
    AllocationsFailAfter none(0);
    BuildConnectRequest(1000, request, record);
    BuildConnectReply(1000, reply, key, replyRecord);
    encoded = ZUNQ_Encode(1000, 0, MSG_CONNECT, keyBlock.data(), packet.data(), request.c_str());
  }
  EXPECT_EQ(record, expectedRecord);
  EXPECT_EQ(replyRecord, expectedReply);
  EXPECT_EQ(encoded, 16 + 2 + kConnectRequestSize);
}

}  // namespace
}  // namespace zunq
