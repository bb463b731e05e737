// Recovery of interrupted runs and the run-size backfill over temporary
// run stores, with a second process holding a run's lease.
#include "quarv-engine/recovery/recovery.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <set>
#include <system_error>

#include <nlohmann/json.hpp>

#include "quarv-engine/logging/logx/logx.h"
#include "quarv-engine/run/test_support.h"
#include "quarv-engine/testsupport/logrecorder.h"
#include "quarv-engine/testsupport/linkswap.h"
#include "quarv-engine/testsupport/testsupport.h"
#include "quarv-engine/util/atomicfile.h"
#include "quarv-engine/util/fd/fd.h"
#include "quarv-engine/util/fd/rename.h"

namespace lumetra::recovery {
namespace {

namespace fs = std::filesystem;
using ::testing::StartsWith;
using run::testing::Helper;
using run::testing::ReadFile;

// A context whose logger records every entry it logs.
struct LoggedContext {
  std::shared_ptr<testsupport::LogRecorder> seen = std::make_shared<testsupport::LogRecorder>();
  Context ctx = Context::Background();
  explicit LoggedContext(Context parent = Context::Background()) {
    auto logger = logx::HookAwareLogger(seen);
    ctx = logx::WithLogger(parent, std::shared_ptr<const logging::Logger>(logger));
  }
  std::vector<logging::Entry> With(const std::string& message) {
    return testsupport::LogRecorder::With(seen->All(), message);
  }
  // Entries that name the run.
  std::vector<logging::Entry> About(const run::RunID& id) {
    std::vector<logging::Entry> out;
    for (const auto& e : seen->All()) {
      auto it = e.data.find("runId");
      if (it != e.data.end() && it->second == id.Value) out.push_back(e);
    }
    return out;
  }
};

struct Store {
  run::testing::TempDir dir;
  std::string primary = dir.path() + "/runs";
  std::shared_ptr<run::RunCollection> runs = run::testing::NewCollection(primary);

  // A run with the given result and a component that is still pending.
  run::RunID Make(const std::string& result, bool pending, const std::string& end_time = "") {
    cdf::Metadata md = run::testing::FinishedMetadata();
    md.RunResult = result;
    if (!end_time.empty()) md.EndTime = *util::UTCRFC3339Time::Parse(end_time);
    auto builder = runs->RunBuilder();
    EXPECT_TRUE(builder.ok());
    builder->AddComponent(cdf::ComponentType{cdf::kMetadataComponentName, cdf::kMetadataSchemaVersion},
                          cdf::kMetadataFileName);
    builder->AddComponent(cdf::ComponentType{"file", "1.0"}, "tool/perf/0/done.txt");
    if (pending) {
      builder->AddComponentWithFlags(cdf::ComponentType{"file", "1.0"}, "tool/perf/0/data.bin",
                                     run::ComponentFlags{true, false});
    }
    auto [id, err] = runs->CreateRun(*builder, md);
    EXPECT_EQ(err, nullptr) << errors::TextOf(err);
    return id;
  }
  nlohmann::json Metadata(const run::RunID& id) {
    return nlohmann::json::parse(ReadFile(runs->GetRunPath(id) + "/metadata.json"));
  }
  std::vector<std::string> Pending(const run::RunID& id) {
    std::vector<std::string> out;
    auto m = nlohmann::json::parse(ReadFile(runs->GetRunPath(id) + "/manifest.json"));
    for (const auto& e : m["entries"])
      if (e.value("pending", false)) out.push_back(e["path"]);
    return out;
  }
};

constexpr const char* kZeroTime = "0001-01-01T00:00:00Z";

struct Case {
  std::string title;
  std::string stored;
  bool pending;
  std::string end_time;
  std::string want_result;
  bool repaired;
};

TEST(RecoveryManager, RepairsRunsLeftInProgress) {
  const std::vector<Case> cases = {
      {"in progress", "in_progress", true, "", "failure_incomplete_run", true},
      {"phase 1 complete", "in_progress_phase1_complete", true, "", "failure_incomplete_run_phase1_complete", true},
      {"stored end time is kept", "in_progress", false, "2025-03-07T13:05:09Z", "failure_incomplete_run", true},
      {"finished run untouched, pending entry and all", "success", true, "", "success", false},
      {"failed run untouched", "failure_recipe_stage", false, "", "failure_recipe_stage", false},
  };
  Store s;
  std::vector<run::RunID> ids;
  std::vector<std::string> before;
  for (const auto& c : cases) {
    ids.push_back(s.Make(c.stored, c.pending, c.end_time));
    before.push_back(ReadFile(s.runs->GetRunPath(ids.back()) + "/metadata.json") +
                     ReadFile(s.runs->GetRunPath(ids.back()) + "/manifest.json"));
  }
  LoggedContext lc;
  auto manager = NewRecoveryManager(RecoveryDeps{s.runs});
  ASSERT_EQ(manager->Run(lc.ctx), nullptr);
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.title);
    auto md = s.Metadata(ids[i]);
    EXPECT_EQ(md["run.result"], c.want_result);
    if (!c.repaired) {
      EXPECT_EQ(ReadFile(s.runs->GetRunPath(ids[i]) + "/metadata.json") +
                    ReadFile(s.runs->GetRunPath(ids[i]) + "/manifest.json"),
                before[i]);
      EXPECT_TRUE(lc.About(ids[i]).empty());
      continue;
    }
    EXPECT_THAT(md["run.error"].get<std::string>(), StartsWith("The system interrupted the run before it could complete."));
    if (c.end_time.empty()) {
      EXPECT_NE(md["run.end_time"], kZeroTime);
    } else {
      EXPECT_EQ(md["run.end_time"], c.end_time);
    }
    EXPECT_TRUE(s.Pending(ids[i]).empty());
    auto about = lc.About(ids[i]);
    ASSERT_FALSE(about.empty());
    EXPECT_EQ(about.back().message, "Recovered stale run, marked as failure");
    EXPECT_EQ(about.back().level, logging::Level::Info);
    EXPECT_EQ(testsupport::LogRecorder::With(about, "Removed stale pending manifest entries").size(),
              c.pending ? 1u : 0u);
  }
  // A second pass finds nothing to do.
  LoggedContext again;
  ASSERT_EQ(manager->Run(again.ctx), nullptr);
  EXPECT_TRUE(again.With("Recovered stale run, marked as failure").empty());
}

// In a large store only the runs left in progress are leased and described:
// the lease and the run lock of a run live in its lock directory, which
// neither making a run nor reading its files creates, so after recovery
// the lock directories name exactly the runs it visited.
TEST(RecoveryManager, VisitsOnlyTheRunsLeftInProgress) {
  Store s;
  constexpr int kRuns = 2000;
  const std::map<int, std::string> stale = {
      {0, "in_progress"}, {613, "in_progress_phase1_complete"}, {1402, "in_progress"}, {kRuns - 1, "in_progress"}};
  std::vector<run::RunID> ids;
  std::set<std::string> want_visited;
  for (int i = 0; i < kRuns; ++i) {
    auto it = stale.find(i);
    ids.push_back(s.Make(it == stale.end() ? (i % 7 == 0 ? "failure_recipe_stage" : "success") : it->second,
                         /*pending=*/i % 5 == 0));
    if (it != stale.end()) want_visited.insert(ids.back().Value);
  }
  // In progress, but not a run a listing shows (no manifest): left alone.
  const run::RunID unlisted = s.Make("in_progress", false);
  fs::remove(s.runs->GetRunPath(unlisted) + "/manifest.json");
  want_visited.insert(unlisted.Value);
  const std::string locks = s.dir.path() + "/locks";
  ASSERT_FALSE(fs::exists(locks));
  const std::string finished_before = ReadFile(s.runs->GetRunPath(ids[1]) + "/metadata.json");

  LoggedContext lc;
  ASSERT_EQ(NewRecoveryManager(RecoveryDeps{s.runs})->Run(lc.ctx), nullptr);
  std::set<std::string> visited;
  for (const auto& e : fs::directory_iterator(locks)) visited.insert(e.path().filename().string());
  EXPECT_EQ(visited, want_visited);
  EXPECT_EQ(lc.With("Recovered stale run, marked as failure").size(), stale.size());
  EXPECT_TRUE(lc.About(unlisted).empty());
  EXPECT_EQ(s.Metadata(unlisted)["run.result"], "in_progress");
  for (int i = 0; i < kRuns; ++i) {
    auto it = stale.find(i);
    const auto md = s.Metadata(ids[i]);
    if (it == stale.end()) {
      EXPECT_NE(md["run.result"], "failure_incomplete_run") << i;
      EXPECT_EQ(s.Pending(ids[i]).size(), i % 5 == 0 ? 1u : 0u) << i;
      continue;
    }
    EXPECT_EQ(md["run.result"], RecoveredResult(it->second)) << i;
    EXPECT_TRUE(s.Pending(ids[i]).empty()) << i;
  }
  EXPECT_EQ(ReadFile(s.runs->GetRunPath(ids[1]) + "/metadata.json"), finished_before);
}

TEST(RecoveryManager, RunHeldByAnotherProcessIsLeftAlone) {
  Store s;
  const run::RunID held = s.Make("in_progress", true);
  const run::RunID free = s.Make("in_progress", false);
  Helper helper({"lease", s.primary, held.Value});
  ASSERT_TRUE(helper.WaitReady()) << helper.Output();
  LoggedContext lc;
  ASSERT_EQ(NewRecoveryManager(RecoveryDeps{s.runs})->Run(lc.ctx), nullptr);
  EXPECT_EQ(s.Metadata(held)["run.result"], "in_progress");
  EXPECT_EQ(s.Pending(held), std::vector<std::string>{"tool/perf/0/data.bin"});
  EXPECT_TRUE(lc.About(held).empty());
  EXPECT_EQ(s.Metadata(free)["run.result"], "failure_incomplete_run");
  // Once the holder is gone, the next start repairs it.
  helper.Kill();
  ASSERT_EQ(NewRecoveryManager(RecoveryDeps{s.runs})->Run(lc.ctx), nullptr);
  EXPECT_EQ(s.Metadata(held)["run.result"], "failure_incomplete_run");
}

TEST(RecoveryManager, UnwritableRunIsLoggedAndTheOthersAreRepaired) {
  Store s;
  const run::RunID first = s.Make("in_progress", true);
  const run::RunID broken = s.Make("in_progress", true);
  const run::RunID last = s.Make("in_progress", true);
  const std::string broken_dir = s.runs->GetRunPath(broken) + "/";
  util::testhooks::SetAtomicWriteHook([&](std::string_view step, const std::string& temp) -> Error {
    if (step == "written" && temp.rfind(broken_dir + ".metadata.json.", 0) == 0) return errors::New("disk on fire");
    return nullptr;
  });
  LoggedContext lc;
  Error err = NewRecoveryManager(RecoveryDeps{s.runs})->Run(lc.ctx);
  util::testhooks::SetAtomicWriteHook(nullptr);
  EXPECT_EQ(err, nullptr);
  EXPECT_EQ(s.Metadata(first)["run.result"], "failure_incomplete_run");
  EXPECT_EQ(s.Metadata(last)["run.result"], "failure_incomplete_run");
  EXPECT_EQ(s.Metadata(broken)["run.result"], "in_progress");
  auto about = lc.About(broken);
  ASSERT_FALSE(about.empty());
  EXPECT_EQ(about.back().message, "Could not mark stale run as failed");
  EXPECT_EQ(about.back().level, logging::Level::Error);
  EXPECT_THAT(about.back().data.at("error").get<std::string>(), ::testing::HasSubstr("disk on fire"));
}

TEST(RecoveryManager, ListFailureStopsRecovery) {
  run::testing::TempDir dir;
  std::ofstream(dir.path() + "/runs") << "not a directory";
  auto runs = run::testing::NewCollection(dir.path() + "/runs");
  EXPECT_NE(NewRecoveryManager(RecoveryDeps{runs})->Run(Context::Background()), nullptr);
}

// While the repair runs, a call on a run waits for that run's repair only:
// every run waits until the due runs are known, then only the due ones, and
// a waiting call sees the repaired state.
TEST(RecoveryGate, ACallWaitsForItsOwnRunsRepairOnly) {
  using namespace std::chrono_literals;
  Store s;
  const run::RunID stale = s.Make("in_progress", true);
  const run::RunID finished = s.Make("success", false);
  auto gate = std::make_shared<run::RecoveryGate>();
  s.runs->SetRecoveryGate(gate);
  auto describe = [&](const run::RunID& id) {
    return std::async(std::launch::async, [&s, id] { return s.runs->RunDescription(Context::Background(), id); });
  };

  auto early = describe(finished);
  EXPECT_EQ(early.wait_for(200ms), std::future_status::timeout) << "the due runs are not known yet";
  gate->SetPending({stale});
  ASSERT_EQ(early.wait_for(60s), std::future_status::ready);
  EXPECT_TRUE(early.get().ok());

  auto waiting = describe(stale);
  EXPECT_EQ(waiting.wait_for(200ms), std::future_status::timeout) << "the run is not repaired yet";
  auto other = describe(finished);
  ASSERT_EQ(other.wait_for(60s), std::future_status::ready) << "a run that is not due does not wait";
  EXPECT_TRUE(other.get().ok());

  // The repair's own calls do not wait for it.
  ASSERT_EQ(NewRecoveryManager(RecoveryDeps{s.runs, gate})->Run(Context::Background()), nullptr);
  ASSERT_EQ(waiting.wait_for(60s), std::future_status::ready);
  auto seen = waiting.get();
  ASSERT_TRUE(seen.ok()) << errors::TextOf(seen.error());
  EXPECT_EQ(seen->RunResult, "failure_incomplete_run");
  EXPECT_TRUE(gate->Finished());
}

TEST(RecoveryGate, AWaitEndsWithTheCallersContext) {
  using namespace std::chrono_literals;
  Store s;
  const run::RunID id = s.Make("success", false);
  auto gate = std::make_shared<run::RecoveryGate>();  // never told which runs are due
  s.runs->SetRecoveryGate(gate);
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  auto call = std::async(std::launch::async, [&s, id, ctx = ctx] { return s.runs->RunDescription(ctx, id); });
  EXPECT_EQ(call.wait_for(100ms), std::future_status::timeout);
  cancel();
  ASSERT_EQ(call.wait_for(60s), std::future_status::ready);
  EXPECT_FALSE(call.get().ok());
}

// A repair that cannot list the runs still lets every call through.
TEST(RecoveryGate, AFailedListingFinishesTheGate) {
  run::testing::TempDir dir;
  std::ofstream(dir.path() + "/runs") << "not a directory";
  auto runs = run::testing::NewCollection(dir.path() + "/runs");
  auto gate = std::make_shared<run::RecoveryGate>();
  EXPECT_NE(NewRecoveryManager(RecoveryDeps{runs, gate})->Run(Context::Background()), nullptr);
  EXPECT_TRUE(gate->Finished());
}

TEST(RemoveTransferLeftovers, RemovesOnlyTheReceiversTemporaryFiles) {
  run::testing::TempDir dir;
  const std::string run = dir.path() + "/run";
  for (const char* f : {"tool/perf/0/.tmp-a1B2c3", "tool/perf/0/data.bin", ".tmp-Zz9xY8", "tool/.tmp-short",
                        "tool/.tmp-toolong1", "tmp-abcdef", "log.json"}) {
    run::testing::WriteFile(run + "/" + f, "x");
  }
  fs::create_directories(run + "/tool/.tmp-dirdir");
  // A link named like a leftover is left alone, and so is what it points to.
  run::testing::WriteFile(dir.path() + "/outside.txt", "keep");
  fs::create_symlink(dir.path() + "/outside.txt", run + "/tool/.tmp-linkln");
  // The shared temporary names: a killed receiver's file goes, that of a
  // receiver still running stays, and so does a link of a killed one's name.
  const pid_t dead = ::fork();
  ASSERT_GE(dead, 0);
  if (dead == 0) ::_exit(0);
  int status = 0;
  ASSERT_EQ(::waitpid(dead, &status, 0), dead);
  const std::string killed = "tool/perf/0/" + util::TempNameFor("data.bin", dead, 5);
  const std::string running = "tool/perf/0/" + util::TempNameFor("data.bin", ::getpid(), 6);
  run::testing::WriteFile(run + "/" + killed, "half");
  run::testing::WriteFile(run + "/" + running, "being written");
  const std::string killed_link = "tool/" + util::TempNameFor("x.json", dead, 7);
  fs::create_symlink(dir.path() + "/outside.txt", run + "/" + killed_link);
  auto [removed, err] = RemoveTransferLeftovers(run);
  EXPECT_EQ(err, nullptr);
  EXPECT_EQ(removed, 3);
  EXPECT_FALSE(fs::exists(run + "/" + killed));
  EXPECT_TRUE(fs::exists(run + "/" + running));
  EXPECT_TRUE(fs::is_symlink(run + "/" + killed_link));
  EXPECT_FALSE(fs::exists(run + "/tool/perf/0/.tmp-a1B2c3"));
  EXPECT_FALSE(fs::exists(run + "/.tmp-Zz9xY8"));
  for (const char* f : {"tool/perf/0/data.bin", "tool/.tmp-short", "tool/.tmp-toolong1", "tmp-abcdef", "log.json",
                        "tool/.tmp-dirdir"}) {
    EXPECT_TRUE(fs::exists(run + "/" + f)) << f;
  }
  EXPECT_TRUE(fs::is_symlink(run + "/tool/.tmp-linkln"));
  EXPECT_EQ(ReadFile(dir.path() + "/outside.txt"), "keep");
}

// A folder of the run that cannot be listed ends the scan with its error.
// The scan runs as an unprivileged user, for whom a folder without
// permissions cannot be opened even when the tests run as root.
TEST(RemoveTransferLeftovers, ReportsAFolderThatCannotBeListed) {
  run::testing::TempDir dir;
  const std::string run = dir.path() + "/run";
  run::testing::WriteFile(run + "/.tmp-a1B2c3", "x");
  fs::create_directories(run + "/locked/inner");
  fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
  if (::geteuid() == 0) {
    for (const auto& p : {run, run + "/.tmp-a1B2c3", run + "/locked", run + "/locked/inner"}) {
      ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0) << p;
    }
  }
  fs::permissions(run + "/locked", fs::perms::none);
  struct Unlock {
    std::string path;
    ~Unlock() { fs::permissions(path, fs::perms::owner_all); }
  } unlock{run + "/locked"};
  const std::string expected = "list " + run + ": " + std::generic_category().message(EACCES);
  EXPECT_TRUE(testsupport::RunUnprivileged([&] {
    auto [removed, err] = RemoveTransferLeftovers(run);
    return err != nullptr && err->Text() == expected && removed <= 1;
  })) << "expected the error \"" << expected << "\"";
}

// The scan walks the run by descriptors: a folder of the run the run's
// owner keeps exchanging with a link to a folder only root may write
// leaves that folder's leftovers-like files as they are, whether the link
// is there when the scan starts or swapped in while it walks.
TEST(RemoveTransferLeftovers, FollowsNoLinkSwappedInForAFolder) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root scanning another user's run";
  constexpr uid_t kUser = 65534;
  run::testing::TempDir dir;
  fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
  const std::string root_only = dir.path() + "/root-only";
  const pid_t dead = ::fork();
  ASSERT_GE(dead, 0);
  if (dead == 0) ::_exit(0);
  int status = 0;
  ASSERT_EQ(::waitpid(dead, &status, 0), dead);
  const std::string dead_temp = util::TempNameFor("data.bin", dead, 5);
  // The same names in the run's folder (the user's, made again before each
  // scan) and in root's.
  const std::vector<std::string> names = {".tmp-a1B2c3", "perf/" + dead_temp};
  for (const auto& f : names) run::testing::WriteFile(root_only + "/" + f, "root's");
  fs::permissions(root_only, fs::perms::owner_all);
  const std::string run = dir.path() + "/run";
  fs::create_directories(run + "/tool/perf");
  fs::create_directory_symlink(root_only, run + "/tool-link");
  for (const auto& p : {run, run + "/tool", run + "/tool/perf"}) {
    ASSERT_EQ(::chown(p.c_str(), kUser, kUser), 0) << p;
  }
  ASSERT_EQ(::lchown((run + "/tool-link").c_str(), kUser, kUser), 0);
  const util::UniqueFd tool(::open((run + "/tool").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(tool);
  {
    testsupport::LinkSwapper swapper(run + "/tool", run + "/tool-link", kUser, kUser);
    ASSERT_TRUE(swapper.Swapped(1)) << "the second user cannot exchange the names";
    for (int i = 0; i < 2000; ++i) {
      // Whatever name the run's folder has now, its leftovers are there again.
      for (const auto& f : names) {
        const util::UniqueFd made(::openat(tool.get(), f.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644));
      }
      (void)RemoveTransferLeftovers(run);
    }
  }
  for (const auto& f : names) EXPECT_TRUE(fs::exists(root_only + "/" + f)) << f << " was removed through the link";
}

TEST(RecoveryManager, RecoveredRunLosesTransferLeftovers) {
  Store s;
  const run::RunID id = s.Make("in_progress", true);
  const std::string dir = s.runs->GetRunPath(id);
  run::testing::WriteFile(dir + "/tool/perf/0/.tmp-Qw3rTy", std::string(4096, 'd'));
  const run::RunID done = s.Make("success", false);
  run::testing::WriteFile(s.runs->GetRunPath(done) + "/tool/perf/0/.tmp-Qw3rTy", "kept");
  ASSERT_EQ(NewRecoveryManager(RecoveryDeps{s.runs})->Run(Context::Background()), nullptr);
  EXPECT_FALSE(fs::exists(dir + "/tool/perf/0/.tmp-Qw3rTy"));
  EXPECT_TRUE(fs::exists(s.runs->GetRunPath(done) + "/tool/perf/0/.tmp-Qw3rTy"));
}

TEST(BackfillRunSizes, RecordsSizesOfFinishedRunsAndReports) {
  Store s;
  const run::RunID a = s.Make("success", false);
  const run::RunID b = s.Make("failure_connect_ssh", false);
  const run::RunID running = s.Make("in_progress", false);
  LoggedContext lc;
  RecoveryManager m(RecoveryDeps{s.runs});
  m.backfillRunSizes(lc.ctx);
  EXPECT_TRUE(s.Metadata(a).contains("run.size_bytes"));
  EXPECT_TRUE(s.Metadata(b).contains("run.size_bytes"));
  EXPECT_FALSE(s.Metadata(running).contains("run.size_bytes"));
  auto done = lc.With("Run size reconciliation complete");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].data.at("runCount"), 3);
  EXPECT_EQ(done[0].data.at("numRunsUpdated"), 2);
  // Sizes already right are not rewritten.
  LoggedContext again;
  m.backfillRunSizes(again.ctx);
  EXPECT_EQ(again.With("Run size reconciliation complete")[0].data.at("numRunsUpdated"), 0);
}

TEST(BackfillRunSizes, EndedContextStopsBeforeTheNextRun) {
  Store s;
  std::vector<run::RunID> ids;
  for (int i = 0; i < 3; ++i) ids.push_back(s.Make("success", false));
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  LoggedContext lc(ctx);
  // The context ends while the first run's size is being written.
  util::testhooks::SetAtomicWriteHook([cancel = cancel](std::string_view step, const std::string& temp) -> Error {
    if (step == "written" && temp.find("/.metadata.json.") != std::string::npos) cancel();
    return nullptr;
  });
  RecoveryManager m(RecoveryDeps{s.runs});
  m.StartRunSizeBackfill(lc.ctx);
  ASSERT_TRUE(ctx.WaitFor(std::chrono::seconds(60)));
  // Give the backfill time to end; the sizes tell how far it got.
  for (int i = 0; i < 200 && !lc.seen->WaitFor("Run size reconciliation complete", std::chrono::milliseconds(10));
       ++i) {
  }
  util::testhooks::SetAtomicWriteHook(nullptr);
  int sized = 0;
  for (const auto& id : ids) sized += s.Metadata(id).contains("run.size_bytes");
  EXPECT_EQ(sized, 1);
  EXPECT_TRUE(lc.With("Run size reconciliation complete").empty());
}

}  // namespace
}  // namespace lumetra::recovery
