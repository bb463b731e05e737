/*
 * Drives the runner with scripted fake integrations and judges it by the errors it returns, the
 * calls noted in a journal, the log, and what was stored in the run. Tests of a single run put
 * RunToolIntegration on a second thread and wait for a known state before they move a fake clock
 * or close a signal. Tests of a batch go through preparation first and then the run. GoogleTest
 * builds a new fixture for each test, so a signal closed in one test does not affect the next.
 */
#include "quarv-engine/tool/runner.h"

#include <gtest/gtest.h>

#include "quarv-engine/logging/logx/logx.h"
#include "quarv-engine/testsupport/logrecorder.h"
#include "quarv-engine/tool/counters.h"
#include "quarv-engine/tool/test_fakes.h"

namespace lumetra::tool {
namespace {

using capabilities::CapabilityRequest;
using JSON = nlohmann::ordered_json;
using namespace testing;

// Has to match the watcher's log text to the letter, because LogCount compares whole messages.
constexpr const char* kFallbackWarning =
    "Tool termination timeout elapsed with tool still running; engine fallback stop requested";

// Holds what a run needs: registry, recorded run, signals and logger. The fakes made by Add share
// one journal and note their calls under the tool's name, so a test asks for counts such as
// "t.Stop".
class RunnerTest : public ::testing::Test {
 protected:
  RunnerTest() {
    logger_ = logging::Logger::Create(std::make_shared<logging::TextFormatter>(), logging::Level::Debug, nullptr);
    // The hook feeds the recorder that LogCount reads.
    logger_->AddHook(logs_);
  }
  std::shared_ptr<FakeFactory> Add(const std::string& name, const std::string& iface = "") {
    // A non-empty interface version selects the versioned fake, which is what the tests with a
    // capability request use.
    std::shared_ptr<FakeFactory> f = iface.empty() ? std::make_shared<FakeFactory>(name, journal_)
                                                   : std::make_shared<FakeVersionedFactory>(name, journal_, iface);
    // Set here so that a test with no interest in discovery gets through preparation; a test can
    // change it through the script.
    f->script->probe.Available = true;
    registry_.RegisterTool(f);
    return f;
  }
  IntegrationContext Ctx(const std::string& name, int index = 0) {
    IntegrationContext c;
    c.Name = name;
    c.Version = "1";
    c.InvocationIndex = index;
    c.OutputEntityDir = OutputEntityDir(name, index);
    // The runner takes its logger from the context, so without this its messages would not reach
    // logs_. Discovery is left unset, so preparation probes for it unless the test fills it in.
    c.Ctx = logx::WithLogger(Context::Background(), std::shared_ptr<const logging::Logger>(logger_));
    c.DefaultEngineLocality = run_.locality;
    return c;
  }
  // Prepares and runs; fails the test when preparation fails.
  std::vector<Error> PrepareAndRun(std::vector<IntegrationContext>& ctxs, const Clock* clock = nullptr) {
    auto prep = PrepareToolIntegrations(ctxs, registry_, cancel_);
    for (const auto& e : prep.Errors) EXPECT_EQ(e, nullptr) << TextOf(e);
    // Keeps one entry per context, so a test that goes on after the failed expectation can still
    // index the result.
    if (!prep.Prepared) return std::vector<Error>(ctxs.size(), errors::New("not prepared"));
    return RunAndReformatPreparedToolIntegrations(stop_, cancel_, *prep.Prepared, run_.Updater(), clock);
  }
  size_t LogCount(const std::string& msg) {
    size_t n = 0;
    for (const auto& e : logs_->All()) n += e.message == msg ? 1 : 0;
    return n;
  }
  static std::shared_ptr<CapabilityRequest> Request(std::vector<std::string> required,
                                                    std::vector<std::string> optional) {
    return std::make_shared<CapabilityRequest>(CapabilityRequest{std::move(required), std::move(optional)});
  }
  // A run stage that reports counter.cpu_cycles collected, held back.
  static std::function<void(IntegrationContext&)> StageCollected() {
    return [](IntegrationContext& ctx) {
      auto [value, err] = capabilities::ParseCPUCounterCapabilityValue(
          "counter.cpu_cycles", CyclesValue("collected", "", {"series.cycles"}), true);
      EXPECT_EQ(err, nullptr) << TextOf(err);
      // The callback can run long after this function has returned, when the outcome is settled,
      // so it captures the locality and the directory by value and does not refer to ctx.
      EXPECT_TRUE(StageCPUCounterOutcome(ctx, "counter.cpu_cycles", value,
                                         [locality = ctx.DefaultEngineLocality, entity = ctx.OutputEntityDir](
                                             const capabilities::CPUCounterCapabilityValue& v) -> Error {
                                           auto text = v.MarshalOutcome();
                                           if (!text.ok()) return text.error();
                                           return PublishJSONComponent(locality, entity, v.componentType,
                                                                       CapabilityOutcomePath("counter.cpu_cycles"), *text);
                                         }));
    };
  }
  std::vector<cdf::ToolUsed> ToolsUsed() { return run_.Manifest().ToolsUsed; }

  std::shared_ptr<logging::Logger> logger_;
  std::shared_ptr<testsupport::LogRecorder> logs_ = std::make_shared<testsupport::LogRecorder>();
  std::shared_ptr<Journal> journal_ = std::make_shared<Journal>();
  Registry registry_;
  RunFixture run_;
  cmdsync::Signal stop_, cancel_;
};

// ---- one run: stop, cancel and the fallback limits ----

TEST_F(RunnerTest, TimeoutWithoutCollectionFinishedStopsAfterGrace) {
  auto t = Add("t");
  // The run does not end by itself, so the watcher has to stop it.
  t->script->run_blocks = true;
  auto ctx = Ctx("t");
  // The integration is made directly, without preparation, so the journal shows the calls of this
  // one run and no probe or validation.
  auto integration = *registry_.FindTool("t", "1")->NewIntegration(ctx);
  FakeClock clock;
  Error result;
  std::thread runner([&] { result = RunToolIntegration(ctx.Ctx, stop_, cancel_, 5s, integration, clock); });
  // The watcher must have made its timer before time moves; otherwise the 15 s would count from a
  // later moment.
  ASSERT_TRUE(clock.WaitForTimers(1));
  // The 5 s timeout and the 10 s grace make 15 s: at 14,999 ms nothing has been stopped, and the
  // next millisecond brings the stop.
  clock.Advance(14999ms);
  EXPECT_FALSE(t->Last()->stopped.IsClosed());
  clock.Advance(1ms);
  runner.join();
  EXPECT_EQ(result, nullptr);
  EXPECT_EQ(journal_->Count("t.Stop"), 1u);
  EXPECT_EQ(LogCount(kFallbackWarning), 1u);
  // One stop is expected because the runtime was started once, by the run itself.
  EXPECT_EQ(journal_->Count("t.StopRuntime"), 1u);
}

TEST_F(RunnerTest, CollectionFinishedPostponesTheFallback) {
  auto t = Add("t");
  t->script->run_blocks = true;
  // With this signal on offer the watcher makes no timer at first, and the 5 s timeout plays no
  // part.
  t->script->reports_collection_finished = true;
  auto ctx = Ctx("t");
  auto integration = *registry_.FindTool("t", "1")->NewIntegration(ctx);
  FakeClock clock;
  Error result;
  std::thread runner([&] { result = RunToolIntegration(ctx.Ctx, stop_, cancel_, 5s, integration, clock); });
  ASSERT_TRUE(WaitUntil([&] { return t->Last()->run_started.IsClosed(); }));
  clock.Advance(60s);  // no timer runs before the report
  EXPECT_EQ(clock.TimersMade(), 0u);
  EXPECT_FALSE(t->Last()->stopped.IsClosed());
  // The grace counts from this report: 9,999 ms later the tool still runs, and 1 ms more stops it.
  t->Last()->ReportCollectionFinished();
  ASSERT_TRUE(clock.WaitForTimers(1));
  clock.Advance(9999ms);
  EXPECT_FALSE(t->Last()->stopped.IsClosed());
  clock.Advance(1ms);
  runner.join();
  EXPECT_EQ(journal_->Count("t.Stop"), 1u);
  // 60 s before the report and the 10 s grace give 70 s. A fallback counted from the start would
  // have come at 15 s.
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(clock.Elapsed()).count(), 70);
  // The stop after the grace takes the same branch as the one after a timeout, so it logs the same
  // warning.
  EXPECT_EQ(LogCount(kFallbackWarning), 1u);
}

// A tool whose run goes on after a stop (it spins, or ignores the stop) is
// ended: kToolFallbackStopWait after the fallback stop, kToolStopGrace after
// a stop the user asked for. A run that the stop ends is not ended again.
TEST_F(RunnerTest, ARunThatOutlivesItsStopIsEnded) {
  struct Case {
    const char* name;
    bool user_stop;
    bool stop_releases;
    std::chrono::milliseconds until_end;  // after the stop; 0: never ended
  };
  const Case cases[] = {
      {"fallback, stop ignored", false, false, kToolFallbackStopWait},
      {"user stop, stop ignored", true, false, kToolStopGrace},
      {"fallback, stop obeyed", false, true, 0ms},
  };
  // The journal and the registry are replaced for each case but the log recorder is not, so its
  // counts are compared as differences.
  size_t ended_logs = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    journal_ = std::make_shared<Journal>();
    registry_ = Registry();
    auto t = Add("t");
    t->script->run_blocks = true;
    t->script->stop_releases = c.stop_releases;
    auto ctx = Ctx("t");
    auto integration = *registry_.FindTool("t", "1")->NewIntegration(ctx);
    FakeClock clock;
    // Each case needs its own signal, since the fixture's stop_ would stay closed for the cases
    // after it.
    cmdsync::Signal stop;
    Error result;
    std::thread runner([&] { result = RunToolIntegration(ctx.Ctx, stop, cancel_, 5s, integration, clock); });
    ASSERT_TRUE(WaitUntil([&] { return t->Last()->run_started.IsClosed(); }));
    // The first timer is the fallback one, due 15 s after the start. It is awaited in the
    // user-stop case as well, where the count of two timers below depends on it.
    ASSERT_TRUE(clock.WaitForTimers(1));
    if (c.user_stop) {
      stop.Close();
    } else {
      clock.Advance(15s);
    }
    // Shows that the stop request reached the tool, whether or not the tool obeys it.
    ASSERT_TRUE(WaitUntil([&] { return t->Last()->stopped.IsClosed(); }));
    if (c.until_end > 0ms) {
      // The fallback timer and the one of the end.
      ASSERT_TRUE(WaitUntil([&] { return clock.TimersMade() == 2 && clock.RunningTimers() == 1; }));
      // After a fallback stop this is 1,999 ms and after a user stop 9,999 ms; the run may be
      // ended only with the last millisecond.
      clock.Advance(c.until_end - 1ms);
      EXPECT_EQ(journal_->Count("t.EndRun"), 0u);
      clock.Advance(1ms);
    }
    runner.join();
    EXPECT_EQ(journal_->Count("t.Stop"), 1u);
    // In the obeyed case Stop lets the run finish, and StopAndEnd then finds run_done closed and
    // does not call EndRun.
    EXPECT_EQ(journal_->Count("t.EndRun"), c.until_end > 0ms ? 1u : 0u);
    const size_t now = LogCount("Tool still running after its stop; ending it");
    EXPECT_EQ(now - ended_logs, c.until_end > 0ms ? 1u : 0u);
    ended_logs = now;
  }
}

TEST_F(RunnerTest, NoTimeoutMeansNoFallbackStop) {
  auto t = Add("t");
  t->script->run_blocks = true;
  auto ctx = Ctx("t");
  auto integration = *registry_.FindTool("t", "1")->NewIntegration(ctx);
  FakeClock clock;
  Error result;
  std::thread runner([&] { result = RunToolIntegration(ctx.Ctx, stop_, cancel_, 0s, integration, clock); });
  ASSERT_TRUE(WaitUntil([&] { return t->Last()->run_started.IsClosed(); }));
  // Even a thousand hours change nothing, because a zero timeout without a collection-finished
  // signal makes no timer at all.
  clock.Advance(std::chrono::hours(1000));
  EXPECT_EQ(clock.TimersMade(), 0u);
  EXPECT_FALSE(t->Last()->stopped.IsClosed());
  // The run's stop command still ends it.
  stop_.Close();
  runner.join();
  EXPECT_EQ(result, nullptr);
  EXPECT_EQ(LogCount("Stopping tool"), 1u);
  EXPECT_EQ(LogCount(kFallbackWarning), 0u);
}

TEST_F(RunnerTest, StopThenCancelCallsBothAndJoinsTheirErrors) {
  auto t = Add("t");
  t->script->run_blocks = true;
  t->script->stop_releases = false;  // the tool ignores Stop
  t->script->stop_err = errors::New("stop failed");
  t->script->cancel_err = errors::New("cancel failed");
  t->script->run_err = errors::New("run interrupted");
  auto ctx = Ctx("t");
  auto integration = *registry_.FindTool("t", "1")->NewIntegration(ctx);
  Error result;
  // No clock is passed, so the system clock applies and the 10 s wait after Stop is real. The test
  // relies on Cancel to end the run before EndRun would.
  std::thread runner([&] { result = RunToolIntegration(ctx.Ctx, stop_, cancel_, 0s, integration); });
  ASSERT_TRUE(WaitUntil([&] { return t->Last()->run_started.IsClosed(); }));
  stop_.Close();
  // The cancel has to wait for Stop. If it came first, the watcher would leave its loop without
  // calling Stop at all.
  ASSERT_TRUE(WaitUntil([&] { return t->Last()->stopped.IsClosed(); }));
  cancel_.Close();
  runner.join();
  EXPECT_EQ(journal_->Count("t.Stop"), 1u);
  EXPECT_EQ(journal_->Count("t.Cancel"), 1u);
  EXPECT_TRUE(errors::Is(result, errToolRunCancelled()));
  // Run's error first; the watcher's and the canceller's results follow in
  // the order they arrived.
  auto text = TextOf(result);
  EXPECT_EQ(text.rfind("run interrupted\n", 0), 0u) << text;
  // Stop's error and the canceller's pair may arrive in either order, so each part is looked for
  // separately.
  for (const char* part : {"\nstop failed", "\ntool run cancelled\ncancel failed"}) {
    EXPECT_NE(text.find(part), std::string::npos) << text;
  }
  // Together with the searches above, the total length shows that the text holds nothing else and
  // repeats nothing.
  EXPECT_EQ(text.size(), std::string("run interrupted\nstop failed\ntool run cancelled\ncancel failed").size());
  EXPECT_EQ(LogCount("Stopping tool"), 1u);
  EXPECT_EQ(LogCount("Cancelling tool"), 1u);
}

// Uses the real clock, unlike the tests that pass a FakeClock, so the delay of the timer that
// fires is kept to 1 ms.
TEST(SystemClockTimer, FiresOnceDueAndNeverAfterStop) {
  auto fired = SystemClock().NewTimer(1ms);
  fired->Fired().Wait();  // closes by itself
  EXPECT_TRUE(fired->Fired().IsClosed());
  auto stopped = SystemClock().NewTimer(std::chrono::hours(1));
  stopped->Stop();  // returns at once although the hour has not passed
  // A second Stop has to be harmless: the watcher stops its timer before StopAndEnd and once more
  // after leaving its loop.
  stopped->Stop();
  EXPECT_FALSE(stopped->Fired().IsClosed());
}

TEST(DrainErrChan, KeepsArrivalOrderAndSkipsAbsent) {
  Error a = errors::New("a"), b = errors::New("b");
  EXPECT_EQ(drainErrChan(nullptr, {}), nullptr);
  // Compared with the error itself and not with its text, so a single error must come back without
  // being wrapped in a join.
  EXPECT_EQ(drainErrChan(nullptr, {nullptr, a}), a);
  EXPECT_EQ(drainErrChan(a, {nullptr}), a);
  EXPECT_EQ(TextOf(drainErrChan(a, {nullptr, b})), "a\nb");
  EXPECT_EQ(TextOf(drainErrChan(nullptr, {b, a})), "b\na");
}

// ---- preparing and running a call ----

TEST_F(RunnerTest, CancelBeforeTheCallRunsNothing) {
  Add("a");
  Add("b");
  std::vector<IntegrationContext> ctxs{Ctx("a"), Ctx("b")};
  auto prep = PrepareToolIntegrations(ctxs, registry_, cancel_);
  ASSERT_TRUE(prep.Prepared.has_value());
  // The cancel falls between preparation and run, so RunToolIntegration returns at its first check
  // for both tools, before it starts a runtime.
  cancel_.Close();
  auto errs = RunAndReformatPreparedToolIntegrations(stop_, cancel_, *prep.Prepared, run_.Updater());
  ASSERT_EQ(errs.size(), 2u);
  for (const auto& e : errs) {
    EXPECT_TRUE(errors::Is(e, errToolRunCancelled())) << TextOf(e);
    EXPECT_NE(TextOf(e).find("tool run cancelled"), std::string::npos);
  }
  // One sum covers both tools, since counts cannot be negative and zero in total means zero for
  // each.
  EXPECT_EQ(journal_->Count("a.Run") + journal_->Count("b.Run"), 0u);
  EXPECT_EQ(journal_->Count("a.Reformat") + journal_->Count("b.Reformat"), 0u);
  EXPECT_TRUE(ToolsUsed().empty());
}

TEST_F(RunnerTest, SuccessfulRunsAreRecordedReformattedAndStoppedInReverse) {
  Add("a");
  Add("b");
  Add("c");
  // The index 3 on the second entry tells the invocation index apart from its position in the
  // list, which is 1.
  std::vector<IntegrationContext> ctxs{Ctx("a"), Ctx("b", 3), Ctx("c")};
  auto errs = PrepareAndRun(ctxs);
  for (const auto& e : errs) EXPECT_EQ(e, nullptr) << TextOf(e);
  auto used = ToolsUsed();
  // Entries are added after all runs have ended, in request order, so they can be checked by
  // position although the tools ran at the same time.
  ASSERT_EQ(used.size(), 3u);
  EXPECT_EQ(used[0].Tool, "a");
  EXPECT_EQ(used[1].Tool, "b");
  EXPECT_EQ(used[1].Version, "1");
  EXPECT_EQ(used[1].Invocation, 3);
  // The reformat runtimes stop last-started first, after every reformat ended.
  auto events = journal_->Events();
  // Collects what follows the last reformat. Only the stops of the reformat runtimes can appear
  // there, because those of the probe, the validation and the run came earlier.
  std::vector<std::string> tail;
  size_t last_reformat = 0;
  for (size_t i = 0; i < events.size(); ++i) {
    if (events[i].find(".Reformat") != std::string::npos) last_reformat = i;
  }
  for (size_t i = last_reformat + 1; i < events.size(); ++i) tail.push_back(events[i]);
  EXPECT_EQ(tail, (std::vector<std::string>{"c.StopRuntime", "b.StopRuntime", "a.StopRuntime"}));
  for (const char* n : {"a", "b", "c"}) {
    // The probe for the missing discovery, validation, run and reformat each
    // start and stop a runtime; the probe's on an instance of its own.
    EXPECT_EQ(journal_->Count(std::string(n) + ".StartRuntime"), 4u) << n;
    EXPECT_EQ(journal_->Count(std::string(n) + ".StopRuntime"), 4u) << n;
    EXPECT_EQ(journal_->Count(std::string(n) + ".Run"), 1u) << n;
    EXPECT_EQ(journal_->Count(std::string(n) + ".Reformat"), 1u) << n;
  }
}

TEST_F(RunnerTest, FailedRunIsNotRecordedNorReformattedAndSettlesOutcomes) {
  auto t = Add("t", "1.0");
  t->script->probe.Capabilities["counter.cpu_cycles"] = ToValue(CyclesValue("available"));
  // The outcome is staged while the tool runs and the run then fails, so settling has to store it
  // as incomplete and not as collected.
  t->script->during_run = StageCollected();
  t->script->run_err = errors::New("tool crashed");
  auto u = Add("u");
  u->script->run_err = errors::New("also crashed");
  std::vector<IntegrationContext> ctxs{Ctx("t"), Ctx("u")};
  // Only the first tool gets a request. The second has no outcome set and has to come through the
  // settling with its own error unchanged.
  ctxs[0].CapabilityRequest = Request({"counter.cpu_cycles"}, {});
  auto errs = PrepareAndRun(ctxs);
  EXPECT_EQ(TextOf(errs[0]), "tool crashed");
  EXPECT_EQ(TextOf(errs[1]), "also crashed");
  EXPECT_EQ(journal_->Count("t.Reformat") + journal_->Count("u.Reformat"), 0u);
  // Tool u proves the point here: t has a capability request, so this code would not list it even
  // after a success.
  EXPECT_TRUE(ToolsUsed().empty());
  auto stored = JSON::parse(run_.Read("tool/t/0/capabilities/counter.cpu_cycles.json"));
  EXPECT_EQ(stored["state"], "incomplete");
  EXPECT_EQ(stored["payload"]["reason"], "record_failed");
  // The bindings staged during the run are kept in the incomplete outcome.
  EXPECT_EQ(stored["payload"]["bindings"][0]["seriesCapabilityId"], "series.cycles");
  // The stored file has to be known to the manifest as well as exist on disk.
  EXPECT_TRUE(run_.Entry("tool/t/0/capabilities/counter.cpu_cycles.json").has_value());
}

TEST_F(RunnerTest, CancelledRunDiscardsStagedOutcomes) {
  auto t = Add("t", "1.0");
  t->script->probe.Capabilities["counter.cpu_cycles"] = ToValue(CyclesValue("available"));
  t->script->during_run = StageCollected();
  // Keeps the run going until the cancel reaches it.
  t->script->run_blocks = true;
  std::vector<IntegrationContext> ctxs{Ctx("t")};
  ctxs[0].CapabilityRequest = Request({"counter.cpu_cycles"}, {});
  auto prep = PrepareToolIntegrations(ctxs, registry_, cancel_);
  ASSERT_TRUE(prep.Prepared.has_value());
  std::thread canceller([&] {
    // Preparation is over, so the last integration made is the one being run and not the probe's.
    EXPECT_TRUE(WaitUntil([&] { return t->Last() && t->Last()->run_started.IsClosed(); }));
    cancel_.Close();
  });
  auto errs = RunAndReformatPreparedToolIntegrations(stop_, cancel_, *prep.Prepared, run_.Updater());
  canceller.join();
  EXPECT_TRUE(errors::Is(errs[0], errToolRunCancelled()));
  // The canceller has already put the marker in the error, and settling then sees the closed
  // signal. The text shows that the marker is not added a second time.
  EXPECT_EQ(TextOf(errs[0]), "tool run cancelled");
  // A cancel leaves no outcome file at all, whereas a failed run leaves an incomplete one.
  EXPECT_FALSE(run_.Exists("tool/t/0/capabilities/counter.cpu_cycles.json"));
  EXPECT_EQ(journal_->Count("t.Reformat"), 0u);
}

TEST_F(RunnerTest, CollectedOutcomeIsStoredAfterReformat) {
  auto t = Add("t", "1.0");
  t->script->probe.Capabilities["counter.cpu_cycles"] = ToValue(CyclesValue("available"));
  // The outcome is only held back during the run, so the file checked below appears because the
  // settling after the reformat published it.
  t->script->during_run = StageCollected();
  std::vector<IntegrationContext> ctxs{Ctx("t")};
  ctxs[0].CapabilityRequest = Request({"counter.cpu_cycles"}, {});
  auto errs = PrepareAndRun(ctxs);
  EXPECT_EQ(errs[0], nullptr) << TextOf(errs[0]);
  // Compared as exact text, so the order of the keys and the final newline count as well.
  EXPECT_EQ(run_.Read("tool/t/0/capabilities/counter.cpu_cycles.json"),
            "{\"payload\":{\"bindings\":[{\"seriesCapabilityId\":\"series.cycles\"}],\"title\":\"CPU Cycles\","
            "\"units\":\"cycles\"},\"state\":\"collected\"}\n");
  // Invocations with a request were entered by the recipe job, not here.
  EXPECT_TRUE(ToolsUsed().empty());
}

TEST_F(RunnerTest, IntegrationWithACopyOfItsContextStagesIntoTheRunsSet) {
  // Made before the run, the copy still reaches the outcome set of the run;
  // outcomes staged by an earlier run of the same invocation are gone.
  auto t = Add("t", "1.0");
  t->script->probe.Capabilities["counter.cpu_cycles"] = ToValue(CyclesValue("available"));
  // With a copy, staging reaches the run's set only through the shared counterOutcomes pointer. A
  // new set made when the run starts would leave the outcome in one that the runner does not read.
  t->script->copies_context = true;
  t->script->during_run = StageCollected();
  std::vector<IntegrationContext> ctxs{Ctx("t")};
  ctxs[0].CapabilityRequest = Request({"counter.cpu_cycles"}, {});
  auto prep = PrepareToolIntegrations(ctxs, registry_, cancel_);
  ASSERT_TRUE(prep.Prepared.has_value());
  // Preparation has to create the set before the integration, or the copy would hold a null
  // pointer.
  ASSERT_NE(ctxs[0].counterOutcomes, nullptr);
  auto [stale, err] = capabilities::ParseCPUCounterCapabilityValue(
      "counter.cpu_cycles", CyclesValue("collected", "", {"stale.series"}), true);
  ASSERT_EQ(err, nullptr);
  // This callback returns an error, so a stale outcome that survived the clearing would show up in
  // the result of the run.
  StageCPUCounterOutcome(ctxs[0], "stale.outcome", stale, [](const auto&) { return errors::New("stale outcome stored"); });
  auto errs = RunAndReformatPreparedToolIntegrations(stop_, cancel_, *prep.Prepared, run_.Updater());
  EXPECT_EQ(errs[0], nullptr) << TextOf(errs[0]);
  EXPECT_EQ(run_.Read("tool/t/0/capabilities/counter.cpu_cycles.json"),
            "{\"payload\":{\"bindings\":[{\"seriesCapabilityId\":\"series.cycles\"}],\"title\":\"CPU Cycles\","
            "\"units\":\"cycles\"},\"state\":\"collected\"}\n");
}

TEST_F(RunnerTest, SuccessfulRunWithoutOutcomeFailsValidation) {
  auto t = Add("t", "1.0");
  t->script->probe.Capabilities["counter.cpu_cycles"] = ToValue(CyclesValue("available"));
  // The script stages no outcome, and both the run and the reformat succeed, so the error can come
  // only from the check at the end.
  std::vector<IntegrationContext> ctxs{Ctx("t")};
  ctxs[0].CapabilityRequest = Request({"counter.cpu_cycles"}, {});
  auto errs = PrepareAndRun(ctxs);
  EXPECT_EQ(TextOf(errs[0]),
            "engine.tool.COUNTER_COLLECTION_INVALID: successful tool invocation omitted final outcome for counter.cpu_cycles");
  // The reformat did take place, which shows that the check for omitted outcomes comes after it.
  EXPECT_EQ(journal_->Count("t.Reformat"), 1u);
}

TEST_F(RunnerTest, FailedReformatMarksOutcomesReformatFailed) {
  auto t = Add("t", "1.0");
  t->script->probe.Capabilities["counter.cpu_cycles"] = ToValue(CyclesValue("available"));
  t->script->during_run = StageCollected();
  // The run itself succeeds and leaves its outcome staged, so the failure is met in the reformat
  // step.
  t->script->reformat_err = errors::New("bad output");
  std::vector<IntegrationContext> ctxs{Ctx("t")};
  ctxs[0].CapabilityRequest = Request({"counter.cpu_cycles"}, {});
  auto errs = PrepareAndRun(ctxs);
  EXPECT_EQ(TextOf(errs[0]), "bad output");
  auto stored = JSON::parse(run_.Read("tool/t/0/capabilities/counter.cpu_cycles.json"));
  // The same staged outcome would get "record_failed" after a failed run; the reason names the
  // step that failed.
  EXPECT_EQ(stored["payload"]["reason"], "reformat_failed");
}

TEST_F(RunnerTest, RuntimeFailingToStartForReformat) {
  auto t = Add("t");
  std::vector<IntegrationContext> ctxs{Ctx("t")};
  auto prep = PrepareToolIntegrations(ctxs, registry_, cancel_);
  ASSERT_TRUE(prep.Prepared.has_value());
  // The lambda holds a raw pointer because it is stored in the script it points to: a shared
  // pointer there would form a cycle and keep the script alive for good.
  t->script->during_run = [s = t->script.get()](IntegrationContext&) { s->start_err = errors::New("no loop"); };
  // The run itself starts its runtime before Run, so it succeeds; reformat's start fails.
  auto errs = RunAndReformatPreparedToolIntegrations(stop_, cancel_, *prep.Prepared, run_.Updater());
  EXPECT_EQ(TextOf(errs[0]), "failed to start tool runtime: no loop");
  EXPECT_EQ(journal_->Count("t.Reformat"), 0u);
  // The manifest entry is written before the reformat runtime starts, so it stays although the
  // invocation ends with an error.
  ASSERT_EQ(ToolsUsed().size(), 1u);  // the run succeeded
}

TEST_F(RunnerTest, OneFailedPreparationRunsNothing) {
  Add("a");
  auto b = Add("b");
  // An error advice fails its own entry after the integrations have been built. The neighbours
  // keep null errors, yet the batch as a whole yields nothing to run.
  b->script->advice = {{"error", "engine.tool.REQUIRED_CAPABILITY_UNAVAILABLE", {{"capability", "x"}}, ""}};
  Add("c");
  std::vector<IntegrationContext> ctxs{Ctx("a"), Ctx("b"), Ctx("c")};
  auto prep = PrepareToolIntegrations(ctxs, registry_, cancel_);
  EXPECT_FALSE(prep.Prepared.has_value());
  EXPECT_EQ(prep.Errors[0], nullptr);
  EXPECT_EQ(CodeOf(prep.Errors[1]), "engine.tool.REQUIRED_CAPABILITY_UNAVAILABLE");
  EXPECT_EQ(prep.Errors[2], nullptr);
  for (const char* n : {"a.Run", "b.Run", "c.Run"}) EXPECT_EQ(journal_->Count(n), 0u);
}

TEST_F(RunnerTest, FailedConstructionFailsOnlyItsEntry) {
  Add("a");
  auto b = Add("b");
  b->construct_err = errors::New("bad binding");
  std::vector<IntegrationContext> ctxs{Ctx("a"), Ctx("b")};
  // With the discovery given, no probe builds an integration, so the scripted error is met when
  // the invocation's own integration is made.
  ctxs[0].Discovery = std::make_shared<ProbeResult>();
  ctxs[1].Discovery = std::make_shared<ProbeResult>();
  auto prep = PrepareToolIntegrations(ctxs, registry_, cancel_);
  EXPECT_FALSE(prep.Prepared.has_value());
  EXPECT_EQ(prep.Errors[0], nullptr);
  EXPECT_EQ(TextOf(prep.Errors[1]), "failed to create tool integration for b: bad binding");
  // The integration for a could be built, but validation does not begin when any construction has
  // failed.
  EXPECT_EQ(journal_->Count("a.Validate"), 0u);
}

// A run whose manifest cannot be written.
class BrokenWriter final : public run::RunWriter {
 public:
  // Succeeds, so that the failure under test comes from writing the manifest alone.
  Error WriteEntityDirs(const run::RunBuilder&) override { return nullptr; }
  Error WriteManifest(const run::RunBuilder&) override { return errors::New("disk full"); }
};

TEST_F(RunnerTest, ManifestFailureFailsTheEntryBeforeReformat) {
  Add("a");
  std::vector<IntegrationContext> ctxs{Ctx("a")};
  auto prep = PrepareToolIntegrations(ctxs, registry_, cancel_);
  ASSERT_TRUE(prep.Prepared.has_value());
  // Has a builder of its own, so the failing update leaves the fixture's manifest alone.
  run::RunManifestUpdater broken(std::make_shared<run::RunBuilder>(), std::make_shared<BrokenWriter>());
  auto errs = RunAndReformatPreparedToolIntegrations(stop_, cancel_, *prep.Prepared, &broken);
  EXPECT_EQ(TextOf(errs[0]), "failed to write manifest: disk full");
  // The tool did run; only the recording failed, and that is enough to skip the reformat.
  EXPECT_EQ(journal_->Count("a.Run"), 1u);
  EXPECT_EQ(journal_->Count("a.Reformat"), 0u);
}

TEST_F(RunnerTest, UnknownToolFailsOnlyItsEntry) {
  Add("a");
  Add("c");
  std::vector<IntegrationContext> ctxs{Ctx("a"), Ctx("x"), Ctx("c")};
  // Discovery is given for all three entries, so no probe calls an integration and the journal can
  // be expected to stay empty.
  ctxs[0].Discovery = std::make_shared<ProbeResult>();
  ctxs[2].Discovery = std::make_shared<ProbeResult>();
  ctxs[1].Discovery = std::make_shared<ProbeResult>();
  auto prep = PrepareToolIntegrations(ctxs, registry_, cancel_);
  EXPECT_FALSE(prep.Prepared.has_value());
  EXPECT_EQ(prep.Errors[0], nullptr);
  EXPECT_EQ(TextOf(prep.Errors[1]), "tool x not found in tool registry");
  EXPECT_EQ(prep.Errors[2], nullptr);
  // Not even a and c were validated, since the unknown tool ends preparation before that step.
  EXPECT_TRUE(journal_->Events().empty());
}

TEST_F(RunnerTest, MissingDiscoveryIsProbedWithAThrowAwayIntegration) {
  auto t = Add("t");
  t->script->probe.Capabilities["x"] = scriptutils::Value("y");
  std::vector<IntegrationContext> ctxs{Ctx("t")};
  auto prep = PrepareToolIntegrations(ctxs, registry_, cancel_);
  ASSERT_TRUE(prep.Prepared.has_value());
  // The result of the probe is put into the caller's own context, because preparation updates the
  // list in place.
  ASSERT_TRUE(ctxs[0].Discovery);
  EXPECT_TRUE(ctxs[0].Discovery->Available);
  EXPECT_EQ(ctxs[0].Discovery->Capabilities.at("x"), scriptutils::Value("y"));
  auto made = t->Made();
  ASSERT_EQ(made.size(), 2u);  // one for the probe, one for the invocation
  // The integration to be run is the second one made; the probe's instance is not used again.
  EXPECT_EQ(prep.Prepared->integrations[0], std::static_pointer_cast<ToolIntegration>(made[1]));
  // A failed probe is the entry's error.
  t->script->probe_err = errors::New("probe failed");
  // A new context is needed, since ctxs[0] now holds a discovery and would not be probed again.
  std::vector<IntegrationContext> again{Ctx("t")};
  auto failed = PrepareToolIntegrations(again, registry_, cancel_);
  EXPECT_FALSE(failed.Prepared.has_value());
  EXPECT_EQ(TextOf(failed.Errors[0]), "probe failed");
}

TEST_F(RunnerTest, UnavailableDiscoveryWithOnlyWarnings) {
  auto t = Add("t", "1.0");
  t->script->probe.Available = false;
  t->script->probe.Advice = {{"warning", "engine.tool.OPTIONAL_CAPABILITY_UNAVAILABLE", {{"capability", "c1"}}, ""}};
  std::vector<IntegrationContext> ctxs{Ctx("t")};
  ctxs[0].Discovery = std::make_shared<ProbeResult>(t->script->probe);
  auto errs = PrepareAndRun(ctxs);
  // Without a capability request an unavailable tool is no error: its warning is written and the
  // run goes ahead.
  EXPECT_EQ(errs[0], nullptr) << TextOf(errs[0]);
  EXPECT_EQ(journal_->Count("t.Run"), 1u);
  auto msgs = run_.engine->Messages();
  ASSERT_EQ(msgs.size(), 1u);
  // The advice says "warning", which is passed on to the engine as "warn".
  EXPECT_EQ(msgs[0].level, "warn");
  EXPECT_NE(msgs[0].text.find("Optional tool capability c1 is unavailable"), std::string::npos) << msgs[0].text;

  std::vector<IntegrationContext> with_request{Ctx("t", 1)};
  with_request[0].Discovery = std::make_shared<ProbeResult>(t->script->probe);
  // The same discovery now fails preparation, although the capability is merely optional, because
  // collecting counters needs a tool that is ready.
  with_request[0].CapabilityRequest = Request({}, {"counter.cpu_cycles"});
  auto prep = PrepareToolIntegrations(with_request, registry_, cancel_);
  EXPECT_FALSE(prep.Prepared.has_value());
  EXPECT_EQ(TextOf(prep.Errors[0]), "engine.tool.COUNTER_COLLECTION_INVALID: tool t is not ready");
}

TEST_F(RunnerTest, OptionalUnavailableCapabilityWarnsAndRuns) {
  auto t = Add("t", "1.0");
  t->script->probe.Capabilities["counter.cpu_cycles"] = ToValue(CyclesValue("unavailable", "not_supported"));
  // The run itself reports the capability as unavailable, which gives it a final outcome, so the
  // check after the reformat passes.
  t->script->during_run = [](IntegrationContext& ctx) {
    auto [value, err] = capabilities::ParseCPUCounterCapabilityValue(
        "counter.cpu_cycles", CyclesValue("unavailable", "not_supported"), true);
    EXPECT_EQ(err, nullptr);
    RecordCPUCounterOutcome(ctx, "counter.cpu_cycles", value);
  };
  std::vector<IntegrationContext> ctxs{Ctx("t")};
  ctxs[0].CapabilityRequest = Request({}, {"counter.cpu_cycles"});
  auto errs = PrepareAndRun(ctxs);
  EXPECT_EQ(errs[0], nullptr) << TextOf(errs[0]);
  auto msgs = run_.engine->Messages();
  // Exactly one warning, although discovery and validation both take place during preparation.
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0].level, "warn");
  EXPECT_NE(msgs[0].text.find("counter.cpu_cycles"), std::string::npos);

  // Required, the same discovery fails preparation.
  std::vector<IntegrationContext> required{Ctx("t", 1)};
  required[0].CapabilityRequest = Request({"counter.cpu_cycles"}, {});
  auto prep = PrepareToolIntegrations(required, registry_, cancel_);
  EXPECT_FALSE(prep.Prepared.has_value());
  EXPECT_EQ(CodeOf(prep.Errors[0]), "engine.tool.REQUIRED_CAPABILITY_UNAVAILABLE");
  // The metadata names the capability concerned, so a caller need not search the text for it.
  EXPECT_EQ(message::IsMessage(prep.Errors[0])->GetMetadata().at("capability"), "counter.cpu_cycles");
}

// ---- advice ----

TEST_F(RunnerTest, AdviceIsWrittenUntilTheFirstError) {
  // An error between two warnings shows both sides of the rule: the first warning is written and
  // the third entry is not.
  std::vector<ProbeAdvice> advice{
      {"warning", "engine.tool.OPTIONAL_CAPABILITY_UNAVAILABLE", {{"capability", "first"}}, ""},
      {"error", "engine.tool.REQUIRED_CAPABILITY_UNAVAILABLE", {{"capability", "second"}}, "driver missing"},
      {"warning", "engine.tool.OPTIONAL_CAPABILITY_UNAVAILABLE", {{"capability", "third"}}, ""},
  };
  Error err = handleToolAdvice(run_.engine, advice);
  EXPECT_EQ(CodeOf(err), "engine.tool.REQUIRED_CAPABILITY_UNAVAILABLE");
  EXPECT_EQ(message::IsMessage(err)->GetMetadata().at("capability"), "second");
  // The cause given in the advice follows the message code in the error text.
  EXPECT_EQ(TextOf(err), "engine.tool.REQUIRED_CAPABILITY_UNAVAILABLE: driver missing");
  auto msgs = run_.engine->Messages();
  // The error itself is not written to the user here; it is returned to the caller.
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0].level, "warn");
  // The full text shows that the capability's name from the metadata was filled in.
  EXPECT_EQ(msgs[0].text,
            "Optional tool capability first is unavailable; collection can continue without it. The tool cannot provide "
            "an optional capability requested by this Recipe on the current Target. Continue without this capability, "
            "or use a Target that supports it if you need its data.");
}

TEST_F(RunnerTest, AdviceWithUnusableCodes) {
  // Other levels pass as given; unknown keys are written with the lookup-failure text.
  ASSERT_EQ(handleToolAdvice(run_.engine, {{"info", "no.such.KEY", {}, ""}, {"info", "nodots", {}, ""}}), nullptr);
  auto msgs = run_.engine->Messages();
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[0].level, "info");
  auto failed = message::LookupFailedEntry();
  // "no.such.KEY" has the form of a code, so a message is made and the text can name the code.
  // "nodots" gives no message at all and is shown as nil.
  EXPECT_EQ(msgs[0].text, failed.Interpolate({{"code", "no.such.KEY"}}).Text());
  EXPECT_EQ(msgs[1].text, failed.Interpolate({{"code", "nil"}}).Text());
  EXPECT_NE(msgs[0].text, msgs[1].text);
  // An error advice that names no catalogue message still fails the invocation.
  Error err = handleToolAdvice(run_.engine, {{"error", "nodots", {}, ""}});
  EXPECT_EQ(CodeOf(err), "common.UNKNOWN_ERROR");
  // The unusable code is quoted in the text, so the faulty advice can be found.
  EXPECT_EQ(TextOf(err), "common.UNKNOWN_ERROR: tool advice has no valid message code: \"nodots\"");
}

// ---- settling after a run ----

TEST_F(RunnerTest, FinishCapabilityFailure) {
  auto ctx = Ctx("t");
  EXPECT_EQ(finishCapabilityFailure(ctx, cancel_, nullptr, "record_failed"), nullptr);
  Error boom = errors::New("boom");
  // The context has no outcome set, so nothing is left to store, and the error has to come back as
  // the same value and not joined with another.
  EXPECT_EQ(finishCapabilityFailure(ctx, cancel_, boom, "record_failed"), boom);
  // A cancellation error counts as cancelled even with the signal open.
  Error c = finishCapabilityFailure(ctx, cancel_, errors::Canceled(), "record_failed");
  // The original error comes first and the marker after it, since errors::Canceled is not the
  // runner's own value.
  EXPECT_EQ(TextOf(c), "context canceled\ntool run cancelled");
  // The marker is already there and the context is still live, so one part remains and is returned
  // unwrapped.
  EXPECT_EQ(finishCapabilityFailure(ctx, cancel_, errToolRunCancelled(), "record_failed"), errToolRunCancelled());
  // An ended context adds its own error.
  auto [ended, cancel_ctx] = Context::WithCancel(ctx.Ctx);
  cancel_ctx();
  ctx.Ctx = ended;
  // Neither the error nor the cancel signal tells of a cancellation here; the ended context alone
  // is enough, and its error follows the marker.
  EXPECT_EQ(TextOf(finishCapabilityFailure(ctx, cancel_, nullptr, "record_failed")),
            "tool run cancelled\ncontext canceled");
}

}  // namespace
}  // namespace lumetra::tool
