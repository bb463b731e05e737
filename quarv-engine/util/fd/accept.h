#pragma once
// Accepting on a listening socket so that running out of descriptors never
// stops it. A loop that only retries a failed accept either spins (the
// listener stays readable while the connection waits) or, giving up, never
// accepts again. This one keeps a spare descriptor: when none is free, the
// spare is given up to accept the waiting connection, which is reset, so the
// queue is drained and accepting goes on once descriptors are free again.
// Other passing failures (the kernel short of memory, no spare to be had)
// make it wait a little before it tries again, rather than at once.

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <utility>

namespace lumetra::util {

class ConnectionAccept {
 public:
  // How long a failure that no waiting connection ends is waited out.
  static constexpr int kBackOffMillis = 50;

  enum class Outcome {
    kAccepted,  // `fd` is a new connection, the caller's
    kIdle,      // the time given passed with no connection
    kStopped,   // the wake descriptor became readable
    kFailed,    // the listening socket failed; `error` is the errno
  };
  struct Next {
    Outcome outcome;
    int fd = -1;
    int error = 0;
  };

  // Accepts on `listen_fd` (not owned), which it makes non-blocking; each
  // accepted descriptor gets `accept_flags` (SOCK_CLOEXEC, SOCK_NONBLOCK).
  explicit ConnectionAccept(int listen_fd, int accept_flags = SOCK_CLOEXEC)
      : listen_fd_(listen_fd), flags_(accept_flags), spare_(OpenSpare()) {
    const int fl = ::fcntl(listen_fd_, F_GETFL);
    if (fl < 0 || ::fcntl(listen_fd_, F_SETFL, fl | O_NONBLOCK) != 0) setup_error_ = errno;
  }
  ~ConnectionAccept() {
    if (spare_ >= 0) ::close(spare_);
  }
  ConnectionAccept(const ConnectionAccept&) = delete;
  ConnectionAccept& operator=(const ConnectionAccept&) = delete;

  // 0, or the errno that kept the listening socket from being made
  // non-blocking (Wait then fails with it).
  int SetupError() const { return setup_error_; }

  // Waits for the next connection and accepts it. Ends early when `wake_fd`
  // (-1: none) is readable, or after `timeout_ms` (-1: none).
  Next Wait(int wake_fd = -1, int timeout_ms = -1) {
    if (setup_error_ != 0) return {Outcome::kFailed, -1, setup_error_};
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(std::max(timeout_ms, 0));
    for (;;) {
      int fd = -1, err = 0;
      bool backing_off = false;
      switch (TryOnce(&fd, &err)) {
        case Step::kAccepted:
          return {Outcome::kAccepted, fd, 0};
        case Step::kFailed:
          return {Outcome::kFailed, -1, err};
        case Step::kAgain:
          if (Woken(wake_fd)) return {Outcome::kStopped};
          continue;
        case Step::kEmpty:
          break;
        case Step::kBackOff:
          backing_off = true;
          break;
      }
      int wait = -1;
      if (timeout_ms >= 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        wait = static_cast<int>(std::max<int64_t>(left, 0));
      }
      if (backing_off) wait = wait < 0 ? kBackOffMillis : std::min(wait, kBackOffMillis);
      // While backing off the listener is not watched: it stays readable.
      pollfd fds[2] = {{backing_off ? -1 : listen_fd_, POLLIN, 0}, {wake_fd, POLLIN, 0}};
      const int n = ::poll(fds, 2, wait);
      if (n < 0 && errno != EINTR) return {Outcome::kFailed, -1, errno};
      if (n > 0 && fds[1].revents != 0) return {Outcome::kStopped};
      if (n > 0 && (fds[0].revents & POLLNVAL)) return {Outcome::kFailed, -1, EBADF};
      if (timeout_ms >= 0 && Clock::now() >= deadline && !(n > 0 && fds[0].revents != 0)) {
        return {Outcome::kIdle};
      }
    }
  }

  // The connections reset for want of a descriptor since the last call.
  uint64_t TakeDropped() { return std::exchange(dropped_, 0); }

 private:
  enum class Step { kAccepted, kEmpty, kAgain, kBackOff, kFailed };

  static int OpenSpare() { return ::open("/dev/null", O_RDONLY | O_CLOEXEC); }

  static bool Woken(int wake_fd) {
    if (wake_fd < 0) return false;
    pollfd p{wake_fd, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
  }

  // Resets `fd`: a reset, not an orderly end, as nothing was read from it.
  static void Reset(int fd) {
    linger off{1, 0};
    (void)::setsockopt(fd, SOL_SOCKET, SO_LINGER, &off, sizeof off);
    ::close(fd);
  }

  Step TryOnce(int* fd, int* err) {
    *fd = ::accept4(listen_fd_, nullptr, nullptr, flags_);
    if (*fd >= 0) return Step::kAccepted;
    switch (errno) {
      case EAGAIN:
        return Step::kEmpty;
      // The waiting connection failed, or a signal came: each of these
      // ends one waiting connection or none, so trying again cannot spin.
      case EINTR:
      case ECONNABORTED:
      case EPROTO:
      case EPERM:
      case ENETDOWN:
      case ENOPROTOOPT:
      case EHOSTDOWN:
      case ENONET:
      case EHOSTUNREACH:
      case EOPNOTSUPP:
      case ENETUNREACH:
      case ETIMEDOUT:
        return Step::kAgain;
      case EMFILE:
      case ENFILE:
        return DrainOne();
      case ENOBUFS:
      case ENOMEM:
        return Step::kBackOff;
      default:
        *err = errno;
        return Step::kFailed;
    }
  }

  // No descriptor is free: the spare makes room for accepting the first
  // waiting connection, which is reset.
  Step DrainOne() {
    if (spare_ < 0) spare_ = OpenSpare();
    if (spare_ < 0) return Step::kBackOff;
    ::close(spare_);
    spare_ = -1;
    const int c = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    const int e = errno;
    if (c >= 0) {
      Reset(c);
      ++dropped_;
    }
    spare_ = OpenSpare();
    if (c >= 0) return Step::kAgain;
    // Gone meanwhile, or the freed descriptor was taken by another task.
    return e == EAGAIN ? Step::kEmpty : Step::kBackOff;
  }

  int listen_fd_;
  int flags_;
  int spare_;
  int setup_error_ = 0;
  uint64_t dropped_ = 0;
};

}  // namespace lumetra::util
