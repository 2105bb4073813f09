// zunq conform: checks another implementation of the wire format, from a capture of its
// connections, frame by frame against what a sender must write (commands/conform_check.h).
#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "cli/command.h"
#include "cli/record.h"
#include "cli/streams.h"
#include "commands/capture_keys.h"
#include "commands/capture_reader.h"
#include "commands/conform_check.h"
#include "commands/conform_live.h"
#include "commands/conform_report.h"

namespace zunq_tool {
namespace {

struct ConformOptions {
  std::string pcap;
  std::vector<std::string> keyFiles;
  std::vector<std::uint16_t> ports;
  bool json = false;
  std::string junit;
  bool listRules = false;
  LiveOptions live;
};

int ListRules() {
  for (const ConformRule& rule : ConformRules()) {
    std::string line(rule.name);
    line.resize(std::max<std::size_t>(line.size() + 2, 28), ' ');
    PrintLine(line + std::string(rule.summary));
  }
  return kExitOk;
}

// The capture's connections, each checked as its bytes come.
class CaptureChecker : public CaptureSink {
 public:
  CaptureChecker(const CaptureKeys& keys, ConformReport& report) : keys_(keys), report_(report) {}

  void Opened(const CaptureLink& link) override {
    const std::string name = FormatEndpoint(link.client) + " " + FormatEndpoint(link.server);
    const std::optional<CaptureKeys::Found> key = keys_.Find(link.client, link.server);
    links_[link.number] = std::make_unique<LinkChecker>(
        name, key ? std::optional(key->block) : std::nullopt, key ? key->source : std::string(), report_, work_);
  }
  void Data(const CaptureLink& link, bool fromClient, std::span<const std::uint8_t> bytes) override {
    links_.at(link.number)->Data(fromClient, bytes);
  }
  void Closed(const CaptureLink& link, bool lost) override {
    const auto found = links_.find(link.number);
    if (found == links_.end()) return;
    LinkChecker& checker = *found->second;
    if (lost) checker.Lost();
    checker.End();
    report_.Finished(checker);
    links_.erase(found);
  }

 private:
  const CaptureKeys& keys_;
  ConformReport& report_;
  ConformWork work_;
  std::map<std::uint64_t, std::unique_ptr<LinkChecker>> links_;
};

void WriteJUnit(const ConformOptions& options, const ConformReport& report, const std::string& source) {
  if (options.junit.empty()) return;
  const std::string xml = report.JUnit(source);
  WriteOutput(options.junit, std::span(reinterpret_cast<const std::uint8_t*>(xml.data()), xml.size()), false,
              "JUnit report");
}

int RunConform(const ConformOptions& options) {
  if (options.listRules) return ListRules();
  const int modes = !options.pcap.empty() + !options.live.connect.empty() + !options.live.listen.empty();
  if (modes != 1) throw ToolError("conform needs exactly one of --pcap FILE, --connect HOST:PORT, --listen HOST:PORT");
  if (options.junit == "-") throw ToolError("--junit takes a file name: standard output carries the report");
  CaptureKeys keys;
  for (const std::string& path : options.keyFiles) keys.Load(path);
  ConformReport report(options.json);
  std::string source;
  std::uint64_t leftOut = 0;
  if (!options.pcap.empty()) {
    source = options.pcap;
    CaptureChecker checker(keys, report);
    CaptureOptions capture;
    capture.serverPorts = options.ports;
    const CaptureTotals totals = ReadCapture(options.pcap, capture, checker);
    if (totals.links == 0) std::fprintf(stderr, "zunq: '%s' holds no TCP connection\n", options.pcap.c_str());
    leftOut = totals.leftOut;
  } else {
    source = options.live.connect.empty() ? options.live.listen : options.live.connect;
    RunLive(options.live, keys, report);
  }
  report.PrintSummary(source);
  WriteJUnit(options, report, source);
  if (report.deviations() > 0) return kExitPacketFailure;
  // Nothing deviated in what was checked, but not everything was: that is no pass.
  if (leftOut > 0) {
    std::fprintf(stderr, "zunq: %llu connections not checked: more than %zu were open at once\n",
                 static_cast<unsigned long long>(leftOut), CaptureOptions{}.maxOpenLinks);
    return kExitBadInput;
  }
  return kExitOk;
}

}  // namespace

Command AddConformCommand(CLI::App& app) {
  auto options = std::make_shared<ConformOptions>();
  CLI::App* command = app.add_subcommand(
      "conform", "Check another implementation's frames against what the wire format says a sender writes");
  command->footer(
      "Each deviation: the connection (client and server address:port), the sending end, the frame\n"
      "(counted from 1 each way; the connect request or reply is frame 1), the byte offset in the\n"
      "frame, the rule by its stable name (doc/conform.md lists them), and what was expected and\n"
      "found; then a summary per connection and per rule. Exit status 0 when nothing deviates, 1\n"
      "when something does, 2 when the check cannot run (a bad capture, a refused connection).\n");
  command->add_option("--pcap", options->pcap, "Check the TCP connections of a capture file (pcap or pcapng)")
      ->type_name("FILE");
  command
      ->add_option("--key-file", options->keyFiles,
                   "Key blocks the captured connections start from, in the forms of the Wireshark plugin's key "
                   "file (may be given several times)")
      ->type_name("FILE");
  command->add_option("--port", options->ports, "A port on which the server end listens (may be given several times)")
      ->type_name("N");
  AddLiveOptions(*command, options->live);
  command->add_flag("--json", options->json, "One JSON object per deviation, then one with the summary");
  command->add_flag("--list-rules", options->listRules, "Print every rule's name and what it asks, and exit");
  command->add_option("--junit", options->junit, "Also write a JUnit report: one test case per rule per connection")
      ->type_name("FILE");
  return {command, [options] { return RunConform(*options); }};
}

}  // namespace zunq_tool
