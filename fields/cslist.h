// CSList: a zero-terminated text split at a delimiter into numbered fields.
//
// Field 0 is the text in front of the first delimiter. An empty field is stored as a
// single space, a text that ends with the delimiter has one more field (a single
// space), and an index outside the list reads as a single space too, so a list that
// Split filled never hands out an empty text.
//
// Storage: fields 0..99 shorter than 100 characters live in the object's own areas;
// fields 0..99 of 100 characters or more get an array of their own; fields 100 and
// beyond share one overflow array, their texts back to back, with a 4-byte start for
// each (an empty field of Split takes no text at all). A list's memory therefore stays
// within a small multiple of the text it was split from (at most 4 bytes for each
// character beyond a fixed part), whatever the text holds; a caller that needs only
// the first fields asks Split for them alone and pays for no more.
//
// No exception leaves the class: when memory for a field cannot be obtained, the field
// is not stored and the call reports false.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <string_view>
#include <vector>

namespace zunq {

// The one splitter of '|'-separated texts: it cuts a text into the fields that
// CSList::Split stores, one at a time, and stores nothing, so a caller that reads a few
// fields in place (the connect records) gets exactly the list's fields without its
// memory. The text ends at its size or at its first zero byte, whichever comes first;
// every delimiter ends a field (a zero delimiter never matches), so a text with n
// delimiters has n + 1 fields, and a text that ends with one has an empty last field.
class FieldCursor {
 public:
  static constexpr std::size_t kMaxFieldLength = 4096;  // longer fields are cut to this many
  static constexpr std::size_t kZeroTerminated = static_cast<std::size_t>(-1);

  // size: kZeroTerminated for a text that only its zero byte ends.
  FieldCursor(const char* text, std::size_t size, char delimiter) noexcept
      : text_(text == nullptr ? "" : text), size_(text == nullptr ? 0 : size), delimiter_(delimiter) {}
  FieldCursor(std::string_view text, char delimiter) noexcept : FieldCursor(text.data(), text.size(), delimiter) {}

  // The next field, cut to its first kMaxFieldLength characters; empty for an empty
  // field, which CSList stores as a single space. False once every field was handed out.
  bool Next(std::string_view& field) noexcept {
    if (done_) return false;
    std::size_t end = position_;
    while (end < size_ && text_[end] != 0 && text_[end] != delimiter_) ++end;
    const std::size_t length = end - position_;
    field = {text_ + position_, length < kMaxFieldLength ? length : kMaxFieldLength};
    done_ = end == size_ || text_[end] == 0;
    position_ = end + 1;
    return true;
  }

 private:
  const char* text_;
  std::size_t size_;
  std::size_t position_ = 0;
  char delimiter_;
  bool done_ = false;
};

class CSList {
 public:
  static constexpr int kHeldInPlace = 100;      // fields 0..99 are held by index
  static constexpr int kShortTextSize = 100;    // an in-place area: 99 characters and a zero
  static constexpr int kMaxFieldLength = FieldCursor::kMaxFieldLength;  // Split cuts longer fields to this many
  static constexpr std::int32_t kEveryField = std::numeric_limits<std::int32_t>::max();

  CSList() noexcept = default;
  virtual ~CSList();
  CSList(const CSList&) = delete;
  CSList& operator=(const CSList&) = delete;

  // Empties the list, releasing every text it holds.
  void Clear() noexcept;

  // Appends text (copied) as the next field. False, with nothing stored, when memory
  // cannot be obtained or the count is at its limit; a null text is not stored either.
  bool AddField(const char* text) noexcept;

  // Replaces the list by the fields of text split at every delimiter (compared as a
  // byte; a zero delimiter never matches), keeping fields 0 .. lastIndex only: the text
  // is read no further than the delimiter that ends field lastIndex, and FieldCount()
  // is then at most lastIndex + 1 (a negative lastIndex counts as 0). A null text
  // counts as an empty one. False when a field could not be stored: the list then
  // holds the fields before it.
  bool Split(const char* text, char delimiter, std::int32_t lastIndex = kEveryField) noexcept;

  // The field of that index, valid until the next Split, AddField, Clear or
  // destruction; the shared single-space text for an index outside
  // 0 .. FieldCount() - 1. Never null.
  const char* GetField(std::int32_t index) const noexcept;

  std::int32_t FieldCount() const noexcept { return fieldCount_; }

 private:
  bool StoreField(const char* text, std::size_t length);
  bool StoreSplitField(const char* text, std::size_t length);
  bool StoreExtraField(const char* text, std::size_t length);
  bool ReserveExtraFields(FieldCursor rest, std::int32_t lastIndex);

  // Fields 0..99 with fewer than 100 characters, zero-terminated.
  std::array<std::array<char, kShortTextSize>, kHeldInPlace> shortTexts_{};
  // Fields 0..99 with 100 or more characters (length + 1 bytes); null otherwise. When
  // set, it, not the in-place area, holds the field of its index.
  std::array<std::unique_ptr<char[]>, kHeldInPlace> longTexts_;
  // Fields 100 and beyond: their zero-terminated texts back to back, and where in it
  // each one starts (element 0 is field 100), or kSingleSpaceMark for an empty field
  // of Split, which reads as the shared single space.
  std::vector<char> extraTexts_;
  std::vector<std::uint32_t> extraStarts_;
  std::int32_t fieldCount_ = 0;
};

}  // namespace zunq
