// Fuzz target: Codec::DecodeBatch over many received frames of a few links, against
// Codec::Decode called one by one in the same order on copies of the same areas. Every
// job's result (each field), received bytes, delivered text area and key block must be
// the same, and nothing outside the areas may change.
//
// Input layout:
//   byte 0      bits 0..2: links - 1
//   bytes 1..32 the key block of link 0, stored form; link i has byte 0 XORed with i
//   then, until the input ends, jobs of
//     byte      the link (modulo links)
//     byte      the text area: 255 its full capacity, else 2 * the byte
//     2 bytes   n, little-endian (at most the bytes that follow)
//     n bytes   the received bytes
#include <array>
#include <cstring>
#include <memory>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "zunq/codec.hpp"

namespace zunq::fuzz {
namespace {

constexpr std::size_t kMaxJobs = 600;

struct Job {
  std::size_t link;
  std::unique_ptr<GuardedArea> received;
  std::unique_ptr<GuardedArea> text;
  std::span<char> Text() { return {text->chars(), text->size()}; }
};

// The jobs of the input, areas filled, twice (one set for each side).
struct Jobs {
  std::vector<KeyBlock> keys;
  std::vector<Job> jobs;
};

Jobs Read(const std::uint8_t* data, std::size_t size) {
  FuzzInput in(data, size);
  Jobs j;
  const std::size_t links = (in.Byte() & 7) + 1u;
  KeyBlock key;
  in.CopyTo(key);
  for (std::size_t i = 0; i < links; ++i) {
    j.keys.push_back(key);
    j.keys.back()[0] ^= static_cast<std::uint8_t>(i);
  }
  std::span<const std::uint8_t> rest = in.Rest();
  while (rest.size() >= 4 && j.jobs.size() < kMaxJobs) {
    const std::size_t link = rest[0] % links;
    const std::size_t room = rest[1] == 255 ? kTextCapacity : 2u * rest[1];
    const std::size_t n = std::min<std::size_t>(rest[2] | rest[3] << 8, rest.size() - 4);
    Job job{link, std::make_unique<GuardedArea>(n), std::make_unique<GuardedArea>(room, 0x23)};
    std::copy_n(rest.begin() + 4, n, job.received->data());
    j.jobs.push_back(std::move(job));
    rest = rest.subspan(4 + n);
  }
  return j;
}

bool SameResult(const DecodeResult& a, const DecodeResult& b) {
  return a.status == b.status && a.consumed == b.consumed && a.textSize == b.textSize && a.modeWord == b.modeWord &&
         a.mask == b.mask && a.type == b.type && a.bodyFault == b.bodyFault && a.headerFault == b.headerFault;
}

}  // namespace
}  // namespace zunq::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zunq::fuzz;
  static zunq::Codec batchCodec, singleCodec;
  Jobs batch = Read(data, size);
  Jobs single = Read(data, size);
  std::vector<zunq::DecodeJob> jobs(batch.jobs.size());
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    jobs[i].key = &batch.keys[batch.jobs[i].link];
    jobs[i].received = batch.jobs[i].received->span();
    jobs[i].text = batch.jobs[i].Text();
  }
  batchCodec.DecodeBatch(jobs);
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    Job& one = single.jobs[i];
    const zunq::DecodeResult r = singleCodec.Decode(single.keys[one.link], one.received->span(), one.Text());
    Job& mine = batch.jobs[i];
    Require(SameResult(jobs[i].result, r), "a batch job's result equals the one-by-one call's");
    Require(mine.received->Snapshot() == one.received->Snapshot(), "the received bytes end the same");
    Require(mine.text->Snapshot() == one.text->Snapshot(), "the text areas end the same");
    mine.received->CheckGuards("nothing is written before or behind the received bytes");
    mine.text->CheckGuards("nothing is written before or behind the text area");
  }
  Require(batch.keys == single.keys, "the key blocks end the same");
  return 0;
}
