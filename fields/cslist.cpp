#include "fields/cslist.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <limits>
#include <new>

namespace zunq {
namespace {

// The text of every empty field and of every index outside a list: one read-only text
// shared by all lists and threads.
constexpr char kSingleSpace[] = " ";
constexpr std::size_t kSingleSpaceLength = 1;

}  // namespace

// The arrays and the overflow list release themselves.
CSList::~CSList() = default;

void CSList::Clear() noexcept {
  for (int i = 0; i < kHeldInPlace; ++i) {
    longTexts[i].reset();
    shortTexts[i][0] = 0;
  }
  fieldCount = 0;
  extraTexts.clear();
}

// Stores the length characters at text as field fieldCount. Throws std::bad_alloc with
// nothing stored (the index's old array already released) when memory runs out.
bool CSList::StoreField(const char* text, std::size_t length) {
  if (fieldCount == std::numeric_limits<std::int32_t>::max()) return false;
  if (fieldCount < kHeldInPlace) {
    const int k = fieldCount;
    longTexts[k].reset();
    if (length < static_cast<std::size_t>(kShortTextSize)) {
      std::memcpy(shortTexts[k].data(), text, length);
      shortTexts[k][length] = 0;
    } else {
      auto array = std::make_unique_for_overwrite<char[]>(length + 1);
      std::memcpy(array.get(), text, length);
      array[length] = 0;
      longTexts[k] = std::move(array);
    }
  } else {
    extraTexts.emplace_back(text, length);
  }
  ++fieldCount;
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

// Fields are copied straight from the text into their storage: the only heap memory
// used is that of the long fields and of the overflow list.
bool CSList::Split(const char* text, char delimiter) noexcept {
  Clear();
  const std::size_t n = text == nullptr ? 0 : std::strlen(text);
  try {
    if (n == 0) return StoreField(kSingleSpace, kSingleSpaceLength);
    std::size_t start = 0;
    for (std::size_t i = 0; i < n; ++i) {
      if (text[i] != delimiter) continue;
      const bool stored = i == start
          ? StoreField(kSingleSpace, kSingleSpaceLength)
          : StoreField(text + start, std::min<std::size_t>(i - start, kMaxFieldLength));
      if (!stored) return false;
      start = i + 1;
    }
    if (start == n) return StoreField(kSingleSpace, kSingleSpaceLength);
    return StoreField(text + start, std::min<std::size_t>(n - start, kMaxFieldLength));
  } catch (const std::bad_alloc&) {
    return false;
  }
}

const char* CSList::GetField(std::int32_t index) const noexcept {
  if (index < 0 || index >= fieldCount) return kSingleSpace;
  if (index < kHeldInPlace) {
    const auto& array = longTexts[static_cast<std::size_t>(index)];
    return array ? array.get() : shortTexts[static_cast<std::size_t>(index)].data();
  }
  return std::next(extraTexts.begin(), index - kHeldInPlace)->c_str();
}

}  // namespace zunq
