#include "quarv-engine/agent/clock.h"

#include <condition_variable>
#include <mutex>
#include <thread>

namespace lumetra::agent {

namespace {

// One task per timer: it sleeps until the deadline or until stopped.
class ThreadTimer final : public ClockTimer {
 public:
  ThreadTimer(ClockDuration d, bool repeat, std::function<void()> fn) : state_(std::make_shared<State>()) {
    auto st = state_;
    thread_ = std::thread([st, d, repeat, fn = std::move(fn)] {
      auto next = std::chrono::steady_clock::now() + d;
      for (;;) {
        {
          std::unique_lock<std::mutex> lk(st->mu);
          if (st->cv.wait_until(lk, next, [&] { return st->stopped; })) return;
        }
        fn();
        if (!repeat) return;
        next += d;
      }
    });
  }
  ~ThreadTimer() override {
    Stop();
    if (thread_.joinable()) {
      if (thread_.get_id() == std::this_thread::get_id()) {
        thread_.detach();
      } else {
        thread_.join();
      }
    }
  }
  void Stop() override {
    std::lock_guard<std::mutex> lk(state_->mu);
    state_->stopped = true;
    state_->cv.notify_all();
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    bool stopped = false;
  };
  std::shared_ptr<State> state_;
  std::thread thread_;
};

class SystemClock final : public Clock {
 public:
  std::chrono::steady_clock::time_point Now() const override { return std::chrono::steady_clock::now(); }
  std::unique_ptr<ClockTimer> AfterFunc(ClockDuration d, std::function<void()> fn) override {
    return std::make_unique<ThreadTimer>(d, false, std::move(fn));
  }
  std::unique_ptr<ClockTimer> TickFunc(ClockDuration period, std::function<void()> fn) override {
    return std::make_unique<ThreadTimer>(period, true, std::move(fn));
  }
};

}  // namespace

std::shared_ptr<Clock> RealClock() {
  static const std::shared_ptr<Clock> clock = std::make_shared<SystemClock>();
  return clock;
}

}  // namespace lumetra::agent
