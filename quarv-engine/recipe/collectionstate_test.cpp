// Run creation from a recipe context: the metadata record, the files of a
// new run, its lease, and the failures of each step.
#include "quarv-engine/recipe/collectionstate.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "quarv-engine/cdf/metadata.h"
#include "quarv-engine/message/message.h"
#include "quarv-engine/run/collection.h"
#include "quarv-engine/runspec/workload.h"
#include "quarv-engine/target/target.h"
#include "quarv-engine/testsupport/testsupport.h"

namespace lumetra::recipe {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

std::string Read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

RecipeCtx BaseCtx() {
  RecipeCtx rc;
  rc.Metadata = RecipeMetadata{"cpu_hotspots", "3.1.0", "1.0"};
  rc.Target = std::make_shared<target::LocalTarget>();
  rc.TargetName = "local";
  rc.Timeout = std::chrono::seconds(30);
  return rc;
}

struct NameCase {
  std::string title;
  std::string recipe;
  std::string run_id;
  std::string run_name;
  std::string want;
};

TEST(CreateMetadata, RunNames) {
  const std::vector<NameCase> cases = {
      {"long name and id: 16 bytes, '_', last 3", "abcdefghijklmnopqrst", "12345678", "", "abcdefghijklmnop_678"},
      {"short id used whole", "abcdefghijklmnopqrst", "42", "", "abcdefghijklmnop_42"},
      {"short name used whole", "perf", "0123456789ab", "", "perf_9ab"},
      {"a given run name wins", "abcdefghijklmnopqrst", "12345678", "my run", "my run"},
      // 18 bytes of three-byte characters: the cut at 16 would split the
      // sixth character, so only five are kept.
      {"never splits a character", "日本語日本語", "12345678", "", "日本語日本_678"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    RecipeCtx rc = BaseCtx();
    rc.Metadata.Name = c.recipe;
    rc.RunName = c.run_name;
    run::RunBuilder b(run::RunID{c.run_id}, "/runs", "/runs/" + c.run_id);
    auto md = rc.CreateMetadata(b, rc.ParamValues);
    ASSERT_TRUE(md.ok()) << errors::TextOf(md.error());
    EXPECT_EQ(md->Name, c.want);
  }
  EXPECT_EQ(UTF8Prefix("日本語日本語", 16).size(), 15u);
  EXPECT_EQ(UTF8Prefix("abc", 16), "abc");
  EXPECT_EQ(UTF8Prefix("ab\xc3\xa9", 3), "ab");
}

struct WorkloadCase {
  std::string title;
  std::shared_ptr<const runspec::Workload> workload;
  std::string type;
  int64_t pid;
  std::string cmdline;
  bool env_set;
  bool use_shell;
  std::string package;
};

TEST(CreateMetadata, Workloads) {
  auto attach = std::make_shared<runspec::WorkloadAttach>();
  attach->PID = 42;
  auto launch = std::make_shared<runspec::WorkloadLaunch>();
  launch->RawCommand = "./bench -n 3";
  launch->Command = {"./bench", "-n", "3"};
  launch->Environment = {{"OMP_NUM_THREADS", "4"}};
  launch->WorkingDir = "/work";
  launch->UseShell = true;
  auto android = std::make_shared<runspec::WorkloadAndroidLaunch>();
  android->PackageName = "com.example.game";
  android->ActivityName = ".Main";
  const std::vector<WorkloadCase> cases = {
      {"attach", attach, "Attach", 42, "", false, false, ""},
      {"system wide", std::make_shared<runspec::WorkloadSystemWide>(), "System Wide", -1, "", false, false, ""},
      {"launch", launch, "Launch", -2, "./bench -n 3", true, true, ""},
      {"android launch", android, "Android Launch", -2, "", false, false, "com.example.game"},
      {"none", nullptr, "", 0, "", false, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    RecipeCtx rc = BaseCtx();
    rc.OrigWorkload = c.workload;
    run::RunBuilder b(run::RunID{"0123456789ab"}, "/runs", "/runs/0123456789ab");
    auto md = rc.CreateMetadata(b, rc.ParamValues);
    ASSERT_TRUE(md.ok()) << errors::TextOf(md.error());
    EXPECT_EQ(md->WorkloadType, c.type);
    EXPECT_EQ(md->Pid, c.pid);
    EXPECT_EQ(md->Cmdline, c.cmdline);
    // The working directory is recorded once the workload is resolved.
    EXPECT_EQ(md->WorkingDir, "");
    EXPECT_EQ(md->Env.has_value(), c.env_set);
    if (c.env_set) { EXPECT_EQ(md->Env->at("OMP_NUM_THREADS"), "4"); }
    EXPECT_EQ(md->UseShell, c.use_shell);
    EXPECT_EQ(md->AndroidPackageName, c.package);
    EXPECT_EQ(md->RunResult, "in_progress");
    EXPECT_EQ(md->RecipeName, "cpu_hotspots");
    EXPECT_EQ(md->Timeout, 30u);
    EXPECT_EQ(md->TargetName, "local");
    EXPECT_FALSE(md->TargetConfig.is_null());
    EXPECT_FALSE(md->SizeBytes.has_value());
    EXPECT_FALSE(md->SupportsStop.has_value());
    // The metadata component is registered with the builder.
    ASSERT_EQ(b.ComponentCount(), 1u);
    EXPECT_EQ(b.ComponentAt(0).RelativePath, "metadata.json");
  }
}

TEST(CreateMetadata, NoTargetFails) {
  RecipeCtx rc = BaseCtx();
  rc.Target = nullptr;
  run::RunBuilder b(run::RunID{"0123456789ab"}, "/runs", "/runs/0123456789ab");
  EXPECT_FALSE(rc.CreateMetadata(b, rc.ParamValues).ok());
}

TEST(RecipeCtx, InvocationNumbersAreDistinctAcrossTasks) {
  RecipeCtx rc;
  EXPECT_EQ(rc.GetNextOutputEntity("perf"), "tool/perf/0");
  EXPECT_EQ(rc.GetNextOutputEntity("perf"), "tool/perf/1");
  EXPECT_EQ(rc.GetNextOutputEntity("strace"), "tool/strace/0");
  std::vector<std::thread> threads;
  std::mutex mu;
  std::set<int64_t> seen;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        int64_t n = rc.GetAndIncrementToolInvocationCount("spe");
        std::lock_guard lk(mu);
        EXPECT_TRUE(seen.insert(n).second) << n;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(seen.size(), 400u);
  EXPECT_EQ(*seen.rbegin(), 399);
  // A copy counts on its own.
  RecipeCtx copy = rc;
  EXPECT_EQ(copy.GetAndIncrementToolInvocationCount("spe"), 400);
  EXPECT_EQ(rc.GetAndIncrementToolInvocationCount("spe"), 400);
}

struct RunStore {
  testsupport::TempDir dir{"collection-state"};
  std::shared_ptr<run::RunCollection> runs;
  std::string recipe_path = dir / "recipes/cpu_hotspots.js";
  std::string recipe_text = "export const x = 1;\n\x01\x02 binary-ish bytes\n";
  RunStore() {
    auto c = run::RunCollection::NewRunCollectionWithSecondaryPaths(dir / "runs", {});
    EXPECT_TRUE(c.ok());
    runs = *c;
    fs::create_directories(dir / "recipes");
    std::ofstream(recipe_path, std::ios::binary) << recipe_text;
  }
};

TEST(CollectionState, CreateRunMakesTheRunAndHoldsItsLease) {
  RunStore s;
  RecipeCtx rc = BaseCtx();
  rc.GroupName = "\u00a0 team a \n";
  rc.RecipePath = s.recipe_path;
  rc.SourceCodePaths.Paths = std::vector<std::string>{"/src/app"};
  CollectionState state;
  state.TargetInfoCollector.TargetCollectorOutput =
      TargetCollectorOutputs{"target_info", {{"target.json", cdf::ComponentType{"target-info", "1.0"}},
                                             {"processes.json", cdf::ComponentType{"process-list", "1.0"}}}};
  auto created = state.CreateRun(Context::Background(), s.runs, rc, nullptr);
  ASSERT_EQ(created.Err, nullptr) << errors::TextOf(created.Err);
  ASSERT_TRUE(created.Release);
  const std::string dir = s.runs->GetRunPath(created.ID);
  EXPECT_EQ(state.RunBuilder->RunID(), created.ID);
  ASSERT_NE(state.RunMetadataUpdater, nullptr);

  EXPECT_EQ(Read(dir + "/recipe/source/recipe.js"), s.recipe_text);
  EXPECT_EQ(nlohmann::json::parse(Read(dir + "/recipe/version.json")), nlohmann::json({{"version", "3.1.0"}}));
  auto cat = nlohmann::json::parse(Read(dir + "/categorization.json"));
  EXPECT_EQ(cat["group"], "team a");
  EXPECT_EQ(cat["tags"], nlohmann::json::array());
  EXPECT_EQ(nlohmann::json::parse(Read(dir + "/source-code.json"))["paths"], nlohmann::json({"/src/app"}));
  auto md = nlohmann::json::parse(Read(dir + "/metadata.json"));
  EXPECT_EQ(md["run.result"], "in_progress");

  // The collector outputs are registered where target information goes.
  EXPECT_EQ(state.TargetInfoCollector.TargetCollectionPath,
            (std::vector<std::string>{dir + "/collector/target_info/target.json",
                                      dir + "/collector/target_info/processes.json"}));
  // Everything is in the manifest on disk.
  auto manifest = nlohmann::json::parse(Read(dir + "/manifest.json"));
  std::map<std::string, std::pair<std::string, std::string>> entries;
  for (const auto& e : manifest["entries"]) {
    entries[e["path"]] = {e["component_type"]["name"], e["component_type"]["schema_version"]};
  }
  EXPECT_EQ(entries["recipe/source/recipe.js"], (std::pair<std::string, std::string>{"recipe", "1.0"}));
  EXPECT_EQ(entries["recipe/version.json"], (std::pair<std::string, std::string>{"version", "1.0.0"}));
  EXPECT_EQ(entries["metadata.json"], (std::pair<std::string, std::string>{"metadata", "1.0.0"}));
  EXPECT_EQ(entries["categorization.json"], (std::pair<std::string, std::string>{"categorization", "1.0.0"}));
  EXPECT_EQ(entries["source-code.json"], (std::pair<std::string, std::string>{"source-code", "1.0"}));
  EXPECT_EQ(entries["collector/target_info/target.json"],
            (std::pair<std::string, std::string>{"target-info", "1.0"}));

  // The lease is the caller's until it releases it.
  auto again = s.runs->LeaseRun(Context::Background(), created.ID);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(message::IsMessage(again.error())->Code(), "engine.run.BUSY");
  EXPECT_EQ(created.Release(), nullptr);
  auto after = s.runs->LeaseRun(Context::Background(), created.ID);
  ASSERT_TRUE(after.ok());
  (*after)();
}

TEST(CollectionState, ConfigureCollectorRunBuilderWithoutOutputsRegistersNothing) {
  CollectionState state;
  *state.RunBuilder = run::RunBuilder(run::RunID{"0123456789ab"}, "/runs", "/runs/0123456789ab");
  state.ConfigureCollectorRunBuilder();
  EXPECT_TRUE(state.TargetInfoCollector.TargetCollectionPath.empty());
  EXPECT_EQ(state.RunBuilder->ComponentCount(), 0u);
}

TEST(CollectionState, LeaseFailureGivesThePlaceholderAndCreatesNothing) {
  RunStore s;
  // Leases live in <parent of the runs directory>/locks; a file there
  // makes every lease fail.
  std::ofstream(s.dir / "locks") << "in the way";
  RecipeCtx rc = BaseCtx();
  rc.RecipePath = s.recipe_path;
  CollectionState state;
  auto created = state.CreateRun(Context::Background(), s.runs, rc, nullptr);
  ASSERT_NE(created.Err, nullptr);
  EXPECT_THAT(created.Err->Text(), StartsWith("failed to lease run ID, "));
  EXPECT_EQ(created.ID, run::PlaceholderRunID());
  EXPECT_FALSE(created.Release);
  EXPECT_FALSE(fs::exists(s.dir / "runs") && !fs::is_empty(s.dir / "runs"));
}

TEST(CollectionState, MissingRecipeFailsAfterTheRunExistsAndReleasesTheLease) {
  RunStore s;
  RecipeCtx rc = BaseCtx();
  rc.RecipePath = s.dir / "recipes/missing.js";
  CollectionState state;
  auto created = state.CreateRun(Context::Background(), s.runs, rc, nullptr);
  ASSERT_NE(created.Err, nullptr);
  EXPECT_THAT(created.Err->Text(), StartsWith("failed to copy recipe to run: "));
  EXPECT_EQ(created.ID, run::PlaceholderRunID());
  // What was created stays; the recipe stays registered; the lease is free.
  const run::RunID id = state.RunBuilder->RunID();
  EXPECT_TRUE(fs::exists(s.runs->GetRunPath(id) + "/metadata.json"));
  EXPECT_TRUE(state.RunBuilder->IsComponentPending("recipe/source/recipe.js") == false);
  bool registered = false;
  for (const auto& c : state.RunBuilder->Components()) registered |= c.RelativePath == "recipe/source/recipe.js";
  EXPECT_TRUE(registered);
  auto lease = s.runs->LeaseRun(Context::Background(), id);
  ASSERT_TRUE(lease.ok());
  (*lease)();
}

TEST(PreserveRecipeInRun, CopiesTheScriptAndWritesItsVersion) {
  RunStore s;
  CollectionState state;
  *state.RunBuilder = run::RunBuilder(run::RunID{"0123456789ab"}, s.dir / "runs", s.dir / "runs/0123456789ab");
  ASSERT_EQ(preserveRecipeInRun(state, s.recipe_path, RecipeMetadata{"r", "0.9.1", "2.5"}), nullptr);
  EXPECT_EQ(Read(s.dir / "runs/0123456789ab/recipe/source/recipe.js"), s.recipe_text);
  EXPECT_EQ(Read(s.dir / "runs/0123456789ab/recipe/version.json"), R"({"version":"0.9.1"})");
  ASSERT_EQ(state.RunBuilder->ComponentCount(), 2u);
  EXPECT_EQ(state.RunBuilder->ComponentAt(0).Type, (cdf::ComponentType{"recipe", "2.5"}));
  EXPECT_EQ(state.RunBuilder->ComponentAt(1).Type, (cdf::ComponentType{"version", "1.0.0"}));
}

}  // namespace
}  // namespace lumetra::recipe
