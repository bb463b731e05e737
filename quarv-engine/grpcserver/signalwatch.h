#pragma once
// Delivery of SIGINT and SIGTERM to a watcher task instead of their default
// action, for the daemon's graceful stop. The watcher reacts to the first
// signal only; later ones are absorbed until Stop restores the previous
// handling.

#include <functional>
#include <string>
#include <thread>

#include "quarv-engine/errors/errors.h"

namespace lumetra::grpcserver {

// The name of a signal as the daemon logs it: "interrupt", "terminated", ...
std::string SignalName(int sig);

class SignalWatcher {
 public:
  SignalWatcher() = default;
  ~SignalWatcher() { Stop(); }
  SignalWatcher(const SignalWatcher&) = delete;
  SignalWatcher& operator=(const SignalWatcher&) = delete;

  // Redirects SIGINT and SIGTERM and starts the watcher task, which calls
  // `on_signal` with the first signal and ends. Only one watcher may be
  // started per process at a time.
  Error Start(std::function<void(int)> on_signal);
  // Restores the previous handling of the two signals and ends the watcher.
  void Stop();

 private:
  bool started_ = false;
  int sig_read_ = -1;
  int done_read_ = -1;
  int done_write_ = -1;
  std::thread task_;
};

}  // namespace lumetra::grpcserver
