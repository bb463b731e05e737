/*
 * Runs the lock on real files in temporary directories, with forked children as the other
 * processes, and feeds the lock table parser made-up text. Callbacks can come on other threads, so
 * the tests collect events under a mutex or through promises and wait for them before going on.
 * The children use two pipes: a byte from the child says it holds the lock, a byte to it says let
 * go. The 50 ms waits show that a caller is still kept out; order comes from the events, not from
 * sleeping.
 */
#include "tessan-agent/filelock/filelock.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "quarv-engine/testsupport/testsupport.h"

namespace lumetra::filelock {
namespace {

using namespace std::chrono_literals;
using testsupport::TempDir;

constexpr auto kDelay = 5ms;

// Looks at a link itself, not its target. The type bits are included, so the tests mask with 07777
// to compare permissions.
mode_t LModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode;
}

TEST(EnsureLockPath, CreatesSharedDirectoryAndFileUnderRestrictiveUmask) {
  TempDir tmp;
  std::string file = tmp / "a/quvex/lockfile_v2";
  // Under this umask alone the directory would come out as 0700 and the file as 0600. The mask
  // belongs to the whole process, so it is put back before the first assertion that can leave the
  // test.
  mode_t old = ::umask(077);
  auto lock = NewCrossProcessLock(file, kDelay);
  ::umask(old);
  ASSERT_TRUE(lock.ok()) << errors::TextOf(lock.error());
  EXPECT_EQ(LModeOf(tmp / "a/quvex") & 07777, 01777u);
  EXPECT_EQ(LModeOf(file) & 07777, 0666u);
  EXPECT_TRUE(S_ISREG(LModeOf(file)));
}

TEST(EnsureLockPath, ExistingFileIsLeftAlone) {
  TempDir tmp;
  std::string file = tmp.Write("quvex/lockfile_v2", "");
  // These modes differ from 0666 and 01777, so a chmod by the lock would show. They also prove
  // that an existing directory need not be sticky.
  ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
  ASSERT_EQ(::chmod((tmp / "quvex").c_str(), 0755), 0);
  ASSERT_TRUE(NewCrossProcessLock(file, kDelay).ok());
  EXPECT_EQ(LModeOf(file) & 07777, 0644u);
  EXPECT_EQ(LModeOf(tmp / "quvex") & 07777, 0755u);
}

TEST(EnsureLockPath, Refusals) {
  TempDir tmp;
  // A regular file in place of the directory.
  std::string blocker = tmp.Write("plain", "x");
  auto r = NewCrossProcessLock(blocker + "/lockfile_v2", kDelay);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(errors::TextOf(r.error()),
            "failed to prepare lock path \"" + blocker + "\": validate lock directory: path is not a directory");
  auto pe = errors::As<LockPathError>(r.error());
  ASSERT_NE(pe, nullptr);
  EXPECT_EQ(pe->Path(), blocker);

  // A symbolic link in place of the directory, even to a real directory.
  std::string real = tmp.Mkdir("real");
  ASSERT_EQ(::symlink(real.c_str(), (tmp / "linkdir").c_str()), 0);
  r = NewCrossProcessLock(tmp / "linkdir/lockfile_v2", kDelay);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(errors::TextOf(r.error()), "failed to prepare lock path \"" + tmp / "linkdir" +
                                           "\": validate lock directory: path is not a directory");
  EXPECT_FALSE(std::filesystem::exists(real + "/lockfile_v2"));

  // A symbolic link planted as the lock file: refused, nothing created
  // through it.
  std::string dir = tmp.Mkdir("quvex");
  // Never created, so the link points to nothing: a plain O_CREAT open would follow it and make
  // this file.
  std::string victim = tmp / "victim";
  ASSERT_EQ(::symlink(victim.c_str(), (dir + "/lockfile_v2").c_str()), 0);
  r = NewCrossProcessLock(dir + "/lockfile_v2", kDelay);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(errors::TextOf(r.error()), "failed to prepare lock path \"" + dir +
                                           "/lockfile_v2\": validate lock file: path is not a regular file");
  ASSERT_NE(errors::As<LockPathError>(r.error()), nullptr);
  EXPECT_FALSE(std::filesystem::exists(victim));
}

TEST(HoldLock, SymlinkPlantedAfterStartIsRefused) {
  TempDir tmp;
  std::string file = tmp / "quvex/lockfile_v2";
  auto lock = NewCrossProcessLock(file, kDelay);
  ASSERT_TRUE(lock.ok());
  ASSERT_EQ(::unlink(file.c_str()), 0);
  ASSERT_EQ(::symlink((tmp / "victim").c_str(), file.c_str()), 0);
  bool granted = false;
  // The new caller's path check meets the link and fails. Nothing ends the background context, so
  // only that failure can make HoldLock return without a grant.
  Error err = lock.value()->HoldLock(Context::Background(), [&] { granted = true; });
  ASSERT_NE(errors::As<LockPathError>(err), nullptr) << errors::TextOf(err);
  EXPECT_FALSE(granted);
  EXPECT_FALSE(std::filesystem::exists(tmp / "victim"));
}

TEST(HoldLock, RemovedFileIsCreatedAgain) {
  TempDir tmp;
  std::string file = tmp / "quvex/lockfile_v2";
  auto lock = NewCrossProcessLock(file, kDelay);
  ASSERT_TRUE(lock.ok());
  // The path check made for each new caller creates it again before the first open.
  ASSERT_EQ(::unlink(file.c_str()), 0);
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  int granted = 0;
  // Cancelling inside the callback makes HoldLock stop waiting as soon as it has the lock. The
  // callback runs on the thread that called HoldLock, here the test's own, so `granted` needs no
  // guard.
  Error err = lock.value()->HoldLock(ctx, [&, c = cancel] {
    ++granted;
    c();
  });
  EXPECT_EQ(err, nullptr);
  EXPECT_EQ(granted, 1);
  EXPECT_EQ(LModeOf(file) & 07777, 0666u);
}

TEST(HoldLock, SecondCallInProcessWaitsForTheFirst) {
  TempDir tmp;
  auto lock = NewCrossProcessLock(tmp / "quvex/lockfile_v2", kDelay);
  ASSERT_TRUE(lock.ok());
  auto l = lock.value();

  auto [ctx1, cancel1] = Context::WithCancel(Context::Background());
  std::promise<void> first_granted;
  std::future<Error> first = std::async(std::launch::async, [&, c = ctx1] {
    return l->HoldLock(c, [&] { first_granted.set_value(); });
  });
  first_granted.get_future().wait();

  // A waiter that gives up is never granted.
  auto [ctx2, cancel2] = Context::WithCancel(Context::Background());
  std::atomic<bool> quitter_granted{false};
  std::future<Error> quitter = std::async(std::launch::async, [&, c = ctx2] {
    return l->HoldLock(c, [&] { quitter_granted = true; });
  });

  auto [ctx3, cancel3] = Context::WithCancel(Context::Background());
  std::promise<void> third_granted;
  auto third_future = third_granted.get_future();
  std::future<Error> third = std::async(std::launch::async, [&, c = ctx3] {
    return l->HoldLock(c, [&] { third_granted.set_value(); });
  });
  EXPECT_EQ(third_future.wait_for(50ms), std::future_status::timeout);  // still held by the first

  // The first call still holds the lock, so the quitter cannot have been granted, whichever of the
  // two waiting calls queued first.
  cancel2();
  EXPECT_TRUE(errors::Is(quitter.get(), errors::Canceled()));
  EXPECT_FALSE(quitter_granted);

  cancel1();
  EXPECT_EQ(first.get(), nullptr);
  third_future.wait();
  cancel3();
  EXPECT_EQ(third.get(), nullptr);
}

// The lock taken in a child process keeps this process out until the child
// lets it go.
// Queued callers get the lock in the order they came, one at a time; one
// that leaves the queue is passed over, and a failure reaches only the
// caller whose try it was.
TEST(Acquire, CallersTakeTheLockInTurn) {
  TempDir tmp;
  std::string file = tmp / "quvex/lockfile_v2";
  auto lock = NewCrossProcessLock(file, kDelay);
  ASSERT_TRUE(lock.ok());
  auto& l = *lock.value();
  std::mutex mu;
  std::vector<std::string> events;
  auto note = [&](std::string e) {
    std::lock_guard<std::mutex> g(mu);
    events.push_back(std::move(e));
  };
  auto seen = [&] {
    std::lock_guard<std::mutex> g(mu);
    return events;
  };
  auto waitFor = [&](size_t n) {
    // Gives up after 2000 rounds of 5 ms, about 10 s, and returns what has come, so a missing
    // event fails the comparison instead of hanging.
    for (int i = 0; i < 2000 && seen().size() < n; ++i) std::this_thread::sleep_for(5ms);
    return seen();
  };
  auto queue = [&](const std::string& name) {
    return l.Acquire([&, name] { note(name + " granted"); }, [&, name](Error) { note(name + " failed"); });
  };
  auto first = queue("first");
  ASSERT_EQ(waitFor(1), (std::vector<std::string>{"first granted"}));
  auto second = queue("second");
  auto third = queue("third");
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(seen().size(), 1u);
  // Before the first, so that the freed lock has only the third to go to; the other way round the
  // second could be granted in between.
  l.Release(second);
  l.Release(first);
  EXPECT_EQ(waitFor(2), (std::vector<std::string>{"first granted", "third granted"}));

  // The file becomes a link: the next caller's try fails, and only its own.
  ASSERT_EQ(::unlink(file.c_str()), 0);
  ASSERT_EQ(::symlink((tmp / "victim").c_str(), file.c_str()), 0);
  // Queued while the third holds the lock, so its try starts only after the release below. The
  // third keeps its lock through the unlink, since flock() belongs to the open file and not to the
  // name.
  auto fourth = queue("fourth");
  l.Release(third);
  EXPECT_EQ(waitFor(3), (std::vector<std::string>{"first granted", "third granted", "fourth failed"}));
  l.Release(fourth);
  EXPECT_FALSE(std::filesystem::exists(tmp / "victim"));
}

TEST(HoldLock, ExcludesOtherProcesses) {
  TempDir tmp;
  std::string file = tmp / "quvex/lockfile_v2";
  int to_child[2], from_child[2];
  ASSERT_EQ(::pipe(to_child), 0);
  ASSERT_EQ(::pipe(from_child), 0);
  // Forked before this process makes its lock object: fork() copies only the calling thread, so a
  // worker would be missing in the child.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(to_child[1]);
    ::close(from_child[0]);
    auto lock = NewCrossProcessLock(file, kDelay);
    // The exit status tells the parent what happened: 2 for the path, 1 for HoldLock, 0 for
    // success. _exit() skips the test framework's clean-up, which belongs to the parent.
    if (!lock.ok()) ::_exit(2);
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    // HoldLock blocks until the context ends, so another thread has to wait for the parent's byte
    // and cancel.
    std::thread releaser([&, c = cancel] {
      char b;
      (void)!::read(to_child[0], &b, 1);
      c();
    });
    Error err = lock.value()->HoldLock(ctx, [&] {
      char b = 'g';
      (void)!::write(from_child[1], &b, 1);
    });
    releaser.join();
    ::_exit(err ? 1 : 0);
  }
  ::close(to_child[0]);
  ::close(from_child[1]);
  char b = 0;
  // The parent's copy of the write end is closed above, so a child that dies early makes read()
  // return 0 instead of blocking.
  ASSERT_EQ(::read(from_child[0], &b, 1), 1);  // the child holds the lock

  auto lock = NewCrossProcessLock(file, kDelay);
  ASSERT_TRUE(lock.ok());
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::promise<void> granted;
  auto granted_future = granted.get_future();
  std::future<Error> waiter = std::async(std::launch::async, [&, c = ctx] {
    return lock.value()->HoldLock(c, [&] { granted.set_value(); });
  });
  EXPECT_EQ(granted_future.wait_for(50ms), std::future_status::timeout);

  ASSERT_EQ(::write(to_child[1], "r", 1), 1);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  granted_future.wait();
  cancel();
  EXPECT_EQ(waiter.get(), nullptr);
  ::close(to_child[1]);
  ::close(from_child[0]);
}

TEST(HolderFromLockTable, FindsTheWriteFlockOnTheFileOnly) {
  const dev_t dev = makedev(0x08, 0x02);
  const ino_t ino = 1234567;
  struct Case {
    const char* name;
    std::string table;
    pid_t pid;
  };
  // A pid of 0 means no holder. In "among others" each line but the last differs from the wanted
  // one in a single field: the kind, the inode, the minor number, the access. Only pid 15 matches.
  const std::vector<Case> cases = {
      {"the holder", "1: FLOCK  ADVISORY  WRITE 4321 08:02:1234567 0 EOF\n", 4321},
      {"among others",
       "1: POSIX  ADVISORY  WRITE 11 08:02:1234567 0 EOF\n"
       "2: FLOCK  ADVISORY  WRITE 12 08:02:7654321 0 EOF\n"
       "3: FLOCK  ADVISORY  WRITE 13 08:03:1234567 0 EOF\n"
       "4: FLOCK  ADVISORY  READ  14 08:02:1234567 0 EOF\n"
       "5: FLOCK  ADVISORY  WRITE 15 08:02:1234567 0 EOF\n",
       15},
      {"a queued request is no holder", "1: -> FLOCK  ADVISORY  WRITE 99 08:02:1234567 0 EOF\n", 0},
      {"inode prefix is no match", "1: FLOCK  ADVISORY  WRITE 7 08:02:12345678 0 EOF\n", 0},
      {"hex device numbers", "1: FLOCK  ADVISORY  WRITE 8 fd:1a:42 0 EOF\n", 0},
      {"pid outside the view", "1: FLOCK  ADVISORY  WRITE -1 08:02:1234567 0 EOF\n", 0},
      {"pid zero", "1: FLOCK  ADVISORY  WRITE 0 08:02:1234567 0 EOF\n", 0},
      {"garbled pid", "1: FLOCK  ADVISORY  WRITE 12x 08:02:1234567 0 EOF\n", 0},
      {"short line", "1: FLOCK  ADVISORY\n", 0},
      {"empty table", "", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(HolderFromLockTable(c.table, dev, ino).pid, c.pid) << c.name;
  }
  // The same line as in the table of cases, now asked for its own device: fd:1a is read as
  // hexadecimal, 42 as decimal.
  EXPECT_EQ(HolderFromLockTable("1: FLOCK  ADVISORY  WRITE 8 fd:1a:42 0 EOF\n", makedev(0xfd, 0x1a), 42).pid, 8);
}

// The notices of a waiting Acquire, in order, and who each names.
struct Notes {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> events;
  std::vector<LockHolder> holders;
  void Add(std::string e) {
    std::lock_guard<std::mutex> l(mu);
    events.push_back(std::move(e));
    cv.notify_all();
  }
  // Counts events, not which ones, and returns false after 60 s so the tests fail rather than
  // hang.
  bool WaitFor(size_t n) {
    std::unique_lock<std::mutex> l(mu);
    return cv.wait_for(l, 60s, [&] { return events.size() >= n; });
  }
};

std::shared_ptr<CrossProcessLock::Waiter> Queue(CrossProcessLock& l, Notes& n, const std::string& name) {
  return l.Acquire([&n, name] { n.Add(name + " granted"); }, [&n, name](Error) { n.Add(name + " failed"); },
                   [&n, name](const LockHolder& h) {
                     {
                       // Stored before the event is added, so a test that has seen "busy" also
                       // finds its holder. The guard ends first because Add locks the same mutex.
                       std::lock_guard<std::mutex> g(n.mu);
                       n.holders.push_back(h);
                     }
                     n.Add(name + " busy");
                   });
}

TEST(Acquire, AWaiterIsToldThisProcessHoldsTheLock) {
  TempDir tmp;
  auto lock = NewCrossProcessLock(tmp / "quvex/lockfile_v2", kDelay);
  ASSERT_TRUE(lock.ok());
  Notes n;
  auto first = Queue(*lock.value(), n, "first");
  // Once the first is granted, Acquire itself tells the next two on this thread, so their notices
  // come in the order of the calls.
  ASSERT_TRUE(n.WaitFor(1));
  auto second = Queue(*lock.value(), n, "second");
  auto third = Queue(*lock.value(), n, "third");
  ASSERT_TRUE(n.WaitFor(3));
  lock.value()->Release(first);
  ASSERT_TRUE(n.WaitFor(4));
  // The third still waits: letting it go before the second keeps it from
  // being granted in between.
  lock.value()->Release(third);
  lock.value()->Release(second);
  std::lock_guard<std::mutex> g(n.mu);
  // A free lock is granted without a busy notice; the grant comes after it.
  EXPECT_EQ(n.events, (std::vector<std::string>{"first granted", "second busy", "third busy", "second granted"}));
  ASSERT_EQ(n.holders.size(), 2u);
  for (const auto& h : n.holders) {
    EXPECT_EQ(h.pid, ::getpid());
    EXPECT_EQ(h.uid, ::geteuid());
  }
}

TEST(Acquire, AWaiterIsToldWhichProcessHoldsTheFile) {
  TempDir tmp;
  std::string file = tmp / "quvex/lockfile_v2";
  // Makes the file before the fork, as the child opens it without O_CREAT. No caller was queued,
  // so no worker thread exists yet.
  ASSERT_TRUE(NewCrossProcessLock(file, kDelay).ok());
  int to_child[2], from_child[2];
  ASSERT_EQ(::pipe(to_child), 0);
  ASSERT_EQ(::pipe(from_child), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(to_child[1]);
    ::close(from_child[0]);
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    // A bare flock() without CrossProcessLock: the lock ends when the process does and its
    // descriptor closes.
    if (fd < 0 || ::flock(fd, LOCK_EX) != 0) ::_exit(2);
    char b = 'g';
    (void)!::write(from_child[1], &b, 1);
    (void)!::read(to_child[0], &b, 1);
    ::_exit(0);
  }
  ::close(to_child[0]);
  ::close(from_child[1]);
  char b = 0;
  ASSERT_EQ(::read(from_child[0], &b, 1), 1);  // the child holds the file

  auto lock = NewCrossProcessLock(file, kDelay);
  ASSERT_TRUE(lock.ok());
  Notes n;
  auto first = Queue(*lock.value(), n, "first");
  // This notice comes from a try on the lock's thread, which found the child in /proc/locks.
  ASSERT_TRUE(n.WaitFor(1));
  auto second = Queue(*lock.value(), n, "second");
  // Waited for while the child still holds the file; otherwise the second could be told that this
  // process holds it.
  ASSERT_TRUE(n.WaitFor(2));
  ASSERT_EQ(::write(to_child[1], "r", 1), 1);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_TRUE(n.WaitFor(3));
  // The first release hands the lock to the second waiter: wait for that
  // grant, so the events below do not depend on the scheduler.
  lock.value()->Release(first);
  ASSERT_TRUE(n.WaitFor(4));
  lock.value()->Release(second);
  ::close(to_child[1]);
  ::close(from_child[0]);
  std::lock_guard<std::mutex> g(n.mu);
  EXPECT_EQ(n.events, (std::vector<std::string>{"first busy", "second busy", "first granted", "second granted"}));
  ASSERT_EQ(n.holders.size(), 2u);
  for (const auto& h : n.holders) {
    EXPECT_EQ(h.pid, pid);
    EXPECT_EQ(h.uid, ::geteuid());
  }
}

}  // namespace
}  // namespace lumetra::filelock
