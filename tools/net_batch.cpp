#include "net_batch.h"

namespace zunq_tool {

asio::awaitable<bool> BatchMember::JoinTurn(BatchTurn& turn) {
  left_ = false;
  turn.Enlist(this);
  // Not cancellable: the turn holds the member until it leaves, so the wait must last
  // as long (a cancelled wait would let the link go while the turn still names it).
  return wake_.async_receive(
      asio::bind_cancellation_slot(asio::cancellation_slot(), asio::redirect_error(asio::use_awaitable, waitError_)));
}

void BatchMember::LeaveTurn() {
  left_ = true;
  (void)wake_.try_send(std::error_code{}, true);
}

void BatchTurn::Enlist(BatchMember* member) {
  ready_.push_back(member);
  if (posted_) return;
  posted_ = true;
  asio::post(worker_.context, [this] { Run(); });
}

// At most kTextCapacity a job (Codec::TextRoom), so kMaxJobs of them fit the arena. A job
// from Connection::ForBatch knows its room, without a second look at its header.
std::span<char> BatchTurn::TextArea(const zunq::DecodeJob& job) {
  const std::size_t room = job.textRoom != 0 ? job.textRoom : zunq::Codec::TextRoom(job.received);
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
}

bool BatchTurn::Round() {
  decodes_.clear();
  decodeOwners_.clear();
  encodes_.clear();
  encodeOwners_.clear();
  gave_.clear();
  waiting_.clear();  // beyond this round's jobs: the next round's
  arenaUsed_ = 0;
  for (BatchMember* member : active_) {
    if (gave_.size() == kMaxJobs) {
      waiting_.push_back(member);
      continue;
    }
    zunq::DecodeJob decode;
    zunq::EncodeJob encode;
    const BatchMember::Job job = member->inTurn() ? member->Offer(decode, encode) : BatchMember::Job::None;
    if (job == BatchMember::Job::None) continue;
    gave_.push_back(member);
    if (job == BatchMember::Job::Encode) {
      encodes_.push_back(encode);
      encodeOwners_.push_back(member);
      continue;
    }
    decode.text = TextArea(decode);
    decodes_.push_back(decode);
    decodeOwners_.push_back(member);
  }
  if (gave_.empty()) return false;
  worker_.codec.DecodeBatch(decodes_);
  // The round's frames are deciphered before any message is enciphered: where one key
  // rolls for both directions, the peer sent them before it could see these messages.
  for (std::size_t i = 0; i < decodes_.size(); ++i) {
    zunq::EncodeJob reply;
    if (decodeOwners_[i]->Decoded(decodes_[i], reply)) {
      encodes_.push_back(reply);
      encodeOwners_.push_back(decodeOwners_[i]);
    }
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
