/*
 * Drives the session render file system against real run directories and checks each step on disk
 * and in the render manifest. The fixture makes one run, loads it, and keeps the content and the
 * render file system of that load together. The emission tests ask for the scratch directory,
 * which also takes the run's render lock, write files there, emit them into the render area and
 * then read the manifest back. Because the lock stays held between calls, teardown runs the
 * cleanup. The last test stands apart and pins the JSON form of output metadata.
 */
#include "quarv-engine/render/rerender.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "quarv-engine/render/run_fixture.h"
#include "quarv-engine/render/test_util.h"

namespace lumetra::render {
namespace {

namespace fs = std::filesystem;
using render::testing::TextOf;

class RerenderTest : public render::testing::RunStoreFixture {
 protected:
  void SetUp() override {
    RunStoreFixture::SetUp();
    id_ = MakeRun({"tool/a/0/data.bin"});
    auto loaded = Load({id_});
    ASSERT_TRUE(loaded.ok()) << TextOf(loaded.error());
    // Content and Rerender must come from the same load: a later test emits through rfs_ and
    // expects to resolve the component through content_.
    content_ = loaded->Content;
    rfs_ = loaded->Rerender;
    ASSERT_NE(rfs_->Target(id_), nullptr);
    render_id_ = rfs_->Target(id_)->RenderID();
    // The path is put together by hand, so comparing it with what the calls return pins the layout
    // run/render/render id.
    render_dir_ = collection_->GetRunPath(id_) + "/render/" + render_id_;
  }
  void TearDown() override {
    // GoogleTest calls TearDown even when an ASSERT ended SetUp early, and then rfs_ may still be
    // null.
    if (rfs_) rfs_->Cleanup();
  }

  std::vector<cdf::ManifestEntry> Declared() const {
    auto m = rfs_->Target(id_)->RenderModel()->GetManifest();
    return {m.Entries.begin(), m.Entries.end()};
  }
  // ASSERT macros need a void function, so a failure is recorded with EXPECT and the caller gets
  // an empty string.
  std::string Scratch() {
    auto dir = rfs_->CreateTempDirForRun(id_);
    EXPECT_TRUE(dir.ok()) << TextOf(dir.error());
    return dir.ok() ? *dir : "";
  }
  std::string LockPath() const {
    auto fs = collection_->NewRunRenderFS(id_);
    return fs->renderLockPath(render_id_);
  }

  run::RunID id_;
  std::shared_ptr<ContentMap> content_;
  std::shared_ptr<SessionRenderFSImpl> rfs_;
  std::string render_id_, render_dir_;
};

TEST_F(RerenderTest, RunsOutsideTheContent) {
  const run::RunID other{"not-in-content"};
  const OutputMetadata md{"csv", "1.0"};
  EXPECT_EQ(TextOf(rfs_->CreateTempDirForRun(other).error()), "render fs run builder not found");
  EXPECT_EQ(TextOf(rfs_->EmitOutputForRun(other, "a", "b", md)), "render fs run builder not found");
  EXPECT_EQ(TextOf(rfs_->RemoveRenderForRun(other)), "render fs run builder not found");
  // Pending emission reports the missing target instead of the missing builder, so the same
  // unknown run gives a different text here.
  EXPECT_EQ(TextOf(rfs_->EmitPendingOutputForRun(other, "b", md)), "render target not found");
}

TEST_F(RerenderTest, ScratchDirectoryTakesTheLockOnce) {
  std::string first = Scratch();
  std::string second = Scratch();
  EXPECT_EQ(first, second);
  EXPECT_EQ(first, render_dir_ + "/temp");
  EXPECT_TRUE(fs::is_directory(first));
  // Held by this session: another holder cannot take it.
  auto attempt = collection_->NewRunRenderFS(id_)->TryLockRender(render_id_);
  // A lock that is already taken is not an error: err stays null and only acquired tells the
  // caller.
  EXPECT_EQ(attempt.err, nullptr);
  EXPECT_FALSE(attempt.acquired);
}

TEST_F(RerenderTest, LockHeldByAnotherProcess) {
  // The lock is taken in a separate process on the same render id. WaitReady has to come first, or
  // the call below could run before the helper holds the lock.
  run::testing::Helper holder({"renderlock", primary_, id_.Value, render_id_});
  ASSERT_TRUE(holder.WaitReady()) << holder.Output();
  auto dir = rfs_->CreateTempDirForRun(id_);
  ASSERT_FALSE(dir.ok());
  EXPECT_EQ(TextOf(dir.error()), "render entity is locked");
  // Once the holder is dead its lock no longer blocks, and the same call succeeds without
  // reloading the session.
  holder.Kill();
  EXPECT_TRUE(rfs_->CreateTempDirForRun(id_).ok());
}

TEST_F(RerenderTest, PlainEmissionMovesAndDeclares) {
  std::string scratch = Scratch();
  run::testing::WriteFile(scratch + "/result.json", "{}");
  // The destination is normalised before use: out/./result.json becomes out/result.json both on
  // disk and in the manifest entry.
  ASSERT_EQ(rfs_->EmitOutputForRun(id_, "result.json", "out/./result.json", {"result", "2.0"}), nullptr);
  EXPECT_TRUE(fs::exists(render_dir_ + "/out/result.json"));
  EXPECT_FALSE(fs::exists(scratch + "/result.json"));
  auto declared = Declared();
  ASSERT_EQ(declared.size(), 1u);
  EXPECT_EQ(declared[0].Path, "out/result.json");
  EXPECT_EQ(declared[0].ComponentType, (cdf::ComponentType{"result", "2.0"}));
  EXPECT_FALSE(declared[0].Pending);
  // The run's content sees the emitted component through its overlay.
  auto comp = content_->Entries[0].Model->ResolveComponent("out/result.json");
  // The content was loaded before the emission, so resolving the component shows that no reload is
  // needed.
  ASSERT_TRUE(comp.ok()) << TextOf(comp.error());

  // An absolute source inside the scratch directory works too.
  run::testing::WriteFile(scratch + "/abs.txt", "x");
  ASSERT_EQ(rfs_->EmitOutputForRun(id_, scratch + "/abs.txt", "abs.txt", {"text", "1.0"}), nullptr);
  EXPECT_TRUE(fs::exists(render_dir_ + "/abs.txt"));
}

TEST_F(RerenderTest, MissingSourceDeclaresNothing) {
  // Called for its effect only: the scratch directory exists, so the error below is about the
  // missing file.
  Scratch();
  Error err = rfs_->EmitOutputForRun(id_, "missing.csv", "missing.csv", {"csv", "1.0"});
  ASSERT_NE(err, nullptr);
  EXPECT_TRUE(errors::Is(err, run::ErrRenderTempFileNotFound())) << TextOf(err);
  EXPECT_EQ(TextOf(err).rfind("render temp file not found: ", 0), 0u) << TextOf(err);
  EXPECT_TRUE(Declared().empty());
  // Destinations may not leave the render area.
  std::string scratch = Scratch();
  run::testing::WriteFile(scratch + "/f", "x");
  // The render area is two levels below the run, so ../../escape would land directly in the run
  // directory. The source exists, which leaves the destination as the reason for the refusal.
  EXPECT_NE(rfs_->EmitOutputForRun(id_, "f", "../../escape", {"csv", "1.0"}), nullptr);
  EXPECT_TRUE(Declared().empty());
}

TEST_F(RerenderTest, GlobEmissionMovesEveryMatchUnderOneEntry) {
  std::string scratch = Scratch();
  run::testing::WriteFile(scratch + "/out-1.csv", "1");
  run::testing::WriteFile(scratch + "/out-2.csv", "2");
  run::testing::WriteFile(scratch + "/other.txt", "3");
  ASSERT_EQ(rfs_->EmitOutputForRun(id_, "out-*.csv", "tables/out-*.csv", {"csv-table", "1.0"}), nullptr);
  EXPECT_TRUE(fs::exists(render_dir_ + "/tables/out-1.csv"));
  EXPECT_TRUE(fs::exists(render_dir_ + "/tables/out-2.csv"));
  EXPECT_TRUE(fs::exists(scratch + "/other.txt"));
  auto declared = Declared();
  ASSERT_EQ(declared.size(), 1u);
  // The manifest keeps the destination pattern itself, one entry for both moved files.
  EXPECT_EQ(declared[0].Path, "tables/out-*.csv");
  EXPECT_EQ(declared[0].ComponentType, (cdf::ComponentType{"csv-table", "1.0"}));

  EXPECT_EQ(TextOf(rfs_->EmitOutputForRun(id_, "none-*.csv", "t/none-*.csv", {"csv", "1.0"})),
            "render glob has no matches");
  // The failed glob adds nothing; the one entry is from the first emission.
  EXPECT_EQ(Declared().size(), 1u);
}

TEST_F(RerenderTest, GlobAcrossDirectoriesAndAbsolutePatterns) {
  std::string scratch = Scratch();
  run::testing::WriteFile(scratch + "/deep/a/x.bin", "a");
  run::testing::WriteFile(scratch + "/deep/b/c/y.bin", "b");
  // The part matched by ** is carried over to the destination: deep/b/c/y.bin becomes
  // bins/b/c/y.bin.
  ASSERT_EQ(rfs_->EmitOutputForRun(id_, "deep/**/*.bin", "bins/**/*.bin", {"bin", "1.0"}), nullptr);
  EXPECT_TRUE(fs::exists(render_dir_ + "/bins/a/x.bin"));
  EXPECT_TRUE(fs::exists(render_dir_ + "/bins/b/c/y.bin"));

  run::testing::WriteFile(scratch + "/abs-1.log", "1");
  ASSERT_EQ(rfs_->EmitOutputForRun(id_, scratch + "/abs-*.log", "logs/abs-*.log", {"log-text", "1.0"}), nullptr);
  EXPECT_TRUE(fs::exists(render_dir_ + "/logs/abs-1.log"));
  // Three files were moved by two calls, and entries count calls.
  EXPECT_EQ(Declared().size(), 2u);
}

TEST_F(RerenderTest, PendingEmissionDeclaresWithoutFiles) {
  ASSERT_EQ(rfs_->EmitPendingOutputForRun(id_, "later/data.parquet", {"table", "1.0"}), nullptr);
  auto declared = Declared();
  ASSERT_EQ(declared.size(), 1u);
  EXPECT_EQ(declared[0].Path, "later/data.parquet");
  EXPECT_TRUE(declared[0].Pending);
  // No scratch directory was asked for, so nothing has created the render area yet.
  EXPECT_FALSE(fs::exists(render_dir_));
}

TEST_F(RerenderTest, CleanupRemovesRenderAreasAndLocks) {
  // A second run in the same content, rendered too.
  auto second = MakeRun();
  auto loaded = Load({id_, second});
  ASSERT_TRUE(loaded.ok());
  // All work goes through this second session's file system; the fixture's rfs_ creates nothing
  // here, which the last check relies on.
  auto rfs = loaded->Rerender;
  std::vector<std::string> areas, locks;
  for (const auto& id : {id_, second}) {
    auto dir = rfs->CreateTempDirForRun(id);
    ASSERT_TRUE(dir.ok()) << TextOf(dir.error());
    run::testing::WriteFile(*dir + "/f.txt", "x");
    ASSERT_EQ(rfs->EmitOutputForRun(id, "f.txt", "f.txt", {"text", "1.0"}), nullptr);
    areas.push_back(collection_->GetRunPath(id) + "/render/" + rfs->Target(id)->RenderID());
    locks.push_back(collection_->NewRunRenderFS(id)->renderLockPath(rfs->Target(id)->RenderID()));
    EXPECT_TRUE(fs::exists(areas.back()));
    EXPECT_TRUE(fs::exists(locks.back()));
  }
  ASSERT_EQ(rfs->Cleanup(), nullptr);
  for (const auto& a : areas) EXPECT_FALSE(fs::exists(a)) << a;
  for (const auto& l : locks) EXPECT_FALSE(fs::exists(l)) << l;
  // The run's own files stay.
  EXPECT_TRUE(fs::exists(collection_->GetRunPath(id_) + "/tool/a/0/data.bin"));
  // Removing a render never created is no error.
  EXPECT_EQ(rfs_->RemoveRenderForRun(id_), nullptr);
}

TEST(OutputMetadataJSON, Keys) {
  nlohmann::json j = OutputMetadata{"csv-table", "1.2"};
  // The default nlohmann object sorts its keys, and dump without an indent writes no spaces, so
  // the exact text can be compared.
  EXPECT_EQ(j.dump(), R"({"name":"csv-table","version":"1.2"})");
  auto back = nlohmann::json::parse(R"({"name":"x","version":"2.0","extra":1})").get<OutputMetadata>();
  EXPECT_EQ(back.ComponentType, "x");
  EXPECT_EQ(back.Version, "2.0");
  // The name is a number and the version is absent; the conversion throws instead of handing back
  // a half-filled value.
  EXPECT_THROW(nlohmann::json::parse(R"({"name":3})").get<OutputMetadata>(), nlohmann::json::exception);
}

}  // namespace
}  // namespace lumetra::render
