// What `zunq conform` prints: each deviation as it is found (a table row, or one JSON
// object a line), then a summary per connection and per rule; and the JUnit file, one
// test case per rule per connection.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "commands/conform_check.h"

namespace zunq_tool {

class ConformReport : public DeviationSink {
 public:
  explicit ConformReport(bool json) : json_(json) {}

  void Report(const Deviation& deviation) override;
  // A connection is done: its counts go into the summary.
  void Finished(const LinkChecker& link);
  // The summary lines (text or one JSON object) on standard output.
  void PrintSummary(const std::string& source) const;
  // The JUnit XML of every connection.
  std::string JUnit(const std::string& source) const;

  std::uint64_t deviations() const noexcept { return deviations_; }

 private:
  struct Link {
    std::string connection;
    std::uint64_t clientFrames = 0, serverFrames = 0, deviations = 0;
    std::map<std::string, std::uint64_t> rules;
    std::map<std::string, std::string> firstFound;  // the first deviation of each rule, for JUnit
  };
  Link& Current(const std::string& connection);

  bool json_;
  bool headerPrinted_ = false;
  std::uint64_t deviations_ = 0;
  std::vector<Link> links_;
  std::map<std::string, std::size_t> open_;  // connection -> index in links_
  std::map<std::string, std::uint64_t> rules_;
};

}  // namespace zunq_tool
