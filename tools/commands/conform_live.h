// zunq conform against a live peer, over plain blocking sockets: --connect runs a
// matrix of cases against a server that echoes texts (as zunq serve does), --listen
// answers a client's connections as serve does. Every frame the peer sends goes through
// the same checks as a captured one.
#pragma once

#include <string>
#include <vector>

namespace CLI {
class App;
}

namespace zunq_tool {

class CaptureKeys;
class ConformReport;

struct LiveOptions {
  std::string connect;             // HOST:PORT of a server to test
  std::string listen;              // HOST:PORT to take a client's connections on
  std::vector<std::string> modes;  // --connect: the ModeWords to run (default: all eight)
  std::string replyPrefix;         // what the server puts before each echoed text
  int connections = 1;             // --listen: how many connections to take
  int timeoutSeconds = 10;         // for every read and write
};

void AddLiveOptions(CLI::App& command, LiveOptions& options);
// Throws ToolError when the peer cannot be reached (exit status 2).
void RunLive(const LiveOptions& options, const CaptureKeys& keys, ConformReport& report);

}  // namespace zunq_tool
