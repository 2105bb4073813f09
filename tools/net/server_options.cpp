/*
 * Binds the shared command-line options to a ServerOptions and turns the parsed values into what a
 * subcommand needs next. AddServerOptions has to run before parsing, because it only ties options
 * to fields. Afterwards SettingsFrom converts the fields for a real run, while CheckFrom hands the
 * texts on unparsed for CheckService to test.
 */
#include "net/server_options.h"

#include <CLI/CLI.hpp>

#include "net/metrics.h"
#include "net/service.h"

namespace zunq_tool {

void AddServerOptions(CLI::App& command, ServerOptions& options, const ServerOptionHelp& help) {
  command.add_option("--listen", options.listen, help.listen)->type_name("HOST:PORT")->required();
  AddStartKeyOption(command, options.keyFile);
  // 0 is within the range because it stands for the number of cores; 257 is refused during
  // parsing.
  command.add_option("--threads", options.threads, help.threads)->type_name("N")->check(CLI::Range(0, 256));
  AddLimitOptions(command, options.maxConnections, options.idleTimeout, help.idle);
  AddAdmissionOptions(command, options.admission);
  command.add_flag("--json", options.json, "One JSON object per log line");
  command.add_flag("--quiet", options.quiet, help.quiet);
  AddMetricsOption(command, options.metrics);
  AddLogOption(command, options.log, options.logLevel);
  command
      .add_option("--agent", options.agent,
                  "Answer a balancer's agent check on HOST:PORT: one line per connection, up NN% (the share of "
                  "connection slots free), drain while stopping, or down")
      ->type_name("HOST:PORT");
  // The range runs from 0 to one day (86400 seconds). capture_default_str puts the value held at
  // this moment into the help, so options must still carry its defaults here.
  command
      .add_option("--drain-timeout", options.drainTimeout,
                  "After SIGTERM or SIGINT, how long open links may run on before they are closed "
                  "(a second signal closes them at once)")
      ->type_name("SECONDS")
      ->check(CLI::Range(0.0, 86400.0))
      ->capture_default_str();
  command.add_flag("--reuse-port", options.reusePort,
                   "Listen with SO_REUSEPORT, so that a new instance started with it too binds beside this one "
                   "(for restarts without loss; see zunq(1))");
}

ServerSettings SettingsFrom(const ServerOptions& options) {
  ServerSettings settings;
  // Loaded before the address is parsed: if both are wrong, the key's error is the one thrown.
  settings.key = LoadStartKey(options.keyFile);
  settings.listen = ParseHostPort(options.listen, "--listen");
  settings.threads = ThreadCount(options.threads);
  settings.maxConnections = options.maxConnections;
  settings.idleTimeout = options.idleTimeout;
  settings.admission = options.admission;
  settings.json = options.json;
  settings.quiet = options.quiet;
  settings.metrics = options.metrics;
  settings.logPath = options.log;
  settings.logLevel = ParseLogLevel(options.logLevel);
  settings.agent = options.agent;
  // Parsed only for the exception that a malformed address raises; the result is dropped and the
  // settings keep the text.
  if (!settings.agent.empty()) ParseHostPort(settings.agent, "--agent");
  settings.drainTimeout = options.drainTimeout;
  settings.reusePort = options.reusePort;
  return settings;
}

ServiceCheck CheckFrom(const ServerOptions& options) {
  ServiceCheck what;
  what.listen = options.listen;
  // A pointer, not a copy: options must outlive the returned ServiceCheck.
  what.key = &options.keyFile;
  what.metrics = options.metrics;
  what.log = options.log;
  what.logLevel = options.logLevel;
  what.agent = options.agent;
  return what;
}

}  // namespace zunq_tool
