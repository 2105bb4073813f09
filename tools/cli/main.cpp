// zunq: the library on the command line, through its C++ API (zunq::Codec,
// zunq::FrameReader, zunq::Connection), whose packets are those of the C exports byte
// for byte. The offline subcommands (commands/) and, where built, the network ones
// (net/) register here.
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "cli/arguments.h"
#include "cli/command.h"
#include "cli/config.h"
#ifdef _WIN32
#include "cli/posix_windows.h"
#endif

#ifndef ZUNQ_TOOL_VERSION
#error "ZUNQ_TOOL_VERSION comes from the build (the project version)"
#endif

int main(int argc, char** argv) {
  using namespace zunq_tool;
#ifdef _WIN32
  UseBinaryFiles();
#endif
  // Before anything else: the parser reads copies, and the originals are blanked where
  // they hold a key block.
  std::vector<std::string> arguments = TakeArguments(argc, argv);
  KeepCommandLine(arguments);
  CLI::App app("Encode, decode and inspect ZUNQEncode64 packets, run a whole connection in one process, "
               "and serve, load or watch real connections over TCP.",
               "zunq");
  app.set_version_flag("--version", "zunq " ZUNQ_TOOL_VERSION, "Print the version and exit");
  app.footer("Exit status: 0 success, 1 a packet or connection failed, 2 bad usage or input.\n");
  const std::vector<Command> commands{AddDemoCommand(app),    AddEncodeCommand(app), AddDecodeCommand(app),
                                      AddInspectCommand(app), AddConformCommand(app),
#ifdef ZUNQ_TOOL_NET
                                      AddServeCommand(app),   AddClientCommand(app), AddLoadCommand(app),
                                      AddProxyCommand(app),   AddGatewayCommand(app),
#endif
                                      AddKeygenCommand(app)};
  for (const Command& command : commands) {
    command.app->set_version_flag("--version", "zunq " ZUNQ_TOOL_VERSION, "Print the version and exit");
    if (command.check) AddCheckConfigOption(*command.app);
  }
  try {
    arguments = ExpandConfigFiles(app, std::move(arguments));
  } catch (const ToolError& e) {
    std::fprintf(stderr, "zunq: %s\n", e.what());
    return kExitBadInput;
  }
  std::vector<char*> copies;
  for (std::string& argument : arguments) copies.push_back(argument.data());
  try {
    app.parse(static_cast<int>(copies.size()), copies.data());
  } catch (const CLI::ParseError& e) {
    return app.exit(e) == 0 ? kExitOk : kExitBadInput;
  }
  try {
    for (const Command& command : commands) {
      if (!command.app->parsed()) continue;
      if (const std::optional<int> status = CheckOrPrintConfig(*command.app, command.check)) return *status;
      return command.run();
    }
    std::fprintf(stderr, "zunq: a subcommand is needed: demo, encode, decode, inspect, conform, keygen, serve, client, load, "
                 "proxy or gateway "
                 "(see zunq --help)\n");
  } catch (const ToolError& e) {
    std::fprintf(stderr, "zunq: %s\n", e.what());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "zunq: %s\n", e.what());
  }
  return kExitBadInput;
}
