// The other process of the daemon-state tests. It finds the state directory
// through the environment it inherits and reports on standard output:
//
//   hold-state <ms>          takes the state lock, prints "locked", holds it
//                            for <ms> milliseconds, releases it, prints
//                            "released" and exits 0
//   hold-lifetime [host port]
//                            takes the lifetime lock (exit 3 and "busy" when
//                            taken), writes daemon.json when host and port
//                            are given, prints "locked" and keeps the lock
//                            until its standard input closes or it is killed
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "quarv-cli/service/daemonstate/daemonstate.h"

namespace ds = lumetra::daemonstate;

namespace {

void Say(const char* line) {
  std::fputs(line, stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

int Fail(const lumetra::Error& err) {
  std::fprintf(stdout, "error: %s\n", lumetra::errors::TextOf(err).c_str());
  std::fflush(stdout);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 64;
  const std::string mode = argv[1];
  if (mode == "hold-state" && argc == 3) {
    auto lock = ds::AcquireStateLock(lumetra::Context::Background());
    if (!lock.ok()) return Fail(lock.error());
    Say("locked");
    std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(argv[2])));
    if (auto err = lock->Release()) return Fail(err);
    Say("released");
    return 0;
  }
  if (mode == "hold-lifetime" && (argc == 2 || argc == 4)) {
    auto lock = ds::AcquireLifetimeLock();
    if (!lock.ok()) {
      if (lumetra::errors::Is(lock.error(), ds::ErrDaemonAlreadyRunning())) {
        Say("busy");
        return 3;
      }
      return Fail(lock.error());
    }
    if (argc == 4) {
      auto store = ds::NewStore();
      if (!store.ok()) return Fail(store.error());
      if (auto err = store->Write(argv[2], std::atoll(argv[3]))) return Fail(err);
    }
    Say("locked");
    char buf[64];
    while (::read(STDIN_FILENO, buf, sizeof buf) > 0) {
    }
    return 0;
  }
  return 64;
}
