#include "cli/config.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <CLI/CLI.hpp>

#include "cli/command.h"

namespace zunq_tool {
namespace {

constexpr const char* kConfig = "--config";
constexpr const char* kPrintConfig = "--print-config";

// The value of `--config FILE` or `--config=FILE` at arguments[i], and how many
// arguments it takes; 0 when arguments[i] is something else.
std::size_t ConfigAt(const std::vector<std::string>& arguments, std::size_t i, std::string& path) {
  const std::string& argument = arguments[i];
  if (argument == kConfig) {
    if (i + 1 >= arguments.size()) throw ToolError("--config: a FILE is needed");
    path = arguments[i + 1];
    return 2;
  }
  if (argument.rfind(std::string(kConfig) + "=", 0) == 0) {
    path = argument.substr(std::strlen(kConfig) + 1);
    return 1;
  }
  return 0;
}

const CLI::App* SubcommandNamed(const CLI::App& app, const std::string& name) {
  for (const CLI::App* command : app.get_subcommands([](const CLI::App*) { return true; }))
    if (command->get_name() == name) return command;
  return nullptr;
}

// The file's settings as options of command.
std::vector<std::string> ConfigArguments(const CLI::App& command, const std::string& path) {
  std::vector<CLI::ConfigItem> items;
  try {
    items = CLI::ConfigTOML().from_file(path);
  } catch (const CLI::FileError& e) {
    throw ToolError("--config: cannot read '" + path + "': " + std::strerror(errno));
  }
  const std::string where = "--config '" + path + "': ";
  std::vector<std::string> options;
  for (const CLI::ConfigItem& item : items) {
    if (item.name == "++" || item.name == "--") continue;  // a section begins or ends
    if (!item.parents.empty() && (item.parents.size() != 1 || item.parents[0] != command.get_name()))
      throw ToolError(where + "'" + item.fullname() + "' is not a setting of zunq " + command.get_name());
    const std::string name = "--" + item.name;
    const CLI::Option* option = command.get_option_no_throw(name);
    if (option == nullptr || !option->get_configurable())
      throw ToolError(where + "'" + item.name + "' is not an option of zunq " + command.get_name());
    if (option->get_expected_max() == 0) {  // a flag: true sets it, false leaves it off
      const std::string value = item.inputs.empty() ? "true" : item.inputs.front();
      if (value == "true" || value == "1" || value == "yes" || value == "on") options.push_back(name);
      else if (!(value == "false" || value == "0" || value == "no" || value == "off"))
        throw ToolError(where + "'" + item.name + "' takes true or false, not '" + value + "'");
      continue;
    }
    // An empty value is the option left at its default, as --print-config writes it.
    if (item.inputs.size() == 1 && item.inputs.front().empty()) continue;
    for (const std::string& input : item.inputs) {
      options.push_back(name);
      options.push_back(input);
    }
  }
  return options;
}

}  // namespace

void AddConfigOptions(CLI::App& command) {
  // The command line comes after the file's settings, and its value wins.
  for (CLI::Option* option : command.get_options())
    if (option->get_type_size() > 0 && option->get_items_expected_max() == 1)
      option->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  command
      .add_option(kConfig,
                  "Read settings from FILE first (TOML or INI: the long options' names without the dashes, "
                  "e.g. listen = \"127.0.0.1:7000\"); the command line overrides them")
      ->type_name("FILE")
      ->configurable(false);
  command.add_flag(kPrintConfig)
      ->description("Print the settings (defaults included) in the form --config reads, and exit")
      ->configurable(false);
}

std::vector<std::string> ExpandConfigFiles(const CLI::App& app, std::vector<std::string> arguments) {
  const CLI::App* command = nullptr;
  for (std::size_t i = 1; i < arguments.size(); ++i) {
    if (command == nullptr) {
      const CLI::App* named = SubcommandNamed(app, arguments[i]);
      if (named != nullptr && named->get_option_no_throw(kConfig) != nullptr) {
        command = named;
        continue;
      }
      if (named != nullptr || arguments[i] == "--") break;
      continue;
    }
    if (arguments[i] == "--") break;
    std::string path;
    const std::size_t taken = ConfigAt(arguments, i, path);
    if (taken == 0) continue;
    std::vector<std::string> settings = ConfigArguments(*command, path);
    // Right after the subcommand's name: the command line's own options follow them.
    std::size_t at = 1;
    while (arguments[at] != command->get_name()) ++at;
    arguments.erase(arguments.begin() + static_cast<std::ptrdiff_t>(i),
                    arguments.begin() + static_cast<std::ptrdiff_t>(i + taken));
    arguments.insert(arguments.begin() + static_cast<std::ptrdiff_t>(at + 1), settings.begin(), settings.end());
    i += settings.size();  // the argument after --config FILE now stands here; the loop's ++i is undone
    --i;
  }
  return arguments;
}

bool PrintConfigIfAsked(const CLI::App& command) {
  const CLI::Option* print = command.get_option_no_throw(kPrintConfig);
  if (print == nullptr || print->count() == 0) return false;
  const std::string settings = command.config_to_str(true, false);
  std::fwrite(settings.data(), 1, settings.size(), stdout);
  std::fflush(stdout);
  return true;
}

}  // namespace zunq_tool
