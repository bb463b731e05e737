#pragma once
// Starting and stopping the programs a test runs, from a test process that
// may have many threads (a daemon, gRPC, the sanitizers'): the child is made
// by posix_spawn, which runs no code of this process in it (no fork handler,
// no allocation), and the program starts with every signal at its default
// and none blocked, whatever the test process catches, ignores or blocks.
// Everything the child needs is prepared here, before it exists.

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "quarv-engine/util/rawchild.h"

extern char** environ;

namespace lumetra::testsupport {

// What to start and how.
struct SpawnSpec {
  // argv[0] is the program's path (a name looked for on PATH with
  // `search_path`).
  std::vector<std::string> argv;
  bool search_path = false;
  // "NAME=value" entries; absent: this process's environment.
  std::optional<std::vector<std::string>> env;
  // Empty: this process's working directory.
  std::string workdir;
  bool new_group = false;    // a process group of its own, led by the child
  bool new_session = false;  // a session of its own
  // As root: the program runs as this user and group, with no supplementary
  // groups.
  std::optional<std::pair<uid_t, gid_t>> user;
  // A cgroup's process list (cgroup.procs) the child joins before its
  // program.
  std::string cgroup_procs;

  // Descriptor set-up, done in the order given: `path` opened as `fd`,
  // `from` duplicated to `fd`, `fd` closed.
  SpawnSpec& Open(int fd, std::string path, int flags, mode_t mode = 0644) {
    steps.push_back({Step::kOpen, fd, -1, std::move(path), flags, mode});
    return *this;
  }
  SpawnSpec& Dup(int from, int fd) {
    steps.push_back({Step::kDup, fd, from, {}, 0, 0});
    return *this;
  }
  SpawnSpec& Close(int fd) {
    steps.push_back({Step::kClose, fd, -1, {}, 0, 0});
    return *this;
  }

  struct Step {
    enum Kind { kOpen, kDup, kClose } kind;
    int fd;
    int from;
    std::string path;
    int flags;
    mode_t mode;
  };
  std::vector<Step> steps;
};

namespace spawn_detail {

// The null-ended array of C strings an exec takes, pointing into `words`.
inline std::vector<char*> CStrings(const std::vector<std::string>& words) {
  std::vector<char*> out;
  out.reserve(words.size() + 1);
  for (const auto& w : words) out.push_back(const_cast<char*>(w.c_str()));
  out.push_back(nullptr);
  return out;
}

// What posix_spawn cannot do (credentials, a cgroup): a bare clone, which
// runs no fork handler, whose child makes nothing but system calls (no
// allocation, no lock, no C library state) until its program runs. Every
// signal is blocked around it, so that no handler of this process runs in
// the child before it has put them all back to their defaults.
inline pid_t CloneSpawn(const SpawnSpec& spec) {
  if (spec.search_path) {
    errno = EINVAL;
    return -1;
  }
  std::vector<char*> argv = CStrings(spec.argv);
  std::vector<char*> envp = spec.env ? CStrings(*spec.env) : std::vector<char*>{};
  char** const env = spec.env ? envp.data() : environ;
  const char* const workdir = spec.workdir.empty() ? nullptr : spec.workdir.c_str();
  const char* const procs = spec.cgroup_procs.empty() ? nullptr : spec.cgroup_procs.c_str();
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return -1;
  sigset_t all, old;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  const long pid = ::syscall(SYS_clone, SIGCHLD, nullptr, nullptr, nullptr, 0);
  if (pid == 0) {
    auto fail = [&] {
      const int err = errno;
      (void)::syscall(SYS_write, report[1], &err, sizeof err);
      ::syscall(SYS_exit_group, 127);
    };
    lumetra::util::ResetSignalActionsInRawChild();
    if (spec.new_session && ::syscall(SYS_setsid) < 0) fail();
    if (!spec.new_session && spec.new_group && ::syscall(SYS_setpgid, 0, 0) != 0) fail();
    for (const auto& st : spec.steps) {
      if (st.kind == SpawnSpec::Step::kOpen) {
        const long fd = ::syscall(SYS_openat, AT_FDCWD, st.path.c_str(), st.flags, st.mode);
        if (fd < 0) fail();
        if (fd != st.fd) {
          if (::syscall(SYS_dup3, fd, st.fd, 0) < 0) fail();
          (void)::syscall(SYS_close, fd);
        }
      } else if (st.kind == SpawnSpec::Step::kDup) {
        if (st.from == st.fd) {
          if (::syscall(SYS_fcntl, st.fd, F_SETFD, 0) != 0) fail();
        } else if (::syscall(SYS_dup3, st.from, st.fd, 0) < 0) {
          fail();
        }
      } else {
        (void)::syscall(SYS_close, st.fd);
      }
    }
    if (workdir && ::syscall(SYS_chdir, workdir) != 0) fail();
    if (procs) {
      const long g = ::syscall(SYS_openat, AT_FDCWD, procs, O_WRONLY | O_CLOEXEC);
      if (g < 0 || ::syscall(SYS_write, g, "0\n", 2) != 2) fail();
      (void)::syscall(SYS_close, g);
    }
    // Raw calls change the credentials of the calling thread only: in this
    // child it is the only one.
    if (spec.user) {
      if (::syscall(SYS_setgroups, 0, nullptr) != 0 || ::syscall(SYS_setgid, spec.user->second) != 0 ||
          ::syscall(SYS_setuid, spec.user->first) != 0) {
        fail();
      }
    }
    const uint64_t none = 0;
    (void)::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &none, nullptr, 8);
    (void)::syscall(SYS_execve, argv[0], argv.data(), env);
    fail();
  }
  const int clone_errno = errno;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ::close(report[1]);
  if (pid < 0) {
    ::close(report[0]);
    errno = clone_errno;
    return -1;
  }
  int err = 0;
  ssize_t got;
  while ((got = ::read(report[0], &err, sizeof err)) < 0 && errno == EINTR) {
  }
  ::close(report[0]);
  if (got == static_cast<ssize_t>(sizeof err)) {
    int status = 0;
    while (::waitpid(static_cast<pid_t>(pid), &status, 0) < 0 && errno == EINTR) {
    }
    errno = err;
    return -1;
  }
  return static_cast<pid_t>(pid);
}

}  // namespace spawn_detail

// Starts `spec`: the child's pid, or -1 with errno set (the program not
// found or not executable, a file that cannot be opened, no working
// directory, credentials or a cgroup that cannot be had). With `user` or
// `cgroup_procs` the program is named by its path (no `search_path`).
inline pid_t Spawn(const SpawnSpec& spec) {
  if (spec.argv.empty()) {
    errno = EINVAL;
    return -1;
  }
  if (spec.user || !spec.cgroup_procs.empty()) return spawn_detail::CloneSpawn(spec);
  std::vector<char*> argv = spawn_detail::CStrings(spec.argv);
  std::vector<char*> envp = spec.env ? spawn_detail::CStrings(*spec.env) : std::vector<char*>{};
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  for (const auto& s : spec.steps) {
    switch (s.kind) {
      case SpawnSpec::Step::kOpen:
        posix_spawn_file_actions_addopen(&actions, s.fd, s.path.c_str(), s.flags, s.mode);
        break;
      case SpawnSpec::Step::kDup:
        // Onto itself: the descriptor loses close-on-exec.
        posix_spawn_file_actions_adddup2(&actions, s.from, s.fd);
        break;
      case SpawnSpec::Step::kClose:
        posix_spawn_file_actions_addclose(&actions, s.fd);
        break;
    }
  }
  if (!spec.workdir.empty()) posix_spawn_file_actions_addchdir_np(&actions, spec.workdir.c_str());
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (spec.new_session) {
    flags |= POSIX_SPAWN_SETSID;
  } else if (spec.new_group) {
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(&attr, 0);
  }
  posix_spawnattr_setflags(&attr, flags);
  pid_t pid = -1;
  char** env = spec.env ? envp.data() : environ;
  const int rc = spec.search_path ? ::posix_spawnp(&pid, argv[0], &actions, &attr, argv.data(), env)
                                  : ::posix_spawn(&pid, argv[0], &actions, &attr, argv.data(), env);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    errno = rc;
    return -1;
  }
  return pid;
}

// Stops child `pid` and reaps it: SIGTERM (to its group with `group`), then
// SIGKILL when it is still there after `grace` (a program that ignores or
// blocks SIGTERM, or hangs in its handler, still ends). Its wait status; -1
// when it is not a child of this process.
inline int StopChild(pid_t pid, std::chrono::milliseconds grace = std::chrono::seconds(10), bool group = false) {
  if (pid <= 0) return -1;
  const pid_t target = group ? -pid : pid;
  ::kill(target, SIGTERM);
  const auto end = std::chrono::steady_clock::now() + grace;
  int status = 0;
  for (;;) {
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return status;
    if (r < 0 && errno != EINTR) return -1;
    if (std::chrono::steady_clock::now() >= end) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ::kill(target, SIGKILL);
  for (;;) {
    const pid_t r = ::waitpid(pid, &status, 0);
    if (r == pid) return status;
    if (r < 0 && errno != EINTR) return -1;
  }
}

// RunUnprivileged for a test process of many threads: runs the program
// `argv` (by its path) as the unprivileged uid/gid 65534 when started as
// root, as this user otherwise, and tells whether it exited with 0.
inline bool RunUnprivilegedProgram(const std::vector<std::string>& argv) {
  SpawnSpec spec;
  spec.argv = argv;
  if (::geteuid() == 0) spec.user = {65534, 65534};
  const pid_t pid = Spawn(spec);
  if (pid < 0) return false;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return false;
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The exit code of a wait status; 128 + the signal for a process a signal
// ended, -1 for none.
inline int ExitCodeOf(int status) {
  if (status < 0) return -1;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace lumetra::testsupport
