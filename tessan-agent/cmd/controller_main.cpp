// quvex-agent-gc: the group controller on its own. The process manager runs
// it, when it lies beside the agent, in place of the agent's own
// `start-group-controller`: the same command line and behaviour, without the
// start-up cost of the agent's RPC libraries.

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include <spdlog/spdlog.h>

#include "tessan-agent/controller/controller.h"

int main(int argc, char** argv) {
  // A write to a closed pipe is an error, never the end of the program.
  std::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args(argv + 1, argv + argc);
  if (lumetra::Error err = lumetra::agentcmd::ExecuteGroupControllerCmd(args, std::cout, std::cerr)) {
    lumetra::agentcmd::HandleRootCmdError(err);
  }
  std::cout.flush();
  if (auto logger = spdlog::default_logger()) logger->flush();
  std::fflush(nullptr);
  std::_Exit(0);
}
