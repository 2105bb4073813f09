// The options that every accepting subcommand (serve, proxy, gateway) takes, and the
// ServerSettings made from them.
#pragma once

#include <string>

#include "net/admission.h"
#include "net/common.h"
#include "net/server_core.h"
#include "net/service.h"

namespace CLI {
class App;
}

namespace zunq_tool {

struct ServerOptions {
  std::string listen;
  StartKeyOptions keyFile;
  unsigned threads = 0;  // 0: the number of cores
  int maxConnections = 1000;
  double idleTimeout = 300;
  AdmissionLimits admission;
  bool json = false;
  bool quiet = false;
  std::string metrics;
  std::string log;
  std::string logLevel = "info";
  std::string agent;
  double drainTimeout = 30;
  bool reusePort = false;
};

// What the help says where the subcommands differ.
struct ServerOptionHelp {
  std::string listen;   // the --listen text
  std::string threads;  // the --threads text
  std::string idle;     // what counts as idle for --idle-timeout
  std::string quiet;    // what --quiet leaves in the log
};

// --listen, the key file, threads, limits, admission, logging and metrics; the
// subcommand's own options follow, and AddConfigOptions comes last.
void AddServerOptions(CLI::App& command, ServerOptions& options, const ServerOptionHelp& help);

// The settings that the options give; the subcommand fills in its own (kind, mode,
// upstream, ...). Loads the key file and parses the listen address: throws ToolError.
ServerSettings SettingsFrom(const ServerOptions& options);

// What --check-config checks of these options (the subcommand adds its ModeWord and
// upstream).
ServiceCheck CheckFrom(const ServerOptions& options);

}  // namespace zunq_tool
