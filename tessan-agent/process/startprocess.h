#pragma once
// A request to start a process: what to launch, where its output goes and
// whether it reads input. The agent's process manager rewrites some of its
// fields; the engine fills it in for the processes it starts on a machine.

#include "quarv-engine/context/context.h"
#include "tessan-agent/process/launch.h"
#include "tessan-agent/process/streams.h"

namespace lumetra::process {

struct StartProcess {
  process::LaunchCommand LaunchCommand;
  StreamRedirect Stdout;
  StreamRedirect Stderr;
  int Stdin = 0;  // a StdinMode number
  lumetra::Context Ctx = lumetra::Context::Background();
  bool UseGroupController = false;
};

}  // namespace lumetra::process
