/*
 * Exercises the metadata updates against real run directories below a temporary directory, and the
 * size arithmetic on its own from a table. Most tests create a run, call one update and then read
 * the metadata back or walk the run again to compare. Write failures are injected through a hook
 * in the atomic file writer, which has to be cleared before a run can be created normally. The
 * last test starts several threads per run to show that the run lock keeps every field update.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <limits>
#include <thread>

#include "quarv-engine/run/collection.h"
#include "quarv-engine/run/test_support.h"
#include "quarv-engine/util/atomicfile.h"

namespace lumetra::run {
namespace {

using testing::CodeOf;
using testing::MakeRun;
using testing::MetaOf;
using testing::NewCollection;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

// Calls the static function directly, so sizes near the 64-bit limit can be tried without any
// files.
TEST(AdjustSizeForMetadata, Table) {
  // `stored` is the number already in the metadata, `walked` the size found with it in place.
  // Stored 9 and walked 99 gain one digit and reach 100, which needs another, hence 101. Stored
  // 1000 and walked 5 lose three digits, giving 2. The 11-digit stored value would take 10 bytes
  // from a size of 5 and fails; kMax has 20 digits against one stored, so adding 19 overflows.
  struct Case {
    std::optional<uint64_t> stored;
    uint64_t walked;
    std::optional<uint64_t> want;  // nullopt: fails
    std::string cause;
  } cases[] = {
      {std::nullopt, 999, 1021, ""},
      {95, 100, 101, ""},
      {1000, 998, 997, ""},
      {9, 99, 101, ""},
      {12, 57, 57, ""},
      {std::nullopt, 0, 20, ""},    // the entry "run.size_bytes":20, is 20 bytes
      {std::nullopt, 80, 101, ""},  // 80 + 20 crosses into three digits
      {5, 1000, 1003, ""},
      {1000, 5, 2, ""},
      {10000000000ULL, 5, std::nullopt, "updated run size less than 0"},
      {5, kMax, std::nullopt, "updated run size too large: 19"},
  };
  for (const auto& c : cases) {
    cdf::Metadata md;
    md.SizeBytes = c.stored;
    auto got = RunCollection::adjustSizeForMetadata(c.walked, md);
    if (c.want) {
      ASSERT_TRUE(got.ok()) << c.walked << ": " << errors::TextOf(got.error());
      EXPECT_EQ(*got, *c.want) << "stored " << (c.stored ? std::to_string(*c.stored) : "none") << " walked "
                               << c.walked;
    } else {
      ASSERT_FALSE(got.ok()) << c.walked;
      EXPECT_EQ(CodeOf(got.error()), "common.UNKNOWN_ERROR");
      // The full text is compared because it includes the number of bytes that could not be added.
      EXPECT_EQ(got.error()->Text(), "common.UNKNOWN_ERROR: " + c.cause);
    }
  }
}

class MetadataUpdateTest : public ::testing::Test {
 protected:
  // The hook is not tied to a test object, so one left set by a test that an ASSERT ended early
  // would fail the writes of the next.
  void TearDown() override { util::testhooks::SetAtomicWriteHook(nullptr); }
  // Reads without taking the run lock, so it is called only while no other thread updates the run.
  // A failed read is recorded and yields empty metadata, which lets the test go on.
  cdf::Metadata Read(const RunID& id) {
    auto md = c_->readMetadata(id);
    EXPECT_TRUE(md.ok());
    return md.ok() ? *md : cdf::Metadata{};
  }
  // Calls the Locked function without a lock, which suffices here as nothing else touches the run
  // meanwhile.
  uint64_t Walk(const RunID& id) {
    auto size = c_->calculateRunSizeLocked(Context::Background(), id);
    EXPECT_TRUE(size.ok()) << errors::TextOf(size.error());
    return size.ok() ? *size : 0;
  }
  // The order of these members matters: the path is built from the directory and the collection
  // from the path.
  TempDir dir_;
  std::string primary_ = dir_.Join("data/runs");
  std::shared_ptr<RunCollection> c_ = NewCollection(primary_);
  const Context bg_ = Context::Background();
};

// After recording, the stored value equals the walked size of the run with
// that value in place, across the digit boundaries of the number itself.
TEST_F(MetadataUpdateTest, RecordedSizeIsSelfConsistent) {
  // The targets lie around 1000 and 10000, where storing the size can add a digit to it. A run
  // without a stored size that is padded to 979 bytes gains 18 + 3, reaches 1000 and so must be
  // recorded as 1001.
  for (uint64_t target : {970ull, 985ull, 995ull, 1000ull, 1005ull, 9985ull, 9995ull, 10000ull, 99990ull}) {
    for (uint64_t offset = 0; offset < 24; offset += 3) {
      RunID id = MakeRun(*c_);
      uint64_t base = Walk(id);
      uint64_t want = target + offset;
      // A run that is already larger than the target is left unpadded and tested at its own size.
      if (want > base) WriteFile(c_->GetRunPath(id) + "/pad.bin", std::string(want - base, 'p'));
      auto [written, err] = c_->PersistRunSize(bg_, id);
      ASSERT_EQ(err, nullptr) << errors::TextOf(err);
      EXPECT_TRUE(written);
      ASSERT_TRUE(Read(id).SizeBytes.has_value());
      EXPECT_EQ(*Read(id).SizeBytes, Walk(id)) << "target " << want;
      // The stored value now equals the walked size, so a second call must find nothing to write.
      auto [again, err2] = c_->PersistRunSize(bg_, id);
      EXPECT_EQ(err2, nullptr);
      EXPECT_FALSE(again);
      // Growing the run across a digit boundary of the stored value.
      WriteFile(c_->GetRunPath(id) + "/more.bin", std::string(9000, 'm'));
      std::tie(again, err2) = c_->PersistRunSize(bg_, id);
      EXPECT_TRUE(again);
      EXPECT_EQ(*Read(id).SizeBytes, Walk(id));
    }
  }
}

// Covers both results that count as executing. The file is compared byte for byte, so even a
// rewrite that only changed its layout would be noticed.
TEST_F(MetadataUpdateTest, ExecutingRunSizeIsNotRecorded) {
  for (const char* result : {kRunResultInProgress, kRunResultInProgressPhase1Complete}) {
    cdf::Metadata md = testing::FinishedMetadata();
    md.RunResult = result;
    RunID id = MakeRun(*c_, md);
    const std::string before = ReadFile(c_->getMetadataPath(id));
    auto [written, err] = c_->PersistRunSize(bg_, id);
    EXPECT_FALSE(written);
    EXPECT_EQ(err, nullptr);
    EXPECT_EQ(ReadFile(c_->getMetadataPath(id)), before);
  }
}

TEST_F(MetadataUpdateTest, SizeSkipsOnlyTopLevelRender) {
  RunID id = MakeRun(*c_);
  uint64_t base = Walk(id);
  const std::string run = c_->GetRunPath(id);
  // Everything below the run's own render directory is left out, however deep it lies.
  WriteFile(run + "/render/r1/out.bin", std::string(5000, 'r'));
  EXPECT_EQ(Walk(id), base);
  // A directory of the same name further down is counted. The sum grows by exactly 300 because the
  // new directories add nothing themselves.
  WriteFile(run + "/a/render/counted.bin", std::string(300, 'a'));
  EXPECT_EQ(Walk(id), base + 300);
  // The link's target need not exist: the link is not followed and adds its own size as lstat
  // reports it.
  std::filesystem::create_symlink("/etc/hostname-does-not-matter-its-own-size-counts", run + "/link");
  struct stat st {};
  ASSERT_EQ(::lstat((run + "/link").c_str(), &st), 0);
  EXPECT_EQ(Walk(id), base + 300 + static_cast<uint64_t>(st.st_size));

  // The context is cancelled before the walk starts, so its first check fails and the error comes
  // back wrapped with the run ID.
  auto [ctx, cancel] = Context::WithCancel(bg_);
  cancel();
  auto size = c_->calculateRunSizeLocked(ctx, id);
  ASSERT_FALSE(size.ok());
  EXPECT_EQ(CodeOf(size.error()), "common.UNKNOWN_ERROR");
  EXPECT_NE(size.error()->Text().find("failed to calculate size of run " + id.Value + ": context canceled"),
            std::string::npos)
      << size.error()->Text();
}

TEST_F(MetadataUpdateTest, UpdateRunResult) {
  RunID id = MakeRun(*c_);
  ASSERT_EQ(c_->UpdateRunResult(bg_, id, "failure", errors::New("plain failure")), nullptr);
  EXPECT_EQ(Read(id).RunResult, "failure");
  EXPECT_EQ(Read(id).RunError, "plain failure");

  // Passing no error changes the result but must leave the earlier error text in place.
  ASSERT_EQ(c_->UpdateRunResult(bg_, id, "failure_incomplete_run", nullptr), nullptr);
  EXPECT_EQ(Read(id).RunResult, "failure_incomplete_run");
  EXPECT_EQ(Read(id).RunError, "plain failure");

  // The message is wrapped once more so that its entry text and the text of the chain differ; the
  // entry's text is the one expected in the metadata.
  Error catalogue =
      errors::Wrap("while running", message::WithMetadata(message::New("engine.run.BUSY"), {{"runID", "r1"}}));
  ASSERT_EQ(c_->UpdateRunResult(bg_, id, "failure", catalogue), nullptr);
  auto [entry, lookup_err] = message::LookupMessage(catalogue);
  ASSERT_EQ(lookup_err, nullptr);
  EXPECT_EQ(Read(id).RunError, entry.Text());
  EXPECT_NE(Read(id).RunError.find("Another operation is using run `r1`"), std::string::npos);
  EXPECT_NE(Read(id).RunError, catalogue->Text());
}

TEST_F(MetadataUpdateTest, SetRunEndTimeKeepsTheFirst) {
  RunID id = MakeRun(*c_);
  ASSERT_TRUE(Read(id).EndTime.IsZero());
  auto before = std::chrono::system_clock::now();
  ASSERT_EQ(c_->SetRunEndTime(bg_, id), nullptr);
  util::UTCRFC3339Time first = Read(id).EndTime;
  EXPECT_FALSE(first.IsZero());
  // The start is rounded down to a whole second as well, otherwise an end time within the same
  // second would seem to lie before it.
  EXPECT_GE(first.WholeSeconds(), std::chrono::floor<std::chrono::seconds>(before));
  // Waits for more than a second so that a replaced end time would differ even when compared in
  // whole seconds.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  ASSERT_EQ(c_->SetRunEndTime(bg_, id), nullptr);
  EXPECT_EQ(Read(id).EndTime, first);
}

// The cases cover a filled directory, another workload type, an empty argument and a type that
// differs only in case, which is not treated as "Launch".
TEST_F(MetadataUpdateTest, UpdateWorkingDirOnlyFillsAnEmptyLaunchDirectory) {
  struct Case {
    std::string type, existing, given, want;
  } cases[] = {
      {"Launch", "", "/work", "/work"}, {"Attach", "", "/work", ""}, {"Launch", "/old", "/work", "/old"},
      {"Launch", "", "", ""},           {"launch", "", "/work", ""},
  };
  for (const auto& cs : cases) {
    cdf::Metadata md = testing::FinishedMetadata();
    md.WorkloadType = cs.type;
    md.WorkingDir = cs.existing;
    RunID id = MakeRun(*c_, md);
    const std::string before = ReadFile(c_->getMetadataPath(id));
    ASSERT_EQ(c_->UpdateWorkingDir(bg_, id, cs.given), nullptr);
    EXPECT_EQ(Read(id).WorkingDir, cs.want) << cs.type << " " << cs.existing << " " << cs.given;
    // Where the directory stays as it was, the file must not have been altered either.
    if (cs.want == cs.existing) {
      EXPECT_EQ(ReadFile(c_->getMetadataPath(id)), before);
    }
  }
}

TEST_F(MetadataUpdateTest, RenameRecordsSizeAgain) {
  RunID id = MakeRun(*c_);
  // An empty name is accepted and stored. The size is recorded in the same call, so it already
  // matches a fresh walk.
  ASSERT_EQ(c_->RenameRun(bg_, id, ""), nullptr);
  cdf::Metadata md = Read(id);
  EXPECT_EQ(md.Name, "");
  ASSERT_TRUE(md.SizeBytes.has_value());
  EXPECT_EQ(*md.SizeBytes, Walk(id));
  // The longer name lengthens the metadata file, so the size stored by the first rename no longer
  // fits and has to be recorded anew.
  ASSERT_EQ(c_->RenameRun(bg_, id, "  a much longer name, not trimmed  "), nullptr);
  EXPECT_EQ(Read(id).Name, "  a much longer name, not trimmed  ");
  EXPECT_EQ(*Read(id).SizeBytes, Walk(id));
}

TEST_F(MetadataUpdateTest, MissingRunAndUnreadableMetadata) {
  RunID missing{"0123456789ab"};
  EXPECT_EQ(CodeOf(c_->RenameRun(bg_, missing, "x")), "engine.run.DOES_NOT_EXIST");
  EXPECT_EQ(CodeOf(c_->UpdateRunResult(bg_, missing, "x", nullptr)), "engine.run.DOES_NOT_EXIST");
  EXPECT_EQ(CodeOf(c_->PersistRunSize(bg_, missing).second), "engine.run.DOES_NOT_EXIST");

  RunID id = MakeRun(*c_);
  // The metadata exists but cannot be decoded, so each update fails while reading, before its
  // change is applied, and the broken file stays untouched.
  WriteFile(c_->getMetadataPath(id), "{truncated");
  for (Error err : {c_->SetRunEndTime(bg_, id), c_->UpdateWorkingDir(bg_, id, "/x"), c_->RenameRun(bg_, id, "n"),
                    c_->PersistRunSize(bg_, id).second}) {
    EXPECT_EQ(CodeOf(err), "engine.run.READ_METADATA");
    EXPECT_EQ(MetaOf(err, "path"), c_->getMetadataPath(id));
  }
  EXPECT_EQ(ReadFile(c_->getMetadataPath(id)), "{truncated");
}

TEST_F(MetadataUpdateTest, WriteFailuresLeaveTheFileWhole) {
  RunID id = MakeRun(*c_);
  const std::string before = ReadFile(c_->getMetadataPath(id));
  // Makes the writer fail at its "written" step, while other steps go through.
  util::testhooks::SetAtomicWriteHook([](std::string_view step, const std::string&) -> Error {
    return step == "written" ? errors::New("device full") : nullptr;
  });
  // UpdateRunResult and SetRunEndTime return the write error as it is; the calls below wrap it in
  // a message that carries the run and the path.
  Error raw = c_->UpdateRunResult(bg_, id, "failure", nullptr);
  ASSERT_NE(raw, nullptr);
  EXPECT_EQ(raw->Text(), "device full");
  EXPECT_EQ(c_->SetRunEndTime(bg_, id)->Text(), "device full");
  for (Error err : {c_->RenameRun(bg_, id, "x"), c_->PersistRunSize(bg_, id).second}) {
    EXPECT_EQ(CodeOf(err), "engine.run.UPDATE_METADATA");
    EXPECT_EQ(MetaOf(err, "runID"), id.Value);
    EXPECT_EQ(MetaOf(err, "path"), c_->getMetadataPath(id));
  }
  cdf::Metadata md = testing::FinishedMetadata();
  md.WorkingDir = "";
  // The hook is lifted while the second run is created, since that has to write metadata too, and
  // is then set again. The working directory is empty so that UpdateWorkingDir gets as far as
  // writing.
  util::testhooks::SetAtomicWriteHook(nullptr);
  RunID launch = MakeRun(*c_, md);
  util::testhooks::SetAtomicWriteHook([](std::string_view step, const std::string&) -> Error {
    return step == "written" ? errors::New("device full") : nullptr;
  });
  EXPECT_EQ(CodeOf(c_->UpdateWorkingDir(bg_, launch, "/w")), "engine.run.UPDATE_METADATA");
  util::testhooks::SetAtomicWriteHook(nullptr);
  EXPECT_EQ(ReadFile(c_->getMetadataPath(id)), before);
  // A failed write must also leave no temporary file behind in the run directory.
  for (const auto& e : std::filesystem::directory_iterator(c_->GetRunPath(id))) {
    EXPECT_EQ(e.path().filename().string().find(".metadata.json."), std::string::npos) << e.path();
  }
}

// Updates of different fields from many threads at once: none is lost.
TEST_F(MetadataUpdateTest, ConcurrentFieldUpdatesAreSerialised) {
  // The runs start as in progress, so the success written by one of the threads is a visible
  // change. A rename that comes before it skips the size step.
  cdf::Metadata md = testing::FinishedMetadata();
  md.RunResult = kRunResultInProgress;
  std::vector<RunID> ids;
  for (int i = 0; i < 4; ++i) ids.push_back(MakeRun(*c_, md));
  std::vector<std::thread> threads;
  for (const auto& id : ids) {
    // `id` is captured by value because the loop variable is gone before the thread may run; the
    // fixture's members are reached by reference and outlive the join.
    threads.emplace_back([&, id] { EXPECT_EQ(c_->UpdateWorkingDir(bg_, id, "/w"), nullptr); });
    threads.emplace_back([&, id] { EXPECT_EQ(c_->SetRunEndTime(bg_, id), nullptr); });
    threads.emplace_back([&, id] { EXPECT_EQ(c_->UpdateRunResult(bg_, id, "success", errors::New("e")), nullptr); });
    threads.emplace_back([&, id] { EXPECT_EQ(c_->RenameRun(bg_, id, "renamed"), nullptr); });
  }
  // All threads must finish before the metadata is read, since Read takes no lock. An update
  // working from a stale copy would show up as a field back at its old value.
  for (auto& t : threads) t.join();
  for (const auto& id : ids) {
    cdf::Metadata got = Read(id);
    EXPECT_EQ(got.WorkingDir, "/w");
    EXPECT_FALSE(got.EndTime.IsZero());
    EXPECT_EQ(got.RunResult, "success");
    EXPECT_EQ(got.RunError, "e");
    EXPECT_EQ(got.Name, "renamed");
  }
}

}  // namespace
}  // namespace lumetra::run
