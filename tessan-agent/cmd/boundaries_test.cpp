// The real quvex-agent program keeps to what its caller names: signals reach
// only the process groups it started, recursive ownership and mode changes
// stay inside the named tree while another user swaps its parts, paths are
// taken whole, terminals it reads never become its own, and calls whose
// caller has gone stop their work.

#include <linux/fs.h>
#include <linux/sched.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <ctime>
#include <functional>
#include <map>
#include <future>
#include <regex>
#include <set>

#include <grpcpp/generic/generic_stub.h>

#include "quarv-engine/testsupport/pidreuse.h"
#include "quarv-engine/util/procstat/procstat.h"
#include "tessan-agent/cmd/agent_test_util.h"

namespace lumetra::agenttest {
namespace {

constexpr const char* kAgent = QUVEX_AGENT_BINARY;

using targetagentproto::TargetAgentClient;

class Agent : public ::testing::Test {
 protected:
  TempDir work_;
  TempDir ports_;
  TempDir locks_;

  // An agent that leads a session of its own, as the engine's launch script
  // starts it.
  std::unique_ptr<AgentProcess> Launch() {
    AgentOptions o;
    o.args = {"start", "--port-file-dir", ports_.path, "--lock-root", locks_.path + "/lock"};
    o.dir = work_.path;
    o.newSession = true;
    auto a = AgentProcess::Start(kAgent, o);
    if (!a) return nullptr;
    if (!a->ReadAnnouncement()) {
      ADD_FAILURE() << "no announcement; stderr: " << a->Err();
      return nullptr;
    }
    return a;
  }
};

bool Alive(pid_t pid) {
  // A zombie has no cmdline; a reaped process has no directory.
  return !Slurp("/proc/" + std::to_string(pid) + "/cmdline").empty();
}

// Waits (bounded) until `pred` holds.
template <typename Pred>
bool Eventually(Pred pred, std::chrono::seconds limit = 20s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// A child of the test in a session and process group of its own, started
// outside the agent; killed and reaped at the end.
struct Bystander {
  pid_t pid = -1;
  Bystander() {
    pid = ::fork();
    if (pid == 0) {
      ::setsid();
      ::execl("/bin/sleep", "sleep", "1000", static_cast<char*>(nullptr));
      ::_exit(127);
    }
  }
  ~Bystander() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      int st;
      ::waitpid(pid, &st, 0);
    }
  }
  bool Alive() const {
    int st;
    return ::waitpid(pid, &st, WNOHANG) == 0;
  }
};

// Ids that name no process group of the agent's: kill() reads them as the
// caller's own group, every process, or one single process. Refused before
// anything is signalled.
TEST_F(Agent, SignalsToIdsThatNameNoStartedGroupAreRefused) {
  auto a = Launch();
  ASSERT_TRUE(a);
  TargetAgentClient client(Dial(a->Port()));
  Context ctx = WithToken(a->Token());
  Bystander other;
  ASSERT_GT(other.pid, 0);
  for (int32_t pid : {0, 1, -1, -other.pid, static_cast<int32_t>(-a->Pid())}) {
    SCOPED_TRACE(pid);
    ::KillProcessRequest kill;
    kill.set_pid(pid);
    auto killed = client.KillProcess(ctx, kill);
    ASSERT_FALSE(killed.ok());
    EXPECT_EQ(CodeOf(killed.error()), grpc::StatusCode::INVALID_ARGUMENT) << killed.error()->Text();
    ::InterruptProcessRequest interrupt;
    interrupt.set_pid(pid);
    auto interrupted = client.InterruptProcess(ctx, interrupt);
    ASSERT_FALSE(interrupted.ok());
    EXPECT_EQ(CodeOf(interrupted.error()), grpc::StatusCode::INVALID_ARGUMENT) << interrupted.error()->Text();
  }
  EXPECT_TRUE(other.Alive());
  EXPECT_TRUE(client.GetVersion(ctx, {}).ok()) << "the agent signalled itself";
}

// A process group started outside the agent (the test's own child, leading
// its group) is not the agent's to signal; one the agent started is.
TEST_F(Agent, SignalsReachOnlyGroupsTheAgentStarted) {
  auto a = Launch();
  ASSERT_TRUE(a);
  TargetAgentClient client(Dial(a->Port()));
  Context ctx = WithToken(a->Token());
  Bystander other;
  ASSERT_GT(other.pid, 0);
  ASSERT_TRUE(Eventually([&] { return ::getpgid(other.pid) == other.pid; }));

  ::InterruptProcessRequest interrupt;
  interrupt.set_pid(other.pid);
  auto interrupted = client.InterruptProcess(ctx, interrupt);
  EXPECT_FALSE(interrupted.ok()) << "a group the agent did not start was interrupted";
  ::KillProcessRequest kill;
  kill.set_pid(other.pid);
  // As for a group that is gone: nothing to do, and no failure.
  auto killed = client.KillProcess(ctx, kill);
  EXPECT_TRUE(killed.ok()) << killed.error()->Text();
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(other.Alive()) << "a group the agent did not start was killed";

  ::StartProcessRequest start;
  for (const char* w : {"sleep", "1000"}) start.add_command(w);
  auto started = client.StartProcess(ctx, start);
  ASSERT_TRUE(started.ok()) << started.error()->Text();
  kill.set_pid(started->pid());
  auto own = client.KillProcess(ctx, kill);
  EXPECT_TRUE(own.ok()) << own.error()->Text();
  ::WaitProcessRequest wait;
  wait.set_pid(started->pid());
  auto waited = client.WaitProcess(ctx, wait);
  ASSERT_TRUE(waited.ok()) << waited.error()->Text();
  EXPECT_EQ(waited->exit_code(), 137);
}

// ---- recursive Chown and MakeWritable against a second user's swaps

// Owner and mode of `path` and of everything in it (one level).
std::map<std::string, std::pair<uid_t, mode_t>> OwnersAndModes(const std::string& dir) {
  std::map<std::string, std::pair<uid_t, mode_t>> out;
  struct stat st {};
  if (::lstat(dir.c_str(), &st) == 0) out[dir] = {st.st_uid, st.st_mode};
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    if (::lstat(e.path().c_str(), &st) == 0) out[e.path().string()] = {st.st_uid, st.st_mode};
  }
  return out;
}

// A root agent changes a tree that another user controls (`att/`, holding
// the directory `sub/` and the link `lnk` to a root-only directory) while
// that user keeps exchanging `sub` and `lnk`: however the swaps fall,
// nothing outside the tree changes owner or mode.
TEST_F(Agent, RecursiveChangesStayInsideATreeWhoseDirectoryIsSwappedForALink) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: the agent runs as root and the swaps as a second user";
  const auto attacker = EnsureUser(kPlainUser);
  if (!attacker) GTEST_SKIP() << "cannot make the user " << kPlainUser;
  TempDir root;
  ASSERT_EQ(::chmod(root.path.c_str(), 0755), 0);
  const std::string victim = root.path + "/victim";
  ASSERT_EQ(::mkdir(victim.c_str(), 0700), 0);
  for (int i = 0; i < 200; ++i) {
    const std::string f = victim + "/f" + std::to_string(i);
    std::ofstream(f) << "root's";
    ASSERT_EQ(::chmod(f.c_str(), 0600), 0);
  }
  const std::string att = root.path + "/att";
  ASSERT_EQ(::mkdir(att.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((att + "/sub").c_str(), 0755), 0);
  for (int i = 0; i < 3; ++i) std::ofstream(att + "/sub/g" + std::to_string(i)) << "theirs";
  ASSERT_EQ(::symlink(victim.c_str(), (att + "/lnk").c_str()), 0);
  for (const auto& e : std::filesystem::recursive_directory_iterator(att)) {
    ASSERT_EQ(::lchown(e.path().c_str(), attacker->first, attacker->second), 0);
  }
  ASSERT_EQ(::chown(att.c_str(), attacker->first, attacker->second), 0);
  const auto before = OwnersAndModes(victim);
  ASSERT_EQ(before.size(), 201u);

  pid_t swapper = ::fork();
  if (swapper == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(attacker->second) != 0 || ::setuid(attacker->first) != 0) ::_exit(1);
    const std::string sub = att + "/sub", lnk = att + "/lnk";
    for (;;) ::syscall(SYS_renameat2, AT_FDCWD, sub.c_str(), AT_FDCWD, lnk.c_str(), RENAME_EXCHANGE);
  }
  ASSERT_GT(swapper, 0);
  struct StopSwapper {
    pid_t pid;
    ~StopSwapper() {
      ::kill(pid, SIGKILL);
      int st;
      ::waitpid(pid, &st, 0);
    }
  } stop{swapper};

  auto a = Launch();
  ASSERT_TRUE(a);
  TargetAgentClient client(Dial(a->Port()));
  Context ctx = WithToken(a->Token());
  int failed = 0;
  for (int i = 0; i < 100; ++i) {
    ::ChownRequest chown;
    chown.set_path(att);
    chown.set_owner(kPlainUser);
    chown.set_recursive(true);
    // A walk may fail when an entry moves under it; it must not leave the tree.
    failed += !client.Chown(ctx, chown).ok();
    ::MakeWritableRequest writable;
    writable.set_path(att);
    writable.set_recursive(true);
    failed += !client.MakeWritable(ctx, writable).ok();
  }
  EXPECT_LT(failed, 200) << "no walk went through";
  EXPECT_TRUE(before == OwnersAndModes(victim)) << "the root-only directory or its files changed";
}

// A file hard-linked into the tree from outside it keeps its owner and mode
// through recursive changes of the tree, and the answer names it.
TEST_F(Agent, RecursiveChangesLeaveFilesHardLinkedFromOutsideAndSaySo) {
  auto a = Launch();
  ASSERT_TRUE(a);
  TargetAgentClient client(Dial(a->Port()));
  Context ctx = WithToken(a->Token());
  TempDir root;
  const std::string outside = root.path + "/outside", tree = root.path + "/tree";
  std::ofstream(outside) << "private";
  ASSERT_EQ(::chmod(outside.c_str(), 0600), 0);
  ASSERT_EQ(::mkdir(tree.c_str(), 0755), 0);
  std::ofstream(tree + "/own") << "own";
  ASSERT_EQ(::chmod((tree + "/own").c_str(), 0600), 0);
  ASSERT_EQ(::link(outside.c_str(), (tree + "/linked").c_str()), 0);

  ::MakeWritableRequest writable;
  writable.set_path(tree);
  writable.set_recursive(true);
  auto made = client.MakeWritable(ctx, writable);
  ASSERT_FALSE(made.ok());
  EXPECT_NE(made.error()->Text().find(tree + "/linked\": has other hard links; left unchanged"), std::string::npos)
      << made.error()->Text();
  struct stat st {};
  ASSERT_EQ(::stat(outside.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((tree + "/own").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0622u);

  if (::geteuid() != 0) GTEST_SKIP() << "giving files to another user needs root";
  ::ChownRequest chown;
  chown.set_path(tree);
  chown.set_owner("nobody");
  chown.set_recursive(true);
  auto owned = client.Chown(ctx, chown);
  ASSERT_FALSE(owned.ok());
  EXPECT_NE(owned.error()->Text().find("has other hard links; left unchanged"), std::string::npos)
      << owned.error()->Text();
  ASSERT_EQ(::stat(outside.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, ::geteuid());
  ASSERT_EQ(::stat((tree + "/own").c_str(), &st), 0);
  EXPECT_NE(st.st_uid, ::geteuid());
}

// ---- paths taken whole

// A NUL byte anywhere in a path is refused by every call that takes one,
// instead of acting on the text before it.
TEST_F(Agent, PathsWithANulByteAreRefusedByEveryFileCall) {
  auto a = Launch();
  ASSERT_TRUE(a);
  TargetAgentClient client(Dial(a->Port()));
  Context ctx = WithToken(a->Token());
  const std::string victim = work_.path + "/victim";
  const std::string fresh = work_.path + "/fresh";
  std::ofstream(victim) << "keep";
  ASSERT_EQ(::chmod(victim.c_str(), 0600), 0);
  const std::string nul("\0", 1);

  struct Case {
    const char* call;
    std::function<Error(const std::string&)> run;
    std::string path;
  };
  auto retrieve = [&](const std::string& p) {
    ::FileRequest req;
    req.set_path(p);
    auto stream = client.RetrieveFile(ctx, req);
    return stream.ok() ? (*stream)->Recv().error() : stream.error();
  };
  auto store = [&](const std::string& p) -> Error {
    auto stream = client.StoreFile(ctx);
    if (!stream.ok()) return stream.error();
    ::StoreRequest open;
    open.mutable_open()->set_path(p);
    (void)(*stream)->Send(open);
    ::StoreRequest content;
    content.set_content("replaced");
    (void)(*stream)->Send(content);
    return (*stream)->CloseAndRecv().error();
  };
  std::vector<Case> cases = {
      {"Rm", [&](const std::string& p) {
         ::RmRequest r;
         r.set_path(p);
         r.set_force(true);
         return client.Rm(ctx, r).error();
       }, victim + nul + ".bak"},
      {"Rm recursive", [&](const std::string& p) {
         ::RmRequest r;
         r.set_path(p);
         r.set_recursive(true);
         r.set_force(true);
         return client.Rm(ctx, r).error();
       }, victim + nul + "/x"},
      {"Mkdir", [&](const std::string& p) {
         ::MkdirRequest r;
         r.set_path(p);
         return client.Mkdir(ctx, r).error();
       }, fresh + nul + "x"},
      {"Chown", [&](const std::string& p) {
         ::ChownRequest r;
         r.set_path(p);
         r.set_owner("nobody");
         return client.Chown(ctx, r).error();
       }, victim + nul + ".bak"},
      {"MakeWritable", [&](const std::string& p) {
         ::MakeWritableRequest r;
         r.set_path(p);
         return client.MakeWritable(ctx, r).error();
       }, victim + nul + ".bak"},
      {"ListFiles", [&](const std::string& p) {
         ::ListFilesRequest r;
         r.add_paths(p);
         return client.ListFiles(ctx, r).error();
       }, victim + nul + "*"},
      {"StoreFile", store, victim + nul + ".bak"},
      {"RetrieveFile", retrieve, victim + nul + ".bak"},
      {"RetrieveFile at the end", retrieve, victim + nul},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.call);
    Error err = c.run(c.path);
    ASSERT_TRUE(err);
    EXPECT_EQ(CodeOf(err), grpc::StatusCode::INVALID_ARGUMENT) << err->Text();
    struct stat st {};
    ASSERT_EQ(::stat(victim.c_str(), &st), 0) << "the file before the NUL was removed";
    EXPECT_EQ(Slurp(victim), "keep");
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_uid, ::geteuid());
    EXPECT_FALSE(std::filesystem::exists(fresh));
  }
}

// StoreFile takes every name the file system takes, up to the longest,
// whose temporary file would otherwise be too long.
TEST_F(Agent, StoreFileTakesNamesUpToTheLongest) {
  auto a = Launch();
  ASSERT_TRUE(a);
  TargetAgentClient client(Dial(a->Port()));
  Context ctx = WithToken(a->Token());
  const long longest = ::pathconf(work_.path.c_str(), _PC_NAME_MAX);
  ASSERT_GT(longest, 10);
  for (long n : {longest - 9, longest - 8, longest - 7, longest - 1, longest}) {
    SCOPED_TRACE(n);
    const std::string name(static_cast<size_t>(n), 'n');
    const std::string path = work_.path + "/" + name;
    for (const std::string& text : {std::string("first"), std::string("second")}) {
      auto stream = client.StoreFile(ctx);
      ASSERT_TRUE(stream.ok()) << stream.error()->Text();
      ::StoreRequest open;
      open.mutable_open()->set_path(path);
      ASSERT_FALSE((*stream)->Send(open));
      ::StoreRequest content;
      content.set_content(text);
      ASSERT_FALSE((*stream)->Send(content));
      auto done = (*stream)->CloseAndRecv();
      ASSERT_TRUE(done.ok()) << done.error()->Text();
      EXPECT_EQ(Slurp(path), text);
    }
    ::MkdirRequest mk;
    mk.set_path(work_.path + "/" + std::string(static_cast<size_t>(n), 'd'));
    EXPECT_TRUE(client.Mkdir(ctx, mk).ok());
  }
  // Nothing but the stored files, the directories and the test's own files.
  for (const auto& e : std::filesystem::directory_iterator(work_.path)) {
    const std::string base = e.path().filename().string();
    EXPECT_NE(base[0], '.') << "a temporary file was left: " << base;
  }
}

// Through the agent, as another user would plant it: a hard link to that
// user's setuid file where the engine stores a file gets replaced by a new
// file of the agent's user; the linked file stays as it was.
TEST_F(Agent, StoreFileOverAHardLinkToAnotherUsersFileKeepsThatFile) {
  if (::geteuid() != 0) GTEST_SKIP() << "another user's file needs root to make";
  auto a = Launch();
  ASSERT_TRUE(a);
  TargetAgentClient client(Dial(a->Port()));
  Context ctx = WithToken(a->Token());
  TempDir victims;
  const std::string target = victims.path + "/setuid-program";
  { std::ofstream(target) << "precious"; }
  ASSERT_EQ(::chown(target.c_str(), 65534, 65534), 0);
  ASSERT_EQ(::chmod(target.c_str(), 04755), 0);
  const std::string link = work_.path + "/stored";
  ASSERT_EQ(::link(target.c_str(), link.c_str()), 0);
  auto stream = client.StoreFile(ctx);
  ASSERT_TRUE(stream.ok()) << stream.error()->Text();
  ::StoreRequest open;
  open.mutable_open()->set_path(link);
  ASSERT_FALSE((*stream)->Send(open));
  ::StoreRequest content;
  content.set_content("new");
  ASSERT_FALSE((*stream)->Send(content));
  auto done = (*stream)->CloseAndRecv();
  ASSERT_TRUE(done.ok()) << done.error()->Text();
  struct stat stored {}, kept {};
  ASSERT_EQ(::lstat(link.c_str(), &stored), 0);
  ASSERT_EQ(::lstat(target.c_str(), &kept), 0);
  EXPECT_EQ(stored.st_uid, 0u);
  EXPECT_EQ(stored.st_mode & 07000, 0u) << std::oct << stored.st_mode;
  EXPECT_EQ(Slurp(link), "new");
  EXPECT_EQ(Slurp(target), "precious");
  EXPECT_EQ(kept.st_uid, 65534u);
  EXPECT_EQ(kept.st_mode & 07777, 04755u);
}

// Through the agent: a file that a writer keeps growing while it is
// retrieved comes as far as it reached when the call began.
TEST_F(Agent, RetrieveFileOfAGrowingFileEndsAtItsSizeAtTheStart) {
  auto a = Launch();
  ASSERT_TRUE(a);
  TargetAgentClient client(Dial(a->Port()));
  const std::string path = work_.path + "/growing.log";
  const std::string start(1 << 20, 'a');
  { std::ofstream(path) << start; }
  std::atomic<bool> stop{false}, grow{false};
  // Grows the file once its first chunk has come (the call has its size by
  // then), by far more than a chunk at a time.
  std::thread writer([&] {
    const auto end = std::chrono::steady_clock::now() + 30s;
    while (!grow.load() && !stop.load() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(1ms);
    std::ofstream out(path, std::ios::app);
    const std::string more(256 * 1024, 'b');
    // 64 MiB at most: a call that follows the growth ends at that end.
    for (int i = 0; i < 256 && !stop.load() && std::chrono::steady_clock::now() < end; ++i) {
      out << more;
      out.flush();
    }
  });
  auto [ctx, cancel] = Context::WithTimeout(WithToken(a->Token()),
                                            std::chrono::duration_cast<Context::Clock::duration>(20s));
  ::FileRequest req;
  req.set_path(path);
  req.set_chunk_size(4096);
  auto stream = client.RetrieveFile(ctx, req);
  std::string got;
  Error end;
  if (stream.ok()) {
    for (;;) {
      auto chunk = (*stream)->Recv();
      if (!chunk.ok()) {
        if (!rpc::IsEndOfStream(chunk.error())) end = chunk.error();
        break;
      }
      got += chunk->content();
      grow.store(true);
    }
  }
  stop.store(true);
  writer.join();
  cancel();
  ASSERT_TRUE(stream.ok()) << stream.error()->Text();
  EXPECT_EQ(end, nullptr) << end->Text();
  EXPECT_EQ(got.size(), start.size());
  EXPECT_TRUE(got.compare(0, start.size(), start) == 0) << "not the file's first bytes";
}

// ---- terminals

// The tty_nr field of /proc/<pid>/stat: 0 without a controlling terminal.
long ControllingTerminal(pid_t pid) {
  const auto stat = util::ReadProcStat(pid);
  return stat ? stat->terminal : -1;
}

// An agent that leads its own session reads a terminal without making it
// its controlling terminal, and survives the terminal's hang-up as well as a
// SIGHUP sent to it.
TEST_F(Agent, ReadingATerminalLeavesTheAgentWithoutOneAndAHangUpDoesNotEndIt) {
  auto a = Launch();
  ASSERT_TRUE(a);
  ASSERT_EQ(ControllingTerminal(a->Pid()), 0);
  int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(master, 0) << std::strerror(errno);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  const std::string slave = ::ptsname(master);
  ASSERT_EQ(::write(master, "typed\n", 6), 6);

  TargetAgentClient client(Dial(a->Port()));
  {
    auto [ctx, cancel] = Context::WithTimeout(WithToken(a->Token()), 1s);
    ::FileRequest req;
    req.set_path(slave);
    auto stream = client.RetrieveFile(ctx, req);
    ASSERT_TRUE(stream.ok()) << stream.error()->Text();
    auto chunk = (*stream)->Recv();
    ASSERT_TRUE(chunk.ok()) << chunk.error()->Text();
    EXPECT_EQ(chunk->content(), "typed\n");
    for (;;) {
      auto more = (*stream)->Recv();
      if (!more.ok()) break;
    }
    cancel();
  }
  EXPECT_EQ(ControllingTerminal(a->Pid()), 0) << "the terminal became the agent's";
  ::close(master);
  std::this_thread::sleep_for(200ms);
  ASSERT_EQ(::kill(a->Pid(), SIGHUP), 0);
  std::this_thread::sleep_for(200ms);
  auto v = client.GetVersion(WithToken(a->Token()), {});
  EXPECT_TRUE(v.ok()) << (v.ok() ? "" : v.error()->Text()) << a->Err();
  EXPECT_EQ(a->Wait(0s), -1) << "the agent ended";
}

// ---- calls whose caller has gone

// The pid of the process whose command line holds `marker`, or -1.
pid_t FindByCommandLine(const std::string& marker) {
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    if (Slurp(e.path().string() + "/cmdline").find(marker) != std::string::npos) return std::stoi(name);
  }
  return -1;
}

// Every process in process group `pgid`.
std::vector<pid_t> GroupMembers(pid_t pgid) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = std::stoi(name);
    if (::getpgid(pid) == pgid && Alive(pid)) out.push_back(pid);
  }
  return out;
}

// utime + stime of `pid`, in clock ticks.
long CpuTicks(pid_t pid) {
  const auto stat = util::ReadProcStat(pid);
  return stat ? static_cast<long>(stat->user_ticks + stat->system_ticks) : 0;
}

// An ExecCommand whose deadline passes takes its command's whole process
// group with it.
TEST_F(Agent, ExecCommandEndsItsProcessGroupWhenTheCallEnds) {
  auto a = Launch();
  ASSERT_TRUE(a);
  TargetAgentClient client(Dial(a->Port()));
  const std::string marker = "86399." + std::to_string(::getpid());
  ::ExecCommandRequest req;
  for (const std::string& w : {std::string("sh"), std::string("-c"), "cat /dev/zero & exec sleep " + marker}) {
    req.add_command(w);
  }
  auto [ctx, cancel] = Context::WithTimeout(WithToken(a->Token()), 1s);
  auto ran = std::async(std::launch::async, [&] { return client.ExecCommand(ctx, req); });
  pid_t leader = -1;
  ASSERT_TRUE(Eventually([&] { return (leader = FindByCommandLine(std::string("sleep\0", 6) + marker)) > 0; }));
  ASSERT_TRUE(Eventually([&] { return GroupMembers(leader).size() >= 2; })) << "cat did not start";
  auto result = ran.get();
  cancel();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(CodeOf(result.error()), grpc::StatusCode::DEADLINE_EXCEEDED) << result.error()->Text();
  EXPECT_TRUE(Eventually([&] { return GroupMembers(leader).empty(); })) << "the command outlived its call";
  EXPECT_TRUE(client.GetVersion(WithToken(a->Token()), {}).ok());
}

// A ListFiles of "/**" stops walking once its deadline has passed: the
// agent is idle again instead of walking the whole file system.
TEST_F(Agent, ListFilesStopsWalkingWhenTheCallEnds) {
  auto a = Launch();
  ASSERT_TRUE(a);
  TargetAgentClient client(Dial(a->Port()));
  {
    auto [ctx, cancel] = Context::WithTimeout(WithToken(a->Token()), 300ms);
    ::ListFilesRequest req;
    req.add_paths("/**");
    auto listed = client.ListFiles(ctx, req);
    cancel();
    ASSERT_FALSE(listed.ok()) << "the whole file system was listed within the deadline";
    EXPECT_EQ(CodeOf(listed.error()), grpc::StatusCode::DEADLINE_EXCEEDED);
  }
  // Settled: the walk notices the end within a few hundred entries.
  std::this_thread::sleep_for(500ms);
  const long ticksPerSecond = ::sysconf(_SC_CLK_TCK);
  const long before = CpuTicks(a->Pid());
  std::this_thread::sleep_for(2s);
  const long used = CpuTicks(a->Pid()) - before;
  // A walk still going would use most of the two seconds on one core.
  EXPECT_LT(used, ticksPerSecond / 2) << "the agent kept working for " << used << " ticks";
  EXPECT_TRUE(client.GetVersion(WithToken(a->Token()), {}).ok());
}

// ---- compressed requests

// A field of /proc/<pid>/status in kB ("VmHWM", "VmRSS").
long StatusKb(pid_t pid, const std::string& field) {
  std::istringstream status(Slurp("/proc/" + std::to_string(pid) + "/status"));
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  }
  return -1;
}

struct RawAnswer {
  grpc::StatusCode code;
  std::string message;
  std::string reply;
};

// One unary call of `method` whose request is the bytes of `request`, sent
// with gzip, carrying `token` unless it is empty; answers within a minute.
std::future<RawAnswer> CallCompressed(grpc::GenericStub& stub, const std::string& method, grpc::ByteBuffer request,
                                      const std::string& token) {
  struct Call {
    grpc::ClientContext cc;
    grpc::ByteBuffer request;
    grpc::ByteBuffer reply;
    std::promise<RawAnswer> done;
  };
  auto call = std::make_shared<Call>();
  call->request = std::move(request);
  call->cc.set_compression_algorithm(GRPC_COMPRESS_GZIP);
  call->cc.set_deadline(std::chrono::system_clock::now() + 60s);
  if (!token.empty()) call->cc.AddMetadata("authorization", "Bearer " + token);
  auto answer = call->done.get_future();
  stub.UnaryCall(&call->cc, method, grpc::StubOptions(), &call->request, &call->reply, [call](grpc::Status st) {
    std::string bytes;
    std::vector<grpc::Slice> slices;
    if (st.ok() && call->reply.Dump(&slices).ok()) {
      for (const auto& s : slices) bytes.append(reinterpret_cast<const char*>(s.begin()), s.size());
    }
    call->done.set_value({st.error_code(), st.error_message(), bytes});
  });
  return answer;
}

// A caller without the token gets its answer before its compressed request
// is inflated: six requests that inflate to 256 MiB each leave the agent's
// memory where it was. With the token, a compressed request is served.
TEST_F(Agent, CompressedRequestsAreInflatedOnlyForCallersWithTheToken) {
  auto a = Launch();
  ASSERT_TRUE(a);
  grpc::GenericStub stub(
      grpc::CreateChannel("127.0.0.1:" + std::to_string(a->Port()), grpc::InsecureChannelCredentials()));
  TargetAgentClient client(Dial(a->Port()));
  ASSERT_TRUE(client.GetVersion(WithToken(a->Token()), {}).ok());
  const long before = StatusKb(a->Pid(), "VmHWM");
  ASSERT_GT(before, 0);

  // Zeros: gzip makes them about a thousandth of their size on the wire.
  grpc::Slice zeros(size_t{256} << 20);
  std::memset(const_cast<uint8_t*>(zeros.begin()), 0, zeros.size());
  // The health check needs no token: it is answered without its request.
  const std::vector<std::pair<std::string, grpc::StatusCode>> cases = {
      {"/TargetAgent/Mkdir", grpc::StatusCode::UNAUTHENTICATED},
      {"/TargetAgent/RetrieveFile", grpc::StatusCode::UNAUTHENTICATED},
      {"/TargetAgent/HoldLock", grpc::StatusCode::UNAUTHENTICATED},
      {"/grpc.health.v1.Health/Check", grpc::StatusCode::OK},
  };
  for (const auto& [method, code] : cases) {
    SCOPED_TRACE(method);
    std::vector<std::future<RawAnswer>> answers;
    for (int i = 0; i < 6; ++i) answers.push_back(CallCompressed(stub, method, grpc::ByteBuffer(&zeros, 1), ""));
    for (auto& f : answers) {
      ASSERT_EQ(f.wait_for(90s), std::future_status::ready);
      RawAnswer answer = f.get();
      EXPECT_EQ(answer.code, code) << answer.message;
    }
  }
  const long peak = StatusKb(a->Pid(), "VmHWM");
  EXPECT_LT(peak - before, 50 * 1024) << "resident memory went from " << before << " kB to " << peak << " kB";

  // With the token, a compressed request is inflated and served.
  ::ExecCommandRequest req;
  req.add_command("/bin/echo");
  req.add_command(std::string(4096, 'x'));
  std::string bytes = req.SerializeAsString();
  grpc::Slice slice(bytes);
  auto served = CallCompressed(stub, "/TargetAgent/ExecCommand", grpc::ByteBuffer(&slice, 1), a->Token());
  ASSERT_EQ(served.wait_for(90s), std::future_status::ready);
  RawAnswer answer = served.get();
  ASSERT_EQ(answer.code, grpc::StatusCode::OK);
  ::CommandResult result;
  ASSERT_TRUE(result.ParseFromString(answer.reply));
  EXPECT_EQ(result.rc(), 0);
  EXPECT_EQ(result.stdout(), std::string(4096, 'x') + "\n");
}

// With the token, a compressed request is refused by what it inflates to,
// as it inflates: a request of zeros that inflates to 350 MiB leaves the
// agent's memory where it was (the framework alone would inflate it whole
// before it looked at its size), while one that inflates to 3 MiB is
// served.
TEST_F(Agent, CompressedRequestsAreRefusedByTheirInflatedSizeAsTheyInflate) {
  auto a = Launch();
  ASSERT_TRUE(a);
  TargetAgentClient client(Dial(a->Port()));
  ASSERT_TRUE(client.GetVersion(WithToken(a->Token()), {}).ok());
  const long before = StatusKb(a->Pid(), "VmHWM");
  ASSERT_GT(before, 0);
  struct Case {
    const char* name;
    size_t inflated;
    bool served;
  } cases[] = {{"350 MiB", size_t{350} << 20, false}, {"3 MiB", size_t{3} << 20, true}};
  grpc::GenericStub stub(
      grpc::CreateChannel("127.0.0.1:" + std::to_string(a->Port()), grpc::InsecureChannelCredentials()));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A StdinChunk whose data field holds the zeros: for a process that is
    // not there, the call's answer is an error of its own.
    ::StdinChunk chunk;
    chunk.set_pid(0x7ffffff0);
    chunk.mutable_data()->assign(c.inflated, '\0');
    const std::string bytes = chunk.SerializeAsString();
    chunk.Clear();
    grpc::Slice slice(bytes);
    auto f = CallCompressed(stub, "/TargetAgent/WriteToStdin", grpc::ByteBuffer(&slice, 1), a->Token());
    ASSERT_EQ(f.wait_for(90s), std::future_status::ready);
    RawAnswer answer = f.get();
    if (c.served) {
      EXPECT_NE(answer.code, grpc::StatusCode::UNAVAILABLE) << answer.message;
      EXPECT_NE(answer.code, grpc::StatusCode::RESOURCE_EXHAUSTED) << answer.message;
    } else {
      EXPECT_NE(answer.code, grpc::StatusCode::OK) << answer.message;
    }
  }
  const long peak = StatusKb(a->Pid(), "VmHWM");
  EXPECT_LT(peak - before, 64 * 1024) << "resident memory went from " << before << " kB to " << peak << " kB";
  // The agent serves on.
  TargetAgentClient fresh(Dial(a->Port()));
  auto v = fresh.GetVersion(WithToken(a->Token()), {});
  EXPECT_TRUE(v.ok()) << v.error()->Text();
}

// ---- the target lock

// Voluntary context switches of all threads of `pid`.
long ContextSwitches(pid_t pid) {
  long total = 0;
  std::error_code ec;
  for (const auto& t : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::istringstream status(Slurp(t.path().string() + "/status"));
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0) total += std::stol(line.substr(24));
    }
  }
  return total;
}

// Calls waiting for the lock hold no thread of the agent and sleep until it
// is theirs; the lock goes to one waiter at a time, and a waiter whose call
// ends leaves the queue.
TEST_F(Agent, WaitingLockCallsHoldNoThreadAndTakeTheLockInTurn) {
  auto a = Launch();
  ASSERT_TRUE(a);
  auto conn = Dial(a->Port());
  TargetAgentClient client(conn);
  auto [holderCtx, releaseHolder] = Context::WithCancel(WithToken(a->Token()));
  auto holder = client.HoldLock(holderCtx, {});
  ASSERT_TRUE(holder.ok());
  ASSERT_TRUE((*holder)->Recv().ok());
  const size_t threadsBefore = ThreadCount(a->Pid());

  // First in the queue: a waiter whose deadline passes while it waits.
  auto [shortCtx, cancelShort] = Context::WithTimeout(WithToken(a->Token()), 2s);
  auto early = client.HoldLock(shortCtx, {});
  ASSERT_TRUE(early.ok());
  std::this_thread::sleep_for(200ms);

  constexpr int kWaiters = 500;
  std::vector<Context::CancelFunc> cancels;
  std::vector<std::shared_ptr<targetagentproto::TargetAgent_HoldLockClient>> waiters;
  for (int i = 0; i < kWaiters; ++i) {
    auto [ctx, cancel] = Context::WithCancel(WithToken(a->Token()));
    auto w = client.HoldLock(ctx, {});
    ASSERT_TRUE(w.ok());
    waiters.push_back(*w);
    cancels.push_back(cancel);
  }
  std::vector<std::shared_future<bool>> got;
  for (auto& w : waiters) got.push_back(std::async(std::launch::async, [w] { return w->Recv().ok(); }).share());
  auto grantedCount = [&] {
    int n = 0;
    for (auto& g : got) n += g.wait_for(0s) == std::future_status::ready;
    return n;
  };

  // While the waiters arrive and wait, the agent's threads stay about where
  // they were; one thread per waiter would add hundreds.
  size_t most = 0;
  for (int i = 0; i < 40; ++i) {
    most = std::max(most, ThreadCount(a->Pid()));
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_LT(most, threadsBefore + 50) << "threads went from " << threadsBefore << " to " << most;
  const long before = ContextSwitches(a->Pid());
  std::this_thread::sleep_for(1s);
  const long woken = ContextSwitches(a->Pid()) - before;
  // One retry delay is 5 ms: waiters that polled would wake about 200 times
  // a second each.
  EXPECT_LT(woken, kWaiters * 10) << woken << " wake-ups in one second";

  // The first waiter's deadline ends its wait, without the lock.
  auto earlyEnd = (*early)->Recv();
  ASSERT_FALSE(earlyEnd.ok());
  EXPECT_EQ(earlyEnd.error()->GrpcStatusCode(), static_cast<uint32_t>(grpc::StatusCode::DEADLINE_EXCEEDED))
      << earlyEnd.error()->Text();
  EXPECT_EQ(grantedCount(), 0);

  // The holder lets go: one waiter gets the lock; when its call ends, one
  // more does.
  releaseHolder();
  ASSERT_TRUE(Eventually([&] { return grantedCount() >= 1; }));
  std::this_thread::sleep_for(300ms);
  ASSERT_EQ(grantedCount(), 1);
  size_t first = 0;
  while (got[first].wait_for(0s) != std::future_status::ready) ++first;
  EXPECT_TRUE(got[first].get());
  cancels[first]();
  ASSERT_TRUE(Eventually([&] { return grantedCount() >= 2; }));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(grantedCount(), 2);

  for (auto& cancel : cancels) cancel();
  for (auto& g : got) g.wait();
  // Ending 500 calls the agent still holds at once is past one connection's
  // reset budget, which may end that connection; the agent serves the one
  // the channel makes next.
  EXPECT_TRUE(Eventually([&] { return client.GetVersion(WithToken(a->Token()), {}).ok(); }));
  EXPECT_TRUE(Eventually([&] { return ThreadCount(a->Pid()) < threadsBefore + 50; }));
}

// ---- the log file

// Agents started in the same second from one directory write logs of their
// own, each named by its process id after the time.
TEST_F(Agent, AgentsStartedTogetherWriteTheirOwnLogs) {
  auto first = Launch();
  auto second = Launch();
  ASSERT_TRUE(first && second);
  ASSERT_TRUE(LogContains(work_.path, "Server port chosen"));
  std::set<std::string> logs;
  const std::regex name(R"(quvex-agent_\d{4}-\d\d-\d\d_\d\d-\d\d-\d\d_(\d+)\.log)");
  for (const auto& e : std::filesystem::directory_iterator(work_.path)) {
    const std::string base = e.path().filename().string();
    std::smatch m;
    if (std::regex_match(base, m, name)) logs.insert(m[1].str());
  }
  EXPECT_EQ(logs, (std::set<std::string>{std::to_string(first->Pid()), std::to_string(second->Pid())}));
  for (auto* a : {first.get(), second.get()}) {
    ASSERT_EQ(::kill(a->Pid(), SIGTERM), 0);
    EXPECT_EQ(a->Wait(), 0);
  }
}


// ---- file calls against a second user's swaps

// Owner, mode and content of every entry below `dir`, by path.
struct EntryState {
  uid_t uid;
  mode_t mode;
  std::string content;
  bool operator==(const EntryState&) const = default;
};
std::map<std::string, EntryState> TreeState(const std::string& dir) {
  std::map<std::string, EntryState> out;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0) continue;
    out[it->path().string()] = {st.st_uid, st.st_mode, S_ISREG(st.st_mode) ? Slurp(it->path().string()) : ""};
  }
  return out;
}

// Names like StoreFile's temporary files (".<name>.<pid>-<random>.tmp", and
// the older ".<name>.XXXXXX") anywhere below `dir`.
std::vector<std::string> TemporaryFiles(const std::string& dir) {
  static const std::regex temp(R"(^\..+\.([0-9]+-[0-9]+\.tmp|[A-Za-z0-9]{6})$)");
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (std::regex_match(it->path().filename().string(), temp)) out.push_back(it->path().string());
  }
  return out;
}

// Launch directories ("quvex-script-...") anywhere below `dir`.
std::vector<std::string> LaunchDirectories(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (it->path().filename().string().rfind("quvex-script-", 0) == 0) out.push_back(it->path().string());
  }
  return out;
}

// A root agent serves every file call on names in a tree that another user
// controls (`att/`), while that user either keeps exchanging the directory
// `att/real` with the link `att/lnk` to a root-only directory, or keeps
// planting and removing a link to a root-only file at the name the call
// creates. However the swaps fall, the root-only directory keeps its entries
// as they were (a store that found the link when it began may replace the
// file of the same name there, but with that file's own owner and mode),
// nothing there comes to belong to the other user, and no temporary file or
// launch directory is left anywhere.
TEST_F(Agent, FileCallsStayInTheDirectoryTheyFoundWhileAnotherUserSwapsIt) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: the agent runs as root and the swaps as a second user";
  const auto attacker = EnsureUser(kPlainUser);
  if (!attacker) GTEST_SKIP() << "cannot make the user " << kPlainUser;
  auto a = Launch();
  ASSERT_TRUE(a);
  TargetAgentClient client(Dial(a->Port()));
  Context ctx = WithToken(a->Token());

  auto store = [&](const std::string& p, bool append) -> Error {
    auto stream = client.StoreFile(ctx);
    if (!stream.ok()) return stream.error();
    ::StoreRequest open;
    open.mutable_open()->set_path(p);
    open.mutable_open()->set_append(append);
    (void)(*stream)->Send(open);
    ::StoreRequest content;
    content.set_content("stored");
    (void)(*stream)->Send(content);
    return (*stream)->CloseAndRecv().error();
  };
  auto start = [&](const std::string& p, ::StreamRedirect::Mode mode) -> Error {
    ::StartProcessRequest req;
    for (const char* w : {"sh", "-c", "echo workload"}) req.add_command(w);
    req.mutable_stdout()->set_redirect(mode);
    req.mutable_stdout()->set_path(p);
    auto started = client.StartProcess(ctx, req);
    if (!started.ok()) return started.error();
    ::WaitProcessRequest wait;
    wait.set_pid(started->pid());
    Error err = client.WaitProcess(ctx, wait).error();
    ::ReleaseProcessHandlesRequest release;
    release.add_pids(started->pid());
    (void)client.ReleaseProcessHandles(ctx, release);
    return err;
  };
  enum class Swap { kExchangeDirectory, kPlantLink };
  struct Case {
    const char* call;
    Swap swap;
    // Prepares `att/real` (as the other user) for call `i`, then makes it.
    std::function<void(const std::string& real, int i)> prepare;
    std::function<Error(const std::string& real, int i)> run;
  };
  auto asAttacker = [&](const std::string& p) { ASSERT_EQ(::lchown(p.c_str(), attacker->first, attacker->second), 0); };
  auto theirFile = [&](const std::string& p) {
    std::ofstream(p) << "theirs";
    asAttacker(p);
  };
  auto nothing = [](const std::string&, int) {};
  const std::vector<Case> cases = {
      {"StoreFile", Swap::kExchangeDirectory, nothing,
       [&](const std::string& real, int) { return store(real + "/cfg", false); }},
      {"StoreFile append", Swap::kExchangeDirectory, nothing,
       [&](const std::string& real, int) { return store(real + "/cfg", true); }},
      {"StoreFile of a new name", Swap::kExchangeDirectory, nothing,
       [&](const std::string& real, int i) { return store(real + "/new" + std::to_string(i), false); }},
      {"RetrieveFile", Swap::kExchangeDirectory, nothing,
       [&](const std::string& real, int) {
         ::FileRequest req;
         req.set_path(real + "/cfg");
         auto stream = client.RetrieveFile(ctx, req);
         if (!stream.ok()) return stream.error();
         while ((*stream)->Recv().ok()) {
         }
         return Error();
       }},
      {"Mkdir", Swap::kExchangeDirectory, nothing,
       [&](const std::string& real, int i) {
         ::MkdirRequest r;
         r.set_path(real + "/d" + std::to_string(i));
         return client.Mkdir(ctx, r).error();
       }},
      {"Rm", Swap::kExchangeDirectory, [&](const std::string& real, int i) { theirFile(real + "/g" + std::to_string(i)); },
       [&](const std::string& real, int i) {
         ::RmRequest r;
         r.set_path(real + "/g" + std::to_string(i));
         return client.Rm(ctx, r).error();
       }},
      {"Rm recursive", Swap::kExchangeDirectory,
       [&](const std::string& real, int i) {
         const std::string t = real + "/t" + std::to_string(i);
         ASSERT_EQ(::mkdir(t.c_str(), 0755), 0);
         asAttacker(t);
         ASSERT_EQ(::mkdir((t + "/sub").c_str(), 0755), 0);
         asAttacker(t + "/sub");
         for (const char* f : {"/a", "/b", "/sub/c"}) theirFile(t + f);
       },
       [&](const std::string& real, int i) {
         ::RmRequest r;
         r.set_path(real + "/t" + std::to_string(i));
         r.set_recursive(true);
         r.set_force(true);
         return client.Rm(ctx, r).error();
       }},
      {"ListFiles", Swap::kExchangeDirectory, nothing,
       [&](const std::string& real, int) -> Error {
         // Lists what is in `att/real` when that is the directory; never
         // what the link leads to, however the two are exchanged meanwhile.
         ::ListFilesRequest r;
         r.add_paths(real.substr(0, real.rfind('/')) + "/*/*");
         auto listed = client.ListFiles(ctx, r);
         if (!listed.ok()) return listed.error();
         for (const auto& infos : listed->responses()) {
           for (const auto& fi : infos.fileinfos()) {
             if (fi.path().find("secret") != std::string::npos) ADD_FAILURE() << "listed " << fi.path();
           }
         }
         return Error();
       }},
      {"ListFiles metadata", Swap::kExchangeDirectory, nothing,
       [&](const std::string& real, int) -> Error {
         // Each name found is described as the directory the walk found it
         // in holds it: the other user's file, never the root-only one that
         // the same path reaches through the link by then.
         ::ListFilesRequest r;
         r.add_paths(real.substr(0, real.rfind('/')) + "/*/cfg");
         auto listed = client.ListFiles(ctx, r);
         if (!listed.ok()) return listed.error();
         for (const auto& infos : listed->responses()) {
           for (const auto& fi : infos.fileinfos()) {
             if (!fi.error().empty()) continue;
             EXPECT_EQ(fi.owner(), kPlainUser) << fi.path() << " described as another file";
             EXPECT_EQ(fi.size(), 6) << fi.path();
           }
         }
         return Error();
       }},
      {"StartProcess FILE", Swap::kPlantLink, nothing,
       [&](const std::string& real, int) { return start(real + "/out.log", ::StreamRedirect::FILE); }},
      {"StartProcess BOTH", Swap::kPlantLink, nothing,
       [&](const std::string& real, int) { return start(real + "/out.log", ::StreamRedirect::BOTH); }},
      {"StartProcess FILE in a swapped directory", Swap::kExchangeDirectory, nothing,
       [&](const std::string& real, int i) { return start(real + "/o" + std::to_string(i), ::StreamRedirect::FILE); }},
      {"StartProcess with a launch directory in a swapped directory", Swap::kExchangeDirectory, nothing,
       [&](const std::string& real, int) -> Error {
         // The workload leaves a file and a link in its directory: both go
         // with it, and the link's target stays.
         ::StartProcessRequest req;
         for (const char* w : {"sh", "-c", "echo x > \"$WORK/f\"; ln -s /etc \"$WORK/l\""}) req.add_command(w);
         req.mutable_temporary_directory()->set_environment_variable("WORK");
         req.mutable_temporary_directory()->set_parent_directory(real);
         auto started = client.StartProcess(ctx, req);
         if (!started.ok()) return started.error();
         ::WaitProcessRequest wait;
         wait.set_pid(started->pid());
         auto waited = client.WaitProcess(ctx, wait);
         ::ReleaseProcessHandlesRequest release;
         release.add_pids(started->pid());
         (void)client.ReleaseProcessHandles(ctx, release);
         if (!waited.ok()) return waited.error();
         EXPECT_EQ(waited->cleanup_failure_reason(), "") << "the launch directory was not removed";
         return Error();
       }},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.call);
    TempDir root;
    ASSERT_EQ(::chmod(root.path.c_str(), 0755), 0);
    const std::string victim = root.path + "/victim";
    ASSERT_EQ(::mkdir(victim.c_str(), 0700), 0);
    for (const char* f : {"/cfg", "/secret"}) {
      std::ofstream(victim + f) << "root's";
      ASSERT_EQ(::chmod((victim + f).c_str(), 0600), 0);
    }
    // A name the calls create below `real`, planted in the root-only
    // directory too: what a call made there must still be root's.
    const std::string att = root.path + "/att", real = att + "/real", lnk = att + "/lnk";
    ASSERT_EQ(::mkdir(att.c_str(), 0755), 0);
    asAttacker(att);
    ASSERT_EQ(::mkdir(real.c_str(), 0755), 0);
    asAttacker(real);
    theirFile(real + "/cfg");
    ASSERT_EQ(::symlink(victim.c_str(), lnk.c_str()), 0);
    asAttacker(lnk);
    for (int i = 0; i < 100; ++i) c.prepare(real, i);
    // The recursive removal's trees exist in the root-only directory too: a
    // removal that found the link when it began removes one whole, but a
    // removal never mixes the two trees.
    const bool trees = c.call == std::string("Rm recursive");
    auto treeOf = [&](int i) { return victim + "/t" + std::to_string(i); };
    for (int i = 0; trees && i < 100; ++i) {
      ASSERT_EQ(::mkdir(treeOf(i).c_str(), 0700), 0);
      ASSERT_EQ(::mkdir((treeOf(i) + "/sub").c_str(), 0700), 0);
      for (const char* f : {"/a", "/b", "/sub/c"}) std::ofstream(treeOf(i) + f) << "root's";
    }
    const auto before = TreeState(victim);

    pid_t swapper = ::fork();
    if (swapper == 0) {
      if (::setgroups(0, nullptr) != 0 || ::setgid(attacker->second) != 0 || ::setuid(attacker->first) != 0) ::_exit(1);
      const std::string out = real + "/out.log", secret = victim + "/secret";
      for (;;) {
        if (c.swap == Swap::kExchangeDirectory) {
          ::syscall(SYS_renameat2, AT_FDCWD, real.c_str(), AT_FDCWD, lnk.c_str(), RENAME_EXCHANGE);
        } else {
          (void)::symlink(secret.c_str(), out.c_str());
          ::unlink(out.c_str());
        }
      }
    }
    ASSERT_GT(swapper, 0);
    int failed = 0;
    {
      struct StopSwapper {
        pid_t pid;
        ~StopSwapper() {
          ::kill(pid, SIGKILL);
          int st;
          ::waitpid(pid, &st, 0);
        }
      } stop{swapper};
      for (int i = 0; i < 100; ++i) failed += c.run(real, i) ? 1 : 0;
    }
    // Calls may fail when a name moves under them; most must go through.
    EXPECT_LT(failed, 100) << "no call went through";

    const auto after = TreeState(victim);
    for (int i = 0; trees && i < 100; ++i) {
      int present = 0;
      for (const char* f : {"", "/sub", "/a", "/b", "/sub/c"}) present += after.count(treeOf(i) + f) ? 1 : 0;
      EXPECT_TRUE(present == 0 || present == 5) << treeOf(i) << " was removed in part";
    }
    for (const auto& [path, was] : before) {
      if (trees && path.rfind(victim + "/t", 0) == 0) continue;
      SCOPED_TRACE(path);
      auto now = after.find(path);
      ASSERT_NE(now, after.end()) << "removed from the root-only directory";
      EXPECT_EQ(now->second.uid, was.uid);
      EXPECT_EQ(now->second.mode, was.mode);
      // Only the store's own name may take the stored content.
      if (path != victim + "/cfg" || std::string(c.call).rfind("StoreFile", 0) != 0) {
        EXPECT_EQ(now->second.content, was.content);
      }
    }
    for (const auto& [path, now] : after) EXPECT_EQ(now.uid, 0u) << path << " belongs to the other user";
    EXPECT_EQ(TemporaryFiles(root.path), std::vector<std::string>{});
    EXPECT_EQ(LaunchDirectories(root.path), std::vector<std::string>{});
    EXPECT_TRUE(client.GetVersion(ctx, {}).ok());
  }
}

// A process the agent started and reaped (waited for, its handles not
// released) is never signalled again: its number, given to another user's
// new process and group, reaches nobody.
TEST_F(Agent, SignalsNeverReachANumberReusedAfterTheStartedProcessWasReaped) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: a pid is given again through clone3";
  const auto other = EnsureUser(kPlainUser);
  if (!other) GTEST_SKIP() << "cannot make the user " << kPlainUser;
  auto a = Launch();
  ASSERT_TRUE(a);
  TargetAgentClient client(Dial(a->Port()));
  Context ctx = WithToken(a->Token());
  int tried = 0;
  for (int attempt = 0; attempt < 20; ++attempt) {
    ::StartProcessRequest start;
    start.add_command("true");
    auto started = client.StartProcess(ctx, start);
    ASSERT_TRUE(started.ok()) << started.error()->Text();
    const int32_t pid = started->pid();
    ::WaitProcessRequest wait;
    wait.set_pid(pid);
    auto waited = client.WaitProcess(ctx, wait);
    ASSERT_TRUE(waited.ok()) << waited.error()->Text();
    // The group controller's end: until then the number may still be held.
    ASSERT_TRUE(Eventually([&] { return !std::filesystem::exists("/proc/" + std::to_string(pid)); }));
    pid_t stranger = testsupport::ForkWithPid(pid, other->first, other->second);
    if (stranger < 0) continue;
    ++tried;
    testsupport::ReapOnExit reap{stranger};
    ASSERT_TRUE(Eventually([&] { return ::getpgid(stranger) == stranger && Alive(stranger); }));
    ::KillProcessRequest kill;
    kill.set_pid(pid);
    auto killed = client.KillProcess(ctx, kill);
    EXPECT_TRUE(killed.ok()) << killed.error()->Text();
    ::InterruptProcessRequest interrupt;
    interrupt.set_pid(pid);
    EXPECT_FALSE(client.InterruptProcess(ctx, interrupt).ok()) << "a reaped process was interrupted";
    std::this_thread::sleep_for(200ms);
    int st = 0;
    EXPECT_EQ(::waitpid(stranger, &st, WNOHANG), 0) << "the new owner of the number was signalled";
    // Its exit status is still there.
    auto again = client.WaitProcess(ctx, wait);
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(again->exit_code(), 0);
    break;
  }
  if (tried == 0) GTEST_SKIP() << "another process took the number each time";
}

// ---- the log file

// The agent's log is a new private file: a name another user took first
// (with a file of their own, a link to a root-only file, a FIFO) is never
// opened, and the log goes to the next free name.
TEST_F(Agent, TheLogIsANewPrivateFileWhateverHoldsItsName) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: the names are another user's";
  const auto other = EnsureUser(kPlainUser);
  if (!other) GTEST_SKIP() << "cannot make the user " << kPlainUser;
  enum class Kind { kFile, kLink, kFifo };
  const std::pair<const char*, Kind> kinds[] = {{"file", Kind::kFile}, {"link", Kind::kLink}, {"FIFO", Kind::kFifo}};
  for (const auto& [what, kind] : kinds) {
    SCOPED_TRACE(what);
    TempDir dir;
    TempDir secretDir;
    const std::string secret = secretDir.path + "/secret";
    std::ofstream(secret) << "root's";
    ASSERT_EQ(::chmod(secret.c_str(), 0600), 0);
    // The agent's own process stops before it becomes the agent, so that
    // its names can be taken first: its pid is known then.
    AgentOptions o;
    o.args = {"-c", "kill -STOP $$; exec \"$0\" \"$@\"", kAgent, "start", "--port-file-dir", ports_.path,
              "--lock-root", locks_.path + "/lock"};
    o.dir = dir.path;
    o.newSession = true;
    auto a = AgentProcess::Start("/bin/sh", o);
    ASSERT_TRUE(a);
    ASSERT_TRUE(Eventually([&] {
      const auto stat = util::ReadProcStat(a->Pid());
      return stat && stat->state == 'T';
    }));
    std::vector<std::string> planted;
    // The names of the next seconds, as the agent with that pid makes them.
    const std::time_t now = std::time(nullptr);
    for (std::time_t t = now - 1; t < now + 60; ++t) {
      std::tm tm{};
      ::localtime_r(&t, &tm);
      char stamp[32];
      std::strftime(stamp, sizeof stamp, "%Y-%m-%d_%H-%M-%S", &tm);
      const std::string p = dir.path + "/quvex-agent_" + stamp + "_" + std::to_string(a->Pid()) + ".log";
      if (kind == Kind::kFile) {
        std::ofstream(p) << "";
        ASSERT_EQ(::chmod(p.c_str(), 0644), 0);
      } else if (kind == Kind::kLink) {
        ASSERT_EQ(::symlink(secret.c_str(), p.c_str()), 0);
      } else {
        ASSERT_EQ(::mkfifo(p.c_str(), 0666), 0);
      }
      ASSERT_EQ(::lchown(p.c_str(), other->first, other->second), 0);
      planted.push_back(p);
    }
    ASSERT_EQ(::kill(a->Pid(), SIGCONT), 0);
    ASSERT_TRUE(a->ReadAnnouncement()) << "no announcement; stderr: " << a->Err();
    TargetAgentClient client(Dial(a->Port()));
    EXPECT_TRUE(client.GetVersion(WithToken(a->Token()), {}).ok());
    EXPECT_EQ(Slurp(secret), "root's");
    // The planted names are as they were; the log is another, private file.
    std::string log;
    for (const auto& e : std::filesystem::directory_iterator(dir.path)) {
      const std::string p = e.path().string();
      struct stat st {};
      ASSERT_EQ(::lstat(p.c_str(), &st), 0);
      if (std::find(planted.begin(), planted.end(), p) != planted.end()) {
        EXPECT_EQ(st.st_uid, other->first) << p;
        if (kind == Kind::kFile) {
          EXPECT_EQ(st.st_size, 0) << p << " got the log";
        }
        continue;
      }
      if (e.path().filename().string().rfind("quvex-agent_", 0) != 0) continue;
      log = p;
      EXPECT_TRUE(S_ISREG(st.st_mode)) << p;
      EXPECT_EQ(st.st_uid, ::geteuid()) << p;
      EXPECT_EQ(st.st_mode & 0777, 0600u) << p;
      // The name that was taken is "<stem>_<16 hex digits>.log".
      static const std::regex taken(".*_[0-9]+_[0-9a-f]{16}\\.log");
      EXPECT_NE(p.find("_" + std::to_string(a->Pid()) + "_"), std::string::npos) << p;
      EXPECT_TRUE(std::regex_match(p, taken)) << p;
    }
    EXPECT_FALSE(log.empty()) << "no log of the agent's own";
    EXPECT_TRUE(Eventually([&] { return !log.empty() && !Slurp(log).empty(); }));
  }
}

}  // namespace
}  // namespace lumetra::agenttest
