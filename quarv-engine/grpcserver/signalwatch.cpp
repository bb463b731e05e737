/*
 * Turns SIGINT and SIGTERM into one callback on an ordinary thread. The handler that Start
 * installs writes the signal number as a single byte to a pipe; the watcher thread polls that pipe
 * together with a second one, passes the first byte it reads to the callback and ends. Stop writes
 * to the second pipe to wake a thread that saw no signal, joins it and closes the descriptors. The
 * pipe's write end and the saved handlers are process-wide because a signal handler receives no
 * object, so a claim flag admits one started watcher at a time.
 */
#include "quarv-engine/grpcserver/signalwatch.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>

#include "quarv-engine/util/fd/fd.h"
#include "quarv-engine/util/oserror.h"

namespace lumetra::grpcserver {

namespace {

constexpr int kSignals[] = {SIGINT, SIGTERM};

std::atomic<int> g_signal_write{-1};
std::atomic<bool> g_in_use{false};
// Slot i holds what Stop puts back for kSignals[i], so this size, the array above and both loop
// bounds must change together.
struct sigaction g_previous[2];

void OnSignal(int sig) {
  // write can change errno, and the interrupted code may be about to read its own value.
  const int saved = errno;
  const int fd = g_signal_write.load();
  if (fd >= 0) {
    unsigned char b = static_cast<unsigned char>(sig);
    // A full pipe drops the signal: the watcher reacts to the first one only.
    ssize_t n = ::write(fd, &b, 1);
    (void)n;
  }
  errno = saved;
}

void CloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

std::string SignalName(int sig) {
  switch (sig) {
    case SIGINT:
      return "interrupt";
    case SIGTERM:
      return "terminated";
    case SIGHUP:
      return "hangup";
    case SIGQUIT:
      return "quit";
    default:
      break;
  }
  std::string s = ::strsignal(sig);
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

Error SignalWatcher::Start(std::function<void(int)> on_signal) {
  if (started_) return errors::New("signal watcher already started");
  bool expected = false;
  // A failed claim leaves started_ false, so this object's destructor does not touch the running
  // watcher's pipes or handlers.
  if (!g_in_use.compare_exchange_strong(expected, true)) return errors::New("another signal watcher is running");

  int sig_pipe[2];
  int done_pipe[2];
  // The signal pipe must not block: a handler stuck on a full pipe would hang the thread it
  // interrupted.
  if (::pipe2(sig_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    g_in_use = false;
    return util::NewSysError("pipe", "", errno);
  }
  if (::pipe2(done_pipe, O_CLOEXEC) != 0) {
    int e = errno;
    ::close(sig_pipe[0]);
    ::close(sig_pipe[1]);
    g_in_use = false;
    return util::NewSysError("pipe", "", e);
  }
  sig_read_ = sig_pipe[0];
  // Set before the handlers are installed, so that a signal arriving right afterwards already has
  // a pipe to go to.
  g_signal_write = sig_pipe[1];
  done_read_ = done_pipe[0];
  done_write_ = done_pipe[1];

  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (size_t i = 0; i < 2; ++i) ::sigaction(kSignals[i], &sa, &g_previous[i]);
  started_ = true;

  const int sig_fd = sig_read_;
  const int done_fd = done_read_;
  task_ = std::thread([sig_fd, done_fd, on_signal = std::move(on_signal)] {
    pollfd fds[2] = {{sig_fd, POLLIN, 0}, {done_fd, POLLIN, 0}};
    for (;;) {
      const int r = util::RetryOnEINTR([&] { return ::poll(fds, 2, -1); });
      if (r < 0) return;
      // Stop wins when both pipes are ready: the callback is then not called.
      if (fds[1].revents != 0) return;
      if (fds[0].revents & POLLIN) {
        unsigned char b = 0;
        if (::read(sig_fd, &b, 1) == 1) {
          if (on_signal) on_signal(static_cast<int>(b));
          return;
        }
      }
    }
  });
  return nullptr;
}

void SignalWatcher::Stop() {
  if (!started_) return;
  started_ = false;
  for (size_t i = 0; i < 2; ++i) ::sigaction(kSignals[i], &g_previous[i], nullptr);
  unsigned char b = 1;
  ssize_t n = ::write(done_write_, &b, 1);
  (void)n;
  // This waits for a callback that is still running, so on_signal must not call Stop itself.
  if (task_.joinable()) task_.join();
  int w = g_signal_write.exchange(-1);
  CloseFd(w);
  CloseFd(sig_read_);
  CloseFd(done_read_);
  CloseFd(done_write_);
  g_in_use = false;
}

}  // namespace lumetra::grpcserver
