#pragma once
// Handing a process number to another user's new process, for tests that a
// signal meant for an ended process never reaches whoever holds its number
// next. Needs root (clone3 with set_tid).

#include <grp.h>
#include <linux/sched.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>

#include "quarv-engine/util/rawchild.h"

extern char** environ;

namespace lumetra::testsupport {

// A child of the test that gets the pid `want` and leads a session and group
// of that number as `uid`/`gid`, sleeping; -1 when the number is taken.
inline pid_t ForkWithPid(pid_t want, uid_t uid, gid_t gid) {
  struct clone_args args {};
  args.exit_signal = SIGCHLD;
  args.set_tid = reinterpret_cast<uint64_t>(&want);
  args.set_tid_size = 1;
  // The test process may have threads: the child makes nothing but system
  // calls (the C library's setuid would try to reach this process's other
  // threads), with every signal blocked until their handlers are gone.
  char program[] = "/bin/sleep";
  char name[] = "sleep";
  char seconds[] = "1000";
  char* argv[] = {name, seconds, nullptr};
  sigset_t all, old;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  const long pid = ::syscall(SYS_clone3, &args, sizeof args);
  if (pid == 0) {
    lumetra::util::ResetSignalActionsInRawChild();
    (void)::syscall(SYS_setsid);
    if (::syscall(SYS_setgroups, 0, nullptr) != 0 || ::syscall(SYS_setgid, gid) != 0 ||
        ::syscall(SYS_setuid, uid) != 0) {
      ::syscall(SYS_exit_group, 1);
    }
    const uint64_t none = 0;
    (void)::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &none, nullptr, 8);
    (void)::syscall(SYS_execve, program, argv, environ);
    ::syscall(SYS_exit_group, 127);
  }
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return pid == want ? static_cast<pid_t>(pid) : -1;
}

// Kills and reaps a child of the test when the scope ends.
struct ReapOnExit {
  pid_t pid;
  ~ReapOnExit() {
    ::kill(pid, SIGKILL);
    int st;
    ::waitpid(pid, &st, 0);
  }
};

}  // namespace lumetra::testsupport
