#include "quarv-cli/service/interrupt/terminal.h"

#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <mutex>

#include "quarv-engine/util/fd/fd.h"

namespace lumetra::service {
namespace {

std::mutex g_mu;
struct termios g_saved;
std::atomic<int> g_fd{-1};  // the terminal whose mode was changed, or -1

void RestoreAtExit() { RestoreTerminalMode(); }

}  // namespace

bool EnterKeyInputMode(int fd) {
  std::lock_guard<std::mutex> lk(g_mu);
  if (g_fd.load() >= 0) return false;
  if (!isatty(fd)) return false;
  // A background job that changes the terminal is stopped by SIGTTOU; leave
  // the terminal to the foreground.
  if (tcgetpgrp(fd) != getpgrp()) return false;
  struct termios orig;
  if (tcgetattr(fd, &orig) != 0) return false;
  struct termios keys = orig;
  keys.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
  keys.c_lflag |= ISIG;
  keys.c_cc[VMIN] = 1;
  keys.c_cc[VTIME] = 0;
  if (tcsetattr(fd, TCSANOW, &keys) != 0) return false;
  g_saved = orig;
  g_fd.store(fd);
  static std::once_flag registered;
  std::call_once(registered, [] { std::atexit(RestoreAtExit); });
  return true;
}

void RestoreTerminalMode() {
  // Only async-signal-safe calls below this point.
  int fd = g_fd.exchange(-1);
  if (fd < 0) return;
  int saved_errno = errno;
  // From the background the change would stop this process; the shell that
  // owns the terminal now has set its own mode anyway.
  if (tcgetpgrp(fd) != getpgrp()) {
    errno = saved_errno;
    return;
  }
  util::RetryOnEINTR([&] { return tcsetattr(fd, TCSANOW, &g_saved); });
  errno = saved_errno;
}

}  // namespace lumetra::service
