// Settings from a config file, and the settings printed back.
#pragma once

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
// line. Throws ToolError for an unreadable file or a name that is no option of the
// subcommand.
std::vector<std::string> ExpandConfigFiles(const CLI::App& app, std::vector<std::string> arguments);

// With --print-config: writes the subcommand's settings, defaults included, in the
// form --config reads, and returns true (the subcommand is not run).
bool PrintConfigIfAsked(const CLI::App& command);

}  // namespace zunq_tool
