// groupcontroller_test_helper <cgroup-root> <wait|eof> <child-pid-fd> <program> [args...]
// Runs one group controller whose cgroups live below <cgroup-root>; its log
// goes to standard error. Exit status as the agent's controller command.

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "tessan-agent/process/failure.h"
#include "tessan-agent/process/supervision/groupcontroller.h"

using namespace lumetra;
using namespace lumetra::process;

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s <cgroup-root> <wait|eof> <child-pid-fd> <program> [args...]\n", argv[0]);
    return 2;
  }
  std::signal(SIGPIPE, SIG_IGN);
  GroupControllerConfig cfg;
  cfg.SendChildWaitStatus = std::string(argv[2]) == "wait";
  cfg.ChildPidFd = std::atoi(argv[3]);
  std::vector<std::string> args(argv + 4, argv + argc);
  Error result;
  {
    auto gc = NewGroupController(cfg, std::make_shared<defaultCgroupManagerFactory>(argv[1]));
    if (Error err = gc->Init()) {
      result = err;
    } else if (Error err2 = gc->SpawnProcess(args)) {
      result = err2;
    } else if (cfg.SendChildWaitStatus) {
      result = gc->WaitForChildProcess();
    } else {
      gc->WaitUntilEOF();
    }
    gc->Close();
  }
  if (auto exit = std::dynamic_pointer_cast<const ChildProcessExitError>(result)) return exit->ExitCode;
  if (result) {
    std::fprintf(stderr, "%s\n", result->Text().c_str());
    return 1;
  }
  return 0;
}
