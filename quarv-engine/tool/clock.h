#pragma once
// Timers of the tool runner on a clock that can be replaced, so that the
// runner's fallback limits (seconds to minutes) can be exercised without
// waiting for them.

#include <chrono>
#include <memory>

#include "quarv-engine/cmdsync/signal.h"

namespace lumetra::tool {

// A one-shot timer: Fired closes when the duration has passed, unless Stop
// came first.
class Timer {
 public:
  virtual ~Timer() = default;
  virtual cmdsync::Signal Fired() const = 0;
  // Later calls do nothing; the timer never fires after Stop returned.
  virtual void Stop() = 0;
};

class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::chrono::steady_clock::time_point Now() const = 0;
  virtual std::unique_ptr<Timer> NewTimer(std::chrono::steady_clock::duration d) const = 0;
};

// The steady clock of the machine.
const Clock& SystemClock();

}  // namespace lumetra::tool
