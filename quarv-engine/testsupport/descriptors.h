#pragma once
// A process out of descriptors: every descriptor it may have is taken but
// a few, for as long as the object lives. The soft limit is lowered to a
// little above the descriptors already open, so that filling it is quick;
// both are given back when the object goes.

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace lumetra::testsupport {

class DescriptorsTaken {
 public:
  // Leaves `left` descriptors free.
  explicit DescriptorsTaken(int left) {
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

  // Whether the descriptors were all taken as asked.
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

}  // namespace lumetra::testsupport
