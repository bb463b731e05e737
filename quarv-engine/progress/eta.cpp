#include "quarv-engine/progress/eta.h"

#include <cmath>

namespace lumetra::progress {

ETAEstimator::ETAEstimator(NowFunc now) : now_(std::move(now)) {}

ETAEstimator::ETAEstimator(Clock::time_point start, NowFunc now) : now_(std::move(now)), start_(start) {}

std::optional<uint64_t> ETAEstimator::Update(int64_t completed, int64_t total) {
  const auto t = now();
  if (previous_ && completed < *previous_) {
    start_ = t;
    baseline_ = completed;
  } else if (!start_ && completed > 0) {
    start_ = t;
    baseline_ = completed;
  }
  previous_ = completed;

  if (total <= 0) return std::nullopt;
  if (completed >= total) return 0;
  if (!start_) return std::nullopt;
  const double elapsed = std::chrono::duration<double>(t - *start_).count();
  if (elapsed < 2.0) return std::nullopt;
  const int64_t progressed = completed - baseline_;
  if (progressed <= 0) return std::nullopt;
  const double estimate =
      std::round(elapsed * static_cast<double>(total - completed) / static_cast<double>(progressed));
  if (estimate <= 1.0) return std::nullopt;
  return static_cast<uint64_t>(estimate);
}

}  // namespace lumetra::progress
