// One output line of decode and inspect: named fields in a fixed order, printed as
// `name=value` pairs or as one JSON object.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zunq_tool {

class Record {
 public:
  Record& number(std::string_view name, long long value);
  // Hex digits in the text form ("0x0000ABCD"), a plain number in JSON.
  Record& hexNumber(std::string_view name, unsigned long value, int digits);
  // A number with a fraction, `decimals` digits after the point, bare in both forms.
  Record& decimal(std::string_view name, double value, int decimals);
  Record& flag(std::string_view name, bool value);
  // A token without blanks, printed bare in the text form.
  Record& word(std::string_view name, std::string_view value);
  // Any bytes, quoted and escaped in both forms.
  Record& text(std::string_view name, std::span<const std::uint8_t> bytes);
  Record& text(std::string_view name, std::string_view value);
  // A record inside this one: a JSON object, or name.field=value pairs in the text form.
  Record& nested(std::string_view name, const Record& inner);

  std::string Text() const;
  std::string Json() const;

 private:
  enum class Kind { Number, Decimal, Hex, Flag, Word, Text, Nested };
  struct Field {
    std::string name;
    Kind kind;
    long long number;
    int digits;
    std::string value;
    std::vector<Field> inner;
  };
  static void AppendText(std::string& line, const std::string& prefix, const std::vector<Field>& fields);
  static void AppendJson(std::string& line, const std::vector<Field>& fields);
  Record& add(std::string_view name, Kind kind, long long number, int digits, std::string value);
  std::vector<Field> fields_;
};

// The record on one line of standard output.
void PrintRecord(const Record& record, bool json);
// One line on standard output, flushed at once so that a reader follows the stream;
// throws ToolError when standard output cannot take it.
void PrintLine(std::string_view line);

// Peer text, escaped by one rule wherever it meets a terminal or a log: control
// characters (C0, DEL and the C1 controls U+0080..U+009F, which a terminal may act on)
// and the bidirectional controls (U+061C, U+200E, U+200F, U+202A..U+202E,
// U+2066..U+2069, which reorder what a terminal shows) never pass; other well-formed
// UTF-8 sequences do.
//
// QuotedText: in double quotes, with C escapes for \n \r \t, quotes and backslashes,
// and \xHH for every other such byte and every byte that is not UTF-8.
std::string QuotedText(std::string_view bytes);
// TerminalText: as QuotedText, without the quotes and leaving quote marks as they are:
// a line of text for a terminal (zunq client's replies).
std::string TerminalText(std::string_view bytes);
// JsonString: a JSON string, always valid UTF-8: the controls as \uXXXX, and every
// byte that is not part of a well-formed sequence as U+FFFD (the exact bytes go beside
// it in hex where they matter, as payload_hex).
std::string JsonString(std::string_view bytes);
// Whether every byte belongs to a well-formed UTF-8 sequence.
bool IsUtf8(std::string_view bytes) noexcept;

}  // namespace zunq_tool
