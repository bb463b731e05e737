#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "quarv-engine/run/collection.h"
#include "quarv-engine/run/filelock.h"
#include "quarv-engine/run/test_support.h"

namespace lumetra::run {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::CodeOf;
using testing::Helper;
using testing::MakeRun;
using testing::MetaOf;
using testing::NewCollection;
using testing::PathExists;
using testing::TempDir;

// A context that its own thread cancels after `after`.
class CancelAfter {
 public:
  explicit CancelAfter(std::chrono::milliseconds after) {
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    ctx_ = ctx;
    thread_ = std::thread([after, cancel = cancel] {
      std::this_thread::sleep_for(after);
      cancel();
    });
  }
  ~CancelAfter() { thread_.join(); }
  const Context& ctx() const { return ctx_; }

 private:
  Context ctx_ = Context::Background();
  std::thread thread_;
};

// A caller's deadline far past the bound a wait should end by, and far
// before the run lock's own: a wait that ends while the fence still stands
// ended by its own bound (or its caller's cancellation), not by the run
// lock's time-out, whatever the machine's load.
struct Fence {
  Fence() {
    auto [c, cancel] = Context::WithTimeout(Context::Background(), kRunLockTimeout / 2);
    ctx = c;
    cancel_ = cancel;
  }
  ~Fence() { cancel_(); }
  Context ctx = Context::Background();

 private:
  Context::CancelFunc cancel_;
};

template <typename F>
std::chrono::milliseconds Timed(F&& f) {
  auto start = Clock::now();
  f();
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
}

class RunLockTest : public ::testing::Test {
 protected:
  TempDir dir_;
  std::string primary_ = dir_.Join("data/runs");
  std::shared_ptr<RunCollection> c_ = NewCollection(primary_);
};

TEST_F(RunLockTest, LeaseRefusesInvalidIDsAndCreatesNothing) {
  for (const std::string id : {"", ".", "a.b", "a/b", "..", "a\\b"}) {
    auto lease = c_->LeaseRun(Context::Background(), RunID{id});
    ASSERT_FALSE(lease.ok()) << id;
    EXPECT_EQ(CodeOf(lease.error()), "engine.run.DOES_NOT_EXIST") << id;
    EXPECT_EQ(MetaOf(lease.error(), "runID"), id);
  }
  EXPECT_FALSE(PathExists(dir_.Join("data/locks")));
}

TEST_F(RunLockTest, LeaseWithoutRunExcludesOtherHandles) {
  RunID id{"feedfacecafe"};
  auto first = c_->LeaseRun(Context::Background(), id);
  ASSERT_TRUE(first.ok());
  const std::string leasefile = c_->getLockDir(id) + "/leasefile";
  struct stat st {};
  ASSERT_EQ(::stat(leasefile.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 0);

  Result<ReleaseFunc> second = errors::New("unset");
  Fence fence;
  auto waited = Timed([&] { second = c_->LeaseRun(fence.ctx, id); });
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(CodeOf(second.error()), "engine.run.BUSY");
  EXPECT_GE(waited, 180ms);
  EXPECT_FALSE(fence.ctx.Done()) << "the lease's own bound did not end the wait";

  EXPECT_EQ((*first)(), nullptr);
  EXPECT_EQ((*first)(), nullptr);  // a second release does nothing
  auto third = c_->LeaseRun(Context::Background(), id);
  ASSERT_TRUE(third.ok());
  EXPECT_EQ((*third)(), nullptr);
}

TEST_F(RunLockTest, LeaseHeldByAnotherProcessUntilItIsKilled) {
  RunID id = MakeRun(*c_);
  Helper holder({"lease", primary_, id.Value});
  ASSERT_TRUE(holder.WaitReady()) << holder.Output();

  Result<ReleaseFunc> lease = errors::New("unset");
  Fence fence;
  auto waited = Timed([&] { lease = c_->LeaseRun(fence.ctx, id); });
  ASSERT_FALSE(lease.ok());
  EXPECT_EQ(CodeOf(lease.error()), "engine.run.BUSY");
  EXPECT_EQ(MetaOf(lease.error(), "runID"), id.Value);
  EXPECT_GE(waited, 180ms);
  EXPECT_FALSE(fence.ctx.Done()) << "the lease's own bound did not end the wait";
  // Deleting needs the lease too.
  EXPECT_EQ(CodeOf(c_->DeleteRun(Context::Background(), id)), "engine.run.BUSY");
  EXPECT_TRUE(PathExists(c_->GetRunPath(id)));

  holder.Kill();
  lease = c_->LeaseRun(Context::Background(), id);
  ASSERT_TRUE(lease.ok()) << errors::TextOf(lease.error());
  EXPECT_EQ((*lease)(), nullptr);
}

TEST_F(RunLockTest, LockOnMissingRunCreatesNothing) {
  auto lock = c_->LockRun(Context::Background(), RunID{"abcabcabcabc"});
  ASSERT_FALSE(lock.ok());
  EXPECT_EQ(CodeOf(lock.error()), "engine.run.DOES_NOT_EXIST");
  EXPECT_FALSE(PathExists(c_->getLockDir(RunID{"abcabcabcabc"})));
}

TEST_F(RunLockTest, SharedHoldersCoexistAndDelayAnExclusiveOne) {
  RunID id = MakeRun(*c_);
  auto r1 = c_->RLockRun(Context::Background(), id);
  auto r2 = c_->RLockRun(Context::Background(), id);
  ASSERT_TRUE(r1.ok());
  ASSERT_TRUE(r2.ok());
  struct stat st {};
  ASSERT_EQ(::stat((c_->getLockDir(id) + "/lockfile").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  {
    // Cancelled while waiting: BUSY at the cancellation, not at the timeout.
    Fence fence;
    auto [ctx, cancel] = Context::WithCancel(fence.ctx);
    std::thread canceller([cancel = cancel] {
      std::this_thread::sleep_for(400ms);
      cancel();
    });
    Result<ReleaseFunc> x = errors::New("unset");
    auto waited = Timed([&] { x = c_->LockRun(ctx, id); });
    canceller.join();
    ASSERT_FALSE(x.ok());
    EXPECT_EQ(CodeOf(x.error()), "engine.run.BUSY");
    EXPECT_GE(waited, 380ms);
    EXPECT_FALSE(fence.ctx.Done()) << "the cancellation did not end the wait";
  }

  // Released while an exclusive locker waits: it gets the lock on a retry
  // after the last release, not at the end of its wait.
  Fence fence;
  auto waiter = std::async(std::launch::async, [&] {
    auto lock = c_->LockRun(fence.ctx, id);
    return std::make_pair(Clock::now(), std::move(lock));
  });
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ((*r1)(), nullptr);
  std::this_thread::sleep_for(300ms);
  auto released = Clock::now();
  EXPECT_EQ((*r2)(), nullptr);
  auto [when, lock] = waiter.get();
  ASSERT_TRUE(lock.ok());
  EXPECT_GE(when, released);
  EXPECT_FALSE(fence.ctx.Done()) << "taken only at the end of the wait";
  // Readers now wait for the writer.
  CancelAfter cancel(100ms);
  EXPECT_EQ(CodeOf(c_->RLockRun(cancel.ctx(), id).error()), "engine.run.BUSY");
  EXPECT_EQ((*lock)(), nullptr);
}

TEST_F(RunLockTest, EndedContextMakesNoAttempt) {
  RunID id = MakeRun(*c_);
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  cancel();
  // Nobody holds the lock, so any attempt would have taken it.
  Result<ReleaseFunc> lock = c_->LockRun(ctx, id);
  ASSERT_FALSE(lock.ok());
  EXPECT_EQ(CodeOf(lock.error()), "engine.run.BUSY");
}

TEST_F(RunLockTest, ExclusiveLockInAnotherProcess) {
  RunID id = MakeRun(*c_);
  Helper holder({"lock", primary_, id.Value, "exclusive"});
  ASSERT_TRUE(holder.WaitReady()) << holder.Output();
  {
    CancelAfter cancel(300ms);
    auto r = c_->RLockRun(cancel.ctx(), id);
    EXPECT_EQ(CodeOf(r.error()), "engine.run.BUSY");
  }
  // The lease is independent of the run lock.
  auto lease = c_->LeaseRun(Context::Background(), id);
  ASSERT_TRUE(lease.ok());
  (void)(*lease)();
  holder.Kill();
  auto r = c_->RLockRun(Context::Background(), id);
  ASSERT_TRUE(r.ok());
  (void)(*r)();
}

TEST_F(RunLockTest, ForeignExclusiveLockMakesRenameBusyAfterTheFullTimeout) {
  RunID id = MakeRun(*c_);
  const std::string before = testing::ReadFile(c_->getMetadataPath(id));
  Helper holder({"lock", primary_, id.Value, "exclusive"});
  ASSERT_TRUE(holder.WaitReady()) << holder.Output();
  Error err;
  auto waited = Timed([&] { err = c_->RenameRun(Context::Background(), id, "renamed"); });
  EXPECT_EQ(CodeOf(err), "engine.run.BUSY");
  EXPECT_EQ(MetaOf(err, "runID"), id.Value);
  EXPECT_GE(waited, 9900ms);
  EXPECT_EQ(testing::ReadFile(c_->getMetadataPath(id)), before);
}

TEST_F(RunLockTest, UnusableLockFilesAreBusyOrCreateLock) {
  RunID id = MakeRun(*c_);
  // The lock file cannot be created: BUSY.
  std::filesystem::create_directories(c_->getLockDir(id));
  std::filesystem::create_symlink(dir_.Join("missing/dir/target"), c_->getLockDir(id) + "/lockfile");
  auto lock = c_->LockRun(Context::Background(), id);
  EXPECT_EQ(CodeOf(lock.error()), "engine.run.BUSY");

  // The lock directory cannot be created: CREATE_LOCK, naming the directory.
  TempDir other;
  testing::WriteFile(other.Join("data/locks"), "a file where the directory belongs");
  auto c2 = NewCollection(other.Join("data/runs"));
  RunID id2 = MakeRun(*c2);
  auto lock2 = c2->LockRun(Context::Background(), id2);
  EXPECT_EQ(CodeOf(lock2.error()), "engine.run.CREATE_LOCK");
  EXPECT_EQ(MetaOf(lock2.error(), "lockDir"), other.Join("data/locks/") + id2.Value);
  auto lease2 = c2->LeaseRun(Context::Background(), id2);
  EXPECT_EQ(CodeOf(lease2.error()), "engine.run.CREATE_LOCK");
}

TEST_F(RunLockTest, LockRemakesARemovedLockDirectory) {
  RunID id = MakeRun(*c_);
  auto first = c_->LockRun(Context::Background(), id);
  ASSERT_TRUE(first.ok());
  ASSERT_EQ((*first)(), nullptr);
  // The whole locks folder is cleared by hand; the next lock makes it again
  // and still excludes every other holder.
  const std::string locks = std::filesystem::path(c_->getLockDir(id)).parent_path();
  std::filesystem::remove_all(locks);
  auto held = c_->LockRun(Context::Background(), id);
  ASSERT_TRUE(held.ok()) << errors::TextOf(held.error());
  EXPECT_TRUE(PathExists(c_->getLockDir(id) + "/lockfile"));
  {
    CancelAfter soon(200ms);
    auto second = c_->RLockRun(soon.ctx(), id);
    EXPECT_EQ(CodeOf(second.error()), "engine.run.BUSY");
  }
  EXPECT_EQ((*held)(), nullptr);
  auto shared = c_->RLockRun(Context::Background(), id);
  ASSERT_TRUE(shared.ok());
  EXPECT_EQ((*shared)(), nullptr);
}

TEST_F(RunLockTest, LockOnReplacedLockFileStillExcludes) {
  RunID id = MakeRun(*c_);
  const std::string lockfile = c_->getLockDir(id) + "/lockfile";
  auto first = c_->LockRun(Context::Background(), id);
  ASSERT_TRUE(first.ok());
  // A waiter opens the current file; the holder then deletes it.
  auto waiter = std::async(std::launch::async, [&] { return c_->LockRun(Context::Background(), id); });
  std::this_thread::sleep_for(100ms);
  ASSERT_EQ(::unlink(lockfile.c_str()), 0);
  EXPECT_EQ((*first)(), nullptr);
  auto got = waiter.get();
  ASSERT_TRUE(got.ok());
  // The waiter holds the file that is now at the path, so a newcomer is
  // excluded.
  CancelAfter cancel(300ms);
  EXPECT_EQ(CodeOf(c_->LockRun(cancel.ctx(), id).error()), "engine.run.BUSY");
  EXPECT_EQ((*got)(), nullptr);
}

// The listing's one-attempt shared lock: taken only on an existing lock
// file nobody holds exclusively, it excludes writers like any shared lock
// until its descriptor is closed, and it never creates a file.
TEST_F(RunLockTest, OneAttemptSharedLockAt) {
  RunID id = MakeRun(*c_);
  ASSERT_EQ((*c_->LockRun(Context::Background(), id))(), nullptr);  // makes the lock file
  const std::string locks = std::filesystem::path(c_->getLockDir(id)).parent_path();
  const int locks_fd = ::open(locks.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(locks_fd, 0);
  const std::string relative = id.Value + "/" + kLockFileName;
  const FileLock lock(c_->getLockDir(id) + "/" + kLockFileName);

  const int held = TryLockSharedAt(locks_fd, relative.c_str());
  ASSERT_GE(held, 0);
  EXPECT_FALSE(lock.TryLock(/*shared=*/false).acquired);
  auto other_reader = lock.TryLock(/*shared=*/true);
  EXPECT_TRUE(other_reader.acquired);
  ASSERT_EQ(other_reader.release(), nullptr);
  ASSERT_EQ(::close(held), 0);
  auto writer = lock.TryLock(/*shared=*/false);
  ASSERT_TRUE(writer.acquired);
  // Held exclusively, here or by another process: not taken.
  EXPECT_EQ(TryLockSharedAt(locks_fd, relative.c_str()), -1);
  ASSERT_EQ(writer.release(), nullptr);
  {
    Helper holder({"lock", primary_, id.Value, "exclusive"});
    ASSERT_TRUE(holder.WaitReady()) << holder.Output();
    EXPECT_EQ(TryLockSharedAt(locks_fd, relative.c_str()), -1);
    holder.Kill();
  }
  // A missing lock file is left missing.
  RunID other = MakeRun(*c_);
  const std::string missing = other.Value + "/" + kLockFileName;
  EXPECT_EQ(TryLockSharedAt(locks_fd, missing.c_str()), -1);
  EXPECT_FALSE(PathExists(c_->getLockDir(other) + "/" + kLockFileName));
  ::close(locks_fd);
}

}  // namespace
}  // namespace lumetra::run
