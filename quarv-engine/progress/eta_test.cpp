#include "quarv-engine/progress/eta.h"

#include <gtest/gtest.h>

#include <vector>

namespace lumetra::progress {
namespace {

using namespace std::chrono_literals;
using Clock = ETAEstimator::Clock;

struct Step {
  std::chrono::milliseconds at;  // time since the test's origin
  int64_t completed;
  int64_t total;
  std::optional<uint64_t> want;
};

struct Case {
  const char* name;
  bool started;  // clock started at the origin with baseline 0
  std::vector<Step> steps;
};

TEST(ETAEstimator, Rules) {
  const std::vector<Case> cases = {
      {"too early for an estimate", true, {{1999ms, 10, 100, std::nullopt}}},
      {"linear rate after two seconds", true, {{2000ms, 10, 100, 18}}},
      {"rounded to nearest", true, {{3000ms, 40, 100, 5}}},  // 3 * 60 / 40 = 4.5 -> 5
      {"one second or less is no estimate", true, {{10000ms, 90, 100, std::nullopt}}},  // 10*10/90 = 1.1 -> 1
      {"done gives zero", true, {{0ms, 100, 100, 0}, {5000ms, 150, 100, 0}}},
      {"total zero or negative", true, {{5000ms, 10, 0, std::nullopt}, {6000ms, 10, -5, std::nullopt}}},
      {"no progress beyond baseline", true, {{5000ms, 0, 100, std::nullopt}}},
      {"unstarted clock starts with the first positive count",
       false,
       {{0ms, 0, 100, std::nullopt}, {1000ms, 10, 100, std::nullopt}, {3000ms, 10, 100, std::nullopt},
        {5000ms, 30, 100, 14}}},  // 4 s for 20 -> 4 * 70 / 20 = 14
      {"going backwards restarts with a new baseline",
       true,
       {{4000ms, 50, 100, 4}, {5000ms, 20, 100, std::nullopt}, {6999ms, 40, 100, std::nullopt},
        {9000ms, 40, 100, 12}}},  // 4 s for 20 -> 4 * 60 / 20 = 12
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Clock::time_point origin{};
    Clock::time_point now = origin;
    auto clock = [&now] { return now; };
    ETAEstimator eta = c.started ? ETAEstimator(origin, clock) : ETAEstimator(clock);
    for (const auto& s : c.steps) {
      now = origin + s.at;
      EXPECT_EQ(eta.Update(s.completed, s.total), s.want) << "at " << s.at.count() << " ms";
    }
  }
}

}  // namespace
}  // namespace lumetra::progress
