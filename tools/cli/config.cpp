#include "cli/config.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <set>
#include <sstream>

#ifdef _WIN32
#include "cli/posix_windows.h"
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <CLI/CLI.hpp>

#include "cli/command.h"
#include "cli/file_checks.h"

namespace zunq_tool {
namespace {

constexpr const char* kConfig = "--config";
constexpr const char* kPrintConfig = "--print-config";
constexpr const char* kCheckConfig = "--check-config";
constexpr std::size_t kMaxConfigBytes = 1 << 20;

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

// Options that only the command line may give: a file must not turn off a check.
constexpr std::array<std::string_view, 1> kCommandLineOnly{"force"};

bool CommandLineOnly(std::string_view name) {
  return std::find(kCommandLineOnly.begin(), kCommandLineOnly.end(), name) != kCommandLineOnly.end();
}

// A config file is trusted like a program: it names key files, log files and addresses.
// Refused when another user (other than root) owns it or when group or others may
// write to it, as a secret is when others may read it.
void RefuseUntrustedConfig(const struct stat& st, const std::string& path) {
  const std::string named = "--config '" + path + "' ";
  if (!S_ISREG(st.st_mode)) throw ToolError(named + "is not a regular file");
  if (st.st_uid != ::geteuid() && st.st_uid != 0)
    throw ToolError(named + "belongs to another user (uid " + std::to_string(st.st_uid) +
                    "); a config file must be your own or root's");
#ifndef _WIN32  // Windows keeps no such mode bits: its DACL decides who may write
  if ((st.st_mode & 022) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    throw ToolError(named + "can be changed by other users (mode " + mode + "); chmod go-w it");
  }
#endif
}

// The file's text, opened through the links FollowingIsSafe lets it follow and checked
// on the descriptor that is read, so that what is checked is what is read.
std::string ReadConfigFile(const std::string& path) {
  std::string target;
  try {
    target = FollowLinks(path);
  } catch (const ToolError& e) {
    throw ToolError("--config: " + std::string(e.what()));
  }
  Descriptor fd(::open(target.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW | O_NONBLOCK));
  if (fd.get() < 0) throw ToolError("--config: cannot read '" + path + "': " + SystemMessage(errno));
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) throw ToolError("--config: cannot read '" + path + "': " + SystemMessage(errno));
  RefuseUntrustedConfig(st, path);
  const std::vector<std::uint8_t> bytes = ReadUpTo(fd.get(), kMaxConfigBytes, Quoted("--config", path));
  if (bytes.size() > kMaxConfigBytes) throw ToolError("--config '" + path + "' is longer than 1 MiB");
  return std::string(bytes.begin(), bytes.end());
}

// Why item cannot be a setting of command, or "".
std::string ItemProblem(const CLI::App& command, const CLI::ConfigItem& item, std::set<std::string>& seen) {
  if (!item.parents.empty() && (item.parents.size() != 1 || item.parents[0] != command.get_name()))
    return "'" + item.fullname() + "' is not a setting of zunq " + command.get_name();
  if (CommandLineOnly(item.name)) return "'" + item.name + "' is taken only from the command line, never from a file";
  if (!seen.insert(item.fullname()).second) return "'" + item.fullname() + "' is set more than once";
  const CLI::Option* option = command.get_option_no_throw("--" + item.name);
  if (option == nullptr || !option->get_configurable())
    return "'" + item.name + "' is not an option of zunq " + command.get_name();
  // The reader merges a name given on consecutive lines into one item of several values.
  if (item.inputs.size() > 1 && option->get_items_expected_max() <= 1)
    return "'" + item.fullname() + "' is set more than once (or to several values)";
  if (option->get_expected_max() == 0 && !item.inputs.empty()) {
    static const std::set<std::string> kBooleans{"true", "1", "yes", "on", "false", "0", "no", "off"};
    if (kBooleans.count(item.inputs.front()) == 0)
      return "'" + item.name + "' takes true or false, not '" + item.inputs.front() + "'";
  }
  return {};
}

// The options that a setting (checked by ItemProblem) stands for.
void AppendSetting(const CLI::App& command, const CLI::ConfigItem& item, std::vector<std::string>& options) {
  const std::string name = "--" + item.name;
  if (command.get_option_no_throw(name)->get_expected_max() == 0) {  // a flag: true sets it, false leaves it off
    const std::string value = item.inputs.empty() ? "true" : item.inputs.front();
    if (value == "true" || value == "1" || value == "yes" || value == "on") options.push_back(name);
    return;
  }
  // An empty value is the option left at its default, as --print-config writes it.
  if (item.inputs.size() == 1 && item.inputs.front().empty()) return;
  for (const std::string& input : item.inputs) {
    options.push_back(name);
    options.push_back(input);
  }
}

// The file's settings as options of command; every setting that is refused is named.
std::vector<std::string> ConfigArguments(const CLI::App& command, const std::string& path) {
  std::vector<CLI::ConfigItem> items;
  std::istringstream text(ReadConfigFile(path));
  try {
    items = CLI::ConfigTOML().from_config(text);
  } catch (const CLI::Error& e) {
    throw ToolError("--config '" + path + "': " + e.what());
  }
  std::vector<std::string> options;
  std::set<std::string> seen;
  std::string problems;
  for (const CLI::ConfigItem& item : items) {
    if (item.name == "++" || item.name == "--") continue;  // a section begins or ends
    if (const std::string problem = ItemProblem(command, item, seen); !problem.empty()) {
      // One message, a line per problem, each under the "zunq: " that main puts first.
      problems += (problems.empty() ? "" : "\nzunq: ") + ("--config '" + path + "': ") + problem;
      continue;
    }
    AppendSetting(command, item, options);
  }
  if (!problems.empty()) throw ToolError(problems);
  return options;
}

}  // namespace

void AddConfigOptions(CLI::App& command) {
  // The command line comes after the file's settings, and its value wins.
  for (CLI::Option* option : command.get_options())
    if (option->get_type_size() > 0 && option->get_items_expected_max() == 1)
      option->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  for (std::string_view name : kCommandLineOnly)
    if (CLI::Option* option = command.get_option_no_throw("--" + std::string(name)); option != nullptr)
      option->configurable(false);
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

void AddCheckConfigOption(CLI::App& command) {
  command.add_flag(kCheckConfig)
      ->description("Check the settings as a run would (ModeWord, key files, addresses, log file) without "
                    "listening or connecting; name every problem and exit 0 when there is none, else 2")
      ->configurable(false);
}

void ConfigCheck::Note(std::string problem) { problems_.push_back(std::move(problem)); }

void ConfigCheck::Run(const std::function<void()>& step) {
  try {
    step();
  } catch (const std::exception& e) {
    Note(e.what());
  }
}

std::optional<int> CheckOrPrintConfig(const CLI::App& command, const std::function<std::vector<std::string>()>& check) {
  const CLI::Option* print = command.get_option_no_throw(kPrintConfig);
  const CLI::Option* checking = command.get_option_no_throw(kCheckConfig);
  const bool printing = print != nullptr && print->count() > 0;
  const bool checked = checking != nullptr && checking->count() > 0;
  if (!printing && !checked) return std::nullopt;
  if (check) {
    const std::vector<std::string> problems = check();
    for (const std::string& problem : problems)
      std::fprintf(stderr, "zunq %s: %s\n", command.get_name().c_str(), problem.c_str());
    if (!problems.empty()) {
      std::fprintf(stderr, "zunq %s: the settings fail the check (%zu problem%s)\n", command.get_name().c_str(),
                   problems.size(), problems.size() == 1 ? "" : "s");
      return kExitBadInput;
    }
  }
  if (printing) {
    const std::string settings = command.config_to_str(true, false);
    std::fwrite(settings.data(), 1, settings.size(), stdout);
    std::fflush(stdout);
  }
  if (checked) std::fprintf(stderr, "zunq %s: the settings pass the check\n", command.get_name().c_str());
  return kExitOk;
}

}  // namespace zunq_tool
