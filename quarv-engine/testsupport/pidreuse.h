#pragma once
// Handing a process number to another user's new process, for tests that a
// signal meant for an ended process never reaches whoever holds its number
// next. Needs root (clone3 with set_tid).

#include <grp.h>
#include <linux/sched.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>

namespace lumetra::testsupport {

// A child of the test that gets the pid `want` and leads a session and group
// of that number as `uid`/`gid`, sleeping; -1 when the number is taken.
inline pid_t ForkWithPid(pid_t want, uid_t uid, gid_t gid) {
  struct clone_args args {};
  args.exit_signal = SIGCHLD;
  args.set_tid = reinterpret_cast<uint64_t>(&want);
  args.set_tid_size = 1;
  const long pid = ::syscall(SYS_clone3, &args, sizeof args);
  if (pid == 0) {
    ::setsid();
    if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) ::_exit(1);
    ::execl("/bin/sleep", "sleep", "1000", static_cast<char*>(nullptr));
    ::_exit(127);
  }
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
