#include "fields/cslist.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace zunq {
namespace {

// The text of every empty field and of every index outside a list: one read-only text
// shared by all lists and threads.
constexpr char kSingleSpace[] = " ";
constexpr std::size_t kSingleSpaceLength = 1;

// The start of an overflow field that reads as kSingleSpace. No text starts there: the
// overflow texts are kept below it.
constexpr std::uint32_t kSingleSpaceMark = std::numeric_limits<std::uint32_t>::max();

}  // namespace

// The arrays release themselves.
CSList::~CSList() = default;

void CSList::Clear() noexcept {
  for (int i = 0; i < kHeldInPlace; ++i) {
    longTexts_[i].reset();
    shortTexts_[i][0] = 0;
  }
  fieldCount_ = 0;
  // Assigning empty arrays gives their memory back; clear() would keep it.
  extraTexts_ = std::vector<char>();
  extraStarts_ = std::vector<std::uint32_t>();
}

// Appends the length characters at text to the overflow array as the next overflow
// field. Throws std::bad_alloc with nothing stored when memory runs out.
bool CSList::StoreExtraField(const char* text, std::size_t length) {
  const std::size_t start = extraTexts_.size();
  if (length >= kSingleSpaceMark - start) return false;  // starts are 32-bit
  try {
    extraTexts_.insert(extraTexts_.end(), text, text + length);
    extraTexts_.push_back(0);
    extraStarts_.push_back(static_cast<std::uint32_t>(start));
  } catch (const std::bad_alloc&) {
    extraTexts_.resize(start);
    throw;
  }
  return true;
}

// Stores the length characters at text as field fieldCount_. Throws std::bad_alloc with
// nothing stored (the index's old array already released) when memory runs out.
bool CSList::StoreField(const char* text, std::size_t length) {
  if (fieldCount_ == std::numeric_limits<std::int32_t>::max()) return false;
  if (fieldCount_ < kHeldInPlace) {
    const int k = fieldCount_;
    longTexts_[k].reset();
    if (length < static_cast<std::size_t>(kShortTextSize)) {
      std::memcpy(shortTexts_[k].data(), text, length);
      shortTexts_[k][length] = 0;
    } else {
      auto array = std::make_unique_for_overwrite<char[]>(length + 1);
      std::memcpy(array.get(), text, length);
      array[length] = 0;
      longTexts_[k] = std::move(array);
    }
  } else if (!StoreExtraField(text, length)) {
    return false;
  }
  ++fieldCount_;
  return true;
}

// A field as Split stores it (FieldCursor has cut it), a single space when empty, which
// an overflow field records by its mark alone.
bool CSList::StoreSplitField(const char* text, std::size_t length) {
  if (length > 0) return StoreField(text, length);
  if (fieldCount_ < kHeldInPlace) return StoreField(kSingleSpace, kSingleSpaceLength);
  if (fieldCount_ == std::numeric_limits<std::int32_t>::max()) return false;
  extraStarts_.push_back(kSingleSpaceMark);
  ++fieldCount_;
  return true;
}

// Sizes the overflow arrays at once for the fields from rest (field 100) to field
// lastIndex, so that they never grow step by step and never exist twice while one
// moves: a long list costs its texts and one start for each field.
bool CSList::ReserveExtraFields(FieldCursor rest, std::int32_t lastIndex) {
  const std::size_t wanted = static_cast<std::size_t>(lastIndex) - kHeldInPlace + 1;
  std::size_t fields = 0, bytes = 0;
  for (std::string_view field; fields < wanted && rest.Next(field); ++fields)
    if (!field.empty()) bytes += field.size() + 1;
  if (bytes >= kSingleSpaceMark) return false;  // starts are 32-bit
  extraStarts_.reserve(fields);
  extraTexts_.reserve(bytes);
  return true;
}

bool CSList::AddField(const char* text) noexcept {
  if (text == nullptr) return false;
  try {
    return StoreField(text, std::strlen(text));
  } catch (const std::bad_alloc&) {
    return false;
  }
}

// Fields are copied straight from the text into their storage, and the text is read
// only as far as the last field wanted.
bool CSList::Split(const char* text, char delimiter, std::int32_t lastIndex) noexcept {
  Clear();
  const std::int32_t last = std::max<std::int32_t>(lastIndex, 0);
  FieldCursor fields(text, FieldCursor::kZeroTerminated, delimiter);
  try {
    for (std::string_view field;;) {
      if (fieldCount_ == kHeldInPlace && !ReserveExtraFields(fields, last)) return false;
      if (!fields.Next(field)) return true;
      if (!StoreSplitField(field.data(), field.size())) return false;
      if (fieldCount_ > last) return true;
    }
  } catch (const std::bad_alloc&) {
    return false;
  }
}

const char* CSList::GetField(std::int32_t index) const noexcept {
  if (index < 0 || index >= fieldCount_) return kSingleSpace;
  const auto k = static_cast<std::size_t>(index);
  if (index < kHeldInPlace) return longTexts_[k] ? longTexts_[k].get() : shortTexts_[k].data();
  const std::uint32_t start = extraStarts_[k - kHeldInPlace];
  return start == kSingleSpaceMark ? kSingleSpace : extraTexts_.data() + start;
}

}  // namespace zunq
