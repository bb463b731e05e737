// quvex-agent-gc: the group controller on its own. The process manager runs
// it, when it lies beside the agent, in place of the agent's own
// `start-group-controller`: the same command line and behaviour, without the
// start-up cost of the agent's RPC libraries. The manager normally runs it
// once in its serving mode and has it make every controller.

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include <spdlog/spdlog.h>

#include "tessan-agent/controller/controller.h"
#include "tessan-agent/process/oscommand.h"

int main(int argc, char** argv) {
  // A write to a closed pipe is an error, never the end of the program.
  std::signal(SIGPIPE, SIG_IGN);
  lumetra::process::LimitOwnResources();
  std::vector<std::string> args(argv + 1, argv + argc);
  // The serving mode that the process manager starts once: it makes
  // controllers by cloning itself instead of exec'ing this program.
  if (int code = 0; lumetra::agentcmd::RunServeCommand(args, std::cerr, &code)) {
    std::fflush(nullptr);
    std::_Exit(code);
  }
  if (lumetra::Error err = lumetra::agentcmd::ExecuteGroupControllerCmd(args, std::cout, std::cerr)) {
    lumetra::agentcmd::HandleRootCmdError(err);
  }
  std::cout.flush();
  if (auto logger = spdlog::default_logger()) logger->flush();
  std::fflush(nullptr);
  std::_Exit(0);
}
