/*
 * Drives a TransferManager end to end against a test agent that serves files from a local target
 * folder, then compares what reached the run folder, the manifest, the agent's list of asked paths
 * and the log with what the request promised. A typical test writes target files, starts
 * listening, queues requests, flushes, and looks at the results only after the flush has returned,
 * because transfers run on other threads until then. Order matters: requests and flushes made
 * before listening or after the end are errors, and some tests provoke exactly that. The collector
 * tests publish components through the same rig, and the closing part samples /proc to show that
 * the thread count stays bounded however many requests are queued.
 */
#include "quarv-engine/recipe/transfer/transfermanager.h"

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <future>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "quarv-engine/message/message.h"
#include "quarv-engine/recipe/transfer/collectors.h"
#include "quarv-engine/recipe/transfer/transfer_testsupport.h"
#include "quarv-engine/run/collection.h"
#include "quarv-engine/run/relpath.h"
#include "quarv-engine/target/target.h"
#include "quarv-engine/testsupport/logrecorder.h"
#include "quarv-engine/testsupport/testsupport.h"

namespace lumetra::recipe {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ListingAgent;
using testing::ManifestEntries;
using testing::RandomBytes;
using testing::ReadFile;
using testing::WriteFile;
using testing::Rig;
using testing::Immediate;
using testing::Compressed;
using testing::Background;
using testing::Meta;
using testing::Code;
using testing::kData;
using testing::kLogText;
using testing::kLogJSON;

// Decompresses with the zstd command line tool, which must be on the PATH, into a neighbour file
// that is deleted after reading. The path stands between single quotes in the shell command, so it
// must not contain one itself.
std::string Unzstd(const fs::path& p) {
  const std::string out = p.string() + ".plain";
  int rc = std::system(("zstd -q -d -f -o '" + out + "' '" + p.string() + "'").c_str());
  EXPECT_EQ(rc, 0);
  std::string data = ReadFile(out);
  fs::remove(out);
  return data;
}

// Covers both ways of starting in one flush: the wildcard request is fetched as soon as it is
// queued, the compressed one waits for the flush.
TEST(TransferManager, FilesArriveWholeCompressedAndByWildcard) {
  Rig rig;
  const std::string big = RandomBytes(24 << 20, 1), small = RandomBytes(300 << 10, 2), text = RandomBytes(5 << 20, 3);
  WriteFile(rig.target / "out/a.bin", big);
  WriteFile(rig.target / "out/b.bin", small);
  WriteFile(rig.target / "out/skip.txt", "not matched");
  WriteFile(rig.target / "single.dat", text);
  rig.Listen();
  ASSERT_EQ(rig.Queue(rig.Remote("out/*.bin"), "tool/perf/0/out/*.bin", kData, Immediate()), nullptr);
  ASSERT_EQ(rig.Queue(rig.Remote("single.dat"), "tool/perf/0/single.dat", kData, Compressed()), nullptr);
  EXPECT_EQ(rig.manager->FlushTransfers(true), nullptr);
  EXPECT_EQ(ReadFile(rig.runDir / "tool/perf/0/out/a.bin"), big);
  EXPECT_EQ(ReadFile(rig.runDir / "tool/perf/0/out/b.bin"), small);
  EXPECT_FALSE(fs::exists(rig.runDir / "tool/perf/0/out/skip.txt"));
  // Only the compressed form is kept on disk, with .zst added to the name, while the manifest
  // entry keeps the name without the suffix and says compressed. Readers of the manifest have to
  // combine the two.
  EXPECT_FALSE(fs::exists(rig.runDir / "tool/perf/0/single.dat"));
  EXPECT_EQ(Unzstd(rig.runDir / "tool/perf/0/single.dat.zst"), text);
  auto m = rig.Manifest();
  // Asserted first because operator[] on the map would silently create a missing entry, and the
  // checks below would then look at an empty one.
  ASSERT_TRUE(m.count("tool/perf/0/single.dat"));
  EXPECT_EQ(m["tool/perf/0/single.dat"].value("compressed", false), true);
  EXPECT_EQ(m["tool/perf/0/single.dat"].value("pending", false), false);
  // The whole wildcard request has a single entry, keyed by its pattern and not by a.bin or b.bin.
  ASSERT_TRUE(m.count("tool/perf/0/out/*.bin"));
  EXPECT_EQ(m["tool/perf/0/out/*.bin"].value("pending", false), false);
  // No temporary file is left anywhere in the run.
  for (const auto& e : fs::recursive_directory_iterator(rig.runDir))
    EXPECT_EQ(e.path().filename().string().rfind(".tmp-", 0), std::string::npos) << e.path();
  // The log: listening first, the flush of one deferred request, the end last;
  // every line of the manager carries its prefix.
  auto lines = rig.LogLines();
  // front() and back() on an empty vector are undefined, so the test has to stop here if nothing
  // was logged.
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front(), "[TransferManager] Listening for transfer requests");
  EXPECT_EQ(lines.back(), "[TransferManager] Listening complete");
  // The count is 1 although two requests were queued: the immediate one was already started and is
  // not part of the flush.
  EXPECT_NE(std::find(lines.begin(), lines.end(), "[TransferManager] Flushing 1 deferred transfers"), lines.end());
  for (const auto& l : lines) EXPECT_EQ(l.rfind("[TransferManager] ", 0), 0u) << l;
  // The required stage reported the byte total of its three files.
  EXPECT_EQ(rig.notifier->maxSeen["Retrieving recipe artifacts (required)"],
            static_cast<int64_t>(big.size() + small.size() + text.size()));
}

// Finding nothing is an error only when one concrete non-log file was expected. A wildcard copied
// to a wildcard may match nothing, and log components may be missing. In all cases the pending
// entry must go, or the manifest would announce a file that never comes.
TEST(TransferManager, RequestsThatFindNothingLoseTheirEntry) {
  struct Case {
    std::string name;
    std::string remote;  // relative to the target
    std::string local;   // manifest-relative
    cdf::ComponentType type;
    std::vector<std::string> exclude;
    std::string wantError;  // "" = no error recorded
  } cases[] = {
      {"wildcard into wildcard without matches", "none/*.bin", "o1/*.bin", kData, {}, ""},
      {"missing concrete file", "gone.bin", "o2/gone.bin", kData, {},
       "file does not exist on target: \"stat {T}/gone.bin: no such file or directory\""},
      {"missing log-text", "gone.log", "o3/gone.log", kLogText, {}, ""},
      {"missing log-json", "gone.json", "o4/gone.json", kLogJSON, {}, ""},
      {"only directories", "dirs/*", "o5/*", kData, {}, ""},
      {"only excluded files", "ex/*.bin", "o6/*.bin", kData, {"**/*.bin"}, ""},
      {"wildcard without matches into a concrete path", "none/*.bin", "o7/one.bin", kData, {},
       "file does not exist on target: \"file does not exist\""},
  };
  // A fresh rig per case is needed because a manager ends with its flush and the result of one
  // case must not colour the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    fs::create_directories(rig.target / "dirs/d1");
    fs::create_directories(rig.target / "dirs/d2");
    // Matches both the request pattern and the exclude pattern of its case, which leaves an empty
    // list after filtering.
    WriteFile(rig.target / "ex/a.bin", "x");
    rig.Listen();
    ASSERT_EQ(rig.Queue(rig.Remote(c.remote), c.local, c.type, Immediate(c.exclude)),
              nullptr);
    Error result = rig.manager->FlushTransfers(true);
    if (c.wantError.empty()) {
      EXPECT_EQ(result, nullptr) << errors::TextOf(result);
    } else {
      ASSERT_NE(result, nullptr);
      EXPECT_EQ(Code(result), kRetrieveFileKey);
      std::string want = c.wantError;
      // The temporary target folder is known only at run time, so the three characters {T} are
      // replaced here: "{T}/gone.bin" becomes the target folder followed by /gone.bin. The last
      // case has no placeholder and is compared as it stands.
      if (auto at = want.find("{T}"); at != std::string::npos) want.replace(at, 3, rig.target.string());
      EXPECT_EQ(Meta(result, "error"), want);
      EXPECT_EQ(Meta(result, "filePath"), c.remote.find('*') != std::string::npos ? "" : rig.Remote(c.remote));
    }
    EXPECT_EQ(rig.Manifest().count(c.local), 0u);
  }
}

// The callback is what lets a run be reported complete early, so it has to come after the required
// file and before the background one.
TEST(TransferManager, PhaseOneIsSignalledBeforeBackgroundFiles) {
  Rig rig;
  WriteFile(rig.target / "req.bin", RandomBytes(2 << 20, 4));
  WriteFile(rig.target / "bg.bin", RandomBytes(3 << 20, 5));
  rig.Listen();
  ASSERT_EQ(rig.Queue(rig.Remote("req.bin"), "r/req.bin", kData, Immediate()), nullptr);
  ASSERT_EQ(rig.Queue(rig.Remote("bg.bin"), "r/bg.bin", kData, Background()), nullptr);
  std::vector<std::pair<bool, bool>> calls;  // (pending, background file present)
  // Has to be set before FlushTransfers. It looks at the disk at the moment of the call, since
  // after the flush both files exist and the order could no longer be seen.
  rig.manager->OnPhase1TransferComplete = [&](bool pending) {
    calls.push_back({pending, fs::exists(rig.runDir / "r/bg.bin")});
  };
  EXPECT_EQ(rig.manager->FlushTransfers(true), nullptr);
  // Asserted, not just expected, because calls[0] is read next; it also shows that the callback
  // ran exactly once.
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_TRUE(calls[0].first);
  EXPECT_FALSE(calls[0].second);
  EXPECT_TRUE(fs::exists(rig.runDir / "r/bg.bin"));
  // The background stage may start only after the required stage has ended; overlapping stages
  // would give another event order.
  EXPECT_EQ(rig.notifier->Events(), (std::vector<std::string>{"start Retrieving recipe artifacts (required)",
                                                               "end Retrieving recipe artifacts (required)",
                                                               "start Retrieving recipe artifacts (background)",
                                                               "end Retrieving recipe artifacts (background)"}));
  EXPECT_FALSE(rig.notifier->numbered);
}

TEST(TransferManager, PhaseOneCallbackWithoutBackgroundAndNotAfterAnError) {
  {
    Rig rig;
    WriteFile(rig.target / "req.bin", "abc");
    rig.Listen();
    ASSERT_EQ(rig.Queue(rig.Remote("req.bin"), "r/req.bin", kData), nullptr);
    std::vector<bool> calls;
    rig.manager->OnPhase1TransferComplete = [&](bool pending) { calls.push_back(pending); };
    EXPECT_EQ(rig.manager->FlushTransfers(true), nullptr);
    // One call with false: no background file is still to come. The braces make a vector of one
    // element, not an empty one.
    EXPECT_EQ(calls, std::vector<bool>{false});
  }
  {
    Rig rig;
    rig.Listen();
    ASSERT_EQ(rig.Queue(rig.Remote("missing.bin"), "r/missing.bin", kData), nullptr);
    // The second failure lies in the background phase. It is still fetched for and counted,
    // although phase 1 has failed by then.
    ASSERT_EQ(rig.Queue(rig.Remote("missing2.bin"), "r/missing2.bin", kData, Background()), nullptr);
    int calls = 0;
    rig.manager->OnPhase1TransferComplete = [&](bool) { ++calls; };
    Error result = rig.manager->FlushTransfers(true);
    // A failed phase 1 must not be announced as complete, not even with the pending flag set.
    EXPECT_EQ(calls, 0);
    // Two failures give the message for several files, which carries the count and one metadata
    // entry per file, keyed "remote -> local". A single failure uses kRetrieveFileKey with
    // filePath and error instead.
    EXPECT_EQ(Code(result), kRetrieveFilesKey);
    EXPECT_EQ(Meta(result, "numFiles"), "2");
    EXPECT_EQ(Meta(result, rig.Remote("missing.bin") + " -> " + (rig.runDir / "r/missing.bin").string()),
              "file does not exist on target: \"stat " + rig.Remote("missing.bin") +
                  ": no such file or directory\"");
  }
}

// Mixes data and log components, immediate and deferred, to show that after a failed run the
// component type decides what stays, not the time at which it was fetched.
TEST(TransferManager, FailedRunFetchesOnlyLogsAndRollsBackTheRest) {
  Rig rig;
  WriteFile(rig.target / "early.bin", RandomBytes(1 << 20, 6));
  WriteFile(rig.target / "copied.bin", RandomBytes(1 << 20, 7));
  WriteFile(rig.target / "late.bin", "late");
  WriteFile(rig.target / "run.log", "log line\n");
  WriteFile(rig.target / "early.log", "early log\n");
  rig.Listen();
  ASSERT_EQ(rig.Queue(rig.Remote("early.bin"), "r/early.bin", kData, Immediate()), nullptr);
  ASSERT_EQ(rig.Queue(rig.Remote("early.log"), "r/early.log", kLogText, Immediate()), nullptr);
  const fs::path copied = fs::path(rig.tmp.path()) / "host/copied.bin";
  // Waits for the copy, so the file is complete before the flush. It goes to a host path of its
  // own choice, not to one named by a manifest entry, and the rollback must find it all the same.
  ASSERT_EQ(rig.manager->CopyFromTargetAndWait({rig.Remote("copied.bin"), copied.string(), {}, kData},
                                               rig.agent.Supplier()),
            nullptr);
  // Without this check the later absence of the file could also mean that it was never copied.
  ASSERT_TRUE(fs::exists(copied));
  ASSERT_EQ(rig.Queue(rig.Remote("late.bin"), "r/late.bin", kData), nullptr);
  ASSERT_EQ(rig.Queue(rig.Remote("run.log"), "r/run.log", kLogJSON), nullptr);
  // Returns no error: the run has already failed, and the flush adds nothing to that.
  EXPECT_EQ(rig.manager->FlushTransfers(false), nullptr);
  auto listed = rig.agent.Listed();
  // Shows that late.bin was not even listed; checking only for the missing file would also pass if
  // it had been fetched and then deleted.
  EXPECT_EQ(std::count(listed.begin(), listed.end(), rig.Remote("late.bin")), 0);
  EXPECT_EQ(ReadFile(rig.runDir / "r/run.log"), "log line\n");
  EXPECT_EQ(ReadFile(rig.runDir / "r/early.log"), "early log\n");
  EXPECT_FALSE(fs::exists(rig.runDir / "r/early.bin"));
  EXPECT_FALSE(fs::exists(copied));
  auto m = rig.Manifest();
  EXPECT_EQ(m.count("r/late.bin"), 0u);
  EXPECT_EQ(m.count("r/early.bin"), 0u);
  EXPECT_EQ(m.count("r/run.log"), 1u);
  EXPECT_EQ(m.count("r/early.log"), 1u);
  for (const auto& [path, e] : m) EXPECT_FALSE(e.value("pending", false)) << path;
}

// Cancels while a file is provably in transit, the case in which a partial file or a pending entry
// could be left behind.
TEST(TransferManager, CancelDuringTheFlushIsUserCanceled) {
  Rig rig;
  WriteFile(rig.target / "held.bin", "never sent");
  {
    // The lock lives in its own block so that it is released before the agent has to take the same
    // mutex to serve the request.
    std::lock_guard lk(rig.agent.state->mu);
    rig.agent.state->hold[rig.Remote("held.bin")] = true;
  }
  auto cmd = std::make_shared<cmdsync::CommandState>();
  auto ch = cmdsync::NewCommandStateChannel(cmd, 10ms, Context::Background());
  rig.Listen(ch.get());
  ASSERT_EQ(rig.Queue(rig.Remote("held.bin"), "r/held.bin", kData), nullptr);
  // The flush blocks until the held transfer ends, so it runs on another thread and leaves this
  // one free to cancel.
  auto flush = std::async(std::launch::async, [&] { return rig.manager->FlushTransfers(true); });
  {
    std::unique_lock lk(rig.agent.state->mu);
    // Cancelling earlier could hit the loop before the transfer began and would test another path.
    // The time limit turns a transfer that never starts into a failure instead of a hang.
    ASSERT_TRUE(rig.agent.state->cv.wait_for(lk, 30s, [&] { return rig.agent.state->held == 1; }));
  }
  cmd->Set(cmdsync::kCommandCancel);
  ASSERT_EQ(flush.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(Code(flush.get()), "engine.common.USER_CANCELED");
  EXPECT_FALSE(fs::exists(rig.runDir / "r/held.bin"));
  EXPECT_EQ(rig.Manifest().count("r/held.bin"), 0u);
  // The loop was given a raw pointer to the channel, and ch is destroyed before rig because locals
  // go in reverse order. Joining here ends the loop while the channel still exists.
  rig.listener.join();
}

TEST(TransferManager, CancelWithoutFlushAndCallsOutsideTheListeningTime) {
  Rig rig;
  WriteFile(rig.target / "f.bin", "f");
  // Before listening.
  Error early = rig.manager->CopyFromTargetAndWait({rig.Remote("f.bin"), (rig.runDir / "x").string(), {}, kData},
                                                   rig.agent.Supplier());
  ASSERT_NE(early, nullptr);
  EXPECT_EQ(early->Text(), "transfer manager has not started listening yet");
  // A flush before listening fails but does not use the manager up: the same manager listens and
  // accepts a request below.
  EXPECT_EQ(Code(rig.manager->FlushTransfers(true)), "common.UNKNOWN_ERROR");
  auto cmd = std::make_shared<cmdsync::CommandState>();
  auto ch = cmdsync::NewCommandStateChannel(cmd, 10ms, Context::Background());
  rig.Listen(ch.get());
  // A second Listen returns at once.
  rig.manager->Listen(rig.logger, nullptr, nullptr);
  ASSERT_EQ(rig.Queue(rig.Remote("f.bin"), "r/deferred.bin", kData), nullptr);
  cmd->Set(cmdsync::kCommandCancel);
  // Makes sure that the loop has handled the cancel. Otherwise the flush below could still reach
  // it and end with the cancel error instead of the refusal.
  rig.listener.join();
  Error flushed = rig.manager->FlushTransfers(true);
  EXPECT_EQ(Code(flushed), "common.UNKNOWN_ERROR");
  // The catalogue message is generic; the reason is the error it wraps, hence the Unwrap.
  EXPECT_EQ(errors::TextOf(message::IsMessage(flushed)->Unwrap()),
            "TransferManager is no longer listening; FlushTransfers might have already been called, or a "
            "cancellation request may have been received");
  // The deferred request was never started and lost its pending entry.
  EXPECT_EQ(rig.Manifest().count("r/deferred.bin"), 0u);
  Error late = rig.Queue(rig.Remote("f.bin"), "r/late.bin", kData);
  ASSERT_NE(late, nullptr);
  EXPECT_EQ(late->Text(), "transfer manager is no longer listening");
  EXPECT_EQ(rig.Manifest().count("r/late.bin"), 0u);
}

TEST(TransferManager, AfterTheFlushRequestsAreRefused) {
  Rig rig;
  WriteFile(rig.target / "f.bin", "f");
  rig.Listen();
  EXPECT_EQ(rig.manager->FlushTransfers(true), nullptr);
  rig.listener.join();
  Error copy = rig.manager->CopyFromTargetAndWait({rig.Remote("f.bin"), (rig.runDir / "x").string(), {}, kData},
                                                  rig.agent.Supplier());
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(copy->Text(), "transfer manager is no longer listening");
  Error queued = rig.Queue(rig.Remote("f.bin"), "r/after.bin", kData);
  ASSERT_NE(queued, nullptr);
  EXPECT_EQ(queued->Text(), "transfer manager is no longer listening");
  EXPECT_EQ(rig.Manifest().count("r/after.bin"), 0u);
  auto lines = rig.LogLines();
  // Two refusals, one from the copy and one from the queued request, each logged once. rfind with
  // position 0 tests for a prefix.
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.rfind("[TransferManager] Transfer refused: ", 0) == 0; }),
            2);
}

// Collects files and directories alike, so a stray empty folder shows up too. Links to directories
// are listed but not entered.
std::set<std::string> Walk(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) out.insert(e.path().string());
  return out;
}

// The agent's listing is input, not an instruction: a listed path that does not fit the requested
// pattern must fail by itself before anything is written.
TEST(TransferManager, HostileListingWritesNothingOutsideTheRun) {
  Rig rig;
  const std::string pattern = rig.Remote("out/*");
  {
    std::lock_guard lk(rig.agent.state->mu);
    ::FileInfo escape, passwd;
    // Climbs out in two steps: the first ".." leads from out back to the target folder, the second
    // to the folder above it.
    escape.set_path(rig.Remote("out/../../escape"));
    escape.set_size(3);
    passwd.set_path("/etc/passwd");
    passwd.set_size(10);
    rig.agent.state->canned[pattern] = {escape, passwd};
  }
  rig.Listen();
  const fs::path parent = fs::path(rig.tmp.path());
  // Taken after listening has begun, so that whatever the start creates is not mistaken for a
  // product of the transfer.
  auto before = Walk(parent);
  ASSERT_EQ(rig.Queue(pattern, "r/out/*", kData, Immediate()), nullptr);
  Error result = rig.manager->FlushTransfers(true);
  EXPECT_EQ(Code(result), kRetrieveFilesKey);
  EXPECT_EQ(Meta(result, "numFiles"), "2");
  auto md = message::IsMessage(result)->GetMetadata();
  int remapErrors = 0;
  for (const auto& [k, v] : md)
    if (v.rfind("error remapping globbed path: ", 0) == 0) ++remapErrors;
  // Both files must fail at the mapping from target path to local path; another error text would
  // mean that the path had been accepted and something later went wrong.
  EXPECT_EQ(remapErrors, 2);
  auto after = Walk(parent);
  std::vector<std::string> added;
  for (const auto& p : after)
    if (!before.count(p) && p.find(rig.runDir.string()) != 0) added.push_back(p);
  // front() is evaluated only when the expectation fails, that is when the vector has an element.
  EXPECT_TRUE(added.empty()) << added.front();
  EXPECT_EQ(rig.Manifest().count("r/out/*"), 0u);
  // A manifest path that leaves the run is refused before anything is made.
  Rig other;
  other.Listen();
  Error refused = other.Queue(other.Remote("x"), "../x", kData);
  ASSERT_NE(refused, nullptr);
  EXPECT_EQ(refused->Text(), errors::TextOf(run::CheckRunRelativePath("../x")));
  EXPECT_EQ(other.Manifest().count("../x"), 0u);
  // The refusal comes before the agent is asked, so a bad manifest path costs no listing.
  EXPECT_TRUE(other.agent.Listed().empty());
}

// A publication that fails removes its partial file beneath the run's
// folders: a component folder another user swapped for a link while the
// file was written leaves the file the link leads to as it was.
TEST(Collectors, FailedPublicationRemovesNothingThroughALinkSwappedIn) {
  // Giving the link to another user needs root; elsewhere the test is skipped, not failed.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root and a link of another user";
  constexpr uid_t kUser = 65534;
  Rig rig;
  rig.Listen();
  RecipeFileCollector fc(rig.collector, conductor::TargetPlatform{}, rig.agent.Supplier());
  const fs::path root_only = rig.runDir.parent_path() / "root-only";
  fs::create_directories(root_only);
  fs::permissions(root_only, fs::perms::owner_all);
  WriteFile(root_only / "cap.json", "root's");
  Error err = fc.PublishCapabilityComponent("tool/perf/0", "capability", "cap.json", [&](const std::string& p) {
    // The swap happens inside the write callback, between the making of the folder and the
    // cleanup. Afterwards the same path string leads to root_only/cap.json, so a cleanup that
    // simply deleted by path would remove that file.
    const fs::path folder = fs::path(p).parent_path();
    // The real folder is moved aside, not deleted, to free its name for the link.
    fs::rename(folder, folder.string() + ".aside");
    fs::create_directory_symlink(root_only, folder);
    // lchown changes the owner of the link itself; chown would follow it and change root_only.
    EXPECT_EQ(::lchown(folder.c_str(), kUser, kUser), 0);
    // The failure is what starts the cleanup under test; nothing has been written at this point.
    return errors::New("disk full");
  });
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(ReadFile(root_only / "cap.json"), "root's") << "the partial file was removed through the link";
}

TEST(Collectors, RelativeRemotePathsAndFailedPublication) {
  Rig rig;
  WriteFile(rig.target / "base/rel.bin", "rel");
  rig.Listen();
  // Through the run collector a relative path is joined to the base directory.
  ASSERT_EQ(rig.collector->QueueFileRetrieval(conductor::TargetPlatform{}, rig.agent.Supplier(), rig.Remote("base"),
                                              "rel.bin", "r/rel.bin", kData, Immediate()),
            nullptr);
  // Through a locality's file collector it stays relative.
  RecipeFileCollector fc(rig.collector, conductor::TargetPlatform{}, rig.agent.Supplier());
  ASSERT_EQ(fc.QueueFileRetrieval("tool/perf/0", "rel.bin", "rel.bin", "perf-data", Immediate()),
            nullptr);
  auto listed = rig.agent.Listed();
  // Read before the flush: immediate requests have been listed once queueing returns, and in queue
  // order, which the two index checks rely on.
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0], rig.Remote("base/rel.bin"));
  EXPECT_EQ(listed[1], "rel.bin");
  // A write that fails half way leaves neither file nor entry.
  std::string written;
  Error err = fc.PublishCapabilityComponent("tool/perf/0", "capability", "cap.json", [&](const std::string& p) {
    written = p;
    WriteFile(p, "{\"half\":");
    // The callback's error must come back unchanged, and the half-written file must be gone
    // although the callback did not remove it.
    return errors::New("disk full");
  });
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->Text(), "disk full");
  EXPECT_EQ(written, (rig.runDir / "tool/perf/0/cap.json").string());
  EXPECT_FALSE(fs::exists(written));
  // A good one is recorded where ComponentPath said.
  auto where = fc.ComponentPath("tool/perf/0", "ok.json");
  ASSERT_TRUE(where.ok());
  ASSERT_EQ(fc.PublishCapabilityComponent("tool/perf/0", "capability", "ok.json",
                                          [&](const std::string& p) {
                                            // The callback gets the path that ComponentPath gave,
                                            // so a caller may ask for it beforehand and rely on
                                            // it.
                                            EXPECT_EQ(p, *where);
                                            WriteFile(p, "{}");
                                            return Error();
                                          }),
            nullptr);
  // Only records the component and returns its place: no file is written here, yet the manifest
  // has the entry at the end.
  auto stored = fc.AddComponent("tool/perf/0", "perf-data", "stored.bin");
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ(*stored, (rig.runDir / "tool/perf/0/stored.bin").string());
  // A component folder of ".." would lead out of the run folder's tree, so no path is given.
  EXPECT_FALSE(fc.AddComponent("..", "perf-data", "x").ok());
  // The relative path means nothing to the agent: its error is the flush's.
  Error flushed = rig.manager->FlushTransfers(true);
  EXPECT_EQ(Code(flushed), kRetrieveFileKey);
  EXPECT_EQ(Meta(flushed, "filePath"), "rel.bin");
  // The failure of rel.bin does not disturb the other request, whose file is complete.
  EXPECT_EQ(ReadFile(rig.runDir / "r/rel.bin"), "rel");
  auto m = rig.Manifest();
  EXPECT_EQ(m.count("tool/perf/0/cap.json"), 0u);
  EXPECT_EQ(m.count("tool/perf/0/ok.json"), 1u);
  EXPECT_EQ(m.count("tool/perf/0/stored.bin"), 1u);
}

}  // namespace
}  // namespace lumetra::recipe

namespace lumetra::recipe {
namespace {

// Reads a thread's name from /proc. A thread that ended since it was listed gives an empty string
// and so is not counted.
std::string Comm(const fs::path& p) {
  std::ifstream in(p / "comm");
  std::string s;
  std::getline(in, s);
  return s;
}

// Threads that carry the program's own name: those the engine starts. The
// in-process agent's server threads are named by gRPC and left out, since
// their number follows the concurrent calls the agent serves.
int ThreadCount() {
  const std::string self = Comm("/proc/self");
  int n = 0;
  // With the error code the opening of the directory does not throw; a failure gives an empty loop
  // and the count 0.
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc/self/task", ec))
    if (Comm(e.path()) == self) ++n;
  return n;
}

// The highest thread count of the process while `n` deferred requests of
// small files are flushed.
int PeakThreadsFlushing(int n) {
  Rig rig;
  const std::string data = RandomBytes(4096, 21);
  for (int i = 0; i < n; ++i) WriteFile(rig.target / ("f" + std::to_string(i)), data);
  rig.Listen();
  for (int i = 0; i < n; ++i)
    EXPECT_EQ(rig.Queue(rig.Remote("f" + std::to_string(i)), "r/f" + std::to_string(i), kData), nullptr);
  std::atomic<bool> done{false};
  std::atomic<int> peak{0};
  // Samples every 2 ms, so a shorter peak can be missed and the result is a lower bound. The
  // sampler counts itself, but does so in both measurements and cancels out in the comparison.
  // Only this thread writes peak, so load and store need not be one atomic step.
  std::thread sampler([&] {
    while (!done) {
      peak = std::max(peak.load(), ThreadCount());
      std::this_thread::sleep_for(2ms);
    }
  });
  // EXPECT, not ASSERT: ASSERT needs a void function, and leaving early would destroy a joinable
  // thread, which ends the program.
  EXPECT_EQ(rig.manager->FlushTransfers(true), nullptr);
  // Must come before the join, or the sampler would never leave its loop.
  done = true;
  sampler.join();
  // Spot check on the last request, f99 for n = 100, so that a low peak cannot come from a flush
  // that did nothing.
  EXPECT_EQ(ReadFile(rig.runDir / ("r/f" + std::to_string(n - 1))), data);
  EXPECT_EQ(rig.Manifest().size() >= static_cast<size_t>(n), true);
  return peak;
}

TEST(TransferManagerScale, ThreadsDoNotGrowWithDeferredRequests) {
  // 100 requests already exceed the 16 that are listed at a time, so both runs work at the limit
  // and their peaks should be about equal.
  const int few = PeakThreadsFlushing(100);
  const int many = PeakThreadsFlushing(3000);
  std::cout << "peak engine threads: 100 requests " << few << ", 3000 requests " << many << "\n";
  // Four transfer workers and at most 16 listing tasks above the idle count.
  EXPECT_GE(few, 4);
  // The margin of 6 absorbs sampling noise; one thread per request would exceed it by far.
  EXPECT_LE(many, few + 6) << "100 requests: " << few << " threads, 10000 requests: " << many;
}

}  // namespace
}  // namespace lumetra::recipe
