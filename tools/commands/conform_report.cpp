#include "commands/conform_report.h"

#include <cstdio>

#include "cli/record.h"

namespace zunq_tool {
namespace {

const char* Direction(bool fromClient) { return fromClient ? "client" : "server"; }

std::string XmlEscaped(const std::string& text) {
  std::string out;
  for (const char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default:
        // XML 1.0 admits no other control character; the texts are escaped already.
        if (static_cast<unsigned char>(c) < 0x20 && c != '\n' && c != '\t') out += '?';
        else out += c;
    }
  }
  return out;
}

std::string RuleCounts(const std::map<std::string, std::uint64_t>& rules) {
  std::string text;
  for (const auto& [rule, count] : rules) text += (text.empty() ? "" : ", ") + rule + " " + std::to_string(count);
  return text;
}

std::string JsonCounts(const std::map<std::string, std::uint64_t>& rules) {
  std::string text = "{";
  for (const auto& [rule, count] : rules)
    text += (text.size() > 1 ? "," : "") + JsonString(rule) + ":" + std::to_string(count);
  return text + "}";
}

}  // namespace

ConformReport::Link& ConformReport::Current(const std::string& connection) {
  const auto found = open_.find(connection);
  if (found != open_.end()) return links_[found->second];
  open_[connection] = links_.size();
  Link& link = links_.emplace_back();
  link.connection = connection;
  return link;
}

void ConformReport::Report(const Deviation& d) {
  ++deviations_;
  ++rules_[std::string(d.rule)];
  Link& link = Current(d.connection);
  ++link.deviations;
  const std::string rule(d.rule);
  if (link.rules[rule]++ == 0)
    link.firstFound[rule] = std::string(Direction(d.fromClient)) + " frame " + std::to_string(d.frame) + " offset " +
                            std::to_string(d.offset) + ": expected " + d.expected + ", found " + d.found;
  if (json_) {
    PrintLine("{\"connection\":" + JsonString(d.connection) + ",\"direction\":\"" + Direction(d.fromClient) +
              "\",\"frame\":" + std::to_string(d.frame) + ",\"offset\":" + std::to_string(d.offset) +
              ",\"rule\":" + JsonString(rule) + ",\"expected\":" + JsonString(d.expected) +
              ",\"found\":" + JsonString(d.found) + "}");
    return;
  }
  if (!headerPrinted_) {
    headerPrinted_ = true;
    char line[256];
    std::snprintf(line, sizeof line, "%-44s %-6s %6s %6s  %-28s %s", "CONNECTION", "DIR", "FRAME", "OFFSET", "RULE",
                  "EXPECTED / FOUND");
    PrintLine(line);
  }
  char head[160];
  std::snprintf(head, sizeof head, "%-44s %-6s %6llu %6llu  %-28s ", d.connection.c_str(), Direction(d.fromClient),
                static_cast<unsigned long long>(d.frame), static_cast<unsigned long long>(d.offset), rule.c_str());
  // The texts are the checks' own, with the peer's bytes in them escaped already.
  PrintLine(std::string(head) + "expected " + d.expected + ", found " + d.found);
}

void ConformReport::Finished(const LinkChecker& checker) {
  Link& link = Current(checker.connection());
  link.clientFrames = checker.frames(true);
  link.serverFrames = checker.frames(false);
  open_.erase(checker.connection());
}

void ConformReport::PrintSummary(const std::string& source) const {
  std::uint64_t frames = 0;
  for (const Link& link : links_) frames += link.clientFrames + link.serverFrames;
  if (json_) {
    std::string links = "[";
    for (const Link& link : links_)
      links += (links.size() > 1 ? "," : "") + std::string("{\"connection\":") + JsonString(link.connection) +
               ",\"frames\":{\"client\":" + std::to_string(link.clientFrames) +
               ",\"server\":" + std::to_string(link.serverFrames) + "},\"deviations\":" +
               std::to_string(link.deviations) + ",\"rules\":" + JsonCounts(link.rules) + "}";
    PrintLine("{\"summary\":{\"source\":" + JsonString(source) + ",\"connections\":" + std::to_string(links_.size()) +
              ",\"frames\":" + std::to_string(frames) + ",\"deviations\":" + std::to_string(deviations_) +
              ",\"rules\":" + JsonCounts(rules_) + ",\"by_connection\":" + links + "]}}");
    return;
  }
  PrintLine("conform: " + TerminalText(source) + ": " + std::to_string(links_.size()) + " connections, " +
            std::to_string(frames) + " frames, " + std::to_string(deviations_) + " deviations");
  for (const Link& link : links_)
    PrintLine("  " + link.connection + ": " + std::to_string(link.clientFrames) + " client and " +
              std::to_string(link.serverFrames) + " server frames, " + std::to_string(link.deviations) +
              " deviations" + (link.rules.empty() ? "" : " (" + RuleCounts(link.rules) + ")"));
  if (!rules_.empty()) PrintLine("  by rule: " + RuleCounts(rules_));
}

std::string ConformReport::JUnit(const std::string& source) const {
  std::size_t tests = 0;
  std::string suites;
  for (const Link& link : links_) {
    std::string cases;
    for (const ConformRule& rule : ConformRules()) {
      const std::string name(rule.name);
      cases += "    <testcase classname=\"" + XmlEscaped("conform." + link.connection) + "\" name=\"" + name + "\"";
      const auto count = link.rules.find(name);
      if (count == link.rules.end()) {
        cases += "/>\n";
        continue;
      }
      cases += ">\n      <failure message=\"" + std::to_string(count->second) + " deviations\">" +
               XmlEscaped(link.firstFound.at(name)) + "</failure>\n    </testcase>\n";
    }
    tests += ConformRules().size();
    suites += "  <testsuite name=\"" + XmlEscaped(link.connection) + "\" tests=\"" +
              std::to_string(ConformRules().size()) + "\" failures=\"" + std::to_string(link.rules.size()) +
              "\">\n" + cases + "  </testsuite>\n";
  }
  std::size_t failures = 0;
  for (const Link& link : links_) failures += link.rules.size();
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<testsuites name=\"" + XmlEscaped("zunq conform " + source) +
         "\" tests=\"" + std::to_string(tests) + "\" failures=\"" + std::to_string(failures) + "\">\n" + suites +
         "</testsuites>\n";
}

}  // namespace zunq_tool
