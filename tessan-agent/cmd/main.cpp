// quvex-agent: the target agent program.

#include <csignal>
#include <iostream>
#include <string>
#include <vector>

#include "tessan-agent/cmd/cmd.h"

int main(int argc, char** argv) {
  // A write to a closed pipe is an error, never the end of the program.
  std::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args(argv + 1, argv + argc);
  if (lumetra::Error err = lumetra::agentcmd::ExecuteRootCmd(args, std::cout, std::cerr)) {
    lumetra::agentcmd::HandleRootCmdError(err);
  }
  return 0;
}
