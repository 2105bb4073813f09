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
  Record& flag(std::string_view name, bool value);
  // A token without blanks, printed bare in the text form.
  Record& word(std::string_view name, std::string_view value);
  // Any bytes, quoted and escaped in both forms.
  Record& text(std::string_view name, std::span<const std::uint8_t> bytes);
  Record& text(std::string_view name, std::string_view value);

  std::string Text() const;
  std::string Json() const;

 private:
  enum class Kind { kNumber, kHex, kFlag, kWord, kText };
  struct Field {
    std::string name;
    Kind kind;
    long long number;
    int digits;
    std::string value;
  };
  Record& add(std::string_view name, Kind kind, long long number, int digits, std::string value);
  std::vector<Field> fields_;
};

// The record on one line of standard output.
void PrintRecord(const Record& record, bool json);

// The text in double quotes with C escapes for control bytes, quotes and backslashes;
// valid UTF-8 passes through, every byte of other text at 0x80 or above becomes \xHH.
std::string QuotedText(std::string_view bytes);
// The text as a JSON string. Valid UTF-8 passes through; every byte of a text that is
// not valid UTF-8 at 0x80 or above is written as \u00XX.
std::string JsonString(std::string_view bytes);

}  // namespace zunq_tool
