/*
 * Checks how content is loaded, from migration selection to the database sandbox built on its
 * result. Most tests make runs in a temporary store through the fixture, load them with a fake
 * registry of factories that merely declare migrations, and then look at the entries, the render
 * targets or the recorded log. Migrations are told apart by version, so each expectation relies on
 * the versions within a test being distinct. The last test calls the selection rules directly,
 * with a hand-sorted list and no store.
 */
#include "quarv-engine/render/content.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "quarv-engine/render/database.h"
#include "quarv-engine/render/run_fixture.h"
#include "quarv-engine/render/test_util.h"
#include "quarv-engine/testsupport/logrecorder.h"
#include "quarv-engine/tool/tool.h"

namespace lumetra::render {
namespace {

using render::testing::TextOf;
using testsupport::LogRecorder;

// A tool-integration kind that only declares migrations.
class MigratingFactory final : public tool::Factory {
 public:
  MigratingFactory(std::string name, std::vector<tool::Migration> migrations)
      : name_(std::move(name)), migrations_(std::move(migrations)) {}
  std::vector<runspec::DeploymentDeclaration> Deployments() const override { return {}; }
  std::vector<tool::Migration> GetMigrations() const override { return migrations_; }
  std::string Name() const override { return name_; }
  // Plays no part in the selection: MigrationsFromRegistry reads just the declared migrations,
  // each with a version of its own.
  std::string Version() const override { return "9.9.9"; }
  // Loading content asks factories for declarations and never for an integration, so an error is
  // enough here.
  Result<std::shared_ptr<tool::ToolIntegration>> NewIntegration(tool::IntegrationContext&) const override {
    return errors::New("not runnable");
  }

 private:
  std::string name_;
  std::vector<tool::Migration> migrations_;
};

// Stands in for the package manager. It registers the given factories in order, or fails with the
// given error, and counts the lookups either way.
class Registry final : public ToolRegistryProvider {
 public:
  explicit Registry(std::vector<std::shared_ptr<const tool::Factory>> factories, Error err = nullptr)
      : factories_(std::move(factories)), err_(std::move(err)) {}
  Result<tool::Registry> FindToolIntegrations() override {
    // Counted before the error check, so a failed lookup shows up in the count too.
    ++calls;
    if (err_) return err_;
    tool::Registry r;
    for (const auto& f : factories_) r.RegisterTool(f);
    return r;
  }
  int calls = 0;

 private:
  std::vector<std::shared_ptr<const tool::Factory>> factories_;
  Error err_;
};

// These three helpers fill the declaration's fields in the order type, from, to, version, old
// suffix, new suffix; fields that a type does not use stay empty. The type strings must match
// exactly to be recognised.
tool::Migration Rename(std::string from, std::string to, std::string version) {
  return tool::Migration{"renameTool", std::move(from), std::move(to), std::move(version), "", ""};
}
tool::Migration Suffix(std::string from, std::string version, std::string old_suffix, std::string new_suffix) {
  return tool::Migration{"suffixRewrite", std::move(from), "", std::move(version), std::move(old_suffix),
                         std::move(new_suffix)};
}
tool::Migration Missing(std::string from, std::string version) {
  return tool::Migration{"missingInvocation", std::move(from), "", std::move(version), "", ""};
}

// Reduces migrations to their versions in list order, so one comparison checks both which were
// selected and how they are sorted.
std::vector<std::string> Versions(const std::vector<cdf::PathMigration>& ms) {
  std::vector<std::string> out;
  for (const auto& m : ms) out.push_back(cdf::MigrationVersion(m).String());
  return out;
}

class ContentTest : public render::testing::RunStoreFixture {};

// The tool is recorded at 1.0.0 and declares 2.0.0, 1.0.0 and 1.1.0, in that order. The equal
// version drops out and the other two come back sorted. The 5.0.0 migration is newer as well, but
// it belongs to a tool the run did not use.
TEST_F(ContentTest, OnlyMigrationsNewerThanTheRecordedToolApply) {
  auto id = MakeRun({"tool/a/0/out.txt"}, {{"a", "1.0.0"}});
  auto registry = std::make_shared<Registry>(std::vector<std::shared_ptr<const tool::Factory>>{
      std::make_shared<MigratingFactory>("a", std::vector<tool::Migration>{
                                                  Suffix("a", "2.0.0", "x", "y"),
                                                  Suffix("a", "1.0.0", "p", "q"),
                                                  Missing("a", "1.1.0"),
                                              }),
      std::make_shared<MigratingFactory>("other", std::vector<tool::Migration>{Missing("other", "5.0.0")}),
  });
  auto loaded = Load({id}, registry);
  ASSERT_TRUE(loaded.ok()) << TextOf(loaded.error());
  ASSERT_EQ(loaded->Content->Entries.size(), 1u);
  EXPECT_EQ(Versions(loaded->Content->Entries[0].Model->Migrations()), (std::vector<std::string>{"1.1.0", "2.0.0"}));
}

// The factory for b is registered first on purpose. Without sorting, its 1.2.0 migration would be
// met while the tool is still called a, and would be missed; sorted, the 1.1.0 rename comes first
// and carries the name to it.
TEST_F(ContentTest, RenameCarriesTheNameToLaterMigrations) {
  auto id = MakeRun({}, {{"a", "1.0.0"}});
  auto registry = std::make_shared<Registry>(std::vector<std::shared_ptr<const tool::Factory>>{
      std::make_shared<MigratingFactory>("b", std::vector<tool::Migration>{Suffix("b", "1.2.0", "old", "new")}),
      std::make_shared<MigratingFactory>("a", std::vector<tool::Migration>{Rename("a", "b", "1.1.0")}),
  });
  auto loaded = Load({id}, registry);
  ASSERT_TRUE(loaded.ok()) << TextOf(loaded.error());
  auto ms = loaded->Content->Entries[0].Model->Migrations();
  ASSERT_EQ(Versions(ms), (std::vector<std::string>{"1.1.0", "1.2.0"}));
  EXPECT_TRUE(std::holds_alternative<cdf::ToolNameMigration>(ms[0]));
  EXPECT_TRUE(std::holds_alternative<cdf::ToolPathSuffixMigration>(ms[1]));
}

TEST_F(ContentTest, RunsWithoutToolListCountAsVersionOne) {
  // No tool list is given, so LoadContent derives the tools from the run's files and records them
  // at 1.0.0. That excludes the migration at 1.0.0 and lets the one at 1.0.1 through.
  auto id = MakeRun({"tool/a/0/out.txt", "other/file.txt"});
  auto registry = std::make_shared<Registry>(std::vector<std::shared_ptr<const tool::Factory>>{
      std::make_shared<MigratingFactory>("a", std::vector<tool::Migration>{Missing("a", "1.0.0"), Missing("a", "1.0.1")}),
  });
  auto loaded = Load({id}, registry);
  ASSERT_TRUE(loaded.ok()) << TextOf(loaded.error());
  EXPECT_EQ(Versions(loaded->Content->Entries[0].Model->Migrations()), (std::vector<std::string>{"1.0.1"}));
}

// The first two declarations differ from "renameTool" by one letter or by case, and the third has
// a version that does not parse. At 2.0.0 the first two would be new enough to apply, so it is
// their type alone that keeps them out.
TEST_F(ContentTest, UnusableMigrationRecordsChangeNothing) {
  auto id = MakeRun({}, {{"a", "1.0.0"}});
  auto registry = std::make_shared<Registry>(std::vector<std::shared_ptr<const tool::Factory>>{
      std::make_shared<MigratingFactory>("a", std::vector<tool::Migration>{
                                                  tool::Migration{"renameTools", "a", "b", "2.0.0", "", ""},
                                                  tool::Migration{"RenameTool", "a", "b", "2.0.0", "", ""},
                                                  Rename("a", "b", "x"),
                                              }),
  });
  auto loaded = Load({id}, registry);
  ASSERT_TRUE(loaded.ok()) << TextOf(loaded.error());
  EXPECT_TRUE(loaded->Content->Entries[0].Model->Migrations().empty());
}

TEST_F(ContentTest, FailingRegistryOnlySkipsMigrations) {
  // Empties the recorder first, so that messages of earlier tests do not count towards the sizes
  // checked below.
  LogRecorder::Process().Take();
  auto id = MakeRun();
  auto registry = std::make_shared<Registry>(std::vector<std::shared_ptr<const tool::Factory>>{},
                                             errors::New("no tools directory"));
  // The load must succeed although the lookup fails: the error ends up in a warning and the run is
  // still loaded.
  auto loaded = Load({id}, registry);
  ASSERT_TRUE(loaded.ok()) << TextOf(loaded.error());
  EXPECT_EQ(registry->calls, 1);
  auto logs = LogRecorder::Process().Take();
  EXPECT_EQ(LogRecorder::With(logs, "skipping migrations: no tools directory").size(), 1u);
  auto loading = LogRecorder::With(logs, "Loading run");
  ASSERT_EQ(loading.size(), 1u);
  EXPECT_EQ(loading[0].data.at("run"), id.Value);
}

// Selecting {a, b, a} keeps the positions of the selection: three entries, with a at 0 and 2. Each
// entry has its own render directory, even for the same run.
TEST_F(ContentTest, DuplicateSelectionGetsTwoEntries) {
  LogRecorder::Process().Take();
  auto a = MakeRun();
  auto b = MakeRun();
  auto loaded = Load({a, b, a}, nullptr);
  ASSERT_TRUE(loaded.ok()) << TextOf(loaded.error());
  const ContentMap& c = *loaded->Content;
  ASSERT_EQ(c.Entries.size(), 3u);
  EXPECT_EQ(c.Entries[0].ID, a);
  EXPECT_EQ(c.Entries[2].ID, a);
  EXPECT_NE(c.Entries[0].Model->BasePath(), c.Entries[2].Model->BasePath());  // different render hashes
  // Just the third position repeats an earlier one, so there is one warning; the first occurrence
  // of a gives none.
  EXPECT_EQ(LogRecorder::With(LogRecorder::Process().Take(), "Content selection contains duplicate run \"" + a.Value + "\"")
                .size(),
            1u);
  // The lookup by ID finds the first of the two entries for a; the second can be reached by index
  // alone.
  EXPECT_EQ(c.IndexOf(a), 0);
  EXPECT_EQ(c.IndexOf(b), 1);
  EXPECT_EQ(c.IndexOf(run::RunID{"none"}), -1);
  EXPECT_TRUE(c.Contains(b));
  EXPECT_FALSE(c.Contains(run::RunID{"none"}));
  EXPECT_EQ(c.FindByIndex(-1), nullptr);
  // With three entries the last index is 2, so 3 is the first one out of range.
  EXPECT_EQ(c.FindByIndex(3), nullptr);
  ASSERT_NE(c.FindByIndex(1), nullptr);
  EXPECT_EQ(c.FindByIndex(1)->ID, b);
}

TEST_F(ContentTest, EntriesReadTheRunThroughTheirRenderOverlay) {
  auto id = MakeRun({"tool/a/0/out.txt"}, {{"a", "1.0.0"}});
  auto loaded = Load({id});
  ASSERT_TRUE(loaded.ok()) << TextOf(loaded.error());
  const auto& e = loaded->Content->Entries[0];
  // Repeats the steps of ExternalAccessRootOf, because the fixture's run path need not be absolute
  // or normalised.
  const std::string run_dir = std::filesystem::absolute(collection_->GetRunPath(id)).lexically_normal().string();
  EXPECT_EQ(e.ExternalAccessRoots, std::vector<std::string>{run_dir});
  const RenderTarget* t = loaded->Rerender->Target(id);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->RenderID().size(), 36u);
  // The overlay reports the render's directory as its base path, not the run's. It is built from
  // the run path as stored, without the normalising used for the access root.
  EXPECT_EQ(e.Model->BasePath(), collection_->GetRunPath(id) + "/render/" + t->RenderID());
  // The render has recorded nothing yet, so the component resolved below can come just from the
  // run underneath. The metadata, in contrast, is taken over from the run.
  EXPECT_TRUE(t->RenderModel()->GetManifest().Entries.empty());
  EXPECT_EQ(t->RenderModel()->GetMetadata().RecipeName, "recipe");
  // The run's own components resolve through the overlay.
  auto comp = e.Model->ResolveComponent("tool/a/0/out.txt");
  ASSERT_TRUE(comp.ok()) << TextOf(comp.error());
}

TEST_F(ContentTest, Failures) {
  // The empty selection is refused before the loader or the registry is looked at.
  EXPECT_EQ(TextOf(Load({}).error()), "empty content selection");

  auto unknown = Load({run::RunID{"no-such-run"}});
  ASSERT_FALSE(unknown.ok());
  // LoadContent hands back the loader's error as it is, so the code a client sees is still the one
  // of the run collection.
  EXPECT_EQ(run::testing::CodeOf(unknown.error()), "engine.run.DOES_NOT_EXIST") << TextOf(unknown.error());

  // A loader that cannot give render files.
  class OnlyLoads final : public RunLoader {
   public:
    Result<std::shared_ptr<cdf::OnDiskModel>> LoadRun(const run::RunID&) const override {
      // This text would surface if LoadContent tried to load a run before checking that the loader
      // can give render files.
      return errors::New("unused");
    }
  };
  // A real run makes the selection non-empty, so the two calls below get past that check and reach
  // the one on the loader.
  auto id = MakeRun();
  auto no_rerender = LoadContent(Context::Background(), std::make_shared<OnlyLoads>(), {id}, nullptr);
  EXPECT_EQ(TextOf(no_rerender.error()), "starting session failed: run loader does not support rerender");
  // A null loader gives the same error as one without render files, not a crash.
  auto absent = LoadContent(Context::Background(), nullptr, {id}, nullptr);
  EXPECT_EQ(TextOf(absent.error()), "starting session failed: run loader does not support rerender");
}

// Follows the access roots from the loaded content into a real DuckDB instance. Both runs hold a
// table at the same relative path, but just one is selected, so the instance may read that one and
// must refuse the other.
TEST_F(ContentTest, SandboxFromTheContentReadsOnlyItsOwnRuns) {
  auto mine = MakeRun({"tool/a/0/table.csv"});
  auto other = MakeRun({"tool/a/0/table.csv"});
  run::testing::WriteFile(collection_->GetRunPath(mine) + "/tool/a/0/table.csv", "x\n1\n2\n");
  run::testing::WriteFile(collection_->GetRunPath(other) + "/tool/a/0/table.csv", "x\n5\n");
  auto loaded = Load({mine});
  ASSERT_TRUE(loaded.ok()) << TextOf(loaded.error());
  // The allowlist is kept per key, and applying a different one to a configured key is an error,
  // so the test needs a key no other test uses.
  const std::string key = render::testing::UniqueKey("content-sandbox");
  DuckDBFactory f;
  auto db = f.Connect(key);
  ASSERT_TRUE(db.ok());
  // Must come before the queries: it sets the allowed directories, turns external access off and
  // then locks the configuration, so that later statements cannot undo it.
  ASSERT_EQ(DuckDBInstanceMap::Global().ApplyDuckDBSandboxForRunRoots(
                key, db->get(), loaded->Content->Entries[0].ExternalAccessRoots),
            nullptr);
  const std::string root = loaded->Content->Entries[0].ExternalAccessRoots[0];
  auto own = (*db)->Conn()->Query(Context::Background(),
                                  "SELECT sum(x) FROM read_csv('" + root + "/tool/a/0/table.csv')");
  ASSERT_TRUE(own.ok()) << TextOf(own.error());
  // The selected run's table holds 1 and 2. The other holds 5, so a mix-up of the two files would
  // show in the sum.
  EXPECT_EQ(own->Scalar(), "3");
  auto theirs = (*db)->Conn()->Query(
      Context::Background(), "SELECT sum(x) FROM read_csv('" + collection_->GetRunPath(other) + "/tool/a/0/table.csv')");
  // The file exists and is well formed, so the failure must come from the sandbox; the error text
  // is checked to tell it from a missing file.
  ASSERT_FALSE(theirs.ok());
  EXPECT_NE(TextOf(theirs.error()).find("Permission Error"), std::string::npos) << TextOf(theirs.error());
  (*db)->Close();
}

TEST(RunMigrations, SelectionRules) {
  // SelectRunMigrations does not sort, so the list is written in ascending order, as
  // MigrationsFromRegistry would give it.
  const auto sorted = std::vector<cdf::PathMigration>{
      cdf::ToolInvocationMigration{"missingInvocation", "a", {0, 5, 0}},
      cdf::ToolNameMigration{"renameTool", "a", "b", {1, 1, 0}},
      cdf::ToolInvocationMigration{"missingInvocation", "a", {1, 2, 0}},  // after the rename: not for "a" any more
      cdf::ToolInvocationMigration{"missingInvocation", "b", {1, 3, 0}},
  };
  // From 1.0.0 the walk skips 0.5.0 as too old, takes the 1.1.0 rename and goes on as b. It then
  // passes over 1.2.0, which is for a, and takes 1.3.0.
  EXPECT_EQ(Versions(SelectRunMigrations({cdf::ToolUsed{"a", "1.0.0", 0}}, sorted)),
            (std::vector<std::string>{"1.1.0", "1.3.0"}));
  // An unparsable recorded version counts as 0.0.0.
  EXPECT_EQ(Versions(SelectRunMigrations({cdf::ToolUsed{"a", "garbage", 0}}, sorted)),
            (std::vector<std::string>{"0.5.0", "1.1.0", "1.3.0"}));
  // The 1.3.0 migration matches the name b but is older than the recorded 2.0.0, so a matching
  // name is not enough.
  EXPECT_TRUE(SelectRunMigrations({cdf::ToolUsed{"b", "2.0.0", 0}}, sorted).empty());
}

}  // namespace
}  // namespace lumetra::render
