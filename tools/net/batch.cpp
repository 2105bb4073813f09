#include "net/batch.h"

namespace zunq_tool {
namespace {

constexpr std::size_t kPrefetchAhead = 4;
const zunq::DecodeJob kFreshDecode{};

}  // namespace

asio::awaitable<void> BatchMember::JoinTurn(BatchTurn& turn) {
  // The initiation runs once the coroutine is suspended. No cancellation slot is
  // looked at: a cancelled wait would let the link go while the turn still names it.
  return asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
      [this, &turn](auto handler) {
        resume_.Hold(std::move(handler));
        turn_ = &turn;
        left_ = false;
        turn.Enlist(this);
      },
      asio::use_awaitable);
}

void BatchMember::LeaveTurn() {
  if (left_) return;
  left_ = true;
  turn_->Left(this);
}

void BatchTurn::Enlist(BatchMember* member) {
  ready_.push_back(member);
  if (posted_) return;
  posted_ = true;
  asio::post(worker_.context, [this] { Run(); });
}

// At most kTextCapacity a job (Codec::TextRoom), so kMaxJobs of them fit the arena. A job
// with a checked frame (from Connection::ForBatch or FrameReader::NextFrame) tells its
// room without a second check of its header.
std::span<char> BatchTurn::TextArea(const zunq::DecodeJob& job) {
  const std::size_t room = job.frame.empty() ? zunq::Codec::TextRoom(job.received) : zunq::Codec::TextRoom(job.frame);
  const std::span<char> area(textArena_.get() + arenaUsed_, room);
  arenaUsed_ += area.size();
  return area;
}

void BatchTurn::Run() {
  posted_ = false;
  active_.swap(ready_);
  while (Round()) {
  }
  active_.clear();
  ResumeLeft();
}

// A resumed coroutine may join the next turn (ready_) or end its link; it cannot touch
// this list, which is the turn's own until every member on it has been resumed.
void BatchTurn::ResumeLeft() {
  resuming_.swap(leaving_);
  for (BatchMember* member : resuming_) member->resume_.Resume();
  resuming_.clear();
}

bool BatchTurn::Round() {
  decodes_.clear();
  decodeOwners_.clear();
  encodes_.clear();
  encodeOwners_.clear();
  gave_.clear();
  waiting_.clear();  // beyond this round's jobs: the next round's
  arenaUsed_ = 0;
  for (std::size_t i = 0; i < active_.size(); ++i) {
    BatchMember* const member = active_[i];
    // Each member lies in a link of its own, out of cache by its turn: asking for a few
    // members ahead lets the waits for their lines overlap.
    if (i + kPrefetchAhead < active_.size()) __builtin_prefetch(active_[i + kPrefetchAhead]);
    if (gave_.size() == kMaxJobs) {
      waiting_.push_back(member);
      continue;
    }
    if (!member->inTurn()) continue;
    // The member fills a fresh job at the end of each list; the one it did not give goes.
    // (Copied from a made job: a value-initialised one is cleared by a slow string store.)
    zunq::DecodeJob& decode = decodes_.emplace_back(kFreshDecode);
    zunq::EncodeJob& encode = encodes_.emplace_back();
    const BatchMember::Job job = member->Offer(decode, encode);
    if (job != BatchMember::Job::Decode) decodes_.pop_back();
    if (job != BatchMember::Job::Encode) encodes_.pop_back();
    if (job == BatchMember::Job::None) continue;
    gave_.push_back(member);
    if (job == BatchMember::Job::Encode) {
      encodeOwners_.push_back(member);
      continue;
    }
    decode.text = TextArea(decode);
    decodeOwners_.push_back(member);
  }
  if (gave_.empty()) return false;
  worker_.codec.DecodeBatch(decodes_);
  // The round's frames are deciphered before any message is enciphered: where one key
  // rolls for both directions, the peer sent them before it could see these messages.
  for (std::size_t i = 0; i < decodes_.size(); ++i) {
    if (decodeOwners_[i]->Decoded(decodes_[i], encodes_.emplace_back()))
      encodeOwners_.push_back(decodeOwners_[i]);
    else
      encodes_.pop_back();
  }
  worker_.codec.EncodeBatch(encodes_);
  for (std::size_t i = 0; i < encodes_.size(); ++i) encodeOwners_[i]->Encoded(encodes_[i]);
  active_.clear();
  for (BatchMember* member : gave_)
    if (member->inTurn()) active_.push_back(member);
  active_.insert(active_.end(), waiting_.begin(), waiting_.end());
  return true;
}

}  // namespace zunq_tool
