#pragma once
// A one-shot signal: a flag that is closed once and then stays closed. Any
// number of tasks may wait for it, with or without a time limit, or ask to be
// called back when it closes, so that a signal can be watched beside other
// work (a context, another signal).

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

namespace lumetra::cmdsync {

class Signal {
 public:
  // A new, open signal.
  Signal();

  // Closes the signal and wakes every waiter; true when this call closed it,
  // false when it was already closed.
  bool Close() const;
  bool IsClosed() const;
  // Blocks until the signal is closed.
  void Wait() const;
  // Blocks until the signal is closed or `timeout` passes; returns IsClosed().
  bool WaitFor(std::chrono::steady_clock::duration timeout) const;
  // Runs `fn` once when the signal closes (at once, on this task, when it
  // already has). The returned function forgets `fn` if it has not run yet.
  std::function<void()> AfterClose(std::function<void()> fn) const;

  // Two handles are equal when they name the same signal.
  bool operator==(const Signal& other) const { return s_ == other.s_; }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    bool closed = false;
    uint64_t next_id = 1;
    std::map<uint64_t, std::function<void()>> callbacks;
  };
  std::shared_ptr<State> s_;
};

}  // namespace lumetra::cmdsync
