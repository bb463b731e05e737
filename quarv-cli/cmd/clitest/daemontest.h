#pragma once
// A test of the real program and the daemon it starts on a free port of
// its own, below a temporary folder: the isolated environment (with the
// sanitizer options of this test), the local target "here" as the default
// target, and a stop of the daemon when the test ends.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <map>
#include <string>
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

  // `<bin> -p <port> args...` in the folder's work/, standard input closed.
  Output Run(std::vector<std::string> args) {
    std::vector<std::string> all = {"-p", std::to_string(port_)};
    all.insert(all.end(), args.begin(), args.end());
    RunOptions options;
    options.env = env_;
    options.workdir = dir_.Join("work");
    options.scratch = dir_.path();
    options.close_stdin = true;
    return RunProgram(bin_, all, options);
  }

  std::string bin_;
  TempDir dir_;
  std::map<std::string, std::string> env_;
  int port_ = 0;
};

}  // namespace lumetra::clitest
