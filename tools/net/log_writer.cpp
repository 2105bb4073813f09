#include "net/log_writer.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <utility>
#include <vector>

#ifdef _WIN32
#include "cli/posix_windows.h"
#else
#include <sys/uio.h>
#include <unistd.h>
#endif

namespace zunq_tool {

struct LogWriter::State {
  // A line to write, or (open set) the switch to a new output.
  struct Item {
    std::string line;
    Opener open;
    ReopenedLine report;
  };

  std::mutex mutex;
  std::condition_variable wake;      // the writer: something to do
  std::condition_variable progress;  // Flush and the destructor: lines written, or the end
  std::deque<Item> queue;
  std::size_t bytes = 0;
  std::size_t maxLines = 0, maxBytes = 0;
  std::uint64_t posted = 0, written = 0;
  std::uint64_t dropped = 0, unreported = 0;
  int fd = -1;
  bool idle = false;  // the writer waits on wake: the next Post must wake it
  bool stopping = false, finished = false, ended = false;
  DroppedLine droppedLine;
};

namespace {

void CloseOwned(int fd) {
  if (fd > STDERR_FILENO) ::close(fd);
}

#ifdef IOV_MAX
constexpr std::size_t kMaxPieces = IOV_MAX;
#else
constexpr std::size_t kMaxPieces = 1024;
#endif

// The lines, gathered: one writev for all of them unless there are more than a call
// takes or the output takes only a part. False once the output fails.
bool WriteLines(int fd, std::vector<std::string*>& lines) {
  std::vector<iovec> pieces;
  pieces.reserve(std::min(lines.size(), kMaxPieces));
  std::size_t next = 0, skip = 0;  // the first line not written whole, and its bytes written
  while (next < lines.size()) {
    pieces.clear();
    for (std::size_t i = next; i < lines.size() && pieces.size() < kMaxPieces; ++i) {
      const std::size_t from = i == next ? skip : 0;
      pieces.push_back({lines[i]->data() + from, lines[i]->size() - from});
    }
    const ssize_t put = ::writev(fd, pieces.data(), static_cast<int>(pieces.size()));
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    auto left = static_cast<std::size_t>(put);
    while (next < lines.size() && left >= lines[next]->size() - skip) {
      left -= lines[next]->size() - skip;
      skip = 0;
      ++next;
    }
    skip += left;
  }
  return true;
}

}  // namespace

LogWriter::LogWriter(int fd, DroppedLine dropped, std::size_t maxLines, std::size_t maxBytes)
    : state_(std::make_shared<State>()) {
  state_->fd = fd;
  state_->maxLines = maxLines;
  state_->maxBytes = maxBytes;
  state_->droppedLine = std::move(dropped);
  std::thread(Run, state_).detach();
}

LogWriter::~LogWriter() {
  std::unique_lock lock(state_->mutex);
  state_->stopping = true;
  state_->wake.notify_one();
  // A reader that stalls keeps the writer in its write; it is left there, holding its
  // own share of the state, and ends with the process.
  state_->progress.wait_for(lock, std::chrono::seconds(1), [this] { return state_->finished; });
}

void LogWriter::Post(std::string line) {
  bool wake = false;
  {
    const std::lock_guard lock(state_->mutex);
    if (state_->ended || state_->stopping) return;
    if (state_->queue.size() >= state_->maxLines || state_->bytes + line.size() + 1 > state_->maxBytes) {
      ++state_->dropped;
      ++state_->unreported;
      return;
    }
    line.push_back('\n');
    state_->bytes += line.size();
    state_->queue.push_back({std::move(line), {}, {}});
    ++state_->posted;
    wake = std::exchange(state_->idle, false);
  }
  if (wake) state_->wake.notify_one();
}

void LogWriter::Reopen(Opener open, ReopenedLine report) {
  {
    const std::lock_guard lock(state_->mutex);
    if (state_->stopping) return;
    state_->ended = false;  // the lines from now on may go to the new output
    state_->queue.push_back({{}, std::move(open), std::move(report)});
    state_->idle = false;
  }
  state_->wake.notify_one();
}

bool LogWriter::Flush(std::chrono::milliseconds timeout) {
  std::unique_lock lock(state_->mutex);
  const std::uint64_t target = state_->posted;
  return state_->progress.wait_for(lock, timeout, [&] { return state_->written >= target || state_->ended; }) &&
         !state_->ended;
}

std::uint64_t LogWriter::dropped() const {
  const std::lock_guard lock(state_->mutex);
  return state_->dropped;
}

bool LogWriter::ended() const {
  const std::lock_guard lock(state_->mutex);
  return state_->ended;
}

// Takes everything queued at once and writes it, one writev for the lines between two
// switches of output, then reports the lines dropped meanwhile.
void LogWriter::Run(const std::shared_ptr<State>& state) {
  std::unique_lock lock(state->mutex);
  for (;;) {
    state->idle = true;
    state->wake.wait(lock, [&] { return !state->queue.empty() || state->stopping || state->unreported > 0; });
    state->idle = false;
    if (state->queue.empty() && state->unreported == 0 && state->stopping) break;
    std::deque<State::Item> batch;
    batch.swap(state->queue);
    state->bytes = 0;
    const std::uint64_t dropped = std::exchange(state->unreported, 0);
    int fd = state->fd;
    lock.unlock();

    std::vector<std::string*> lines;
    std::uint64_t count = 0;
    bool failed = false;
    std::string droppedText;
    for (State::Item& item : batch) {
      if (!item.open) {
        lines.push_back(&item.line);
        ++count;
        continue;
      }
      failed = failed || !WriteLines(fd, lines);
      lines.clear();
      std::string reason;
      const int opened = item.open(reason);
      if (opened >= 0) {
        CloseOwned(fd);
        fd = opened;
        failed = false;  // a new output starts afresh
      }
      if (item.report) {
        item.line = item.report(reason) + '\n';
        lines.push_back(&item.line);
      }
    }
    if (dropped > 0 && state->droppedLine) {
      droppedText = state->droppedLine(dropped) + '\n';
      lines.push_back(&droppedText);
    }
    failed = failed || !WriteLines(fd, lines);

    lock.lock();
    state->fd = fd;
    state->written += count;
    // Lines queued meanwhile go the same way; a Reopen behind them starts afresh.
    if (failed) state->ended = true;
    state->progress.notify_all();
  }
  state->finished = true;
  state->progress.notify_all();
  CloseOwned(state->fd);
}

}  // namespace zunq_tool
