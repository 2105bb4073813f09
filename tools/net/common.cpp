#include "net/common.h"

#include <cstdio>

#include <unistd.h>

#include <CLI/CLI.hpp>

#include "cli/arguments.h"
#include "cli/command.h"
#include "cli/key_store.h"
#include "net/service.h"

namespace zunq_tool {

HostPort ParseHostPort(const std::string& text, const std::string& option) {
  HostPort where;
  std::size_t colon = std::string::npos;
  if (!text.empty() && text.front() == '[') {
    const std::size_t close = text.find(']');
    if (close != std::string::npos && close + 1 < text.size() && text[close + 1] == ':') {
      where.host = text.substr(1, close - 1);
      colon = close + 1;
    }
  } else {
    colon = text.rfind(':');
    // A bare IPv6 address has more than one colon: it needs its brackets.
    if (colon != std::string::npos && text.find(':') == colon) where.host = text.substr(0, colon);
    else colon = std::string::npos;
  }
  if (colon == std::string::npos || where.host.empty())
    throw ToolError(option + ": '" + text + "' is not HOST:PORT (an IPv6 address in brackets: [::1]:PORT)");
  where.port = text.substr(colon + 1);
  ParseInteger(where.port, 0, 65535, option + " port");
  return where;
}

std::vector<Tcp::endpoint> Resolve(asio::io_context& context, const HostPort& where, const std::string& option) {
  Tcp::resolver resolver(context);
  std::error_code error;
  const auto results = resolver.resolve(where.host, where.port, Tcp::resolver::numeric_service, error);
  if (error || results.empty())
    throw ToolError(option + ": cannot resolve '" + where.host + "': " + error.message());
  std::vector<Tcp::endpoint> endpoints;
  for (const auto& entry : results) endpoints.push_back(entry.endpoint());
  return endpoints;
}

std::string FormatEndpoint(const Tcp::endpoint& endpoint) {
  const std::string address = endpoint.address().to_string();
  const std::string port = std::to_string(endpoint.port());
  return endpoint.address().is_v6() ? "[" + address + "]:" + port : address + ":" + port;
}

void AddModeOption(CLI::App& command, std::string& mode, const std::string& what) {
  command.add_option("--mode", mode, what + " (1000-1003, 1256-1259; default 1000)")->type_name("MODE");
}

int ParseSendingModeWord(const std::string& text) {
  const int mode = ParseAdmittedModeWord(text, "--mode");
  if (!zunq::IsStandardModeWord(mode))
    throw ToolError("--mode: " + text + " is not a ModeWord that a sender uses (1000-1003, 1256-1259)");
  return mode;
}

void AddStartKeyOption(CLI::App& command, StartKeyOptions& options) {
  command
      .add_option("--key-file", options.path,
                  "The key block (32 bytes, stored form) that both ends of every link start from; "
                  "only read (default: the default-key exchange)")
      ->type_name("FILE");
  command.add_flag("--force", options.force, "Use a key file that another user owns or that other users may open");
}

std::optional<zunq::KeyBlock> LoadStartKey(const StartKeyOptions& start) {
  const std::string& path = start.path;
  if (path.empty()) return std::nullopt;
  if (path == "-") throw ToolError("--key-file: a start key is read from a file, not standard input");
  KeyOptions options;
  options.file = path;
  options.force = start.force;
  options.onlyRead = true;
  const KeyBlock block = LoadKeyBlock(options);
  // A receiver takes a block that begins with a zero byte as "no key yet" and uses the
  // default block instead, so the two ends would part at the first message.
  if (block[0] == 0)
    throw ToolError("key file '" + path + "': a shared key block must not begin with a zero byte");
  zunq::KeyBlock key;
  std::copy(block.begin(), block.end(), key.begin());
  return key;
}

zunq::Connection OpenConnection(zunq::Role role, int modeWord, const std::optional<zunq::KeyBlock>& key) {
  if (role == zunq::Role::Client)
    return key ? zunq::Connection::Client(modeWord, *key) : zunq::Connection::Client(modeWord);
  return key ? zunq::Connection::Server(modeWord, *key) : zunq::Connection::Server(modeWord);
}

LineLog::LineLog(bool json, bool quiet, int fd, LogLevel level)
    : json_(json), quiet_(quiet), level_(level), writer_(fd, [json](std::uint64_t count) {
        Record record;
        record.word("event", "log-dropped").number("lines", static_cast<long long>(count));
        return StampedLine(json ? record.Json() : record.Text(), LogLevel::Warn, json,
                           std::chrono::system_clock::now());
      }) {}

std::string LineLog::Render(const Record& record, LogLevel level) const {
  return StampedLine(json_ ? record.Json() : record.Text(), level, json_, std::chrono::system_clock::now());
}

void LineLog::Write(LogLevel level, const Record& record) {
  if (Enabled(level)) writer_.Post(Render(record, level));
}

void LineLog::WriteAlways(const Record& record, LogLevel level) { writer_.Post(Render(record, level)); }

void LineLog::WriteLine(std::string_view line, LogLevel level) {
  if (Enabled(level)) writer_.Post(StampedLine(line, level, json_, std::chrono::system_clock::now()));
}

void LineLog::Reopen(const std::string& path) {
  const bool json = json_;
  writer_.Reopen(
      [path](std::string& reason) {
        try {
          return OpenLogFile(path);
        } catch (const std::exception& e) {
          reason = e.what();
          return -1;
        }
      },
      [json](const std::string& reason) {
        Record record;
        record.word("event", "reopen");
        if (!reason.empty()) record.text("reason", reason + "; the old file stays in use");
        return StampedLine(json ? record.Json() : record.Text(), reason.empty() ? LogLevel::Info : LogLevel::Error,
                           json, std::chrono::system_clock::now());
      });
}

WorkerPool::WorkerPool(unsigned count) {
  for (unsigned i = 0; i < count; ++i) workers_.push_back(std::make_unique<Worker>());
}

WorkerPool::~WorkerPool() {
  for (auto& worker : workers_) worker->context.stop();
  Join();
}

void WorkerPool::Start() {
  for (auto& worker : workers_) threads_.emplace_back([context = &worker->context] { context->run(); });
}

void WorkerPool::Join() {
  for (std::thread& thread : threads_)
    if (thread.joinable()) thread.join();
  threads_.clear();
}

unsigned ThreadCount(unsigned requested) {
  if (requested > 0) return requested;
  const unsigned cores = std::thread::hardware_concurrency();
  return cores == 0 ? 1 : cores;
}

std::string SocketEndReason(const std::error_code& error) {
  if (error == asio::error::eof) return "peer closed";
  if (error == asio::error::connection_reset) return "peer reset the connection";
  if (error == asio::error::broken_pipe) return "peer closed before the reply went out";
  return error.message();
}

std::string HeaderFaultReason(zunq::HeaderFault fault) {
  return "header refused: " + std::string(zunq::ToString(fault));
}

std::string BodyFaultReason(zunq::BodyFault fault) {
  return "body refused: " + std::string(zunq::ToString(fault));
}

std::string ConnectFaultBrief(zunq::BodyFault fault) {
  // Under a shared key the connect exchange is the first message enciphered with it:
  // a checksum that does not match there is nearly always the wrong key file.
  if (fault == zunq::BodyFault::Checksum) return "body checksum (wrong key?)";
  return std::string(zunq::ToString(fault));
}

std::string ConnectFaultReason(zunq::BodyFault fault) { return "connect refused: " + ConnectFaultBrief(fault); }

std::string RefusedMessageReason(const zunq::DecodeResult& result) {
  const bool connect = result.type == zunq::kMsgConnect || result.type == zunq::kMsgConnectReply;
  if (connect && result.bodyFault != zunq::BodyFault::None) return ConnectFaultReason(result.bodyFault);
  if (result.status != zunq::Status::OutOfStep) return BodyFaultReason(result.bodyFault);
  if (result.bodyFault == zunq::BodyFault::None) return "link out of step";
  return "link out of step: " + BodyFaultReason(result.bodyFault);
}

double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace zunq_tool
