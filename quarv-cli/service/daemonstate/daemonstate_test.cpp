/*
 * Tests the record file, the two locks, discovery and clean-up with real files and real processes.
 * A StateHome gives a test its own state directory, so records and locks do not pass from one test
 * to the next. Helper processes play the daemon or a rival command; they print a word once they
 * hold their lock, and the tests read that word before they look, so that they need not guess at
 * timing. Tests that involve a second user need root and skip themselves without it. StateLockFree
 * at the end of many tests shows that the path just taken gave the state lock back.
 */
#include "quarv-cli/service/daemonstate/daemonstate.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "quarv-cli/service/daemonstate/test_support.h"
#include "quarv-engine/testsupport/testsupport.h"
#include "quarv-engine/util/oserror.h"

namespace lumetra::daemonstate {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::Helper;
using testing::StateHome;
using Clock = std::chrono::steady_clock;

// The path of the helper program comes from the build as a macro. Its first argument picks the
// lock to hold, and for hold-state the second is the time in milliseconds.
const std::string kHelper = DAEMONSTATE_TEST_HELPER;

// Puts bytes in place without going through Store, so that tests can plant records which
// Store::Write would refuse. Missing folders are made with the default mode, not 0700.
void WriteRaw(const std::string& path, const std::string& data) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << data;
}

// A missing file reads as an empty string, so comparing with text that is not empty also proves
// that the file is there.
std::string ReadRaw(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Follows links: a link whose target is missing counts as not existing.
bool Exists(const std::string& path) { return std::filesystem::exists(path); }

// Follows links, so for a linked record this is the mode of the target. The mask drops the file
// type: 0100600 becomes 0600.
mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// A helper process that holds the lifetime lock (and, with a port, has
// written daemon.json as a daemon does).
std::unique_ptr<Helper> StartLifetimeHolder(std::optional<int> port = std::nullopt) {
  std::vector<std::string> argv = {kHelper, "hold-lifetime"};
  if (port) {
    argv.push_back("127.0.0.1");
    argv.push_back(std::to_string(*port));
  }
  auto h = std::make_unique<Helper>(argv);
  // Waiting for this word is what makes the helper usable: when the function returns, the lock is
  // already held and no test can look too early.
  EXPECT_EQ(h->ReadLine(), "locked");
  return h;
}

// A context that ends by its deadline alone. It is never cancelled early:
// a deadline context cancelled while the process-wide deadline timer waits
// on it is read after release by that timer (reported to the owners of the
// context package), so tests let their deadlines run out instead.
Context Within(std::chrono::milliseconds d) { return Context::WithTimeout(Context::Background(), d).first; }

// True when the state lock can be had at once, i.e. nobody kept it.
bool StateLockFree() {
  // 50 ms is less than the 100 ms pause between attempts, so this comes down to one attempt: the
  // lock is free now or the deadline ends the wait.
  Context ctx = Within(50ms);
  auto lock = AcquireStateLock(ctx);
  // The lock is given back at once, so the check can also be made in the middle of a test.
  return lock.ok() && lock->Release() == nullptr;
}

Context Bg() { return Context::Background(); }

// ---------------------------------------------------------------- daemon.json

TEST(DaemonStateStore, WritesCompactRecordAtomicallyWithPrivateModes) {
  StateHome home;
  auto store = NewStore();
  ASSERT_TRUE(store.ok()) << errors::TextOf(store.error());
  EXPECT_EQ(store->Path(), home.File("daemon.json"));

  ASSERT_EQ(store->Write("127.0.0.1", 50051), nullptr);
  // The bytes are compared exactly: host first, no blanks and no line break at the end.
  EXPECT_EQ(ReadRaw(home.File("daemon.json")), "{\"host\":\"127.0.0.1\",\"server_port\":50051}");
  EXPECT_EQ(ModeOf(home.File("daemon.json")), 0600u);
  EXPECT_EQ(ModeOf(home.StateDir()), 0700u);

  auto d = store->Read();
  ASSERT_TRUE(d.ok()) << errors::TextOf(d.error());
  EXPECT_EQ(*d, (Daemon{"127.0.0.1", 50051}));

  // Replacing leaves no temporary file behind.
  ASSERT_EQ(store->Write("::1", 1), nullptr);
  // This record is shorter than the first one, so bytes left over from the first would show.
  EXPECT_EQ(ReadRaw(home.File("daemon.json")), "{\"host\":\"::1\",\"server_port\":1}");
  int entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(home.StateDir())) ++entries;
  // The one entry is daemon.json. Store takes no lock itself, so there is no lock file to count
  // either.
  EXPECT_EQ(entries, 1);
}

// A daemon.json that is a link (to a dotfiles folder, say) stays a link:
// the record is written into the file it names, whose mode is kept, and
// read back through it.
TEST(DaemonStateStore, ALinkedRecordStaysALink) {
  for (const bool relative : {false, true}) {
    SCOPED_TRACE(relative ? "relative link" : "absolute link");
    StateHome home;
    const std::string real = home.Root() + "/dotfiles/daemon.json";
    WriteRaw(real, "{\"host\":\"::1\",\"server_port\":1}");
    // 0640 differs from the 0600 that Store::Write asks for, so the check below can tell a kept
    // mode from a newly set one.
    ASSERT_EQ(::chmod(real.c_str(), 0640), 0);
    std::filesystem::create_directories(home.StateDir());
    // A relative target is resolved from the folder that holds the link, not from the working
    // directory; two steps up lead from the state directory to Root.
    const std::string target = relative ? "../../dotfiles/daemon.json" : real;
    ASSERT_EQ(::symlink(target.c_str(), home.File("daemon.json").c_str()), 0);
    auto store = NewStore();
    ASSERT_TRUE(store.ok()) << errors::TextOf(store.error());
    ASSERT_EQ(store->Write("127.0.0.1", 50051), nullptr);
    struct stat st {};
    // lstat looks at the link itself. stat would follow it and show a regular file even where the
    // link is still in place.
    ASSERT_EQ(::lstat(home.File("daemon.json").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(std::filesystem::read_symlink(home.File("daemon.json")).string(), target);
    EXPECT_EQ(ReadRaw(real), "{\"host\":\"127.0.0.1\",\"server_port\":50051}");
    EXPECT_EQ(ModeOf(real), 0640u);
    auto d = store->Read();
    ASSERT_TRUE(d.ok()) << errors::TextOf(d.error());
    EXPECT_EQ(*d, (Daemon{"127.0.0.1", 50051}));
    // Nothing else is left beside either name.
    for (const std::string& dir : {home.StateDir(), home.Root() + "/dotfiles"}) {
      int entries = 0;
      for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir)) ++entries;
      EXPECT_EQ(entries, 1) << dir;
    }
  }
}

// Root with a user's state folder (sudo -E) takes no daemon record through
// a link that user planted: neither the host and port of a file the link
// names, nor a word of its text in an error. The user reads it as ever.
TEST(DaemonStateStore, AsRootAnotherUsersLinkedRecordIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root and a second user";
  constexpr uid_t kUser = 65534;
  StateHome home;
  // The other user must be able to pass through this folder for the part that runs without root.
  ASSERT_EQ(::chmod(home.Root().c_str(), 0755), 0);
  const std::string root_only = home.Root() + "/root-only.json";
  WriteRaw(root_only, "{\"host\":\"rootsecret\",\"server_port\":1}");
  ASSERT_EQ(::chmod(root_only.c_str(), 0600), 0);
  const std::string root_folder = home.Root() + "/rootstate";
  std::filesystem::create_directories(root_folder);
  // Both of root's files hold the word rootsecret, one as a valid record and one as text that does
  // not parse, so a leak would show either as an accepted host or as a quote in a decoding error.
  WriteRaw(root_folder + "/daemon.json", "not json rootsecret");
  ASSERT_EQ(::chmod(root_folder.c_str(), 0700), 0);
  const std::string own = home.Root() + "/state/dotfiles/daemon.json";
  // lchown changes the owner of a link itself; chown would follow it and give root's file to the
  // user. A failed ASSERT in here leaves only the lambda, not the test.
  auto give = [](const std::string& p) { ASSERT_EQ(::lchown(p.c_str(), kUser, kUser), 0) << p; };
  struct Case {
    std::string name;
    std::string link, target;  // the user's link and what it names
    // Whether the user, without root, can read a record at this path; true only where the link
    // leads to the user's own file.
    bool user_reads;
  };
  const std::vector<Case> cases = {
      {"link at the record to a root-only file", home.File("daemon.json"), root_only, false},
      {"linked state folder", home.StateDir(), root_folder, false},
      {"link to the user's own record", home.File("daemon.json"), "../dotfiles/daemon.json", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from an empty tree, since symlink fails when its name is already taken by
    // the case before.
    std::filesystem::remove_all(home.Root() + "/state");
    std::filesystem::create_directories(home.Root() + "/state/dotfiles");
    give(home.Root() + "/state");
    give(home.Root() + "/state/dotfiles");
    WriteRaw(own, "{\"host\":\"h\",\"server_port\":7}");
    give(own);
    // In the linked-folder case the link takes the name of the state directory, so that directory
    // must not be made.
    if (c.link != home.StateDir()) {
      std::filesystem::create_directories(home.StateDir());
      give(home.StateDir());
    }
    ASSERT_EQ(::symlink(c.target.c_str(), c.link.c_str()), 0);
    give(c.link);
    Store store(home.File("daemon.json"));
    auto got = store.Read();
    if (got.ok()) {
      ADD_FAILURE() << "root took the record " << got->Host << ":" << got->ServerPort;
    } else {
      // The message names the link that was refused, which in the second case is the state
      // directory and not daemon.json.
      EXPECT_THAT(got.error()->Text(), HasSubstr(c.link + " is a symbolic link that user 65534 controls"));
      EXPECT_THAT(got.error()->Text(), ::testing::Not(HasSubstr("rootsecret")));
      // The class of the error matters: FindRunningDaemon removes an invalid record when no daemon
      // holds the lifetime lock, and a refused link must not be treated that way.
      EXPECT_FALSE(errors::Is(got.error(), ErrInvalidDaemonMetadata()));
    }
    const bool as_user = testsupport::RunUnprivileged([&] {
      auto mine = Store(home.File("daemon.json")).Read();
      // The first two cases fail for the user by permission alone: a root file with mode 0600 and
      // a root folder with mode 0700.
      return c.user_reads ? mine.ok() && *mine == Daemon{"h", 7} : !mine.ok();
    });
    EXPECT_TRUE(as_user);
  }
}

TEST(DaemonStateStore, ReadsAndValidatesContent) {
  struct Case {
    std::string content;
    std::optional<Daemon> want;  // nullopt: ErrInvalidDaemonMetadata
    std::string text;            // expected error text (prefix for decoder errors)
  };
  // The rows cover both ends of the port range (1 and 65535 pass; 0, 65536 and -5 do not), unknown
  // members, which are ignored, member names in another letter case, which still match, and input
  // that does not decode, such as a port of 1.5 or a port given as text.
  const std::vector<Case> cases = {
      {"{\"host\":\"h\",\"server_port\":1}", Daemon{"h", 1}, ""},
      {"{\"host\":\"h\",\"server_port\":65535}", Daemon{"h", 65535}, ""},
      {"{\"host\":\"h\",\"server_port\":80,\"pid\":12,\"extra\":{\"x\":[1]}}", Daemon{"h", 80}, ""},
      {"{\"HOST\":\"h\",\"Server_Port\":7}", Daemon{"h", 7}, ""},
      {"", std::nullopt, "invalid daemon metadata: host must not be empty"},
      {"{}", std::nullopt, "invalid daemon metadata: host must not be empty"},
      {"{\"server_port\":1}", std::nullopt, "invalid daemon metadata: host must not be empty"},
      {"{\"host\":\"\",\"server_port\":1}", std::nullopt, "invalid daemon metadata: host must not be empty"},
      {"{\"host\":\"h\"}", std::nullopt, "invalid daemon metadata: server port must be between 1 and 65535"},
      {"{\"host\":\"h\",\"server_port\":0}", std::nullopt,
       "invalid daemon metadata: server port must be between 1 and 65535"},
      {"{\"host\":\"h\",\"server_port\":65536}", std::nullopt,
       "invalid daemon metadata: server port must be between 1 and 65535"},
      {"{\"host\":\"h\",\"server_port\":-5}", std::nullopt,
       "invalid daemon metadata: server port must be between 1 and 65535"},
      {"{\"host\":\"h\",\"server_port\":", std::nullopt, "invalid daemon metadata: "},
      {"not json", std::nullopt, "invalid daemon metadata: "},
      {"{\"host\":5,\"server_port\":1}", std::nullopt, "invalid daemon metadata: "},
      {"{\"host\":\"h\",\"server_port\":\"1\"}", std::nullopt, "invalid daemon metadata: "},
      {"{\"host\":\"h\",\"server_port\":1.5}", std::nullopt, "invalid daemon metadata: "},
      {"[\"h\",1]", std::nullopt, "invalid daemon metadata: "},
  };
  StateHome home;
  Store store(home.File("daemon.json"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    WriteRaw(store.Path(), c.content);
    auto got = store.Read();
    if (c.want) {
      ASSERT_TRUE(got.ok()) << errors::TextOf(got.error());
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_TRUE(errors::Is(got.error(), ErrInvalidDaemonMetadata()));
      // A row that holds just this prefix fails in the JSON decoder. The decoder's wording is not
      // fixed here, only that some reason follows the prefix.
      if (c.text == "invalid daemon metadata: ") {
        EXPECT_THAT(got.error()->Text(), StartsWith(c.text));
        EXPECT_GT(got.error()->Text().size(), c.text.size());
      } else {
        EXPECT_EQ(got.error()->Text(), c.text);
      }
    }
  }
}

TEST(DaemonStateStore, MissingFileStaysRecognisable) {
  StateHome home;
  Store store(home.File("daemon.json"));
  auto got = store.Read();
  ASSERT_FALSE(got.ok());
  // RemoveIfStopped counts a missing record as success but reports an invalid one, so the two
  // errors must stay apart.
  EXPECT_TRUE(util::IsNotExist(got.error()));
  EXPECT_FALSE(errors::Is(got.error(), ErrInvalidDaemonMetadata()));
}

TEST(DaemonStateStore, InvalidRecordIsNotWritten) {
  StateHome home;
  Store store(home.File("daemon.json"));
  // A valid record is in place first. After each refused write the file must still hold the same
  // bytes, which shows that validation comes before the file is touched.
  ASSERT_EQ(store.Write("127.0.0.1", 4000), nullptr);
  const std::string before = ReadRaw(store.Path());
  struct Case {
    std::string host;
    int64_t port;
    std::string text;
  };
  for (const Case& c : std::vector<Case>{
           {"", 4000, "invalid daemon metadata: host must not be empty"},
           {"h", 0, "invalid daemon metadata: server port must be between 1 and 65535"},
           {"h", 65536, "invalid daemon metadata: server port must be between 1 and 65535"},
           {"h", -1, "invalid daemon metadata: server port must be between 1 and 65535"},
       }) {
    Error err = store.Write(c.host, c.port);
    ASSERT_NE(err, nullptr);
    EXPECT_TRUE(errors::Is(err, ErrInvalidDaemonMetadata()));
    EXPECT_EQ(err->Text(), c.text);
    EXPECT_EQ(ReadRaw(store.Path()), before);
  }
}

TEST(DaemonStateStore, RemoveToleratesMissingFile) {
  StateHome home;
  Store store(home.File("daemon.json"));
  EXPECT_EQ(store.Remove(), nullptr);
  ASSERT_EQ(store.Write("h", 9), nullptr);
  EXPECT_EQ(store.Remove(), nullptr);
  EXPECT_FALSE(Exists(store.Path()));
}

// ---------------------------------------------------------------- locks

TEST(DaemonStateLocks, FilesAreCreatedPrivateAndKeptAfterRelease) {
  StateHome home;
  auto state = AcquireStateLock(Bg());
  ASSERT_TRUE(state.ok()) << errors::TextOf(state.error());
  // Taken in the lock order that the discovery code uses, state before lifetime, and released in
  // reverse.
  auto lifetime = AcquireLifetimeLock();
  ASSERT_TRUE(lifetime.ok()) << errors::TextOf(lifetime.error());
  EXPECT_EQ(ModeOf(home.StateDir()), 0700u);
  EXPECT_EQ(ModeOf(home.File("daemon.state.lock")), 0600u);
  EXPECT_EQ(ModeOf(home.File("daemon.running.lock")), 0600u);
  EXPECT_EQ(lifetime->Release(), nullptr);
  EXPECT_EQ(state->Release(), nullptr);
  EXPECT_EQ(state->Release(), nullptr);  // a second release does nothing
  // The files must stay: if one were deleted on release, a waiter could lock the old file it still
  // has open while a newcomer locks a new one of the same name, and both would believe they hold
  // the lock.
  EXPECT_TRUE(Exists(home.File("daemon.state.lock")));
  EXPECT_TRUE(Exists(home.File("daemon.running.lock")));
}

TEST(DaemonStateLocks, ModeIsResetOnEveryUse) {
  StateHome home;
  // The Lock returned here is a temporary that ends with the statement, so these two lines only
  // create the files and leave them unlocked.
  ASSERT_TRUE(AcquireStateLock(Bg()).ok());
  ASSERT_TRUE(AcquireLifetimeLock().ok());
  // chmod is not cut by the umask, so both files really have the wider modes when they are next
  // opened.
  ASSERT_EQ(::chmod(home.File("daemon.state.lock").c_str(), 0666), 0);
  ASSERT_EQ(::chmod(home.File("daemon.running.lock").c_str(), 0644), 0);
  ASSERT_TRUE(AcquireStateLock(Bg()).ok());
  ASSERT_TRUE(LifetimeLockHeld().ok());
  EXPECT_EQ(ModeOf(home.File("daemon.state.lock")), 0600u);
  EXPECT_EQ(ModeOf(home.File("daemon.running.lock")), 0600u);
}

TEST(DaemonStateLocks, LifetimeLockIsExclusiveAndTestLeavesItFree) {
  StateHome home;
  auto held = LifetimeLockHeld();
  ASSERT_TRUE(held.ok());
  EXPECT_FALSE(*held);

  auto first = AcquireLifetimeLock();
  ASSERT_TRUE(first.ok());
  // Both attempts come from one process. Each opens the file anew and flock counts per open file,
  // so the second is refused as another process would be; a lock owned by the process, as with
  // fcntl's F_SETLK, would let it through.
  auto second = AcquireLifetimeLock();
  ASSERT_FALSE(second.ok());
  EXPECT_TRUE(errors::Is(second.error(), ErrDaemonAlreadyRunning()));
  EXPECT_EQ(second.error()->Text(), "daemon is already running");
  held = LifetimeLockHeld();
  ASSERT_TRUE(held.ok());
  EXPECT_TRUE(*held);

  ASSERT_EQ(first->Release(), nullptr);
  // The same variable is assigned again, so the result must be fresh: free at first, held while
  // first has the lock, free once more after its release.
  held = LifetimeLockHeld();
  ASSERT_TRUE(held.ok());
  EXPECT_FALSE(*held);
  // The test itself did not keep the lock.
  EXPECT_TRUE(AcquireLifetimeLock().ok());
}

TEST(DaemonStateLocks, LifetimeLockOfAnotherProcessMeansRunningUntilItDies) {
  StateHome home;
  auto holder = StartLifetimeHolder();
  auto held = LifetimeLockHeld();
  ASSERT_TRUE(held.ok());
  EXPECT_TRUE(*held);
  auto mine = AcquireLifetimeLock();
  ASSERT_FALSE(mine.ok());
  EXPECT_TRUE(errors::Is(mine.error(), ErrDaemonAlreadyRunning()));

  // A second would-be daemon in another process is refused as well.
  Helper second({kHelper, "hold-lifetime"});
  EXPECT_EQ(second.ReadLine(), "busy");
  // Wait gives a raw wait status, from which WEXITSTATUS takes the exit code.
  EXPECT_EQ(WEXITSTATUS(second.Wait()), 3);

  holder->Kill();  // a crash: the system drops the lock
  held = LifetimeLockHeld();
  ASSERT_TRUE(held.ok());
  EXPECT_FALSE(*held);
}

TEST(DaemonStateLocks, SecondProcessWaitsForStateLockUntilFirstReleases) {
  StateHome home;
  Helper first({kHelper, "hold-state", "400"});
  ASSERT_EQ(first.ReadLine(), "locked");
  auto start = Clock::now();
  Context ctx = Within(10s);
  auto lock = AcquireStateLock(ctx);
  auto waited = Clock::now() - start;
  ASSERT_TRUE(lock.ok()) << errors::TextOf(lock.error());  // within the context's 10 s
  // The helper holds the lock for 400 ms. The bound is lower because some of that time passes
  // between its word and the start of the clock; a lock had without waiting would come after
  // almost 0 ms.
  EXPECT_GE(waited, 250ms);
  // The other process had let go before this one got the lock.
  EXPECT_EQ(first.ReadLine(1s), "released");
  EXPECT_EQ(WEXITSTATUS(first.Wait()), 0);
}

TEST(DaemonStateLocks, StateLockWaitEndsWithTheCallersContext) {
  StateHome home;
  Helper holder({kHelper, "hold-state", "20000"});
  ASSERT_EQ(holder.ReadLine(), "locked");

  auto start = Clock::now();
  Context ctx = Within(350ms);
  auto lock = AcquireStateLock(ctx);
  auto waited = Clock::now() - start;
  // The holder keeps the lock for 20 s: a wait past the context's end
  // would have got it.
  ASSERT_FALSE(lock.ok());
  // The context's error comes back as it is, not wrapped, so plain equality holds.
  EXPECT_EQ(lock.error(), errors::DeadlineExceeded());
  // A wait that gave up after its first 100 ms pause would fail here. The bound is 10 ms below the
  // deadline to leave room for rounding.
  EXPECT_GE(waited, 340ms);

  auto [cctx, ccancel] = Context::WithCancel(Bg());
  // The thread gets its own copy of the cancel function. At 150 ms the cancel falls in the second
  // 100 ms pause, when the first attempts have already found the lock taken.
  std::thread canceller([c = ccancel] {
    std::this_thread::sleep_for(150ms);
    c();
  });
  lock = AcquireStateLock(cctx);
  // Joined before the assertion: a failed ASSERT returns from the test, and destroying a
  // std::thread that is still joinable ends the whole program.
  canceller.join();
  ASSERT_FALSE(lock.ok());
  EXPECT_EQ(lock.error(), errors::Canceled());
}

TEST(DaemonStateLocks, StartedChildrenDoNotInheritALock) {
  StateHome home;
  // A process takes the state lock, starts a long-lived child and ends
  // without releasing: its lock must end with it, not live on in the child.
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  // The starter is a bare fork, because it has to end with its lock unreleased and its own child
  // still running.
  pid_t starter = ::fork();
  ASSERT_GE(starter, 0);
  if (starter == 0) {
    ::close(report[0]);
    auto lock = AcquireStateLock(Context::Background());
    // _exit runs no destructors, so the Lock is not released by our code, only by the end of the
    // process. The codes 2, 3 and 4 tell which step failed.
    if (!lock.ok()) ::_exit(2);
    auto* child = new Helper({kHelper, "hold-lifetime"});  // outlives this process on purpose
    // The child prints this word from its own program, so exec has happened and close-on-exec
    // descriptors are already closed in it.
    if (child->ReadLine() != "locked") ::_exit(3);
    pid_t pid = child->Pid();
    if (::write(report[1], &pid, sizeof pid) != sizeof pid) ::_exit(4);
    ::_exit(0);
  }
  ::close(report[1]);
  pid_t grandchild = 0;
  // The parent has closed its write end, so if the starter ends before it has a child, this read
  // returns 0 and the test fails instead of hanging.
  ASSERT_EQ(::read(report[0], &grandchild, sizeof grandchild), static_cast<ssize_t>(sizeof grandchild));
  ::close(report[0]);
  int status = 0;
  // The starter must be gone before the lock is tried, since until then its own descriptor may
  // still hold it.
  ASSERT_EQ(::waitpid(starter, &status, 0), starter);
  ASSERT_EQ(WEXITSTATUS(status), 0);

  // Long enough for a few attempts, while an inherited lock would last as long as the child does.
  Context ctx = Within(500ms);
  auto lock = AcquireStateLock(ctx);
  EXPECT_TRUE(lock.ok()) << errors::TextOf(lock.error());
  // Signal 0 sends nothing and only asks whether the process exists. Had the child ended too, the
  // free lock would prove nothing.
  EXPECT_EQ(::kill(grandchild, 0), 0);  // the child still runs

  ::kill(grandchild, SIGKILL);
}

// ---------------------------------------------------------------- discovery

TEST(DaemonStateFind, ReturnsRecordOfLiveDaemon) {
  StateHome home;
  auto daemon = StartLifetimeHolder(43210);
  auto d = FindRunningDaemon(Bg());
  ASSERT_TRUE(d.ok()) << errors::TextOf(d.error());
  EXPECT_EQ(*d, (Daemon{"127.0.0.1", 43210}));
  EXPECT_TRUE(Exists(home.File("daemon.json")));
  EXPECT_TRUE(StateLockFree());

  // The daemon crashes: its record is now stale and goes on the next look.
  daemon->Kill();
  d = FindRunningDaemon(Bg());
  ASSERT_FALSE(d.ok());
  EXPECT_EQ(d.error(), ErrNoRunningDaemon());
  EXPECT_FALSE(Exists(home.File("daemon.json")));
  EXPECT_TRUE(StateLockFree());
}

TEST(DaemonStateFind, WithoutLifetimeHolderRemovesWhateverRecordIsLeft) {
  struct Case {
    std::string name;
    std::optional<std::string> content;  // nullopt: no file
  };
  // All five leftovers give the same answer. With the lifetime lock free, the reason a record
  // could not be read is dropped once the file has been removed, and removing a missing file
  // counts as success.
  for (const Case& c : std::vector<Case>{
           {"valid", "{\"host\":\"127.0.0.1\",\"server_port\":5000}"},
           {"zero bytes", ""},
           {"invalid port", "{\"host\":\"127.0.0.1\",\"server_port\":0}"},
           {"garbage", "{{{"},
           {"missing", std::nullopt},
       }) {
    SCOPED_TRACE(c.name);
    StateHome home;
    if (c.content) WriteRaw(home.File("daemon.json"), *c.content);
    auto d = FindRunningDaemon(Bg());
    ASSERT_FALSE(d.ok());
    EXPECT_EQ(d.error(), ErrNoRunningDaemon());
    EXPECT_EQ(d.error()->Text(), "no running daemon");
    EXPECT_FALSE(Exists(home.File("daemon.json")));
    EXPECT_TRUE(StateLockFree());
  }
}

TEST(DaemonStateFind, LiveDaemonWithoutUsableRecordIsReportedAndKept) {
  StateHome home;
  // Without a port the helper holds the lifetime lock but writes no record, as with a daemon that
  // has not got so far yet.
  auto daemon = StartLifetimeHolder();

  auto d = FindRunningDaemon(Bg());
  ASSERT_FALSE(d.ok());
  EXPECT_THAT(d.error()->Text(), StartsWith("daemon is running but its metadata is unavailable: "));
  EXPECT_THAT(d.error()->Text(), HasSubstr("no such file or directory"));
  // The wrapping keeps the cause within reach, so callers can still ask why the metadata is
  // unavailable.
  EXPECT_TRUE(util::IsNotExist(d.error()));
  EXPECT_FALSE(Exists(home.File("daemon.json")));
  EXPECT_TRUE(StateLockFree());

  WriteRaw(home.File("daemon.json"), "{\"host\":\"\",\"server_port\":5}");
  d = FindRunningDaemon(Bg());
  ASSERT_FALSE(d.ok());
  EXPECT_EQ(d.error()->Text(),
            "daemon is running but its metadata is unavailable: invalid daemon metadata: host must not be empty");
  EXPECT_TRUE(errors::Is(d.error(), ErrInvalidDaemonMetadata()));
  // FindRunningDaemon removes nothing while the lifetime lock is held, not even a record it cannot
  // use, because the live daemon is the one that writes it.
  EXPECT_TRUE(Exists(home.File("daemon.json")));
  EXPECT_TRUE(StateLockFree());
}

TEST(DaemonStateFind, UnreadableRecordIsReturnedAndKept) {
  StateHome home;
  std::filesystem::create_directories(home.File("daemon.json"));  // a folder cannot be read as a file
  auto d = FindRunningDaemon(Bg());
  ASSERT_FALSE(d.ok());
  EXPECT_FALSE(errors::Is(d.error(), ErrNoRunningDaemon()));
  EXPECT_EQ(util::ErrnoOf(d.error()), EISDIR);
  // Nobody holds the lifetime lock here, so a record classed as missing or invalid would be
  // removed. The read failure returns before that step.
  EXPECT_TRUE(Exists(home.File("daemon.json")));
  EXPECT_TRUE(StateLockFree());
}

TEST(DaemonStateFind, GivesUpWhenTheStateLockStaysTaken) {
  StateHome home;
  Helper holder({kHelper, "hold-state", "20000"});
  ASSERT_EQ(holder.ReadLine(), "locked");
  Context ctx = Within(200ms);
  auto d = FindRunningDaemon(ctx);
  ASSERT_FALSE(d.ok());
  EXPECT_EQ(d.error(), errors::DeadlineExceeded());
}

// ---------------------------------------------------------------- clean-up after a stop

TEST(DaemonStateRemoveIfStopped, LeavesMissingOrForeignRecordsAlone) {
  StateHome home;
  EXPECT_EQ(RemoveIfStopped(Bg(), "127.0.0.1", 5000), nullptr);
  EXPECT_TRUE(StateLockFree());

  Store store(home.File("daemon.json"));
  ASSERT_EQ(store.Write("127.0.0.1", 6000), nullptr);
  // It would make a matching record wait, without end under a background
  // context: the calls return because neither record matches.
  auto daemon = StartLifetimeHolder();
  EXPECT_EQ(RemoveIfStopped(Bg(), "127.0.0.1", 5000), nullptr);
  EXPECT_EQ(RemoveIfStopped(Bg(), "localhost", 6000), nullptr);
  EXPECT_TRUE(Exists(store.Path()));
  EXPECT_TRUE(StateLockFree());
}

TEST(DaemonStateRemoveIfStopped, RemovesRecordOfEndedDaemon) {
  StateHome home;
  Store store(home.File("daemon.json"));
  ASSERT_EQ(store.Write("127.0.0.1", 5000), nullptr);
  EXPECT_EQ(RemoveIfStopped(Bg(), "127.0.0.1", 5000), nullptr);
  EXPECT_FALSE(Exists(store.Path()));
  EXPECT_TRUE(StateLockFree());
  auto lifetime = AcquireLifetimeLock();
  EXPECT_TRUE(lifetime.ok());  // and the lifetime lock was given back
}

TEST(DaemonStateRemoveIfStopped, WaitsForTheDaemonToEndAndLetsOthersInMeanwhile) {
  StateHome home;
  auto daemon = StartLifetimeHolder(5000);
  auto start = Clock::now();
  // The call blocks while the daemon lives, so it runs on a thread of its own. Each side opens the
  // lock file for itself, so the state lock keeps the two threads apart as it would two processes.
  auto removal = std::async(std::launch::async, [] { return RemoveIfStopped(Context::Background(), "127.0.0.1", 5000); });

  std::this_thread::sleep_for(250ms);
  // A zero wait only asks for the status. After 250 ms the removal has been through more than one
  // round and must still be pending.
  EXPECT_EQ(removal.wait_for(0ms), std::future_status::timeout);
  // Between its attempts the state lock is free for others.
  Context ctx = Within(2s);
  auto other = AcquireStateLock(ctx);
  ASSERT_TRUE(other.ok()) << errors::TextOf(other.error());
  ASSERT_EQ(other->Release(), nullptr);
  EXPECT_TRUE(Exists(home.File("daemon.json")));

  daemon->CloseInput();  // the daemon ends by itself
  EXPECT_EQ(removal.get(), nullptr);
  EXPECT_GE(Clock::now() - start, 250ms);
  EXPECT_FALSE(Exists(home.File("daemon.json")));
  EXPECT_TRUE(StateLockFree());
}

TEST(DaemonStateRemoveIfStopped, StopsPollingWhenTheContextEnds) {
  StateHome home;
  auto daemon = StartLifetimeHolder(5000);
  Context ctx = Within(300ms);
  Error err = RemoveIfStopped(ctx, "127.0.0.1", 5000);
  // The deadline may fall in the pause between rounds or in the wait for the state lock; both
  // return the context's own error.
  EXPECT_EQ(err, errors::DeadlineExceeded());
  EXPECT_TRUE(Exists(home.File("daemon.json")));
  EXPECT_TRUE(StateLockFree());
}

TEST(DaemonStateRemoveIfStopped, ReportsAnInvalidRecord) {
  StateHome home;
  // Without server_port the port stays 0 and validation fails. Unlike FindRunningDaemon,
  // RemoveIfStopped keeps such a record, since it cannot tell whose it is.
  WriteRaw(home.File("daemon.json"), "{\"host\":\"127.0.0.1\"}");
  Error err = RemoveIfStopped(Bg(), "127.0.0.1", 5000);
  ASSERT_NE(err, nullptr);
  EXPECT_TRUE(errors::Is(err, ErrInvalidDaemonMetadata()));
  EXPECT_TRUE(Exists(home.File("daemon.json")));
  EXPECT_TRUE(StateLockFree());
}

// ---------------------------------------------------------------- a user's home

// Root under sudo with the user's HOME kept makes the state folder in that
// user's home: every folder it makes there, the lock files and daemon.json
// are the user's, and the user's own commands go on using them.
TEST(DaemonStateUserHome, WhatRootMakesInAUsersHomeIsTheUsers) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root acting in another user's home";
  StateHome base;
  ASSERT_EQ(::chmod(base.Root().c_str(), 0755), 0);
  const std::string home = base.Root() + "/home";
  ASSERT_EQ(::mkdir(home.c_str(), 0755), 0);
  ASSERT_EQ(::chown(home.c_str(), 65534, 65534), 0);
  // An existing folder of the user on the way stays as it is.
  ASSERT_EQ(::mkdir((home + "/.local").c_str(), 0751), 0);
  ASSERT_EQ(::chown((home + "/.local").c_str(), 65534, 65534), 0);
  // With XDG_STATE_HOME unset the state directory follows from HOME, as .local/state below it.
  testing::ScopedEnv no_xdg("XDG_STATE_HOME", std::nullopt);
  testing::ScopedEnv user_home("HOME", home);
  // sudo hands the calling user's ids to the command in these two variables; here they match the
  // owner of the home folder.
  testing::ScopedEnv sudo_uid("SUDO_UID", "65534");
  testing::ScopedEnv sudo_gid("SUDO_GID", "65534");
  const std::string state = home + "/.local/state/quvexd";
  {
    // The block ends both locks before the user's turn. If root still held them, the user's
    // AcquireStateLock would wait without end under its background context.
    auto lock = AcquireStateLock(Bg());
    ASSERT_TRUE(lock.ok()) << errors::TextOf(lock.error());
    auto lifetime = AcquireLifetimeLock();
    ASSERT_TRUE(lifetime.ok()) << errors::TextOf(lifetime.error());
    auto store = NewStore();
    ASSERT_TRUE(store.ok()) << errors::TextOf(store.error());
    ASSERT_EQ(store->Path(), state + "/daemon.json");
    ASSERT_EQ(store->Write("127.0.0.1", 50051), nullptr);
  }
  for (const std::string& p : {home + "/.local", home + "/.local/state", state, state + "/daemon.state.lock",
                               state + "/daemon.running.lock", state + "/daemon.json"}) {
    struct stat st {};
    ASSERT_EQ(::lstat(p.c_str(), &st), 0) << p;
    EXPECT_EQ(st.st_uid, 65534u) << p;
    EXPECT_EQ(st.st_gid, 65534u) << p;
  }
  // 0751 is neither the 0700 used for new folders nor a common default, so a mode changed on the
  // way would show.
  EXPECT_EQ(ModeOf(home + "/.local"), 0751u);
  EXPECT_EQ(ModeOf(state), 0700u);
  EXPECT_EQ(ModeOf(state + "/daemon.json"), 0600u);
  // The user's own command, without root, takes both locks and writes and
  // reads the record.
  EXPECT_TRUE(testsupport::RunUnprivileged([] {
    auto lock = AcquireStateLock(Context::Background());
    auto lifetime = AcquireLifetimeLock();
    auto store = NewStore();
    if (!lock.ok() || !lifetime.ok() || !store.ok()) return false;
    // Another host and port than root wrote, so the read below proves that the user's own write
    // went through.
    if (store->Write("::1", 1) != nullptr) return false;
    auto d = store->Read();
    return d.ok() && d->ServerPort == 1;
  }));
}

// A link the user plants in their state folder is not followed by root: the
// lock file it names elsewhere is neither made nor given to the user.
TEST(DaemonStateUserHome, RootDoesNotFollowTheUsersLinks) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root acting in another user's home";
  StateHome base;
  ASSERT_EQ(::chmod(base.Root().c_str(), 0755), 0);
  const std::string home = base.Root() + "/home";
  const std::string vault = base.Root() + "/vault";
  ASSERT_EQ(::mkdir(home.c_str(), 0755), 0);
  ASSERT_EQ(::chown(home.c_str(), 65534, 65534), 0);
  ASSERT_EQ(::mkdir(vault.c_str(), 0700), 0);
  WriteRaw(vault + "/secret", "root's");
  ASSERT_EQ(::chmod((vault + "/secret").c_str(), 0600), 0);
  const std::string state = home + "/.local/state/quvexd";
  // The links are made as the user so that they belong to the user; links made by root would not
  // be another user's and would not test the refusal.
  ASSERT_TRUE(testsupport::RunUnprivileged([&] {
    std::error_code ec;
    std::filesystem::create_directories(state, ec);
    // One link names a file that exists, which must not change hands, and the other a name that
    // does not, which must not come into being.
    return !ec && ::symlink((vault + "/secret").c_str(), (state + "/daemon.state.lock").c_str()) == 0 &&
           ::symlink((vault + "/made").c_str(), (state + "/daemon.running.lock").c_str()) == 0;
  }));
  testing::ScopedEnv no_xdg("XDG_STATE_HOME", std::nullopt);
  testing::ScopedEnv user_home("HOME", home);
  // A background context has no end, so a failure here is a refusal to open the file and not a
  // wait that ran out.
  EXPECT_FALSE(AcquireStateLock(Bg()).ok());
  EXPECT_FALSE(AcquireLifetimeLock().ok());
  struct stat st {};
  ASSERT_EQ(::stat((vault + "/secret").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_FALSE(Exists(vault + "/made"));
}

// Root writing the record into another user's home does not follow a
// daemon.json link that user planted: the root file it names is untouched.
TEST(DaemonStateUserHome, RootDoesNotWriteThroughTheUsersRecordLink) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root acting in another user's home";
  StateHome base;
  ASSERT_EQ(::chmod(base.Root().c_str(), 0755), 0);
  const std::string home = base.Root() + "/home";
  const std::string vault = base.Root() + "/vault";
  ASSERT_EQ(::mkdir(home.c_str(), 0755), 0);
  ASSERT_EQ(::chown(home.c_str(), 65534, 65534), 0);
  ASSERT_EQ(::mkdir(vault.c_str(), 0700), 0);
  WriteRaw(vault + "/secret", "root's");
  ASSERT_EQ(::chmod((vault + "/secret").c_str(), 0600), 0);
  const std::string state = home + "/.local/state/quvexd";
  ASSERT_TRUE(testsupport::RunUnprivileged([&] {
    std::error_code ec;
    std::filesystem::create_directories(state, ec);
    return !ec && ::symlink((vault + "/secret").c_str(), (state + "/daemon.json").c_str()) == 0;
  }));
  testing::ScopedEnv no_xdg("XDG_STATE_HOME", std::nullopt);
  testing::ScopedEnv user_home("HOME", home);
  testing::ScopedEnv sudo_uid("SUDO_UID", "65534");
  testing::ScopedEnv sudo_gid("SUDO_GID", "65534");
  auto store = NewStore();
  ASSERT_TRUE(store.ok()) << errors::TextOf(store.error());
  // In ALinkedRecordStaysALink the caller owns the link and Write goes through it. Here the link
  // is the user's and the caller is root, so the same call has to fail.
  EXPECT_NE(store->Write("127.0.0.1", 50051), nullptr);
  // A write through the link would have left the JSON record in this file.
  EXPECT_EQ(ReadRaw(vault + "/secret"), "root's");
  struct stat st {};
  ASSERT_EQ(::stat((vault + "/secret").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

}  // namespace
}  // namespace lumetra::daemonstate
