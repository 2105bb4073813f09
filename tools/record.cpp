#include "record.h"

#include <array>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "command.h"

namespace zunq_tool {
namespace {

// Well-formed UTF-8 sequences by their lead byte: the sequence length and the range of
// the second byte, which excludes overlong forms, surrogates and values beyond U+10FFFF.
// Every further byte lies in 0x80..0xBF.
struct Utf8Lead {
  unsigned first, last;
  std::size_t length;
  unsigned low, high;
};
constexpr std::array<Utf8Lead, 8> kUtf8Leads{{{0xC2, 0xDF, 2, 0x80, 0xBF},
                                              {0xE0, 0xE0, 3, 0xA0, 0xBF},
                                              {0xE1, 0xEC, 3, 0x80, 0xBF},
                                              {0xED, 0xED, 3, 0x80, 0x9F},
                                              {0xEE, 0xEF, 3, 0x80, 0xBF},
                                              {0xF0, 0xF0, 4, 0x90, 0xBF},
                                              {0xF1, 0xF3, 4, 0x80, 0xBF},
                                              {0xF4, 0xF4, 4, 0x80, 0x8F}}};

// The length of the well-formed sequence that starts at bytes[i], or 0.
std::size_t Utf8SequenceLength(std::string_view bytes, std::size_t i) noexcept {
  const auto at = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
  for (const Utf8Lead& lead : kUtf8Leads) {
    if (at(i) < lead.first || at(i) > lead.last) continue;
    if (i + lead.length > bytes.size() || at(i + 1) < lead.low || at(i + 1) > lead.high) return 0;
    for (std::size_t k = 2; k < lead.length; ++k)
      if (at(i + k) < 0x80 || at(i + k) > 0xBF) return 0;
    return lead.length;
  }
  return 0;
}

// The escape of a quote, a backslash or a common control character, or nothing.
const char* ShortEscape(char c) noexcept {
  switch (c) {
    case '"': return "\\\"";
    case '\\': return "\\\\";
    case '\n': return "\\n";
    case '\r': return "\\r";
    case '\t': return "\\t";
    default: return nullptr;
  }
}

// A UTF-8 sequence for U+0080..U+009F: C2 80..C2 9F.
bool IsC1Control(std::string_view sequence) noexcept {
  return sequence.size() == 2 && static_cast<unsigned char>(sequence[0]) == 0xC2 &&
         static_cast<unsigned char>(sequence[1]) < 0xA0;
}

void AppendCode(std::string& out, const char* format, unsigned value) {
  char code[12];
  std::snprintf(code, sizeof code, format, value);
  out += code;
}

// One byte below 0x80.
void AppendAscii(std::string& out, char c, bool json) {
  const unsigned byte = static_cast<unsigned char>(c);
  if (const char* escape = ShortEscape(c))
    out += escape;
  else if (byte < 0x20 || byte == 0x7F)
    AppendCode(out, json ? "\\u%04X" : "\\x%02X", byte);
  else
    out += c;
}

std::string Escaped(std::string_view bytes, bool json) {
  std::string out = "\"";
  for (std::size_t i = 0; i < bytes.size();) {
    if (static_cast<unsigned char>(bytes[i]) < 0x80) {
      AppendAscii(out, bytes[i++], json);
      continue;
    }
    const std::size_t length = Utf8SequenceLength(bytes, i);
    const std::string_view sequence = bytes.substr(i, length);
    if (length > 0 && (json || !IsC1Control(sequence))) {
      out += sequence;
      i += length;
      continue;
    }
    // A stray byte, or a C1 control in the text form: escaped byte by byte.
    const std::size_t stray = length > 0 ? length : 1;
    for (std::size_t k = 0; k < stray; ++k, ++i) {
      if (json)
        out += "\\uFFFD";
      else
        AppendCode(out, "\\x%02X", static_cast<unsigned char>(bytes[i]));
    }
  }
  return out + "\"";
}

std::string JsonName(std::string_view name) { return JsonString(name) + ":"; }

}  // namespace

void PrintRecord(const Record& record, bool json) { PrintLine(json ? record.Json() : record.Text()); }

void PrintLine(std::string_view line) {
  errno = 0;
  if (std::fwrite(line.data(), 1, line.size(), stdout) != line.size() || std::fputc('\n', stdout) == EOF ||
      std::fflush(stdout) != 0)
    throw ToolError(std::string("cannot write standard output: ") + std::strerror(errno));
}

std::string QuotedText(std::string_view bytes) { return Escaped(bytes, false); }
bool IsUtf8(std::string_view bytes) noexcept {
  for (std::size_t i = 0; i < bytes.size();) {
    if (static_cast<unsigned char>(bytes[i]) < 0x80) {
      ++i;
      continue;
    }
    const std::size_t length = Utf8SequenceLength(bytes, i);
    if (length == 0) return false;
    i += length;
  }
  return true;
}

std::string JsonString(std::string_view bytes) { return Escaped(bytes, true); }

Record& Record::add(std::string_view name, Kind kind, long long number, int digits, std::string value) {
  fields_.push_back({std::string(name), kind, number, digits, std::move(value), {}});
  return *this;
}

Record& Record::number(std::string_view name, long long value) { return add(name, Kind::kNumber, value, 0, {}); }
Record& Record::hexNumber(std::string_view name, unsigned long value, int digits) {
  return add(name, Kind::kHex, static_cast<long long>(value), digits, {});
}
Record& Record::decimal(std::string_view name, double value, int decimals) {
  // Rendered once, so that both forms show the same digits; never inf or nan, which
  // JSON has no numbers for.
  char digits[48];
  std::snprintf(digits, sizeof digits, "%.*f", decimals, std::isfinite(value) ? value : 0.0);
  return add(name, Kind::kDecimal, 0, 0, digits);
}
Record& Record::flag(std::string_view name, bool value) { return add(name, Kind::kFlag, value, 0, {}); }
Record& Record::word(std::string_view name, std::string_view value) {
  return add(name, Kind::kWord, 0, 0, std::string(value));
}
Record& Record::text(std::string_view name, std::span<const std::uint8_t> bytes) {
  return add(name, Kind::kText, 0, 0, std::string(bytes.begin(), bytes.end()));
}
Record& Record::text(std::string_view name, std::string_view value) {
  return add(name, Kind::kText, 0, 0, std::string(value));
}
Record& Record::nested(std::string_view name, const Record& inner) {
  add(name, Kind::kNested, 0, 0, {});
  fields_.back().inner = inner.fields_;
  return *this;
}

void Record::AppendText(std::string& line, const std::string& prefix, const std::vector<Field>& fields) {
  for (const Field& f : fields) {
    if (f.kind == Kind::kNested) {
      AppendText(line, prefix + f.name + '.', f.inner);
      continue;
    }
    if (!line.empty()) line += ' ';
    line += prefix + f.name + '=';
    char hex[32];
    switch (f.kind) {
      case Kind::kNumber: line += std::to_string(f.number); break;
      case Kind::kHex:
        std::snprintf(hex, sizeof hex, "0x%0*llX", f.digits, static_cast<unsigned long long>(f.number));
        line += hex;
        break;
      case Kind::kFlag: line += f.number ? "yes" : "no"; break;
      case Kind::kDecimal:
      case Kind::kWord: line += f.value; break;
      case Kind::kText: line += QuotedText(f.value); break;
      case Kind::kNested: break;
    }
  }
}

void Record::AppendJson(std::string& line, const std::vector<Field>& fields) {
  line += '{';
  bool first = true;
  for (const Field& f : fields) {
    if (!first) line += ',';
    first = false;
    line += JsonName(f.name);
    switch (f.kind) {
      case Kind::kNumber:
      case Kind::kHex: line += std::to_string(f.number); break;
      case Kind::kFlag: line += f.number ? "true" : "false"; break;
      case Kind::kDecimal: line += f.value; break;
      case Kind::kWord:
      case Kind::kText: line += JsonString(f.value); break;
      case Kind::kNested: AppendJson(line, f.inner); break;
    }
  }
  line += '}';
}

std::string Record::Text() const {
  std::string line;
  AppendText(line, "", fields_);
  return line;
}

std::string Record::Json() const {
  std::string line;
  AppendJson(line, fields_);
  return line;
}

}  // namespace zunq_tool
