#include "quarv-engine/cmdsync/cmdsync.h"

#include <atomic>
#include <random>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace lumetra::cmdsync {
namespace {

using namespace std::chrono_literals;

constexpr auto kInterval = 10ms;
// Long enough for any number of ticks on a loaded CI machine.
constexpr auto kPatience = 5s;

// Counts how often a signal's close is observed.
struct CloseCounter {
  explicit CloseCounter(const Signal& s) { s.AfterClose([this] { count++; }); }
  std::atomic<int> count{0};
};

TEST(CommandStateTest, CommandAndCancelError) {
  CommandState st;
  EXPECT_EQ(st.Read(), kCommandNone);
  EXPECT_EQ(st.CancelError(), nullptr);

  auto why = errors::New("link to the target agent lost");
  st.SetCancelError(why);
  st.Set(kCommandCancel);
  EXPECT_EQ(st.Read(), kCommandCancel);
  EXPECT_EQ(st.CancelError(), why);

  st.SetCancelError(nullptr);
  EXPECT_EQ(st.CancelError(), nullptr);

  st.SetCancelError(why);
  st.Reset();
  EXPECT_EQ(st.Read(), kCommandNone);
  EXPECT_EQ(st.CancelError(), nullptr);
}

TEST(CommandStateMapTest, WriteWithoutStateFailsAndCreatesNothing) {
  auto m = NewCommandStateMap();
  Error err = m->Write(RunID{"r-1"}, kCommandStop);
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->Text(), "recipe command state for run {r-1} does not exist");
  // Still nothing there.
  EXPECT_NE(m->Write(RunID{"r-1"}, kCommandStop), nullptr);
  EXPECT_NE(m->Remove(RunID{"r-1"}), nullptr);
}

TEST(CommandStateMapTest, SecondCreateReplacesTheFirst) {
  auto m = NewCommandStateMap();
  auto first = m->CreateCommandState(RunID{"run"});
  auto second = m->CreateCommandState(RunID{"run"});
  ASSERT_NE(first, second);
  EXPECT_EQ(m->Write(RunID{"run"}, kCommandCancel), nullptr);
  EXPECT_EQ(first->Read(), kCommandNone);
  EXPECT_EQ(second->Read(), kCommandCancel);
}

// The daemon's own cancel reaches every run with its reason, also a run
// whose state is made afterwards; a user's cancel later changes neither.
TEST(CommandStateMapTest, CancelAllGivesEveryRunTheReasonFirst) {
  auto m = NewCommandStateMap();
  auto running = m->CreateCommandState(RunID{"running"});
  auto stopped = m->CreateCommandState(RunID{"stopped"});
  ASSERT_EQ(m->Write(RunID{"stopped"}, kCommandStop), nullptr);
  Error why = errors::New("the daemon stopped");
  m->CancelAll(why);
  auto later = m->CreateCommandState(RunID{"later"});
  for (const auto& st : {running, stopped, later}) {
    EXPECT_EQ(st->Read(), kCommandCancel);
    EXPECT_EQ(st->CancelError(), why);
  }
  EXPECT_EQ(m->Write(RunID{"running"}, kCommandCancel), nullptr);
  EXPECT_EQ(running->CancelError(), why);
  EXPECT_EQ(m->Remove(RunID{"later"}), nullptr);
}

TEST(CommandStateMapTest, RunsAreKeyedByValue) {
  auto m = NewCommandStateMap();
  auto a = m->CreateCommandState(RunID{"a"});
  auto b = m->CreateCommandState(RunID{"b"});
  std::string name = "b";
  EXPECT_EQ(m->Write(RunID{name}, kCommandStop), nullptr);
  EXPECT_EQ(a->Read(), kCommandNone);
  EXPECT_EQ(b->Read(), kCommandStop);
}

TEST(CommandStateMapTest, RemoveResetsTheCommandThenForgetsTheRun) {
  auto m = NewCommandStateMap();
  auto st = m->CreateCommandState(RunID{"run"});
  ASSERT_EQ(m->Write(RunID{"run"}, kCommandCancel), nullptr);
  ASSERT_EQ(st->Read(), kCommandCancel);

  EXPECT_EQ(m->Remove(RunID{"run"}), nullptr);
  EXPECT_EQ(st->Read(), kCommandNone);
  Error err = m->Write(RunID{"run"}, kCommandStop);
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->Text(), "recipe command state for run {run} does not exist");
  EXPECT_EQ(st->Read(), kCommandNone);

  err = m->Remove(RunID{"run"});
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->Text(), "recipe command state for run {run} does not exist");
}

TEST(CommandStateChannelTest, StopThenCancelCloseBothInOrder) {
  auto st = std::make_shared<CommandState>();
  auto ch = NewCommandStateChannel(st, kInterval, Context::Background());
  CloseCounter stops(ch->StopChan), cancels(ch->CancelChan);

  std::this_thread::sleep_for(2 * kInterval);
  EXPECT_FALSE(ch->StopChan.IsClosed());
  EXPECT_FALSE(ch->CancelChan.IsClosed());

  st->Set(kCommandStop);
  ASSERT_TRUE(ch->StopChan.WaitFor(kPatience));
  std::this_thread::sleep_for(2 * kInterval);
  EXPECT_FALSE(ch->CancelChan.IsClosed());

  st->Set(kCommandCancel);
  ASSERT_TRUE(ch->CancelChan.WaitFor(kPatience));
  ch.reset();  // waits for the poller, and so for its close callbacks
  EXPECT_EQ(stops.count.load(), 1);
  EXPECT_EQ(cancels.count.load(), 1);
}

TEST(CommandStateChannelTest, StopAndCancelWithinOneIntervalCloseOnlyCancel) {
  auto st = std::make_shared<CommandState>();
  // Both writes land before the first tick.
  st->Set(kCommandStop);
  st->Set(kCommandCancel);
  auto ch = NewCommandStateChannel(st, 50ms, Context::Background());
  ASSERT_TRUE(ch->CancelChan.WaitFor(kPatience));
  // The poller has ended: a later stop closes nothing.
  st->Set(kCommandStop);
  std::this_thread::sleep_for(150ms);
  EXPECT_FALSE(ch->StopChan.IsClosed());
}

TEST(CommandStateChannelTest, RepeatedStopClosesStopOnce) {
  auto st = std::make_shared<CommandState>();
  auto ch = NewCommandStateChannel(st, kInterval, Context::Background());
  CloseCounter stops(ch->StopChan);

  st->Set(kCommandStop);
  ASSERT_TRUE(ch->StopChan.WaitFor(kPatience));
  st->Set(kCommandNone);
  std::this_thread::sleep_for(3 * kInterval);
  st->Set(kCommandStop);
  std::this_thread::sleep_for(3 * kInterval);

  EXPECT_FALSE(ch->CancelChan.IsClosed());
  // The poller is still alive after the stop: a cancel still arrives.
  st->Set(kCommandCancel);
  EXPECT_TRUE(ch->CancelChan.WaitFor(kPatience));
  ch.reset();
  EXPECT_EQ(stops.count.load(), 1);
}

TEST(CommandStateChannelTest, UnknownValuesAreIgnored) {
  auto st = std::make_shared<CommandState>();
  auto ch = NewCommandStateChannel(st, kInterval, Context::Background());
  st->Set(7);
  std::this_thread::sleep_for(4 * kInterval);
  EXPECT_FALSE(ch->StopChan.IsClosed());
  EXPECT_FALSE(ch->CancelChan.IsClosed());
  st->Set(kCommandStop);
  EXPECT_TRUE(ch->StopChan.WaitFor(kPatience));
}

TEST(CommandStateChannelTest, EndOfContextClosesCancelOnly) {
  auto st = std::make_shared<CommandState>();
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  auto ch = NewCommandStateChannel(st, kInterval, ctx);
  cancel();
  ASSERT_TRUE(ch->CancelChan.WaitFor(kPatience));
  EXPECT_FALSE(ch->StopChan.IsClosed());
}

TEST(CommandStateChannelTest, ContextThatAlreadyEndedClosesCancel) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  cancel();
  auto ch = NewCommandStateChannel(std::make_shared<CommandState>(), 1h, ctx);
  EXPECT_TRUE(ch->CancelChan.WaitFor(kPatience));
}

TEST(CommandStateChannelTest, CloseEndsThePollerWithoutClosingSignals) {
  auto st = std::make_shared<CommandState>();
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  auto ch = NewCommandStateChannel(st, kInterval, ctx);
  ch->Close();
  ch->Close();
  st->Set(kCommandStop);
  cancel();
  std::this_thread::sleep_for(4 * kInterval);
  EXPECT_FALSE(ch->StopChan.IsClosed());
  EXPECT_FALSE(ch->CancelChan.IsClosed());
}

TEST(CommandStateChannelTest, CloseFromManyTasks) {
  auto ch = NewCommandStateChannel(std::make_shared<CommandState>(), kInterval, Context::Background());
  std::vector<std::thread> ts;
  for (int i = 0; i < 8; ++i) ts.emplace_back([&] { ch->Close(); });
  for (auto& t : ts) t.join();
  ch.reset();  // joins the poller
}

TEST(CommandStateChannelTest, DestroyingAPollingChannelJoinsItsPoller) {
  // An interval longer than the test may run: a destruction that waited
  // for a tick would not end.
  {
    auto ch = NewCommandStateChannel(std::make_shared<CommandState>(), 1h, Context::Background());
  }
}

TEST(DeadCommandStateChannelTest, EndOfContextReadsAsStop) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  auto ch = NewDeadCommandStateChannel(ctx);
  EXPECT_EQ(ch->State(), nullptr);
  EXPECT_FALSE(ch->StopChan.WaitFor(3 * kInterval));
  cancel();
  EXPECT_TRUE(ch->StopChan.WaitFor(kPatience));
  EXPECT_FALSE(ch->CancelChan.IsClosed());
  ch->Close();
  ch->Close();
}

TEST(DeadCommandStateChannelTest, SignalOutlivesTheChannel) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  Signal stop;
  {
    auto ch = NewDeadCommandStateChannel(ctx);
    stop = ch->StopChan;
  }
  cancel();
  EXPECT_TRUE(stop.IsClosed());
}

// Jobs and request handlers on many tasks at once: every job sees its own
// stop and cancel exactly once, and removal races cleanly with late writes.
TEST(CommandStateMapTest, ConcurrentJobsAndRequests) {
  constexpr int kRuns = 24;
  auto m = NewCommandStateMap();
  struct Job {
    std::unique_ptr<CommandStateChannel> ch;
    std::unique_ptr<CloseCounter> stops, cancels;
  };
  std::vector<Job> jobs(kRuns);
  std::vector<std::thread> starters;
  for (int i = 0; i < kRuns; ++i) {
    starters.emplace_back([&, i] {
      auto st = m->CreateCommandState(RunID{"run-" + std::to_string(i)});
      jobs[i].ch = NewCommandStateChannel(st, 5ms, Context::Background());
      jobs[i].stops = std::make_unique<CloseCounter>(jobs[i].ch->StopChan);
      jobs[i].cancels = std::make_unique<CloseCounter>(jobs[i].ch->CancelChan);
    });
  }
  for (auto& t : starters) t.join();

  std::vector<std::thread> handlers;
  for (int h = 0; h < 8; ++h) {
    handlers.emplace_back([&, h] {
      std::mt19937 rng(h);
      for (int k = 0; k < 200; ++k) {
        int i = static_cast<int>(rng() % kRuns);
        EXPECT_EQ(m->Write(RunID{"run-" + std::to_string(i)}, kCommandStop), nullptr);
      }
    });
  }
  for (auto& t : handlers) t.join();
  for (int i = 0; i < kRuns; ++i) ASSERT_EQ(m->Write(RunID{"run-" + std::to_string(i)}, kCommandStop), nullptr);
  for (auto& j : jobs) ASSERT_TRUE(j.ch->StopChan.WaitFor(kPatience));

  handlers.clear();
  for (int h = 0; h < 4; ++h) {
    handlers.emplace_back([&, h] {
      for (int i = h; i < kRuns; i += 4) {
        EXPECT_EQ(m->Write(RunID{"run-" + std::to_string(i)}, kCommandCancel), nullptr);
      }
    });
  }
  for (auto& t : handlers) t.join();
  for (auto& j : jobs) ASSERT_TRUE(j.ch->CancelChan.WaitFor(kPatience));

  // Jobs leave while late requests keep arriving.
  std::atomic<bool> leaving{true};
  std::thread late([&] {
    int i = 0;
    while (leaving.load()) {
      (void)m->Write(RunID{"run-" + std::to_string(i++ % kRuns)}, kCommandStop);
    }
  });
  std::vector<std::thread> leavers;
  for (int i = 0; i < kRuns; ++i) {
    leavers.emplace_back([&, i] {
      jobs[i].ch->Close();
      EXPECT_EQ(m->Remove(RunID{"run-" + std::to_string(i)}), nullptr);
    });
  }
  for (auto& t : leavers) t.join();
  leaving = false;
  late.join();
  for (auto& j : jobs) j.ch.reset();  // pollers done, close callbacks too

  for (int i = 0; i < kRuns; ++i) {
    EXPECT_EQ(jobs[i].stops->count.load(), 1) << i;
    EXPECT_EQ(jobs[i].cancels->count.load(), 1) << i;
    EXPECT_NE(m->Write(RunID{"run-" + std::to_string(i)}, kCommandStop), nullptr);
  }
}

}  // namespace
}  // namespace lumetra::cmdsync
