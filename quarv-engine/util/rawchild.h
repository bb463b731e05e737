#pragma once
// For the child of a bare clone made by a process with threads. Until its
// program runs, such a child may make nothing but system calls: no
// allocation, no lock, no C library state, all of which another thread of
// the parent may have held at the clone. What is here keeps to that.

#include <sys/syscall.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>

namespace lumetra::util {

// Sets every signal's action back to its default (SIGKILL and SIGSTOP have
// no other), by the kernel's own call, so that none of the parent's handlers
// can run in the child. The caller blocks every signal before the clone and
// unblocks them in the child after this.
inline void ResetSignalActionsInRawChild() {
  // The kernel's layout of its sigaction, for an 8-byte signal set.
  struct KernelSigaction {
    void (*handler)(int);
    unsigned long flags;
    void (*restorer)();
    uint64_t mask;
  } dfl{};
  dfl.handler = SIG_DFL;
  for (int sig = 1; sig <= 64; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) (void)::syscall(SYS_rt_sigaction, sig, &dfl, nullptr, sizeof dfl.mask);
  }
}

}  // namespace lumetra::util
