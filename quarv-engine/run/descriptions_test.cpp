/*
 * Exercises run descriptions and recipe lookups through a real RunCollection on a temporary
 * directory, and the listing cache on its own. Runs are made from metadata with a chosen start
 * time and recipe, then read back singly, by listing or by export, and compared field by field.
 * The cache tests first read a run so that a description may be kept, then change its files and
 * read again. Failures are checked by error code and, where it matters, by the metadata that names
 * the run, file or recipe at fault.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "quarv-engine/run/collection.h"
#include "quarv-engine/run/listingcache.h"
#include "quarv-engine/run/test_support.h"
#include "quarv-engine/util/timeutil.h"

namespace lumetra::run {
namespace {

using testing::CodeOf;
using testing::MetaOf;
using testing::NewCollection;
using testing::TempDir;
using testing::WriteFile;

// Uses EXPECT rather than ASSERT because a fatal assertion can't be used in a function that
// returns a value; text that fails to parse marks the test failed and still gives back `t`.
util::UTCRFC3339Time At(const std::string& text) {
  util::UTCRFC3339Time t;
  EXPECT_EQ(t.UnmarshalJSONValue(text), nullptr) << text;
  return t;
}

// GoogleTest builds a new fixture for each test, so a test sees only the runs it made itself; the
// exact counts below (5 exported runs, 1 listed run) rest on that.
class DescriptionTest : public ::testing::Test {
 protected:
  // `start` and `recipe` overwrite what `md` carries, so a test that needs another recipe name
  // must pass it here and not set it in the metadata.
  RunID Make(const std::string& start, const std::string& recipe = "recipe", cdf::Metadata md = testing::FinishedMetadata()) {
    md.StartTime = At(start);
    md.RecipeName = recipe;
    return testing::MakeRun(*c_, md);
  }
  // Must stay declared before `c_`: the collection's initializer reads this path, and members are
  // destroyed in reverse order, so the collection goes before its directory.
  TempDir dir_;
  std::shared_ptr<RunCollection> c_ = NewCollection(dir_.path() + "/runs");
  const Context bg_ = Context::Background();
};

// A listing keeps the entries that it, or a listing begun after it, found
// or put; lookups outside listings neither keep nor drop any.
TEST(ListingCacheTest, KeepsTheEntriesThatTheListingOrALaterOneSaw) {
  ListingCache<int> cache;
  // Find hands the callback a null pointer when the key is missing, which becomes -1 here; the
  // stored values are all positive, so -1 can't be mistaken for one.
  auto value = [&](const std::string& key, uint64_t listing = 0) {
    return cache.Find(key, [](const int* v) { return v ? *v : -1; }, listing);
  };
  // Put without a listing, so none of the four counts as seen by a listing yet.
  for (const auto& [key, v] : std::vector<std::pair<std::string, int>>{{"a", 1}, {"b", 2}, {"c", 3}, {"d", 4}}) {
    cache.Put(key, v);
  }
  // Two listings overlap here, and the later one has the greater mark; that order is what lets
  // RetainListed keep entries seen by "this or a later" listing.
  const uint64_t first = cache.BeginListing(), second = cache.BeginListing();
  ASSERT_LT(first, second);
  EXPECT_EQ(value("a", first), 1);
  EXPECT_EQ(value("b", second), 2);
  EXPECT_EQ(value("missing", first), -1);
  cache.Put("e", 5, first);
  cache.Put("b", 20, first);  // seen by the later listing still
  EXPECT_EQ(value("d"), 4);   // outside a listing

  // Keeps a (seen by first), b (seen by second) and e (put by first), hence 3. c was never looked
  // up and d only outside a listing, so both go.
  cache.RetainListed(first);
  EXPECT_EQ(cache.Size(), 3u);
  EXPECT_EQ(value("a"), 1);
  EXPECT_EQ(value("b"), 20);
  EXPECT_EQ(value("e"), 5);
  EXPECT_EQ(value("c"), -1);
  EXPECT_EQ(value("d"), -1);

  // The lookups just above passed no listing, so they did not renew a or e, whose last sighting is
  // still `first`. Only b was seen by `second`, and its later Put under `first` did not lower that
  // mark.
  cache.RetainListed(second);
  EXPECT_EQ(cache.Size(), 1u);
  EXPECT_EQ(value("b"), 20);
}

TEST_F(DescriptionTest, DescribesMetadataManifestAndCategorization) {
  cdf::Metadata md = testing::FinishedMetadata("named");
  md.TargetConfig = util::OrderedJSON::parse(R"({"type":"android","value":{"serial_number":"emulator-5554"}})");
  md.Env = std::map<std::string, std::string>{{"TOKEN", "abc"}};
  md.Parameters = nlohmann::json{{"duration", 5}};
  RunID id = Make("2024-05-01T09:30:00.750+02:00", "recipe", md);
  auto d = c_->RunDescription(bg_, id);
  ASSERT_TRUE(d.ok()) << errors::TextOf(d.error());
  EXPECT_EQ(d->ID, id.Value);
  EXPECT_EQ(d->Name, "named");
  // 09:30:00.750 at +02:00 is 07:30:00.750 in UTC, and the fraction is cut to whole seconds.
  EXPECT_EQ(d->StartTime, "2024-05-01T07:30:00Z");
  // The metadata sets no end time, which reads as the zero time and not as an empty string.
  EXPECT_EQ(d->EndTime, "0001-01-01T00:00:00Z");
  EXPECT_TRUE(d->SupportsStop);  // absent reads true
  EXPECT_EQ(d->Group, "");
  EXPECT_TRUE(d->Tags.empty());
  ASSERT_NE(d->Target, nullptr);
  EXPECT_EQ(d->Env.at("TOKEN"), "abc");  // descriptions keep stored values
  EXPECT_EQ(d->Parameters["duration"], 5);

  // Group and tags are set after the run was already described once, so the second call must pick
  // up the new categorization.
  ASSERT_EQ(c_->UpdateRun(bg_, id, RunUpdate{{SetRunGroup{"g"}, SetRunTags{{"a", "b"}}}}), nullptr);
  d = c_->RunDescription(bg_, id);
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(d->Group, "g");
  EXPECT_EQ(d->Tags, (std::vector<std::string>{"a", "b"}));

  EXPECT_EQ(CodeOf(c_->RunDescription(bg_, RunID{"0123456789ab"}).error()), "engine.run.DOES_NOT_EXIST");
}

// Listings and single descriptions answer unchanged runs from a cache; every
// change of a run's files, by the store or by another writer, is seen by
// the next call.
TEST_F(DescriptionTest, CallsSeeEveryChangeOfARunsFiles) {
  using namespace std::chrono_literals;
  // Tells three outcomes apart: the run's name, "error" when it is listed but its description
  // failed, and "unlisted" when the listing leaves it out.
  auto listed_name = [&](const RunID& id) -> std::string {
    auto all = c_->ListRunDescriptions(bg_);
    EXPECT_TRUE(all.ok());
    for (const auto& r : *all) {
      if (r.ID == id) return r.Description.ok() ? (*r.Description)->Name : "error";
    }
    return "unlisted";
  };
  auto described_name = [&](const RunID& id) -> std::string {
    auto d = c_->RunDescription(bg_, id);
    return d.ok() ? d->Name : "error";
  };
  const std::string metadata_name = cdf::kMetadataFileName;
  struct Case {
    std::string title;
    std::function<void(const RunID&)> change;
    std::string want;  // the name both calls give afterwards
  };
  const std::vector<Case> cases = {
      {"renamed by the store", [&](const RunID& id) { ASSERT_EQ(c_->RenameRun(bg_, id, "name-2"), nullptr); },
       "name-2"},
      {"metadata replaced by another writer",
       [&](const RunID& id) {
         // The new text goes to a side file that is renamed over the old one, so the path ends up
         // at another inode. "name-1" and "name-2" have equal length, so the size alone would not
         // show the change.
         const std::string path = c_->GetRunPath(id) + "/" + metadata_name;
         std::string text = testing::ReadFile(path);
         text.replace(text.find("name-1"), 6, "name-2");
         WriteFile(path + ".new", text);
         std::filesystem::rename(path + ".new", path);
       },
       "name-2"},
      {"metadata rewritten in place, same size, old modification time",
       [&](const RunID& id) {
         // The hardest case for the stamp: size is equal and the modification time is put back,
         // which leaves the change time to tell the two contents apart. That time can't be set
         // through utimensat, which itself moves it forward.
         const std::string path = c_->GetRunPath(id) + "/" + metadata_name;
         struct stat before {};
         ASSERT_EQ(::stat(path.c_str(), &before), 0);
         std::string text = testing::ReadFile(path);
         text.replace(text.find("name-1"), 6, "name-2");
         // File times move in clock ticks: let at least one pass.
         std::this_thread::sleep_for(50ms);
         WriteFile(path, text);
         // utimensat takes the access time first and the modification time second.
         const struct timespec times[2] = {before.st_atim, before.st_mtim};
         ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
       },
       "name-2"},
      {"manifest removed",
       [&](const RunID& id) { std::filesystem::remove(c_->GetRunPath(id) + "/" + cdf::kManifestFileName); },
       "unlisted"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    RunID id = Make("2024-05-01T09:30:00Z", "recipe", testing::FinishedMetadata("name-1"));
    // These two reads come before the change on purpose: without them nothing would have been
    // cached, and a stale answer could not show up.
    ASSERT_EQ(listed_name(id), "name-1");
    ASSERT_EQ(described_name(id), "name-1");
    c.change(id);
    EXPECT_EQ(listed_name(id), c.want);
    // For the run without a manifest only the listing's answer is checked.
    if (c.want != "unlisted") { EXPECT_EQ(described_name(id), c.want); }
    // Removes the run so that the listing after the loop holds exactly one.
    ASSERT_EQ(c_->DeleteRun(bg_, id), nullptr);
  }

  // A categorization made after the first listing is seen as well.
  RunID id = Make("2024-05-01T09:30:00Z");
  // Describes the run while it has no categorization file. The stamp records absent files too, so
  // the file's later appearance must make it differ.
  ASSERT_TRUE(c_->ListRunDescriptions(bg_).ok());
  ASSERT_EQ(c_->UpdateRun(bg_, id, RunUpdate{{SetRunGroup{"g"}}}), nullptr);
  auto all = c_->ListRunDescriptions(bg_);
  ASSERT_TRUE(all.ok());
  ASSERT_EQ(all->size(), 1u);
  ASSERT_TRUE(all->front().Description.ok());
  EXPECT_EQ((*all->front().Description)->Group, "g");
}

TEST_F(DescriptionTest, UnreadableFilesAndTargets) {
  RunID id = Make("2024-05-01T09:30:00Z");
  std::string run = c_->GetRunPath(id);
  // A lone brace is cut-off JSON: a categorization that exists but can't be parsed fails the
  // description, whereas an absent one is fine.
  WriteFile(run + "/categorization.json", "{");
  auto d = c_->RunDescription(bg_, id);
  EXPECT_EQ(CodeOf(d.error()), "engine.run.READ_CATEGORIZATION");
  std::filesystem::remove(run + "/categorization.json");

  cdf::Metadata md = testing::FinishedMetadata();
  // Valid JSON with a target type that isn't known, so the failure comes from reading the target
  // and names the metadata file as its place.
  md.TargetConfig = util::OrderedJSON::parse(R"({"type":"spaceship","value":{}})");
  RunID bad = testing::MakeRun(*c_, md);
  auto e = c_->RunDescription(bg_, bad);
  EXPECT_EQ(CodeOf(e.error()), "engine.run.PARSE_TARGET");
  EXPECT_EQ(MetaOf(e.error(), "path"), c_->getMetadataPath(bad));
  // The shared lock was released on the failure.
  auto lock = c_->LockRun(bg_, bad);
  EXPECT_TRUE(lock.ok());
}

TEST_F(DescriptionTest, ExportOrderFieldsAndRedaction) {
  RunID older = Make("2024-01-01T00:00:00Z");
  RunID same1 = Make("2024-06-01T00:00:00Z");
  RunID same2 = Make("2024-06-01T00:00:00Z");
  cdf::Metadata android = testing::FinishedMetadata();
  android.WorkloadType = "Android Launch";
  android.AndroidPackageName = "com.example";
  android.Env = std::map<std::string, std::string>{{"TOKEN", "abc"}};
  android.WorkingDir = "/w";
  android.TargetConfig = util::OrderedJSON::parse(R"({"type":"local","value":{}})");
  RunID droid = Make("2023-01-01T00:00:00Z", "recipe", android);
  cdf::Metadata lower = testing::FinishedMetadata();
  lower.WorkloadType = "android launch";
  RunID other = Make("2022-01-01T00:00:00Z", "recipe", lower);

  auto r = c_->RunDescriptionsForExport(bg_);
  ASSERT_TRUE(r.ok()) << errors::TextOf(r.error());
  ASSERT_EQ(r->size(), 5u);
  // Runs are exported newest first, and equal start times are ordered by descending ID. The IDs
  // are generated, so which of the two is greater is only known here.
  const std::string greater = std::max(same1.Value, same2.Value), lesser = std::min(same1.Value, same2.Value);
  std::vector<std::string> order;
  for (const auto& rec : *r) order.push_back(rec["id"]);
  EXPECT_EQ(order, (std::vector<std::string>{greater, lesser, older.Value, droid.Value, other.Value}));

  // Index 3 is the Android run of 2023 and index 4 the one of 2022, following the order checked
  // above.
  const auto& d = (*r)[3];
  EXPECT_EQ(d["android_launch_workload"]["package_name"], "com.example");
  EXPECT_EQ(d["env"]["TOKEN"], "********");
  EXPECT_EQ(d["working_dir"], "/w");
  EXPECT_EQ(d["target"]["type"], "local");
  const auto& o = (*r)[4];
  // Absent values take different forms in an export: env and working_dir are left out, target is
  // present as null, and tags and tools_used stay as arrays.
  EXPECT_FALSE(o.contains("android_launch_workload"));
  EXPECT_FALSE(o.contains("env"));
  EXPECT_FALSE(o.contains("working_dir"));
  EXPECT_TRUE(o["target"].is_null());
  EXPECT_TRUE(o["tags"].is_array());
  EXPECT_TRUE(o["tools_used"].is_array());
  EXPECT_FALSE(o.contains("supports_stop"));
}

TEST_F(DescriptionTest, RecipeLookups) {
  RunID none = Make("2024-01-01T00:00:00Z", "");
  RunID a1 = Make("2024-01-01T00:00:00Z", "a");
  RunID a2 = Make("2024-01-01T00:00:00Z", "a");
  RunID b = Make("2023-01-01T00:00:00Z", "b");
  // A run without a recipe name at the head of the list is accepted before runs of recipe "a". The
  // next check shows that order matters: after a1 has set the recipe, the nameless run counts as
  // different, with an empty recipe2.
  EXPECT_EQ(c_->CheckRunsUseSameRecipeNameOnly({none, a1, a2}), nullptr);
  Error err = c_->CheckRunsUseSameRecipeNameOnly({a1, none});
  EXPECT_EQ(CodeOf(err), "engine.run.DIFFERENT_RECIPES");
  EXPECT_EQ(MetaOf(err, "recipe2"), "");
  EXPECT_EQ(MetaOf(err, "runID1"), a1.Value);
  err = c_->CheckRunsUseSameRecipeNameOnly({a1, b});
  EXPECT_EQ(MetaOf(err, "runID1"), a1.Value);
  EXPECT_EQ(MetaOf(err, "recipe2"), "b");
  err = c_->CheckRunsUseSameRecipeNameOnly({});
  EXPECT_EQ(CodeOf(err), "common.UNKNOWN_ERROR");
  EXPECT_NE(errors::TextOf(err).find("no runs provided"), std::string::npos);

  // Same second: the later one in the list wins.
  EXPECT_EQ(*c_->GetNewestRun({a1, b, a2}), a2);
  EXPECT_EQ(*c_->GetNewestRun({a2, a1}), a1);
  EXPECT_FALSE(c_->GetNewestRun({}).ok());

  // The run exists, but it was made without a recipe component, and that gives the same code as a
  // missing run.
  EXPECT_EQ(CodeOf(c_->LoadRecipeComponent(a1).error()), "engine.run.DOES_NOT_EXIST");
  EXPECT_EQ(c_->EnsureRunsExist({a1, b}), nullptr);
  // Two IDs are missing, and the error names the first in list order.
  EXPECT_EQ(MetaOf(c_->EnsureRunsExist({a1, RunID{"0123456789ab"}, RunID{"0123456789ac"}}), "runID"), "0123456789ab");
}

TEST_F(DescriptionTest, RecipeComponentIsFound) {
  auto builder = c_->RunBuilder();
  ASSERT_TRUE(builder.ok());
  builder->AddComponent(cdf::ComponentType{cdf::kMetadataComponentName, cdf::kMetadataSchemaVersion}, cdf::kMetadataFileName);
  // AddComponent returns the path where the component's file belongs; the test writes the file
  // there only after CreateRun, and the lookup must give back the same path.
  std::string path = builder->AddComponent(cdf::ComponentType{"recipe", "1.0"}, kRecipeComponentPath);
  auto [id, err] = c_->CreateRun(*builder, testing::FinishedMetadata());
  ASSERT_EQ(err, nullptr);
  WriteFile(path, "export default {}");
  auto got = c_->GetRecipeComponentPath(id);
  ASSERT_TRUE(got.ok()) << errors::TextOf(got.error());
  EXPECT_EQ(*got, path);
}

}  // namespace
}  // namespace lumetra::run
