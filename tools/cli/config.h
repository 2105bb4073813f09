// Settings from a config file, and the settings printed back.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace CLI {
class App;
}

namespace zunq_tool {

// --config FILE and --print-config for a subcommand. Call after its other options are
// added: an option given both in the file and on the command line takes the command
// line's value.
void AddConfigOptions(CLI::App& command);

// The command line with each `SUBCOMMAND ... --config FILE` expanded in place: the
// file's settings (CLI11's TOML or INI reader; names as the long options, without the
// dashes, e.g. `listen = "127.0.0.1:7000"`, `max-connections = 100`, `json = true`)
// become options right after the subcommand, ahead of those given on the command
// line. Throws ToolError for an unreadable file, one that another user (other than root)
// owns or that group or others may write, a name that is no option of the subcommand,
// one set twice, or one that only the command line may give (force).
std::vector<std::string> ExpandConfigFiles(const CLI::App& app, std::vector<std::string> arguments);

// --check-config, for a subcommand that can check its settings without running.
void AddCheckConfigOption(CLI::App& command);

// Gathers every problem of a set of settings, not just the first.
class ConfigCheck {
 public:
  void Note(std::string problem);
  // Runs step; what it throws is noted as a problem.
  void Run(const std::function<void()>& step);
  const std::vector<std::string>& problems() const noexcept { return problems_; }

 private:
  std::vector<std::string> problems_;
};

// With --check-config or --print-config: runs check (where the subcommand has one),
// names every problem on standard error and returns kExitBadInput when there are any;
// else writes the settings (defaults included) in the form --config reads for
// --print-config, and returns kExitOk. Without either: nothing (the subcommand runs).
std::optional<int> CheckOrPrintConfig(const CLI::App& command, const std::function<std::vector<std::string>()>& check);

}  // namespace zunq_tool
