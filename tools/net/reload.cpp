// The reload on SIGHUP. The settings are read on a thread of their own (files, names to
// resolve), then put in place on the accepting thread: links accepted from then on get
// them, links open keep theirs. What only a restart changes (the sockets, the threads,
// the log's form) stays as started, and the reload line names what was asked for.
#include "net/reload.h"

#include <optional>

#include <CLI/CLI.hpp>

#include "cli/arguments.h"
#include "cli/command.h"
#include "cli/config.h"
#include "net/server_core.h"
#include "net/service.h"

namespace zunq_tool {
namespace {

// The settings that only a restart changes, where the new ones ask for another value.
std::string RestartNeeded(const ServerSettings& started, const ServerSettings& asked) {
  std::string names;
  const auto note = [&names](bool differs, const char* name) {
    if (differs) names += (names.empty() ? "" : " ") + std::string(name);
  };
  note(started.listen.host != asked.listen.host || started.listen.port != asked.listen.port, "listen");
  note(started.threads != asked.threads, "threads");
  note(started.json != asked.json, "json");
  note(started.quiet != asked.quiet, "quiet");
  note(started.logPath != asked.logPath, "log");
  note(started.metrics != asked.metrics, "metrics");
  note(started.agent != asked.agent, "agent");
  note(started.reusePort != asked.reusePort, "reuse-port");
  return names;
}

// What a reload leaves as it was started.
void KeepStarted(const ServerSettings& started, ServerSettings& settings) {
  settings.listen = started.listen;
  settings.threads = started.threads;
  settings.json = started.json;
  settings.quiet = started.quiet;
  settings.logPath = started.logPath;
  settings.metrics = started.metrics;
  settings.agent = started.agent;
  settings.reusePort = started.reusePort;
  settings.kind = started.kind;
  settings.logAccept = started.logAccept;
  settings.descriptorsPerConnection = started.descriptorsPerConnection;
  settings.stopFields = started.stopFields;
}

}  // namespace

void ParseAgain(const std::string& subcommand, const std::function<void(CLI::App&)>& add) {
  std::vector<std::string> arguments = KeptCommandLine();
  if (arguments.empty()) throw ToolError("the command line was not kept");
  CLI::App app("", "zunq");
  CLI::App* command = app.add_subcommand(subcommand);
  add(*command);
  AddConfigOptions(*command);
  arguments = ExpandConfigFiles(app, std::move(arguments));
  std::vector<char*> copies;
  for (std::string& argument : arguments) copies.push_back(argument.data());
  try {
    app.parse(static_cast<int>(copies.size()), copies.data());
  } catch (const CLI::ParseError& e) {
    throw ToolError(e.what());
  }
}

// One reload at a time; a SIGHUP that comes while one runs starts another after it.
void ServerCore::Reread() {
  if (rereading_) {
    rereadAgain_ = true;
    return;
  }
  rereading_ = true;
  NotifyReloading();
  if (reader_.joinable()) reader_.join();
  reader_ = std::thread([this] {
    std::optional<Setup> setup;
    std::string failure;
    try {
      setup = reload_();
    } catch (const std::exception& e) {
      failure = e.what();
    }
    asio::post(main_, [this, setup = std::move(setup), failure]() mutable {
      if (stopping()) return;
      if (setup) return Apply(std::move(*setup));
      Reloaded(failure);
    });
  });
}

void ServerCore::Apply(Setup setup) {
  const std::string restart = RestartNeeded(settings_, setup.settings);
  KeepStarted(settings_, setup.settings);
  current_ = std::make_shared<const ServerSettings>(std::move(setup.settings));
  make_ = std::move(setup.make);
  if (setup.applied) setup.applied();
  admission_.Limit(current_->maxConnections, current_->descriptorsPerConnection,
                   current_->admission.maxConnectionsPerPeer, open_.load(std::memory_order_relaxed));
  Record record;
  record.word("event", "reload");
  if (current_->kind == "codec" || current_->kind == "gateway") record.number("mode", current_->mode);
  record.word("keys", current_->key ? "key-file" : "default-exchange");
  if (!current_->upstream.empty()) record.word("upstream", current_->upstream);
  record.number("max_connections", admission_.limit());
  if (!restart.empty()) record.text("restart_needed", restart);
  log_.WriteAlways(record);
  Reloaded("");
}

// The reload is over: READY again, whether it took or not.
void ServerCore::Reloaded(const std::string& failure) {
  if (!failure.empty()) {
    Record record;
    record.word("event", "reload-refused").text("reason", failure);
    log_.WriteAlways(record.text("kept", "the settings in use"), LogLevel::Warn);
  }
  std::error_code ignored;
  NotifyReady("listening on " + FormatEndpoint(acceptor_.local_endpoint(ignored)));
  rereading_ = false;
  if (std::exchange(rereadAgain_, false)) Reread();
}

}  // namespace zunq_tool
