#pragma once
// A test of the real program and the daemon it starts on a free port of
// its own, below a temporary folder: the isolated environment (with the
// sanitizer options of this test), the local target "here" as the default
// target, and a stop of the daemon when the test ends.

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/types.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "quarv-cli/cmd/clitest/clitest.h"
#include "quarv-cli/cmd/clitest/runquvex.h"
#include "quarv-engine/testsupport/net.h"

namespace lumetra::clitest {

class LocalDaemonTest : public ::testing::Test {
 protected:
  // `bin`: the program to run; `prefix` names the temporary folder.
  LocalDaemonTest(std::string bin, const std::string& prefix) : bin_(std::move(bin)), dir_(prefix) {}

  void SetUp() override {
    env_ = IsolatedEnvironment(dir_.path());
    if (const char* ubsan = ::getenv("UBSAN_OPTIONS")) env_["UBSAN_OPTIONS"] = ubsan;
    dir_.Write("home/.config/quvexd/targets.json",
               R"({"default":"here","targets":{"here":{"type":"local","value":{}}}})");
    port_ = testsupport::FreePort();
  }
  void TearDown() override {
    if (testsupport::PortAnswers(port_)) Run({"daemon", "stop", "--force"});
  }

  // `<bin> -p <port> args...` in the folder's work/, with `input` as its
  // standard input, or with it closed.
  Output Run(std::vector<std::string> args, std::optional<std::string> input = {}) {
    std::vector<std::string> all = {"-p", std::to_string(port_)};
    all.insert(all.end(), args.begin(), args.end());
    RunOptions options;
    options.env = env_;
    options.workdir = dir_.Join("work");
    options.scratch = dir_.path();
    if (input) {
      options.stdin_data = std::move(input);
    } else {
      options.close_stdin = true;
    }
    return RunProgram(bin_, all, options);
  }

  // The agents that runs started on this host, from their port files in
  // the folder's tmp/ (quvex-agent_<pid>.port).
  std::vector<pid_t> AgentPIDs() const {
    std::vector<pid_t> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir_.Join("tmp"), ec)) {
      const std::string n = e.path().filename();
      if (n.rfind("quvex-agent_", 0) == 0 && n.ends_with(".port")) out.push_back(std::stoi(n.substr(12, n.size() - 17)));
    }
    return out;
  }
  void KillAgents() const {
    for (pid_t pid : AgentPIDs()) ::kill(pid, SIGKILL);
  }

  std::string bin_;
  TempDir dir_;
  std::map<std::string, std::string> env_;
  int port_ = 0;
};

}  // namespace lumetra::clitest
