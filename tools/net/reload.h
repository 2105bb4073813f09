// SIGHUP reads a server's settings again: the command line, parsed anew, with the
// config file that it names read again.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace CLI {
class App;
}

namespace zunq_tool {

// Parses the kept command line again for `subcommand`, whose options `add` registers
// on a new parser (into fresh variables, as at the start); --config's file is read
// anew. Throws ToolError with the parser's reason.
void ParseAgain(const std::string& subcommand, const std::function<void(CLI::App&)>& add);

}  // namespace zunq_tool
