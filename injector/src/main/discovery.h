#pragma once
// Finding HotSpot JVMs by their performance-data directories, and opening a
// JVM's attach listener with the trigger-file handshake.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <iostream>
#include <set>

#include "injector/src/main/attach.h"
#include "injector/src/main/error.h"

namespace lumetra::injector {

// The pids named by the files of every writable "hsperfdata_*" directory
// under `root`. A pid is kept only when its process exists, is a process
// (not a thread of one) and belongs to the file's owner, so nobody can
// point the injector (which usually runs as root) at somebody else's
// process, nor have it report a JVM that is not there.
Result<std::set<std::int32_t>> scan_jvms(const std::filesystem::path& root = "/tmp");

struct AttachWait {
  int tries = 20;
  std::chrono::milliseconds interval{100};
};

// The connection to the attach socket of JVM `pid` (named, as its trigger
// file is, by the JVM's pid in its own pid namespace), asking the JVM to open
// it first when it does not listen yet: a trigger file ".attach_pid<pid>" of
// the process's user in its working directory (else its "/tmp"), whichever
// that user may write to, SIGQUIT, then up to `wait.tries` looks for the
// socket. The trigger file never outlives the call.
Result<JvmConnection> attach_to_jvm(std::int32_t pid, const AttachWait& wait = {}, std::ostream* out = &std::cout);

// Removes the trigger files of attaches still waiting, for an end of the
// process that does not wait for them (the interrupt). Attaches that start
// later leave theirs as they go.
void remove_pending_attach_triggers();

}  // namespace lumetra::injector
