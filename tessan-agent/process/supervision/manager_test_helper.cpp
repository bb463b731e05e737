// manager_test_helper <controller-executable> <count>
// Hosts a process manager, starts <count> `sleep 100` workloads under group
// controllers, prints their pids one per line and then waits forever, so a
// test can kill this process and watch what becomes of the workloads.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "tessan-agent/process/supervision/manager.h"

using namespace lumetra::process;

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <controller-executable> <count>\n", argv[0]);
    return 2;
  }
  ProcessManagerOptions opts;
  opts.ControllerExecutable = argv[1];
  UnixProcessManager pm(opts);
  for (int i = 0; i < std::atoi(argv[2]); ++i) {
    StartProcess req;
    req.LaunchCommand.Command = {"sleep", "100"};
    req.UseGroupController = true;
    auto r = pm.StartProcess(&req);
    if (!r.ok()) {
      std::fprintf(stderr, "%s\n", r.error()->Text().c_str());
      return 1;
    }
    std::printf("%d\n", *r);
    std::fflush(stdout);
  }
  for (;;) ::pause();
}
