// What every subcommand shares: how it is registered, how it fails, and its exit codes.
#pragma once

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace CLI {
class App;
}

namespace zunq_tool {

// Exit codes of the tool.
inline constexpr int kExitOk = 0;
inline constexpr int kExitPacketFailure = 1;  // a packet or a connection did not go through
inline constexpr int kExitBadInput = 2;       // usage, unreadable or malformed input

// Bad input: the message goes to standard error and the tool exits with kExitBadInput.
class ToolError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A registered subcommand and what runs it once the command line has been parsed.
struct Command {
  CLI::App* app = nullptr;
  std::function<int()> run;
  // Where given: every problem of the parsed settings, found without running
  // (--check-config, and --print-config before it prints).
  std::function<std::vector<std::string>()> check = {};
};

Command AddDemoCommand(CLI::App& app);
Command AddEncodeCommand(CLI::App& app);
Command AddDecodeCommand(CLI::App& app);
Command AddInspectCommand(CLI::App& app);
Command AddKeygenCommand(CLI::App& app);
Command AddConformCommand(CLI::App& app);
// Over TCP (net/), where the tool is built with its network subcommands.
Command AddServeCommand(CLI::App& app);
Command AddClientCommand(CLI::App& app);
Command AddLoadCommand(CLI::App& app);
Command AddProxyCommand(CLI::App& app);
Command AddGatewayCommand(CLI::App& app);

}  // namespace zunq_tool
