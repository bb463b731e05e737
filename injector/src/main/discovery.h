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
// under `root`. A pid whose process exists is kept only when that process
// belongs to the file's owner, so nobody can point the injector (which
// usually runs as root) at somebody else's process.
Result<std::set<std::int32_t>> scan_jvms(const std::filesystem::path& root = "/tmp");

struct AttachWait {
  int tries = 20;
  std::chrono::milliseconds interval{100};
};

// The connection to the attach socket of JVM `pid`, asking the JVM to open
// it first when it does not listen yet: a trigger file ".attach_pid<pid>" in
// the process's working directory (else its "/tmp"), SIGQUIT, then up to
// `wait.tries` looks for the socket. The trigger file never outlives the call.
Result<JvmConnection> attach_to_jvm(std::int32_t pid, const AttachWait& wait = {}, std::ostream* out = &std::cout);

}  // namespace lumetra::injector
