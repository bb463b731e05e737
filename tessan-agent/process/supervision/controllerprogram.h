#pragma once
// What the process manager and the controller program it starts agree on.
// Constants only, so that the static controller program, which compiles
// the few sources it needs itself, uses them without the manager's code.

namespace lumetra::process {

// The controller program beside the agent is named by the agent's binary
// name followed by this suffix ("quvex-agent-gc").
inline constexpr const char* kControllerProgramSuffix = "-gc";

// The descriptor on which every controller the manager starts writes its
// diagnostics (its --log-fd).
inline constexpr int kControllerLogFd = 4;

}  // namespace lumetra::process
