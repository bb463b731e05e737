#pragma once
// A process out of descriptors: every descriptor it may have is taken but
// a few, for as long as the object lives. The soft limit is lowered to a
// little above the descriptors already open, so that filling it is quick;
// both are given back when the object goes. The other threads of the
// process are let come to rest first: one that runs may be between taking
// a descriptor and giving it back, and would take one of those left free or
// leave one more. And the check that an accepting side ended a client's
// connection unread, as it does with one it has no descriptor for.

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <thread>
#include <vector>

#include "quarv-engine/testsupport/testsupport.h"
#include "quarv-engine/util/procstat/procstat.h"

namespace lumetra::testsupport {

// Waits, for up to a minute, until every thread of this process but the
// caller sleeps. False when one still ran (or the kernel's list of them
// could not be read) at the end.
inline bool OtherThreadsAsleep() {
  const pid_t self = ::gettid();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  for (;;) {
    // A listing that fails counts as a thread still running.
    const std::optional<std::vector<pid_t>> threads = ThreadIdsOfThisProcess();
    bool asleep = threads.has_value();
    for (const pid_t tid : threads ? *threads : std::vector<pid_t>{}) {
      if (tid == self) continue;
      const auto stat = util::ReadProcStat(tid, "/proc/self/task");
      // A thread that ended meanwhile is at rest too.
      if (stat && (stat->state == 'R' || stat->state == 'D')) {
        asleep = false;
        break;
      }
    }
    if (asleep) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

class DescriptorsTaken {
 public:
  // Leaves `left` descriptors free.
  explicit DescriptorsTaken(int left) {
    if (!OtherThreadsAsleep()) return;
    if (::getrlimit(RLIMIT_NOFILE, &saved_) != 0) return;
    const int highest = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (highest < 0) return;
    taken_.push_back(highest);
    rlimit lowered = saved_;
    lowered.rlim_cur = static_cast<rlim_t>(highest) + 64;
    if (::setrlimit(RLIMIT_NOFILE, &lowered) != 0) return;
    lowered_ = true;
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) taken_.push_back(fd);
    if (errno != EMFILE) return;
    for (int i = 0; i < left && !taken_.empty(); ++i) {
      ::close(taken_.back());
      taken_.pop_back();
    }
    ok_ = true;
  }
  ~DescriptorsTaken() { Release(); }
  DescriptorsTaken(const DescriptorsTaken&) = delete;
  DescriptorsTaken& operator=(const DescriptorsTaken&) = delete;

  // Whether the descriptors were all taken as asked, with every other
  // thread of the process at rest.
  bool ok() const { return ok_; }

  // Gives the descriptors and the limit back now.
  void Release() {
    for (int fd : taken_) ::close(fd);
    taken_.clear();
    if (lowered_) (void)::setrlimit(RLIMIT_NOFILE, &saved_);
    lowered_ = false;
  }

 private:
  rlimit saved_{};
  std::vector<int> taken_;
  bool lowered_ = false;
  bool ok_ = false;
};

// Whether the accepting side ended client connection `s` without sending
// anything: within a minute, a read returns the end or a reset.
inline bool EndedByPeer(int s) {
  pollfd p{s, POLLIN, 0};
  if (::poll(&p, 1, 60000) != 1) return false;
  char c;
  const ssize_t n = ::recv(s, &c, 1, 0);
  return n == 0 || (n < 0 && errno == ECONNRESET);
}

}  // namespace lumetra::testsupport
