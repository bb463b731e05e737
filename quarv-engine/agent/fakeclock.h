#pragma once
// A clock that moves only when a test advances it. Callbacks due run on the
// advancing task, in deadline order.

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <vector>

#include "quarv-engine/agent/clock.h"

namespace lumetra::agent::testing {

class FakeClock final : public Clock, public std::enable_shared_from_this<FakeClock> {
 public:
  std::chrono::steady_clock::time_point Now() const override {
    std::lock_guard<std::mutex> lk(mu_);
    return now_;
  }
  std::unique_ptr<ClockTimer> AfterFunc(ClockDuration d, std::function<void()> fn) override {
    return add(d, ClockDuration::zero(), std::move(fn));
  }
  std::unique_ptr<ClockTimer> TickFunc(ClockDuration period, std::function<void()> fn) override {
    return add(period, period, std::move(fn));
  }

  // Moves time forward by `d`, running every callback that falls due.
  void Advance(ClockDuration d) {
    std::unique_lock<std::mutex> lk(mu_);
    const auto target = now_ + d;
    for (;;) {
      auto it = std::min_element(entries_.begin(), entries_.end(),
                                 [](const auto& a, const auto& b) { return a.second.due < b.second.due; });
      if (it == entries_.end() || it->second.due > target) break;
      now_ = it->second.due;
      auto fn = it->second.fn;
      if (it->second.period > ClockDuration::zero()) {
        it->second.due += it->second.period;
      } else {
        entries_.erase(it);
      }
      lk.unlock();
      fn();
      lk.lock();
    }
    now_ = target;
    cv_.notify_all();
  }

  // How many one-shot timers were ever made.
  int TimersCreated() const {
    std::lock_guard<std::mutex> lk(mu_);
    return timers_created_;
  }
  // Waits until at least `n` one-shot timers were made.
  bool WaitForTimersCreated(int n, std::chrono::milliseconds timeout = std::chrono::milliseconds(30000)) {
    std::unique_lock<std::mutex> lk(mu_);
    return cv_.wait_for(lk, timeout, [&] { return timers_created_ >= n; });
  }

  // Time since the clock was made.
  ClockDuration Elapsed() const {
    std::lock_guard<std::mutex> lk(mu_);
    return std::chrono::duration_cast<ClockDuration>(now_ - start_);
  }

  // Due times (relative to the clock's start) of the one-shot timers pending.
  std::vector<ClockDuration> TimerDeadlines() const {
    std::lock_guard<std::mutex> lk(mu_);
    std::vector<ClockDuration> out;
    for (const auto& [id, e] : entries_) {
      if (e.period == ClockDuration::zero())
        out.push_back(std::chrono::duration_cast<ClockDuration>(e.due - start_));
    }
    return out;
  }
  // Periods of the tickers running.
  std::vector<ClockDuration> TickerPeriods() const {
    std::lock_guard<std::mutex> lk(mu_);
    std::vector<ClockDuration> out;
    for (const auto& [id, e] : entries_) {
      if (e.period > ClockDuration::zero()) out.push_back(e.period);
    }
    return out;
  }
  // Waits until `pred` holds for the timer deadlines, or `timeout` passes.
  bool WaitForTimers(const std::function<bool(const std::vector<ClockDuration>&)>& pred,
                     std::chrono::milliseconds timeout = std::chrono::milliseconds(20000)) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
      if (pred(TimerDeadlines())) return true;
      std::unique_lock<std::mutex> lk(mu_);
      cv_.wait_for(lk, std::chrono::milliseconds(5));
    }
    return pred(TimerDeadlines());
  }

 private:
  struct Entry {
    std::chrono::steady_clock::time_point due;
    ClockDuration period;
    std::function<void()> fn;
  };
  class Handle final : public ClockTimer {
   public:
    Handle(std::weak_ptr<FakeClock> c, int id) : c_(std::move(c)), id_(id) {}
    ~Handle() override { Stop(); }
    void Stop() override {
      if (auto c = c_.lock()) {
        std::lock_guard<std::mutex> lk(c->mu_);
        c->entries_.erase(id_);
        c->cv_.notify_all();
      }
    }

   private:
    std::weak_ptr<FakeClock> c_;
    int id_;
  };

  std::unique_ptr<ClockTimer> add(ClockDuration d, ClockDuration period, std::function<void()> fn) {
    std::lock_guard<std::mutex> lk(mu_);
    const int id = next_id_++;
    if (period == ClockDuration::zero()) ++timers_created_;
    entries_[id] = Entry{now_ + d, period, std::move(fn)};
    cv_.notify_all();
    return std::make_unique<Handle>(weak_from_this(), id);
  }

  mutable std::mutex mu_;
  std::condition_variable cv_;
  const std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::time_point{};
  std::chrono::steady_clock::time_point now_ = start_;
  std::map<int, Entry> entries_;
  int next_id_ = 0;
  int timers_created_ = 0;
};

}  // namespace lumetra::agent::testing
