#pragma once
// Runs the real quvex-agent program for tests: started in a directory of its
// own, its standard output on a pipe (where the port and token come from),
// standard error in a file, and clients that carry its access token. Tests
// that run the agent as another user (as root) find those users here: one
// with a NOPASSWD sudoers rule and one without. Test programs that use them
// take the ctest resource lock quvex_agent_sudo_users.

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <utility>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "api/healthproto/health_service.h"
#include "api/rpc/rpc.h"
#include "api/targetagentproto/targetagent_service.h"
#include "api/tetherproto/tether_service.h"
#include "quarv-engine/testsupport/machinelock.h"
#include "quarv-engine/testsupport/spawn.h"
#include "quarv-engine/util/memorygroup.h"

namespace lumetra::agenttest {

using namespace std::chrono_literals;

inline std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A directory every user may write to, removed at the end.
struct TempDir {
  std::string path;
  TempDir() {
    char tmpl[] = "/tmp/lumetra-agent-XXXXXX";
    path = ::mkdtemp(tmpl);
    ::chmod(path.c_str(), 0777);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::permissions(path, std::filesystem::perms::all, ec);
    for (auto it = std::filesystem::recursive_directory_iterator(path, ec);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      if (it->is_directory(ec)) std::filesystem::permissions(it->path(), std::filesystem::perms::all, ec);
    }
    std::filesystem::remove_all(path, ec);
  }
};

struct AgentOptions {
  std::vector<std::string> args;  // after the program name
  std::string dir;                // working directory
  bool unprivileged = false;      // run as uid/gid 65534
  uid_t uid = 0;                  // when not 0 (and running as root): run as this user
  gid_t gid = 0;
  std::vector<std::string> env{};  // "NAME=value" set in the environment
  bool newSession = false;        // lead a session of its own, as the launch script starts it
  std::string cgroupProcs{};      // when set: the group's process list the agent joins before it runs
};

// A running agent process.
class AgentProcess {
 public:
  ~AgentProcess() {
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      int st;
      ::waitpid(pid_, &st, 0);
    }
    if (out_ >= 0) ::close(out_);
  }

  static std::unique_ptr<AgentProcess> Start(const std::string& program, const AgentOptions& o) {
    auto a = std::unique_ptr<AgentProcess>(new AgentProcess());
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return nullptr;
    a->errPath_ = o.dir + "/agent-stderr-" + std::to_string(::getpid()) + "-" + std::to_string(Counter()++);
    int errFd = ::open(a->errPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    std::vector<std::string> argv = {program};
    argv.insert(argv.end(), o.args.begin(), o.args.end());
    // The given variables replace those of the same name.
    auto nameOf = [](const std::string& kv) { return kv.substr(0, kv.find('=')); };
    std::vector<std::string> envs;
    for (char** e = environ; e && *e; ++e) {
      std::string kv(*e);
      bool replaced = false;
      for (const auto& given : o.env) replaced = replaced || nameOf(given) == nameOf(kv);
      if (!replaced) envs.push_back(kv);
    }
    envs.insert(envs.end(), o.env.begin(), o.env.end());
    // Prepared here and started without running any code of this process
    // in the child: the test process has threads.
    testsupport::SpawnSpec spec;
    spec.argv = std::move(argv);
    spec.env = std::move(envs);
    spec.workdir = o.dir;
    spec.new_session = o.newSession;
    spec.cgroup_procs = o.cgroupProcs;
    if (::geteuid() == 0) {
      if (o.unprivileged) {
        spec.user = {65534, 65534};
      } else if (o.uid != 0) {
        spec.user = {o.uid, o.gid};
      }
    }
    spec.Dup(p[1], STDOUT_FILENO).Dup(errFd, STDERR_FILENO);
    spec.Open(STDIN_FILENO, "/dev/null", O_RDONLY);
    const pid_t pid = testsupport::Spawn(spec);
    if (pid < 0) {
      ::close(p[0]);
      ::close(p[1]);
      ::close(errFd);
      return nullptr;
    }
    ::close(p[1]);
    ::close(errFd);
    a->out_ = p[0];
    a->pid_ = pid;
    return a;
  }

  pid_t Pid() const { return pid_; }

  // Reads standard output until it holds `lines` line ends (or ends).
  std::string ReadLines(int lines, std::chrono::seconds limit = 60s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::count(out_text_.begin(), out_text_.end(), '\n') < lines &&
           std::chrono::steady_clock::now() < deadline) {
      pollfd pfd{out_, POLLIN, 0};
      if (::poll(&pfd, 1, 100) <= 0) continue;
      char buf[4096];
      ssize_t n = ::read(out_, buf, sizeof buf);
      if (n <= 0) break;
      out_text_.append(buf, static_cast<size_t>(n));
    }
    return out_text_;
  }
  // Reads standard output until it holds `text` (or ends); true when it does.
  bool ReadUntil(const std::string& text, std::chrono::seconds limit = 60s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (out_text_.find(text) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      pollfd pfd{out_, POLLIN, 0};
      if (::poll(&pfd, 1, 100) <= 0) continue;
      char buf[4096];
      ssize_t n = ::read(out_, buf, sizeof buf);
      if (n <= 0) break;
      out_text_.append(buf, static_cast<size_t>(n));
    }
    return out_text_.find(text) != std::string::npos;
  }
  const std::string& OutputSoFar() const { return out_text_; }
  // Everything written to standard output until it is closed.
  std::string ReadAllOutput(std::chrono::seconds limit = 60s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd pfd{out_, POLLIN, 0};
      if (::poll(&pfd, 1, 100) <= 0) continue;
      char buf[4096];
      ssize_t n = ::read(out_, buf, sizeof buf);
      if (n <= 0) break;
      out_text_.append(buf, static_cast<size_t>(n));
    }
    return out_text_;
  }

  // Reads the announcement: port and token.
  bool ReadAnnouncement() {
    std::string text = ReadLines(2);
    auto nl = text.find('\n');
    if (nl == std::string::npos) return false;
    auto nl2 = text.find('\n', nl + 1);
    if (nl2 == std::string::npos) return false;
    try {
      port_ = std::stoi(text.substr(0, nl));
    } catch (...) {
      return false;
    }
    token_ = text.substr(nl + 1, nl2 - nl - 1);
    return true;
  }
  int Port() const { return port_; }
  const std::string& Token() const { return token_; }

  // The exit status (128 + signal for a signal), or -1 after `limit`.
  int Wait(std::chrono::seconds limit = 60s) {
    if (exited_) return status_;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      int st = 0;
      pid_t r = ::waitpid(pid_, &st, WNOHANG);
      if (r == pid_) {
        exited_ = true;
        exitTime_ = std::chrono::steady_clock::now();
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        return status_;
      }
      if (std::chrono::steady_clock::now() > deadline) return -1;
      std::this_thread::sleep_for(5ms);
    }
  }
  std::chrono::steady_clock::time_point ExitTime() const { return exitTime_; }
  std::string Err() const { return Slurp(errPath_); }

 private:
  static int& Counter() {
    static int c = 0;
    return c;
  }
  pid_t pid_ = -1;
  int out_ = -1;
  std::string out_text_;
  std::string errPath_;
  int port_ = 0;
  std::string token_;
  bool exited_ = false;
  int status_ = -1;
  std::chrono::steady_clock::time_point exitTime_;
};

inline std::shared_ptr<const rpc::ClientConn> Dial(int port) {
  return std::make_shared<const rpc::ClientConn>(
      grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials()));
}

// A context whose calls carry `token`.
inline Context WithToken(const std::string& token, Context ctx = Context::Background()) {
  return rpc::AppendToOutgoingMetadata(ctx, "authorization", "Bearer " + token);
}

// The log file the agent wrote in `dir`.
inline std::string AgentLogFile(const std::string& dir) {
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    std::string name = e.path().filename().string();
    if (name.rfind("quvex-agent_", 0) == 0 && name.size() > 4 && name.substr(name.size() - 4) == ".log") {
      return e.path().string();
    }
  }
  return "";
}

// Waits until the agent's log holds `text`.
inline bool LogContains(const std::string& dir, const std::string& text, std::chrono::seconds limit = 60s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    std::string path = AgentLogFile(dir);
    if (!path.empty() && Slurp(path).find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// Every log in `dir`: the agent's (the root worker's group controller sends
// its lines to the agent's log).
inline std::string AllLogs(const std::string& dir) {
  std::string all;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    std::string name = e.path().filename().string();
    if (name.rfind("quvex-agent_", 0) == 0 && name.size() > 4 && name.substr(name.size() - 4) == ".log") {
      all += Slurp(e.path().string());
    }
  }
  return all;
}

// ---- users for agents that elevate through sudo (made as root) ----

// Has a NOPASSWD rule for every command (EnsureSudoersRule).
inline constexpr const char* kSudoUser = "quvexsudo";
// Has no sudo rights.
inline constexpr const char* kPlainUser = "quvexnosudo";

inline bool HaveSudo() {
  for (const char* p : {"/usr/bin/sudo", "/bin/sudo", "/usr/local/bin/sudo"}) {
    if (::access(p, X_OK) == 0) return true;
  }
  return false;
}

// The uid and gid of `name`, made (without a home) when missing.
inline std::optional<std::pair<uid_t, gid_t>> EnsureUser(const std::string& name) {
  if (::getpwnam(name.c_str()) == nullptr) {
    std::string cmd = "useradd -M -s /usr/sbin/nologin " + name + " >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) return std::nullopt;
  }
  passwd* pw = ::getpwnam(name.c_str());
  if (!pw) return std::nullopt;
  return std::make_pair(pw->pw_uid, pw->pw_gid);
}

inline constexpr const char* kSudoersRulePath = "/etc/sudoers.d/quvex-agent-test";

// The sudoers rule of the NOPASSWD user; the other user gets none. The rule
// is removed when the last test program using it ends (the users stay: they
// are made only when missing). Within one test run the programs that write
// it hold the resource lock; every program that uses it, in any test run on
// the machine, holds a shared machine lock until it ends, and only the one
// that finds itself alone then removes the rule.
// With kSudoersRuleReportVariable set, a program says at its end whether it
// "removed" the rule or "kept" it for another.
inline constexpr const char* kSudoersRuleLock = "sudoers-rule-quvex-agent-test";
inline constexpr const char* kSudoersRuleReportVariable = "QUVEX_TEST_SUDOERS_RULE_REPORT";
inline bool EnsureSudoersRule() {
  struct RemoveAtExit {
    testsupport::MachineLock users{kSudoersRuleLock, testsupport::MachineLock::Mode::kShared};
    ~RemoveAtExit() {
      const bool last = users.TryExclusive();
      if (last) ::unlink(kSudoersRulePath);
      if (std::getenv(kSudoersRuleReportVariable) != nullptr) {
        std::printf("%s\n", last ? "removed" : "kept");
        std::fflush(stdout);
      }
    }
  };
  static RemoveAtExit remove_at_exit;
  const std::string path = kSudoersRulePath;
  std::error_code ec;
  std::filesystem::create_directories("/etc/sudoers.d", ec);
  // Each process writes its own copy: several test programs may do this at once.
  const std::string tmp = path + ".tmp." + std::to_string(::getpid());
  {
    std::ofstream f(tmp);
    f << kSudoUser << " ALL=(root) NOPASSWD: ALL\n";
    if (!f) return false;
  }
  ::chmod(tmp.c_str(), 0440);
  return std::rename(tmp.c_str(), path.c_str()) == 0;
}

// How many entries /proc/<pid>/<dir> holds ("task": threads, "fd":
// descriptors).
inline size_t ProcEntries(pid_t pid, const char* dir) {
  size_t n = 0;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/" + dir, ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++n;
  }
  return n;
}
inline size_t ThreadCount(pid_t pid) { return ProcEntries(pid, "task"); }
inline size_t FdCount(pid_t pid) { return ProcEntries(pid, "fd"); }

// A control group of the test's own that an agent runs in: a memory group
// under a flood, so that a failing flood ends in the group's OOM kill and
// not the host's, or a CPU group that lets the agent run only a sliver of
// each period, so that everything it does takes long. The group is a child
// of this process's own group of the controller (util::OwnControllerGroup). Removed at the end (its
// processes must have ended by then).
class ControlGroup {
 public:
  // A group whose members may use `limit` bytes; nullptr with the reason
  // in `why` when none can be made (not root, no writable memory
  // controller).
  static std::unique_ptr<ControlGroup> Memory(uint64_t limit, std::string* why) {
    auto g = Make("memory", why);
    if (!g) return nullptr;
    const std::string file = g->v2_ ? "memory.max" : "memory.limit_in_bytes";
    std::ofstream(g->path_ + "/" + file) << limit;
    if (std::stoull("0" + Slurp(g->path_ + "/" + file)) > limit) {
      *why = "cannot set the limit in " + g->path_;
      return nullptr;
    }
    return g;
  }
  // A group whose members together run at most `quotaMicros` of every
  // 100 ms; nullptr with the reason in `why` when none can be made.
  static std::unique_ptr<ControlGroup> Cpu(int quotaMicros, std::string* why) {
    auto g = Make("cpu", why);
    if (!g) return nullptr;
    const std::string quota = std::to_string(quotaMicros);
    if (g->v2_) {
      std::ofstream(g->path_ + "/cpu.max") << quota << " 100000";
      if (Slurp(g->path_ + "/cpu.max").rfind(quota + " ", 0) != 0) g.reset();
    } else {
      std::ofstream(g->path_ + "/cpu.cfs_period_us") << 100000;
      std::ofstream(g->path_ + "/cpu.cfs_quota_us") << quota;
      if (Slurp(g->path_ + "/cpu.cfs_quota_us").rfind(quota, 0) != 0) g.reset();
    }
    if (!g) *why = "cannot set the CPU quota";
    return g;
  }
  ~ControlGroup() {
    // A member that is still ending holds the group a moment longer.
    for (int i = 0; i < 500 && ::rmdir(path_.c_str()) != 0 && errno == EBUSY; ++i) {
      std::this_thread::sleep_for(10ms);
    }
  }
  std::string Procs() const { return path_ + "/cgroup.procs"; }

 private:
  static std::unique_ptr<ControlGroup> Make(const std::string& controller, std::string* why) {
    if (::geteuid() != 0) {
      *why = "a " + controller + " group needs root";
      return nullptr;
    }
    const auto own = util::OwnControllerGroup(controller);
    if (!own) {
      *why = "no " + controller + " controller of cgroup v2 or v1 here";
      return nullptr;
    }
    auto g = std::unique_ptr<ControlGroup>(new ControlGroup());
    std::string base = own->dir;
    g->v2_ = own->v2;
    if (!base.empty() && base.back() == '/') base.pop_back();
    g->path_ = base + "/lumetra-agent-" + controller + "-" + std::to_string(::getpid()) + "-" +
               std::to_string(Counter()++);
    if (::mkdir(g->path_.c_str(), 0755) != 0) {
      *why = "cannot make " + g->path_ + ": " + std::strerror(errno);
      g->path_.clear();
      return nullptr;
    }
    return g;
  }
  static int& Counter() {
    static int c = 0;
    return c;
  }
  std::string path_;
  bool v2_ = false;
};

// Moves the running agent `a` into a CPU group that lets it run 3 ms of
// every 100 ms: whatever it does from then on takes many times as long, as
// on a host loaded far past its cores. Null with the reason in `why` when
// no such group can be made.
inline std::unique_ptr<ControlGroup> SlowDown(AgentProcess& a, std::string* why) {
  auto g = ControlGroup::Cpu(3000, why);
  if (!g) return nullptr;
  std::ofstream(g->Procs()) << a.Pid() << "\n";
  if (Slurp(g->Procs()).find(std::to_string(a.Pid())) == std::string::npos) {
    *why = "cannot move the agent into " + g->Procs();
    return nullptr;
  }
  return g;
}

inline grpc::StatusCode CodeOf(const Error& err) {
  auto st = rpc::StatusOf(err);
  return st ? st->Code() : grpc::StatusCode::OK;
}

}  // namespace lumetra::agenttest
