/*
 * Drives the run collection on a real directory tree inside a temporary folder and checks both
 * what its calls return and what they leave on disk. Runs come either from the store's own create
 * path or from metadata.json and manifest.json files written by hand, which allows broken,
 * half-made and shadowed runs. Listings are often taken twice in a row, because the first reads
 * the files and the second may use cached descriptions. Locks are taken through the same
 * collection and handed back by calling the returned function, so a test has to release one before
 * a step that needs the run again. The last tests check file modes, in part by opening files as a
 * second local user.
 */
#include "quarv-engine/run/collection.h"

#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include "quarv-engine/testsupport/logrecorder.h"
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <regex>
#include <set>
#include <thread>

#include "quarv-engine/message/message.h"
#include "quarv-engine/run/renderfs.h"
#include "quarv-engine/run/test_support.h"
#include "quarv-engine/testsupport/testsupport.h"
#include "quarv-engine/util/atomicfile.h"
#include "quarv-engine/util/oserror.h"

namespace lumetra::run {
namespace {

using testing::CodeOf;
using testing::MakeRun;
using testing::NewCollection;
using testing::PathExists;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

// Permission bits of what the path leads to, following links. The mask 07777 drops the file type
// but keeps setuid, setgid and sticky, so 04755 and 0755 compare as different. When stat fails the
// expectation is recorded and the zeroed struct yields 0.
mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Keeps order and repeats, so comparing the result checks sorting and duplicates as well as
// membership.
std::vector<std::string> Values(const std::vector<RunID>& ids) {
  std::vector<std::string> out;
  for (const auto& id : ids) out.push_back(id.Value);
  return out;
}

// googletest builds a new fixture object for each test, so each starts with its own folder. The
// runs directory lies two levels down and is not created here, which lets tests watch the store
// create both it and its parent.
class RunCollectionTest : public ::testing::Test {
 protected:
  // The umask belongs to the whole process. Fixing it at 022 makes the expected modes independent
  // of the caller's shell, and TearDown puts the old value back, also after a test that set it to
  // 0.
  void SetUp() override { old_umask_ = ::umask(022); }
  void TearDown() override { ::umask(old_umask_); }
  TempDir dir_;
  // Initialized from dir_, so it must stay declared after it: members are initialized in
  // declaration order.
  std::string primary_ = dir_.Join("data/runs");
  mode_t old_umask_ = 0;
};

TEST_F(RunCollectionTest, FreshCollectionListsNothingAndCreatesPrimary) {
  auto c = NewCollection(primary_);
  EXPECT_FALSE(PathExists(primary_));  // construction touches nothing
  auto runs = c->ListRuns(Context::Background());
  ASSERT_TRUE(runs.ok()) << errors::TextOf(runs.error());
  EXPECT_TRUE(runs->empty());
  // Listing is what creates the directory, and the store's own level is closed to group and
  // others. Its parent gets the ordinary mode: 0777 less the umask 022 is 0755.
  EXPECT_EQ(ModeOf(primary_), 0700u);
  EXPECT_EQ(ModeOf(dir_.Join("data")), 0755u);
}

// Both the primary and the additional paths are resolved against the working directory at
// construction, and the primary comes first in the combined list.
TEST_F(RunCollectionTest, RelativePathsBecomeAbsolute) {
  std::string cwd = std::filesystem::current_path().string();
  auto c = NewCollection("rel/runs", {"other/runs"});
  EXPECT_EQ(c->PrimaryPath(), cwd + "/rel/runs");
  EXPECT_EQ(c->AllPaths(), (std::vector<std::string>{cwd + "/rel/runs", cwd + "/other/runs"}));
}

TEST_F(RunCollectionTest, AllocatedIDsAreTwelveHexDigits) {
  auto c = NewCollection(primary_);
  const std::regex hex12("^[0-9a-f]{12}$");
  std::set<std::string> seen;
  // IDs are drawn without creating runs, so a repeat is possible in principle. Requiring more than
  // 195 distinct values out of 200 tolerates up to four repeats, yet fails for a generator that is
  // stuck or has a small range.
  for (int i = 0; i < 200; ++i) {
    auto [id, err] = c->getNextRunID();
    ASSERT_EQ(err, nullptr);
    EXPECT_TRUE(std::regex_match(id.Value, hex12)) << id.Value;
    seen.insert(id.Value);
  }
  EXPECT_GT(seen.size(), 195u);
  // A new builder already knows its ID and paths but holds no components, and its tool list is
  // unfilled, which is a different state from an empty list.
  auto b = c->RunBuilder();
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(b->BasePath(), primary_);
  EXPECT_EQ(b->RunPath(), primary_ + "/" + b->RunID().Value);
  EXPECT_EQ(b->ComponentCount(), 0u);
  EXPECT_FALSE(b->ToolsUsed().Filled());
  // The fixed 4 and the [89ab] digit are the version and variant marks of a random UUID.
  EXPECT_TRUE(std::regex_match(NewUUIDv4(),
                               std::regex("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")));
}

// Full round trip: what the builder and metadata hold before creation has to come back equal from
// disk through LoadRun.
TEST_F(RunCollectionTest, CreateListAndLoad) {
  auto c = NewCollection(primary_);
  auto builder = c->RunBuilder();
  ASSERT_TRUE(builder.ok());
  builder->AddComponent(cdf::ComponentType{"metadata", "1.0.0"}, "metadata.json");
  // Added second, so it becomes Entries[1], the entry whose Pending flag is checked after loading.
  builder->AddComponentWithFlags(cdf::ComponentType{"perf", "2.0"}, "tool/perf/0/data.bin", ComponentFlags{true, true});
  builder->AddToolOutput("perf", "2.0", 0);
  cdf::Metadata md = testing::FinishedMetadata("first");
  auto [id, err] = c->CreateRun(*builder, md);
  ASSERT_EQ(err, nullptr) << errors::TextOf(err);
  // Creation uses the ID that the builder allocated and does not draw another one.
  EXPECT_EQ(id, builder->RunID());

  const std::string run = primary_ + "/" + id.Value;
  EXPECT_EQ(ModeOf(run), 0700u);
  // The component's path is tool/perf/0/data.bin, and its parent folders are made at creation
  // although this test writes no data.bin.
  EXPECT_EQ(ModeOf(run + "/tool/perf/0"), 0700u);
  EXPECT_EQ(ModeOf(run + "/metadata.json"), 0600u);
  EXPECT_EQ(ModeOf(run + "/manifest.json"), 0600u);
  // Compared byte for byte, so the file must be exactly the builder's encoding, not just
  // equivalent JSON.
  EXPECT_EQ(ReadFile(run + "/manifest.json"), builder->EncodeManifest());

  auto runs = c->ListRuns(Context::Background());
  ASSERT_TRUE(runs.ok());
  EXPECT_EQ(Values(*runs), std::vector<std::string>{id.Value});

  auto model = c->LoadRun(id);
  ASSERT_TRUE(model.ok()) << errors::TextOf(model.error());
  EXPECT_EQ((*model)->BasePath(), run);
  EXPECT_EQ((*model)->GetMetadata(), md);
  EXPECT_EQ((*model)->GetManifest(), builder->Manifest());
  EXPECT_TRUE((*model)->GetManifest().Entries[1].Pending);
}

TEST_F(RunCollectionTest, CreateRunRefusesExistingID) {
  auto c = NewCollection(primary_);
  RunID id = MakeRun(*c);
  const std::string before = ReadFile(c->getMetadataPath(id));
  // A builder made by hand over the ID and path of a run that exists, which RunBuilder() on the
  // collection would not normally hand out.
  RunBuilder again(id, primary_, primary_ + "/" + id.Value);
  auto [got, err] = c->CreateRun(again, testing::FinishedMetadata("other"));
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->Text(), "failed to create run, already exists");
  // A failed creation returns the placeholder ID, so a caller cannot mistake the result for the
  // existing run. The metadata read beforehand shows that the existing run was not overwritten.
  EXPECT_EQ(got, PlaceholderRunID());
  EXPECT_EQ(ReadFile(c->getMetadataPath(id)), before);
}

TEST_F(RunCollectionTest, FailedMetadataWriteLeavesUnlistedDirectory) {
  auto c = NewCollection(primary_);
  // The hook sees each step of an atomic write with the name of its temporary file. Failing only
  // the "written" step of the metadata file lets the manifest write succeed.
  util::testhooks::SetAtomicWriteHook([](std::string_view step, const std::string& temp) -> Error {
    if (step == "written" && temp.find(".metadata.json.") != std::string::npos) return errors::New("disk on fire");
    return nullptr;
  });
  auto builder = c->RunBuilder();
  auto [id, err] = c->CreateRun(*builder, testing::FinishedMetadata());
  // Cleared before the first assertion: a failing ASSERT leaves the test at once, and the hook
  // would then stay set for whatever runs next.
  util::testhooks::SetAtomicWriteHook(nullptr);
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->Text(), "failed to create metadata for run: disk on fire");
  EXPECT_EQ(id, PlaceholderRunID());
  // The manifest being present shows that it is written before the metadata. Metadata therefore
  // completes a run, and a creation that stops halfway leaves a directory that listings pass over.
  EXPECT_TRUE(PathExists(primary_ + "/" + builder->RunID().Value + "/manifest.json"));
  auto runs = c->ListRuns(Context::Background());
  ASSERT_TRUE(runs.ok());
  EXPECT_TRUE(runs->empty());
}

// Decides which directories count as runs. Both files must exist, and an empty file is accepted
// where a missing or malformed one is not. Times do not decide it: far-off and unreadable ones are
// listed too.
TEST_F(RunCollectionTest, ListingValidity) {
  auto c = NewCollection(primary_);
  RunID good = MakeRun(*c);
  const std::string valid_manifest = R"({"entries":[],"toolsUsed":null})";
  struct Case {
    std::string name;
    std::string metadata;  // "-" for no file
    std::string manifest;
    bool listed;
  } cases[] = {
      {"00000000000a" /* manifest only */, "-", valid_manifest, false},
      {"00000000000b" /* bad metadata */, "{not json", valid_manifest, false},
      {"00000000000c" /* empty metadata */, "", valid_manifest, true},
      {"00000000000d" /* no manifest */, R"({"run.name":"x"})", "-", false},
      {"00000000000e" /* bad manifest */, R"({"run.name":"x"})", R"({"entries":3})", false},
      {"00000000000f" /* both empty */, "", "", true},
      // Times another tool wrote, outside what a nanosecond count spans.
      {"0000000000a0" /* far times */, R"({"run.start_time":"0001-01-01T00:00:00.000Z","run.end_time":"2500-01-01T00:00:00Z"})",
       valid_manifest, true},
      // A time that cannot be read at all: listed, with a warning.
      {"0000000000a1" /* unreadable time */, R"({"run.start_time":"yesterday"})", valid_manifest, true},
  };
  for (const auto& cs : cases) {
    std::filesystem::create_directories(primary_ + "/" + cs.name);
    // "-" skips the file altogether, while an empty string writes a file of zero bytes. The table
    // needs both, since they lead to different results.
    if (cs.metadata != "-") WriteFile(primary_ + "/" + cs.name + "/metadata.json", cs.metadata);
    if (cs.manifest != "-") WriteFile(primary_ + "/" + cs.name + "/manifest.json", cs.manifest);
  }
  WriteFile(primary_ + "/plainfile", "{}");
  // The link leads to a valid run and is still expected to be absent from the listing, as is the
  // plain file beside it.
  std::filesystem::create_directory_symlink(primary_ + "/" + good.Value, primary_ + "/zz-link");

  auto runs = c->ListRuns(Context::Background());
  ASSERT_TRUE(runs.ok());
  std::vector<std::string> want;
  for (const auto& cs : cases)
    if (cs.listed) want.push_back(cs.name);
  want.push_back(good.Value);
  // The ID of the good run is random and may fall anywhere among the fixed names, so the expected
  // list has to be sorted after adding it.
  std::sort(want.begin(), want.end());
  EXPECT_EQ(Values(*runs), want);
}

// A description, or its error, as text to compare.
std::string Summary(const RunID& id, const Result<run::RunDescription>& d) {
  if (!d.ok()) return id.Value + " error: " + errors::TextOf(d.error());
  // Each tag is followed by a comma: no tags give "tags=" and t1, t2 give "tags=t1,t2,". An empty
  // tag would thus still show.
  std::string tags;
  for (const auto& t : d->Tags) tags += t + ",";
  // Fields are separated by single spaces, which lets tests search for " old-name " as a whole
  // word. Tools and environment enter only by their number, so a change of their contents alone
  // does not show here.
  return d->ID + " " + d->Name + " " + d->RunResult + " " + d->StartTime + " " + d->EndTime + " " + d->RecipeName +
         " group=" + d->Group + " tags=" + tags + " target=" + (d->Target ? "yes" : "no") +
         " tools=" + std::to_string(d->ToolsUsed.size()) + " env=" + std::to_string(d->Env.size());
}
std::string Summary(const RunID& id, const Result<std::shared_ptr<const run::RunDescription>>& d) {
  // Rewraps the error in the other result type so that both overloads share one text format and
  // can be compared directly.
  if (!d.ok()) return Summary(id, Result<run::RunDescription>(d.error()));
  return Summary(id, Result<run::RunDescription>(**d));
}

// A listing describes every run under its shared lock, also one whose
// description is cached: while a writer holds a run exclusively the listing
// waits for it and, when the wait ends first, leaves the run out rather than
// show the state the writer is replacing.
TEST_F(RunCollectionTest, ListingWaitsForARunsWriterEvenWhenItsDescriptionIsCached) {
  auto c = NewCollection(primary_);
  RunID held = MakeRun(*c, testing::FinishedMetadata("held"));
  RunID free_run = MakeRun(*c, testing::FinishedMetadata("free"));
  // Reduces a listing to its set of IDs, dropping order and repeats, since only presence matters
  // here.
  auto ids = [](const std::vector<RunCollection::ListedRun>& runs) {
    std::set<std::string> out;
    for (const auto& r : runs) out.insert(r.ID.Value);
    return out;
  };
  // Describes both runs once, so that the next listing has cached descriptions it could return
  // without waiting.
  auto first = c->ListRunDescriptions(Context::Background());
  ASSERT_TRUE(first.ok());
  ASSERT_EQ(ids(*first), (std::set<std::string>{held.Value, free_run.Value}));

  auto writer = c->LockRun(Context::Background(), held);
  ASSERT_TRUE(writer.ok());
  // The deadline bounds the wait for the held run. Running out of it is not an error of the
  // listing: the result is still ok, with that run left out.
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::milliseconds(300));
  auto during = c->ListRunDescriptions(ctx);
  cancel();
  ASSERT_TRUE(during.ok());
  EXPECT_EQ(ids(*during).count(held.Value), 0u);
  // LockRun's result is the release function, and calling it reports any failure. It has to happen
  // before the last listing, which has no deadline from the caller to cut its wait short.
  ASSERT_EQ((*writer)(), nullptr);

  auto after = c->ListRunDescriptions(Context::Background());
  ASSERT_TRUE(after.ok());
  EXPECT_EQ(ids(*after), (std::set<std::string>{held.Value, free_run.Value}));
}

// Between two listings runs come and go, the store rewrites runs that the
// first listing cached, and lock files go missing: the second listing
// shows all of it, and still locks every run it describes.
TEST_F(RunCollectionTest, ListingFollowsRunsAddedRemovedAndRewrittenAfterItCachedThem) {
  auto c = NewCollection(primary_);
  const Context bg = Context::Background();
  RunID removed = MakeRun(*c, testing::FinishedMetadata("removed"));
  RunID renamed = MakeRun(*c, testing::FinishedMetadata("old-name"));
  RunID tagged = MakeRun(*c, testing::FinishedMetadata("tagged"));
  RunID result = MakeRun(*c, testing::FinishedMetadata("result"));
  RunID unlocked = MakeRun(*c, testing::FinishedMetadata("unlocked"));
  RunID gone_by_hand = MakeRun(*c, testing::FinishedMetadata("gone-by-hand"));
  // Takes a listing and keys each summary by run ID. A failed listing is recorded and gives an
  // empty map, so the checks that follow fail on missing entries and do not read a result that is
  // not there.
  auto summaries = [&]() {
    std::map<std::string, std::string> out;
    auto listed = c->ListRunDescriptions(bg);
    EXPECT_TRUE(listed.ok());
    if (!listed.ok()) return out;
    for (const auto& r : *listed) out[r.ID.Value] = Summary(r.ID, r.Description);
    return out;
  };
  auto before = summaries();
  ASSERT_EQ(before.size(), 6u);
  // Proves that the old name was seen by the first listing, without which the later check for the
  // new name would say nothing about stale descriptions.
  ASSERT_NE(before[renamed.Value].find(" old-name "), std::string::npos);

  // The changes from here on go through the store's own calls: one deletion, one creation and
  // three kinds of metadata rewrite, each on its own run so that a stale entry can be traced to
  // one operation.
  ASSERT_EQ(c->DeleteRun(bg, removed), nullptr);
  RunID added = MakeRun(*c, testing::FinishedMetadata("added"));
  ASSERT_EQ(c->RenameRun(bg, renamed, "new-name"), nullptr);
  ASSERT_EQ(c->UpdateRun(bg, tagged, RunUpdate{{SetRunTags{{"t1", "t2"}}}}), nullptr);
  ASSERT_EQ(c->UpdateRunResult(bg, result, "failure", errors::New("it broke")), nullptr);
  // A run whose lock directory was cleared away: the listing makes its lock
  // file again.
  std::filesystem::remove_all(c->getLockDir(unlocked));
  // A run directory removed without the store, its lock directory left.
  std::filesystem::remove_all(c->GetRunPath(gone_by_hand));

  auto after = summaries();
  std::set<std::string> ids;
  for (const auto& [id, summary] : after) ids.insert(id);
  // Six runs, less one deleted through the store and one removed by hand, plus one added, leave
  // five.
  EXPECT_EQ(ids, (std::set<std::string>{renamed.Value, tagged.Value, result.Value, unlocked.Value, added.Value}));
  EXPECT_NE(after[renamed.Value].find(" new-name "), std::string::npos) << after[renamed.Value];
  EXPECT_NE(after[tagged.Value].find("tags=t1,t2,"), std::string::npos) << after[tagged.Value];
  EXPECT_NE(after[result.Value].find(" failure "), std::string::npos) << after[result.Value];
  // Losing the lock directory changes nothing about the run itself, so its summary must be the
  // same text as before.
  EXPECT_EQ(after[unlocked.Value], before[unlocked.Value]);
  EXPECT_NE(after[added.Value].find(" added "), std::string::npos) << after[added.Value];
  // The lock file exists again, which shows that the listing locked this run even though its
  // description was already cached.
  EXPECT_TRUE(PathExists(c->getLockDir(unlocked) + "/" + kLockFileName));
  // A listing must not bring back the lock directory of a run that was deleted.
  EXPECT_FALSE(PathExists(c->getLockDir(removed)));
  // What the listing gives is what each run's own description gives.
  for (const auto& [id, summary] : after) EXPECT_EQ(summary, Summary(RunID{id}, c->RunDescription(bg, RunID{id})));

  // The run made again by hand under the same ID is listed afresh.
  testing::WriteFile(c->GetRunPath(gone_by_hand) + "/" + cdf::kMetadataFileName, R"({"run.name":"back"})");
  testing::WriteFile(c->GetRunPath(gone_by_hand) + "/" + cdf::kManifestFileName, R"({"entries":[],"toolsUsed":null})");
  auto back = summaries();
  // Had the first listing's entry been kept for this ID, the name would still be "gone-by-hand"
  // and not "back".
  ASSERT_EQ(back.count(gone_by_hand.Value), 1u);
  EXPECT_NE(back[gone_by_hand.Value].find(" back "), std::string::npos) << back[gone_by_hand.Value];
}

// A store larger than one thread's share of a listing: every run once, in
// name order, with its own description, and a run that a writer holds is
// still waited for (and left out once the wait ends).
TEST_F(RunCollectionTest, LargeListingKeepsOrderAndLocks) {
  auto c = NewCollection(primary_);
  const Context bg = Context::Background();
  constexpr int kRuns = 1100;
  std::vector<std::string> names;
  for (int i = 0; i < kRuns; ++i) {
    // Twelve hex digits and the terminating NUL.
    char name[13];
    // Zero-padded to a fixed width, so numeric order is also name order: i = 0 gives 000000abc000
    // and i = 1 gives 000000abc007. The expected list can thus be built in creation order without
    // sorting.
    std::snprintf(name, sizeof name, "%012x", 0xabc000 + i * 7);
    names.push_back(name);
    // WriteFile makes the missing parent folders, so neither the runs directory nor the run's own
    // directory is created first.
    WriteFile(primary_ + "/" + name + "/metadata.json", R"({"run.name":"n)" + std::to_string(i) + R"("})");
    WriteFile(primary_ + "/" + name + "/manifest.json", R"({"entries":[],"toolsUsed":null})");
  }
  auto names_of = [](const std::vector<RunCollection::ListedRun>& runs) {
    std::vector<std::string> out;
    // Joins ID and name, so a description attached to the wrong run is caught. A failed
    // description reads "=error" and shows up as a mismatch.
    for (const auto& r : runs) out.push_back(r.ID.Value + "=" + (r.Description.ok() ? (*r.Description)->Name : "error"));
    return out;
  };
  std::vector<std::string> want;
  for (int i = 0; i < kRuns; ++i) want.push_back(names[i] + "=n" + std::to_string(i));
  for (int round = 0; round < 2; ++round) {  // read, then cached
    auto listed = c->ListRunDescriptions(bg);
    ASSERT_TRUE(listed.ok());
    EXPECT_EQ(names_of(*listed), want);
  }
  // Index 1100 * 3 / 4 = 825, the run 000000abd68f, well past the start of the listing, so the
  // lock has to be honoured in a later share of the work too.
  const RunID held{names[kRuns * 3 / 4]};
  auto writer = c->LockRun(bg, held);
  ASSERT_TRUE(writer.ok());
  auto [ctx, cancel] = Context::WithTimeout(bg, std::chrono::milliseconds(300));
  const auto started = std::chrono::steady_clock::now();
  auto during = c->ListRunDescriptions(ctx);
  const auto waited = std::chrono::steady_clock::now() - started;
  cancel();
  ASSERT_TRUE(during.ok());
  std::vector<std::string> without = want;
  // Removes the same index 825 from the expectation. The other 1099 runs must still come in order,
  // with no gap or shift around the held one.
  without.erase(without.begin() + kRuns * 3 / 4);
  EXPECT_EQ(names_of(*during), without);
  // Shows that the listing waited for the writer and did not skip the run at once. The bound is 50
  // ms below the 300 ms deadline to leave slack for timing.
  EXPECT_GE(waited, std::chrono::milliseconds(250));
  ASSERT_EQ((*writer)(), nullptr);
}

// Runs without a usable version keep their recipe names; a large listing of
// them, spread over the listing's threads, says so in one warning per kind
// with the count, every time it is listed (cached or not), and names each
// run only at debug level.
TEST_F(RunCollectionTest, ListingCountsRunsWithoutAVersionInOneWarning) {
  auto c = NewCollection(primary_);
  // Two kinds of unusable version in clearly different numbers, so that swapped or merged counts
  // cannot pass.
  constexpr int kEmpty = 700, kUnparsable = 3;
  for (int i = 0; i < kEmpty + kUnparsable; ++i) {
    char name[13];
    std::snprintf(name, sizeof name, "%012x", 0xdef000 + i);
    // Runs 0 to 699 have no version key at all, and the last three, 700 to 702, have one that is
    // not a semantic version.
    const std::string version = i < kEmpty ? "" : R"(,"engine.version":"dev-build")";
    WriteFile(primary_ + "/" + name + "/metadata.json", R"({"run.name":"n")" + version + "}");
    WriteFile(primary_ + "/" + name + "/manifest.json", R"({"entries":[],"toolsUsed":null})");
  }
  auto& log = testsupport::LogRecorder::Process();
  for (int round = 0; round < 2; ++round) {  // read, then cached
    // Empties the process-wide recorder, so that records from the setup or from the previous round
    // are not counted in this one.
    log.Take();
    auto listed = c->ListRunDescriptions(Context::Background());
    ASSERT_TRUE(listed.ok());
    ASSERT_EQ(listed->size(), static_cast<size_t>(kEmpty + kUnparsable));
    std::vector<std::string> warnings;
    std::map<std::string, int64_t> counts;
    for (const auto& e : log.Take()) {
      if (e.message.find("GetMigratedName") == std::string::npos) continue;
      EXPECT_EQ(e.level, logging::Level::Warn) << e.message;
      warnings.push_back(e.message);
      // Assigns and does not add up, so a second warning of the same kind would overwrite the
      // first. The exact comparison of the message list below is what rules out such repeats.
      counts[e.message.find("empty") != std::string::npos ? "empty" : "unparsable"] = e.data.at("runs").get<int64_t>();
    }
    // Fixes the order as well as the text: the empty versions are reported before the unparsable
    // ones.
    EXPECT_EQ(warnings, (std::vector<std::string>{
                            "GetMigratedName: 700 listed run(s) have an empty version, skipping migration attempt",
                            "GetMigratedName: 3 listed run(s) have a version that cannot be parsed as a semver, "
                            "skipping migration attempt"}))
        << "round " << round;
    EXPECT_EQ(counts, (std::map<std::string, int64_t>{{"empty", kEmpty}, {"unparsable", kUnparsable}}));
  }
}

// The one-pass listing gives what a listing followed by a description of
// each listed run gives, runs that fail their description included, over
// a primary and a secondary directory sharing an ID.
TEST_F(RunCollectionTest, ListRunDescriptionsMatchesListThenDescribe) {
  const std::string second = dir_.Join("other/runs");
  // A collection whose primary is the other directory, used to place a genuine run there before
  // that directory serves as a secondary.
  auto c2 = NewCollection(second);
  RunID only_second = MakeRun(*c2, testing::FinishedMetadata("second"));
  auto c = NewCollection(primary_, {second});
  RunID a = MakeRun(*c, testing::FinishedMetadata("a"));
  RunID tagged = MakeRun(*c, testing::FinishedMetadata("tagged"));
  // Two operations in one update, so group and tags are applied together and both show in the
  // run's summary.
  RunUpdate update;
  update.Operations.push_back(SetRunGroup{"nightly"});
  update.Operations.push_back(SetRunTags{{"x", "y"}});
  ASSERT_EQ(c->UpdateRun(Context::Background(), tagged, update), nullptr);
  // The same ID in both directories: both entries describe the primary copy.
  std::filesystem::create_directories(second + "/" + a.Value);
  // Gives the copy in the secondary directory a different name, so that a description read from
  // the wrong directory is recognizable.
  WriteFile(second + "/" + a.Value + "/metadata.json", R"({"run.name":"shadowed"})");
  WriteFile(second + "/" + a.Value + "/manifest.json", R"({"entries":[],"toolsUsed":null})");
  const std::string valid_manifest = R"({"entries":[],"toolsUsed":null})";
  const std::vector<std::pair<std::string, std::string>> raw = {
      {"00000000000b", "{not json"},                                  // not listed
      {"00000000000c", ""},                                           // listed, empty
      {"0000000000a1", R"({"run.start_time":"yesterday"})"},          // listed, description fails
      {"0000000000a2", R"({"run.name":"t","target.config":{"type":"nosuch"}})"},  // description fails
      {"0000000000a3", R"({"run.name":"c"})"},                        // unreadable categorization
  };
  for (const auto& [name, md] : raw) {
    WriteFile(primary_ + "/" + name + "/metadata.json", md);
    WriteFile(primary_ + "/" + name + "/manifest.json", valid_manifest);
  }
  // Metadata and manifest of this run are valid, so it is listed, and only its description fails.
  WriteFile(primary_ + "/0000000000a3/categorization.json", "[");
  std::filesystem::create_directories(primary_ + "/not-a-run-id");
  // Both files are well formed, so only the directory's name can keep it out of the listing.
  WriteFile(primary_ + "/not-a-run-id/metadata.json", "{}");
  WriteFile(primary_ + "/not-a-run-id/manifest.json", valid_manifest);

  const Context bg = Context::Background();
  auto ids = c->ListRuns(bg);
  ASSERT_TRUE(ids.ok());
  std::vector<std::string> want;
  // Builds the expectation from the two separate calls, failures included as text, so that the
  // one-pass listing is measured against them and not against fixed strings.
  for (const auto& id : *ids) want.push_back(Summary(id, c->RunDescription(bg, id)));
  auto listed = c->ListRunDescriptions(bg);
  ASSERT_TRUE(listed.ok()) << errors::TextOf(listed.error());
  std::vector<std::string> got, unreadable;
  for (const auto& r : *listed) {
    // Unreadable runs have no counterpart in ListRuns, so they are collected separately. Left in,
    // they would break the comparison with the expected list.
    if (r.Unreadable) {
      ASSERT_FALSE(r.Description.ok()) << r.ID.Value;
      unreadable.push_back(r.ID.Value + " " + message::IsMessage(r.Description.error())->Code());
      continue;
    }
    got.push_back(Summary(r.ID, r.Description));
  }
  EXPECT_EQ(got, want);
  // The run that ListRuns leaves out for its unparsable metadata comes
  // apart, with its read failure.
  EXPECT_EQ(unreadable, std::vector<std::string>{"00000000000b engine.run.READ_METADATA"});
  // The fixture reaches what it is meant to: every kind of entry is there.
  const std::string joined = ::testing::PrintToString(got);
  for (const std::string& part :
       std::vector<std::string>{only_second.Value + " second", a.Value + " a ", "group=nightly tags=x,y",
                                "0000000000a1 error", "0000000000a2 error", "0000000000a3 error", "00000000000c"}) {
    EXPECT_NE(joined.find(part), std::string::npos) << part;
  }
  EXPECT_EQ(joined.find("shadowed"), std::string::npos);
  // The shared ID is listed once per directory, and each of the two entries carries the
  // description of the primary copy.
  EXPECT_EQ(std::count_if(got.begin(), got.end(), [&](const std::string& g) { return g.rfind(a.Value + " a ", 0) == 0; }),
            2);

  auto broken = NewCollection(dir_.Join("file"));
  // Written after the collection is made, which works because construction does not look at the
  // disk. A primary path that is a plain file fails the whole listing and does not give an empty
  // one.
  WriteFile(dir_.Join("file"), "not a directory");
  auto failed = broken->ListRunDescriptions(bg);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error()->Text(), "failed to list runs from " + dir_.Join("file"));
}

// Runs whose files are there but do not read come apart from the listed
// ones, each with its own failure; a run missing a file (one being created)
// and the readable runs beside them are not touched.
TEST_F(RunCollectionTest, ListRunDescriptionsGivesUnreadableRunsApart) {
  auto c = NewCollection(primary_);
  RunID good = MakeRun(*c, testing::FinishedMetadata("good"));
  const std::string valid_manifest = R"({"entries":[],"toolsUsed":null})";
  struct Case {
    std::string id, metadata, manifest, want;  // want: "" for not given at all
  };
  // Covers both files with several ways of not reading: cut-off JSON, bytes that are not valid
  // UTF-8, and brackets nested thousands deep. The code expected names the file at fault, metadata
  // or manifest.
  const std::vector<Case> cases = {
      {"0000000000b1", "{not json", valid_manifest, "engine.run.READ_METADATA"},
      {"0000000000b2", R"({"run.name":"x"})", "[1,", "engine.run.READ_MANIFEST"},
      {"0000000000b3", "\xff\xfe", valid_manifest, "engine.run.READ_METADATA"},
      // Nested deeper than any reader here takes apart.
      {"0000000000b5", R"({"run.name":)" + std::string(100000, '[') + std::string(100000, ']') + "}", valid_manifest,
       "engine.run.READ_METADATA"},
      {"0000000000b6", R"({"run.name":"x"})", std::string(5000, '[') + std::string(5000, ']'),
       "engine.run.READ_MANIFEST"},
      {"0000000000b4", "", "", ""},  // files written below are skipped: none exists
  };
  for (const auto& k : cases) {
    std::filesystem::create_directories(primary_ + "/" + k.id);
    // In this table an empty string means that no file is written, unlike the tables that use "-"
    // for that.
    if (!k.metadata.empty()) WriteFile(primary_ + "/" + k.id + "/metadata.json", k.metadata);
    if (!k.manifest.empty()) WriteFile(primary_ + "/" + k.id + "/manifest.json", k.manifest);
  }
  // This run has a manifest and no metadata, the state between the two writes of a creation. It
  // must turn up neither among the readable runs nor among the unreadable ones.
  WriteFile(primary_ + "/0000000000b4/manifest.json", valid_manifest);  // metadata not yet written
  // The second round checks that a failure is reported again and is not lost or turned into a
  // description once the run has been seen.
  for (int round = 0; round < 2; ++round) {
    auto listed = c->ListRunDescriptions(Context::Background());
    ASSERT_TRUE(listed.ok());
    std::map<std::string, std::string> unreadable;
    std::vector<std::string> readable;
    for (const auto& r : *listed) {
      if (!r.Unreadable) {
        ASSERT_TRUE(r.Description.ok()) << r.ID.Value;
        readable.push_back(r.ID.Value);
        continue;
      }
      ASSERT_FALSE(r.Description.ok());
      auto m = message::IsMessage(r.Description.error());
      ASSERT_TRUE(m) << errors::TextOf(r.Description.error());
      unreadable[r.ID.Value] = m->Code();
      // The failure names its run in the metadata of the message, so it can be matched without
      // parsing the text.
      EXPECT_EQ(m->GetMetadata().at("runID"), r.ID.Value);
    }
    EXPECT_EQ(readable, std::vector<std::string>{good.Value});
    std::map<std::string, std::string> want;
    for (const auto& k : cases) {
      // Skips the run without metadata. As the maps are compared whole, its appearing in the
      // result would fail the test.
      if (!k.want.empty()) want[k.id] = k.want;
    }
    EXPECT_EQ(unreadable, want) << "round " << round;
  }
}

// The scan for runs left in progress leaves out only runs whose metadata
// plainly says they are not, and takes no lock.
TEST_F(RunCollectionTest, ListRunsMaybeInProgressFromMetadataAlone) {
  auto c = NewCollection(primary_);
  struct Case {
    std::string name;
    std::string metadata;  // "-" for no file
    bool given;
  } cases[] = {
      {"000000000001", R"({"run.name":"x","run.result":"success"})", false},
      {"000000000002", R"({"run.name":"x","run.result":"in_progress"})", true},
      {"000000000003", R"({"run.result":"in_progress_phase1_complete","run.error":""})", true},
      {"000000000004", R"({"run.parameters":{"run.result":"in_progress"},"run.result":"failure"})", false},
      {"000000000005", R"({"run.result":"success","run.result":"in_progress"})", true},
      {"000000000006", R"({"run.result":1})", true},
      {"000000000007", R"({"run.result":"success")", true},
      {"000000000008", R"(["run.result","success"])", true},
      {"000000000009", "", false},
      {"00000000000a", "-", false},
      {"00000000000b", R"({"run.name":"no result"})", false},
      {"00000000000c", R"({"run.result":"in_\u0070rogress"})", true},
      // A NUL byte ends the text for the library's reader: what follows it
      // is not known, and the metadata reader refuses the file.
      {"00000000000d", std::string(R"({"run.result":"success"})") + '\0' + R"(,"run.result":"in_progress"})", true},
      {"00000000000e", std::string(R"({"run.result":"success")") + '\0' + "}", true},
  };
  for (const auto& cs : cases) {
    std::filesystem::create_directories(primary_ + "/" + cs.name);
    if (cs.metadata != "-") WriteFile(primary_ + "/" + cs.name + "/metadata.json", cs.metadata);
  }
  // Has the right content but not the form of a run ID, so it must not be given.
  std::filesystem::create_directories(primary_ + "/In-Progress");
  WriteFile(primary_ + "/In-Progress/metadata.json", R"({"run.result":"in_progress"})");
  auto ids = c->ListRunsMaybeInProgress(Context::Background());
  ASSERT_TRUE(ids.ok());
  std::vector<std::string> want;
  for (const auto& cs : cases)
    if (cs.given) want.push_back(cs.name);
  EXPECT_EQ(Values(*ids), want);
  // Lock directories live in data/locks beside data/runs. The folder not existing shows that the
  // scan took no lock.
  EXPECT_FALSE(PathExists(dir_.Join("data/locks")));
}

TEST_F(RunCollectionTest, UnreadableTimeIsListedWithAWarningNamingTheFile) {
  auto c = NewCollection(primary_);
  const std::string dir = primary_ + "/0000000000a1";
  std::filesystem::create_directories(dir);
  WriteFile(dir + "/metadata.json", R"({"run.name":"x","run.end_time":"31/12/2024"})");
  WriteFile(dir + "/manifest.json", R"({"entries":[],"toolsUsed":null})");
  auto& log = testsupport::LogRecorder::Process();
  // Drops earlier records, so that a warning found below can only come from this listing.
  log.Take();
  auto runs = c->ListRuns(Context::Background());
  ASSERT_TRUE(runs.ok());
  EXPECT_EQ(Values(*runs), std::vector<std::string>{"0000000000a1"});
  bool warned = false;
  for (const auto& e : log.Take()) {
    if (e.level != logging::Level::Warn || e.message.find("time that cannot be read") == std::string::npos) continue;
    warned = true;
    // The record carries the full path of the file, and its error quotes the value that could not
    // be read, which is enough to find and correct it by hand.
    EXPECT_EQ(e.data.at("path"), dir + "/metadata.json");
    EXPECT_THAT(e.data.at("error").get<std::string>(), ::testing::HasSubstr("31/12/2024"));
  }
  EXPECT_TRUE(warned);
}

TEST_F(RunCollectionTest, ListingFailsOnUnreadablePrimaryOnly) {
  // A plain file where the directory should be cannot be listed, whichever user runs the test,
  // whereas root could read past a mode of 0000.
  WriteFile(primary_, "not a directory");
  auto c = NewCollection(primary_);
  auto runs = c->ListRuns(Context::Background());
  ASSERT_FALSE(runs.ok());
  EXPECT_EQ(runs.error()->Text(), "failed to list runs from " + primary_);

  // The same file now serves as a secondary, next to one that does not exist. Neither stops the
  // listing, because only the primary has to be readable.
  auto c2 = NewCollection(dir_.Join("ok/runs"), {dir_.Join("missing/runs"), primary_});
  auto runs2 = c2->ListRuns(Context::Background());
  ASSERT_TRUE(runs2.ok());
  EXPECT_TRUE(runs2->empty());
}

TEST_F(RunCollectionTest, SecondaryDirectories) {
  const std::string second = dir_.Join("other/runs");
  auto c2 = NewCollection(second);
  RunID only_second = MakeRun(*c2, testing::FinishedMetadata("second"));
  RunID b = MakeRun(*c2);
  auto c = NewCollection(primary_, {second});
  RunID a = MakeRun(*c);
  // The same ID in both directories.
  std::filesystem::copy(second + "/" + b.Value, primary_ + "/" + b.Value, std::filesystem::copy_options::recursive);

  EXPECT_TRUE(c->runExists(only_second));
  EXPECT_EQ(c->GetRunPath(only_second), second + "/" + only_second.Value);
  EXPECT_EQ(c->getMetadataPath(only_second), second + "/" + only_second.Value + "/metadata.json");
  EXPECT_EQ(c->getManifestPath(only_second), second + "/" + only_second.Value + "/manifest.json");
  // With the ID in both directories the primary copy wins.
  EXPECT_EQ(c->GetRunPath(b), primary_ + "/" + b.Value);
  // An ID found in no directory resolves to a path under the primary, so getting a path back does
  // not mean that the run exists.
  EXPECT_EQ(c->GetRunPath(RunID{"nowhere"}), primary_ + "/nowhere");
  // Locks are kept beside the primary directory, also for a run that is stored in a secondary one.
  EXPECT_EQ(c->getLockDir(only_second), dir_.Join("data/locks/") + only_second.Value);

  auto model = c->LoadRun(only_second);
  ASSERT_TRUE(model.ok());
  EXPECT_EQ((*model)->GetMetadata().Name, "second");

  auto runs = c->ListRuns(Context::Background());
  ASSERT_TRUE(runs.ok());
  // Each directory is sorted on its own, primary first, and the shared ID is not merged. With IDs
  // a = 03, b = 07 and only_second = 05 the listing is 03, 07, 05, 07.
  std::vector<std::string> first_part{a.Value, b.Value};
  std::sort(first_part.begin(), first_part.end());
  std::vector<std::string> second_part{b.Value, only_second.Value};
  std::sort(second_part.begin(), second_part.end());
  first_part.insert(first_part.end(), second_part.begin(), second_part.end());
  EXPECT_EQ(Values(*runs), first_part);
}

TEST_F(RunCollectionTest, RunExistsRefusesEscapes) {
  auto c = NewCollection(primary_);
  MakeRun(*c);
  // Exists on purpose, so that "../outside" is refused for its form and not merely because nothing
  // is there. "." likewise leads to a directory that exists.
  std::filesystem::create_directories(dir_.Join("data/outside"));
  for (const std::string id : {"", "..", "../outside", ".", "a/../.."}) {
    EXPECT_FALSE(c->runExists(RunID{id})) << id;
  }
  auto load = c->LoadRun(RunID{"../outside"});
  ASSERT_FALSE(load.ok());
  EXPECT_EQ(CodeOf(load.error()), "engine.run.DOES_NOT_EXIST");
}

// Every other spelling of a run, and every path, is no run: not for the
// store's reads, its locks and lease, its deletion or its export.
TEST_F(RunCollectionTest, OnlyNamesOfTheRunIDFormAreRuns) {
  auto c = NewCollection(primary_);
  const RunID id = MakeRun(*c);
  const std::string runs = dir_.Join("data/runs");
  // Differs from the real ID in letter case only, which on a file system that ignores case would
  // reach the same directory.
  const std::string upper = lumetra::testsupport::OtherCaseOf(id.Value);
  // Several of these lead to the real run once joined to the runs directory, such as "../runs/"
  // followed by the ID. A check that the path exists would accept them, so the form of the ID must
  // be tested. The others are one digit short, one digit long, empty or absolute.
  const std::vector<std::string> malformed = {
      "../runs/" + id.Value, id.Value + "/../" + id.Value, "./" + id.Value, upper, id.Value.substr(0, 11),
      id.Value + "0",         "",                           runs + "/" + id.Value, "/" + id.Value, id.Value + "/"};
  for (const auto& v : malformed) {
    const RunID bad{v};
    EXPECT_FALSE(c->runExists(bad)) << v;
    const Context bg = Context::Background();
    // Exactly one branch below runs for each name, so err holds the outcome of that operation. A
    // name without a branch would leave err null and fail the code check.
    for (auto* what : {"load", "describe", "lock", "read lock", "lease", "rename", "delete", "export"}) {
      Error err;
      const std::string w = what;
      const std::string out = dir_.Join("out");
      if (w == "load") err = c->LoadRun(bad).error();
      if (w == "describe") err = c->RunDescription(bg, bad).error();
      if (w == "lock") err = c->LockRun(bg, bad).error();
      if (w == "read lock") err = c->RLockRun(bg, bad).error();
      if (w == "lease") err = c->LeaseRun(bg, bad).error();
      if (w == "rename") err = c->RenameRun(bg, bad, "renamed");
      if (w == "delete") err = c->DeleteRun(bg, bad);
      if (w == "export") err = c->ExportRun(bg, bad, out);
      EXPECT_EQ(CodeOf(err), "engine.run.DOES_NOT_EXIST") << what << " " << v << ": " << errors::TextOf(err);
      // The error repeats the spelling exactly as it was passed, not a normalized one.
      EXPECT_EQ(testing::MetaOf(err, "runID"), v) << what;
      EXPECT_FALSE(std::filesystem::exists(out)) << what << " " << v;
    }
  }
  // The run itself is untouched, under its one name, and no lock directory
  // was made for another spelling.
  auto md = c->readMetadata(id);
  ASSERT_TRUE(md.ok());
  EXPECT_EQ(md->Name, testing::FinishedMetadata().Name);
  // The folder may be missing altogether, which is fine, as the refusals need not create it. If it
  // is there, it may hold only the real run's entry.
  if (std::filesystem::exists(dir_.Join("data/locks"))) {
    for (const auto& e : std::filesystem::directory_iterator(dir_.Join("data/locks"))) {
      EXPECT_EQ(e.path().filename().string(), id.Value);
    }
  }
  // "./" or a trailing slash could have led a lock into the run's own directory, so that place is
  // checked too.
  EXPECT_FALSE(std::filesystem::exists(c->GetRunPath(id) + "/lockfile"));
  // A directory of another name in the runs directory is not listed.
  std::filesystem::copy(c->GetRunPath(id), runs + "/not-a-run-id", std::filesystem::copy_options::recursive);
  auto listed = c->ListRuns(Context::Background());
  ASSERT_TRUE(listed.ok());
  EXPECT_EQ(Values(*listed), std::vector<std::string>{id.Value});
}

TEST_F(RunCollectionTest, LoadMissingAndBrokenRuns) {
  auto c = NewCollection(primary_);
  auto missing = c->LoadRun(RunID{"abcdefabcdef"});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(CodeOf(missing.error()), "engine.run.DOES_NOT_EXIST");
  EXPECT_EQ(testing::MetaOf(missing.error(), "runID"), "abcdefabcdef");

  RunID id = MakeRun(*c);
  // The metadata stays valid, so the failure must name the manifest, both by its code and by its
  // path.
  WriteFile(c->getManifestPath(id), "[broken");
  auto broken = c->LoadRun(id);
  ASSERT_FALSE(broken.ok());
  EXPECT_EQ(CodeOf(broken.error()), "engine.run.READ_MANIFEST");
  EXPECT_EQ(testing::MetaOf(broken.error(), "path"), c->getManifestPath(id));

  ASSERT_EQ(::unlink(c->getManifestPath(id).c_str()), 0);
  ASSERT_EQ(::unlink(c->getMetadataPath(id).c_str()), 0);
  auto md = c->readMetadata(id);
  ASSERT_FALSE(md.ok());
  EXPECT_EQ(CodeOf(md.error()), "engine.run.READ_METADATA");
  // The cause survives inside the coded error, so callers can still tell a missing file from one
  // that does not parse.
  EXPECT_TRUE(util::IsNotExist(md.error()));
}

TEST_F(RunCollectionTest, RemovePendingManifestEntries) {
  auto c = NewCollection(primary_);
  RunID id = MakeRun(*c);
  const std::string path = c->getManifestPath(id);
  struct stat before {};
  ASSERT_EQ(::stat(path.c_str(), &before), 0);
  // Lets the clock move on, so that a rewrite would show in the modification time and not fall on
  // the same timestamp.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  auto [changed, err] = c->RemovePendingManifestEntries(id);
  EXPECT_FALSE(changed);
  EXPECT_EQ(err, nullptr);
  struct stat after {};
  ASSERT_EQ(::stat(path.c_str(), &after), 0);
  EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);
  // A write that goes to a temporary file and renames it gives a new inode. Together with the
  // unchanged time this shows that nothing was written when no entry was pending.
  EXPECT_EQ(before.st_ino, after.st_ino);

  cdf::Manifest m = *c->readManifest(id);
  // The two booleans are varied independently. Entries a.bin and c.bin have the first one set and
  // are removed, while b.bin has only the second and stays, so just the first marks an entry as
  // pending.
  m.Entries.push_back(cdf::ManifestEntry{"a.bin", {"file", "1"}, true, false});
  m.Entries.push_back(cdf::ManifestEntry{"b.bin", {"file", "1"}, false, true});
  m.Entries.push_back(cdf::ManifestEntry{"c.bin", {"file", "1"}, true, true});
  m.ToolsUsed.push_back(cdf::ToolUsed{"perf", "1.0", 2});
  ASSERT_EQ(c->writeManifest(id, m), nullptr);
  std::tie(changed, err) = c->RemovePendingManifestEntries(id);
  EXPECT_TRUE(changed);
  EXPECT_EQ(err, nullptr);
  cdf::Manifest got = *c->readManifest(id);
  // What remains is the metadata.json entry from the run's creation, followed by b.bin, in their
  // old order. The list of tools is carried over untouched.
  ASSERT_EQ(got.Entries.size(), 2u);
  EXPECT_EQ(got.Entries[0].Path, "metadata.json");
  EXPECT_EQ(got.Entries[1].Path, "b.bin");
  EXPECT_EQ(got.ToolsUsed, m.ToolsUsed);

  // There is no separate test for existence here: a run that is not there shows as a manifest that
  // cannot be read.
  auto [c2, e2] = c->RemovePendingManifestEntries(RunID{"nothere"});
  EXPECT_FALSE(c2);
  EXPECT_EQ(CodeOf(e2), "engine.run.READ_MANIFEST");
}

TEST_F(RunCollectionTest, DeleteRunRemovesRunAndLockDirectory) {
  auto c = NewCollection(primary_);
  RunID id = MakeRun(*c);
  RunID keep = MakeRun(*c);
  ASSERT_TRUE(c->ListRuns(Context::Background()).ok());  // creates lock directories
  // Makes sure that the lock directory exists beforehand, otherwise its absence after the deletion
  // would prove nothing.
  ASSERT_TRUE(PathExists(c->getLockDir(id)));
  ASSERT_EQ(c->DeleteRun(Context::Background(), id), nullptr);
  EXPECT_FALSE(PathExists(primary_ + "/" + id.Value));
  EXPECT_FALSE(PathExists(c->getLockDir(id)));
  EXPECT_TRUE(PathExists(primary_ + "/" + keep.Value));

  // Deleting again is an error and not a silent success.
  auto again = c->DeleteRun(Context::Background(), id);
  EXPECT_EQ(CodeOf(again), "engine.run.DOES_NOT_EXIST");
}

TEST_F(RunCollectionTest, DeleteRunRefusesBadIDsWithoutTouchingDisk) {
  auto c = NewCollection(primary_);
  MakeRun(*c);
  // A real directory at the place "../victim" leads to, so an ID followed as a path would have
  // something to remove.
  std::filesystem::create_directories(dir_.Join("data/victim"));
  for (const std::string id : {"", ".", "..", "../victim", "a/b", "a\\b", "x.y"}) {
    Error err = c->DeleteRun(Context::Background(), RunID{id});
    EXPECT_EQ(CodeOf(err), "engine.run.DOES_NOT_EXIST") << id;
    // A lease file here would mean that the deletion had begun taking hold of the path before it
    // refused the ID.
    EXPECT_FALSE(PathExists(c->getLockDir(RunID{id}) + "/leasefile")) << id;
  }
  EXPECT_TRUE(PathExists(dir_.Join("data/victim")));
}

TEST_F(RunCollectionTest, DeleteRunsReportsPerRun) {
  auto c = NewCollection(primary_);
  RunID a = MakeRun(*c), b = MakeRun(*c);
  // Results come back by position, one for each ID, with null for success. The unknown ID in the
  // middle does not keep the last run from being deleted.
  auto errs = c->DeleteRuns(Context::Background(), {a, RunID{"0000deadbeef"}, b});
  ASSERT_EQ(errs.size(), 3u);
  EXPECT_EQ(errs[0], nullptr);
  EXPECT_EQ(CodeOf(errs[1]), "engine.run.DOES_NOT_EXIST");
  EXPECT_EQ(errs[2], nullptr);
  EXPECT_FALSE(PathExists(primary_ + "/" + b.Value));

  RunID d = MakeRun(*c), e = MakeRun(*c);
  auto all = c->DeleteAllRuns(Context::Background());
  EXPECT_EQ(all.err, nullptr);
  // The first two runs are already gone, so only the two created since are found.
  EXPECT_EQ(all.ids.size(), 2u);
  EXPECT_EQ(all.errors, (std::vector<Error>{nullptr, nullptr}));
  EXPECT_FALSE(PathExists(primary_ + "/" + d.Value));
  EXPECT_FALSE(PathExists(primary_ + "/" + e.Value));
}

TEST_F(RunCollectionTest, DeleteRunWhileLeasedIsBusy) {
  auto c = NewCollection(primary_);
  RunID id = MakeRun(*c);
  auto lease = c->LeaseRun(Context::Background(), id);
  ASSERT_TRUE(lease.ok());
  // A caller's deadline far past the lease's bound and far before the run
  // lock's: still standing when the call returns, the lease's own bound
  // ended the wait.
  auto [fence, end_fence] = Context::WithTimeout(Context::Background(), kRunLockTimeout / 2);
  auto start = std::chrono::steady_clock::now();
  Error err = c->DeleteRun(fence, id);
  auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(CodeOf(err), "engine.run.BUSY");
  // The deletion waits a while for the lease before giving up, so a lease that ends quickly does
  // not cause a busy error.
  EXPECT_GE(waited, std::chrono::milliseconds(150));
  EXPECT_FALSE(fence.Done()) << "the lease's own bound did not end the wait";
  end_fence();
  EXPECT_TRUE(PathExists(c->getMetadataPath(id)));
  // Releasing the lease is enough for the same deletion to succeed, so the busy attempt left
  // neither the run damaged nor a lock held.
  ASSERT_EQ((*lease)(), nullptr);
  EXPECT_EQ(c->DeleteRun(Context::Background(), id), nullptr);
}

TEST_F(RunCollectionTest, LoadRunSweepsStaleRenders) {
  auto c = NewCollection(primary_);
  RunID id = MakeRun(*c);
  const std::string stale = c->GetRunPath(id) + "/render/stale-render";
  // Imitates what a render that was cut off leaves behind. Nothing holds it, so loading the run
  // clears it away.
  std::filesystem::create_directories(stale + "/temp");
  auto model = c->LoadRun(id);
  ASSERT_TRUE(model.ok());
  EXPECT_FALSE(PathExists(stale));
  // A broken render directory does not stop the load.
  WriteFile(c->GetRunPath(id) + "/render/not-a-dir", "x");
  EXPECT_TRUE(c->LoadRun(id).ok());
}

TEST_F(RunCollectionTest, EntityDirectoriesAndWriter) {
  auto c = NewCollection(primary_);
  RunID id = MakeRun(*c);
  // Points at a run that already exists, so the writer adds to its directory and does not create a
  // new run.
  RunBuilder b(id, primary_, c->GetRunPath(id));
  b.AddComponent(cdf::ComponentType{"f", "1"}, "x/y/z.bin");
  ConcreteRunWriter w(c);
  ASSERT_EQ(w.WriteEntityDirs(b), nullptr);
  // Folders are made for the path up to its last slash: x/y/z.bin gives x/y, while z.bin itself is
  // left to whoever produces it.
  EXPECT_TRUE(std::filesystem::is_directory(c->GetRunPath(id) + "/x/y"));
  ASSERT_EQ(w.WriteManifest(b), nullptr);
  // The manifest from the run's creation is replaced as a whole by the builder's, not merged with
  // it.
  EXPECT_EQ(*c->readManifest(id), b.Manifest());

  // A file stands where a folder is needed, which makes creating blocked/sub fail even for root.
  WriteFile(c->GetRunPath(id) + "/blocked", "file");
  RunBuilder bad(id, primary_, c->GetRunPath(id));
  bad.AddEntity("blocked/sub");
  Error err = c->CreateEntityDirs(bad);
  ASSERT_NE(err, nullptr);
  // Only the start of the text is compared, because the rest depends on the operating system's
  // error.
  EXPECT_EQ(err->Text().rfind("failed to create entity dir for run: ", 0), 0u) << err->Text();
}

// ---- privacy of the store ----

// Whether an unprivileged second user can open `path` for reading. The
// answer means something only as root, where that user is another one.
bool SecondUserCanRead(const std::string& path) {
  return testsupport::RunUnprivileged([&] {
    // Opening read-only works for directories as well as files, so the same helper tests whether a
    // folder can be listed.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    ::close(fd);
    return true;
  });
}

// Skips unless the test runs as root and the second user reaches `dir`
// (made 0755, as a home folder usually is) at all.
#define REQUIRE_SECOND_USER_REACHES(dir)                                                          \
  do {                                                                                            \
    if (::geteuid() != 0) GTEST_SKIP() << "a second local user needs root to switch to";         \
    ASSERT_EQ(::chmod((dir).c_str(), 0755), 0);                                                   \
    if (!SecondUserCanRead(dir)) GTEST_SKIP() << "the temporary folder is closed to other users"; \
  } while (0)

TEST_F(RunCollectionTest, NewStoreAndRunsArePrivateWhateverTheUmask) {
  // This has to stand directly in the test body, since the skip and the assertion inside it return
  // from the enclosing function.
  REQUIRE_SECOND_USER_REACHES(dir_.path());
  ::umask(0);
  // The umask is 0 by now, so a mode left to the system default would come out as 0777 or 0666.
  // The modes checked below must therefore be set by the store itself.
  auto c = NewCollection(primary_);
  auto md = testing::FinishedMetadata("private");
  md.Env = std::map<std::string, std::string>{{"TOKEN", "env-marker-5521"}};
  const RunID id = MakeRun(*c, md, {"tool/x/out.bin"});
  const std::string run = c->GetRunPath(id);
  // Confirms that the marker really reached the file, so the refusal to the second user below
  // concerns a file with content worth hiding.
  ASSERT_NE(ReadFile(run + "/metadata.json").find("env-marker-5521"), std::string::npos);

  struct Case {
    std::string path;
    mode_t mode;
  };
  for (const Case& k : std::vector<Case>{{primary_, 0700},
                                         {run, 0700},
                                         {run + "/tool/x", 0700},
                                         {run + "/metadata.json", 0600},
                                         {run + "/manifest.json", 0600}}) {
    EXPECT_EQ(ModeOf(k.path), k.mode) << k.path;
  }
  // The folders above the store keep their usual mode.
  EXPECT_EQ(ModeOf(dir_.Join("data")), 0755u);
  EXPECT_FALSE(SecondUserCanRead(run + "/metadata.json"));
  EXPECT_FALSE(SecondUserCanRead(primary_));
}

// A store of an older engine (0755 folders, 0644 files) is closed at start;
// links are not followed and what is not this user's stays as it was.
TEST_F(RunCollectionTest, MakePrivateClosesAnOlderStoreWithoutFollowingLinks) {
  ::umask(0);
  const std::string run = primary_ + "/0123456789ab";
  WriteFile(run + "/metadata.json", R"({"run.parameters":{"api_key":"param-marker-7730"}})");
  WriteFile(run + "/tool/x/run.sh", "#!/bin/sh\n");
  WriteFile(run + "/tool/x/deep/a/b/c/out.bin", "data");
  const std::string outside = dir_.Join("outside.txt");
  WriteFile(outside, "not the store's");
  // Changing modes through a path follows links, so a careless walk would close this outside file,
  // and by way of the next link the temporary folder itself.
  ASSERT_EQ(::symlink(outside.c_str(), (run + "/tool/link").c_str()), 0);
  ASSERT_EQ(::symlink(dir_.path().c_str(), (run + "/tool/dirlink").c_str()), 0);
  ASSERT_EQ(::mkfifo((run + "/tool/fifo").c_str(), 0666), 0);
  struct Case {
    std::string rel;
    mode_t before;
    mode_t after;
  };
  // Group, other and special bits go while the owner's stay, as in mode & 0700: 0644 becomes 0600,
  // 0777 becomes 0700, and the script's 04755 becomes 0700, still executable for its owner. The
  // fifo is neither file nor folder and keeps 0666.
  const std::vector<Case> cases = {
      {"", 0755, 0700},
      {"0123456789ab", 0775, 0700},
      {"0123456789ab/metadata.json", 0644, 0600},
      {"0123456789ab/tool/x", 0777, 0700},
      {"0123456789ab/tool/x/run.sh", 04755, 0700},
      {"0123456789ab/tool/x/deep/a/b/c", 0755, 0700},
      {"0123456789ab/tool/x/deep/a/b/c/out.bin", 0666, 0600},
      {"0123456789ab/tool/fifo", 0666, 0666},
  };
  // Deepest first, so that every folder can still be entered.
  for (auto it = cases.rbegin(); it != cases.rend(); ++it) {
    // Set explicitly, because the helper's own modes are not the old ones being imitated. The
    // empty first entry stands for the runs directory itself and comes last in this order.
    ASSERT_EQ(::chmod((primary_ + "/" + it->rel).c_str(), it->before), 0) << it->rel;
  }
  ASSERT_EQ(::chmod(outside.c_str(), 0644), 0);
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);

  auto c = NewCollection(primary_);
  ASSERT_EQ(c->MakePrivate(), nullptr);
  for (const auto& k : cases) {
    EXPECT_EQ(ModeOf(primary_ + "/" + k.rel), k.after) << k.rel << " was " << std::oct << k.before;
  }
  EXPECT_EQ(ModeOf(outside), 0644u);
  EXPECT_EQ(ModeOf(dir_.path()), 0755u);

  // A private store is not walked again: what is in it is unreachable.
  WriteFile(run + "/later.json", "{}");
  ASSERT_EQ(::chmod((run + "/later.json").c_str(), 0644), 0);
  ASSERT_EQ(c->MakePrivate(), nullptr);
  // The top folder was already 0700, so the second call stopped there and left the new file as it
  // was. Only an open top folder causes a walk.
  EXPECT_EQ(ModeOf(run + "/later.json"), 0644u);
  // Nor is a missing one made.
  auto missing = NewCollection(dir_.Join("none/runs"));
  EXPECT_EQ(missing->MakePrivate(), nullptr);
  EXPECT_FALSE(PathExists(dir_.Join("none")));
}

TEST_F(RunCollectionTest, MakePrivateLeavesOtherUsersFilesAndHidesTheRestFromThem) {
  REQUIRE_SECOND_USER_REACHES(dir_.path());
  ::umask(0);
  const std::string run = primary_ + "/0123456789ab";
  WriteFile(run + "/metadata.json", R"({"run.workload.env":{"TOKEN":"env-marker-1187"}})");
  WriteFile(run + "/theirs.txt", "another user's");
  // Opens each level down to the run, since reading a file needs passage through all the folders
  // above it.
  for (const std::string& d : {dir_.Join("data"), primary_, run}) ASSERT_EQ(::chmod(d.c_str(), 0755), 0);
  ASSERT_EQ(::chmod((run + "/metadata.json").c_str(), 0644), 0);
  ASSERT_EQ(::chmod((run + "/theirs.txt").c_str(), 0644), 0);
  // Hands the file to another user ID. Only root may do this, which the requirement at the top has
  // established.
  ASSERT_EQ(::chown((run + "/theirs.txt").c_str(), 65534, 65534), 0);
  // Baseline: the file can be read before the call, so the refusal afterwards is due to
  // MakePrivate.
  ASSERT_TRUE(SecondUserCanRead(run + "/metadata.json"));

  auto c = NewCollection(primary_);
  EXPECT_EQ(c->MakePrivate(), nullptr);
  EXPECT_EQ(ModeOf(run + "/theirs.txt"), 0644u);
  EXPECT_EQ(ModeOf(run + "/metadata.json"), 0600u);
  EXPECT_EQ(ModeOf(primary_), 0700u);
  EXPECT_FALSE(SecondUserCanRead(run + "/metadata.json"));
  // The file keeps its owner and its mode 0644, yet cannot be reached, because the folders above
  // it are now 0700. Protection of what the store does not own rests on those folders alone.
  EXPECT_FALSE(SecondUserCanRead(run + "/theirs.txt"));
}

}  // namespace
}  // namespace lumetra::run
