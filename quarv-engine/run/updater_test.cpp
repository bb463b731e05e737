/*
 * Checks the collision rules with a table, then drives the manifest updater against a fake writer
 * that can fail, stall or sleep, and finally runs both updaters on real files in a temporary
 * directory. The fake keeps the last manifest it accepted, which the cases compare with the
 * builder, and its counters show when a write took place. Cases that count deferred writes use a
 * one-minute interval to keep the background thread out of the way. Two cases hold the first write
 * open while other threads submit changes, then release it to see how they are settled.
 */
#include "quarv-engine/run/updater.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <future>
#include <thread>

#include "quarv-engine/run/test_support.h"
#include "quarv-engine/util/atomicfile.h"

namespace lumetra::run {
namespace {

using namespace std::chrono_literals;
using testing::CodeOf;
using testing::MakeRun;
using testing::MetaOf;
using testing::NewCollection;
using testing::TempDir;

const cdf::ComponentType kFile{"file", "1.0"};

TEST(CompressionConflicts, Table) {
  struct Case {
    std::string earlier;
    bool earlier_compressed;
    std::string added;
    bool added_compressed;
    bool conflict;
  } cases[] = {
      {"out/data.json", true, "out/data.json", false, true},
      {"out/*.json", true, "out/data.json", false, true},
      {"out/*.json", true, "out/*.txt", false, false},
      {"out/x", true, "out/x.zst", false, true},
      {"a/**/x", true, "b/y", false, false},
      {"**/x", true, "b/y", false, true},
      {"Out/A.json", true, "out/a.json", false, true},
      {"out/a.json", true, "out/a.json", true, false},
      {"out/**", true, "out/x", true, false},
      {"out/x", false, "out/x/y", true, true},   // a path beside one below it
      {"out/a*", true, "out/b*", false, false},  // prefixes differ
      {"out/*a", true, "out/*b", false, false},  // suffixes differ
      {"out/a*", true, "out/*b", false, true},   // "ab" matches both
      {"out/[ab].json", true, "out/c.json", false, true},
      {"out/{a,b}.json", true, "out/c.json", false, true},
      {"out/a?.json", true, "out/c.json", false, true},
      {"./out//x.json", true, "/out/y.json", false, false},
      {"tool\\x\\a.bin", true, "tool/x/a.bin", false, true},
  };
  for (const auto& c : cases) {
    std::vector<cdf::ManifestEntry> decls{cdf::ManifestEntry{c.earlier, kFile, false, c.earlier_compressed}};
    Error err = validateComponentCompression(decls, c.added, c.added_compressed);
    EXPECT_EQ(err != nullptr, c.conflict) << c.earlier << " / " << c.added;
    if (err) {
      EXPECT_EQ(CodeOf(err), "engine.run.COMPONENT_COMPRESSION_CONFLICT");
      // The error carries the cleaned paths, not the spelling that was passed in.
      EXPECT_EQ(MetaOf(err, "first"), cleanDeclarationPath(c.earlier));
      EXPECT_EQ(MetaOf(err, "second"), cleanDeclarationPath(c.added));
    }
  }
}

// Records every manifest it is asked to write; can be told to fail or to
// hold a write until released.
class RecordingWriter final : public RunWriter {
 public:
  Error WriteEntityDirs(const RunBuilder&) override { return dirs_error; }
  Error WriteManifest(const RunBuilder& b) override {
    // Calls are numbered from 1 and failed ones count too, whereas `writes` counts successes only.
    int n = ++calls;
    // The hold comes before the failure check, so one call can be held first and then fail. The
    // wait gives up mu_, which lets WaitHeld and Release take it.
    if (n == hold_call) {
      std::unique_lock<std::mutex> lk(mu_);
      held = true;
      cv_.notify_all();
      cv_.wait(lk, [&] { return released; });
    }
    if (delay.count() > 0) std::this_thread::sleep_for(delay);
    // Returns before `written` is touched, so LastWritten still gives the last manifest that
    // succeeded.
    if (n == fail_call || fail_all) return errors::New("write failed");
    std::lock_guard<std::mutex> lk(mu_);
    written = b;
    ++writes;
    return nullptr;
  }
  // Returns a copy made under the lock, since another thread may be storing a newer manifest.
  RunBuilder LastWritten() {
    std::lock_guard<std::mutex> lk(mu_);
    return written;
  }
  void WaitHeld() {
    std::unique_lock<std::mutex> lk(mu_);
    cv_.wait(lk, [&] { return held; });
  }
  void Release() {
    std::lock_guard<std::mutex> lk(mu_);
    released = true;
    cv_.notify_all();
  }

  std::atomic<int> calls{0};
  std::atomic<int> writes{0};
  // No call has the number -1, so by default nothing fails or is held.
  int fail_call = -1;
  int hold_call = -1;
  bool fail_all = false;
  std::chrono::milliseconds delay{0};
  Error dirs_error;
  RunBuilder written;

 private:
  // Separate from the updater's mutex, which is not held during WriteManifest; a held write
  // therefore does not stop other threads from submitting changes.
  std::mutex mu_;
  std::condition_variable cv_;
  bool held = false;
  bool released = false;
};

// Path and flag must both match, so a component with the other pending state counts as absent.
bool Holds(const RunBuilder& b, const std::string& path, bool pending) {
  for (const auto& c : b.Components())
    if (c.RelativePath == path && c.Pending == pending) return true;
  return false;
}

// The directories need not exist, as RecordingWriter keeps manifests in memory.
std::shared_ptr<RunBuilder> NewBuilder() {
  return std::make_shared<RunBuilder>(RunID{"0123456789ab"}, "/d/runs", "/d/runs/0123456789ab");
}

// All four operations are immediate ("a.bin" is not pending), so each call starts its own write
// and gets that write's error back. Nothing is deferred, which leaves the background thread with
// nothing to do.
TEST(RunManifestUpdater, FailedImmediateWriteLeavesBuilderUnchanged) {
  auto builder = NewBuilder();
  auto writer = std::make_shared<RecordingWriter>();
  RunManifestUpdater u(builder, writer);
  ASSERT_EQ(u.AddComponent("a.bin", kFile), nullptr);
  ASSERT_EQ(u.AddToolOutput("perf", "1.0", 0), nullptr);
  // A copy, not the pointer: the updater goes on changing the shared object.
  const RunBuilder before = *builder;

  writer->fail_all = true;
  struct Op {
    std::string name;
    std::function<Error()> run;
  } ops[] = {
      {"add", [&] { return u.AddComponentWithFlags("out/x", kFile, ComponentFlags{false, true}); }},
      {"remove", [&] { return u.RemoveComponent("a.bin"); }},
      {"tool", [&] { return u.AddToolOutput("perf", "1.0", 1); }},
      {"untool", [&] { return u.RemoveToolOutput("perf", 0); }},
  };
  for (const auto& op : ops) {
    Error err = op.run();
    ASSERT_NE(err, nullptr) << op.name;
    EXPECT_EQ(err->Text(), "write failed") << op.name;  // unchanged, not wrapped
    EXPECT_EQ(*builder, before) << op.name;
    EXPECT_EQ(writer->LastWritten(), before) << op.name;
  }
  // The failed compressed declaration was never recorded.
  EXPECT_EQ(u.Declarations().size(), 1u);
  writer->fail_all = false;
  // The same path with the other setting is accepted, which it would not be had the failed
  // compressed declaration been kept.
  EXPECT_EQ(u.AddComponentWithFlags("out/x", kFile, ComponentFlags{}), nullptr);
  // "a.bin" and "out/x".
  EXPECT_EQ(builder->ComponentCount(), 2u);
  EXPECT_EQ(writer->LastWritten(), *builder);
}

TEST(RunManifestUpdater, FailedDeferredWriteKeepsTheChangesForTheNextWrite) {
  auto builder = NewBuilder();
  auto writer = std::make_shared<RecordingWriter>();
  // The interval counts from construction, so for a minute only explicit calls write.
  RunManifestUpdater u(builder, writer, std::chrono::minutes(1));
  ASSERT_EQ(u.AddComponentWithFlags("p.bin", kFile, ComponentFlags{true, false}), nullptr);
  ASSERT_EQ(u.AddComponentWithFlags("q.bin", kFile, ComponentFlags{true, false}), nullptr);
  EXPECT_EQ(writer->calls, 0);  // deferred
  ASSERT_EQ(u.SyncRegistrations(), nullptr);
  EXPECT_EQ(writer->writes, 1);

  // One call has been made so far, so this picks call 2, the one the first Flush makes.
  writer->fail_call = writer->calls + 1;  // the next write fails once
  ASSERT_EQ(u.ClearPending("p.bin"), nullptr);
  ASSERT_EQ(u.RemovePendingComponent("q.bin"), nullptr);
  // Seen in memory at once.
  EXPECT_FALSE(builder->IsComponentPending("p.bin"));
  EXPECT_EQ(builder->ComponentCount(), 1u);
  // No write is under way, so Flush starts its own and returns that error.
  Error err = u.Flush();
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->Text(), "write failed");
  // After the failure the builder is rebuilt from the written state, with both files pending, and
  // the two kept changes are replayed: "p.bin" stays cleared and "q.bin" stays removed, leaving
  // one component.
  EXPECT_FALSE(builder->IsComponentPending("p.bin"));  // kept in memory
  EXPECT_EQ(builder->ComponentCount(), 1u);
  EXPECT_NE(writer->LastWritten(), *builder);
  ASSERT_EQ(u.Flush(), nullptr);
  EXPECT_EQ(writer->LastWritten(), *builder);
  const int writes = writer->writes;
  // The newest deferred change is already marked done, so Flush returns without calling the
  // writer.
  ASSERT_EQ(u.Flush(), nullptr);  // nothing left to write
  EXPECT_EQ(writer->writes, writes);
}

TEST(RunManifestUpdater, WritesDoNotGrowWithTheNumberOfTransfers) {
  auto builder = NewBuilder();
  auto writer = std::make_shared<RecordingWriter>();
  RunManifestUpdater u(builder, writer, std::chrono::minutes(1));
  constexpr int kN = 1000;
  for (int i = 0; i < kN; ++i) {
    ASSERT_EQ(u.AddComponentWithFlags("tool/t/0/f" + std::to_string(i), kFile, ComponentFlags{true, false}), nullptr);
  }
  ASSERT_EQ(u.SyncRegistrations(), nullptr);
  // All 1000 registrations went out in one manifest.
  EXPECT_EQ(writer->writes, 1);
  RunBuilder on_disk = writer->LastWritten();
  ASSERT_EQ(on_disk.ComponentCount(), static_cast<size_t>(kN));
  for (const auto& c : on_disk.Components()) EXPECT_TRUE(c.Pending);
  ASSERT_EQ(u.SyncRegistrations(), nullptr);  // all registrations already on disk
  EXPECT_EQ(writer->writes, 1);

  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      // Thread t takes t, t + 4, t + 8 and so on, so the four threads clear 250 files each and no
      // file twice.
      for (int i = t; i < kN; i += 4) EXPECT_EQ(u.ClearPending("tool/t/0/f" + std::to_string(i)), nullptr);
    });
  }
  for (auto& th : threads) th.join();
  ASSERT_EQ(u.Flush(), nullptr);
  // One write for the registrations and one for the 1000 clears.
  EXPECT_EQ(writer->writes, 2);
  EXPECT_EQ(writer->LastWritten(), *builder);
  for (const auto& c : builder->Components()) EXPECT_FALSE(c.Pending);

  // Published outputs are on disk when the call returns.
  ASSERT_EQ(u.AddToolOutput("perf", "1.0", 0), nullptr);
  // Immediate, so it adds a write of its own even though the interval is far from over.
  EXPECT_EQ(writer->writes, 3);
  EXPECT_EQ(writer->LastWritten().ToolsUsed().size(), 1u);
}

TEST(RunManifestUpdater, DeferredChangesAreWrittenWithinTheInterval) {
  auto builder = NewBuilder();
  auto writer = std::make_shared<RecordingWriter>();
  RunManifestUpdater u(builder, writer, 20ms);
  ASSERT_EQ(u.AddComponentWithFlags("p.bin", kFile, ComponentFlags{true, false}), nullptr);
  ASSERT_EQ(u.ClearPending("p.bin"), nullptr);
  // Nothing here asks for a write, so a manifest can only come from the background thread. The
  // poll gives it up to 5 s (500 times 10 ms) and ends at the first one that holds a component.
  for (int i = 0; i < 500 && writer->LastWritten().ComponentCount() == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(writer->LastWritten(), *builder);
}

TEST(RunManifestUpdater, DroppingTheUpdaterFlushes) {
  auto builder = NewBuilder();
  auto writer = std::make_shared<RecordingWriter>();
  {
    RunManifestUpdater u(builder, writer, std::chrono::minutes(1));
    ASSERT_EQ(u.AddComponentWithFlags("p.bin", kFile, ComponentFlags{true, false}), nullptr);
    ASSERT_EQ(u.ClearPending("p.bin"), nullptr);
    EXPECT_EQ(writer->calls, 0);
  }
  // The registration and the clear were both still in the log when the scope ended, and the single
  // write made by the destructor carries them together.
  EXPECT_EQ(writer->writes, 1);
  EXPECT_EQ(writer->LastWritten(), *builder);
  EXPECT_FALSE(builder->IsComponentPending("p.bin"));
}

TEST(RunManifestUpdater, DeclarationsOutliveTheirComponents) {
  auto builder = NewBuilder();
  // Added before the updater exists, so its declaration can only come from the constructor's pass
  // over the builder.
  builder->AddComponentWithFlags(kFile, "seed/a.bin", ComponentFlags{false, true});
  auto writer = std::make_shared<RecordingWriter>();
  RunManifestUpdater u(builder, writer);
  // Seeded from the builder.
  EXPECT_EQ(CodeOf(u.AddComponentWithFlags("seed/a.bin", kFile, ComponentFlags{})),
            "engine.run.COMPONENT_COMPRESSION_CONFLICT");

  ASSERT_EQ(u.AddComponentWithFlags("out/x.bin", kFile, ComponentFlags{true, true}), nullptr);
  // The component is still pending, so its removal is deferred like its registration, and only the
  // seeded component is left.
  ASSERT_EQ(u.RemoveComponent("out/x.bin"), nullptr);
  EXPECT_EQ(builder->ComponentCount(), 1u);
  const int writes = writer->writes;
  Error err = u.AddComponentWithFlags("out/*.bin", kFile, ComponentFlags{});
  EXPECT_EQ(CodeOf(err), "engine.run.COMPONENT_COMPRESSION_CONFLICT");
  // "seed/a.bin" is also declared compressed and comes first, but its first segment differs from
  // "out", so the check passes over it and reports the entry that does collide.
  EXPECT_EQ(MetaOf(err, "first"), "out/x.bin");
  EXPECT_EQ(MetaOf(err, "second"), "out/*.bin");
  EXPECT_EQ(writer->writes, writes);  // refused before any write
  EXPECT_EQ(builder->ComponentCount(), 1u);
}

TEST(RunManifestUpdater, EmptyPathsAndEscapes) {
  auto builder = NewBuilder();
  auto writer = std::make_shared<RecordingWriter>();
  RunManifestUpdater u(builder, writer);
  EXPECT_EQ(u.AddComponent("", kFile), nullptr);
  EXPECT_EQ(u.ClearPending(""), nullptr);
  EXPECT_EQ(u.RemoveComponent(""), nullptr);
  EXPECT_EQ(u.RemovePendingComponent(""), nullptr);
  EXPECT_EQ(writer->calls, 0);
  // Backslashes are separators too: a path that climbs out only once they
  // are read as slashes is refused as well.
  for (const std::string p : {"../x", "..", "a/../../x", "./../x", "a\\..\\..\\x", "a/b\\..\\..\\..\\x"}) {
    Error err = u.AddComponent(p, kFile);
    ASSERT_NE(err, nullptr) << p;
    EXPECT_NE(err->Text().find("escapes the run directory"), std::string::npos);
  }
  EXPECT_EQ(writer->calls, 0);
  EXPECT_EQ(builder->ComponentCount(), 0u);
  // The leading slash is dropped and the backslash becomes a separator before the run directory is
  // put in front.
  EXPECT_EQ(u.ComponentPath("/tool\\x/a.bin"), "/d/runs/0123456789ab/tool/x/a.bin");
}

TEST(RunManifestUpdater, EveryCallIsOnDiskWhenItReturnsAndOverlappingCallsShareWrites) {
  auto builder = NewBuilder();
  auto writer = std::make_shared<RecordingWriter>();
  // Slow writes make it likely that other threads submit while one is running, which is what lets
  // changes share a manifest.
  writer->delay = 2ms;
  RunManifestUpdater u(builder, writer);
  constexpr int kThreads = 8, kPerThread = 25;
  // Failures are counted in an atomic and checked once after the threads have joined.
  std::atomic<int> not_durable{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        std::string path = "tool/t" + std::to_string(t) + "/0/f" + std::to_string(i);
        if (u.AddComponentWithFlags(path, kFile, ComponentFlags{true, false})) ++not_durable;
        if (u.SyncRegistrations()) ++not_durable;
        // Only presence matters here, so either pending state is accepted.
        if (!Holds(writer->LastWritten(), path, true) && !Holds(writer->LastWritten(), path, false)) ++not_durable;
        if (u.ClearPending(path)) ++not_durable;
        std::string published = "tool/t" + std::to_string(t) + "/0/out" + std::to_string(i);
        if (u.AddComponent(published, kFile)) ++not_durable;
        // No sync is needed for a published component: the manifest must hold it as soon as
        // AddComponent returns.
        if (!Holds(writer->LastWritten(), published, false)) ++not_durable;
      }
    });
  }
  for (auto& th : threads) th.join();
  ASSERT_EQ(u.Flush(), nullptr);
  EXPECT_EQ(not_durable, 0);
  // Each of the 8 threads adds 25 transferred and 25 published files, 400 in all.
  EXPECT_EQ(builder->ComponentCount(), static_cast<size_t>(2 * kThreads * kPerThread));
  for (const auto& c : builder->Components()) EXPECT_FALSE(c.Pending) << c.RelativePath;
  EXPECT_EQ(writer->LastWritten(), *builder);
  // Written one by one, the 200 syncs and 200 published files would take 400 writes; fewer means
  // that some calls were served by a shared one.
  EXPECT_LT(writer->writes, 2 * kThreads * kPerThread);  // grouped
}

TEST(RunManifestUpdater, ChangesWaitingBehindAFailedWriteStillLand) {
  auto builder = NewBuilder();
  auto writer = std::make_shared<RecordingWriter>();
  // The same call is held and then fails, so the others can queue up behind a write that is bound
  // to be undone.
  writer->hold_call = 1;
  writer->fail_call = 1;
  RunManifestUpdater u(builder, writer);
  auto first = std::async(std::launch::async, [&] {
    return u.AddComponentWithFlags("out/x", kFile, ComponentFlags{false, true});
  });
  // From here on the first snapshot is fixed, so anything submitted later lies outside the failed
  // batch.
  writer->WaitHeld();
  // Staged while the first write is in flight: a plain component, and one
  // that conflicts with the in-flight declaration only if that lands.
  auto second = std::async(std::launch::async, [&] { return u.AddComponent("other/y", kFile); });
  // Not refused straight away: the declaration it collides with is still in flight, so it waits,
  // finds that declaration gone after the failure, and goes ahead.
  auto third = std::async(std::launch::async, [&] {
    return u.AddComponentWithFlags("out/x", kFile, ComponentFlags{false, false});
  });
  // Gives the two threads time to reach their waits. The results below also hold if one of them
  // arrives late.
  std::this_thread::sleep_for(50ms);
  writer->Release();
  EXPECT_EQ(first.get()->Text(), "write failed");
  // This change was logged after the snapshot, so the failure does not settle it; it is replayed
  // on the rebuilt builder and goes out with the next write.
  EXPECT_EQ(second.get(), nullptr);
  EXPECT_EQ(third.get(), nullptr);
  ASSERT_EQ(builder->ComponentCount(), 2u);
  EXPECT_TRUE(Holds(*builder, "other/y", false));
  EXPECT_TRUE(Holds(*builder, "out/x", false));
  // The only compressed component belonged to the failed write.
  for (const auto& c : builder->Components()) EXPECT_FALSE(c.Compressed);
  EXPECT_EQ(writer->LastWritten(), *builder);
}

TEST(RunManifestUpdater, ConflictWithALandedInFlightDeclaration) {
  auto builder = NewBuilder();
  auto writer = std::make_shared<RecordingWriter>();
  // Held but not failed, so the compressed "out/x" does reach the manifest.
  writer->hold_call = 1;
  RunManifestUpdater u(builder, writer);
  auto first = std::async(std::launch::async, [&] {
    return u.AddComponentWithFlags("out/x", kFile, ComponentFlags{false, true});
  });
  writer->WaitHeld();
  auto second = std::async(std::launch::async, [&] {
    return u.AddComponentWithFlags("out/*", kFile, ComponentFlags{false, false});
  });
  std::this_thread::sleep_for(50ms);
  writer->Release();
  EXPECT_EQ(first.get(), nullptr);
  EXPECT_EQ(CodeOf(second.get()), "engine.run.COMPONENT_COMPRESSION_CONFLICT");
  EXPECT_EQ(builder->ComponentCount(), 1u);
}

// Gives each test a real run and an updater whose builder starts from the entries of that run's
// manifest, so the two can be compared after each change.
class UpdaterOnDiskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    id_ = MakeRun(*c_);
    auto manifest = c_->readManifest(id_);
    ASSERT_TRUE(manifest.ok());
    builder_ = std::make_shared<RunBuilder>(id_, c_->PrimaryPath(), c_->GetRunPath(id_));
    for (const auto& e : manifest->Entries) builder_->AddComponent(e.ComponentType, e.Path);
    updater_ = std::make_unique<RunManifestUpdater>(builder_, std::make_shared<ConcreteRunWriter>(c_));
  }
  // The tests take a new inode as the sign of a rewrite, which works because the file is replaced
  // rather than changed in place.
  ino_t Inode() {
    struct stat st {};
    EXPECT_EQ(::stat(c_->getManifestPath(id_).c_str(), &st), 0);
    return st.st_ino;
  }
  cdf::Manifest OnDisk() { return *c_->readManifest(id_); }

  // The order matters: c_ uses dir_ in its initialiser, and members are destroyed in reverse, so
  // updater_ flushes and stops its thread while the directory still exists.
  TempDir dir_;
  std::shared_ptr<RunCollection> c_ = NewCollection(dir_.Join("data/runs"));
  RunID id_;
  std::shared_ptr<RunBuilder> builder_;
  std::unique_ptr<RunManifestUpdater> updater_;
};

TEST_F(UpdaterOnDiskTest, ManifestFollowsEveryChange) {
  auto& u = *updater_;
  // ComponentPath leaves out the suffix, so it is added here to match the stored path of a
  // compressed component.
  std::string path = u.ComponentPath("tool/perf/0/data.bin") + ".zst";
  ASSERT_EQ(u.AddComponentWithFlags("tool/perf/0/data.bin", kFile, ComponentFlags{true, true}), nullptr);
  ASSERT_EQ(u.SyncRegistrations(), nullptr);
  ASSERT_EQ(u.WriteEntityDirs(), nullptr);
  EXPECT_TRUE(std::filesystem::is_directory(c_->GetRunPath(id_) + "/tool/perf/0"));
  // Index 0 is the entry the run was created with.
  EXPECT_EQ(builder_->ComponentAt(1).AbsolutePath, path);
  EXPECT_EQ(OnDisk(), builder_->Manifest());
  EXPECT_TRUE(OnDisk().Entries[1].Pending);

  ASSERT_EQ(u.ClearPending("tool/perf/0/data.bin"), nullptr);
  ASSERT_EQ(u.AddToolOutput("perf", "2.1", 0), nullptr);  // carries the clear along
  EXPECT_EQ(OnDisk(), builder_->Manifest());
  EXPECT_FALSE(OnDisk().Entries[1].Pending);
  EXPECT_TRUE(OnDisk().Entries[1].Compressed);
  ASSERT_EQ(OnDisk().ToolsUsed.size(), 1u);

  // Not pending: kept, but the manifest is still rewritten.
  ino_t before = Inode();
  // The change does nothing to the builder but is still logged as deferred, so the Flush below has
  // something to write.
  ASSERT_EQ(u.RemovePendingComponent("tool/perf/0/data.bin"), nullptr);
  ASSERT_EQ(u.Flush(), nullptr);
  EXPECT_EQ(builder_->ComponentCount(), 2u);
  EXPECT_NE(Inode(), before);
  ASSERT_EQ(u.AddComponentWithFlags("late.bin", kFile, ComponentFlags{true, false}), nullptr);
  ASSERT_EQ(u.RemovePendingComponent("late.bin"), nullptr);
  // Immediate, so its write also carries the deferred registration and removal of "late.bin",
  // which therefore never shows up in a manifest on disk.
  ASSERT_EQ(u.RemoveToolOutput("perf", 0), nullptr);
  EXPECT_EQ(OnDisk(), builder_->Manifest());
  EXPECT_EQ(OnDisk().Entries.size(), 2u);
  EXPECT_TRUE(OnDisk().ToolsUsed.empty());
  // The run loads with what the updater wrote.
  auto model = c_->LoadRun(id_);
  ASSERT_TRUE(model.ok());
  EXPECT_EQ((*model)->GetManifest(), builder_->Manifest());
}

TEST_F(UpdaterOnDiskTest, FailedWriteKeepsFileAndMemoryAtThePreviousState) {
  auto& u = *updater_;
  ASSERT_EQ(u.AddComponent("a.bin", kFile), nullptr);
  const std::string before = testing::ReadFile(c_->getManifestPath(id_));
  // Makes the file write fail at its "synced" step, to show that the manifest in place is left
  // untouched.
  util::testhooks::SetAtomicWriteHook([](std::string_view step, const std::string&) -> Error {
    return step == "synced" ? errors::New("sync failed") : nullptr;
  });
  Error err = u.AddComponent("b/c.bin", kFile);
  // Removed before the assertions, since a failed ASSERT returns at once and would leave the hook
  // active for later writes.
  util::testhooks::SetAtomicWriteHook(nullptr);
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->Text(), "sync failed");
  EXPECT_EQ(testing::ReadFile(c_->getManifestPath(id_)), before);
  // The entry the run began with and "a.bin"; "b/c.bin" was rolled back.
  EXPECT_EQ(builder_->ComponentCount(), 2u);
  // The builder must encode to the very bytes still on disk, not just hold the same number of
  // components.
  EXPECT_EQ(builder_->EncodeManifest(), before);
}

class CountingNotifier final : public MetadataUpdateNotifier {
 public:
  void OnRunMetadataChanged(RunMetadataUpdateReason reason) override {
    EXPECT_EQ(reason, RunMetadataUpdateReasonSupportsStop);
    ++count;
  }
  int count = 0;
};

TEST_F(UpdaterOnDiskTest, AccumulateSupportsStop) {
  auto notifier = std::make_shared<CountingNotifier>();
  RunMetadataUpdater m(id_, c_, notifier);
  const Context bg = Context::Background();
  ASSERT_FALSE(c_->readMetadata(id_)->SupportsStop.has_value());
  // Each step builds on the value the one before it stored. The first true is stored and
  // announced; the second changes nothing. A false turns the value to false, and the later true
  // cannot bring it back, because true AND false stays false. The notified column is a running
  // total.
  struct Step {
    bool observe;
    bool stored;
    int notified;
    bool rewritten;
  } steps[] = {
      {true, true, 1, true},   {true, true, 1, false},   {false, false, 2, true},
      {true, false, 2, false}, {false, false, 2, false},
  };
  for (const auto& s : steps) {
    struct stat before {};
    ASSERT_EQ(::stat(c_->getMetadataPath(id_).c_str(), &before), 0);
    ASSERT_EQ(m.AccumulateSupportsStop(bg, s.observe), nullptr);
    struct stat after {};
    ASSERT_EQ(::stat(c_->getMetadataPath(id_).c_str(), &after), 0);
    EXPECT_EQ(c_->readMetadata(id_)->SupportsStop, std::optional<bool>(s.stored));
    EXPECT_EQ(notifier->count, s.notified);
    // An unchanged value must leave the file alone, not rewrite it with the same content.
    EXPECT_EQ(before.st_ino != after.st_ino, s.rewritten);
  }

  // Built without a notifier, which the updater allows.
  RunMetadataUpdater missing(RunID{"00000000dead"}, c_);
  EXPECT_EQ(CodeOf(missing.AccumulateSupportsStop(bg, true)), "engine.run.DOES_NOT_EXIST");
  // Held until the end of the test, so the call below cannot get the lock and has to wait until
  // its context is cancelled.
  auto lock = c_->LockRun(bg, id_);
  ASSERT_TRUE(lock.ok());
  auto [ctx, cancel] = Context::WithCancel(bg);
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(300ms);
    cancel();
  });
  EXPECT_EQ(CodeOf(m.AccumulateSupportsStop(ctx, true)), "engine.run.BUSY");
  // A std::thread that is still joinable when destroyed ends the program.
  canceller.join();
  (void)(*lock)();
}

TEST_F(UpdaterOnDiskTest, EntityDirectoryErrorsComeFromTheWriter) {
  // Uses a builder and writer of its own, because the fixture's writer works on real directories
  // and could not be told to fail.
  auto builder = NewBuilder();
  auto writer = std::make_shared<RecordingWriter>();
  writer->dirs_error = errors::New("mkdir refused");
  RunManifestUpdater u(builder, writer);
  EXPECT_EQ(u.WriteEntityDirs()->Text(), "mkdir refused");
}

}  // namespace
}  // namespace lumetra::run
