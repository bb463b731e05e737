// The reusable stage notifiers: the run-log notifier's lines, the
// composite's fan-out and the detachable wrapper's cut-off.
#include "quarv-engine/recipe/notifiers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <thread>

#include "quarv-engine/logging/logx/logx.h"
#include "quarv-engine/run/collection.h"
#include "quarv-engine/testsupport/logrecorder.h"

namespace lumetra::recipe {
namespace {

using namespace std::chrono_literals;
using notifiers::StageInfo;
using ::testing::ElementsAre;

// A logger that writes like the process logger and records every entry.
struct RecordingLog {
  // Must stay declared before log: members are initialised in order of declaration, and the
  // initialiser of log reads this pointer.
  std::shared_ptr<testsupport::LogRecorder> seen = std::make_shared<testsupport::LogRecorder>();
  logging::FieldLogger log{logx::HookAwareLogger(seen), {}};
};

// Records events as lines: "start <name>", "end <name> <error>", ...
class Lines final : public notifiers::StageNotifier {
 public:
  std::string tag;
  // Shared so that two recorders can append to one vector and show the order between them. Each
  // recorder locks only its own mutex, so a shared vector suits calls from a single thread.
  std::shared_ptr<std::vector<std::string>> out = std::make_shared<std::vector<std::string>>();
  // OnStageStart blocks until this closes, when set.
  std::optional<cmdsync::Signal> hold;
  // Tells a test that OnStageStart has been entered.
  cmdsync::Signal entered;

  void OnStageStart(const StageInfo& i) override {
    // Closed before the wait, so a test can learn that the handler is running while it is still
    // held. The line is added only after the hold ends.
    entered.Close();
    if (hold) hold->Wait();
    add("start " + i.Name);
  }
  void OnStageProgress(const StageInfo& i, const notifiers::StageProgress& p) override {
    add("progress " + i.Name + " " + std::to_string(p.Sent));
  }
  // A null error is recorded as "<nil>", which is what the expected lines below contain.
  void OnStageEnd(const StageInfo& i, const Error& err) override { add("end " + i.Name + " " + errors::TextOf(err)); }
  void OnRunCreated(const run::RunID& id, const std::shared_ptr<const run::RunCollection>&) override {
    add("created " + id.Value);
  }
  void OnRunMetadataChanged(run::RunMetadataUpdateReason r) override { add("metadata " + std::to_string(r)); }
  void OnStageCancelled(const StageInfo& i) override { add("cancelled " + i.Name); }

 private:
  void add(const std::string& l) {
    std::lock_guard lk(mu_);
    out->push_back(tag + l);
  }
  std::mutex mu_;
};

TEST(LoggingStageNotifier, StageLinesCarryPositionsOnlyForStageLists) {
  RecordingLog r;
  LoggingStageNotifier n(r.log);
  n.OnStageStart(StageInfo{"Deploying tools", 0, 0});
  n.OnStageStart(StageInfo{"Validating recipe parameters", 2, 3});
  n.OnStageCancelled(StageInfo{"Validating recipe parameters", 2, 3});
  n.OnStageEnd(StageInfo{"Validating recipe parameters", 2, 3}, errors::New("bad value"));
  n.OnStageEnd(StageInfo{"Deploying tools", 0, 0}, nullptr);
  // Neither this event nor the next one writes a line, which is why seven calls leave five
  // entries.
  n.OnStageProgress(StageInfo{"Deploying tools", 0, 0}, notifiers::StageProgress{});
  n.OnRunMetadataChanged(1);

  auto e = r.seen->All();
  ASSERT_EQ(e.size(), 5u);
  EXPECT_EQ(e[0].message, "Stage started");
  EXPECT_EQ(e[0].level, logging::Level::Info);
  // Comparing the whole field map also proves that stageNum and totalStagesCount are absent for a
  // count of 0.
  EXPECT_EQ(e[0].data, (logging::Fields{{"event", "stage_start"}, {"stageName", "Deploying tools"}}));
  EXPECT_EQ(e[1].data, (logging::Fields{{"event", "stage_start"},
                                        {"stageName", "Validating recipe parameters"},
                                        {"stageNum", 2},
                                        {"totalStagesCount", 3}}));
  EXPECT_EQ(e[2].message, "Stage interrupted by cancellation");
  EXPECT_EQ(e[2].level, logging::Level::Warn);
  EXPECT_EQ(e[2].data.at("event"), "stage_cancelled");
  EXPECT_EQ(e[3].message, "Stage failed");
  EXPECT_EQ(e[3].level, logging::Level::Error);
  EXPECT_EQ(e[3].data.at("error"), "bad value");
  EXPECT_EQ(e[3].data.at("event"), "stage_end");
  EXPECT_EQ(e[3].data.at("stageNum"), 2);
  EXPECT_EQ(e[4].message, "Stage completed successfully");
  EXPECT_EQ(e[4].level, logging::Level::Info);
  EXPECT_FALSE(e[4].data.contains("error"));
  EXPECT_FALSE(e[4].data.contains("stageNum"));
}

TEST(LoggingStageNotifier, CreatedRunNamesItsDirectory) {
  RecordingLog r;
  LoggingStageNotifier n(r.log);
  auto runs = run::RunCollection::NewRunCollectionWithSecondaryPaths("/srv/runs", {});
  ASSERT_TRUE(runs.ok());
  n.OnRunCreated(run::RunID{"abc123"}, *runs);
  auto e = r.seen->All();
  ASSERT_EQ(e.size(), 1u);
  // The expected path comes from the same collection, so the test does not depend on how run
  // directories are laid out.
  EXPECT_EQ(e[0].message, "New run created at '" + (*runs)->GetRunPath(run::RunID{"abc123"}) + "'");
  // The map holds run_id alone: unlike stage lines, this one has no "event" field.
  EXPECT_EQ(e[0].data, (logging::Fields{{"run_id", "abc123"}}));
}

TEST(CompositeStageNotifier, CallsEveryMemberInOrder) {
  auto a = std::make_shared<Lines>();
  auto b = std::make_shared<Lines>();
  a->tag = "a:";
  b->tag = "b:";
  // Both recorders now write to one vector, and the tags tell them apart. With separate vectors
  // the test could not see that a is called before b for each event.
  b->out = a->out;
  CompositeStageNotifier c({a, b});
  c.OnRunCreated(run::RunID{"r1"}, nullptr);
  c.OnStageStart(StageInfo{"s", 1, 1});
  c.OnStageProgress(StageInfo{"s", 1, 1}, notifiers::StageProgress{7});
  c.OnStageCancelled(StageInfo{"s", 1, 1});
  c.OnStageEnd(StageInfo{"s", 1, 1}, nullptr);
  c.OnRunMetadataChanged(1);
  EXPECT_THAT(*a->out, ElementsAre("a:created r1", "b:created r1", "a:start s", "b:start s", "a:progress s 7",
                                   "b:progress s 7", "a:cancelled s", "b:cancelled s", "a:end s <nil>",
                                   "b:end s <nil>", "a:metadata 1", "b:metadata 1"));

  // With no members the calls must simply return; there is nothing to compare afterwards.
  CompositeStageNotifier empty({});
  empty.OnStageStart(StageInfo{"s", 1, 1});
  empty.OnRunCreated(run::RunID{"r"}, nullptr);
  empty.OnStageEnd(StageInfo{"s", 1, 1}, errors::New("x"));
}

TEST(BackgroundTransferDetachableNotifier, BackgroundStageNeverPassesAndNothingPassesAfterDetach) {
  auto inner = std::make_shared<Lines>();
  BackgroundTransferDetachableNotifier w(inner);
  const StageInfo background{kBackgroundRetrievalStageName, 0, 0};
  // Shares its beginning with the background name, so it shows that the filter does not match on a
  // common prefix.
  const StageInfo required{"Retrieving recipe artifacts (required)", 0, 0};
  w.OnRunCreated(run::RunID{"r1"}, nullptr);
  w.OnStageStart(background);
  w.OnStageProgress(background, notifiers::StageProgress{10});
  w.OnStageCancelled(background);
  w.OnStageEnd(background, nullptr);
  w.OnStageStart(required);
  w.OnStageProgress(required, notifiers::StageProgress{5});
  w.OnRunMetadataChanged(1);
  // Placed between the start and the end of the required stage: the caller sees the start and
  // progress but not the end, as the expected lines show.
  w.Detach();
  w.OnStageEnd(required, nullptr);
  w.OnStageStart(background);
  w.OnRunCreated(run::RunID{"r2"}, nullptr);
  w.OnRunMetadataChanged(1);
  // A second Detach must neither fail nor let events through again.
  w.Detach();
  w.OnStageStart(required);
  EXPECT_THAT(*inner->out, ElementsAre("created r1", "start Retrieving recipe artifacts (required)",
                                       "progress Retrieving recipe artifacts (required) 5", "metadata 1"));
}

TEST(BackgroundTransferDetachableNotifier, DetachWaitsForTheEventInFlight) {
  auto inner = std::make_shared<Lines>();
  cmdsync::Signal release;
  // Closing release further down has to free the handler that waits on hold, so both must stand
  // for the same signal.
  inner->hold = release;
  BackgroundTransferDetachableNotifier w(inner);
  // This thread stops inside the recorder's handler while forward still holds the wrapper's mutex.
  std::thread event([&] { w.OnStageStart(StageInfo{"Running recipe", 3, 9}); });
  // Detach may only be tried once the handler has been entered. Otherwise it could take the mutex
  // first, and the event would be dropped instead of being in flight.
  ASSERT_TRUE(inner->entered.WaitFor(30s));
  std::atomic<bool> detached = false;
  std::thread detach([&] {
    w.Detach();
    detached = true;
  });
  // Gives the second thread time to reach the mutex. A slow machine cannot make the next check
  // fail, because Detach cannot return while the handler is held.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(detached.load());
  release.Close();
  event.join();
  detach.join();
  EXPECT_TRUE(detached.load());
  // The event that was under way when Detach was called is still delivered in full.
  EXPECT_THAT(*inner->out, ElementsAre("start Running recipe"));
}

}  // namespace
}  // namespace lumetra::recipe
