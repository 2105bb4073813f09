// zunq client: one link to a server. It runs the connect exchange, sends each message,
// waits for its reply and prints it. Each message is answered before the next goes
// out, which is what cipher kind 1 needs (one key rolls for both directions).
#include <cstdio>

#include <unistd.h>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "cli/command.h"
#include "cli/config.h"
#include "cli/frame_input.h"
#include "cli/frame_report.h"
#include "cli/lines.h"
#include "cli/record.h"
#include "net/common.h"
#include "net/link.h"

namespace zunq_tool {
namespace {

struct ClientOptions {
  std::string connect;
  std::string mode = "1000";
  StartKeyOptions keyFile;
  RequestOptions request;
  std::vector<std::string> texts;
  std::string in;
  double timeout = 10;
  bool json = false;
  bool raw = false;
};

// The messages: --text in order, else the lines of --in or standard input, read one by
// one so that an interactive session sees each reply as it comes.
class MessageSource {
 public:
  MessageSource(const ClientOptions& options, int mode) : texts_(options.texts), limit_(zunq::MaxTextSize(mode)) {
    if (!texts_.empty()) {
      for (const std::string& text : texts_) Check(text, "--text");
      return;
    }
    if (options.in.empty()) return;
    file_ = std::fopen(options.in.c_str(), "rb");
    if (!file_) throw ToolError("cannot read input '" + options.in + "'");
  }
  ~MessageSource() {
    if (file_) std::fclose(file_);
  }
  MessageSource(const MessageSource&) = delete;
  MessageSource& operator=(const MessageSource&) = delete;

  std::optional<std::string> Next() {
    if (!texts_.empty() || next_ > 0) {
      if (next_ >= texts_.size()) return std::nullopt;
      ++next_;
      return texts_[next_ - 1];
    }
    return NextLine();
  }

 private:
  // Lines longer than a message can be are refused as soon as they pass the limit,
  // not held whole.
  std::optional<std::string> NextLine() {
    std::string line;
    const LineRead read = ReadLine(file_ ? file_ : stdin, limit_, line);
    ++lines_;
    if (read == LineRead::End) return std::nullopt;
    if (read == LineRead::TooLong)
      throw ToolError("line " + std::to_string(lines_) + " is longer than this ModeWord carries (" +
                      std::to_string(limit_) + " bytes)");
    return line;
  }

  void Check(const std::string& text, const std::string& what) const {
    if (text.size() > limit_)
      throw ToolError(what + " has " + std::to_string(text.size()) + " bytes; this ModeWord carries at most " +
                      std::to_string(limit_));
  }

  const std::vector<std::string>& texts_;
  std::size_t limit_;
  std::size_t next_ = 0;
  std::size_t lines_ = 0;
  std::FILE* file_ = nullptr;
};

struct ClientRun {
  int status = kExitOk;
  std::string failure;
  // As serve and proxy count them: the text messages the server took in (each one
  // that got a reply, refused or not); the connect exchange does not count.
  std::uint64_t messages = 0;
};

class Client {
 public:
  Client(asio::io_context& context, const ClientOptions& options, int mode, MessageSource& source)
      : options_(options),
        mode_(mode),
        source_(source),
        link_(context.get_executor(), OpenConnection(zunq::Role::Client, mode, LoadStartKey(options.keyFile))),
        endpoints_(Resolve(context, ParseHostPort(options.connect, "--connect"), "--connect")) {}

  asio::awaitable<void> Run() {
    Arm(link_, options_.timeout);
    std::string failure = co_await ConnectTo(link_, endpoints_);
    Delivery replied;
    if (failure.empty()) failure = co_await OpenLink(link_, codec_, MakeRequest(options_.request), text_, replied);
    Disarm(link_);
    if (!failure.empty()) {
      Fail(failure);
      co_return ReportClosed();
    }
    ReportConnected(replied);
    while (const std::optional<std::string> message = source_.Next()) {
      if (!co_await Exchange(*message)) break;
    }
    std::error_code ignored;
    link_.socket.shutdown(Tcp::socket::shutdown_both, ignored);
    ReportClosed();
  }

  const ClientRun& result() const noexcept { return run_; }

 private:
  // One message and its reply; false when the link cannot go on.
  asio::awaitable<bool> Exchange(const std::string& message) {
    const zunq::EncodeResult sent = link_.connection.Send(codec_, message, link_.packet);
    if (sent.status != zunq::Status::Ok) {
      Fail("message not encoded: " + std::string(zunq::ToString(sent.status)));
      co_return false;
    }
    Arm(link_, options_.timeout);
    std::string failure = co_await WriteAll(link_, std::span(link_.packet).first(sent.size));
    if (!failure.empty()) {
      Fail(failure);
      co_return false;
    }
    const Delivery delivery = co_await ReceiveMessage(link_, codec_, text_);
    Disarm(link_);
    if (delivery.outcome == Delivery::Outcome::Failed) {
      Fail("no reply: " + delivery.reason);
      co_return false;
    }
    ++run_.messages;
    if (delivery.outcome == Delivery::Outcome::Refused) {
      Fail("reply refused: " + delivery.reason, false);
      co_return true;
    }
    PrintReply(delivery);
    co_return true;
  }

  void PrintReply(const Delivery& delivery) const {
    const std::string_view text(text_.data(), delivery.received.result.textSize);
    // The server's text goes to a terminal only escaped: it could move the cursor,
    // forge earlier lines, or set the clipboard. --raw (never to a terminal) keeps it.
    if (options_.raw) {
      std::fwrite(text.data(), 1, text.size(), stdout);
      std::fputc('\n', stdout);
      std::fflush(stdout);
      return;
    }
    if (!options_.json) return PrintLine(TerminalText(text));
    FrameReport report = Received(delivery);
    AddPayload(report, text);
    PrintLine(FrameReportJson(report));
  }

  void ReportConnected(const Delivery& replied) const {
    const zunq::ConnectReply reply = replied.received.reply();
    if (!options_.json) {
      std::fprintf(stderr, "zunq: connected to %s under mode %d: %s\n", options_.connect.c_str(), mode_,
                   TerminalText(zunq::PrintConnectReply(reply)).c_str());
      return;
    }
    FrameReport report = Received(replied);
    AddReplyRecord(report, reply, true);
    PrintLine(FrameReportJson(report));
  }

  // The close line of serve and proxy, on standard error: why, and how many messages.
  void ReportClosed() const {
    Record record;
    record.word("event", "close").text("reason", run_.failure.empty() ? "closed" : run_.failure);
    record.number("messages", static_cast<long long>(run_.messages)).decimal("seconds", SecondsSince(opened_), 3);
    std::fprintf(stderr, "zunq: %s\n", record.Text().c_str());
  }

  // A delivered frame as zunq decode reports it (the server's key block stays out).
  static FrameReport Received(const Delivery& delivery) {
    FrameReport report;
    report.offset = delivery.offset;
    SetReportHeader(report, delivery.header);
    report.frameLength = delivery.received.result.consumed;
    return report;
  }

  // A failure that ends the link is told once, as the close line's reason; one that
  // the link goes on after (a reply refused) on a line of its own.
  void Fail(const std::string& why, bool lost = true) {
    run_.status = kExitPacketFailure;
    if (!lost) {
      std::fprintf(stderr, "zunq: %s\n", why.c_str());
      return;
    }
    if (run_.failure.empty()) run_.failure = why;
  }

  const ClientOptions& options_;
  const int mode_;
  MessageSource& source_;
  zunq::Codec codec_;
  std::vector<char> text_ = std::vector<char>(zunq::kTextCapacity);
  Link link_;
  std::vector<Tcp::endpoint> endpoints_;
  ClientRun run_;
  Clock::time_point opened_ = Clock::now();
};

int RunClient(const ClientOptions& options) {
  if (options.raw && ::isatty(STDOUT_FILENO) == 1)
    throw ToolError("--raw writes the replies as they came, which only a file or a pipe may take, not a terminal");
  const int mode = ParseSendingModeWord(options.mode);
  MessageSource source(options, mode);
  asio::io_context context(1);
  Client client(context, options, mode, source);
  asio::co_spawn(context, client.Run(), asio::detached);
  context.run();
  return client.result().status;
}

}  // namespace

Command AddClientCommand(CLI::App& app) {
  auto options = std::make_shared<ClientOptions>();
  CLI::App* command = app.add_subcommand("client", "Connect to a server, send messages and print each reply");
  command->footer(
      "Runs the connect exchange, then sends each message (--text, or the lines of --in or\n"
      "standard input) and waits for its reply before the next. Each reply is printed as a line,\n"
      "or with --json as a JSON object in the schema of `zunq decode --json`. Exit status 0 when\n"
      "every message got its reply, 1 on a refused or missing reply or a lost connection, 2 on\n"
      "bad usage.\n");
  command->add_option("--connect", options->connect, "Server address, e.g. 127.0.0.1:7000 or [::1]:7000")
      ->type_name("HOST:PORT")
      ->required();
  AddModeOption(*command, options->mode, "The link's ModeWord");
  AddStartKeyOption(*command, options->keyFile);
  AddRequestOptions(*command, options->request);
  CLI::Option* text = command->add_option("--text", options->texts, "A message (repeatable)")->type_name("TEXT");
  command->add_option("--in", options->in, "Send the lines of FILE (default: standard input)")
      ->type_name("FILE")
      ->excludes(text);
  command->add_option("--timeout", options->timeout, "Give up on a reply or a connect after this long (0: never)")
      ->type_name("SECONDS")
      ->check(CLI::Range(0.0, 3600.0))
      ->capture_default_str();
  CLI::Option* json =
      command->add_flag("--json", options->json, "Print the connect reply and each reply as a JSON object");
  command
      ->add_flag("--raw", options->raw,
                 "Write each reply's bytes as they came, to a file or a pipe only (otherwise control characters "
                 "are escaped)")
      ->excludes(json);
  AddConfigOptions(*command);
  return {command, [options] { return RunClient(*options); }};
}

}  // namespace zunq_tool
