#pragma once
// Timers and tickers behind an interface, so that tests can drive time.

#include <chrono>
#include <functional>
#include <memory>

namespace lumetra::agent {

using ClockDuration = std::chrono::milliseconds;

class ClockTimer {
 public:
  virtual ~ClockTimer() = default;
  // Keeps the callback from running if it has not started yet.
  virtual void Stop() = 0;
};

class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::chrono::steady_clock::time_point Now() const = 0;
  // Runs `fn` once, `d` from now, on a task of the clock.
  virtual std::unique_ptr<ClockTimer> AfterFunc(ClockDuration d, std::function<void()> fn) = 0;
  // Runs `fn` every `period` (the first time one period from now).
  virtual std::unique_ptr<ClockTimer> TickFunc(ClockDuration period, std::function<void()> fn) = 0;
};

// The system's monotonic clock.
std::shared_ptr<Clock> RealClock();

}  // namespace lumetra::agent
