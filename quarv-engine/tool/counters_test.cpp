/*
 * Checks the counter functions from the stored request through to the final verdict on outcomes,
 * comparing full error texts and the files left in the run. Each test builds an IntegrationContext
 * on the fixture's run, then attaches a discovery or an outcome set where the function under test
 * needs one. The request and discovery tests stop at the checks made before collection. The
 * outcome tests stage or record values, finalize or discard them where staging is involved, and
 * then look at the stored files or ask validateCounterOutcomes.
 */
#include "quarv-engine/tool/counters.h"

#include <gtest/gtest.h>

#include "quarv-engine/tool/test_fakes.h"

namespace lumetra::tool {
namespace {

using capabilities::CapabilityRequest;
using capabilities::CPUCounterCapabilityValue;
using JSON = nlohmann::ordered_json;
using namespace testing;

// Passes both lists on exactly as given, so tests can build requests with duplicates or with one
// ID on both sides.
std::shared_ptr<CapabilityRequest> Request(std::vector<std::string> required, std::vector<std::string> optional) {
  return std::make_shared<CapabilityRequest>(CapabilityRequest{std::move(required), std::move(optional)});
}

// The result is shared, not copied, when it is assigned to a context, so two contexts can point at
// the same discovery.
std::shared_ptr<ProbeResult> Discovery(bool available, std::map<std::string, JSON> caps) {
  auto d = std::make_shared<ProbeResult>();
  d->Available = available;
  for (auto& [id, v] : caps) d->Capabilities[id] = ToValue(v);
  return d;
}

// A parse error is reported as a non-fatal failure and the value is still returned, so a test with
// bad input runs on and may show further failures.
CPUCounterCapabilityValue Outcome(const std::string& id, const JSON& raw) {
  auto [v, err] = capabilities::ParseCPUCounterCapabilityValue(id, raw, true);
  EXPECT_EQ(err, nullptr) << TextOf(err);
  return v;
}

class CountersTest : public ::testing::Test {
 protected:
  // Leaves Discovery and counterOutcomes unset; tests of the later stages must add them. Every
  // context starts on entity 0 of tool "t", so a test that needs a second, untouched directory has
  // to replace OutputEntityDir.
  IntegrationContext Context(std::shared_ptr<CapabilityRequest> req) {
    IntegrationContext ctx;
    ctx.Name = "t";
    ctx.Version = "1";
    ctx.OutputEntityDir = OutputEntityDir("t", 0);
    ctx.CapabilityRequest = std::move(req);
    ctx.DefaultEngineLocality = run_.locality;
    return ctx;
  }
  // A publisher that stores the value as the tool's capability reporting does.
  CounterOutcomePublisher Publisher(const IntegrationContext& ctx, const std::string& id) {
    // The entity directory is copied when the publisher is made, so changing ctx afterwards does
    // not redirect the write. The fixture is captured by pointer, so the publisher must not be
    // called after the test has ended.
    return [this, entity = ctx.OutputEntityDir, id](const CPUCounterCapabilityValue& v) -> Error {
      // A value that cannot be marshalled returns here, before any file is written.
      auto text = v.MarshalOutcome();
      if (!text.ok()) return text.error();
      return PublishJSONComponent(run_.locality, entity, v.componentType, CapabilityOutcomePath(id), *text);
    };
  }

  // One run serves all contexts of a test, so files written through one context are visible when
  // another is checked. GoogleTest builds a new fixture for each test, so nothing carries over
  // between tests.
  RunFixture run_;
  std::shared_ptr<Journal> journal_ = std::make_shared<Journal>();
};

// Two empty lists still count as a request: it is stored and the tool's interface version is
// checked. Only a null request skips both.
TEST_F(CountersTest, EmptyRequestIsStoredAndStillNeedsInterfaceOne) {
  auto ctx = Context(Request({}, {}));
  ASSERT_EQ(PersistCounterRequest(ctx), nullptr);
  EXPECT_EQ(run_.Read("tool/t/0/requests/counter_collection.json"), "{\"required\":[],\"optional\":[]}\n");
  auto entry = run_.Entry("tool/t/0/requests/counter_collection.json");
  ASSERT_TRUE(entry.has_value());
  EXPECT_EQ(entry->ComponentType.Name, "tool_requests/counter_collection");
  EXPECT_EQ(entry->ComponentType.SchemaVersion, "1.0");

  Registry registry;
  registry.RegisterTool(std::make_shared<FakeFactory>("t", journal_));
  // The plain factory gets the same text as the one reporting "2.0" below: having no version and
  // having another version are refused alike.
  Error err = validateCapabilityRequest(registry, ctx);
  EXPECT_EQ(CodeOf(err), kCounterCollectionInvalidCode);
  EXPECT_EQ(TextOf(err), "engine.tool.COUNTER_COLLECTION_INVALID: tool t does not support capability interface version 1.0");
  registry.RegisterTool(std::make_shared<FakeVersionedFactory>("t", journal_, "2.0"));
  EXPECT_EQ(TextOf(validateCapabilityRequest(registry, ctx)),
            "engine.tool.COUNTER_COLLECTION_INVALID: tool t does not support capability interface version 1.0");
  // Registering "t" again takes the place of the earlier factory, so the same context now passes.
  registry.RegisterTool(std::make_shared<FakeVersionedFactory>("t", journal_, "1.0"));
  EXPECT_EQ(validateCapabilityRequest(registry, ctx), nullptr);
  // Without a request nothing is checked or stored.
  auto none = Context(nullptr);
  // Entity 0 already holds the request stored above; a fresh entity lets the last check prove that
  // nothing was written.
  none.OutputEntityDir = OutputEntityDir("t", 1);
  // The empty registry does not know "t", so success here shows that the null request ends the
  // check before the tool is looked up.
  EXPECT_EQ(validateCapabilityRequest(Registry{}, none), nullptr);
  EXPECT_EQ(PersistCounterRequest(none), nullptr);
  EXPECT_FALSE(run_.Exists("tool/t/1"));
}

// Persisting first brings the request into canonical form. Here three required entries with
// counter.cpu_cycles twice become two, both in the file and in the context.
TEST_F(CountersTest, PersistedRequestIsCanonical) {
  auto ctx = Context(Request({"counter.cpu_cycles", "nativecounter.p.1", "counter.cpu_cycles"}, {}));
  ASSERT_EQ(PersistCounterRequest(ctx), nullptr);
  EXPECT_EQ(run_.Read("tool/t/0/requests/counter_collection.json"),
            "{\"required\":[\"counter.cpu_cycles\",\"nativecounter.p.1\"],\"optional\":[]}\n");
  // The context's own request has been replaced, so later steps work on the same lists that were
  // stored.
  EXPECT_EQ(ctx.CapabilityRequest->Required, (std::vector<std::string>{"counter.cpu_cycles", "nativecounter.p.1"}));

  // "a" is on both sides, which canonicalization refuses before anything reaches the disk. The
  // text speaks of the overlap, not of "a" being unknown; the catalogue check belongs to
  // validateCapabilityRequest.
  auto bad = Context(Request({"a"}, {"a"}));
  bad.OutputEntityDir = OutputEntityDir("t", 1);
  Error err = PersistCounterRequest(bad);
  EXPECT_EQ(TextOf(err), "engine.tool.COUNTER_COLLECTION_INVALID: capability \"a\" is both required and optional");
  EXPECT_FALSE(run_.Exists("tool/t/1/requests/counter_collection.json"));
}

TEST_F(CountersTest, RequestValidationTable) {
  Registry registry;
  registry.RegisterTool(std::make_shared<FakeVersionedFactory>("t", journal_, "1.0"));
  // An empty `cause` marks a request that must pass. The first two rows use the same native ID: it
  // is accepted as required and refused as optional. The last row has a good request but a tool
  // name that is not registered.
  struct Case {
    std::vector<std::string> required, optional;
    std::string name, cause;
  } cases[] = {
      {{"counter.cpu_cycles", "nativecounter.cpu_pmu.11"}, {}, "t", ""},
      {{}, {"nativecounter.cpu_pmu.11"}, "t", "unsupported optional capability \"nativecounter.cpu_pmu.11\""},
      {{"counter.other"}, {}, "t", "unsupported capability \"counter.other\""},
      {{}, {"counter.other"}, "t", "unsupported optional capability \"counter.other\""},
      {{"counter.cpu_cycles"}, {}, "x", "tool x not found"},
  };
  for (const auto& c : cases) {
    auto ctx = Context(Request(c.required, c.optional));
    ctx.Name = c.name;
    Error err = validateCapabilityRequest(registry, ctx);
    if (c.cause.empty()) {
      EXPECT_EQ(err, nullptr) << TextOf(err);
      continue;
    }
    EXPECT_EQ(CodeOf(err), kCounterCollectionInvalidCode);
    auto m = message::IsMessage(err);
    // Stops the test when the error is not a message, since the next line dereferences it.
    ASSERT_TRUE(m);
    // Compares the wrapped cause alone, which is why the table's texts lack the code prefix.
    EXPECT_EQ(TextOf(m->Unwrap()), c.cause);
  }
}

// One logical ID in either list is enough to demand the full catalogue. No request at all demands
// it too, while an empty request does not.
TEST_F(CountersTest, LogicalDiscoveryIsNeededUnlessOnlyNativeCountersAreRequired) {
  EXPECT_TRUE(requiresLogicalDiscovery(nullptr));
  EXPECT_FALSE(requiresLogicalDiscovery(Request({}, {}).get()));
  EXPECT_FALSE(requiresLogicalDiscovery(Request({"nativecounter.cpu_pmu.11"}, {}).get()));
  EXPECT_TRUE(requiresLogicalDiscovery(Request({"nativecounter.cpu_pmu.11"}, {"counter.cpu_cycles"}).get()));
  EXPECT_TRUE(requiresLogicalDiscovery(Request({"counter.cpu_cycles"}, {}).get()));

  // This discovery lacks counter.cpu_cycles. It is good enough while only the native counter is
  // requested, and fails once the logical one is added, even as optional.
  auto native_only = Discovery(true, {{"nativecounter.cpu_pmu.11", NativeValue("cpu_pmu", "CPU PMU", "0x11")}});
  auto ctx = Context(Request({"nativecounter.cpu_pmu.11"}, {}));
  ctx.Discovery = native_only;
  EXPECT_EQ(prepareCounterCollection(ctx), nullptr);
  ctx.CapabilityRequest = Request({"nativecounter.cpu_pmu.11"}, {"counter.cpu_cycles"});
  EXPECT_EQ(TextOf(prepareCounterCollection(ctx)),
            "engine.tool.COUNTER_COLLECTION_INVALID: CPU discovery did not return counter.cpu_cycles");
  // Not checked at all for a tool without interface 1.0.
  EXPECT_EQ(validateCPUDiscovery(ProbeResult{}, false, true), nullptr);
}

// Discovery values are checked against each other and for their state, not just looked up by ID.
TEST_F(CountersTest, DiscoveryValuesAreChecked) {
  // Only counter 11 is requested, yet 12 causes the failure: both name "cpu_pmu" but give it the
  // titles "CPU PMU" and "Other". Values nobody asked for must be consistent as well.
  auto ctx = Context(Request({"nativecounter.cpu_pmu.11"}, {}));
  ctx.Discovery = Discovery(true, {{"nativecounter.cpu_pmu.11", NativeValue("cpu_pmu", "CPU PMU", "0x11")},
                                   {"nativecounter.cpu_pmu.12", NativeValue("cpu_pmu", "Other", "0x12")}});
  EXPECT_EQ(TextOf(prepareCounterCollection(ctx)),
            "engine.tool.COUNTER_COLLECTION_INVALID: inconsistent PMU metadata for \"cpu_pmu\"");
  ctx.Discovery = Discovery(true, {{"counter.cpu_cycles", CyclesValue("collected", "", {"s"})}});
  // "collected" is valid for an outcome, as the staging tests show, but a discovery may not report
  // it.
  ctx.CapabilityRequest = Request({"counter.cpu_cycles"}, {});
  EXPECT_EQ(TextOf(prepareCounterCollection(ctx)),
            "engine.tool.COUNTER_COLLECTION_INVALID: invalid CPU capability state or payload: \"collected\"");
  // A required ID that the discovery lacks.
  ctx.Discovery = Discovery(true, {{"counter.cpu_cycles", CyclesValue("available")}});
  // counter.cpu_cycles is reported, so the failure comes from the native ID alone. The text quotes
  // an empty component type and does not name the missing ID.
  ctx.CapabilityRequest = Request({"counter.cpu_cycles", "nativecounter.cpu_pmu.11"}, {});
  EXPECT_EQ(TextOf(prepareCounterCollection(ctx)),
            "engine.tool.COUNTER_COLLECTION_INVALID: unsupported counter component type \"\"");
}

TEST_F(CountersTest, NotReadyDiscoveries) {
  auto ctx = Context(Request({"counter.cpu_cycles"}, {}));
  // The discovery also lacks the required counter, but the error says only that the tool is not
  // ready, so readiness is judged before the values.
  ctx.Discovery = Discovery(false, {});
  // This advice has a dotted code but is only a warning, so it does not replace the general error.
  ctx.Discovery->Advice = {{"warning", "engine.tool.OPTIONAL_CAPABILITY_UNAVAILABLE", {{"capability", "x"}}, ""}};
  EXPECT_EQ(TextOf(prepareCounterCollection(ctx)), "engine.tool.COUNTER_COLLECTION_INVALID: tool t is not ready");
  // The first "error" advice with a dotted code becomes the failure, unwrapped.
  ctx.Discovery->Advice.push_back({"error", "nodots", {}, ""});
  // "nodots" is passed over and this entry is used: its code, its metadata and its text "driver
  // missing" make up the returned error.
  ctx.Discovery->Advice.push_back({"error", "engine.tool.REQUIRED_CAPABILITY_UNAVAILABLE", {{"capability", "c"}}, "driver missing"});
  Error err = prepareCounterCollection(ctx);
  EXPECT_EQ(CodeOf(err), kRequiredCapabilityUnavailableCode);
  EXPECT_EQ(TextOf(err), "engine.tool.REQUIRED_CAPABILITY_UNAVAILABLE: driver missing");
  EXPECT_EQ(message::IsMessage(err)->GetMetadata().at("capability"), "c");
}

// The same unavailable value stops a run that requires the capability, but passes preparation when
// it is optional and then shows up as advice only.
TEST_F(CountersTest, RequiredUnavailableFailsAndOptionalOnlyWarns) {
  auto ctx = Context(Request({"counter.cpu_cycles"}, {}));
  ctx.Discovery = Discovery(true, {{"counter.cpu_cycles", CyclesValue("unavailable", "not_supported")}});
  Error err = prepareCounterCollection(ctx);
  EXPECT_EQ(CodeOf(err), kRequiredCapabilityUnavailableCode);
  EXPECT_EQ(message::IsMessage(err)->GetMetadata().at("capability"), "counter.cpu_cycles");

  ctx.CapabilityRequest = Request({}, {"counter.cpu_cycles"});
  EXPECT_EQ(prepareCounterCollection(ctx), nullptr);
  // Works on a copy, because advice is appended to the result passed in; ctx.Discovery stays as
  // built and is copied again for the later cases.
  ProbeResult result = *ctx.Discovery;
  ASSERT_EQ(AddCapabilitySelectionAdvice(result, ctx.CapabilityRequest.get()), nullptr);
  ASSERT_EQ(result.Advice.size(), 1u);
  // The last field stays empty: the discovery's reason "not_supported" is not carried into the
  // advice.
  EXPECT_EQ(result.Advice[0], (ProbeAdvice{"warning", "engine.tool.OPTIONAL_CAPABILITY_UNAVAILABLE",
                                           {{"capability", "counter.cpu_cycles"}}, ""}));
  EXPECT_TRUE(result.Available);

  result = *ctx.Discovery;
  ASSERT_EQ(AddCapabilitySelectionAdvice(result, Request({"counter.cpu_cycles"}, {}).get()), nullptr);
  ASSERT_EQ(result.Advice.size(), 1u);
  EXPECT_EQ(result.Advice[0].Level, "error");
  EXPECT_EQ(result.Advice[0].MessageCode, "engine.tool.REQUIRED_CAPABILITY_UNAVAILABLE");
  EXPECT_TRUE(result.Available);  // left as it was

  // Nothing is added to a result that is already unavailable, or without a request.
  result = *ctx.Discovery;
  // The required capability is still unavailable in this result, so only the cleared flag keeps
  // the advice from being added.
  result.Available = false;
  EXPECT_EQ(AddCapabilitySelectionAdvice(result, Request({"counter.cpu_cycles"}, {}).get()), nullptr);
  EXPECT_TRUE(result.Advice.empty());
  result.Available = true;
  // A missing value differs from an unavailable one: it is an error even for an optional
  // capability.
  result.Capabilities.clear();
  EXPECT_EQ(TextOf(AddCapabilitySelectionAdvice(result, Request({}, {"counter.cpu_cycles"}).get())),
            "engine.tool.COUNTER_COLLECTION_INVALID: counter discovery did not return counter.cpu_cycles");
}

// Without an outcome set each operation does nothing and reports no error, even with a failure
// reason and a required capability that has no outcome. The false result tells the caller that its
// publisher will not be called.
TEST_F(CountersTest, StagingNeedsAnOutcomeSet) {
  auto ctx = Context(Request({"counter.cpu_cycles"}, {}));
  auto value = Outcome("counter.cpu_cycles", CyclesValue("collected", "", {"s1"}));
  int calls = 0;
  EXPECT_FALSE(StageCPUCounterOutcome(ctx, "counter.cpu_cycles", value, [&](auto&) {
    ++calls;
    return Error();
  }));
  RecordCPUCounterOutcome(ctx, "counter.cpu_cycles", value);  // nothing to record into
  EXPECT_EQ(finalizeCounterOutcomes(ctx, "record_failed"), nullptr);
  EXPECT_EQ(validateCounterOutcomes(ctx), nullptr);
  EXPECT_EQ(calls, 0);
  EXPECT_FALSE(run_.Exists("tool/t/0/capabilities"));
}

// Covers a run that fails after the tool has collected its counters: the data is kept but no
// longer counts as collected.
TEST_F(CountersTest, FailedRunStoresStagedOutcomesIncomplete) {
  auto ctx = Context(Request({"counter.cpu_cycles"}, {}));
  // The set must be attached before staging, otherwise StageCPUCounterOutcome returns false and
  // keeps nothing.
  ctx.counterOutcomes = std::make_shared<CounterOutcomeSet>();
  ctx.Discovery = Discovery(true, {{"counter.cpu_cycles", CyclesValue("available")}});
  auto value = Outcome("counter.cpu_cycles", CyclesValue("collected", "", {"s1"}));
  EXPECT_TRUE(StageCPUCounterOutcome(ctx, "counter.cpu_cycles", value, Publisher(ctx, "counter.cpu_cycles")));
  ASSERT_EQ(finalizeCounterOutcomes(ctx, "record_failed"), nullptr);
  auto stored = JSON::parse(run_.Read("tool/t/0/capabilities/counter.cpu_cycles.json"));
  // Staged as "collected" with series "s1"; the reason turns the state to "incomplete" and is
  // added to the payload, while the binding survives.
  EXPECT_EQ(stored["state"], "incomplete");
  EXPECT_EQ(stored["payload"]["reason"], "record_failed");
  EXPECT_EQ(stored["payload"]["bindings"][0]["seriesCapabilityId"], "s1");
  auto entry = run_.Entry("tool/t/0/capabilities/counter.cpu_cycles.json");
  ASSERT_TRUE(entry.has_value());
  EXPECT_EQ(entry->ComponentType.Name, "tool_capabilities/cpu_counter");
  // The failure reason is reported ahead of the rule for required capabilities, which would have
  // said "finished with incomplete".
  EXPECT_EQ(TextOf(validateCounterOutcomes(ctx)),
            "engine.tool.COUNTER_COLLECTION_INVALID: capability counter.cpu_cycles finished with record_failed");
}

// Nothing is staged here, so there is no publisher to call; finalizeCounterOutcomes stores the
// replacement itself through the context's locality.
TEST_F(CountersTest, FailedRunFillsInMissingOutcomesFromDiscovery) {
  auto ctx = Context(Request({"counter.cpu_cycles"}, {}));
  ctx.counterOutcomes = std::make_shared<CounterOutcomeSet>();
  ctx.Discovery = Discovery(true, {{"counter.cpu_cycles", CyclesValue("available")}});
  ASSERT_EQ(finalizeCounterOutcomes(ctx, "reformat_failed"), nullptr);
  // Title and units come from the discovery value, "available" becomes "incomplete", and the
  // bindings are empty because nothing was collected.
  EXPECT_EQ(run_.Read("tool/t/0/capabilities/counter.cpu_cycles.json"),
            "{\"payload\":{\"bindings\":[],\"reason\":\"reformat_failed\",\"title\":\"CPU Cycles\",\"units\":\"cycles\"},"
            "\"state\":\"incomplete\"}\n");
  // Finalising with no reason fills nothing in.
  auto other = Context(Request({"counter.cpu_cycles"}, {}));
  // Entity 0 already has the file from the first half, so the absence check needs a directory of
  // its own.
  other.OutputEntityDir = OutputEntityDir("t", 1);
  other.counterOutcomes = std::make_shared<CounterOutcomeSet>();
  other.Discovery = ctx.Discovery;
  // An empty reason stands for a successful run. The gap is then left open, so that
  // validateCounterOutcomes can report it instead of an invented outcome hiding it.
  ASSERT_EQ(finalizeCounterOutcomes(other, ""), nullptr);
  EXPECT_FALSE(run_.Exists("tool/t/1/capabilities/counter.cpu_cycles.json"));
  EXPECT_EQ(TextOf(validateCounterOutcomes(other)),
            "engine.tool.COUNTER_COLLECTION_INVALID: successful tool invocation omitted final outcome for "
            "counter.cpu_cycles");
}

// A required capability passes only as "collected". An optional one may also end "unavailable", or
// "incomplete" with "output_unverified", but "reformat_failed" is refused for it too.
TEST_F(CountersTest, OutcomeValidationTable) {
  struct Case {
    bool required;
    JSON outcome;
    std::string err;
  } cases[] = {
      {true, CyclesValue("collected", "", {"s"}), ""},
      {false, CyclesValue("unavailable", "not_supported"), ""},
      {false, CyclesValue("incomplete", "output_unverified"), ""},
      {true, CyclesValue("unavailable", "not_supported"), "required capability counter.cpu_cycles finished with unavailable"},
      {true, CyclesValue("incomplete", "output_unverified"), "required capability counter.cpu_cycles finished with incomplete"},
      {false, CyclesValue("incomplete", "reformat_failed"), "capability counter.cpu_cycles finished with reformat_failed"},
  };
  for (const auto& c : cases) {
    auto ctx = c.required ? Context(Request({"counter.cpu_cycles"}, {})) : Context(Request({}, {"counter.cpu_cycles"}));
    // A new set for each row keeps an outcome recorded by one case from deciding the next.
    ctx.counterOutcomes = std::make_shared<CounterOutcomeSet>();
    // Recording skips staging, so validation sees the outcome without a call to
    // finalizeCounterOutcomes.
    RecordCPUCounterOutcome(ctx, "counter.cpu_cycles", Outcome("counter.cpu_cycles", c.outcome));
    Error err = validateCounterOutcomes(ctx);
    if (c.err.empty()) {
      EXPECT_EQ(err, nullptr) << c.outcome.dump() << ": " << TextOf(err);
    } else {
      EXPECT_EQ(TextOf(err), "engine.tool.COUNTER_COLLECTION_INVALID: " + c.err) << c.outcome.dump();
    }
  }
}

// Storing is not all or nothing: a failure with one outcome neither undoes nor blocks the other,
// and the failed one leaves neither a file nor an entry.
TEST_F(CountersTest, OneFailedStoreLeavesTheOtherStoredAndNoFileBehind) {
  auto ctx = Context(Request({"counter.cpu_cycles", "nativecounter.cpu_pmu.11"}, {}));
  ctx.counterOutcomes = std::make_shared<CounterOutcomeSet>();
  run_.publisher->FailRecording("capabilities/nativecounter.cpu_pmu.11.json");
  JSON native = NativeValue("cpu_pmu", "CPU PMU", "0x11", "collected");
  // A native counter has a single "binding" object, unlike the "bindings" array of
  // counter.cpu_cycles; it is added by hand to complete the collected value.
  native["payload"]["binding"] = {{"seriesCapabilityId", "s2"}};
  ASSERT_TRUE(StageCPUCounterOutcome(ctx, "counter.cpu_cycles", Outcome("counter.cpu_cycles", CyclesValue("collected", "", {"s1"})),
                                     Publisher(ctx, "counter.cpu_cycles")));
  ASSERT_TRUE(StageCPUCounterOutcome(ctx, "nativecounter.cpu_pmu.11", Outcome("nativecounter.cpu_pmu.11", native),
                                     Publisher(ctx, "nativecounter.cpu_pmu.11")));
  Error err = finalizeCounterOutcomes(ctx, "");
  EXPECT_EQ(TextOf(err), "recording failed for capabilities/nativecounter.cpu_pmu.11.json");
  EXPECT_TRUE(run_.Exists("tool/t/0/capabilities/counter.cpu_cycles.json"));
  EXPECT_TRUE(run_.Entry("tool/t/0/capabilities/counter.cpu_cycles.json").has_value());
  EXPECT_FALSE(run_.Exists("tool/t/0/capabilities/nativecounter.cpu_pmu.11.json"));
  EXPECT_FALSE(run_.Entry("tool/t/0/capabilities/nativecounter.cpu_pmu.11.json").has_value());
  // The failed one stays staged; the stored one is published.
  std::lock_guard<std::mutex> lk(ctx.counterOutcomes->mu);
  // `mu` is held from here to the end of the test. The set's operations lock it themselves and
  // std::mutex is not recursive, so calling one of them below would deadlock.
  EXPECT_EQ(ctx.counterOutcomes->staged.count("nativecounter.cpu_pmu.11"), 1u);
  EXPECT_EQ(ctx.counterOutcomes->published.count("counter.cpu_cycles"), 1u);
  // Finalizing with an empty reason stores the value with its state unchanged.
  EXPECT_EQ(ctx.counterOutcomes->published.at("counter.cpu_cycles").State, "collected");
}

// After a discard the publisher is never called. The empty reason matters as well: with one,
// finalizing would try to fill in the requested capability.
TEST_F(CountersTest, DiscardDropsStagedOutcomes) {
  auto ctx = Context(Request({"counter.cpu_cycles"}, {}));
  ctx.counterOutcomes = std::make_shared<CounterOutcomeSet>();
  ASSERT_TRUE(StageCPUCounterOutcome(ctx, "counter.cpu_cycles", Outcome("counter.cpu_cycles", CyclesValue("collected", "", {"s1"})),
                                     Publisher(ctx, "counter.cpu_cycles")));
  discardStagedCounterOutcomes(ctx);
  EXPECT_EQ(finalizeCounterOutcomes(ctx, ""), nullptr);
  EXPECT_FALSE(run_.Exists("tool/t/0/capabilities/counter.cpu_cycles.json"));
}

}  // namespace
}  // namespace lumetra::tool
