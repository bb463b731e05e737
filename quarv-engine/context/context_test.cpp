#include "quarv-engine/context/context.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

namespace lumetra {
namespace {

using namespace std::chrono_literals;

TEST(Context, BackgroundNeverEnds) {
  auto bg = Context::Background();
  EXPECT_EQ(bg.Err(), nullptr);
  EXPECT_FALSE(bg.WaitFor(1ms));
  EXPECT_FALSE(bg.Deadline().has_value());
}

TEST(Context, CancelEndsChildrenNotParents) {
  auto [parent, cancel_parent] = Context::WithCancel(Context::Background());
  auto [child, cancel_child] = Context::WithCancel(parent);
  auto [grandchild, cancel_gc] = Context::WithCancel(Context::WithValue(child, "k", 1));
  cancel_child();
  EXPECT_EQ(child.Err(), errors::Canceled());
  EXPECT_EQ(grandchild.Err(), errors::Canceled());
  EXPECT_EQ(parent.Err(), nullptr);
  cancel_parent();
  EXPECT_EQ(parent.Err(), errors::Canceled());
}

TEST(Context, ChildOfEndedParentIsBornEnded) {
  auto [parent, cancel] = Context::WithCancel(Context::Background());
  cancel();
  auto [child, c2] = Context::WithCancel(parent);
  EXPECT_EQ(child.Err(), errors::Canceled());
}

TEST(Context, DeadlinePassesToChildrenAndWakesWaiters) {
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 30ms);
  auto [child, c2] = Context::WithCancel(ctx);
  std::atomic<bool> fired{false};
  child.AfterDone([&] { fired = true; });
  EXPECT_TRUE(child.WaitFor(5s));
  EXPECT_EQ(ctx.Err(), errors::DeadlineExceeded());
  EXPECT_EQ(child.Err(), errors::DeadlineExceeded());
  // The callback runs once the context is done, not necessarily before its
  // waiters wake.
  for (int i = 0; i < 500 && !fired.load(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(fired.load());
}

TEST(Context, CancelBeforeDeadlineWins) {
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 10s);
  std::thread t([c = cancel] {
    std::this_thread::sleep_for(10ms);
    c();
  });
  ctx.Wait();
  t.join();
  EXPECT_EQ(ctx.Err(), errors::Canceled());
}

TEST(Context, ValuesResolveNearestFirst) {
  auto a = Context::WithValue(Context::Background(), "id", std::string("outer"));
  auto b = Context::WithValue(a, "id", std::string("inner"));
  ASSERT_NE(b.Value("id"), nullptr);
  EXPECT_EQ(std::any_cast<std::string>(*b.Value("id")), "inner");
  EXPECT_EQ(std::any_cast<std::string>(*a.Value("id")), "outer");
  EXPECT_EQ(b.Value("other"), nullptr);
}

TEST(Context, WithoutCancelKeepsValuesButNotCancellationOrDeadline) {
  auto [parent, cancel_parent] = Context::WithTimeout(Context::WithValue(Context::Background(), "k", 7), 1h);
  Context detached = Context::WithoutCancel(parent);
  auto [child, cancel_child] = Context::WithCancel(detached);
  bool ran = false;
  detached.AfterDone([&] { ran = true; });
  cancel_parent();
  EXPECT_EQ(parent.Err(), errors::Canceled());
  EXPECT_EQ(detached.Err(), nullptr);
  EXPECT_EQ(child.Err(), nullptr);
  EXPECT_FALSE(detached.Deadline().has_value());
  EXPECT_FALSE(ran);
  ASSERT_NE(detached.Value("k"), nullptr);
  EXPECT_EQ(std::any_cast<int>(*detached.Value("k")), 7);
  // A copy made from an ended context starts live, and its own children end
  // only by themselves.
  auto [timed, cancel_timed] = Context::WithTimeout(Context::WithoutCancel(parent), 20ms);
  EXPECT_TRUE(timed.WaitFor(60s));
  EXPECT_EQ(timed.Err(), errors::DeadlineExceeded());
  cancel_child();
  EXPECT_EQ(child.Err(), errors::Canceled());
  EXPECT_EQ(detached.Err(), nullptr);
  cancel_timed();
}

TEST(Context, OnlyTheRootIsBackground) {
  EXPECT_TRUE(Context::Background().IsBackground());
  EXPECT_FALSE(Context::WithValue(Context::Background(), "k", 1).IsBackground());
  EXPECT_FALSE(Context::WithoutCancel(Context::Background()).IsBackground());
}

TEST(Context, RemovedCallbackDoesNotRun) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  int runs = 0;
  auto remove = ctx.AfterDone([&] { ++runs; });
  remove();
  cancel();
  cancel();
  EXPECT_EQ(runs, 0);
  ctx.AfterDone([&] { ++runs; });  // already ended: runs at once
  EXPECT_EQ(runs, 1);
}

}  // namespace
}  // namespace lumetra

namespace lumetra {
namespace {

// Cancelling timed contexts early removes their timer entries while the timer
// thread may be waiting on one of them.
TEST(Context, EarlyCancelOfManyTimedContextsIsSafe) {
  for (int round = 0; round < 200; ++round) {
    auto [a, cancel_a] = Context::WithTimeout(Context::Background(), std::chrono::milliseconds(50 + round % 7));
    auto [b, cancel_b] = Context::WithTimeout(Context::Background(), std::chrono::seconds(30));
    cancel_a();
    cancel_b();
    EXPECT_EQ(a.Err(), errors::Canceled());
  }
  auto [c, cancel_c] = Context::WithTimeout(Context::Background(), std::chrono::milliseconds(20));
  EXPECT_TRUE(c.WaitFor(std::chrono::seconds(5)));
  EXPECT_EQ(c.Err(), errors::DeadlineExceeded());
}

}  // namespace
}  // namespace lumetra
