#include "quarv-engine/recipe/execution/platforms.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "quarv-engine/cdf/component.h"
#include "quarv-engine/cdf/metadata.h"
#include "quarv-engine/message/message.h"
#include "quarv-engine/run/collection.h"
#include "quarv-engine/testsupport/messagecheck.h"
#include "quarv-engine/testsupport/testsupport.h"

namespace lumetra::recipe {
namespace {

using testsupport::CauseTextOf;
using testsupport::CodeOf;
using testsupport::MetaOf;
namespace fs = std::filesystem;
using deploymentsupport::kPlatformSupported;
using deploymentsupport::kPlatformUnsupported;




Dependency ToolDep(const std::string& name, const std::string& version) {
  return Dependency{"tool", name, version, "", {"always", {}}};
}

class SupportedPlatformsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tmp.Mkdir("core/tools");
    // A tool integration that only runs on Linux.
    tmp.Write("core/tool-integrations/linuxonly.js",
              "var tool = { name: 'linuxonly', version: '1', deployments: [{AppliesTo: [{OS: 'Linux'}], "
              "Dependencies: [{Type: 'tool_bundle', Name: 'lb', Version: '1', Locality: '', "
              "RequiredWhen: {type: 'always'}}]}] };\n");
  }
  testsupport::TempDir tmp{"recipe-platforms"};
  packages::PackageManager pm{tmp / "core", ""};
};

TEST_F(SupportedPlatformsTest, SevenPlatformsInOrder) {
  Recipe r;
  r.Name = "plain";
  auto all = GetSupportedPlatforms(pm, r);
  ASSERT_TRUE(all.ok()) << errors::TextOf(all.error());
  ASSERT_EQ(all->size(), 7u);
  const std::vector<std::pair<std::string, std::string>> order = {
      {"aarch64", "Linux"},  {"x86_64", "Linux"},  {"aarch64", "Windows"}, {"x86_64", "Windows"},
      {"aarch64", "Darwin"}, {"x86_64", "Darwin"}, {"aarch64", "Android"}};
  for (size_t i = 0; i < order.size(); ++i) {
    EXPECT_EQ((*all)[i].Platform.Architecture, order[i].first) << i;
    EXPECT_EQ((*all)[i].Platform.OS, order[i].second) << i;
    EXPECT_EQ((*all)[i].Result, kPlatformSupported) << i;
  }
}

TEST_F(SupportedPlatformsTest, LinuxOnlyThroughTheRecipeOrItsTool) {
  Recipe own;
  own.Name = "own";
  own.Deployments = {DeploymentDeclaration{{PlatformConfigurationFilter{"", "Linux", "", {}}}, {}}};
  Recipe via_tool;
  via_tool.Name = "via-tool";
  via_tool.Deployments = {DeploymentDeclaration{{}, {ToolDep("linuxonly", "1")}}};
  for (const Recipe* r : {&own, &via_tool}) {
    auto all = GetSupportedPlatforms(pm, *r);
    ASSERT_TRUE(all.ok()) << r->Name << ": " << errors::TextOf(all.error());
    ASSERT_EQ(all->size(), 7u);
    std::vector<int> results;
    for (const auto& s : *all) results.push_back(s.Result);
    EXPECT_THAT(results, ::testing::ElementsAre(kPlatformSupported, kPlatformSupported, kPlatformUnsupported,
                                                kPlatformUnsupported, kPlatformUnsupported, kPlatformUnsupported,
                                                kPlatformUnsupported))
        << r->Name;
  }
}

TEST_F(SupportedPlatformsTest, Failures) {
  Recipe missing;
  missing.Name = "needs-missing";
  missing.Deployments = {DeploymentDeclaration{{}, {ToolDep("linuxonly", "2")}}};
  auto r = GetSupportedPlatforms(pm, missing);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(CodeOf(r.error()), "engine.recipe.FIND_TOOL_INTEGRATION");
  EXPECT_EQ(MetaOf(r.error(), "toolIntegration"), "linuxonly");
  EXPECT_EQ(MetaOf(r.error(), "version"), "2");
  EXPECT_EQ(MetaOf(r.error(), "recipe"), "needs-missing");

  Recipe bad_locality;
  bad_locality.Deployments = {DeploymentDeclaration{{}, {Dependency{"tool_bundle", "b", "1", "Target", {"always", {}}}}}};
  EXPECT_EQ(CodeOf(GetSupportedPlatforms(pm, bad_locality).error()), "engine.deploymentsupport.INVALID_LOCALITY");

  // Without the core package's tools nothing can be answered.
  fs::remove(tmp / "core/tools");
  Recipe plain;
  EXPECT_EQ(CodeOf(GetSupportedPlatforms(pm, plain).error()), "engine.packages.LOAD_CORE_TOOL_BUNDLES");
}

// Counts what selection reads of the runs.
class CountingLookup final : public RunRecipeLookup {
 public:
  Error CheckRunsUseSameRecipeNameOnly(const std::vector<run::RunID>&) const override {
    ++reads;
    return nullptr;
  }
  Result<run::RunID> GetNewestRun(const std::vector<run::RunID>& ids) const override {
    ++reads;
    return ids.back();
  }
  Result<std::string> GetRecipeName(const run::RunID&) const override {
    ++reads;
    return std::string("stored");
  }
  mutable int reads = 0;
};

TEST(SelectRenderSourceRecipe, OverrideAndUnknownPoliciesReadNoRun) {
  CountingLookup lookup;
  const std::vector<run::RunID> ids = {{"r1"}};
  auto other = SelectRenderSourceRecipe(lookup, kOverrideByName, "other", ids);
  ASSERT_TRUE(other.ok());
  EXPECT_EQ(*other, "other");
  auto empty = SelectRenderSourceRecipe(lookup, kOverrideByName, "", ids);
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(CodeOf(empty.error()), "common.UNKNOWN_ERROR");
  EXPECT_EQ(CauseTextOf(empty.error()), "override name cannot be empty when using OverrideByName strategy");
  for (SelectionPolicy p : {2, -1}) {
    auto unknown = SelectRenderSourceRecipe(lookup, p, "other", ids);
    ASSERT_FALSE(unknown.ok());
    EXPECT_EQ(CodeOf(unknown.error()), "common.UNKNOWN_ERROR");
    EXPECT_EQ(CauseTextOf(unknown.error()), "unknown recipe selection strategy: " + std::to_string(p));
  }
  EXPECT_EQ(lookup.reads, 0);
  EXPECT_EQ(*SelectRenderSourceRecipe(lookup, kUseInstalledVersion, "ignored", ids), "stored");
  EXPECT_EQ(lookup.reads, 3);
}

TEST(SelectRenderSourceRecipe, InstalledVersionOverStoredRuns) {
  testsupport::TempDir dir("recipe-platforms-runs");
  auto collection = run::RunCollection::NewRunCollectionWithSecondaryPaths(dir / "runs", {});
  ASSERT_TRUE(collection.ok());
  auto runs = *collection;
  auto make = [&](const std::string& recipe, const std::string& start) {
    cdf::Metadata md;
    md.EngineVersion = "1.2.3";
    md.Name = "run";
    md.WorkloadType = "Launch";
    md.RunResult = "success";
    md.RecipeName = recipe;
    EXPECT_EQ(md.StartTime.UnmarshalJSONValue(start), nullptr);
    auto builder = runs->RunBuilder();
    EXPECT_TRUE(builder.ok());
    builder->AddComponent(cdf::ComponentType{cdf::kMetadataComponentName, cdf::kMetadataSchemaVersion},
                          cdf::kMetadataFileName);
    auto [id, err] = runs->CreateRun(*builder, md);
    EXPECT_EQ(err, nullptr) << errors::TextOf(err);
    return id;
  };
  const run::RunID old_a = make("alpha", "2024-01-01T00:00:00Z");
  const run::RunID new_a = make("alpha", "2024-06-01T00:00:00Z");
  const run::RunID b = make("beta", "2024-03-01T00:00:00Z");
  RunCollectionRecipeLookup lookup(*runs);

  auto same = SelectRenderSourceRecipe(lookup, kUseInstalledVersion, "", {new_a, old_a});
  ASSERT_TRUE(same.ok()) << errors::TextOf(same.error());
  EXPECT_EQ(*same, "alpha");
  auto mixed = SelectRenderSourceRecipe(lookup, kUseInstalledVersion, "", {old_a, b});
  ASSERT_FALSE(mixed.ok());
  EXPECT_EQ(CodeOf(mixed.error()), "engine.run.DIFFERENT_RECIPES");
  auto none = SelectRenderSourceRecipe(lookup, kUseInstalledVersion, "", {});
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(CodeOf(none.error()), "common.UNKNOWN_ERROR");
  EXPECT_NE(errors::TextOf(none.error()).find("no runs provided"), std::string::npos);
  auto gone = SelectRenderSourceRecipe(lookup, kUseInstalledVersion, "", {run::RunID{"no-such-run"}});
  EXPECT_FALSE(gone.ok());
}

}  // namespace
}  // namespace lumetra::recipe
