/*
 * Checks run updates from the input rules up to the bytes on disk. The first tests call trimming,
 * normalization and the categorization file's reader and writer directly. The fixture tests then
 * send updates through a real collection in a temporary directory and compare the JSON files
 * afterwards. The last ones cover failure: unreadable files, a write made to fail through a hook,
 * and a helper process killed while it updates.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "quarv-engine/run/categorization.h"
#include "quarv-engine/run/collection.h"
#include "quarv-engine/run/test_support.h"
#include "quarv-engine/util/atomicfile.h"
#include "quarv-engine/util/oserror.h"

namespace lumetra::run {
namespace {

using testing::CodeOf;
using testing::MakeRun;
using testing::MetaOf;
using testing::NewCollection;
using testing::PathExists;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

// Takes optionals so that a test can pass std::nullopt as an absent operation.
RunUpdate Ops(std::vector<std::optional<RunUpdateOperation>> ops) { return RunUpdate{std::move(ops)}; }

// Only the ends are trimmed, so the space inside "team a" stays. The last case has a byte that is
// not valid UTF-8: it is kept, and the space after it is still cut.
TEST(TrimUnicodeSpace, Table) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"  team a ", "team a"},
      {"\t\n\v\f\r x \r", "x"},
      {"\u00a0\u0085x\u3000\u2003", "x"},
      {"\u200b", "\u200b"},  // zero-width space is not a space separator
      {"", ""},
      {"   ", ""},
      {"a\xff ", "a\xff"},
  };
  for (const auto& c : cases) EXPECT_EQ(TrimUnicodeSpace(c.in), c.want) << c.in;
}

TEST(Normalize, GroupsAndTags) {
  auto g = normalizeRunGroup("  team a ");
  ASSERT_TRUE(g.ok());
  EXPECT_EQ(*g, "team a");
  auto blank = normalizeRunGroup("   ");
  ASSERT_FALSE(blank.ok());
  EXPECT_EQ(CodeOf(blank.error()), "engine.run.INVALID_GROUP");
  // The metadata quotes the group as it was given, before trimming, so that the blanks are
  // visible.
  EXPECT_EQ(MetaOf(blank.error(), "group"), "\"   \"");

  // Tags are trimmed before duplicates are dropped: " x" and "x" merge into one, while "A" and "a"
  // both stay. The first occurrence sets the order.
  auto t = normalizeRunTags({" x", "x", "y ", "A", "a"});
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(*t, (std::vector<std::string>{"x", "y", "A", "a"}));
  auto bad = normalizeRunTags({"x", " "});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(CodeOf(bad.error()), "engine.run.INVALID_TAGS");
  EXPECT_EQ(MetaOf(bad.error(), "tags"), "`x`, ` `");
  // An empty tag list is valid, unlike a blank group or a blank tag.
  auto empty = normalizeRunTags({});
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());
}

TEST(Normalize, AbsentOperationIsInvalidAndHostPathsStayAsGiven) {
  auto r = Ops({SetRunGroup{"g"}, std::nullopt}).Normalize();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(CodeOf(r.error()), "engine.run.INVALID_UPDATE");

  // Host paths skip the trimming and duplicate removal that tags get: the padded, empty and
  // repeated entries all survive.
  RunUpdate u = Ops({SetHostSourceCodePaths{{std::vector<std::string>{" a ", "", " a "}}}, AddRunTags{{" t"}}});
  auto n = u.Normalize();
  ASSERT_TRUE(n.ok());
  ASSERT_EQ(n->Operations.size(), 2u);
  EXPECT_EQ(std::get<SetHostSourceCodePaths>(*n->Operations[0]).HostSourceCodePaths.Paths,
            (std::vector<std::string>{" a ", "", " a "}));
  EXPECT_EQ(std::get<AddRunTags>(*n->Operations[1]).Tags, (std::vector<std::string>{"t"}));
  // The original is not changed.
  EXPECT_EQ(std::get<AddRunTags>(*u.Operations[1]).Tags, (std::vector<std::string>{" t"}));
}

TEST(CategorizationFile, FormatAndMissingOrEmptyFiles) {
  TempDir dir;
  std::string path = dir.path() + "/categorization.json";
  RunCategorization empty;
  // A null record is written as an empty one, with tags as [] rather than null.
  ASSERT_EQ(WriteRunCategorization(path, nullptr), nullptr);
  EXPECT_EQ(ReadFile(path), R"({"group":"","tags":[]})");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto missing = ReadRunCategorization(dir.path() + "/none.json");
  ASSERT_TRUE(missing.ok());
  EXPECT_EQ(*missing, empty);
  // A file of zero bytes reads as an empty record, just like a missing one, but the truncated "{"
  // below is an error.
  WriteFile(path, "");
  EXPECT_EQ(*ReadRunCategorization(path), empty);
  WriteFile(path, R"({"group":"g","tags":null})");
  EXPECT_EQ(*ReadRunCategorization(path), (RunCategorization{"g", {}}));
  WriteFile(path, "{");
  auto broken = ReadRunCategorization(path);
  ASSERT_FALSE(broken.ok());
  EXPECT_NE(broken.error()->Text().find("failed to read run categorization at \"" + path + "\": "),
            std::string::npos);
}

// Gives each test its own directory, collection and one finished setup run, so no files carry over
// between tests.
class RunUpdateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    c_ = NewCollection(dir_.path() + "/runs");
    id_ = MakeRun(*c_);
  }
  std::string CatPath() const { return c_->getCategorizationPath(id_); }
  std::string SrcPath() const { return c_->getSourceCodePath(id_); }

  // Declared before c_, so it is destroyed after the collection that works inside it.
  TempDir dir_;
  std::shared_ptr<RunCollection> c_;
  RunID id_;
  const Context bg_ = Context::Background();
};

TEST_F(RunUpdateTest, OperationsApplyInOrder) {
  ASSERT_EQ(c_->UpdateRun(bg_, id_, Ops({AddRunTags{{"b", "a"}}})), nullptr);
  // No categorization.json existed: an empty group and the added tags.
  EXPECT_EQ(ReadFile(CatPath()), R"({"group":"","tags":["b","a"]})");

  // SetRunTags first discards the stored [b, a]; AddRunTags then appends b and skips a, which is
  // already in the new list.
  ASSERT_EQ(c_->UpdateRun(bg_, id_, Ops({SetRunTags{{"a", "c", "a2"}}, AddRunTags{{"b", "a"}}})), nullptr);
  EXPECT_EQ(ReadFile(CatPath()), R"({"group":"","tags":["a","c","a2","b"]})");

  // Written directly because normalization would have dropped the second "a"; the removal has to
  // take out both.
  WriteFile(CatPath(), R"({"group":"g","tags":["a","c","a"]})");
  ASSERT_EQ(c_->UpdateRun(bg_, id_, Ops({RemoveRunTags{{"a"}}, SetRunGroup{"  team a "}})), nullptr);
  EXPECT_EQ(ReadFile(CatPath()), R"({"group":"team a","tags":["c"]})");

  // Clearing both fields leaves a file with empty values; it does not delete the file.
  ASSERT_EQ(c_->UpdateRun(bg_, id_, Ops({ClearRunTags{}, ClearRunGroup{}})), nullptr);
  EXPECT_EQ(ReadFile(CatPath()), R"({"group":"","tags":[]})");
}

TEST_F(RunUpdateTest, HostPathsLastOperationWinsAndAreKeptExactly) {
  // Both operations are in one update, so the clear replaces the pending paths and only the empty
  // list reaches the file.
  ASSERT_EQ(c_->UpdateRun(bg_, id_,
                          Ops({SetHostSourceCodePaths{{std::vector<std::string>{" /src ", ""}}},
                               ClearHostSourceCodePaths{}})),
            nullptr);
  EXPECT_EQ(ReadFile(SrcPath()), R"({"paths":[]})");
  ASSERT_EQ(c_->UpdateRun(bg_, id_, Ops({SetHostSourceCodePaths{{std::vector<std::string>{" /src ", ""}}}})),
            nullptr);
  EXPECT_EQ(ReadFile(SrcPath()), R"({"paths":[" /src ",""]})");
  // A host-path update alone does not create categorization.json.
  EXPECT_FALSE(PathExists(CatPath()));
}

TEST_F(RunUpdateTest, EmptyUpdateTouchesNothingAndMissingRunsReportPerSlot) {
  ASSERT_EQ(c_->UpdateRun(bg_, id_, RunUpdate{}), nullptr);
  EXPECT_FALSE(PathExists(CatPath()));
  // An empty update still reports a run that does not exist.
  EXPECT_EQ(CodeOf(c_->UpdateRun(bg_, RunID{"0123456789ab"}, RunUpdate{})), "engine.run.DOES_NOT_EXIST");

  RunID b = MakeRun(*c_);
  // The missing run sits between two real ones, which shows that its error lands in its own slot
  // and that b is still updated.
  auto errs = c_->UpdateRuns(bg_, {id_, RunID{"0123456789ab"}, b}, Ops({SetRunGroup{"x"}}));
  ASSERT_EQ(errs.size(), 3u);
  EXPECT_EQ(errs[0], nullptr);
  EXPECT_EQ(CodeOf(errs[1]), "engine.run.DOES_NOT_EXIST");
  EXPECT_EQ(MetaOf(errs[1], "runID"), "0123456789ab");
  EXPECT_EQ(errs[2], nullptr);
  EXPECT_EQ(ReadFile(c_->getCategorizationPath(b)), R"({"group":"x","tags":[]})");
}

TEST_F(RunUpdateTest, InvalidInputAndUnreadableFilesWriteNothing) {
  EXPECT_EQ(CodeOf(c_->UpdateRun(bg_, id_, Ops({SetRunTags{{"x", " "}}}))), "engine.run.INVALID_TAGS");
  EXPECT_FALSE(PathExists(CatPath()));

  WriteFile(CatPath(), "not json");
  // The host-path operation comes first and succeeds, but only in memory. Reading the broken
  // categorization for AddRunTags then ends the update, so neither file is written.
  Error err = c_->UpdateRun(bg_, id_, Ops({SetHostSourceCodePaths{{std::vector<std::string>{"/a"}}}, AddRunTags{{"t"}}}));
  EXPECT_EQ(CodeOf(err), "engine.run.READ_CATEGORIZATION");
  EXPECT_EQ(MetaOf(err, "path"), CatPath());
  EXPECT_EQ(ReadFile(CatPath()), "not json");
  EXPECT_FALSE(PathExists(SrcPath()));
}

TEST_F(RunUpdateTest, FailedCategorizationWriteKeepsNewSourcePaths) {
  // Fails only the temporary file of categorization.json, so the host-path write that comes before
  // it goes through.
  util::testhooks::SetAtomicWriteHook([&](std::string_view step, const std::string& temp) -> Error {
    if (step == "written" && temp.find("categorization.json") != std::string::npos) {
      return util::NewSysError("write", temp, ENOSPC);
    }
    return nullptr;
  });
  Error err = c_->UpdateRun(bg_, id_, Ops({SetHostSourceCodePaths{{std::vector<std::string>{"/new"}}}, SetRunTags{{"t"}}}));
  // Removed right after the update, so that the hook does not reach writes made later in this
  // process.
  util::testhooks::SetAtomicWriteHook(nullptr);
  EXPECT_EQ(CodeOf(err), "engine.run.UPDATE_CATEGORIZATION");
  EXPECT_EQ(MetaOf(err, "runID"), id_.Value);
  EXPECT_EQ(ReadFile(SrcPath()), R"({"paths":["/new"]})");
  // The failure hit the temporary file, so nothing appears under the final name.
  EXPECT_FALSE(PathExists(CatPath()));
}

TEST_F(RunUpdateTest, UpdateRecordsTheRunSize) {
  ASSERT_EQ(c_->UpdateRun(bg_, id_, Ops({SetRunTags{{"with-a-long-tag-name"}}})), nullptr);
  auto md = c_->readMetadata(id_);
  ASSERT_TRUE(md.ok());
  // Measures the run again after the update; the two sizes agree only if the recorded one includes
  // the categorization file just written.
  auto walked = c_->calculateRunSizeLocked(bg_, id_);
  ASSERT_TRUE(walked.ok());
  ASSERT_TRUE(md->SizeBytes.has_value());
  EXPECT_EQ(*md->SizeBytes, *walked);
}

// The rounds reuse one run, so each later helper starts from whatever the killed one left behind.
TEST_F(RunUpdateTest, KilledUpdatersNeverLeaveATornFile) {
  for (int round = 0; round < 5; ++round) {
    testing::Helper helper({"update-categorization", dir_.path() + "/runs", id_.Value});
    ASSERT_TRUE(helper.WaitReady()) << helper.Output();
    // Waits 10, 27, 44, 61 and 78 ms over the five rounds, so that the kill falls at different
    // points of the helper's work.
    std::this_thread::sleep_for(std::chrono::milliseconds(10 + 17 * round));
    helper.Kill();
    // Either an old or a new record is acceptable here; only content that cannot be parsed or read
    // fails the test.
    auto cat = ReadRunCategorization(CatPath());
    ASSERT_TRUE(cat.ok()) << errors::TextOf(cat.error());
    auto [src, err] = ReadHostSourceCodePath(SrcPath());
    ASSERT_EQ(err, nullptr) << errors::TextOf(err);
  }
}

}  // namespace
}  // namespace lumetra::run
