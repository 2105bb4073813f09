#include "net/log_writer.h"

#include <cerrno>
#include <chrono>
#include <utility>
#include <vector>

#include <unistd.h>

namespace zunq_tool {

struct LogWriter::State {
  // A line to write, or (fd >= 0) the switch to a new output.
  struct Item {
    std::string line;
    int fd = -1;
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
  bool stopping = false, finished = false, ended = false;
  DroppedLine droppedLine;
};

namespace {

void CloseOwned(int fd) {
  if (fd > STDERR_FILENO) ::close(fd);
}

// The whole text, or false once the output fails.
bool WriteAll(int fd, const std::string& text) {
  std::size_t at = 0;
  while (at < text.size()) {
    const ssize_t put = ::write(fd, text.data() + at, text.size() - at);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    at += static_cast<std::size_t>(put);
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
    state_->queue.push_back({std::move(line), -1});
    ++state_->posted;
  }
  state_->wake.notify_one();
}

void LogWriter::Reopen(int fd) {
  {
    const std::lock_guard lock(state_->mutex);
    state_->ended = false;
    state_->queue.push_back({{}, fd});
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

// Takes everything queued at once, writes it with as few calls as the switches of
// output allow, then reports the lines dropped meanwhile.
void LogWriter::Run(const std::shared_ptr<State>& state) {
  std::unique_lock lock(state->mutex);
  for (;;) {
    state->wake.wait(lock, [&] { return !state->queue.empty() || state->stopping || state->unreported > 0; });
    if (state->queue.empty() && state->unreported == 0 && state->stopping) break;
    std::deque<State::Item> batch;
    batch.swap(state->queue);
    state->bytes = 0;
    const std::uint64_t dropped = std::exchange(state->unreported, 0);
    int fd = state->fd;
    lock.unlock();

    std::string text;
    std::uint64_t lines = 0;
    bool failed = false;
    for (State::Item& item : batch) {
      if (item.fd < 0) {
        text += item.line;
        ++lines;
        continue;
      }
      failed = failed || !WriteAll(fd, text);
      text.clear();
      CloseOwned(fd);
      fd = item.fd;
      failed = false;  // a new output starts afresh
    }
    if (dropped > 0 && state->droppedLine) text += state->droppedLine(dropped) + '\n';
    failed = failed || !WriteAll(fd, text);

    lock.lock();
    state->fd = fd;
    state->written += lines;
    if (failed) {
      // Lines queued behind a new output (Reopen) still go out to it.
      state->ended = true;
      while (!state->queue.empty() && state->queue.front().fd < 0) state->queue.pop_front();
      state->bytes = 0;
      for (const State::Item& item : state->queue) state->bytes += item.line.size();
    }
    state->progress.notify_all();
  }
  state->finished = true;
  state->progress.notify_all();
  CloseOwned(state->fd);
}

}  // namespace zunq_tool
