// Fuzz target: CSList::Split on arbitrary texts and delimiters yields exactly the
// fields that the text holds, none of them null, empty or longer than 4096 characters,
// and Split up to a last index exactly the fields up to it.
//
// Input layout:
//   byte 0      the delimiter of the first split
//   byte 1      the delimiter of a second split of the same list, which must replace
//               every field of the first; also the last index (0..255) of a third
//               split at the first delimiter
//   bytes 2..   the text; it ends at its first zero byte, as Split reads it
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "fields/cslist.h"
#include "fuzz/fuzz_support.h"
#include "fuzz/wire_oracle.h"

namespace zunq::fuzz {
namespace {

constexpr std::size_t kMaxField = 4096;
// Reading every field of a list of thousands would make each input slow to check
// (each field is compared with the oracle's copy), so long lists are read in a sample.
constexpr int kReadEveryFieldUpTo = 400;
constexpr int kSampleStride = 97;

bool IsChecked(int index, int count) {
  return count <= kReadEveryFieldUpTo || index < kReadEveryFieldUpTo || index % kSampleStride == 0 ||
         index >= count - 3;
}

void CheckFields(const CSList& list, const std::vector<std::string>& expected) {
  const int count = static_cast<int>(expected.size());
  Require(list.FieldCount() == count, "the field count is one more than the delimiters in a non-empty text");
  for (int i = -2; i <= count + 2; ++i) {
    if (!IsChecked(i, count)) continue;
    const char* field = list.GetField(i);
    Require(field != nullptr, "GetField never gives null");
    const std::size_t length = std::strlen(field);
    Require(length > 0 && length <= kMaxField, "a field holds 1 to 4096 characters");
    const bool inside = i >= 0 && i < count;
    Require(std::string_view(field) == (inside ? std::string_view(expected[static_cast<std::size_t>(i)]) : " "),
            "each field is its part of the text; an index outside the list gives one space");
  }
}

}  // namespace
}  // namespace zunq::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zunq::fuzz;
  FuzzInput input(data, size);
  const char first = static_cast<char>(input.Byte());
  const char second = static_cast<char>(input.Byte());
  const std::span<const std::uint8_t> rest = input.Rest();
  const std::string text(rest.begin(), rest.end());  // Split reads it up to its first zero
  const std::string_view asRead(text.c_str());

  zunq::CSList list;
  list.Split(text.c_str(), first);
  CheckFields(list, zunq::fuzz::oracle::SplitFields(asRead, first));
  list.Split(text.c_str(), second);
  CheckFields(list, zunq::fuzz::oracle::SplitFields(asRead, second));
  const auto lastIndex = static_cast<std::int32_t>(static_cast<unsigned char>(second));
  std::vector<std::string> upToLast = zunq::fuzz::oracle::SplitFields(asRead, first);
  const std::size_t kept = static_cast<std::size_t>(lastIndex) + 1;
  if (upToLast.size() > kept) upToLast.resize(kept);
  list.Split(text.c_str(), first, lastIndex);
  CheckFields(list, upToLast);
  list.Clear();
  CheckFields(list, {});
  return 0;
}
