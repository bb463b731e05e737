// Elevation and forwarding against the real program: the agent runs as an
// ordinary user, reaches root through the real sudo, and forwards calls
// marked privileged to its root worker over the peer-checked unix socket.
// Set-up (as root): a user with a NOPASSWD sudoers rule and one without.

#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include "google/rpc/error_details.pb.h"
#include "quarv-engine/message/grpcmsg/grpcmsg.h"
#include "quarv-engine/message/message.h"
#include "quarv-engine/util/procstat/procstat.h"
#include "tessan-agent/cmd/agent_test_util.h"

namespace lumetra::agenttest {
namespace {

constexpr const char* kAgent = QUVEX_AGENT_BINARY;

using targetagentproto::TargetAgentClient;

// Texts of the error's chain: catalogue keys for messages, else the text.
std::vector<std::string> Chain(const Error& received) {
  std::vector<std::string> out;
  Error e = message::FromGRPCStatus(received);
  while (e) {
    auto m = message::IsMessage(e);
    out.push_back(m ? m->Code() : e->Text());
    auto kids = message::DirectChildren(e);
    e = kids.empty() ? nullptr : kids.front();
  }
  return out;
}

std::string Joined(const std::vector<std::string>& v) {
  std::string s;
  for (const auto& x : v) s += "[" + x + "]";
  return s;
}

std::optional<google::rpc::ErrorInfo> ErrorInfoOf(const Error& err) {
  auto st = rpc::StatusOf(err);
  if (!st) return std::nullopt;
  for (const auto& any : st->Details()) {
    google::rpc::ErrorInfo info;
    if (any.UnpackTo(&info)) return info;
  }
  return std::nullopt;
}

std::string KeyOf(const Error& err) {
  auto info = ErrorInfoOf(err);
  return info ? info->domain() + "." + info->reason() : "";
}

// Every descendant of `pid` (and `pid`), from /proc.
std::set<pid_t> Tree(pid_t pid) {
  std::set<pid_t> out = {pid};
  bool grew = true;
  while (grew) {
    grew = false;
    for (const auto& e : std::filesystem::directory_iterator("/proc")) {
      std::string name = e.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      const pid_t p = std::stoi(name);
      const auto stat = util::ReadProcStat(p);
      if (!stat) continue;
      const char state = stat->state;
      const pid_t ppid = stat->parent;
      if (out.count(ppid) && !out.count(p) && state != 'Z') {
        out.insert(p);
        grew = true;
      }
    }
  }
  return out;
}

bool Alive(pid_t p) {
  return util::ProcessRuns(p);
}

bool AllGone(const std::set<pid_t>& pids, std::chrono::seconds limit = 60s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    bool any = false;
    for (pid_t p : pids) any = any || Alive(p);
    if (!any) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

bool LogHas(const std::string& dir, const std::string& text, std::chrono::seconds limit = 60s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (AllLogs(dir).find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

std::string SlurpFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

size_t Count(const std::string& hay, const std::string& needle) {
  size_t n = 0;
  for (size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1)) ++n;
  return n;
}

class Elevation : public ::testing::Test {
 protected:
  TempDir work_;
  TempDir ports_;
  TempDir locks_;
  TempDir tmp_;
  std::unique_ptr<AgentProcess> agent_;
  std::shared_ptr<const rpc::ClientConn> conn_;
  std::unique_ptr<TargetAgentClient> client_;

  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to create the test users";
    if (!HaveSudo()) GTEST_SKIP() << "sudo is not installed";
  }

  // Starts the agent as `user`, from `program`.
  void Start(const char* user, std::vector<std::string> extra = {}, std::string program = kAgent) {
    auto ids = EnsureUser(user);
    ASSERT_TRUE(ids) << "cannot create user " << user;
    ASSERT_TRUE(EnsureSudoersRule());
    std::vector<std::string> args = {"start", "--port-file-dir", ports_.path, "--lock-root", locks_.path + "/lock"};
    args.insert(args.end(), extra.begin(), extra.end());
    AgentOptions o;
    o.args = args;
    o.dir = work_.path;
    o.uid = ids->first;
    o.gid = ids->second;
    o.env = {"QUVEX_TEST_SECRET=x", "TMPDIR=" + tmp_.path, "LD_QUVEX_TEST=y"};
    agent_ = AgentProcess::Start(program, o);
    ASSERT_TRUE(agent_);
    ASSERT_TRUE(agent_->ReadAnnouncement()) << agent_->Wait(1s) << " " << agent_->Err();
    conn_ = Dial(agent_->Port());
    client_ = std::make_unique<TargetAgentClient>(conn_);
  }

  void TearDown() override {
    if (agent_) {
      ::kill(agent_->Pid(), SIGTERM);
      agent_->Wait();
    }
  }

  std::string Log() const { return AllLogs(work_.path); }

  Context Ctx() const { return WithToken(agent_->Token()); }
  Context Privileged(const std::string& token, const std::string& flag = "true") const {
    Context c = Ctx();
    if (!flag.empty()) c = rpc::AppendToOutgoingMetadata(c, "quvex-as-privileged", flag);
    if (!token.empty()) c = rpc::AppendToOutgoingMetadata(c, "quvex-privilege-proof-token", token);
    return c;
  }

  Result<std::string> Elevate() {
    ::ElevatePrivilegesRequest req;
    req.mutable_proof()->set_no_passwd_sudo(true);
    auto r = client_->ElevatePrivileges(Ctx(), req);
    if (!r.ok()) return r.error();
    return r->token().value();
  }

  Result<::CommandResult> Exec(const Context& ctx, std::vector<std::string> cmd) {
    ::ExecCommandRequest req;
    for (auto& c : cmd) req.add_command(c);
    return client_->ExecCommand(ctx, req);
  }

  // The pid of the sudo process of the n-th worker launch.
  pid_t WorkerPid(size_t nth) {
    std::regex re("Root-worker started with PID: \" pid=(\\d+)|pid=(\\d+).*Root-worker started with PID");
    std::string log = Log();
    std::vector<pid_t> pids;
    for (std::sregex_iterator it(log.begin(), log.end(), re), end; it != end; ++it) {
      pids.push_back(std::stoi((*it)[1].matched ? (*it)[1].str() : (*it)[2].str()));
    }
    return nth < pids.size() ? pids[nth] : -1;
  }
};

TEST_F(Elevation, PasswordlessSudoElevatesAndForwards) {
  ASSERT_NO_FATAL_FAILURE(Start(kSudoUser));
  const std::string uid = std::to_string(::getpwnam(kSudoUser)->pw_uid) + "\n";

  // Two elevations at once run sudo once and return tokens of their own.
  Result<std::string> t1 = errors::New("unset"), t2 = errors::New("unset");
  std::thread a([&] { t1 = Elevate(); });
  std::thread b([&] { t2 = Elevate(); });
  a.join();
  b.join();
  ASSERT_TRUE(t1.ok()) << Joined(Chain(t1.error())) << Log();
  ASSERT_TRUE(t2.ok()) << Joined(Chain(t2.error()));
  EXPECT_NE(*t1, *t2);
  EXPECT_EQ(Count(Log(), "Root-worker started with PID"), 1u) << Log();
  const std::string token = *t1;
  EXPECT_EQ(Log().find(token), std::string::npos) << "a token reached the log";

  // The socket and its private directory are gone once the worker has
  // connected: an elevation leaves nothing in TMPDIR.
  for (const auto& e : std::filesystem::directory_iterator(tmp_.path)) {
    EXPECT_NE(e.path().filename().string().rfind("ipc-", 0), 0u) << e.path();
  }

  // The forwarding table.
  struct Case {
    std::string name, flag, token, want;
  };
  const std::vector<Case> cases = {
      {"forwarded", "true", token, "0\n"},
      {"upper-case flag", "TRUE", token, uid},
      {"token without flag", "", token, uid},
      {"flag without token", "true", "", uid},
  };
  for (const auto& c : cases) {
    auto r = Exec(Privileged(c.token, c.flag), {"id", "-u"});
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error()->Text();
    EXPECT_EQ(r->stdout(), c.want) << c.name;
  }
  auto badKill = [&] {
    ::KillProcessRequest kr;
    kr.set_pid(1);
    return client_->KillProcess(Privileged("not-a-token"), kr);
  }();
  ASSERT_FALSE(badKill.ok());
  EXPECT_EQ(KeyOf(badKill.error()), "agent.elevate_privileges.INVALID_TOKEN");
  ::MkdirRequest mk;
  mk.set_path(work_.path + "/made");
  EXPECT_TRUE(client_->Mkdir(Privileged("not-a-token"), mk).ok());

  // Only the allow-list of the environment reaches root.
  auto env = Exec(Privileged(token), {"env"});
  ASSERT_TRUE(env.ok());
  EXPECT_EQ(env->stdout().find("QUVEX_TEST_SECRET"), std::string::npos) << env->stdout();
  EXPECT_EQ(env->stdout().find("LD_QUVEX_TEST"), std::string::npos) << env->stdout();
  EXPECT_NE(env->stdout().find("TMPDIR=" + tmp_.path), std::string::npos) << env->stdout();

  // A forwarded process with its output streamed through the agent.
  ::StartProcessRequest sp;
  for (const char* w : {"sh", "-c", "for i in 1 2 3 4 5 6 7 8; do echo line$i; sleep 0.05; done"}) sp.add_command(w);
  sp.mutable_stdout()->set_redirect(::StreamRedirect::STREAM);
  auto started = client_->StartProcess(Privileged(token), sp);
  ASSERT_TRUE(started.ok()) << started.error()->Text();
  ::ProcessStreamRequest psr;
  psr.set_pid(started->pid());
  auto out = client_->StreamStdout(Privileged(token), psr);
  ASSERT_TRUE(out.ok());
  std::string text;
  for (;;) {
    auto chunk = (*out)->Recv();
    if (!chunk.ok()) {
      EXPECT_TRUE(rpc::IsEndOfStream(chunk.error())) << chunk.error()->Text();
      break;
    }
    text += chunk->data();
  }
  EXPECT_EQ(text, "line1\nline2\nline3\nline4\nline5\nline6\nline7\nline8\n");
  ::WaitProcessRequest wr;
  wr.set_pid(started->pid());
  auto waited = client_->WaitProcess(Privileged(token), wr);
  ASSERT_TRUE(waited.ok());
  EXPECT_EQ(waited->exit_code(), 0);

  // Cancelling a forwarded wait ends the worker's call.
  ::StartProcessRequest sl;
  for (const char* w : {"sleep", "60"}) sl.add_command(w);
  auto sleeper = client_->StartProcess(Privileged(token), sl);
  ASSERT_TRUE(sleeper.ok());
  {
    // Earlier waits logged the same message (and their relayed lines may
    // arrive late), and the agent itself waits in the worker for every
    // process it forwarded: cancel once the worker has logged both waits for
    // this pid, the agent's own and this one.
    const std::string pid_field = "pid=" + std::to_string(sleeper->pid());
    auto waiting_for_sleeper = [&] {
      std::istringstream lines(AllLogs(work_.path));
      int waits = 0;
      for (std::string line; std::getline(lines, line);) {
        if (line.find("[RootWorker] WaitProcess called") == std::string::npos) continue;
        // The relayed field reads "pid=<n>.0"; nothing longer may match.
        const size_t at = line.find(pid_field);
        if (at == std::string::npos) continue;
        const size_t after = at + pid_field.size();
        if (after == line.size() || line[after] == '.' || line[after] == ' ') ++waits;
      }
      return waits >= 2;
    };
    auto [c, cancel] = Context::WithCancel(Privileged(token));
    std::thread canceller([&, cancel = cancel] {
      const auto deadline = std::chrono::steady_clock::now() + 60s;
      while (!waiting_for_sleeper() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(20ms);
      }
      cancel();
    });
    ::WaitProcessRequest w2;
    w2.set_pid(sleeper->pid());
    auto r = client_->WaitProcess(c, w2);
    canceller.join();
    EXPECT_FALSE(r.ok());
  }
  EXPECT_TRUE(LogHas(work_.path, "[RootWorker] WaitProcess failed")) << Log();
  ::KillProcessRequest kr;
  kr.set_pid(sleeper->pid());
  EXPECT_TRUE(client_->KillProcess(Privileged(token), kr).ok());
  // Through the worker, as root, signals reach only the worker's own groups:
  // not every process (-1), not the worker's group (0), not a root process
  // started elsewhere.
  pid_t bystander = ::fork();
  if (bystander == 0) {
    ::setsid();
    ::execl("/bin/sleep", "sleep", "1000", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ASSERT_GT(bystander, 0);
  for (int32_t pid : {0, 1, -1}) {
    ::KillProcessRequest bad;
    bad.set_pid(pid);
    auto refused = client_->KillProcess(Privileged(token), bad);
    ASSERT_FALSE(refused.ok()) << pid;
    EXPECT_EQ(CodeOf(refused.error()), grpc::StatusCode::INVALID_ARGUMENT) << pid << ": " << refused.error()->Text();
    ::InterruptProcessRequest badInt;
    badInt.set_pid(pid);
    auto refusedInt = client_->InterruptProcess(Privileged(token), badInt);
    ASSERT_FALSE(refusedInt.ok()) << pid;
    EXPECT_EQ(CodeOf(refusedInt.error()), grpc::StatusCode::INVALID_ARGUMENT) << pid;
  }
  ::KillProcessRequest outside;
  outside.set_pid(bystander);
  EXPECT_TRUE(client_->KillProcess(Privileged(token), outside).ok());
  std::this_thread::sleep_for(200ms);
  int bystanderStatus = 0;
  EXPECT_EQ(::waitpid(bystander, &bystanderStatus, WNOHANG), 0) << "a root process started elsewhere was killed";
  ::kill(bystander, SIGKILL);
  ::waitpid(bystander, &bystanderStatus, 0);

  // Left idle, the worker stays and no watchdog speaks.
  std::this_thread::sleep_for(10s);
  EXPECT_EQ(Log().find("root-worker process exited"), std::string::npos) << Log();
  auto still = Exec(Privileged(token), {"id", "-u"});
  ASSERT_TRUE(still.ok());
  EXPECT_EQ(still->stdout(), "0\n");

  // Killing the worker's tree: forgotten, then NO_ROOT_WORKER_FOUND, then a
  // new worker on the next elevation.
  pid_t first = WorkerPid(0);
  ASSERT_GT(first, 0) << Log();
  for (pid_t p : Tree(first)) ::kill(p, SIGKILL);
  ASSERT_TRUE(LogHas(work_.path, "root-worker process exited")) << Log();
  ASSERT_TRUE(LogHas(work_.path, "Root worker process cleaned up"));
  Result<::CommandResult> none = errors::New("unset");
  // The watchdog's clean-up runs right after its line.
  for (int i = 0; i < 600; ++i) {
    none = Exec(Privileged(token), {"id", "-u"});
    if (!none.ok()) break;
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(KeyOf(none.error()), "agent.elevate_privileges.NO_ROOT_WORKER_FOUND");
  auto t3 = Elevate();
  ASSERT_TRUE(t3.ok()) << Joined(Chain(t3.error()));
  EXPECT_EQ(Count(Log(), "Root-worker started with PID"), 2u);
  auto again = Exec(Privileged(token), {"id", "-u"});
  ASSERT_TRUE(again.ok()) << again.error()->Text();
  EXPECT_EQ(again->stdout(), "0\n");

  // Stopping the agent ends the worker and everything under it.
  pid_t second = WorkerPid(1);
  ASSERT_GT(second, 0);
  auto tree = Tree(second);
  EXPECT_GE(tree.size(), 3u);  // sudo, the group controller, the worker
  ::kill(agent_->Pid(), SIGTERM);
  EXPECT_EQ(agent_->Wait(), 0);
  EXPECT_TRUE(AllGone(tree)) << Log();
  EXPECT_EQ(Log().find(token), std::string::npos);
}

// A log file name for local time `t` without the process id that every role
// now puts after the time: names that a user could plant ahead of time.
std::string LogNameAt(std::time_t t) {
  std::tm tm{};
  ::localtime_r(&t, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d_%H-%M-%S", &tm);
  return std::string("quvex-agent_") + stamp + ".log";
}

// The controller that sudo starts for the root worker runs as root in the
// agent's working directory, which its user may write to. Its diagnostics go
// back to the agent: it writes no file there, and follows no link that the
// user planted under the names a log file would get.
TEST_F(Elevation, RootSideControllerWritesNothingInTheUsersDirectory) {
  ASSERT_NO_FATAL_FAILURE(Start(kSudoUser));
  const auto ids = EnsureUser(kSudoUser);
  TempDir rootOnly;
  ::chmod(rootOnly.path.c_str(), 0755);
  const std::string victim = rootOnly.path + "/victim";
  std::ofstream(victim) << "root's file";
  ::chmod(victim.c_str(), 0644);
  // Links for every second the elevation could fall in.
  const std::time_t now = std::time(nullptr);
  std::set<std::string> planted;
  for (std::time_t t = now; t < now + 120; ++t) {
    const std::string link = work_.path + "/" + LogNameAt(t);
    if (::symlink(victim.c_str(), link.c_str()) == 0) {
      (void)::lchown(link.c_str(), ids->first, ids->second);
      planted.insert(link);
    }
  }
  ASSERT_GT(planted.size(), 100u);
  // The test's own files (the agent's captured output) were there before.
  std::set<std::string> before;
  for (const auto& e : std::filesystem::directory_iterator(work_.path)) before.insert(e.path().string());
  auto token = Elevate();
  ASSERT_TRUE(token.ok()) << Joined(Chain(token.error())) << Log();
  // The controller's own lines reach the agent's log.
  EXPECT_TRUE(LogHas(work_.path, "Spawned process: ")) << Log();
  EXPECT_EQ(SlurpFile(victim), "root's file");
  for (const auto& e : std::filesystem::directory_iterator(work_.path)) {
    struct stat st {};
    ASSERT_EQ(::lstat(e.path().c_str(), &st), 0);
    if (planted.count(e.path().string())) {
      EXPECT_TRUE(S_ISLNK(st.st_mode)) << e.path();
      continue;
    }
    if (before.count(e.path().string()) && !S_ISLNK(st.st_mode) && st.st_uid == 0) continue;
    EXPECT_NE(st.st_uid, 0u) << "a root-owned file in the user's directory: " << e.path();
  }
}

// Recursive removals, forwarded to root, of a link named with trailing
// separators remove the link, not what the directory it points to holds.
TEST_F(Elevation, PrivilegedRecursiveRmOfALinkWithTrailingSeparatorsKeepsTheTarget) {
  ASSERT_NO_FATAL_FAILURE(Start(kSudoUser));
  auto token = Elevate();
  ASSERT_TRUE(token.ok()) << Joined(Chain(token.error())) << Log();
  TempDir rootOnly;
  ::chmod(rootOnly.path.c_str(), 0755);
  const std::string target = rootOnly.path + "/target";
  ASSERT_TRUE(std::filesystem::create_directories(target + "/sub"));
  std::ofstream(target + "/sub/kept") << "k";
  std::ofstream(target + "/top") << "t";
  ::chmod(target.c_str(), 0700);
  for (const std::string suffix : {"/", "//", "/.", "/./"}) {
    SCOPED_TRACE("link" + suffix);
    const std::string link = work_.path + "/link";
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
    ::RmRequest req;
    req.set_path(link + suffix);
    req.set_recursive(true);
    auto r = client_->Rm(Privileged(*token), req);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : Joined(Chain(r.error())));
    struct stat st {};
    EXPECT_NE(::lstat(link.c_str(), &st), 0) << "the link is still there";
    EXPECT_TRUE(std::filesystem::exists(target + "/sub/kept"));
    EXPECT_TRUE(std::filesystem::exists(target + "/top"));
    ::unlink(link.c_str());
  }
}

// A process of the agent's user that reaches the worker's socket first is
// turned away, and the worker is still accepted.
TEST_F(Elevation, StrayConnectionBeforeTheWorkersDoesNotFailTheElevation) {
  ASSERT_NO_FATAL_FAILURE(Start(kSudoUser));
  const auto ids = EnsureUser(kSudoUser);
  // As the user: wait for the socket, connect, and wait to be closed.
  // Exit status 0: connected and closed by the agent; 4: the socket went
  // before the connection was made; 3: no socket appeared. The child only
  // changes its ids and executes: this process has threads, and anything
  // more between fork and exec (an allocation) can hang on a lock that
  // another thread held at the fork.
  static const char* const kStray = R"py(
import os, socket, sys, time
folder = sys.argv[1]
until = time.monotonic() + 60
while time.monotonic() < until:
    try:
        names = os.listdir(folder)
    except OSError:
        names = []
    for name in names:
        sock = os.path.join(folder, name, "ipc.sock")
        if not name.startswith("ipc-") or not os.path.exists(sock):
            continue
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        try:
            s.connect(sock)
        except OSError:
            sys.exit(4)
        s.settimeout(60)
        try:
            sys.exit(0 if s.recv(1) == b"" else 5)
        except OSError:
            sys.exit(5)
sys.exit(3)
)py";
  const std::string folder = tmp_.path;
  pid_t stray = ::fork();
  if (stray == 0) {
    if (::setgid(ids->second) != 0 || ::setuid(ids->first) != 0) ::_exit(2);
    ::execlp("python3", "python3", "-c", kStray, folder.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ASSERT_GT(stray, 0);
  auto token = Elevate();
  int status = 0;
  ::waitpid(stray, &status, 0);
  ASSERT_TRUE(token.ok()) << Joined(Chain(token.error())) << Log();
  auto r = Exec(Privileged(*token), {"id", "-u"});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->stdout(), "0\n");
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 0) {
    EXPECT_TRUE(LogHas(work_.path, "Refused a root worker connection")) << Log();
  } else {
    // The worker was quicker than the stray: nothing was refused.
    EXPECT_EQ(WEXITSTATUS(status), 4) << Log();
  }
}

TEST_F(Elevation, WithoutSudoRightsFailsAfterTheAcceptTimeout) {
  ASSERT_NO_FATAL_FAILURE(Start(kPlainUser));
  auto t = Elevate();
  ASSERT_FALSE(t.ok());
  EXPECT_EQ(CodeOf(t.error()), grpc::StatusCode::FAILED_PRECONDITION);
  auto chain = Chain(t.error());
  ASSERT_GE(chain.size(), 3u) << Joined(chain);
  EXPECT_EQ(chain[0], "agent.elevate_privileges.MECHANISM_PASSWORDLESS_SUDO") << Joined(chain);
  EXPECT_EQ(chain[1], "agent.elevate_privileges.ROOT_WORKER_START_FAILED") << Joined(chain);
  EXPECT_EQ(chain[2].rfind("failed to accept connection from root-worker: ", 0), 0u) << Joined(chain);
  EXPECT_TRUE(LogHas(work_.path, "[RootWorker stderr] ")) << Log();
  EXPECT_NE(Log().find("sudo"), std::string::npos);
  pid_t sudo = WorkerPid(0);
  ASSERT_GT(sudo, 0);
  EXPECT_TRUE(AllGone({sudo}));
  // Nothing of the attempt listens any more.
  for (const auto& e : std::filesystem::directory_iterator(tmp_.path)) {
    EXPECT_FALSE(std::filesystem::exists(e.path() / "ipc.sock")) << e.path();
  }
}

TEST_F(Elevation, RefusedProofsStartNothing) {
  ASSERT_NO_FATAL_FAILURE(Start(kSudoUser));
  struct Case {
    std::string name;
    std::function<void(::ElevatePrivilegesRequest&)> fill;
    std::string key;
  };
  const std::vector<Case> cases = {
      {"sudo password", [](auto& r) { r.mutable_proof()->mutable_sudo_password()->set_value("pw"); },
       "agent.elevate_privileges.PROOF_MECHANISM_NOT_SUPPORTED"},
      {"android su", [](auto& r) { r.mutable_proof()->set_android_su(true); },
       "agent.elevate_privileges.MECHANISM_ANDROID_SU_NOT_IMPLEMENTED"},
      {"no proof", [](auto&) {}, "agent.elevate_privileges.PROOF_MECHANISM_UNKNOWN"},
      {"empty proof", [](auto& r) { r.mutable_proof(); }, "agent.elevate_privileges.PROOF_MECHANISM_UNKNOWN"},
  };
  for (const auto& c : cases) {
    ::ElevatePrivilegesRequest req;
    c.fill(req);
    auto r = client_->ElevatePrivileges(Ctx(), req);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(KeyOf(r.error()), c.key) << c.name;
    if (c.name == "sudo password") {
      auto info = ErrorInfoOf(r.error());
      ASSERT_TRUE(info);
      EXPECT_EQ(info->metadata().at("mech"), "SudoPassword");
    }
  }
  EXPECT_EQ(Log().find("Root-worker started with PID"), std::string::npos);
  EXPECT_EQ(Log().find("\"pw\""), std::string::npos);
}

TEST_F(Elevation, ReplaceableBinaryIsRefusedBeforeSudo) {
  // A copy of the agent in a directory that everyone may write to.
  TempDir open;
  const std::string copy = open.path + "/quvex-agent";
  // A hard link when the file system allows it: the binary is large.
  if (::link(kAgent, copy.c_str()) != 0) {
    std::filesystem::copy_file(kAgent, copy);
    ::chmod(copy.c_str(), 0755);
  }
  ASSERT_NO_FATAL_FAILURE(Start(kSudoUser, {}, copy));
  auto t = Elevate();
  ASSERT_FALSE(t.ok());
  auto chain = Chain(t.error());
  ASSERT_GE(chain.size(), 3u) << Joined(chain);
  EXPECT_EQ(chain[0], "agent.elevate_privileges.MECHANISM_PASSWORDLESS_SUDO");
  EXPECT_EQ(chain[1], "agent.elevate_privileges.ROOT_WORKER_START_FAILED");
  EXPECT_NE(chain[2].find(open.path), std::string::npos) << Joined(chain);
  EXPECT_NE(chain[2].find("writable by group or others"), std::string::npos) << Joined(chain);
  EXPECT_EQ(Log().find("Root-worker started with PID"), std::string::npos);
}

TEST_F(Elevation, ProcessesOutliveTheirCollectedTokenAndThenTheWorkerCloses) {
  ASSERT_NO_FATAL_FAILURE(
      Start(kSudoUser, {"--privilege-token-ttl-ms", "3000", "--privilege-token-gc-period-ms", "100"}));
  auto token = Elevate();
  ASSERT_TRUE(token.ok()) << Joined(Chain(token.error()));
  // The process runs until the test lets it end, however long the token
  // takes to lapse on a loaded machine.
  TempDir gate;
  const std::string release = gate.path + "/release";
  ::StartProcessRequest sp;
  for (const std::string& w : {std::string("sh"), std::string("-c"),
                               "while [ ! -e '" + release + "' ]; do sleep 0.05; done"})
    sp.add_command(w);
  auto started = client_->StartProcess(Privileged(*token), sp);
  ASSERT_TRUE(started.ok()) << started.error()->Text();
  pid_t worker = WorkerPid(0);
  ASSERT_GT(worker, 0);
  // The token lapses and is collected while the process runs.
  ASSERT_TRUE(LogHas(work_.path, "the root worker stays until its processes end")) << Log();
  auto expired = Exec(Privileged(*token), {"id", "-u"});
  ASSERT_FALSE(expired.ok());
  EXPECT_EQ(KeyOf(expired.error()), "agent.elevate_privileges.INVALID_TOKEN");
  EXPECT_TRUE(Alive(started->pid()));
  EXPECT_EQ(Log().find("Closing the root-worker process"), std::string::npos);
  // Once it ends, the worker closes.
  { std::ofstream(release).put('x'); }
  ASSERT_TRUE(LogHas(work_.path, "Closing the root-worker process")) << Log();
  EXPECT_FALSE(Alive(started->pid()));
  EXPECT_TRUE(AllGone({worker}));
}

TEST(RootAgent, ElevationAsRootStartsNoWorker) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  TempDir work, ports, locks;
  auto a = AgentProcess::Start(
      kAgent, {{"start", "--port-file-dir", ports.path, "--lock-root", locks.path + "/lock"}, work.path});
  ASSERT_TRUE(a);
  ASSERT_TRUE(a->ReadAnnouncement()) << a->Wait(1s) << " " << a->Err();
  TargetAgentClient client(Dial(a->Port()));
  ::ElevatePrivilegesRequest req;
  req.mutable_proof()->set_no_passwd_sudo(true);
  auto r = client.ElevatePrivileges(WithToken(a->Token()), req);
  ASSERT_TRUE(r.ok()) << r.error()->Text();
  EXPECT_EQ(r->token().value().size(), 43u);
  // Marked calls run in the agent itself.
  ::ExecCommandRequest ex;
  ex.add_command("id");
  ex.add_command("-u");
  auto ctx = rpc::AppendToOutgoingMetadata(WithToken(a->Token()), "quvex-as-privileged", "true");
  ctx = rpc::AppendToOutgoingMetadata(ctx, "quvex-privilege-proof-token", r->token().value());
  auto id = client.ExecCommand(ctx, ex);
  ASSERT_TRUE(id.ok());
  EXPECT_EQ(id->stdout(), "0\n");
  ASSERT_TRUE(LogHas(work.path, "Privilege elevation not needed; already have privileges"));
  EXPECT_EQ(AllLogs(work.path).find("Root-worker started with PID"), std::string::npos);
  ::kill(a->Pid(), SIGTERM);
  EXPECT_EQ(a->Wait(), 0);
}

// Started with this variable set, the test program only writes the sudoers
// rule, reports whether it is there and ends as a test program ends.
constexpr const char* kRuleHelperVariable = "QUVEX_TEST_SUDOERS_RULE_HELPER";
const bool kRuleHelper = [] {
  if (std::getenv(kRuleHelperVariable) == nullptr) return false;
  const bool written = EnsureSudoersRule() && std::filesystem::exists(kSudoersRulePath);
  std::printf("%s\n", written ? "written" : "not written");
  std::fflush(stdout);
  std::exit(0);
}();

// The rule goes with the last test program that uses it, on any test run of
// the machine.
TEST(SudoersRule, TheLastTestProgramUsingItRemovesIt) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to write a sudoers rule";
  TempDir dir;
  auto run_helper = [&]() -> std::string {
    auto helper = AgentProcess::Start(
        "/proc/self/exe", {{}, dir.path, false, 0, 0,
                           {std::string(kRuleHelperVariable) + "=1", std::string(kSudoersRuleReportVariable) + "=1"}});
    if (!helper) return "not started";
    std::string out = helper->ReadAllOutput();
    EXPECT_EQ(helper->Wait(), 0) << helper->Err();
    return out;
  };
  {
    // While this program uses the rule too, the helper leaves it in place.
    testsupport::MachineLock user(kSudoersRuleLock, testsupport::MachineLock::Mode::kShared);
    EXPECT_EQ(run_helper(), "written\nkept\n");
    EXPECT_TRUE(std::filesystem::exists(kSudoersRulePath));
  }
  // Alone, the helper removes it. A test program of another test run on the
  // machine may be using the rule right now; the helper then keeps it for
  // that program, which removes it when it ends.
  const std::string out = run_helper();
  if (out == "written\nkept\n") GTEST_SKIP() << "another test program on this machine uses the sudoers rule now";
  EXPECT_EQ(out, "written\nremoved\n");
  EXPECT_FALSE(std::filesystem::exists(kSudoersRulePath));
}

}  // namespace
}  // namespace lumetra::agenttest
