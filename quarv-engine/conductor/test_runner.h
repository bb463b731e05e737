#pragma once
// A command runner for tests: answers from a table of canned results and
// records every command line it was given. A command missing from the table
// fails with "unexpected command".

#include <map>
#include <string>
#include <vector>

#include "quarv-engine/conductor/execution.h"

namespace lumetra::conductor::testing {

class ExitStatusError final : public ErrorValue, public ExitCoder {
 public:
  explicit ExitStatusError(int status) : status_(status) {}
  std::string Text() const override { return "Process exited with status " + std::to_string(status_); }
  int ExitStatus() const override { return status_; }

 private:
  int status_;
};

class CannedRunner final : public CommandRunner {
 public:
  std::map<std::string, CommandOutput> answers;
  std::vector<std::string> seen;

  CommandOutput RunCommand(const std::string& command_line) override {
    seen.push_back(command_line);
    auto it = answers.find(command_line);
    if (it == answers.end()) return {"", "", errors::New("unexpected command: " + command_line)};
    return it->second;
  }
  static CommandOutput Ok(std::string out) { return {std::move(out), "", nullptr}; }
  static CommandOutput Exit(int status, std::string err = "") {
    return {"", std::move(err), std::make_shared<ExitStatusError>(status)};
  }
};

}  // namespace lumetra::conductor::testing
