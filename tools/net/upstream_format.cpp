#include "net/upstream_format.h"

#include <algorithm>
#include <cstring>

#include <nlohmann/json.hpp>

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
  out.clear();
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    const int high = HexDigit(hex[i]), low = HexDigit(hex[i + 1]);
    if (high < 0 || low < 0) return false;
    out.push_back(static_cast<char>(high << 4 | low));
  }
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
  if (IsUtf8(text)) {
    area_.append("{\"text\":").append(JsonString(text)).append("}\n");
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
    const auto begin = area_.begin() + static_cast<std::ptrdiff_t>(start_);
    const auto end = area_.begin() + static_cast<std::ptrdiff_t>(used_);
    const auto feed = std::find(begin + static_cast<std::ptrdiff_t>(scanned_), end, '\n');
    if (feed == end) {
      scanned_ = used_ - start_;
      if (scanned_ < kCapacity) return {};
      return {Item::Kind::Bad, {}, "a line longer than " + std::to_string(kCapacity) + " bytes"};
    }
    std::string_view line(reinterpret_cast<const char*>(&*begin), static_cast<std::size_t>(feed - begin));
    start_ += line.size() + 1;
    scanned_ = 0;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.find_first_not_of(" \t") == std::string_view::npos) continue;  // blank lines carry nothing
    return Parse(line);
  }
}

UpstreamDecoder::Item UpstreamDecoder::Parse(std::string_view line) {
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
