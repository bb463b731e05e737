#pragma once
// File descriptors: an owner that closes its descriptor, and the retry of
// system calls that a signal interrupted.

#include <unistd.h>

#include <cerrno>
#include <utility>

namespace lumetra::util {

// Calls `call` again while it fails (returns a negative value) with EINTR;
// returns the first other result, with errno as that call left it.
template <typename Call>
auto RetryOnEINTR(Call&& call) -> decltype(call()) {
  for (;;) {
    auto r = call();
    if (r >= 0 || errno != EINTR) return r;
  }
}

// Owns one descriptor and closes it when destroyed. -1 stands for none.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  explicit operator bool() const { return valid(); }

  // Gives up ownership without closing.
  int release() { return std::exchange(fd_, -1); }

  // Closes the descriptor held (a failure is ignored) and takes `fd`.
  void reset(int fd = -1) {
    const int old = std::exchange(fd_, fd);
    if (old >= 0) ::close(old);
  }

  // Closes the descriptor now: 0 when that worked or none was held, the
  // errno of close otherwise. The descriptor is gone either way (close is
  // not retried: on Linux the descriptor is released even when close
  // reports EINTR).
  int Close() {
    const int old = std::exchange(fd_, -1);
    if (old < 0 || ::close(old) == 0) return 0;
    return errno;
  }

 private:
  int fd_ = -1;
};

}  // namespace lumetra::util
