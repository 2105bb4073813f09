// Batching across links, shared by `zunq serve`, `zunq gateway` and `zunq proxy`: the
// frames that one turn of a worker's event loop has read, on all of its ready links,
// are deciphered in one Codec::DecodeBatch, and the messages that the turn has to send
// are enciphered in one EncodeBatch. A member (one direction of one link) that has work
// enlists and waits; the first to enlist in a turn posts the turn's run, which the
// event loop reaches after the completions that the same wait for events delivered.
// When the run is over, it resumes each member's coroutine itself. Nothing waits for
// more frames: a batch is what is ready. Everything runs on the worker's thread.
#pragma once

#include <cstddef>
#include <memory>
#include <new>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "net/common.h"

namespace zunq_tool {

class BatchTurn;

// The completion handler of a coroutine that waits for its turn, held in place: a turn
// resumes it by calling it, without an allocation or a post of its own.
class HeldResume {
 public:
  HeldResume() = default;
  HeldResume(const HeldResume&) = delete;
  HeldResume& operator=(const HeldResume&) = delete;
  ~HeldResume() {
    if (call_ != nullptr) call_(storage_, false);
  }

  template <class Handler>
  void Hold(Handler&& handler) {
    using Held = std::decay_t<Handler>;
    static_assert(sizeof(Held) <= kStorage && alignof(Held) <= alignof(std::max_align_t));
    new (storage_) Held(std::forward<Handler>(handler));
    call_ = [](void* storage, bool resume) {
      Held* const held = std::launder(static_cast<Held*>(storage));
      Held taken(std::move(*held));
      held->~Held();
      if (resume) std::move(taken)();
    };
  }
  // Resumes the coroutine, which runs until it waits again; the slot is free by then.
  void Resume() { std::exchange(call_, nullptr)(storage_, true); }

 private:
  static constexpr std::size_t kStorage = 4 * sizeof(void*);
  alignas(std::max_align_t) unsigned char storage_[kStorage];
  void (*call_)(void*, bool) = nullptr;
};

// One part of one link in a turn: it offers one job a round until it leaves the turn.
class BatchMember {
 public:
  enum class Job { Decode, Encode, None };

  BatchMember() = default;
  virtual ~BatchMember() = default;
  BatchMember(const BatchMember&) = delete;
  BatchMember& operator=(const BatchMember&) = delete;

  // This round's job: Decode with decode naming the next frame (its text area left to
  // the turn), Encode with encode naming the next message, or None once the member has
  // left the turn (work that needs no codec batch it does on its own first).
  virtual Job Offer(zunq::DecodeJob& decode, zunq::EncodeJob& encode) = 0;
  // After the decode batch: true when reply is a job of this round's encode batch.
  virtual bool Decoded(const zunq::DecodeJob& job, zunq::EncodeJob& reply) = 0;
  // After the encode batch, for every encode job the member gave.
  virtual void Encoded(const zunq::EncodeJob& job) = 0;
  bool inTurn() const noexcept { return !left_; }

  // Enlists in turn; awaiting the result waits until the turn has run and the member
  // has left it. An operation of its own rather than a coroutine, so that a turn costs
  // no coroutine frame per link. It cannot be cancelled: the turn holds the member
  // until it leaves, so the wait must last as long.
  asio::awaitable<void> JoinTurn(BatchTurn& turn);

 protected:
  // The member's part in this turn is over: its coroutine goes on once the turn's run
  // is over.
  void LeaveTurn();

 private:
  friend class BatchTurn;

  // turn_ and left_ share the object's first line with its vtable pointer: all that a
  // round reads of a member before its Offer.
  BatchTurn* turn_ = nullptr;
  bool left_ = true;
  HeldResume resume_;
};

// A member that, its part in a turn over, tells its link what to do next (a value of
// the link's own Next).
template <class Next>
class LinkMember : public BatchMember {
 public:

  // What the link does after its part in the last turn.
  Next next() const noexcept { return next_; }
  Job Leave(Next next) {
    next_ = next;
    LeaveTurn();
    return Job::None;
  }

 private:
  Next next_{};
};

class BatchTurn {
 public:
  explicit BatchTurn(WorkerPool::Worker& worker) : worker_(worker) {}
  void Enlist(BatchMember* member);
  // From LeaveTurn: member is resumed when the run is over.
  void Left(BatchMember* member) { leaving_.push_back(member); }

 private:
  static constexpr std::size_t kMaxJobs = 256;

  void Run();
  // Resumes, in the order they left, the members that left during the run. Only then:
  // a resumed link may end, and the run's lists name none by that time.
  void ResumeLeft();
  // One round: the next job of every member still in the turn. False when none gave one.
  bool Round();
  std::span<char> TextArea(const zunq::DecodeJob& job);

  WorkerPool::Worker& worker_;
  std::vector<BatchMember*> ready_, active_, waiting_, gave_, leaving_, resuming_;
  bool posted_ = false;
  // A round's text areas, cut one after another from one arena, each as long as its
  // frame's header says: the texts of a round lie together, not kTextCapacity apart.
  // Left uninitialised, so that only the front that rounds use is ever resident.
  std::unique_ptr<char[]> textArena_{new char[kMaxJobs * zunq::kTextCapacity]};
  std::size_t arenaUsed_ = 0;
  std::vector<zunq::DecodeJob> decodes_;
  std::vector<zunq::EncodeJob> encodes_;
  std::vector<BatchMember*> decodeOwners_, encodeOwners_;
};

// A server's turns, one per worker; none under --one-by-one.
class BatchTurns {
 public:
  // Before the first session: a turn for every worker unless oneByOne.
  void Start(WorkerPool& workers, bool oneByOne) {
    if (oneByOne) return;
    for (std::size_t w = 0; w < workers.size(); ++w) turns_.push_back(std::make_unique<BatchTurn>(workers.at(w)));
  }
  // The worker's turn; null: each message on its own.
  BatchTurn* Of(std::size_t worker) const { return turns_.empty() ? nullptr : turns_.at(worker).get(); }

 private:
  std::vector<std::unique_ptr<BatchTurn>> turns_;
};

}  // namespace zunq_tool
