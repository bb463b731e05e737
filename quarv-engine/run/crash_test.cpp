// A process killed in the middle of a stream of run updates never leaves a
// run that fails to load or drops out of the listing.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <set>
#include <thread>

#include "quarv-engine/run/collection.h"
#include "quarv-engine/run/test_support.h"

namespace lumetra::run {
namespace {

using testing::Helper;
using testing::MakeRun;
using testing::NewCollection;
using testing::TempDir;

TEST(RunStoreCrash, KilledWriterLeavesEveryRunLoadable) {
  TempDir dir;
  const std::string primary = dir.Join("data/runs");
  auto c = NewCollection(primary);
  std::vector<RunID> ids;
  for (int i = 0; i < 3; ++i) ids.push_back(MakeRun(*c, testing::FinishedMetadata(), {"tool/x/0/seed.bin"}));
  std::vector<std::string> want;
  for (const auto& id : ids) want.push_back(id.Value);
  std::sort(want.begin(), want.end());

  std::mt19937 rng(12345);
  for (int cycle = 0; cycle < 6; ++cycle) {
    std::vector<std::string> args{"churn", primary};
    for (const auto& id : ids) args.push_back(id.Value);
    Helper writer(args);
    ASSERT_TRUE(writer.WaitReady()) << writer.Output();
    std::this_thread::sleep_for(std::chrono::milliseconds(20 + rng() % 200));
    writer.Kill();

    auto runs = c->ListRuns(Context::Background());
    ASSERT_TRUE(runs.ok());
    std::vector<std::string> got;
    for (const auto& id : *runs) got.push_back(id.Value);
    EXPECT_EQ(got, want) << "cycle " << cycle;
    for (const auto& id : ids) {
      auto model = c->LoadRun(id);
      ASSERT_TRUE(model.ok()) << "cycle " << cycle << ": " << errors::TextOf(model.error());
      EXPECT_EQ((*model)->GetManifest().Entries[0].Path, "metadata.json");
      EXPECT_EQ((*model)->GetMetadata().RecipeName, "recipe");
      // The killed writer's locks went with it: a lock still held would
      // make the rename busy.
      EXPECT_EQ(c->RenameRun(Context::Background(), id, "after crash"), nullptr);
    }
  }
}

TEST(RunStoreCrash, EverySyncedRegistrationSurvivesAKill) {
  TempDir dir;
  const std::string primary = dir.Join("data/runs");
  auto c = NewCollection(primary);
  RunID id = MakeRun(*c);
  std::mt19937 rng(777);
  for (int cycle = 0; cycle < 5; ++cycle) {
    Helper writer({"register-sync", primary, id.Value});
    ASSERT_TRUE(writer.WaitReady()) << writer.Output();
    std::this_thread::sleep_for(std::chrono::milliseconds(20 + rng() % 150));
    writer.Kill();
    // Everything the helper printed before it died (it may be cut mid-line).
    std::string out = writer.DrainOutput();
    int last = -1;
    size_t pos = 0;
    while ((pos = out.find("synced ", pos)) != std::string::npos) {
      size_t nl = out.find('\n', pos);
      if (nl == std::string::npos) break;
      last = std::stoi(out.substr(pos + 7, nl - pos - 7));
      pos = nl;
    }
    ASSERT_GE(last, 0) << out;
    auto manifest = c->readManifest(id);
    ASSERT_TRUE(manifest.ok()) << errors::TextOf(manifest.error());
    std::set<std::string> paths;
    for (const auto& e : manifest->Entries) paths.insert(e.Path);
    for (int i = 0; i <= last; ++i) {
      ASSERT_TRUE(paths.count("tool/sync/0/f" + std::to_string(i))) << "cycle " << cycle << ", registration " << i;
    }
    // The next cycle starts from a clean run again.
    std::filesystem::remove_all(c->GetRunPath(id));
    id = MakeRun(*c);
  }
}

}  // namespace
}  // namespace lumetra::run
