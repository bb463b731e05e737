#include "quarv-engine/target/access.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

namespace lumetra::target {
namespace {

using namespace std::chrono_literals;

TargetPtr SSH(const std::string& host) {
  SSHHostConfig h;
  h.Host = host;
  h.Port = 22;
  h.Username = "u";
  return std::make_shared<SSHTarget>(std::vector<SSHHostConfig>{h});
}

TargetPtr Android(std::optional<std::string> last, std::optional<std::string> ip) {
  return std::make_shared<AndroidTarget>("R58M", std::move(last), std::move(ip));
}

// Whether `f` is still not ready after a short while: used only to show that
// a request is waiting; a slow machine can only make it look more so.
template <typename T>
bool StillWaiting(std::future<T>& f) {
  return f.wait_for(200ms) == std::future_status::timeout;
}

TEST(TargetAccess, EqualTargetsShareOneLock) {
  TargetAccess access;
  auto held = access.LockTarget(SSH("box"), "target prepare");
  ASSERT_NE(held, nullptr);
  EXPECT_EQ(access.GetTargetActiveCommand(SSH("box")), "target prepare") << "a separately built equal target";

  auto second = std::async(std::launch::async, [&] { return access.LockTarget(SSH("box"), "target info"); });
  EXPECT_TRUE(StillWaiting(second));
  EXPECT_EQ(access.GetTargetActiveCommand(SSH("box")), "target prepare");

  auto other = access.LockTarget(SSH("other"), "target login");
  ASSERT_NE(other, nullptr) << "another target's lock is independent";
  other->Unlock();

  held->Unlock();
  auto got = second.get();
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(access.GetTargetActiveCommand(SSH("box")), "target info");
  got->Unlock();
  EXPECT_EQ(access.GetTargetActiveCommand(SSH("box")), "");
}

TEST(TargetAccess, AndroidIdentityLeavesOutTheLastKnownAddress) {
  TargetAccess access;
  auto held = access.LockTarget(Android("1.2.3.4:5555", "10.0.0.2"), "list Android packages");
  ASSERT_NE(held, nullptr);
  EXPECT_EQ(access.GetTargetActiveCommand(Android(std::nullopt, "10.0.0.2")), "list Android packages");
  EXPECT_EQ(access.GetTargetActiveCommand(Android("5.6.7.8:5555", "10.0.0.2")), "list Android packages");
  EXPECT_EQ(access.GetTargetActiveCommand(Android("1.2.3.4:5555", "10.0.0.3")), "");
  EXPECT_EQ(access.GetTargetActiveCommand(Android("1.2.3.4:5555", std::nullopt)), "") << "absent is not empty";

  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  cancel();
  EXPECT_EQ(access.LockWithCancellation(Android("9.9.9.9:5555", "10.0.0.2"), "target info", ctx), nullptr)
      << "the same device is held";
  auto different = access.LockWithCancellation(Android("1.2.3.4:5555", ""), "target info", ctx);
  ASSERT_NE(different, nullptr) << "a different device address is another lock";
}

TEST(TargetAccess, CancellationGivesUpWithoutTakingTheLock) {
  TargetAccess access;
  auto held = access.LockTarget(SSH("box"), "target prepare");
  ASSERT_NE(held, nullptr);

  auto [fired, cancel_fired] = Context::WithCancel(Context::Background());
  cancel_fired();
  EXPECT_EQ(access.LockWithCancellation(SSH("box"), "target login", fired), nullptr);

  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  auto waiting = std::async(std::launch::async, [&, c = ctx] { return access.LockWithCancellation(SSH("box"), "target login", c); });
  while (access.WaitingCount(SSH("box")) != 1) std::this_thread::sleep_for(1ms);
  cancel();
  EXPECT_EQ(waiting.get(), nullptr);
  EXPECT_EQ(access.WaitingCount(SSH("box")), 0u);
  EXPECT_EQ(access.GetTargetActiveCommand(SSH("box")), "target prepare") << "the holder keeps the lock";

  held->Unlock();
  auto again = access.LockWithCancellation(SSH("box"), "target info", Context::Background());
  ASSERT_NE(again, nullptr) << "a cancelled waiter left no claim behind";
}

TEST(TargetAccess, WaitersAreServedInOrder) {
  TargetAccess access;
  auto held = access.LockTarget(SSH("box"), "first");
  std::mutex mu;
  std::vector<int> order;
  std::vector<std::future<void>> waiters;
  for (int i = 0; i < 4; ++i) {
    waiters.push_back(std::async(std::launch::async, [&, i] {
      auto lock = access.LockTarget(SSH("box"), "waiter " + std::to_string(i));
      {
        std::lock_guard<std::mutex> lk(mu);
        order.push_back(i);
      }
      lock->Unlock();
    }));
    // Each waiter is queued before the next one starts.
    while (access.WaitingCount(SSH("box")) != static_cast<size_t>(i + 1)) std::this_thread::sleep_for(1ms);
  }
  held->Unlock();
  for (auto& w : waiters) w.get();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
}

TEST(TargetAccess, FreeLocksAreDropped) {
  TargetAccess access;
  EXPECT_EQ(access.GetTargetActiveCommand(SSH("never")), "");
  EXPECT_EQ(access.LockCount(), 0u) << "asking never makes a lock";
  {
    auto a = access.LockTarget(SSH("a"), "target prepare");
    auto b = access.LockTarget(SSH("b"), "target prepare");
    EXPECT_EQ(access.LockCount(), 2u);
    a->Unlock();
    EXPECT_EQ(access.LockCount(), 1u);
  }  // b is released when dropped
  EXPECT_EQ(access.LockCount(), 0u);

  auto held = access.LockTarget(SSH("a"), "target prepare");
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  auto waiting = std::async(std::launch::async, [&, c = ctx] { return access.LockWithCancellation(SSH("a"), "x", c); });
  while (access.WaitingCount(SSH("a")) != 1) std::this_thread::sleep_for(1ms);
  held->Unlock();
  EXPECT_EQ(access.LockCount(), 1u) << "handed to the waiter";
  auto got = waiting.get();
  ASSERT_NE(got, nullptr);
  got->Unlock();
  got->Unlock();  // a second release does nothing
  EXPECT_EQ(access.LockCount(), 0u);
  cancel();
}

TEST(TargetAccess, ManyRequestsExcludeEachOther) {
  TargetAccess access;
  std::atomic<int> inside{0};
  std::atomic<bool> overlap{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        auto [ctx, cancel] = Context::WithCancel(Context::Background());
        if ((i + t) % 5 == 0) cancel();
        auto lock = access.LockWithCancellation(SSH("box"), "c", ctx);
        if (!lock) continue;
        if (inside.fetch_add(1) != 0) overlap = true;
        std::this_thread::yield();
        inside.fetch_sub(1);
        lock->Unlock();
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_FALSE(overlap);
  EXPECT_EQ(access.LockCount(), 0u);
}

}  // namespace
}  // namespace lumetra::target
