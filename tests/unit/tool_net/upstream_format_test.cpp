// The gateway's upstream JSON lines: texts written in runs against the tool's one JSON
// escaper, and {"text":"..."} lines read by the run reader against nlohmann/json's
// parse of the same line, including every line the run reader hands to the full parser.
#include <gtest/gtest.h>

#include <cstring>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "cli/hex.h"
#include "cli/record.h"
#include "net/upstream_format.h"

namespace zunq_tool {
namespace {

constexpr std::size_t kMaxText = 8190;

std::string Encoded(std::string_view text) {
  UpstreamEncoder encoder(UpstreamFormat::Json);
  encoder.Text(text);
  const auto pending = encoder.Pending();
  return {reinterpret_cast<const char*>(pending.data()), pending.size()};
}

// What the gateway wrote before it wrote in runs: the escaper of every JSON record.
std::string Expected(std::string_view text) {
  if (IsUtf8(text)) return "{\"text\":" + JsonString(text) + "}\n";
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  return "{\"text_hex\":\"" + FormatHex(std::span(bytes, text.size()), "") + "\"}\n";
}

UpstreamDecoder::Item Decoded(UpstreamDecoder& decoder, std::string_view bytes) {
  const std::span<std::uint8_t> area = decoder.WritableArea();
  std::memcpy(area.data(), bytes.data(), bytes.size());
  decoder.Commit(bytes.size());
  return decoder.Next();
}

// Characters next to every one that the escaper treats apart: C0, DEL, C1 and the
// bidirectional controls, with their neighbours that go as they are.
const std::vector<std::string> kTexts = {
    "", "plain", "a \"quoted\" \\ backslash", "tab\tline\nreturn\r", std::string("nul\0byte", 8),
    "\x01\x1F\x7F", "\xC2\x7F" /* not UTF-8 */, "\xC2\x80\xC2\x9B\xC2\x9F\xC2\xA0", "\xC3\xA9t\xC3\xA9",
    "\xD8\x9B\xD8\x9C\xD8\x9D", "\xE2\x80\x8D\xE2\x80\x8E\xE2\x80\x8F\xE2\x80\x90",
    "\xE2\x80\xA9\xE2\x80\xAA\xE2\x80\xAE\xE2\x80\xAF", "\xE2\x81\xA5\xE2\x81\xA6\xE2\x81\xA9\xE2\x81\xAA",
    "\xE2\x82\xAC euro, \xF0\x9F\x98\x80 face", "\xED\xA0\x80" /* a surrogate: not UTF-8 */, "\xFF\xFE",
    std::string(40, 'x') + "\"" + std::string(40, 'y') + "\xE2\x80\xAE" + std::string(17, 'z'),
};

// Random texts of characters drawn mostly from the ones that matter above.
std::string RandomText(std::mt19937& random) {
  static const std::vector<std::string> kPieces = {
      "a", "Z", " ", "\"", "\\", "\n", "\t", "\x01", "\x7F", "/", "\xC2\x85", "\xC2\xA9", "\xD8\x9C", "\xD8\xB1",
      "\xE2\x80\x8E", "\xE2\x80\x93", "\xE2\x81\xA7", "\xE4\xB8\xAD", "\xF0\x9F\x8D\x95", "0123456789abcdef"};
  std::string text;
  const std::size_t pieces = random() % 300;
  for (std::size_t i = 0; i < pieces; ++i) text += kPieces[random() % kPieces.size()];
  return text;
}

TEST(UpstreamJson, TextsAreWrittenAsTheRecordEscaperWritesThem) {
  for (const std::string& text : kTexts) EXPECT_EQ(Encoded(text), Expected(text)) << text;
  std::mt19937 random(7);
  for (int round = 0; round < 2000; ++round) {
    const std::string text = RandomText(random);
    ASSERT_EQ(Encoded(text), Expected(text)) << text;
  }
}

TEST(UpstreamJson, WrittenTextsReadBack) {
  std::mt19937 random(8);
  std::vector<std::string> texts = kTexts;
  for (int round = 0; round < 2000; ++round) texts.push_back(RandomText(random));
  UpstreamDecoder decoder(UpstreamFormat::Json, kMaxText);
  for (const std::string& text : texts) {
    const UpstreamDecoder::Item item = Decoded(decoder, Encoded(text));
    ASSERT_EQ(item.kind, UpstreamDecoder::Item::Kind::Text) << text << ": " << item.reason;
    ASSERT_EQ(item.text, text);
  }
}

// Lines near the simple form, each read as nlohmann/json reads it: the text of a
// "text" string member, or the refusal of a line that is not JSON.
TEST(UpstreamJson, LinesNearTheSimpleFormReadAsTheFullParserReadsThem) {
  const std::vector<std::string> lines = {
      R"({"text":""})", R"({"text":"abc"})", R"({"text":"\"\\\/\b\f\n\r\t"})", R"({"text":"\u0000\u00e9\u20AC"})",
      R"({"text":"\uD83D\uDE00"})", R"({"text":"\uD83D"})", R"({"text":"\uDE00x"})", R"({"text":"\u12"})",
      R"({"text":"\u12G4"})", R"({"text":"\x41"})", R"({"text":"a\"})", R"({"text":"a","x":"b"})",
      R"({"text":"a","text":"b"})", R"({"x":1,"text":"a"})", R"({ "text":"a"})", R"({"text": "a"})",
      R"({"text":"a" })", R"({"text":"a"}x)", R"({"text":"a"} )", "{\"text\":\"tab\there\"}",
      "{\"text\":\"del\x7F\"}", "{\"text\":\"\xC3\xA9\"}", "{\"text\":\"\xC3\"}", "{\"text\":\"\xED\xA0\x80\"}",
      "{\"text\":\"\xE2\x80\xAE\"}", R"({"text":"\"}"})", R"({"text":"\\"})", R"({"text":"a\\\"b"})",
  };
  for (const std::string& line : lines) {
    UpstreamDecoder decoder(UpstreamFormat::Json, kMaxText);
    const UpstreamDecoder::Item item = Decoded(decoder, line + "\n");
    const nlohmann::json parsed = nlohmann::json::parse(line, nullptr, false);
    if (parsed.is_discarded()) {
      EXPECT_EQ(item.kind, UpstreamDecoder::Item::Kind::Bad) << line;
      EXPECT_EQ(item.reason, "a line that is not valid JSON") << line;
    } else {
      ASSERT_EQ(item.kind, UpstreamDecoder::Item::Kind::Text) << line << ": " << item.reason;
      EXPECT_EQ(item.text, parsed["text"].get<std::string>()) << line;
    }
  }
}

TEST(UpstreamJson, ASimpleLineLongerThanAReplyIsRefused) {
  UpstreamDecoder decoder(UpstreamFormat::Json, 4);
  const UpstreamDecoder::Item item = Decoded(decoder, "{\"text\":\"abcde\"}\n");
  EXPECT_EQ(item.kind, UpstreamDecoder::Item::Kind::Bad);
  EXPECT_EQ(item.reason, "a text of 5 bytes, more than the 4 a reply may hold");
}

}  // namespace
}  // namespace zunq_tool
