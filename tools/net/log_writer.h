// Log lines that never hold up the one who logs them. A server's threads hand each line
// to a bounded queue and go on; a thread of the writer's own writes the lines out, all
// that is queued in one writev, and is woken only when it waits for work. A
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
  // Opens a new output: its descriptor, or -1 with why in reason.
  using Opener = std::function<int(std::string& reason)>;
  // The line that reports a reopen; reason is empty when it succeeded.
  using ReopenedLine = std::function<std::string(const std::string& reason)>;
  // A reopened log file. The writer's thread calls open once the lines queued before
  // are written (so that an open that blocks holds up no server thread), makes the new
  // descriptor the output for the lines queued from now on and closes the old one
  // (unless it is 0, 1 or 2); when open fails, the old output stays. Either way the
  // line of report goes to the output in use.
  void Reopen(Opener open, ReopenedLine report);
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
