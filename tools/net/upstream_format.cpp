#include "net/upstream_format.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include <nlohmann/json.hpp>
#ifdef ZUNQ_HAVE_SIMDJSON
#include <simdjson.h>
#endif

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "cli/hex.h"
#include "cli/record.h"

namespace zunq_tool {
namespace {

// Deeper values than this in an upstream line are refused: the line is read with a
// bounded stack whatever it holds.
constexpr int kMaxDepth = 16;

void TextItem(Record& record, std::string_view name, std::string_view value) {
  if (IsUtf8(value)) {
    record.text(name, value);
    return;
  }
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(value.data());
  record.word(std::string(name) + "_hex", FormatHex(std::span(bytes, value.size()), ""));
}

int HexDigit(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Pairs of hex digits and nothing else; false on anything else.
bool DecodeHex(std::string_view hex, std::string& out) {
  if (hex.size() % 2 != 0) return false;
  out.resize(hex.size() / 2);
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    const int high = HexDigit(hex[i]), low = HexDigit(hex[i + 1]);
    if (high < 0 || low < 0) return false;
    out[i / 2] = static_cast<char>(high << 4 | low);
  }
  return true;
}

#ifdef ZUNQ_HAVE_SIMDJSON
bool ValidUtf8(std::string_view bytes) noexcept { return simdjson::validate_utf8(bytes.data(), bytes.size()); }
#else
bool ValidUtf8(std::string_view bytes) noexcept { return IsUtf8(bytes); }
#endif

// ---- The text of a {"text":"..."} line, written and read in runs ----
//
// Written as the tool's JSON strings are everywhere (JsonString): a quote, a backslash,
// line feed, carriage return and tab by their short escapes; the other C0 controls and
// DEL as \u00XX; of the characters that UTF-8 allows, the C1 controls and the
// bidirectional marks, embeddings, overrides and isolates as \uXXXX; every other byte
// as it is. The scan stops at bytes below 0x20, the quote, the backslash, DEL and every
// byte from 0x80 on, and goes on past those that start no such character (only C2, D8
// and E2 can): what lies between the escapes goes out as whole runs.

// The first byte at or after i that is below 0x20, a quote, a backslash, DEL or not
// ASCII; n when there is none.
std::size_t NextToLookAt(const char* p, std::size_t i, std::size_t n) noexcept {
#if defined(__SSE2__)
  const __m128i space = _mm_set1_epi8(0x20), quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\'),
                del = _mm_set1_epi8(0x7F);
  for (; i + 16 <= n; i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    // Signed: bytes from 0x80 on compare below 0x20 as well.
    const __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmplt_epi8(v, space), _mm_cmpeq_epi8(v, quote)),
                                     _mm_or_si128(_mm_cmpeq_epi8(v, backslash), _mm_cmpeq_epi8(v, del)));
    if (const int mask = _mm_movemask_epi8(hit); mask != 0)
      return i + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
  }
#endif
  for (; i < n; ++i) {
    const auto c = static_cast<unsigned char>(p[i]);
    if (c < 0x20 || c == '"' || c == '\\' || c >= 0x7F) return i;
  }
  return n;
}

// The code point of a C1 control or bidirectional control that starts at i in valid
// UTF-8, with its length; 0 for any other character.
char32_t HiddenControlAt(std::string_view text, std::size_t i, std::size_t& length) noexcept {
  const auto at = [&](std::size_t k) { return k < text.size() ? static_cast<unsigned char>(text[k]) : 0u; };
  const unsigned lead = at(i), second = at(i + 1), third = at(i + 2);
  length = 2;
  if (lead == 0xC2 && second <= 0x9F) return second;                    // U+0080..U+009F
  if (lead == 0xD8 && second == 0x9C) return 0x061C;
  length = 3;
  if (lead == 0xE2 && second == 0x80 && (third == 0x8E || third == 0x8F || (third >= 0xAA && third <= 0xAE)))
    return 0x2000 | (third & 0x3F);                                      // U+200E, U+200F, U+202A..U+202E
  if (lead == 0xE2 && second == 0x81 && third >= 0xA6 && third <= 0xA9) return 0x2040 | (third & 0x3F);  // U+2066..U+2069
  return 0;
}

void AppendUnicodeEscape(std::string& out, unsigned code) {
  char escape[8];
  std::snprintf(escape, sizeof escape, "\\u%04X", code);
  out.append(escape, 6);
}

// Appends text, which must be valid UTF-8, as the inside of a JSON string.
void AppendJsonText(std::string& out, std::string_view text) {
  const char* const p = text.data();
  const std::size_t n = text.size();
  std::size_t run = 0;
  for (std::size_t i = NextToLookAt(p, 0, n); i < n; i = NextToLookAt(p, i, n)) {
    const auto c = static_cast<unsigned char>(p[i]);
    std::size_t length = 1;
    const char32_t hidden = c >= 0x80 ? HiddenControlAt(text, i, length) : 0;
    if (c >= 0x80 && hidden == 0) {
      ++i;  // a character that goes as it is: the run goes on
      continue;
    }
    out.append(p + run, i - run);
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      default: AppendUnicodeEscape(out, hidden != 0 ? static_cast<unsigned>(hidden) : c);
    }
    i += length;
    run = i;
  }
  out.append(p + run, n - run);
}

void AppendUtf8(std::string& out, unsigned code) {
  if (code < 0x80) {
    out.push_back(static_cast<char>(code));
  } else if (code < 0x800) {
    const char bytes[2] = {static_cast<char>(0xC0 | code >> 6), static_cast<char>(0x80 | (code & 0x3F))};
    out.append(bytes, 2);
  } else {
    const char bytes[3] = {static_cast<char>(0xE0 | code >> 12), static_cast<char>(0x80 | (code >> 6 & 0x3F)),
                           static_cast<char>(0x80 | (code & 0x3F))};
    out.append(bytes, 3);
  }
}

// The text of a line that is exactly {"text":"..."} with a string that holds no
// surrogate escape, read in runs between its escapes. False for every other line
// (another member, spaces, a surrogate pair, a control character, bytes that are not
// UTF-8, a bad escape): the full parser reads those, and gives the reasons.
bool SimpleTextLine(std::string_view line, std::string& out) {
  constexpr std::string_view kOpen = "{\"text\":\"", kClose = "\"}";
  if (line.size() < kOpen.size() + kClose.size() || !line.starts_with(kOpen) || !line.ends_with(kClose)) return false;
  const std::string_view body = line.substr(kOpen.size(), line.size() - kOpen.size() - kClose.size());
  if (!ValidUtf8(body)) return false;
  out.clear();
  const char* const p = body.data();
  const std::size_t n = body.size();
  std::size_t run = 0;
  for (std::size_t i = NextToLookAt(p, 0, n); i < n; i = NextToLookAt(p, i, n)) {
    const auto c = static_cast<unsigned char>(p[i]);
    if (c >= 0x7F) {  // DEL and valid UTF-8 stand for themselves inside a string
      ++i;
      continue;
    }
    if (c != '\\' || i + 1 == n) return false;  // a quote (the string ends early) or a control character
    out.append(p + run, i - run);
    static constexpr std::string_view kFrom = "\"\\/bfnrt", kTo = "\"\\/\b\f\n\r\t";
    if (const std::size_t k = kFrom.find(p[i + 1]); k != std::string_view::npos) {
      out.push_back(kTo[k]);
      i += 2;
    } else {
      if (p[i + 1] != 'u' || i + 6 > n) return false;
      unsigned code = 0;
      for (std::size_t d = 2; d < 6; ++d) {
        const int digit = HexDigit(p[i + d]);
        if (digit < 0) return false;
        code = code << 4 | static_cast<unsigned>(digit);
      }
      if (code >= 0xD800 && code <= 0xDFFF) return false;
      AppendUtf8(out, code);
      i += 6;
    }
    run = i;
  }
  out.append(p + run, n - run);
  return true;
}

// Takes the string members of one JSON object; members nested inside are read past.
class LineFields final : public nlohmann::json::json_sax_t {
 public:
  std::string text, textHex, event;
  bool hasText = false, hasTextHex = false, hasEvent = false;
  bool notObject = false, tooDeep = false, wrongType = false;

  bool null() override { return Scalar(); }
  bool boolean(bool) override { return Scalar(); }
  bool number_integer(number_integer_t) override { return Scalar(); }
  bool number_unsigned(number_unsigned_t) override { return Scalar(); }
  bool number_float(number_float_t, const string_t&) override { return Scalar(); }
  bool binary(binary_t&) override { return Scalar(); }
  bool string(string_t& value) override {
    if (depth_ == 0) return Top();
    if (depth_ == 1 && !inArray_) Take(value);
    return true;
  }
  bool start_object(std::size_t) override { return Enter(); }
  bool end_object() override { return Leave(); }
  bool start_array(std::size_t) override {
    if (depth_ == 0) return Top();
    if (depth_ == 1) inArray_ = true;
    return Enter();
  }
  bool end_array() override {
    if (depth_ == 2) inArray_ = false;
    return Leave();
  }
  bool key(string_t& name) override {
    if (depth_ == 1) key_ = name;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  bool Top() {
    notObject = true;
    return false;
  }
  bool Scalar() {
    if (depth_ == 0) return Top();
    if (depth_ == 1 && !inArray_ && (key_ == "text" || key_ == "text_hex" || key_ == "event")) wrongType = true;
    return !wrongType;
  }
  bool Enter() {
    if (depth_ == 1 && !inArray_ && (key_ == "text" || key_ == "text_hex" || key_ == "event")) wrongType = true;
    if (++depth_ > kMaxDepth) tooDeep = true;
    return !tooDeep && !wrongType;
  }
  bool Leave() {
    --depth_;
    return true;
  }
  void Take(const std::string& value) {
    if (key_ == "text") text = value, hasText = true;
    else if (key_ == "text_hex") textHex = value, hasTextHex = true;
    else if (key_ == "event") event = value, hasEvent = true;
  }

  int depth_ = 0;
  bool inArray_ = false;
  std::string key_;
};

std::string TooLong(std::size_t size, std::size_t most) {
  return "a text of " + std::to_string(size) + " bytes, more than the " + std::to_string(most) + " a reply may hold";
}

}  // namespace

std::string OpenEventJson(const OpenEvent& open) {
  const zunq::ConnectRequest& r = open.request;
  Record request;
  TextItem(request, "user", r.text1);
  TextItem(request, "host", r.text2);
  TextItem(request, "module", r.moduleName);
  request.number("number4", r.number4).number("number5", r.number5);
  TextItem(request, "text6", r.text6);
  TextItem(request, "text7", r.text7);
  TextItem(request, "text8", r.text8);
  Record record;
  record.word("event", "open").word("peer", open.peer).number("mode", open.mode).nested("request", request);
  return record.Json();
}

void UpstreamEncoder::Open(const OpenEvent& open) {
  const std::string json = OpenEventJson(open);
  if (format_ == UpstreamFormat::Json) area_.append(json).push_back('\n');
  else Framed(json);
}

void UpstreamEncoder::Text(std::string_view text) {
  if (format_ == UpstreamFormat::Length) return Framed(text);
  if (ValidUtf8(text)) {
    area_.append("{\"text\":\"");
    AppendJsonText(area_, text);
    area_.append("\"}\n");
    return;
  }
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  area_.append("{\"text_hex\":\"").append(FormatHex(std::span(bytes, text.size()), "")).append("\"}\n");
}

void UpstreamEncoder::Close(std::string_view reason) {
  if (format_ == UpstreamFormat::Json)
    area_.append("{\"event\":\"close\",\"reason\":").append(JsonString(reason)).append("}\n");
}

void UpstreamEncoder::Framed(std::string_view bytes) {
  const auto size = static_cast<std::uint32_t>(bytes.size());
  const char length[4] = {static_cast<char>(size >> 24), static_cast<char>(size >> 16 & 0xFF),
                          static_cast<char>(size >> 8 & 0xFF), static_cast<char>(size & 0xFF)};
  area_.append(length, sizeof length).append(bytes);
}

UpstreamDecoder::UpstreamDecoder(UpstreamFormat format, std::size_t maxText) : format_(format), maxText_(maxText) {}

std::span<std::uint8_t> UpstreamDecoder::WritableArea() {
  if (start_ > 0) {
    std::memmove(area_.data(), area_.data() + start_, used_ - start_);
    used_ -= start_;
    start_ = 0;
  }
  return std::span(area_).subspan(used_);
}

UpstreamDecoder::Item UpstreamDecoder::Next() { return format_ == UpstreamFormat::Json ? NextLine() : NextFramed(); }

UpstreamDecoder::Item UpstreamDecoder::NextLine() {
  for (;;) {
    const std::uint8_t* const begin = area_.data() + start_;
    const std::size_t held = used_ - start_;
    const void* const feed = std::memchr(begin + scanned_, '\n', held - scanned_);
    if (feed == nullptr) {
      scanned_ = held;
      if (scanned_ < kCapacity) return {};
      return {Item::Kind::Bad, {}, "a line longer than " + std::to_string(kCapacity) + " bytes"};
    }
    std::string_view line(reinterpret_cast<const char*>(begin),
                          static_cast<std::size_t>(static_cast<const std::uint8_t*>(feed) - begin));
    start_ += line.size() + 1;
    scanned_ = 0;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.find_first_not_of(" \t") == std::string_view::npos) continue;  // blank lines carry nothing
    return Parse(line);
  }
}

UpstreamDecoder::Item UpstreamDecoder::Parse(std::string_view line) {
  if (SimpleTextLine(line, decoded_)) return Checked(decoded_);
  LineFields fields;
  const bool parsed = nlohmann::json::sax_parse(line.begin(), line.end(), &fields);
  if (fields.notObject) return {Item::Kind::Bad, {}, "a line that is not a JSON object"};
  if (fields.tooDeep) return {Item::Kind::Bad, {}, "a line nested deeper than " + std::to_string(kMaxDepth)};
  if (fields.wrongType) return {Item::Kind::Bad, {}, "text, text_hex and event must be JSON strings"};
  if (!parsed) return {Item::Kind::Bad, {}, "a line that is not valid JSON"};
  if (fields.hasEvent) {
    if (fields.event == "close") return {Item::Kind::Close, {}, {}};
    return {Item::Kind::Bad, {}, "an event the upstream may not send: " + fields.event};
  }
  if (fields.hasText) {
    decoded_ = std::move(fields.text);
    return Checked(decoded_);
  }
  if (fields.hasTextHex) {
    if (!DecodeHex(fields.textHex, decoded_)) return {Item::Kind::Bad, {}, "text_hex is not pairs of hex digits"};
    return Checked(decoded_);
  }
  return {Item::Kind::Bad, {}, "a line with neither text, text_hex nor event"};
}

UpstreamDecoder::Item UpstreamDecoder::NextFramed() {
  const std::size_t held = used_ - start_;
  if (held < 4) return {};
  const std::uint8_t* at = area_.data() + start_;
  const std::size_t size = static_cast<std::size_t>(at[0]) << 24 | static_cast<std::size_t>(at[1]) << 16 |
                           static_cast<std::size_t>(at[2]) << 8 | at[3];
  if (size > maxText_) return {Item::Kind::Bad, {}, TooLong(size, maxText_)};
  if (held < 4 + size) return {};
  start_ += 4 + size;
  return {Item::Kind::Text, std::string_view(reinterpret_cast<const char*>(at + 4), size), {}};
}

UpstreamDecoder::Item UpstreamDecoder::Checked(std::string_view text) {
  if (text.size() > maxText_) return {Item::Kind::Bad, {}, TooLong(text.size(), maxText_)};
  return {Item::Kind::Text, text, {}};
}

}  // namespace zunq_tool
