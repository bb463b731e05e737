#include "quarv-engine/cmdsync/signal.h"

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace lumetra::cmdsync {
namespace {

using namespace std::chrono_literals;

TEST(SignalTest, ClosesOnceAndWakesEveryWaiter) {
  Signal s;
  EXPECT_FALSE(s.IsClosed());
  EXPECT_FALSE(s.WaitFor(5ms));

  std::atomic<int> woken{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 4; ++i) waiters.emplace_back([&] {
    s.Wait();
    woken++;
  });
  std::atomic<int> callbacks{0};
  s.AfterClose([&] { callbacks++; });

  EXPECT_TRUE(s.Close());
  EXPECT_FALSE(s.Close());
  for (auto& t : waiters) t.join();
  EXPECT_EQ(woken.load(), 4);
  EXPECT_EQ(callbacks.load(), 1);
  EXPECT_TRUE(s.IsClosed());
  EXPECT_TRUE(s.WaitFor(0ms));
}

TEST(SignalTest, AfterCloseRunsAtOnceWhenClosedAndCanBeForgotten) {
  Signal s;
  int forgotten = 0;
  auto forget = s.AfterClose([&] { forgotten++; });
  forget();
  s.Close();
  EXPECT_EQ(forgotten, 0);

  int late = 0;
  s.AfterClose([&] { late++; });
  EXPECT_EQ(late, 1);
}

TEST(SignalTest, CopiesShareTheState) {
  Signal a;
  Signal b = a;
  EXPECT_TRUE(a == b);
  b.Close();
  EXPECT_TRUE(a.IsClosed());
  EXPECT_FALSE(a == Signal());
}

}  // namespace
}  // namespace lumetra::cmdsync
