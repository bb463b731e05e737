/*
 * Exercises the registry and the batch construction of integrations with a fake factory and a fake
 * integration that do no real work. A tag given to the factory travels into the integration it
 * builds and comes back as the name in that integration's properties, which tells a test which
 * factory answered for a key. The construction tests look at the index-aligned errors and
 * integrations, the error texts, and the parameters written back into the caller's contexts. The
 * last test pins the output directory format and the numeric workload types.
 */
#include "quarv-engine/tool/tool.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace lumetra::tool {
namespace {

// Succeeds at each call with empty results; the tag returned through Properties is its only
// information. EndRun keeps the inherited default.
class FakeIntegration final : public ToolIntegration {
 public:
  explicit FakeIntegration(std::string tag) : tag(std::move(tag)) {}
  Error Cancel() override { return nullptr; }
  std::optional<cmdsync::Signal> CollectionFinished() override { return std::nullopt; }
  Result<ProbeResult> Probe() override { return ProbeResult{}; }
  // Filled by position, in the declaration order of IntegrationProperties, so the tag lands in
  // Name. Reordering the members there would shift these values.
  IntegrationProperties Properties() override { return {tag, "", {}, false, "", "", {}}; }
  Error Reformat() override { return nullptr; }
  Error Run() override { return nullptr; }
  Result<std::function<void()>> StartRuntime() override { return std::function<void()>([] {}); }
  Error Stop() override { return nullptr; }
  Result<std::vector<ProbeAdvice>> Validate() override { return std::vector<ProbeAdvice>{}; }
  std::string tag;
};

class FakeFactory final : public Factory {
 public:
  // A null `fail` lets NewIntegration succeed; any other error is returned before the context's
  // Params are touched.
  FakeFactory(std::string name, std::string version, std::string tag, Error fail = nullptr)
      : name_(std::move(name)), version_(std::move(version)), tag_(std::move(tag)), fail_(std::move(fail)) {}
  std::vector<runspec::DeploymentDeclaration> Deployments() const override { return {}; }
  std::vector<Migration> GetMigrations() const override { return {}; }
  std::string Name() const override { return name_; }
  std::string Version() const override { return version_; }
  Result<std::shared_ptr<ToolIntegration>> NewIntegration(IntegrationContext& context) const override {
    if (fail_) return fail_;
    // Binding is visible to the caller through the context it passed.
    context.Params = scriptutils::ValueMap{{"bound", true}};
    // Converted to the base pointer here, which leaves the return statement only the conversion
    // into Result.
    return std::shared_ptr<ToolIntegration>(std::make_shared<FakeIntegration>(tag_));
  }

 private:
  std::string name_, version_, tag_;
  Error fail_;
};

// Builds a throwaway integration to learn which factory `f` is. A failed construction gives "",
// but `f` must not be null, as a missed FindTool would make it.
std::string TagOf(const std::shared_ptr<const Factory>& f) {
  auto c = std::const_pointer_cast<Factory>(f);
  IntegrationContext ctx;
  auto integration = c->NewIntegration(ctx);
  return integration.ok() ? (*integration)->Properties().Name : "";
}

TEST(RegistryTest, SameKeyReplacesOtherVersionAdds) {
  Registry r;
  EXPECT_TRUE(r.Factories().empty());
  // Listing the factories of a fresh registry must not create the map: it stays absent until a
  // tool is registered.
  EXPECT_FALSE(r.Tools.has_value());
  r.RegisterTool(std::make_shared<FakeFactory>("perf", "1.0", "first"));
  r.RegisterTool(std::make_shared<FakeFactory>("perf", "1.0", "second"));
  ASSERT_EQ(r.Factories().size(), 1u);
  EXPECT_EQ(TagOf(r.FindTool("perf", "1.0")), "second");
  r.RegisterTool(std::make_shared<FakeFactory>("perf", "2.0", "third"));
  EXPECT_EQ(r.Factories().size(), 2u);
  EXPECT_EQ(TagOf(r.FindTool("perf", "2.0")), "third");
  EXPECT_EQ(TagOf(r.FindTool("perf", "1.0")), "second");
}

TEST(RegistryTest, FindToolComparesExactly) {
  Registry r;
  EXPECT_EQ(r.FindTool("perf", "1.0"), nullptr);
  r.RegisterTool(std::make_shared<FakeFactory>("perf", "1.0", "a"));
  // Near misses of the one registered key: different case, a longer version, an empty part. Lookup
  // neither normalises nor treats an empty version as "any".
  for (auto [name, version] : std::vector<std::pair<std::string, std::string>>{
           {"Perf", "1.0"}, {"perf", "1.0.0"}, {"perf", ""}, {"", "1.0"}, {"other", "1.0"}}) {
    EXPECT_EQ(r.FindTool(name, version), nullptr) << name << " " << version;
  }
  // Shows that the nulls above came from the keys and not from an empty registry.
  EXPECT_NE(r.FindTool("perf", "1.0"), nullptr);
}

// The failure sits in the middle to show that construction goes on after it and that indexes do
// not shift: errors are {null, error, null}, integrations {A, null, C}.
TEST(ConstructToolIntegrationsTest, UnknownToolInTheMiddle) {
  Registry r;
  r.RegisterTool(std::make_shared<FakeFactory>("a", "1", "A"));
  r.RegisterTool(std::make_shared<FakeFactory>("c", "1", "C"));
  std::vector<IntegrationContext> contexts(3);
  contexts[0].Name = "a";
  contexts[0].Version = "1";
  contexts[1].Name = "x";
  contexts[1].Version = "1";
  contexts[2].Name = "c";
  contexts[2].Version = "1";
  std::vector<Error> errs;
  std::vector<std::shared_ptr<ToolIntegration>> integrations;
  EXPECT_TRUE(ConstructToolIntegrations(contexts, r, errs, integrations));
  // Sizes are asserted, not just expected, because the indexing below would otherwise run past the
  // end.
  ASSERT_EQ(errs.size(), 3u);
  ASSERT_EQ(integrations.size(), 3u);
  EXPECT_EQ(errs[0], nullptr);
  ASSERT_NE(errs[1], nullptr);
  EXPECT_EQ(errs[1]->Text(), "tool x not found in tool registry");
  EXPECT_EQ(errs[2], nullptr);
  ASSERT_NE(integrations[0], nullptr);
  EXPECT_EQ(integrations[0]->Properties().Name, "A");
  EXPECT_EQ(integrations[1], nullptr);
  ASSERT_NE(integrations[2], nullptr);
  EXPECT_EQ(integrations[2]->Properties().Name, "C");
  // The factory's binding reached the caller's contexts.
  ASSERT_TRUE(contexts[0].Params.has_value());
  EXPECT_TRUE(contexts[0].Params->at("bound").AsBool());
  // No factory was found for entry 1, so nothing bound its parameters.
  EXPECT_FALSE(contexts[1].Params.has_value());
}

TEST(ConstructToolIntegrationsTest, FactoryFailureIsWrappedAndKept) {
  Registry r;
  Error cause = errors::New("bad parameters");
  r.RegisterTool(std::make_shared<FakeFactory>("a", "1", "A", cause));
  std::vector<IntegrationContext> contexts(1);
  contexts[0].Name = "a";
  contexts[0].Version = "1";
  std::vector<Error> errs;
  std::vector<std::shared_ptr<ToolIntegration>> integrations;
  EXPECT_TRUE(ConstructToolIntegrations(contexts, r, errs, integrations));
  ASSERT_NE(errs[0], nullptr);
  EXPECT_EQ(errs[0]->Text(), "failed to create tool integration for a: bad parameters");
  // The text gains a prefix, yet the original error must stay reachable in the chain for callers
  // that test for it.
  EXPECT_TRUE(errors::Is(errs[0], cause));
  EXPECT_EQ(integrations[0], nullptr);
}

// Both contexts name the same tool, so one registered factory has to serve several invocations.
TEST(ConstructToolIntegrationsTest, AllFoundReturnsFalse) {
  Registry r;
  r.RegisterTool(std::make_shared<FakeFactory>("a", "1", "A"));
  std::vector<IntegrationContext> contexts(2);
  for (auto& c : contexts) {
    c.Name = "a";
    c.Version = "1";
  }
  std::vector<Error> errs;
  std::vector<std::shared_ptr<ToolIntegration>> integrations;
  EXPECT_FALSE(ConstructToolIntegrations(contexts, r, errs, integrations));
  EXPECT_TRUE(std::all_of(errs.begin(), errs.end(), [](const Error& e) { return e == nullptr; }));
  EXPECT_TRUE(std::all_of(integrations.begin(), integrations.end(), [](const auto& i) { return i != nullptr; }));
}

TEST(ToolRecordsTest, OutputEntityDirAndWorkloadTypes) {
  EXPECT_EQ(OutputEntityDir("perf", 2), "tool/perf/2");
  // Pins the kinds as plain numbers, so renumbering them fails here even if the code still
  // compiles.
  EXPECT_EQ(WorkloadLaunch{}.Type(), 0);
  EXPECT_EQ(WorkloadAttach{}.Type(), 1);
  EXPECT_EQ(WorkloadSystemWide{}.Type(), 2);
  EXPECT_EQ(WorkloadAndroidLaunch{}.Type(), 3);
}

}  // namespace
}  // namespace lumetra::tool
