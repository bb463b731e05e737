// quvex-agent: the target agent program.

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include <spdlog/spdlog.h>

#include "tessan-agent/cmd/cmd.h"
#include "tessan-agent/controller/controller.h"
#include "tessan-agent/process/oscommand.h"

int main(int argc, char** argv) {
  // A write to a closed pipe is an error, never the end of the program.
  std::signal(SIGPIPE, SIG_IGN);
  lumetra::process::LimitOwnResources();
  std::vector<std::string> args(argv + 1, argv + argc);
  // The serving mode that the process manager starts once when no
  // controller program lies beside the agent: it makes controllers by
  // cloning itself, before anything of the agent (its RPC libraries, its
  // threads) is set up, so that every clone is a copy of one thread.
  if (int code = 0; lumetra::agentcmd::RunServeCommand(args, std::cerr, &code)) {
    std::fflush(nullptr);
    std::_Exit(code);
  }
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
