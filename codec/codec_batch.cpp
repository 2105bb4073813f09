// Codec::EncodeBatch and Codec::DecodeBatch.
//
// A batch runs in rounds. A round takes jobs in order: each enciphered text message is
// taken up to its cipher (encode: header, next key, compression, checksum, padding and
// mask; decode: the frame's checks) and its blocks are named as lanes under its own
// key block's working keys; every other job (connect messages, cipher kinds 0 and 4,
// empty messages, frames that are not whole or are refused before their body) runs
// through Encode / Decode at once, as it touches no other job. Then all lanes of the
// round go through the cipher in one per-lane-key run, and each pending job is
// finished in order. A round ends early at a job whose key block an earlier job of the
// round names, or when its jobs or lanes would not fit the work areas; the next round
// starts at that job. Next keys are drawn in the order of the jobs, as one by one.
#include <cstring>

#include "cipher/des.h"
#include "codec/frame_header.h"
#include "codec/key_block.h"
#include "codec/message_codec.h"
#include "platform/wipe.h"
#include "zunq/codec.hpp"

namespace zunq {
namespace {

// The key blocks of a round's pending jobs, by address.
class KeySet {
 public:
  explicit KeySet(BatchWork& work) noexcept : slots_(work.keySet) {}

  bool Contains(const KeyBlock* key) const noexcept { return slots_[Find(key)] != nullptr; }
  // The slot that key takes; it must not be in the set.
  std::size_t Claim(const KeyBlock* key) noexcept {
    const std::size_t i = Find(key);
    slots_[i] = key;
    return i;
  }
  void Release(std::size_t slot) noexcept { slots_[slot] = nullptr; }

 private:
  // The slot that holds key, or the free slot where it would go.
  std::size_t Find(const KeyBlock* key) const noexcept {
    const std::size_t mask = slots_.size() - 1;
    std::size_t i = Hash(key) & mask;
    while (slots_[i] != nullptr && slots_[i] != key) i = (i + 1) & mask;
    return i;
  }
  static std::size_t Hash(const KeyBlock* key) noexcept {
    return static_cast<std::size_t>((reinterpret_cast<std::uintptr_t>(key) >> 5) * 0x9E3779B97F4A7C15u >> 40);
  }

  std::array<const void*, 2 * BatchWork::kMaxJobs>& slots_;
};

static_assert((2 * BatchWork::kMaxJobs & (2 * BatchWork::kMaxJobs - 1)) == 0);

// One round's state over the batch work.
struct Round {
  explicit Round(BatchWork& batchWork) noexcept : work(batchWork), keys(batchWork) {}

  // Room for one more job of at most blocks lanes.
  bool Fits(std::size_t blocks) const noexcept {
    return jobs < BatchWork::kMaxJobs && lanes + blocks <= BatchWork::kMaxLanes;
  }
  std::span<KeyedBlock> FreeLanes() noexcept { return std::span(work.lanes).subspan(lanes); }
  std::span<const KeyedBlock> Lanes() const noexcept { return std::span(work.lanes).first(lanes); }
  // The working-form copy of a pending job's key block.
  std::array<std::uint8_t, kKeyBlockSize>& WorkingKey(std::size_t n) noexcept { return work.keys[n]; }

  // Releases the key slots and wipes the working keys.
  void End() noexcept {
    for (std::size_t n = 0; n < jobs; ++n) keys.Release(work.pending[n].keySlot);
    platform::SecureWipe(work.keys.data(), jobs * sizeof work.keys[0]);
    jobs = 0;
    lanes = 0;
  }

  BatchWork& work;
  KeySet keys;
  std::size_t jobs = 0;
  std::size_t lanes = 0;
};

// The lanes a packet of this room may hold at most.
std::size_t BlocksWithin(std::size_t packetRoom) noexcept {
  return packetRoom <= kHeaderSize ? 0 : (packetRoom - kHeaderSize) / kDesBlockSize;
}

// Starts a pending job: claims its key slot and copies its key block in working form.
BatchWork::Pending& Open(Round& round, std::size_t job, std::size_t slot, const KeyBlock& key) noexcept {
  BatchWork::Pending& p = round.work.pending[round.jobs];
  p.job = job;
  p.keySlot = slot;
  std::memcpy(round.WorkingKey(round.jobs).data(), key.data(), kKeyBlockSize);
  RotateEachByteLeft(round.WorkingKey(round.jobs).data());
  return p;
}

// Gives up the job just opened (refused before its cipher): nothing of it stays.
void Drop(Round& round) noexcept {
  round.keys.Release(round.work.pending[round.jobs].keySlot);
  platform::SecureWipeObject(round.WorkingKey(round.jobs));
}

void Commit(Round& round, std::uint8_t kind, const CipherBlocks& cipher) noexcept {
  const KeyBlockView key(round.WorkingKey(round.jobs));
  round.lanes += BodyLanes(kind, key, cipher, round.FreeLanes());
  ++round.jobs;
}

// The key block back in stored form, as the one-by-one calls leave it.
void StoreKey(Round& round, std::size_t n, KeyBlock& key) noexcept {
  std::memcpy(key.data(), round.WorkingKey(n).data(), kKeyBlockSize);
  RotateEachByteRight(key.data());
}

// ---- Encode ----

// Overlapping areas and ModeWords that no receiver accepts are Encode's to refuse.
bool TakesEncodeBatch(const EncodeJob& job) noexcept {
  return IsTextType(job.type) && !job.text.empty() && IsAcceptedModeWord(job.modeWord) &&
         IsEnciphered(static_cast<std::uint8_t>(CipherKindOf(job.modeWord))) &&
         !Overlap(std::span(job.text), job.packet);
}

// Takes the job up to its cipher. False when the round is full (the job waits for the
// next round, untouched); the caller has seen that its key block is not pending.
bool BeginEncodeJob(CodecWork& work, Round& round, std::span<EncodeJob> jobs, std::size_t j) noexcept {
  EncodeJob& job = jobs[j];
  const std::size_t room = Codec::PacketRoom(job.modeWord, job.type, job.text.size());
  if (!round.Fits(BlocksWithin(room))) return false;
  BatchWork::Pending& p = Open(round, j, round.keys.Claim(job.key), *job.key);
  p.header = BuildFrameHeader(job.type, job.modeWord, job.mask);
  const std::span<const std::uint8_t> payload(reinterpret_cast<const std::uint8_t*>(job.text.data()),
                                              job.text.size());
  const EncodeFault fault = BeginEncodeBody(work.body, payload, p.header, job.packet, p.body);
  if (fault != EncodeFault::None) {
    platform::SecureWipeObject(p.body.nextKey);
    Drop(round);
    job.result = {StatusOf(fault), 0};
    return true;
  }
  Commit(round, p.header.cipherKind(), p.body.cipher);
  return true;
}

void FinishEncodeRound(Round& round, std::span<EncodeJob> jobs) noexcept {
  DesEncryptKeyed(DesSpTable(), round.Lanes());
  for (std::size_t n = 0; n < round.jobs; ++n) {
    BatchWork::Pending& p = round.work.pending[n];
    EncodeJob& job = jobs[p.job];
    const int size = FinishEncodeBody(KeyBlockSpan(round.WorkingKey(n)), p.header, job.packet, p.body);
    StoreKey(round, n, *job.key);
    job.result = {Status::Ok, static_cast<std::size_t>(size)};
  }
  round.End();
}

// ---- Decode ----

bool TakesDecodeBatch(std::span<const std::uint8_t> frame) noexcept {
  return IsPlainType(frame[header_offset::kType]) && frame.size() > kHeaderSize &&
         IsEnciphered(frame[header_offset::kCipherKind]);
}

std::span<std::uint8_t> TextArea(const DecodeJob& job) noexcept {
  return {reinterpret_cast<std::uint8_t*>(job.text.data()), job.text.size()};
}

// The job's frame once admitted, its header checked exactly once: by FrameReader for a
// job with a CheckedFrame, here for raw received bytes. Empty when not admitted, with
// job.result saying why.
std::span<std::uint8_t> AdmittedFrame(DecodeJob& job) noexcept {
  // The result is filled in place as the job goes (a job that waits has it filled
  // again): copying a result whose fields were just stored would stall on them.
  if (!job.frame.empty()) {
    // The text shares no byte with what came in: the reader's pending bytes, which
    // ForBatch names as received, as the one-by-one Receive refuses them.
    if (!AdmitCheckedFrame(job.frame, job.received, TextArea(job), ConnectDelivery::Printed, job.result)) return {};
    return detail::FrameAccess::Bytes(job.frame);
  }
  std::size_t frameLength = 0;
  if (!AdmitFrame(job.received, TextArea(job), ConnectDelivery::Printed, job.result, frameLength)) return {};
  return job.received.first(frameLength);
}

// Takes the job up to its cipher, or all the way where it needs none. False when the
// round already names its key block or is full (the job waits, untouched).
bool BeginDecodeJob(CodecWork& work, Round& round, std::span<DecodeJob> jobs, std::size_t j) noexcept {
  DecodeJob& job = jobs[j];
  if (round.keys.Contains(job.key)) return false;  // waits for the earlier job
  const std::span<std::uint8_t> frame = AdmittedFrame(job);
  if (frame.empty()) return true;
  if (!TakesDecodeBatch(frame)) {  // as Decode would go on, its checks made
    ApplyOutcome(DecodeMessage(work, job.key->data(), frame, TextArea(job), ConnectDelivery::Printed), job.result);
    return true;
  }
  if (!round.Fits(BlocksWithin(frame.size()))) return false;
  BatchWork::Pending& p = Open(round, j, round.keys.Claim(job.key), *job.key);
  const BodyFault fault = BeginDecodeBody(frame, p.cipher);
  if (fault != BodyFault::None) {
    Drop(round);
    ApplyOutcome(PlainOutcome(fault, 0, TextArea(job)), job.result);
    return true;
  }
  p.frame = frame;
  Commit(round, frame[header_offset::kCipherKind], p.cipher);
  return true;
}

void FinishDecodeRound(CodecWork& work, Round& round, std::span<DecodeJob> jobs) noexcept {
  DesDecryptKeyed(DesSpTable(), round.Lanes());
  for (std::size_t n = 0; n < round.jobs; ++n) {
    BatchWork::Pending& p = round.work.pending[n];
    DecodeJob& job = jobs[p.job];
    int length = 0;
    const BodyFault fault =
        FinishDecodeBody(work.body, KeyBlockSpan(round.WorkingKey(n)), p.frame, p.cipher, TextArea(job), length);
    StoreKey(round, n, *job.key);
    ApplyOutcome(PlainOutcome(fault, length, TextArea(job)), job.result);
  }
  round.End();
}

// Packets of many links lie in as many buffers, often out of cache: the first read of
// a packet's freshly written body (the mask, the lanes) would wait for its lines. Asking
// for the lines of the packets a few jobs ahead lets those waits overlap.
constexpr std::size_t kPrefetchAhead = 8;

void PrefetchPacket(const EncodeJob& job) noexcept {
  constexpr std::size_t kLine = 64;
  if (job.packet.empty()) return;
  __builtin_prefetch(job.packet.data(), 1);
  if (job.packet.size() > kLine) __builtin_prefetch(job.packet.data() + kLine, 1);
}

}  // namespace

void Codec::EncodeBatch(std::span<EncodeJob> jobs) noexcept {
  if (!work_) {
    for (EncodeJob& job : jobs) job.result = {Status::MovedFrom, 0};
    return;
  }
  for (std::size_t k = 0; k < kPrefetchAhead && k < jobs.size(); ++k) PrefetchPacket(jobs[k]);
  Round round(work_->batch);
  std::size_t j = 0;
  while (j < jobs.size()) {
    for (; j < jobs.size(); ++j) {
      if (j + kPrefetchAhead < jobs.size()) PrefetchPacket(jobs[j + kPrefetchAhead]);
      EncodeJob& job = jobs[j];
      if (job.key == nullptr) {
        job.result = {Status::AreaTooSmall, 0};
      } else if (!TakesEncodeBatch(job)) {
        // Runs now, unless an earlier pending job names its key block.
        if (round.keys.Contains(job.key)) break;
        job.result = Encode(job.modeWord, job.mask, job.type, *job.key, job.text, job.packet);
      } else if (round.keys.Contains(job.key) || !BeginEncodeJob(*work_, round, jobs, j)) {
        break;
      }
    }
    FinishEncodeRound(round, jobs);
  }
}

void Codec::DecodeBatch(std::span<DecodeJob> jobs) noexcept {
  if (!work_) {
    for (DecodeJob& job : jobs) job.result = DecodeResult{Status::MovedFrom, 0, 0, 0, 0, 0};
    return;
  }
  Round round(work_->batch);
  std::size_t j = 0;
  while (j < jobs.size()) {
    for (; j < jobs.size(); ++j) {
      DecodeJob& job = jobs[j];
      if (job.key == nullptr) {
        job.result = DecodeResult{Status::AreaTooSmall, 0, 0, 0, 0, 0};
      } else if (!BeginDecodeJob(*work_, round, jobs, j)) {
        break;
      }
    }
    FinishDecodeRound(*work_, round, jobs);
  }
}

}  // namespace zunq
