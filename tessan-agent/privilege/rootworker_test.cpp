#include "tessan-agent/privilege/rootworker.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <vector>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "quarv-engine/logging/logger.h"
#include "quarv-engine/message/message.h"
#include "quarv-engine/testsupport/descriptors.h"

namespace lumetra::privilege {
namespace {

using namespace std::chrono_literals;

constexpr const char* kAgent = QUVEX_AGENT_BINARY;

struct TempDir {
  std::string path;
  TempDir() {
    char tmpl[] = "/tmp/lumetra-rootworker-XXXXXX";
    path = ::mkdtemp(tmpl);
    ::chmod(path.c_str(), 0755);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

// Sets TMPDIR for the life of the object.
struct ScopedTmpdir {
  std::string old;
  bool had;
  explicit ScopedTmpdir(const std::string& dir) {
    const char* o = std::getenv("TMPDIR");
    had = o != nullptr;
    if (had) old = o;
    ::setenv("TMPDIR", dir.c_str(), 1);
  }
  ~ScopedTmpdir() {
    if (had) ::setenv("TMPDIR", old.c_str(), 1);
    else ::unsetenv("TMPDIR");
  }
};

// Connects to `path` from a child process running as `uid`; the child waits
// for the parent to close the connection.
pid_t ConnectAs(const std::string& path, uid_t uid) {
  pid_t pid = ::fork();
  if (pid == 0) {
    if (uid != ::geteuid() && (::setgid(uid) != 0 || ::setuid(uid) != 0)) ::_exit(2);
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ::_exit(3);
    char c;
    (void)::read(fd, &c, 1);
    ::_exit(0);
  }
  return pid;
}

int Reap(pid_t pid) {
  int st = 0;
  ::waitpid(pid, &st, 0);
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

TEST(UDSAcceptor, PrivateSocketAcceptsOnlyTheRequiredUser) {
  TempDir tmp;
  ScopedTmpdir scoped(tmp.path);
  UDSAcceptorFactory factory;
  factory.RequiredUid = ::geteuid();
  auto acc = factory.NewAcceptor();
  ASSERT_TRUE(acc.ok()) << acc.error()->Text();
  const std::string sock = (*acc)->GetIPCAddress();
  const std::string dir = std::filesystem::path(sock).parent_path().string();
  EXPECT_EQ(std::filesystem::path(sock).filename(), "ipc.sock");
  EXPECT_EQ(std::filesystem::path(dir).parent_path(), tmp.path);
  EXPECT_EQ(std::filesystem::path(dir).filename().string().rfind("ipc-", 0), 0u);
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(::stat(sock.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  pid_t peer = ConnectAs(sock, ::geteuid());
  auto t = (*acc)->Accept();
  ASSERT_TRUE(t.ok()) << t.error()->Text();
  (void)(*t)->Close();
  EXPECT_EQ(Reap(peer), 0);

  EXPECT_EQ((*acc)->Close(), nullptr);
  EXPECT_EQ((*acc)->Close(), nullptr);
  EXPECT_FALSE(std::filesystem::exists(sock));
  // Nothing of it stays in TMPDIR.
  EXPECT_FALSE(std::filesystem::exists(dir));
  EXPECT_TRUE(std::filesystem::is_empty(tmp.path));
}

TEST(UDSAcceptor, FailureToListenLeavesNothingBehind) {
  TempDir tmp;
  // A TMPDIR so deep that the socket's path does not fit a socket address.
  const std::string deep = tmp.path + "/" + std::string(100, 'd');
  ASSERT_TRUE(std::filesystem::create_directory(deep));
  ScopedTmpdir scoped(deep);
  UDSAcceptorFactory factory;
  auto acc = factory.NewAcceptor();
  ASSERT_FALSE(acc.ok());
  EXPECT_NE(acc.error()->Text().find("socket path too long"), std::string::npos) << acc.error()->Text();
  EXPECT_TRUE(std::filesystem::is_empty(deep));
}

// Connects to `path` as `uid` like ConnectAs, and returns once the
// connection is made (queued on the listener).
pid_t ConnectedAs(const std::string& path, uid_t uid) {
  int ready[2];
  if (::pipe(ready) != 0) return -1;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(ready[0]);
    if (uid != ::geteuid() && (::setgid(uid) != 0 || ::setuid(uid) != 0)) ::_exit(2);
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ::_exit(3);
    (void)::write(ready[1], "c", 1);
    ::close(ready[1]);
    char c;
    (void)::read(fd, &c, 1);
    ::_exit(0);
  }
  ::close(ready[1]);
  // A connect that the listener's queue holds up does not hang the test.
  pollfd p{ready[0], POLLIN, 0};
  if (::poll(&p, 1, 30000) == 1) {
    char c;
    (void)::read(ready[0], &c, 1);
  }
  ::close(ready[0]);
  return pid;
}

// With no descriptor free, the connection waiting is reset and the
// acceptor waits on: the worker that connects once descriptors are free
// again is accepted.
TEST(UDSAcceptor, GoesOnAcceptingAfterTheDescriptorsRanOut) {
  TempDir tmp;
  ScopedTmpdir scoped(tmp.path);
  UDSAcceptorFactory factory;
  factory.RequiredUid = ::geteuid();
  auto acc = factory.NewAcceptor();
  ASSERT_TRUE(acc.ok()) << acc.error()->Text();
  const std::string sock = (*acc)->GetIPCAddress();
  // The accepting task and the paths it takes (its accept, its log lines)
  // run once while descriptors are free: the sanitizers' checks of them
  // need descriptors of their own.
  logging::ProcessLogger()->WithFields({}).Warnf("Reset {} connections before the descriptors run out", 0);
  const pid_t first = ConnectedAs(sock, ::geteuid());
  auto warm = (*acc)->Accept();
  ASSERT_TRUE(warm.ok()) << warm.error()->Text();
  (void)(*warm)->Close();
  EXPECT_EQ(Reap(first), 0);
  const pid_t starved = ConnectedAs(sock, ::geteuid());
  ASSERT_GT(starved, 0);
  Result<std::shared_ptr<transport::Transport>> got = errors::New("not accepted");
  std::atomic<bool> go{false};
  std::thread accepting([&] {
    while (!go.load()) std::this_thread::sleep_for(1ms);
    got = (*acc)->Accept();
  });
  auto taken = std::make_unique<testsupport::DescriptorsTaken>(0);
  ASSERT_TRUE(taken->ok());
  go = true;
  // The peer's connection is ended unread: its read returns.
  bool ended = false;
  for (int i = 0; i < 600 && !ended; ++i) {
    int st = 0;
    ended = ::waitpid(starved, &st, WNOHANG) == starved;
    if (!ended) std::this_thread::sleep_for(100ms);
  }
  taken.reset();
  EXPECT_TRUE(ended) << "the connection was left waiting";
  if (!ended) {
    ::kill(starved, SIGKILL);
    (void)Reap(starved);
  }
  const pid_t worker = ConnectedAs(sock, ::geteuid());
  accepting.join();
  ASSERT_TRUE(got.ok()) << got.error()->Text();
  (void)(*got)->Close();
  EXPECT_EQ(Reap(worker), 0);
  EXPECT_EQ((*acc)->Close(), nullptr);
}

// Peers of another user that connect first are closed, and the acceptor
// waits on for the peer it needs.
TEST(UDSAcceptor, ClosesOtherPeersAndWaitsForTheRequiredOne) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  TempDir tmp;
  ::chmod(tmp.path.c_str(), 0777);
  ScopedTmpdir scoped(tmp.path);
  UDSAcceptorFactory factory;
  auto acc = factory.NewAcceptor();
  ASSERT_TRUE(acc.ok());
  const std::string sock = (*acc)->GetIPCAddress();
  // The directory is private: open it up so that the other user can reach
  // the socket at all.
  ::chmod(std::filesystem::path(sock).parent_path().c_str(), 0777);
  ::chmod(sock.c_str(), 0777);
  std::vector<pid_t> strays;
  for (int i = 0; i < 3; ++i) strays.push_back(ConnectedAs(sock, 65534));
  pid_t worker = ConnectedAs(sock, 0);
  auto t = (*acc)->Accept();
  ASSERT_TRUE(t.ok()) << t.error()->Text();
  for (pid_t p : strays) EXPECT_EQ(Reap(p), 0);  // their connections were closed
  (void)(*t)->Close();
  EXPECT_EQ(Reap(worker), 0);
  EXPECT_EQ((*acc)->Close(), nullptr);
}

// Without the required peer, the wait ends when the acceptor is closed, and
// the error names the peer that was refused.
TEST(UDSAcceptor, RefusedPeerThenCloseEndsTheWait) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  TempDir tmp;
  ::chmod(tmp.path.c_str(), 0777);
  ScopedTmpdir scoped(tmp.path);
  UDSAcceptorFactory factory;
  auto acc = factory.NewAcceptor();
  ASSERT_TRUE(acc.ok());
  const std::string sock = (*acc)->GetIPCAddress();
  ::chmod(std::filesystem::path(sock).parent_path().c_str(), 0777);
  ::chmod(sock.c_str(), 0777);
  Result<std::shared_ptr<transport::Transport>> t = errors::New("unset");
  std::thread accepting([&] { t = (*acc)->Accept(); });
  pid_t peer = ConnectAs(sock, 65534);
  EXPECT_EQ(Reap(peer), 0);  // refused and closed while Accept waits on
  (void)(*acc)->Close();
  accepting.join();
  ASSERT_FALSE(t.ok());
  EXPECT_EQ(t.error()->Text().rfind("authentication failed: unauthorized connection from UID 65534 (expected root)", 0),
            0u)
      << t.error()->Text();
}

TEST(PeerCredentials, OnlyUnixSockets) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  auto r = GetConnectedPeerCredentials(p[0]);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error()->Text(), "connection is not a UnixConn");
  ::close(p[0]);
  ::close(p[1]);
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  auto c = GetConnectedPeerCredentials(sv[0]);
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c->Pid, ::getpid());
  EXPECT_EQ(c->Uid, ::geteuid());
  ::close(sv[0]);
  ::close(sv[1]);
}

TEST(RootWorkerCommand, SudoWithTheAllowListOnly) {
  RootWorkerProcessConfig cfg;
  ScopedTmpdir scoped("/var/tmp");
  auto cmd = RootWorkerCommand(cfg, "/opt/a/quvex-agent", "/tmp/ipc-1/ipc.sock");
  ASSERT_TRUE(cmd.ok());
  std::vector<std::string> want = {"sudo", "-n", "--preserve-env=TMPDIR,TZ,LANG,LC_ALL,LC_CTYPE",
                                   "/opt/a/quvex-agent", "start-group-controller", "--log-fd=1", "--", "/opt/a/quvex-agent",
                                   "start-root-worker", "--ipc-socket", "/tmp/ipc-1/ipc.sock", "--tmpdir", "/var/tmp"};
  EXPECT_EQ(*cmd, want);
  for (auto mech : {ProofMechanism::NoPasswdUserns, ProofMechanism::SudoPassword, ProofMechanism::SetuidHelper}) {
    cfg.Mechanism = mech;
    auto r = RootWorkerCommand(cfg, "/a", "/s");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error()->Text(), "unsupported root-worker proof mechanism: " + std::to_string(int(mech)));
  }
  cfg.Mechanism = ProofMechanism::AndroidSu;
  auto m = message::IsMessage(RootWorkerCommand(cfg, "/a", "/s").error());
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Code(), "agent.elevate_privileges.MECHANISM_ANDROID_SU_NOT_IMPLEMENTED");
}

TEST(RootWorkerEnvironment, KeepsTheListAndWhatSudoSets) {
  for (const char* keep : {"TMPDIR", "TZ", "LANG", "LC_ALL", "LC_CTYPE", "PATH", "HOME", "SUDO_USER"}) {
    EXPECT_TRUE(RootWorkerKeepsVariable(keep)) << keep;
  }
  for (const char* drop : {"LD_PRELOAD", "LD_LIBRARY_PATH", "QUVEX_TEST_SECRET", "PYTHONPATH", "LC_MESSAGES"}) {
    EXPECT_FALSE(RootWorkerKeepsVariable(drop)) << drop;
  }
}

TEST(ExecutableCheck, RefusesWhatOthersCouldReplace) {
  TempDir d;
  const std::string bin = d.path + "/agent";
  std::ofstream(bin) << "x";
  ::chmod(bin.c_str(), 0755);
  EXPECT_EQ(CheckExecutableNotReplaceable(bin, ::geteuid()), nullptr);
  ::chmod(bin.c_str(), 0775);
  auto e = CheckExecutableNotReplaceable(bin, ::geteuid());
  ASSERT_NE(e, nullptr);
  EXPECT_NE(e->Text().find(bin), std::string::npos);
  ::chmod(bin.c_str(), 0755);
  ::chmod(d.path.c_str(), 0757);
  e = CheckExecutableNotReplaceable(bin, ::geteuid());
  ASSERT_NE(e, nullptr);
  EXPECT_NE(e->Text().find(d.path + " as root"), std::string::npos) << e->Text();
  ::chmod(d.path.c_str(), 0755);
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(bin.c_str(), 65534, 65534), 0);
    e = CheckExecutableNotReplaceable(bin, 1234);
    ASSERT_NE(e, nullptr);
    EXPECT_NE(e->Text().find("owned by UID 65534"), std::string::npos);
    EXPECT_EQ(CheckExecutableNotReplaceable(bin, 65534), nullptr);
  }
}

// A stand-in for sudo that runs the command as the caller: skips sudo's
// options. Used where the caller already is root.
std::string WriteSudoShim(const std::string& dir, const std::string& body = "exec \"$@\"") {
  const std::string path = dir + "/sudo";
  std::ofstream f(path);
  f << "#!/bin/sh\nwhile [ \"${1#-}\" != \"$1\" ]; do shift; done\n" << body << "\n";
  f.close();
  ::chmod(path.c_str(), 0755);
  return path;
}

// Runs in `dir` for the life of the object: the worker's group controller
// writes its log file in its working directory.
struct ScopedCwd {
  std::filesystem::path old = std::filesystem::current_path();
  explicit ScopedCwd(const std::string& dir) { std::filesystem::current_path(dir); }
  ~ScopedCwd() { std::filesystem::current_path(old); }
};

// The manager starts its controller server at once, from another thread: the
// tests make it after writing their sudo stand-in, which the server's process
// could otherwise inherit open for writing, so that running the stand-in
// failed with "text file busy".
std::shared_ptr<process::ProcessManager> NewPM() {
  process::ProcessManagerOptions o;
  o.ControllerExecutable = kAgent;
  return std::make_shared<process::UnixProcessManager>(o);
}

TEST(RootWorker, LaunchServesAndClosesOnce) {
  if (::geteuid() != 0) GTEST_SKIP() << "the worker must connect as root";
  TempDir tmp;
  ScopedTmpdir scoped(tmp.path);
  ScopedCwd cwd(tmp.path);
  RootWorkerProcessConfig cfg;
  cfg.Sudo = WriteSudoShim(tmp.path);
  cfg.ExecPath = kAgent;
  auto pm = NewPM();
  auto w = NewRootWorkerProcess(pm, nullptr, cfg);
  ASSERT_TRUE(w.ok());
  EXPECT_EQ((*w)->CheckPrivileges(Context::Background()).error()->Text(), "root-worker client is not initialized");
  EXPECT_EQ((*w)->LogVersion(Context::Background())->Text(), "root-worker client is not initialized");
  auto client = (*w)->Launch(Context::Background());
  ASSERT_TRUE(client.ok()) << client.error()->Text();
  EXPECT_EQ((*w)->LogVersion(Context::Background()), nullptr);
  auto admin = (*w)->CheckPrivileges(Context::Background());
  ASSERT_TRUE(admin.ok());
  EXPECT_TRUE(*admin);
  for (const auto& e : std::filesystem::directory_iterator(tmp.path)) {
    if (e.is_directory()) { EXPECT_FALSE(std::filesystem::exists(e.path() / "ipc.sock")); }
  }
  std::atomic<bool> ended{false};
  std::mutex mu;
  std::condition_variable cv;
  (*w)->StartWatchdog([&] {
    std::lock_guard<std::mutex> lock(mu);
    ended = true;
    cv.notify_all();
  });
  // A stream cut by Close ends without error; one opened after Close finds
  // no client.
  std::thread logs([&] {
    Error err = (*w)->StreamLogs(logging::ProcessLogger()->WithFields({}));
    if (err) { EXPECT_EQ(err->Text(), "root-worker client is not initialized"); }
  });
  (*w)->Close();
  (*w)->Close();
  logs.join();
  std::unique_lock<std::mutex> lock(mu);
  EXPECT_TRUE(cv.wait_for(lock, 60s, [&] { return ended.load(); }));
}

// Starts the worker's watchdog and expects it to report the worker stopped.
void ExpectTheWatchdogStopsTheWorker(RootWorkerProcess& w) {
  std::mutex mu;
  std::condition_variable cv;
  bool ended = false;
  w.StartWatchdog([&] {
    std::lock_guard<std::mutex> lock(mu);
    ended = true;
    cv.notify_all();
  });
  std::unique_lock<std::mutex> lock(mu);
  EXPECT_TRUE(cv.wait_for(lock, 60s, [&] { return ended; })) << "the worker was not stopped";
}

TEST(RootWorker, CancelledWhileWaitingForTheConnectionStopsTheWorker) {
  TempDir tmp;
  ScopedTmpdir scoped(tmp.path);
  ScopedCwd cwd(tmp.path);
  RootWorkerProcessConfig cfg;
  // Never connects; ends when its input is closed.
  cfg.Sudo = WriteSudoShim(tmp.path, "exec cat >/dev/null");
  cfg.ExecPath = kAgent;
  cfg.Timing.AcceptTimeout = 120s;
  auto pm = NewPM();
  auto w = NewRootWorkerProcess(pm, nullptr, cfg);
  ASSERT_TRUE(w.ok());
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::thread canceller([&, c = cancel] {
    std::this_thread::sleep_for(200ms);
    c();
  });
  auto r = (*w)->Launch(ctx);
  canceller.join();
  ASSERT_FALSE(r.ok());
  // Cancelled, not timed out: the cancel ended the 120 s wait.
  EXPECT_EQ(r.error()->Text(), "failed to accept connection from root-worker: context canceled");
  ExpectTheWatchdogStopsTheWorker(**w);
}

// Keeps the process logger's entries that name `mark`, and tells when one
// holds `last`.
class MarkedEntries final : public logging::Hook {
 public:
  MarkedEntries(std::string mark, std::string last) : mark_(std::move(mark)), last_(std::move(last)) {}
  std::vector<logging::Level> Levels() const override { return {logging::kAllLevels.begin(), logging::kAllLevels.end()}; }
  Error Fire(const logging::Entry& e) override {
    if (e.message.find(mark_) == std::string::npos) return nullptr;
    std::lock_guard<std::mutex> lock(mu_);
    entries_.push_back(e.message);
    if (e.message.find(last_) != std::string::npos) cv_.notify_all();
    return nullptr;
  }
  bool WaitForLast(std::chrono::seconds limit) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, limit, [&] {
      for (const auto& m : entries_)
        if (m.find(last_) != std::string::npos) return true;
      return false;
    });
  }
  std::vector<std::string> Entries() {
    std::lock_guard<std::mutex> lock(mu_);
    return entries_;
  }

 private:
  std::string mark_, last_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> entries_;
};

// What the worker's side of sudo writes to its standard output is read as
// controller records only where it is one whole JSON object the one reader
// accepts: a line with a NUL byte, or nested 100,000 deep, is logged as the
// text it is, whole.
TEST(RootWorker, TheControllersOutputIsRecordsOnlyWhereTheOneReaderAcceptsThem) {
  TempDir tmp;
  ScopedTmpdir scoped(tmp.path);
  ScopedCwd cwd(tmp.path);
  const std::string mark = "mark-" + std::to_string(::getpid());
  std::string deep;
  for (int i = 0; i < 100000; ++i) deep += R"({"a":)";
  deep += "1" + std::string(100000, '}');
  const std::string nul_line = R"({"msg":")" + mark + R"(-shown"})" + std::string(1, '\0') + R"({"msg":")" + mark +
                               R"(-hidden"})";
  const std::string deep_line = R"({"msg":")" + mark + R"(-deep","x":)" + deep + "}";
  const std::string last_line = R"({"msg":")" + mark + R"(-last"})";
  {
    std::ofstream out(tmp.path + "/output", std::ios::binary);
    out << nul_line << "\n" << deep_line << "\n" << last_line << "\n";
  }
  RootWorkerProcessConfig cfg;
  // Writes the output, then never connects; ends when its input is closed.
  cfg.Sudo = WriteSudoShim(tmp.path, "cat '" + tmp.path + "/output'; exec cat >/dev/null");
  cfg.ExecPath = kAgent;
  cfg.Timing.AcceptTimeout = 120s;
  auto entries = std::make_shared<MarkedEntries>(mark, mark + "-last");
  logging::ProcessLogger()->AddHook(entries);
  auto pm = NewPM();
  auto w = NewRootWorkerProcess(pm, nullptr, cfg);
  ASSERT_TRUE(w.ok());
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  bool seen_last = false;
  std::thread canceller([&, c = cancel] {
    seen_last = entries->WaitForLast(120s);
    c();
  });
  auto r = (*w)->Launch(ctx);
  canceller.join();
  EXPECT_FALSE(r.ok());
  ExpectTheWatchdogStopsTheWorker(**w);
  ASSERT_TRUE(seen_last) << "the last record was not logged";
  const std::vector<std::string> got = entries->Entries();
  const std::vector<std::string> want = {"[RootWorker controller] " + nul_line,
                                         "[RootWorker controller] " + deep_line, mark + "-last"};
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].size(), want[i].size());
    EXPECT_TRUE(got[i] == want[i]) << got[i].substr(0, 80);
  }
}

TEST(RootWorker, ConnectedButNeverHealthyIsStopped) {
  if (::geteuid() != 0) GTEST_SKIP() << "the worker must connect as root";
  TempDir tmp;
  ScopedTmpdir scoped(tmp.path);
  ScopedCwd cwd(tmp.path);
  RootWorkerProcessConfig cfg;
  // Connects and speaks no gRPC; ends when its input is closed.
  cfg.Sudo = WriteSudoShim(tmp.path,
                           "exec python3 -c 'import socket,sys\n"
                           "a=sys.argv; s=socket.socket(socket.AF_UNIX); s.connect(a[a.index(\"--ipc-socket\")+1])\n"
                           "sys.stdin.read()' \"$@\"");
  cfg.ExecPath = kAgent;
  cfg.Timing.HealthTimeout = 1500ms;
  auto pm = NewPM();
  auto w = NewRootWorkerProcess(pm, nullptr, cfg);
  ASSERT_TRUE(w.ok());
  auto r = (*w)->Launch(Context::Background());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error()->Text(), "timeout waiting for root-worker healthy: context deadline exceeded");
  ExpectTheWatchdogStopsTheWorker(**w);
}

}  // namespace
}  // namespace lumetra::privilege
