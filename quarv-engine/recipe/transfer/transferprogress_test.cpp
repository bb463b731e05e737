#include "quarv-engine/recipe/transfer/transferprogress.h"

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "quarv-engine/message/message.h"
#include "quarv-engine/testsupport/logrecorder.h"

namespace lumetra::recipe {
namespace {

using namespace std::chrono_literals;

// ---- slots ----

// Starts Acquire on its own task; Granted() tells whether it has returned.
struct PendingAcquire {
  PendingAcquire(transferSlotManager& m, const Context& ctx, transferPhase phase, std::atomic<int>* order = nullptr)
      : fut(std::async(std::launch::async, [&m, ctx, phase, order, this] {
          Error err = m.Acquire(ctx, phase);
          if (order) position = (*order)++;
          return err;
        })) {}
  bool Granted(std::chrono::milliseconds wait = 0ms) { return fut.wait_for(wait) == std::future_status::ready; }
  Error Get() { return fut.get(); }
  std::atomic<int> position{-1};
  std::future<Error> fut;
};

TEST(TransferSlots, FourAtOnceTheFifthAfterARelease) {
  transferSlotManager m(4);
  for (int i = 0; i < 4; ++i) ASSERT_EQ(m.Acquire(Context::Background(), kPhase1), nullptr);
  EXPECT_EQ(m.Active(), 4);
  PendingAcquire fifth(m, Context::Background(), kPhase1);
  EXPECT_FALSE(fifth.Granted(50ms));
  ASSERT_EQ(m.Release(), nullptr);
  ASSERT_TRUE(fifth.Granted(10s));
  EXPECT_EQ(fifth.Get(), nullptr);
  EXPECT_EQ(m.Active(), 4);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(m.Release(), nullptr);
  EXPECT_EQ(m.Active(), 0);
}

TEST(TransferSlots, PhaseOneGoesBeforeAnEarlierBackgroundRequest) {
  transferSlotManager m(1);
  ASSERT_EQ(m.Acquire(Context::Background(), kPhase1), nullptr);
  std::atomic<int> order{0};
  PendingAcquire background(m, Context::Background(), kBackground, &order);
  EXPECT_FALSE(background.Granted(50ms));  // queued first
  PendingAcquire phase1(m, Context::Background(), kPhase1, &order);
  EXPECT_FALSE(phase1.Granted(50ms));
  ASSERT_EQ(m.Release(), nullptr);
  ASSERT_TRUE(phase1.Granted(10s));
  EXPECT_FALSE(background.Granted(50ms));
  ASSERT_EQ(m.Release(), nullptr);
  ASSERT_TRUE(background.Granted(10s));
  EXPECT_EQ(phase1.position, 0);
  EXPECT_EQ(background.position, 1);
  EXPECT_EQ(m.Release(), nullptr);
}

TEST(TransferSlots, CancelledWaiterLeavesTheOthersInOrder) {
  transferSlotManager m(1);
  ASSERT_EQ(m.Acquire(Context::Background(), kPhase1), nullptr);
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::atomic<int> order{0};
  PendingAcquire first(m, Context::Background(), kPhase1, &order);
  ASSERT_FALSE(first.Granted(30ms));
  PendingAcquire doomed(m, ctx, kPhase1, &order);
  ASSERT_FALSE(doomed.Granted(30ms));
  PendingAcquire last(m, Context::Background(), kPhase1, &order);
  ASSERT_FALSE(last.Granted(30ms));
  cancel();
  ASSERT_TRUE(doomed.Granted(10s));
  EXPECT_TRUE(errors::Is(doomed.Get(), errors::Canceled()));
  EXPECT_EQ(m.Active(), 1);
  ASSERT_EQ(m.Release(), nullptr);
  ASSERT_TRUE(first.Granted(10s));
  EXPECT_FALSE(last.Granted(30ms));
  ASSERT_EQ(m.Release(), nullptr);
  ASSERT_TRUE(last.Granted(10s));
  EXPECT_EQ(first.Get(), nullptr);
  EXPECT_EQ(last.Get(), nullptr);
  EXPECT_EQ(m.Release(), nullptr);
  EXPECT_EQ(m.Active(), 0);
}

TEST(TransferSlots, EndedContextReturnsAtOnceAndReleaseWithoutSlotFails) {
  transferSlotManager m(4);
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  cancel();
  EXPECT_TRUE(errors::Is(m.Acquire(ctx, kPhase1), errors::Canceled()));
  EXPECT_EQ(m.Active(), 0);
  Error err = m.Release();
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->Text(), "transfer slot released without an active acquisition");
  EXPECT_EQ(m.Active(), 0);
  // The failed acquisition queued nothing: four slots are still free.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(m.Acquire(Context::Background(), kBackground), nullptr);
}

// ---- progress ----

struct FakeClock {
  std::chrono::steady_clock::time_point t = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  std::function<std::chrono::steady_clock::time_point()> Now() {
    return [this] { return t; };
  }
};

struct Events {
  std::vector<notifiers::StageProgress> got;
  std::function<void(const notifiers::StageProgress&)> Sink() {
    return [this](const notifiers::StageProgress& p) { got.push_back(p); };
  }
};

TEST(StageProgress, NothingBeforeTheGoalThenBytesOfAllRequests) {
  FakeClock clock;
  Events ev;
  StageProgressTracker t(ev.Sink(), clock.Now());
  t.SetGoalCount(3);
  t.AddBytesToTotal(10);
  t.Progress(4);  // counted, not reported
  t.AddBytesToTotal(0);
  EXPECT_TRUE(ev.got.empty());
  t.AddBytesToTotal(30);  // goal reached with bytes already received
  ASSERT_EQ(ev.got.size(), 1u);
  EXPECT_EQ(ev.got[0].Sent, 4);
  EXPECT_EQ(ev.got[0].Max, 40);
  EXPECT_EQ(ev.got[0].Unit, notifiers::ProgressUnit::Bytes);
  EXPECT_EQ(ev.got[0].Message, "");
  // Within 250 ms: nothing, unless the total is reached.
  clock.t += 100ms;
  t.Progress(6);
  EXPECT_EQ(ev.got.size(), 1u);
  clock.t += 300ms;
  t.Progress(10);
  ASSERT_EQ(ev.got.size(), 2u);
  EXPECT_EQ(ev.got[1].Sent, 20);
  clock.t += 1ms;
  t.Progress(20);
  ASSERT_EQ(ev.got.size(), 3u);
  EXPECT_EQ(ev.got[2].Sent, 40);
  // The goal was reached: more sizes change nothing.
  t.AddBytesToTotal(1000);
  t.reportCurrent();
  EXPECT_EQ(ev.got.back().Max, 40);
  // A second goal is ignored.
  t.SetGoalCount(7);
  t.reportCurrent();
  EXPECT_EQ(ev.got.back().Max, 40);
}

TEST(StageProgress, APhaseWithoutRequestsNeverReports) {
  Events ev;
  StageProgressTracker t(ev.Sink());
  t.SetGoalCount(0);
  t.Progress(10);
  t.reportCurrent();
  EXPECT_TRUE(ev.got.empty());
}

TEST(StageProgress, BackgroundIsShownOnlyAfterTheSwitch) {
  std::vector<std::pair<transferPhase, int64_t>> got;
  multiPhaseProgressTracker m([&](transferPhase p, const notifiers::StageProgress& s) { got.push_back({p, s.Sent}); });
  m.SetGoalCounts(1, 1);
  m.phase1.AddBytesToTotal(5);
  m.background.AddBytesToTotal(7);
  m.background.Progress(7);
  m.phase1.Progress(5);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], (std::pair<transferPhase, int64_t>{kPhase1, 5}));
  m.SetBackground();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1], (std::pair<transferPhase, int64_t>{kBackground, 7}));
}

std::shared_ptr<logging::Logger> RecordingLogger(std::shared_ptr<testsupport::LogRecorder>& rec) {
  auto l = logging::Logger::Create(std::make_shared<logging::TextFormatter>(), logging::Level::Debug, nullptr);
  rec = std::make_shared<testsupport::LogRecorder>();
  l->AddHook(rec);
  return l;
}

TEST(FileProgress, LineEveryFiveSecondsInWholeKilobytes) {
  std::shared_ptr<testsupport::LogRecorder> rec;
  LoggingFileRetrievalObserver obs(RecordingLogger(rec));
  FakeClock clock;
  SpecificTransferTracker t(&obs, conductor::FileTransfer{"/t/a", "/h/a", {}, {}}, 2047, clock.Now());
  t.Progress(1000);
  clock.t += 4s;
  t.Progress(1000);
  EXPECT_TRUE(rec->All().empty());
  clock.t += 1s;
  t.Progress(47);
  auto all = rec->Take();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].message, "[TransferManager] Transfer progress: '/t/a' -> '/h/a': 1/1 KB");
  EXPECT_EQ(all[0].level, logging::Level::Info);
}

TEST(Observer, EveryLineHasThePrefix) {
  std::shared_ptr<testsupport::LogRecorder> rec;
  LoggingFileRetrievalObserver obs(RecordingLogger(rec));
  conductor::FileTransfer f{"/r", "/l", {}, {}};
  obs.OnListen();
  obs.OnDeferredTransferRequest(f);
  obs.OnImmediateTransferRequest(f);
  obs.OnTransferStarted(f);
  obs.OnTransferSuccess(f);
  obs.OnTransferError(f, errors::New("boom"));
  obs.OnTransferSkipped(f, "directory skipped");
  obs.OnTransferProgress(f, 4096, 8192);
  obs.OnTransferRollback(f);
  obs.OnRollbackError(f, errors::New("busy"));
  obs.OnTransfersFlushed(2);
  obs.OnEndListen();
  std::vector<std::string> want = {
      "[TransferManager] Listening for transfer requests",
      "[TransferManager] Deferred transfer enqueued: '/r' -> '/l'",
      "[TransferManager] Immediate transfer dispatched: '/r' -> '/l'",
      "[TransferManager] Transfer started: '/r' -> '/l'",
      "[TransferManager] Transfer succeeded: '/r' -> '/l'",
      "[TransferManager] Transfer failed: '/r' -> '/l': boom",
      "[TransferManager] Transfer skipped: '/r' -> '/l': directory skipped",
      "[TransferManager] Transfer progress: '/r' -> '/l': 4/8 KB",
      "[TransferManager] Reverting transfer: '/r' -> '/l'",
      "[TransferManager] Failed to revert transfer: '/r' -> '/l': busy",
      "[TransferManager] Flushing 2 deferred transfers",
      "[TransferManager] Listening complete",
  };
  auto all = rec->Take();
  ASSERT_EQ(all.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(all[i].message, want[i]);
}

// ---- errors ----

std::string Meta(const Error& err, const std::string& key) {
  auto m = message::IsMessage(err);
  if (!m) return "<no message>";
  auto it = m->GetMetadata().find(key);
  return it == m->GetMetadata().end() ? "<absent>" : it->second;
}

TEST(TransferErrors, OneFileTwoFilesSameKeyAndFailedRun) {
  transferErrors errs;
  EXPECT_EQ(transferErrorMessage(true, errs.combined()), nullptr);
  errs.add(kPhase1, errors::New("gone"), conductor::FileTransfer{"/t/a", "/h/a", {}, {}});
  auto one = transferErrorMessage(true, errs.combined());
  ASSERT_NE(one, nullptr);
  EXPECT_EQ(one->Code(), kRetrieveFileKey);
  EXPECT_EQ(Meta(one, "filePath"), "/t/a");
  EXPECT_EQ(Meta(one, "error"), "gone");
  EXPECT_EQ(errors::TextOf(one->Unwrap()), "gone");
  // The same pair in the background phase counts once.
  errs.add(kBackground, errors::New("gone again"), conductor::FileTransfer{"/t/a", "/h/a", {}, {}});
  EXPECT_EQ(transferErrorMessage(true, errs.combined())->Code(), kRetrieveFileKey);
  EXPECT_EQ(Meta(transferErrorMessage(true, errs.combined()), "error"), "gone again");
  errs.add(kBackground, errors::New("late"), conductor::FileTransfer{"/t/b", "/h/b", {}, {}});
  auto two = transferErrorMessage(true, errs.combined());
  ASSERT_NE(two, nullptr);
  EXPECT_EQ(two->Code(), kRetrieveFilesKey);
  EXPECT_EQ(Meta(two, "numFiles"), "2");
  EXPECT_EQ(Meta(two, "/t/a -> /h/a"), "gone again");
  EXPECT_EQ(Meta(two, "/t/b -> /h/b"), "late");
  EXPECT_EQ(errors::TextOf(two->Unwrap()), "gone again\nlate");
  EXPECT_EQ(errs.phase1Copy().size(), 1u);
  EXPECT_EQ(errs.backgroundCopy().size(), 2u);
  EXPECT_EQ(transferErrorMessage(false, errs.combined()), nullptr);
}

}  // namespace
}  // namespace lumetra::recipe
