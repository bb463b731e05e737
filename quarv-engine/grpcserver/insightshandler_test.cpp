// GetRunSummaryBundle of an in-process daemon: real runs rendered by the
// engine's target-information renderer into a session that lives only for
// the call, and the "run_details" payload made of them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "quarv-engine/grpcserver/insightshandler.h"
#include "quarv-engine/grpcserver/render_testsupport.h"
#include "quarv-engine/insights/insights.h"
#include "quarv-engine/testsupport/messagecheck.h"

namespace lumetra::grpcserver {
namespace {

using ::testing::ElementsAre;
using testsupport::CauseTextOf;
using testsupport::CodeOf;
using testsupport::MetaOf;

// The fragment as users read it.
constexpr const char* kFragment =
    "Run metadata. SamplingParameters (optional) holds the profiling recipe parameters. AndroidActivityArguments "
    "(optional) holds the arguments passed to an Android activity. Os (optional) holds the target operating system "
    "Description and KernelVersion. CpuTopology (optional) summarizes the target CPUs: TotalCpuCount is the total "
    "core count, and CpuTypes groups cores sharing the same model Name and Midr (Orvane MIDR_EL1 register value), "
    "each with its CoreCount and the ClusterIds those cores belong to.";

// The cluster is a JSON value and not an int so that a test can pass null for a core without a
// cluster.
nlohmann::json Cpu(int core, const nlohmann::json& cluster, const std::string& midr, const std::string& name) {
  return {{"core_number", core}, {"cluster_id", cluster}, {"midr", midr}, {"name", name}};
}

// Runs the whole call through a client against three recipes. "demo" renders target information
// and counts its renders in stage_, "plain" renders rows but no target tables, and "broken" pairs
// a renderer that works with one that fails.
class RunSummaryTest : public testing::RenderDaemonTest {
 protected:
  void SetUp() override {
    RenderDaemonTest::SetUp();
    stage_ = AddRecipe("demo", {{R("TargetInfoRenderer", "t")}, {}});
    AddRecipe("plain", {{R("Rows", "r", {{"rows", 1}})}, {}});
    AddRecipe("broken", {{R("Rows", "r"), R("Fail", "f")}, {}});
  }
  Result<::quarv::RunSummaryBundleResponse> Bundle(const std::optional<run::RunID>& run) {
    ::quarv::RunSummaryBundleRequest req;
    // With nullopt the run_id field stays absent, which the handler tells apart from an id that is
    // present.
    if (run) req.mutable_run_id()->set_value(run->Value);
    return Client().GetRunSummaryBundle(Context::Background(), req);
  }
  // The one payload of a successful bundle, parsed with its member order.
  nlohmann::ordered_json Payload(const run::RunID& run) {
    auto b = Bundle(run);
    EXPECT_TRUE(b.ok()) << errors::TextOf(b.error());
    // The session has to be gone by the time the client holds the answer.
    EXPECT_EQ(server_->render_sessions()->SessionCount(), 0u);
    // Gives back a null value instead of reading a payload that is not there.
    if (!b.ok() || b->payloads_size() != 1) return nullptr;
    const auto& p = b->payloads(0);
    EXPECT_EQ(p.name(), "run_details");
    EXPECT_EQ(p.prompt_fragment(), kFragment);
    auto parsed = nlohmann::ordered_json::parse(p.payload());
    // ordered_json keeps the members in the order they were read, so dumping the parsed value
    // gives back the same text only if the payload has no extra whitespace.
    EXPECT_EQ(parsed.dump(), p.payload()) << "the payload is compact";
    return parsed;
  }
  // The keys come in document order, so ElementsAre on them checks the order of the members as
  // well as their presence.
  static std::vector<std::string> Keys(const nlohmann::ordered_json& j) {
    std::vector<std::string> out;
    for (const auto& [k, v] : j.items()) out.push_back(k);
    return out;
  }
  std::shared_ptr<testing::DeclaringStage> stage_;
};

TEST_F(RunSummaryTest, MetadataOsAndCpuTopology) {
  nlohmann::json cpus = nlohmann::json::array();
  // Cores 0 to 3 are type B and cores 4 to 7 type A, so both types have four cores. The expected
  // topology lists A first, which shows that a tie is not settled by the order of the input.
  for (int i = 0; i < 4; ++i) cpus.push_back(Cpu(i, 1, "m2", "B"));
  for (int i = 4; i < 8; ++i) cpus.push_back(Cpu(i, 0, "m1", "A"));
  auto run = MakeRun("demo", testing::TargetInfoFiles(R"({"os_description":"Ubuntu","kernel_version":"6.8"})", cpus.dump()),
                     "0.35.0", "success", {{"rate", 1000}, {"event", "cycles"}});
  auto p = Payload(run);
  EXPECT_THAT(Keys(p), ElementsAre("RunId", "RunName", "RecipeName", "RunResult", "RunError", "WorkloadType",
                                   "WorkloadCmdline", "TargetName", "StartTime", "EndTime", "Timeout",
                                   "SamplingParameters", "Os", "CpuTopology"));
  EXPECT_EQ(p["RunId"], run.Value);
  EXPECT_EQ(p["RecipeName"], "demo");
  EXPECT_EQ(p["RunResult"], "success");
  EXPECT_EQ(p["Timeout"], 0);
  // The parameters were given with rate first and come back sorted by key.
  EXPECT_EQ(p["SamplingParameters"].dump(), R"({"event":"cycles","rate":1000})");
  EXPECT_EQ(p["Os"].dump(), R"({"Description":"Ubuntu","KernelVersion":"6.8"})");
  EXPECT_EQ(p["CpuTopology"].dump(),
            R"({"TotalCpuCount":8,"CpuTypes":[{"Name":"A","Midr":"m1","CoreCount":4,"ClusterIds":[0]},)"
            R"({"Name":"B","Midr":"m2","CoreCount":4,"ClusterIds":[1]}]})");
  // One bundle call renders the run exactly once.
  EXPECT_EQ(stage_->runs, 1);
}

TEST_F(RunSummaryTest, MissingAndEmptyTargetData) {
  // Null cluster ids count as cores without clusters; most cores first.
  nlohmann::json cpus = nlohmann::json::array(
      {Cpu(0, nullptr, "", "C"), Cpu(1, 2, "m", "A"), Cpu(2, nullptr, "", "C"), Cpu(3, 5, "m", "A"),
       Cpu(4, 2, "m", "A")});
  auto nulls = MakeRun("demo", testing::TargetInfoFiles(R"({"os_description":null,"kernel_version":null})", cpus.dump()));
  auto p = Payload(nulls);
  // Optional members are left out altogether when there is nothing to say, not written as null or
  // as empty objects.
  EXPECT_FALSE(p.contains("SamplingParameters"));
  EXPECT_FALSE(p.contains("Os"));
  // Cores 1, 3 and 4 are type A with clusters 2, 5 and 2, giving a count of 3 and the distinct ids
  // [2,5]. Cores 0 and 2 are type C with null clusters, giving a count of 2 and an empty list;
  // their empty midr is dropped.
  EXPECT_EQ(p["CpuTopology"].dump(),
            R"({"TotalCpuCount":5,"CpuTypes":[{"Name":"A","Midr":"m","CoreCount":3,"ClusterIds":[2,5]},)"
            R"({"Name":"C","CoreCount":2,"ClusterIds":[]}]})");

  // No CPUs recorded: no topology; a kernel without description.
  auto empty = MakeRun("demo", testing::TargetInfoFiles(R"({"os_description":"","kernel_version":"6.1"})", "[]"));
  auto q = Payload(empty);
  // The empty description is dropped, but the kernel version alone is enough to keep Os.
  EXPECT_EQ(q["Os"].dump(), R"({"KernelVersion":"6.1"})");
  EXPECT_FALSE(q.contains("CpuTopology"));

  // A recipe whose render makes no target tables.
  auto plain = MakeRun("plain");
  auto r = Payload(plain);
  EXPECT_FALSE(r.contains("Os"));
  EXPECT_FALSE(r.contains("CpuTopology"));
}

TEST_F(RunSummaryTest, RefusedRequestsLeaveNoSession) {
  auto none = Bundle(std::nullopt);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(CodeOf(none.error()), "engine.grpcserver.api_quarv_insights.RUN_ID_REQUIRED");

  auto failed_run = MakeRun("demo", {}, "0.35.0", "failure");
  auto failed = Bundle(failed_run);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(CodeOf(failed.error()), "engine.grpcserver.api_quarv_insights.RUN_NOT_SUCCESSFUL");
  EXPECT_EQ(MetaOf(failed.error(), "runResult"), "failure");
  EXPECT_EQ(MetaOf(failed.error(), "runID"), failed_run.Value);
  // The count shows that the refusal came from the run result and not from a render that was
  // tried.
  EXPECT_EQ(stage_->runs, 0) << "nothing was rendered";

  auto unknown = Bundle(run::RunID{"no-such-run"});
  EXPECT_FALSE(unknown.ok());

  // One renderer failed while another made a session: the session is
  // closed again.
  auto broken = Bundle(MakeRun("broken"));
  ASSERT_FALSE(broken.ok());
  EXPECT_EQ(CodeOf(broken.error()), "engine.grpcserver.api_quarv.RENDER_FAILED");
  // The cause names the renderer by its position and name: Fail is the second entry of the recipe,
  // so index 1, and was declared as "f".
  EXPECT_THAT(CauseTextOf(broken.error()), ::testing::StartsWith("Fail[1=f] "));

  // A run without target information fails the target renderer.
  auto bare = Bundle(MakeRun("demo"));
  ASSERT_FALSE(bare.ok());
  EXPECT_EQ(CodeOf(bare.error()), "engine.grpcserver.api_quarv.RENDER_FAILED");
  // One check at the end covers all the refusals above, since a session left open by an earlier
  // one would still be counted.
  EXPECT_EQ(server_->render_sessions()->SessionCount(), 0u);
}

// ---- the bundle without a daemon

// A render that hands a session without a database to the callback.
Error NoDatabase(const Context&, const RenderedSessionCallback& cb) {
  // The session is a local, so it lives only while the callback runs, as with a real render.
  render::testing::ManifestSession session;
  return cb(session);
}

run::RunDescription Description() {
  run::RunDescription d;
  d.ID = "r1";
  d.RunResult = "success";
  d.AndroidPackageName = "com.example";
  return d;
}

TEST(RunSummaryBundle, TheLimitCountsNamePromptAndPayload) {
  run::RunDescription d = Description();
  // Measures the summary without a session. The sizes below work out only because a session
  // without a database yields the same number of bytes.
  auto base = insights::SummarizeRunDetails(Context::Background(), d, nullptr);
  ASSERT_TRUE(base.ok());
  // An empty TargetName is still written, and the package name appears directly before it when it
  // is set.
  EXPECT_NE(base->Payload.find(R"("TargetName":"","StartTime")"), std::string::npos);
  EXPECT_NE(base->Payload.find(R"("AndroidPackageName":"com.example","TargetName")"), std::string::npos);
  const size_t used = base->Name.size() + base->PromptFragment.size() + base->Payload.size();
  // The subtraction below is unsigned and would wrap around if the base were already larger than
  // the limit.
  ASSERT_LT(used, kRunSummaryBundleLimitBytes);

  // RunError is present in the payload even when empty, and 'e' needs no JSON escape, so each
  // character adds exactly one byte and the total lands on the limit.
  d.RunError = std::string(kRunSummaryBundleLimitBytes - used, 'e');
  auto exact = getRunSummaryBundle(Context::Background(), d, NoDatabase, kRunSummaryBundleLimitBytes);
  ASSERT_TRUE(exact.ok()) << errors::TextOf(exact.error());
  const auto& p = exact->payloads(0);
  EXPECT_EQ(p.name().size() + p.prompt_fragment().size() + p.payload().size(), kRunSummaryBundleLimitBytes);

  // One more byte is enough to be refused.
  d.RunError += "e";
  auto over = getRunSummaryBundle(Context::Background(), d, NoDatabase, kRunSummaryBundleLimitBytes);
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(CodeOf(over.error()), "engine.grpcserver.api_quarv_insights.BUNDLE_SIZE_EXCEEDED");
  EXPECT_EQ(MetaOf(over.error(), "totalBytes"), "1048577");
  EXPECT_EQ(MetaOf(over.error(), "limitBytes"), "1048576");
}

TEST(RunSummaryBundle, FailuresOfTheRenderAndOfTheEncoder) {
  run::RunDescription d = Description();
  auto refused = getRunSummaryBundle(
      Context::Background(), d, [](const Context&, const RenderedSessionCallback&) { return errors::New("render x"); },
      kRunSummaryBundleLimitBytes);
  ASSERT_FALSE(refused.ok());
  // An error from the render function is passed on as it is, without a message code around it.
  EXPECT_EQ(errors::TextOf(refused.error()), "render x");

  // The byte 0xff cannot occur in valid UTF-8, so the JSON encoder refuses the name and the
  // summary fails before the size is looked at.
  d.Name = "bad \xff text";
  auto unencodable = getRunSummaryBundle(Context::Background(), d, NoDatabase, kRunSummaryBundleLimitBytes);
  ASSERT_FALSE(unencodable.ok());
  EXPECT_EQ(CodeOf(unencodable.error()), "engine.insights.RUN_SUMMARY_MARSHAL_FAILED");
}

}  // namespace
}  // namespace lumetra::grpcserver
