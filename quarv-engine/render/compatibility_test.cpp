#include "quarv-engine/render/compatibility.h"

#include <gtest/gtest.h>

#include <map>

#include "quarv-engine/render/test_util.h"
#include "quarv-engine/testsupport/logrecorder.h"

namespace lumetra::render {
namespace {

using render::testing::TextOf;
using testsupport::LogRecorder;

// Dereferences the parse result unchecked, so it is only for version texts known to be valid.
semver::SemVer V(const std::string& s) { return *semver::ParseSemVer(s); }

// The table of the tests: recipe -> engine version -> minimum run version,
// with the same rules as the built-in table.
class TableChecker final : public compatibility::CompatibilityChecker {
 public:
  TableChecker(semver::SemVer current, std::map<std::string, std::map<std::string, std::string>> table)
      : current_(current), table_(std::move(table)) {}
  bool ListsRecipe(const std::string& recipe) const override { return table_.count(recipe) > 0; }
  // The range starts at the run's own version and ends at the highest engine whose minimum the run
  // meets. With the table of TooOldRuns, a run from 0.31.0 meets the minimum 0.29.0 of engines
  // 0.30.0 and 0.34.0 but not the 0.35.0 of the later ones, which gives 0.31.0 to 0.34.0.
  Result<semver::VersionRange> CompatibleVersionRange(const std::string& recipe,
                                                      const semver::SemVer& version) const override {
    // Starting from the run's version keeps the upper bound from falling below the lower one when
    // only older engines match.
    semver::SemVer upper = version;
    bool found = false;
    auto it = table_.find(recipe);
    if (it != table_.end()) {
      for (const auto& [engine, min] : it->second) {
        if (semver::Cmp(V(min), version) <= 0) {
          found = true;
          // The map is sorted as text, where "0.9.0" comes after "0.10.0", so the last match need
          // not be the highest and each one is compared.
          if (semver::Cmp(V(engine), upper) > 0) upper = V(engine);
        }
      }
    }
    // Reached for an unknown recipe as well as for a run below every minimum, such as 0.28.0 where
    // all engines need 0.29.0.
    if (!found) {
      return errors::New("no engine version found compatible with version '" + version.String() + "' of '" + recipe +
                         "'");
    }
    return semver::VersionRange{version, upper, true};
  }
  Result<semver::VersionRange> GetCurrentCompatibilityForRecipe(const std::string& recipe) const override {
    auto it = table_.find(recipe);
    if (it == table_.end()) return errors::New("compatibility for recipe '" + recipe + "' undefined");
    // Needs an entry for exactly the current version; a neighbouring one doesn't count. The range
    // has no upper bound, and the check reads only its minimum.
    for (const auto& [engine, min] : it->second)
      if (V(engine) == current_) return semver::VersionRange{V(min), std::nullopt, false};
    return errors::New("compatibility for recipe '" + recipe + "' in current engine version '" + current_.String() +
                       "' undefined");
  }
  semver::SemVer GetCurrentEngineVersion() const override { return current_; }

 private:
  semver::SemVer current_;
  std::map<std::string, std::map<std::string, std::string>> table_;
};

// Runs by ID with their recipe and engine version; counts descriptions.
class Runs final : public RunDescriptionProvider {
 public:
  void Add(const std::string& id, const std::string& recipe, const std::string& version) {
    runs_[id] = {recipe, version};
  }
  Result<run::RunDescription> RunDescription(const Context&, const run::RunID& id) const override {
    // Counted before the lookup, so failed descriptions count too.
    ++described;
    auto it = runs_.find(id.Value);
    if (it == runs_.end()) return errors::New("run " + id.Value + " does not exist");
    run::RunDescription d;
    d.ID = id.Value;
    d.RecipeName = it->second.first;
    d.EngineVersion = it->second.second;
    return d;
  }
  // Mutable because RunDescription is const; lets a test prove that no run was looked up.
  mutable int described = 0;

 private:
  std::map<std::string, std::pair<std::string, std::string>> runs_;
};

// Every engine version from 0.29.0 to 0.33.0 (the current one) renders runs
// from 0.29.0 on.
TableChecker DefaultChecker() {
  std::map<std::string, std::string> versions;
  for (int minor = 29; minor <= 33; ++minor) versions["0." + std::to_string(minor) + ".0"] = "0.29.0";
  return TableChecker(V("0.33.0"), {{"cpu", versions}});
}

std::vector<run::RunID> Ids(const std::vector<std::string>& ids) {
  std::vector<run::RunID> out;
  for (const auto& i : ids) out.push_back(run::RunID{i});
  return out;
}

// Reports a failure with EXPECT, since ASSERT can't be used in a function that returns a value.
// The null returned then could pass for "no message", but the test has already failed.
message::Message Check(const Runs& runs, const std::vector<std::string>& ids,
                       const compatibility::CompatibilityChecker& checker, int policy = 0) {
  auto r = CheckRunCompatibility(Context::Background(), runs, policy, Ids(ids), checker);
  EXPECT_TRUE(r.ok()) << TextOf(r.error());
  return r.ok() ? *r : nullptr;
}

// The marker tells a missing key from an empty value. The message must not be null, hence the
// ASSERT_NE before its uses.
std::string Meta(const message::Message& m, const std::string& key) {
  auto it = m->GetMetadata().find(key);
  return it == m->GetMetadata().end() ? "<absent>" : it->second;
}

TEST(RunCompatibility, CurrentAndUnknownOldRunsGiveNoMessage) {
  // Drops messages logged earlier, so that the count of one below belongs to this test.
  LogRecorder::Process().Take();
  auto checker = DefaultChecker();
  Runs runs;
  runs.Add("cur", "cpu", "0.33.0");
  runs.Add("mid", "cpu", "0.30.1");
  runs.Add("old", "cpu", "0.28.0");
  EXPECT_EQ(Check(runs, {"cur"}, checker), nullptr);
  // The ranges are 0.33.0 to 0.33.0 and 0.30.1 to 0.33.0; they meet at the current engine, so
  // neither run is too old.
  EXPECT_EQ(Check(runs, {"cur", "mid"}, checker), nullptr);
  // The only run is skipped because its range is undefined, leaving nothing to judge.
  EXPECT_EQ(Check(runs, {"old"}, checker), nullptr);
  EXPECT_EQ(LogRecorder::With(LogRecorder::Process().Take(),
                              "compatibility for run 'old' undefined, skipping (no engine version found compatible with "
                              "version '0.28.0' of 'cpu')")
                .size(),
            1u);
  EXPECT_EQ(Check(runs, {}, checker), nullptr);
}

TEST(RunCompatibility, TooNewRuns) {
  auto checker = DefaultChecker();
  Runs runs;
  runs.Add("a", "cpu", "0.34.0");
  runs.Add("b", "cpu", "0.34.0");
  runs.Add("c", "cpu", "0.35.2");
  runs.Add("old", "cpu", "0.28.0");
  runs.Add("user", "my-own-recipe", "0.33.0");

  auto one = Check(runs, {"a"}, checker);
  ASSERT_NE(one, nullptr);
  EXPECT_EQ(one->Code(), "engine.render.compatibility.indeterminable.TOO_NEW");
  EXPECT_EQ(Meta(one, "runID"), "a");
  EXPECT_EQ(Meta(one, "runVersion"), "0.34.0");
  EXPECT_EQ(Meta(one, "currentEngineVersion"), "0.33.0");
  // The code must also have a catalogue entry, which is where the severity comes from.
  auto cat = message::Lookup(*one);
  ASSERT_TRUE(cat.has_value());
  EXPECT_EQ(cat->Severity, "Warning");

  auto same = Check(runs, {"a", "b"}, checker);
  ASSERT_NE(same, nullptr);
  EXPECT_EQ(same->Code(), "engine.render.compatibility.indeterminable.TOO_NEW_SAME_VERSION");
  EXPECT_EQ(Meta(same, "runIDs"), "`a`, `b`");
  EXPECT_EQ(Meta(same, "runVersion"), "0.34.0");

  auto plural = Check(runs, {"a", "c"}, checker);
  ASSERT_NE(plural, nullptr);
  EXPECT_EQ(plural->Code(), "engine.render.compatibility.indeterminable.TOO_NEW_PLURAL");
  EXPECT_EQ(Meta(plural, "versionMapping"), "`a (0.34.0)`, `c (0.35.2)`");
  EXPECT_EQ(Meta(plural, "newestRunVersion"), "0.35.2");

  // A user-created recipe anywhere in the selection: no message.
  EXPECT_EQ(Check(runs, {"a", "user"}, checker), nullptr);
  // Here the loop stops at the first run. In the case above, "a" was already recorded as too new
  // and is still dropped.
  EXPECT_EQ(Check(runs, {"user", "a", "c"}, checker), nullptr);
}

TEST(RunCompatibility, TooOldRuns) {
  // Engines from 0.40.0 on need runs from 0.35.0 on; the current engine is
  // 0.41.0.
  TableChecker checker(V("0.41.0"), {{"cpu",
                                      {{"0.30.0", "0.29.0"},
                                       {"0.34.0", "0.29.0"},
                                       {"0.40.0", "0.35.0"},
                                       {"0.41.0", "0.35.0"}}}});
  Runs runs;
  runs.Add("o1", "cpu", "0.31.0");
  runs.Add("o2", "cpu", "0.31.0");
  runs.Add("o3", "cpu", "0.32.0");
  runs.Add("ok", "cpu", "0.36.0");
  runs.Add("new", "cpu", "0.42.0");

  auto one = Check(runs, {"o1"}, checker);
  ASSERT_NE(one, nullptr);
  EXPECT_EQ(one->Code(), "engine.render.compatibility.incompatible.TOO_OLD");
  EXPECT_EQ(Meta(one, "runID"), "o1");
  EXPECT_EQ(Meta(one, "runVersion"), "0.31.0");
  EXPECT_EQ(Meta(one, "currentEngineVersion"), "0.41.0");
  // Comes from the table entry of the current engine 0.41.0, whereas the two bounds below come
  // from the run's own range.
  EXPECT_EQ(Meta(one, "currentMinSupportedVersion"), "0.35.0");
  EXPECT_EQ(Meta(one, "minCompatibleVersion"), "0.31.0");
  EXPECT_EQ(Meta(one, "maxCompatibleVersion"), "0.34.0");

  auto same = Check(runs, {"o1", "o2"}, checker);
  ASSERT_NE(same, nullptr);
  EXPECT_EQ(same->Code(), "engine.render.compatibility.incompatible.TOO_OLD_SAME_VERSION");
  EXPECT_EQ(Meta(same, "runIDs"), "`o1`, `o2`");

  auto plural = Check(runs, {"o1", "o3"}, checker);
  ASSERT_NE(plural, nullptr);
  EXPECT_EQ(plural->Code(), "engine.render.compatibility.incompatible.TOO_OLD_PLURAL");
  EXPECT_EQ(Meta(plural, "versionMapping"), "`o1 (0.31.0)`, `o3 (0.32.0)`");
  // The overlap of 0.31.0 to 0.34.0 and 0.32.0 to 0.34.0, so the later run sets the minimum.
  EXPECT_EQ(Meta(plural, "minCompatibleVersion"), "0.32.0");
  EXPECT_EQ(Meta(plural, "maxCompatibleVersion"), "0.34.0");

  // A run whose range ends at 0.34.0 and one whose range starts at 0.36.0.
  auto disjoint = Check(runs, {"o1", "ok"}, checker);
  ASSERT_NE(disjoint, nullptr);
  // "o1" alone would be too old, but the disjoint pair is reported first.
  EXPECT_EQ(disjoint->Code(), "engine.render.compatibility.incompatible.MUTUALLY_INCOMPATIBLE");
  EXPECT_EQ(Meta(disjoint, "runID1"), "o1");
  EXPECT_EQ(Meta(disjoint, "run1MinVersion"), "0.31.0");
  EXPECT_EQ(Meta(disjoint, "run1MaxVersion"), "0.34.0");
  EXPECT_EQ(Meta(disjoint, "runID2"), "ok");
  EXPECT_EQ(Meta(disjoint, "run2MinVersion"), "0.36.0");
  EXPECT_EQ(Meta(disjoint, "run2MaxVersion"), "0.41.0");

  auto mixed = Check(runs, {"o1", "new"}, checker);
  ASSERT_NE(mixed, nullptr);
  // "new" has no bounds, so it isn't disjoint from "o1" and the judgement goes on to the versions:
  // 0.42.0 is above 0.41.0.
  EXPECT_EQ(mixed->Code(), "engine.render.compatibility.indeterminable.OLD_AND_NEW");
  EXPECT_EQ(Meta(mixed, "oldRunID"), "o1");
  EXPECT_EQ(Meta(mixed, "newRunID"), "new");
  EXPECT_EQ(Meta(mixed, "newRunVersion"), "0.42.0");
}

TEST(RunCompatibility, SkipsAndFailures) {
  auto checker = DefaultChecker();
  Runs runs;
  runs.Add("a", "cpu", "0.34.0");
  runs.Add("bad", "cpu", "not-a-version");
  // Another policy: nothing is even described.
  EXPECT_EQ(Check(runs, {"a"}, checker, 1), nullptr);
  // Shows that the policy is tested before the loop over the runs.
  EXPECT_EQ(runs.described, 0);
  // An unreadable version is left out of the judgement.
  LogRecorder::Process().Take();
  EXPECT_EQ(Check(runs, {"bad"}, checker), nullptr);
  // Only the start of the message is compared, because the parser's own error text follows it.
  bool warned = false;
  for (const auto& e : LogRecorder::Process().Take())
    if (e.level == logging::Level::Warn && e.message.rfind("can't parse engine version of run 'bad' (not-a-version)", 0) == 0)
      warned = true;
  EXPECT_TRUE(warned);
  // A run that cannot be described is the one error.
  auto r = CheckRunCompatibility(Context::Background(), runs, 0, Ids({"a", "gone"}), checker);
  // "a" is described first and would give a warning, yet the failure of "gone" replaces it. Called
  // directly because Check treats an error as a test failure.
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(TextOf(r.error()), "run gone does not exist");
  // No entry for the current engine version: no message.
  TableChecker no_current(V("0.50.0"), {{"cpu", {{"0.30.0", "0.29.0"}}}});
  // With engine 0.50.0, "a" gets the range 0.34.0 to 0.34.0 and would be too old, but the failed
  // lookup of the current range ends the check before that judgement.
  EXPECT_EQ(Check(runs, {"a"}, no_current), nullptr);
}

TEST(RunCompatibility, TheBuiltInCheckerKnowsItsRecipes) {
  // Uses the real checker instead of the test table, to show that an unknown recipe name is not
  // taken for a built-in one.
  compatibility::ConcreteCompatibilityChecker checker;
  EXPECT_FALSE(checker.ListsRecipe("a recipe nobody ships"));
}

}  // namespace
}  // namespace lumetra::render
