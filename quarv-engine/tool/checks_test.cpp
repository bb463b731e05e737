#include "quarv-engine/tool/checks.h"

#include <gtest/gtest.h>

#include <optional>

#include "quarv-engine/tool/counters.h"
#include "quarv-engine/tool/test_fakes.h"

namespace lumetra::tool {
namespace {

using JSON = nlohmann::ordered_json;
using namespace testing;

// Closes the signals it was armed with when the task that armed them ends,
// after everything that task did: a check's worker task delivers its report
// as its very last step, so its end is an event that comes after the report.
class TaskEndNotice {
 public:
  static void Arm(const cmdsync::Signal& s) {
    thread_local TaskEndNotice notice;
    notice.signals_.push_back(s);
  }
  ~TaskEndNotice() {
    for (const auto& s : signals_) s.Close();
  }

 private:
  std::vector<cmdsync::Signal> signals_;
};

class ChecksTest : public ::testing::Test {
 protected:
  std::shared_ptr<FakeFactory> Add(const std::string& name, const std::string& iface = "") {
    std::shared_ptr<FakeFactory> f = iface.empty() ? std::make_shared<FakeFactory>(name, journal_)
                                                   : std::make_shared<FakeVersionedFactory>(name, journal_, iface);
    registry_.RegisterTool(f);
    return f;
  }
  IntegrationContext Ctx(const std::string& name) {
    IntegrationContext c;
    c.Name = name;
    c.Version = "1";
    return c;
  }
  // Cancels the checks once the integration `name` has begun its probe.
  std::thread CancelOnceProbing(const std::string& name) {
    return std::thread([this, name] {
      EXPECT_TRUE(WaitUntil([&] { return journal_->Count(name + ".Probe") == 1; }));
      cancel_.Close();
    });
  }
  std::shared_ptr<Journal> journal_ = std::make_shared<Journal>();
  Registry registry_;
  cmdsync::Signal cancel_;
};

TEST_F(ChecksTest, UnknownToolInTheMiddleChecksNothing) {
  Add("a");
  Add("c");
  std::vector<IntegrationContext> ctxs{Ctx("a"), Ctx("b"), Ctx("c")};
  for (auto* check : {&ProbeToolDiscovery, &ValidateTools}) {
    auto r = (*check)(ctxs, registry_, cancel_);
    ASSERT_EQ(r.Errors.size(), 3u);
    EXPECT_EQ(r.Errors[0], nullptr);
    EXPECT_EQ(TextOf(r.Errors[1]), "tool b not found in tool registry");
    EXPECT_EQ(r.Errors[2], nullptr);
    for (const auto& res : r.Results) EXPECT_EQ(res, ProbeResult{});
  }
  EXPECT_TRUE(journal_->Events().empty());
}

TEST_F(ChecksTest, BadRequestStopsBeforeConstruction) {
  auto a = Add("a", "1.0");
  std::vector<IntegrationContext> ctxs{Ctx("a"), Ctx("a")};
  ctxs[1].CapabilityRequest = std::make_shared<capabilities::CapabilityRequest>(
      capabilities::CapabilityRequest{{}, {"nativecounter.cpu_pmu.11"}});
  auto r = ProbeToolDiscovery(ctxs, registry_, cancel_);
  EXPECT_EQ(r.Errors[0], nullptr);
  EXPECT_EQ(CodeOf(r.Errors[1]), kCounterCollectionInvalidCode);
  EXPECT_TRUE(a->Made().empty());
}

TEST_F(ChecksTest, CancelFiredBeforeStartsNothing) {
  Add("a");
  Add("b");
  cancel_.Close();
  std::vector<IntegrationContext> ctxs{Ctx("a"), Ctx("b")};
  auto r = ProbeToolDiscovery(ctxs, registry_, cancel_);
  for (const auto& e : r.Errors) {
    EXPECT_EQ(e, errors::Canceled());
    EXPECT_EQ(TextOf(e), "context canceled");
  }
  EXPECT_EQ(journal_->Count("a.StartRuntime") + journal_->Count("b.StartRuntime"), 0u);
  // A context that has ended reports its own error.
  cmdsync::Signal open;
  auto [ctx, cancel_ctx] = Context::WithCancel(Context::Background());
  cancel_ctx();
  std::vector<IntegrationContext> ended{Ctx("a")};
  ended[0].Ctx = ctx;
  auto r2 = ProbeToolDiscovery(ended, registry_, open);
  EXPECT_EQ(TextOf(r2.Errors[0]), "context canceled");
  EXPECT_EQ(journal_->Count("a.StartRuntime"), 0u);
}

TEST_F(ChecksTest, CancelDuringACheckCancelsTheIntegration) {
  auto a = Add("a");
  a->script->check_blocks = true;
  std::vector<IntegrationContext> ctxs{Ctx("a")};
  std::thread canceller = CancelOnceProbing("a");
  auto r = ProbeToolDiscovery(ctxs, registry_, cancel_);
  canceller.join();
  // The check that was still running is cancelled; its runtime was stopped.
  EXPECT_EQ(TextOf(r.Errors[0]), "context canceled");
  EXPECT_EQ(journal_->Count("a.Cancel"), 1u);
  EXPECT_EQ(journal_->Count("a.StopRuntime"), 1u);
}

TEST_F(ChecksTest, RuntimeOutlivesACancelThatEndsTheCheck) {
  // The cancelled check ends while Cancel is still at work (as a tool script
  // does that sees the cancellation and returns): Cancel may still need the
  // runtime, so the runtime is stopped only once Cancel has returned.
  auto a = Add("a");
  a->script->check_blocks = true;
  cmdsync::Signal worker_ended;
  a->script->during_check = [worker_ended] { TaskEndNotice::Arm(worker_ended); };
  std::optional<size_t> stops_during_cancel;
  a->script->during_cancel = [&] {
    EXPECT_TRUE(worker_ended.WaitFor(60s));
    stops_during_cancel = journal_->Count("a.StopRuntime");
  };
  std::vector<IntegrationContext> ctxs{Ctx("a")};
  std::thread canceller = CancelOnceProbing("a");
  auto r = ProbeToolDiscovery(ctxs, registry_, cancel_);
  canceller.join();
  EXPECT_EQ(TextOf(r.Errors[0]), "context canceled");
  ASSERT_TRUE(stops_during_cancel.has_value());
  EXPECT_EQ(*stops_during_cancel, 0u);
  EXPECT_EQ(journal_->Events(),
            (std::vector<std::string>{"a.StartRuntime", "a.Probe", "a.Cancel", "a.StopRuntime"}));
}

TEST_F(ChecksTest, CancelAfterAReportKeepsThatChecksResult) {
  auto a = Add("a");
  a->script->check_blocks = true;
  auto b = Add("b");
  b->script->probe.Available = true;
  cmdsync::Signal b_reported;
  b->script->during_check = [b_reported] { TaskEndNotice::Arm(b_reported); };
  std::vector<IntegrationContext> ctxs{Ctx("a"), Ctx("b")};
  // The cancel comes while a is still being checked and b's check has
  // reported.
  std::thread canceller([&] {
    EXPECT_TRUE(WaitUntil([&] { return journal_->Count("a.Probe") == 1; }));
    EXPECT_TRUE(b_reported.WaitFor(60s));
    cancel_.Close();
  });
  auto r = ProbeToolDiscovery(ctxs, registry_, cancel_);
  canceller.join();
  EXPECT_EQ(TextOf(r.Errors[0]), "context canceled");
  EXPECT_EQ(journal_->Count("a.Cancel"), 1u);
  // b keeps its own result and is not cancelled.
  EXPECT_EQ(r.Errors[1], nullptr) << TextOf(r.Errors[1]);
  EXPECT_TRUE(r.Results[1].Available);
  EXPECT_EQ(journal_->Count("b.Cancel"), 0u);
  EXPECT_EQ(journal_->Count("b.StopRuntime"), 1u);
}

TEST_F(ChecksTest, CancelErrorsAreJoinedWithTheReason) {
  auto a = Add("a");
  a->script->check_blocks = true;
  a->script->cancel_err = errors::New("cancel failed");
  a->script->probe_err = errors::New("probe interrupted");
  auto [ctx, cancel_ctx] = Context::WithCancel(Context::Background());
  std::vector<IntegrationContext> ctxs{Ctx("a")};
  ctxs[0].Ctx = ctx;
  std::thread canceller([&, c = cancel_ctx] {
    EXPECT_TRUE(WaitUntil([&] { return journal_->Count("a.Probe") == 1; }));
    c();
  });
  auto r = ProbeToolDiscovery(ctxs, registry_, cancel_);
  canceller.join();
  EXPECT_EQ(TextOf(r.Errors[0]), "context canceled\ncancel failed\nprobe interrupted");
  EXPECT_TRUE(errors::Is(r.Errors[0], errors::Canceled()));
}

TEST_F(ChecksTest, ValidationAdviceAndAvailability) {
  auto t = Add("t");
  struct Case {
    std::vector<ProbeAdvice> advice;
    bool available;
  } cases[] = {
      {{}, true},
      {{{"warning", "engine.tool.OPTIONAL_CAPABILITY_UNAVAILABLE", {}, ""}}, true},
      {{{"info", "x.y", {}, ""}, {"error", "engine.tool.REQUIRED_CAPABILITY_UNAVAILABLE", {}, ""}}, false},
  };
  for (const auto& c : cases) {
    t->script->advice = c.advice;
    std::vector<IntegrationContext> ctxs{Ctx("t")};
    ctxs[0].Discovery = std::make_shared<ProbeResult>();
    ctxs[0].Discovery->Available = true;
    ctxs[0].Discovery->Advice = {{"info", "discovery.note", {}, ""}};
    auto r = ValidateTools(ctxs, registry_, cancel_);
    ASSERT_EQ(r.Errors[0], nullptr) << TextOf(r.Errors[0]);
    EXPECT_EQ(r.Results[0].Available, c.available);
    ASSERT_EQ(r.Results[0].Advice.size(), c.advice.size() + 1);
    EXPECT_EQ(r.Results[0].Advice[0].MessageCode, "discovery.note");
    // The discovery itself is not changed.
    EXPECT_TRUE(ctxs[0].Discovery->Available);
    EXPECT_EQ(ctxs[0].Discovery->Advice.size(), 1u);
  }
  // A validation failure comes back with the discovery copy.
  t->script->validate_err = errors::New("bad parameters");
  std::vector<IntegrationContext> ctxs{Ctx("t")};
  ctxs[0].Discovery = std::make_shared<ProbeResult>();
  auto r = ValidateTools(ctxs, registry_, cancel_);
  EXPECT_EQ(TextOf(r.Errors[0]), "bad parameters");
}

TEST_F(ChecksTest, ValidationWithoutDiscovery) {
  Add("t");
  std::vector<IntegrationContext> ctxs{Ctx("t")};
  auto r = ValidateTools(ctxs, registry_, cancel_);
  EXPECT_EQ(TextOf(r.Errors[0]), "tool t has no discovery for validation");
  EXPECT_EQ(journal_->Count("t.Validate"), 0u);
  EXPECT_EQ(journal_->Count("t.StopRuntime"), 1u);  // the runtime was stopped again
}

TEST_F(ChecksTest, ProbeOfInterfaceOneToolChecksCatalogueCapabilities) {
  auto t = Add("t", "1.0");
  t->script->probe.Available = true;
  t->script->probe.Capabilities["nativecounter.cpu_pmu.11"] = ToValue(NativeValue("cpu_pmu", "CPU PMU", "0x11"));
  std::vector<IntegrationContext> ctxs{Ctx("t")};
  // Without a request every catalogue capability must be reported.
  auto r = ProbeToolDiscovery(ctxs, registry_, cancel_);
  EXPECT_EQ(TextOf(r.Errors[0]), "engine.tool.COUNTER_COLLECTION_INVALID: CPU discovery did not return counter.cpu_cycles");
  EXPECT_TRUE(r.Results[0].Available);  // the probe result comes back with the error
  // Asked only for native counters it need not.
  ctxs[0].CapabilityRequest = std::make_shared<capabilities::CapabilityRequest>(
      capabilities::CapabilityRequest{{"nativecounter.cpu_pmu.11"}, {}});
  r = ProbeToolDiscovery(ctxs, registry_, cancel_);
  EXPECT_EQ(r.Errors[0], nullptr) << TextOf(r.Errors[0]);
  // A tool of another interface is not checked at all.
  auto u = Add("u");
  u->script->probe = t->script->probe;
  std::vector<IntegrationContext> plain{Ctx("u")};
  r = ProbeToolDiscovery(plain, registry_, cancel_);
  EXPECT_EQ(r.Errors[0], nullptr);
  // A failed probe gives its error.
  u->script->probe_err = errors::New("no perf");
  r = ProbeToolDiscovery(plain, registry_, cancel_);
  EXPECT_EQ(TextOf(r.Errors[0]), "no perf");
}

TEST_F(ChecksTest, RuntimeThatFailsToStart) {
  auto t = Add("t");
  t->script->start_err = errors::New("no interpreter");
  std::vector<IntegrationContext> ctxs{Ctx("t")};
  auto r = ProbeToolDiscovery(ctxs, registry_, cancel_);
  EXPECT_EQ(TextOf(r.Errors[0]), "no interpreter");
  EXPECT_EQ(journal_->Count("t.Probe"), 0u);
}

}  // namespace
}  // namespace lumetra::tool
