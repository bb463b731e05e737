#pragma once
// What a started program inherits of a parent like the daemon: its signal
// state as the kernel shows it (/proc/<pid>/status), and whether any code of
// the parent ran in the child between its creation and its program (a fork
// handler that records it).

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

namespace lumetra::testsupport {

// The signal masks of a process; `read` is false when none was found.
struct SignalMasks {
  bool read = false;
  uint64_t blocked = 0;
  uint64_t ignored = 0;
  uint64_t caught = 0;
};

// The SigBlk, SigIgn and SigCgt lines of a /proc/<pid>/status text.
inline SignalMasks ParseSignalMasks(const std::string& status) {
  SignalMasks out;
  int seen = 0;
  std::istringstream in(status);
  for (std::string line; std::getline(in, line);) {
    auto field = [&](const char* name, uint64_t* into) {
      const std::string prefix = std::string(name) + ":";
      if (line.rfind(prefix, 0) != 0) return;
      *into = std::strtoull(line.c_str() + prefix.size(), nullptr, 16);
      ++seen;
    };
    field("SigBlk", &out.blocked);
    field("SigIgn", &out.ignored);
    field("SigCgt", &out.caught);
  }
  out.read = seen == 3;
  return out;
}

// The masks of process `pid` (a thread id reads that thread's).
inline SignalMasks SignalMasksOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::ostringstream text;
  text << in.rdbuf();
  return ParseSignalMasks(text.str());
}

inline uint64_t SignalBit(int sig) { return uint64_t{1} << (sig - 1); }

// Signals 1 to 31. The C library keeps two of the real-time signals above
// them for itself, and a program it starts gets those ignored.
inline constexpr uint64_t kStandardSignals = (uint64_t{1} << 31) - 1;

// While it lives, this process treats signals the way the daemon does and a
// child it starts would inherit that: SIGTERM and SIGUSR1 caught by a handler
// that writes to a pipe and returns, SIGUSR2 ignored, SIGTERM and SIGUSR1
// blocked on the constructing thread. A fork handler notes every child made
// by fork meanwhile that ran it (the code of this process, run in a copy of
// it before its program). One at a time per process.
class DaemonLikeSignals {
 public:
  DaemonLikeSignals() {
    if (::pipe2(forked_, O_CLOEXEC | O_NONBLOCK) != 0 || ::pipe2(caught_, O_CLOEXEC | O_NONBLOCK) != 0) {
      throw std::runtime_error("pipe2 failed");
    }
    static const bool registered = ::pthread_atfork(nullptr, nullptr, &ChildRan) == 0;
    if (!registered) throw std::runtime_error("pthread_atfork failed");
    CaughtFd().store(caught_[1]);
    ForkedFd().store(forked_[1]);
    struct sigaction sa {};
    sa.sa_handler = &Caught;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGTERM, &sa, &old_term_);
    ::sigaction(SIGUSR1, &sa, &old_usr1_);
    struct sigaction ign {};
    ign.sa_handler = SIG_IGN;
    sigemptyset(&ign.sa_mask);
    ::sigaction(SIGUSR2, &ign, &old_usr2_);
    sigset_t block;
    sigemptyset(&block);
    sigaddset(&block, SIGTERM);
    sigaddset(&block, SIGUSR1);
    ::pthread_sigmask(SIG_BLOCK, &block, &old_mask_);
  }
  ~DaemonLikeSignals() {
    ::pthread_sigmask(SIG_SETMASK, &old_mask_, nullptr);
    ::sigaction(SIGTERM, &old_term_, nullptr);
    ::sigaction(SIGUSR1, &old_usr1_, nullptr);
    ::sigaction(SIGUSR2, &old_usr2_, nullptr);
    ForkedFd().store(-1);
    CaughtFd().store(-1);
    for (int fd : {forked_[0], forked_[1], caught_[0], caught_[1]}) ::close(fd);
  }
  DaemonLikeSignals(const DaemonLikeSignals&) = delete;
  DaemonLikeSignals& operator=(const DaemonLikeSignals&) = delete;

  // Whether a child made since construction ran this process's fork handler.
  bool ForkHandlerRan() const {
    char c;
    return ::read(forked_[0], &c, 1) == 1;
  }

  // What the parent sets up, as a child that inherited it all would show it.
  static uint64_t Blocked() { return SignalBit(SIGTERM) | SignalBit(SIGUSR1); }
  static uint64_t Ignored() { return SignalBit(SIGUSR2); }

 private:
  static std::atomic<int>& ForkedFd() {
    static std::atomic<int> fd{-1};
    return fd;
  }
  static std::atomic<int>& CaughtFd() {
    static std::atomic<int> fd{-1};
    return fd;
  }
  static void ChildRan() {
    const int fd = ForkedFd().load();
    if (fd >= 0) (void)!::write(fd, "f", 1);
  }
  static void Caught(int) {
    const int fd = CaughtFd().load();
    if (fd >= 0) (void)!::write(fd, "s", 1);
  }

  int forked_[2] = {-1, -1};
  int caught_[2] = {-1, -1};
  struct sigaction old_term_ {};
  struct sigaction old_usr1_ {};
  struct sigaction old_usr2_ {};
  sigset_t old_mask_{};
};

}  // namespace lumetra::testsupport
