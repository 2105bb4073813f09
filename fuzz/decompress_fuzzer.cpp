// Fuzz target: DecompressData and CompressData on arbitrary streams and output
// capacities give LZO's own results and never touch a byte beyond the capacity.
//
// Input layout:
//   bytes 0..1  output capacity, little-endian, taken modulo 20001
//   bytes 2..   the stream to expand, and the data to compress
#ifdef ZUNQ_USE_MINILZO
#include "minilzo.h"
#else
#include <lzo/lzo1x.h>
#endif

#include <algorithm>
#include <array>
#include <memory>

#include "compress/lzo_adapter.h"
#include "fuzz/fuzz_support.h"

namespace zunq::fuzz {
namespace {

constexpr std::size_t kLargestCapacity = 20000;
constexpr std::uint8_t kUnwritten = 0x5C;

// LZO's bounds-safe decompressor called directly: the expanded bytes, or nothing when
// it reports an error or an empty result.
std::vector<std::uint8_t> ReferenceExpand(std::span<const std::uint8_t> stream, std::size_t capacity) {
  std::vector<std::uint8_t> out(capacity + 1);
  lzo_uint produced = capacity;
  const int status = lzo1x_decompress_safe(stream.data(), stream.size(), out.data(), &produced, nullptr);
  if (status != LZO_E_OK || produced == 0) return {};
  out.resize(produced);
  return out;
}

std::vector<std::uint8_t> ReferenceCompress(std::span<const std::uint8_t> data) {
  alignas(8) static std::array<std::uint8_t, LZO1X_1_MEM_COMPRESS> work;
  static const std::uint8_t kNoBytes = 0;
  std::vector<std::uint8_t> out(data.size() + data.size() / 16 + 64 + 3);
  lzo_uint produced = 0;
  const int status = lzo1x_1_compress(data.empty() ? &kNoBytes : data.data(), data.size(), out.data(), &produced,
                                      work.data());
  Require(status == LZO_E_OK, "LZO1X-1 compresses every input");
  out.resize(produced);
  return out;
}

bool Untouched(const GuardedArea& out) {
  return std::all_of(out.data(), out.data() + out.size(), [](std::uint8_t b) { return b == kUnwritten; });
}

// Bytes between the produced length and the input length are zero after success.
bool ZeroBehind(const GuardedArea& out, std::size_t produced, std::size_t inputLength) {
  const std::size_t end = std::min(inputLength, out.size());
  return produced >= end || std::all_of(out.data() + produced, out.data() + end, [](std::uint8_t b) { return b == 0; });
}

void CheckDecompress(std::span<const std::uint8_t> stream, std::size_t capacity) {
  GuardedArea out(capacity, kUnwritten);
  const int result = DecompressData(1, stream, out.span());
  out.CheckGuards("decompression never writes past the capacity");
  Require(result == -1 || (result >= 1 && static_cast<std::size_t>(result) <= capacity),
          "decompression gives -1 or 1..capacity");
  if (capacity < stream.size()) return Require(result == -1 && Untouched(out), "capacity below the input gives -1, output untouched");
  const std::vector<std::uint8_t> reference = ReferenceExpand(stream, capacity);
  Require(result == (reference.empty() ? -1 : static_cast<int>(reference.size())), "the result is LZO's own");
  Require(std::equal(reference.begin(), reference.end(), out.data()), "the expanded bytes are LZO's own");
  if (result > 0) Require(ZeroBehind(out, static_cast<std::size_t>(result), stream.size()), "zeros behind the data");
}

// The compressor's work memory, as a codec context holds it: one for the process.
CompressWork& Work() {
  static const auto work = std::make_unique<CompressWork>();
  return *work;
}

void CheckCompress(std::span<const std::uint8_t> data, std::size_t capacity) {
  GuardedArea out(capacity, kUnwritten);
  const int result = CompressData(1, data, out.span(), Work());
  out.CheckGuards("compression never writes past the capacity");
  if (capacity < data.size()) return Require(result == -1 && Untouched(out), "capacity below the input gives -1, output untouched");
  const std::vector<std::uint8_t> reference = ReferenceCompress(data);
  if (reference.size() > capacity) return Require(result == -1, "a stream longer than the capacity gives -1");
  Require(result == static_cast<int>(reference.size()) && std::equal(reference.begin(), reference.end(), out.data()),
          "the compressed stream is LZO1X-1's own");
  if (data.empty()) return;
  // Room for the data, and no less than the stream (a capacity below the input is refused).
  GuardedArea back(std::max(data.size(), reference.size()), kUnwritten);
  const int expanded = DecompressData(1, std::span<const std::uint8_t>(out.data(), reference.size()), back.span());
  Require(expanded == static_cast<int>(data.size()) && std::equal(data.begin(), data.end(), back.data()),
          "what is compressed expands back");
}

}  // namespace
}  // namespace zunq::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zunq::fuzz;
  FuzzInput input(data, size);
  const std::size_t capacity = input.Le16() % (kLargestCapacity + 1);
  const std::span<const std::uint8_t> stream = input.Rest();
  CheckDecompress(stream, capacity);
  CheckCompress(stream, capacity);
  // Off flags do nothing at all.
  GuardedArea out(capacity, kUnwritten);
  Require(zunq::DecompressData(0, stream, out.span()) == 0 && zunq::CompressData(2, stream, out.span(), Work()) == 0 &&
              Untouched(out),
          "a flag other than 1 does nothing");
  return 0;
}
