// quvex-agent: the target agent program.

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include <spdlog/spdlog.h>

#include "tessan-agent/cmd/cmd.h"

int main(int argc, char** argv) {
  // A write to a closed pipe is an error, never the end of the program.
  std::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args(argv + 1, argv + argc);
  if (lumetra::Error err = lumetra::agentcmd::ExecuteRootCmd(args, std::cout, std::cerr)) {
    lumetra::agentcmd::HandleRootCmdError(err);
  }
  // Tasks a server left behind (calls abandoned by a hard stop) are not
  // waited for: flush what was written and end.
  std::cout.flush();
  if (auto logger = spdlog::default_logger()) logger->flush();
  std::fflush(nullptr);
  std::_Exit(0);
}
