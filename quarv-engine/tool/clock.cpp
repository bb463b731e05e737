/*
 * Implements the timer and clock interfaces on std::chrono::steady_clock, giving each timer a
 * thread that waits on a stop signal for at most the timer's duration.
 */
#include "quarv-engine/tool/clock.h"

#include <thread>

namespace lumetra::tool {
namespace {

class SystemTimer final : public Timer {
 public:
  explicit SystemTimer(std::chrono::steady_clock::duration d) {
    thread_ = std::thread([fired = fired_, stop = stop_, d] {
      // WaitFor gives true when the stop signal closed in time, so only a timeout fires.
      if (!stop.WaitFor(d)) fired.Close();
    });
  }
  ~SystemTimer() override { Stop(); }
  cmdsync::Signal Fired() const override { return fired_; }
  void Stop() override {
    stop_.Close();
    // The join lets a firing already under way finish before Stop returns.
    if (thread_.joinable()) thread_.join();
  }

 private:
  cmdsync::Signal fired_;
  cmdsync::Signal stop_;
  std::thread thread_;
};

class SystemClockImpl final : public Clock {
 public:
  std::chrono::steady_clock::time_point Now() const override { return std::chrono::steady_clock::now(); }
  std::unique_ptr<Timer> NewTimer(std::chrono::steady_clock::duration d) const override {
    return std::make_unique<SystemTimer>(d);
  }
};

}  // namespace

const Clock& SystemClock() {
  static const SystemClockImpl clock;
  return clock;
}

}  // namespace lumetra::tool
