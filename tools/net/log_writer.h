// Log lines that never hold up the one who logs them. A server's threads hand each line
// to a bounded queue and go on; a thread of the writer's own writes the lines out. A
// reader that stops reading (a stalled pipe) blocks only that thread; once the queue is
// full, lines are dropped and counted, and the count is logged when writing goes on. A
// reader that goes away (a closed pipe: EPIPE, with SIGPIPE ignored) ends the logging,
// never the server.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace zunq_tool {

class LogWriter {
 public:
  // The line that reports `count` dropped lines, in the log's own form.
  using DroppedLine = std::function<std::string(std::uint64_t count)>;

  // Writes to descriptor fd (not closed at the end when it is 0, 1 or 2). The queue
  // holds at most maxLines lines and maxBytes bytes.
  explicit LogWriter(int fd, DroppedLine dropped, std::size_t maxLines = 16384, std::size_t maxBytes = 8 << 20);
  // Writes what is queued for at most a second more, then leaves the writer behind.
  ~LogWriter();
  LogWriter(const LogWriter&) = delete;
  LogWriter& operator=(const LogWriter&) = delete;

  // Queues one line (a newline is added); never waits for the output. From any thread.
  void Post(std::string line);
  // Makes fd the output, for the lines queued from now on (the lines queued before go
  // to the old one, which is then closed unless it is 0, 1 or 2): a reopened log file.
  void Reopen(int fd);
  // Waits until every line queued before the call is written, or the output ended, or
  // timeout passed; true when they were written.
  bool Flush(std::chrono::milliseconds timeout);

  std::uint64_t dropped() const;
  // The output failed (a closed pipe, a full disk): lines are discarded until Reopen.
  bool ended() const;

 private:
  struct State;
  static void Run(const std::shared_ptr<State>& state);
  std::shared_ptr<State> state_;
};

}  // namespace zunq_tool
