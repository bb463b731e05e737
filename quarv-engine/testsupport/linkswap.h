#pragma once
// A second user who keeps exchanging two names of one folder (a real folder
// or file and a link planted beside it) while root acts on one of them: the
// race a call that looks a path up twice loses.

#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <new>
#include <cstdint>
#include <string>

namespace lumetra::testsupport {

class LinkSwapper {
 public:
  // Forks a child that drops to `uid`/`gid` (when this process is root) and
  // exchanges `a` and `b` with renameat2(RENAME_EXCHANGE) until Stop. Only
  // system calls run in the child, so a process of several threads may use
  // it too.
  LinkSwapper(std::string a, std::string b, uid_t uid = 65534, gid_t gid = 65534)
      : a_(std::move(a)), b_(std::move(b)) {
    void* shared = ::mmap(nullptr, sizeof(std::atomic<uint64_t>), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS,
                          -1, 0);
    if (shared == MAP_FAILED) return;
    swaps_ = new (shared) std::atomic<uint64_t>(0);
    pid_ = ::fork();
    if (pid_ == 0) {
      if (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0)) ::_exit(3);
      for (;;) {
        if (::renameat2(AT_FDCWD, a_.c_str(), AT_FDCWD, b_.c_str(), RENAME_EXCHANGE) != 0) ::_exit(4);
        swaps_->fetch_add(1, std::memory_order_relaxed);
      }
    }
  }
  ~LinkSwapper() {
    Stop();
    if (swaps_) ::munmap(swaps_, sizeof(std::atomic<uint64_t>));
  }
  LinkSwapper(const LinkSwapper&) = delete;
  LinkSwapper& operator=(const LinkSwapper&) = delete;

  // Whether the child runs and has exchanged the names at least `n` times;
  // waits (without a clock) for that or for the child to end.
  bool Swapped(uint64_t n) {
    if (pid_ <= 0) return false;
    while (swaps_->load(std::memory_order_relaxed) < n) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return false;
      }
      ::sched_yield();
    }
    return true;
  }

  // Ends the child; the number of exchanges it made. The two names are then
  // in either order.
  uint64_t Stop() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
      pid_ = -1;
    }
    return swaps_ ? swaps_->load() : 0;
  }

 private:
  std::string a_;
  std::string b_;
  std::atomic<uint64_t>* swaps_ = nullptr;
  pid_t pid_ = -1;
};

}  // namespace lumetra::testsupport
