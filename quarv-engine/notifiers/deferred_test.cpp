/*
 * Checks that deferred actions run once and in order, and that adding works from inside an action
 * and from several threads.
 */
#include "quarv-engine/notifiers/deferred.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace lumetra::notifiers {
namespace {

TEST(DeferredActions, RunsInOrderOnceAndMayBeAddedToWhileRunning) {
  DeferredActions d;
  std::vector<int> seen;
  d.AddAction([&] { seen.push_back(1); });
  // An action that registers another one: it waits for the next InvokeAll
  // instead of deadlocking.
  d.AddAction([&] {
    seen.push_back(2);
    d.AddAction([&] { seen.push_back(3); });
  });
  d.InvokeAll();
  EXPECT_EQ(seen, (std::vector<int>{1, 2}));
  d.InvokeAll();
  EXPECT_EQ(seen, (std::vector<int>{1, 2, 3}));
  // By now the queue is empty, so this call runs nothing and the size stays 3.
  d.InvokeAll();
  EXPECT_EQ(seen.size(), 3u);
}

TEST(DeferredActions, ConcurrentAddsAreAllKept) {
  DeferredActions d;
  std::atomic<int> count = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 100; ++i) d.AddAction([&] { ++count; });
    });
  }
  // Every thread must finish before InvokeAll, since an action added after it takes the queue
  // would not be counted.
  for (auto& t : threads) t.join();
  d.InvokeAll();
  EXPECT_EQ(count.load(), 800);
}

}  // namespace
}  // namespace lumetra::notifiers
