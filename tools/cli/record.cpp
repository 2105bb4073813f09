#include "cli/record.h"

#include <array>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "cli/command.h"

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

// How Escaped writes its text: quoted for a record's text form, as a JSON string, or as
// a line of its own for a terminal (no quotes around it, quotes left as they are).
enum class Form { Quoted, Json, Terminal };

// The escape of a quote, a backslash or a common control character, or nothing.
const char* ShortEscape(char c, Form form) noexcept {
  switch (c) {
    case '"': return form == Form::Terminal ? nullptr : "\\\"";
    case '\\': return "\\\\";
    case '\n': return "\\n";
    case '\r': return "\\r";
    case '\t': return "\\t";
    default: return nullptr;
  }
}

// The code point of a well-formed UTF-8 sequence.
char32_t CodePoint(std::string_view sequence) noexcept {
  static constexpr unsigned kLeadBits[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
  char32_t c = static_cast<unsigned char>(sequence[0]) & kLeadBits[sequence.size()];
  for (std::size_t k = 1; k < sequence.size(); ++k) c = c << 6 | (static_cast<unsigned char>(sequence[k]) & 0x3F);
  return c;
}

// Characters that a terminal acts on or that reorder the text around them, though they
// are well-formed UTF-8: the C1 controls (U+009B opens a control sequence as ESC [
// does) and the bidirectional marks, embeddings, overrides and isolates (U+202E shows
// the text after it backwards).
bool IsHiddenControl(char32_t c) noexcept {
  return (c >= 0x80 && c <= 0x9F) || c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) ||
         (c >= 0x2066 && c <= 0x2069);
}

void AppendCode(std::string& out, const char* format, unsigned value) {
  char code[12];
  std::snprintf(code, sizeof code, format, value);
  out += code;
}

// One byte below 0x80.
void AppendAscii(std::string& out, char c, Form form) {
  const unsigned byte = static_cast<unsigned char>(c);
  if (const char* escape = ShortEscape(c, form))
    out += escape;
  else if (byte < 0x20 || byte == 0x7F)
    AppendCode(out, form == Form::Json ? "\\u%04X" : "\\x%02X", byte);
  else
    out += c;
}

// The one escaper of peer text: control characters (C0, DEL, C1), bidirectional
// controls and bytes that are not UTF-8 never pass. The text forms write them as \xHH,
// byte by byte; JSON writes controls as \uXXXX and stray bytes as U+FFFD (the exact
// bytes go beside it in hex where they matter, as payload_hex).
std::string Escaped(std::string_view bytes, Form form) {
  std::string out = form == Form::Terminal ? "" : "\"";
  for (std::size_t i = 0; i < bytes.size();) {
    if (static_cast<unsigned char>(bytes[i]) < 0x80) {
      AppendAscii(out, bytes[i++], form);
      continue;
    }
    const std::size_t length = Utf8SequenceLength(bytes, i);
    const std::string_view sequence = bytes.substr(i, length);
    const bool hidden = length > 0 && IsHiddenControl(CodePoint(sequence));
    if (length > 0 && !hidden) {
      out += sequence;
      i += length;
      continue;
    }
    if (hidden && form == Form::Json) {
      AppendCode(out, "\\u%04X", static_cast<unsigned>(CodePoint(sequence)));
      i += length;
      continue;
    }
    const std::size_t stray = length > 0 ? length : 1;
    for (std::size_t k = 0; k < stray; ++k, ++i) {
      if (form == Form::Json)
        out += "\\uFFFD";
      else
        AppendCode(out, "\\x%02X", static_cast<unsigned char>(bytes[i]));
    }
  }
  return form == Form::Terminal ? out : out + "\"";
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

std::string QuotedText(std::string_view bytes) { return Escaped(bytes, Form::Quoted); }
std::string TerminalText(std::string_view bytes) { return Escaped(bytes, Form::Terminal); }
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

std::string JsonString(std::string_view bytes) { return Escaped(bytes, Form::Json); }

Record& Record::add(std::string_view name, Kind kind, long long number, int digits, std::string value) {
  fields_.push_back({std::string(name), kind, number, digits, std::move(value), {}});
  return *this;
}

Record& Record::number(std::string_view name, long long value) { return add(name, Kind::Number, value, 0, {}); }
Record& Record::hexNumber(std::string_view name, unsigned long value, int digits) {
  return add(name, Kind::Hex, static_cast<long long>(value), digits, {});
}
Record& Record::decimal(std::string_view name, double value, int decimals) {
  // Rendered once, so that both forms show the same digits; never inf or nan, which
  // JSON has no numbers for.
  char digits[48];
  std::snprintf(digits, sizeof digits, "%.*f", decimals, std::isfinite(value) ? value : 0.0);
  return add(name, Kind::Decimal, 0, 0, digits);
}
Record& Record::flag(std::string_view name, bool value) { return add(name, Kind::Flag, value, 0, {}); }
Record& Record::word(std::string_view name, std::string_view value) {
  return add(name, Kind::Word, 0, 0, std::string(value));
}
Record& Record::text(std::string_view name, std::span<const std::uint8_t> bytes) {
  return add(name, Kind::Text, 0, 0, std::string(bytes.begin(), bytes.end()));
}
Record& Record::text(std::string_view name, std::string_view value) {
  return add(name, Kind::Text, 0, 0, std::string(value));
}
Record& Record::nested(std::string_view name, const Record& inner) {
  add(name, Kind::Nested, 0, 0, {});
  fields_.back().inner = inner.fields_;
  return *this;
}

void Record::AppendText(std::string& line, const std::string& prefix, const std::vector<Field>& fields) {
  for (const Field& f : fields) {
    if (f.kind == Kind::Nested) {
      AppendText(line, prefix + f.name + '.', f.inner);
      continue;
    }
    if (!line.empty()) line += ' ';
    line += prefix + f.name + '=';
    char hex[32];
    switch (f.kind) {
      case Kind::Number: line += std::to_string(f.number); break;
      case Kind::Hex:
        std::snprintf(hex, sizeof hex, "0x%0*llX", f.digits, static_cast<unsigned long long>(f.number));
        line += hex;
        break;
      case Kind::Flag: line += f.number ? "yes" : "no"; break;
      case Kind::Decimal:
      case Kind::Word: line += f.value; break;
      case Kind::Text: line += QuotedText(f.value); break;
      case Kind::Nested: break;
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
      case Kind::Number:
      case Kind::Hex: line += std::to_string(f.number); break;
      case Kind::Flag: line += f.number ? "true" : "false"; break;
      case Kind::Decimal: line += f.value; break;
      case Kind::Word:
      case Kind::Text: line += JsonString(f.value); break;
      case Kind::Nested: AppendJson(line, f.inner); break;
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
