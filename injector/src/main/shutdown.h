#pragma once
// The orderly end on Ctrl+C: every registered JVM's agent is told to stop,
// every recording is dumped and stopped, and the process exits with 0.

#include <functional>
#include <iostream>

#include "injector/src/main/capture.h"
#include "injector/src/main/error.h"

namespace lumetra::injector {

// Blocks SIGINT in the calling thread, and so in every thread it starts
// later, and starts the thread "ctrl-c" that waits for the signal with
// sigwait and then runs `on_interrupt` once; further interrupts stay blocked
// and start nothing. Call it before any other thread is started. Once per
// process; a second call fails.
Status install_ctrl_c_handler(std::function<void()> on_interrupt);
Status install_ctrl_c_handler();  // with shutdown_all_jvms

// The shutdown of the entries of `jvms` (the caller holds the registry's
// mutex): per JVM, each on a thread of its own, the agent's "SHUTDOWN" and
// the recording's dump (30 s) and stop (5 s), failures reported on `err`;
// then every entry is removed, which prints one detaching line each.
void shut_down_jvms(std::map<std::int32_t, RegisteredJvm>& jvms, std::ostream& out = std::cout,
                    std::ostream& err = std::cerr);

// Prints the interrupt lines, takes the process-wide registry's mutex for
// good, shuts its JVMs down and ends the process with status 0.
[[noreturn]] void shutdown_all_jvms();

}  // namespace lumetra::injector
