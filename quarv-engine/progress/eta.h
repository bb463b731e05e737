#pragma once
// Remaining-time estimates from a stream of (completed, total) progress
// reports: the rate seen since the clock started, applied to what is left.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

namespace lumetra::progress {

class ETAEstimator {
 public:
  using Clock = std::chrono::steady_clock;
  using NowFunc = std::function<Clock::time_point()>;

  // An estimator whose clock starts with the first positive report.
  explicit ETAEstimator(NowFunc now = nullptr);
  // An estimator whose clock starts at `start` with a baseline of 0.
  ETAEstimator(Clock::time_point start, NowFunc now = nullptr);

  // The estimated remaining seconds after this report, or none:
  // - a completed count below the previous one restarts the clock with that
  //   count as baseline; the first positive count starts a clock not yet set;
  // - a total of 0 or less gives none; completed at or above total gives 0;
  // - none before the clock has run 2 s or while nothing was completed
  //   beyond the baseline;
  // - else elapsed × (total − completed) ÷ (completed − baseline), rounded,
  //   given only when above 1.
  std::optional<uint64_t> Update(int64_t completed, int64_t total);

 private:
  Clock::time_point now() const { return now_ ? now_() : Clock::now(); }

  NowFunc now_;
  std::optional<Clock::time_point> start_;
  int64_t baseline_ = 0;
  std::optional<int64_t> previous_;
};

}  // namespace lumetra::progress
