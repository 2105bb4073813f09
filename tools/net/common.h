// What the network subcommands (serve, client, load, proxy, gateway) share: addresses, the key
// block a link starts from, the ModeWord option, log lines and worker threads.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <asio.hpp>
#include <zunq/codec.hpp>

#include "cli/record.h"
#include "net/log_format.h"
#include "net/log_writer.h"

namespace CLI {
class App;
}

namespace zunq_tool {

using Tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// HOST:PORT, with an IPv6 literal in brackets ("[::1]:0"). Throws ToolError.
struct HostPort {
  std::string host;
  std::string port;
};
HostPort ParseHostPort(const std::string& text, const std::string& option);
// Every address the name stands for, numeric ports only. Throws ToolError.
std::vector<Tcp::endpoint> Resolve(asio::io_context& context, const HostPort& where, const std::string& option);
// "127.0.0.1:5000" or "[::1]:5000".
std::string FormatEndpoint(const Tcp::endpoint& endpoint);

// --mode for an end that sends: one of the eight ModeWords 1000-1003, 1256-1259.
void AddModeOption(CLI::App& command, std::string& mode, const std::string& what);
int ParseSendingModeWord(const std::string& text);

// --key-file: the 32-byte key block (stored form) that both ends of every link start
// from. Without it a link opens with the default-key exchange. The file is only read:
// the block a link ends with is that link's own and is never written back.
// --force uses a key file that another user owns or that other users may open.
struct StartKeyOptions {
  std::string path;
  bool force = false;
};
void AddStartKeyOption(CLI::App& command, StartKeyOptions& options);
std::optional<zunq::KeyBlock> LoadStartKey(const StartKeyOptions& options);
zunq::Connection OpenConnection(zunq::Role role, int modeWord, const std::optional<zunq::KeyBlock>& key);

// Log lines on standard output, whole lines only, from any thread, through a LogWriter:
// logging never waits for the reader, and lines it cannot keep are dropped and counted
// ("event=log-dropped lines=N"). Each line is a Record: name=value pairs, or one JSON
// object with json set, with its time and level first (net/log_format.h). Never given
// key material. Lines below the log level, and every line but the listen and stop lines
// under quiet, are never rendered: callers ask Enabled before they build a record.
class LineLog {
 public:
  // Lines go to fd (standard output, or a log file that it then owns).
  explicit LineLog(bool json, bool quiet = false, int fd = 1, LogLevel level = LogLevel::Info);
  bool Enabled(LogLevel level) const noexcept { return !quiet_ && level <= level_; }
  void Write(const Record& record) { Write(LogLevel::Info, record); }
  void Write(LogLevel level, const Record& record);
  // Written even when quiet: the address line that scripts wait for.
  void WriteAlways(const Record& record, LogLevel level = LogLevel::Info);
  // A line rendered already (in the form json() asks for), when level is enabled.
  void WriteLine(std::string_view line, LogLevel level = LogLevel::Info);
  // The line as written: rendered, with its time and level first.
  std::string Render(const Record& record, LogLevel level) const;
  // Opens the log file at path again (SIGHUP, after a rotation), by the rule of
  // OpenLogFile, on the writer's thread. The outcome is logged even when quiet; a file
  // refused leaves the old one in use.
  void Reopen(const std::string& path);
  bool json() const noexcept { return json_; }
  LogWriter& writer() noexcept { return writer_; }

 private:
  bool json_;
  bool quiet_;
  LogLevel level_;
  LogWriter writer_;
};

// Threads that each run one io_context of their own. Everything of one connection runs
// on one of them, so a connection's state is never touched by two threads, and each
// thread's Codec serves only the connections of its own context.
class WorkerPool {
 public:
  struct Worker {
    asio::io_context context{1};
    zunq::Codec codec;
    std::vector<char> text = std::vector<char>(zunq::kTextCapacity);
  };

  explicit WorkerPool(unsigned count);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  std::size_t size() const noexcept { return workers_.size(); }
  Worker& at(std::size_t i) { return *workers_[i]; }
  Worker& Next() { return *workers_[next_++ % workers_.size()]; }
  // Runs every context on a thread of its own until it runs out of work.
  void Start();
  void Join();

 private:
  std::vector<std::unique_ptr<Worker>> workers_;
  std::vector<std::thread> threads_;
  std::size_t next_ = 0;
};

// --threads: at least 1, at most 256; 0 stands for the number of cores.
unsigned ThreadCount(unsigned requested);

// The phrase for why a socket operation ended: "peer closed" for an orderly close, "peer
// reset the connection" for a reset, else the system's message.
std::string SocketEndReason(const std::error_code& error);

// A short "name: text" for a header fault or a body fault.
std::string HeaderFaultReason(zunq::HeaderFault fault);
std::string BodyFaultReason(zunq::BodyFault fault);
// Why a connect message (request or reply) was refused: "connect refused: body
// checksum (wrong key?)" and the like. A refused connect message parts the link.
std::string ConnectFaultReason(zunq::BodyFault fault);
// The fault alone: "body checksum (wrong key?)" and the like.
std::string ConnectFaultBrief(zunq::BodyFault fault);
// Why Receive refused a message (BodyRefused or OutOfStep): a connect message's fault,
// which parts the link, or a text's body fault, with "link out of step" where the link
// parted on it (kind 1).
std::string RefusedMessageReason(const zunq::DecodeResult& result);

double SecondsSince(Clock::time_point start);

}  // namespace zunq_tool
