#pragma once
// Runs the real `quvex` program (QUVEX_BINARY) with private user
// directories, for the tests of the commands that start, find and stop the
// daemon. Every daemon such a test starts is killed when the fixture ends,
// whatever the test's outcome: the daemons record themselves in PID files
// in the private state directory.

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "quarv-engine/testsupport/spawn.h"
#include "quarv-engine/testsupport/testsupport.h"
#include "quarv-engine/util/procstat/procstat.h"

extern char** environ;

namespace lumetra::processtest {

struct Output {
  int code = -1;
  std::string out;
};

// A private HOME with its XDG directories, and the programs run in it.
class Sandbox {
 public:
  Sandbox() : dir_("quvex-process-test") {}
  ~Sandbox() { KillDaemons(); }
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;

  const std::string& Path() const { return dir_.path(); }
  std::string StateDir() const { return dir_ / "state/quvexd"; }
  std::string ConfigDir() const { return dir_ / "config/quvexd"; }
  std::string Join(const std::string& rel) const { return dir_ / rel; }

  // The environment of the programs: the caller's, without the variables
  // that redirect the product or name a caller, with this sandbox's
  // directories, then `extra` (an empty value unsets).
  std::vector<std::string> Environment(const std::map<std::string, std::string>& extra = {}) const {
    std::map<std::string, std::string> env;
    for (char** e = environ; *e; ++e) {
      std::string entry = *e;
      auto eq = entry.find('=');
      if (eq == std::string::npos) continue;
      std::string name = entry.substr(0, eq);
      if (name.rfind("QUVEXD_", 0) == 0 || name.rfind("XDG_", 0) == 0 || name == "LUMETRA_CLIENT_CONTEXT" ||
          name.rfind("TEST_DAEMON_", 0) == 0) {
        continue;
      }
      env[name] = entry.substr(eq + 1);
    }
    env["HOME"] = dir_.path();
    env["XDG_CONFIG_HOME"] = dir_ / "config";
    env["XDG_DATA_HOME"] = dir_ / "data";
    env["XDG_STATE_HOME"] = dir_ / "state";
    for (const auto& [k, v] : extra) {
      if (v.empty()) env.erase(k);
      else env[k] = v;
    }
    std::vector<std::string> out;
    for (const auto& [k, v] : env) out.push_back(k + "=" + v);
    return out;
  }

  // Starts `program` with `args`; standard output and error go to `out_file`.
  // -1 when it cannot start.
  pid_t Spawn(const std::string& program, std::vector<std::string> args, const std::string& out_file,
              const std::map<std::string, std::string>& extra = {}) {
    std::vector<std::string> env = Environment(extra);
    // Prepared here and started by posix_spawn: the test process has threads.
    testsupport::SpawnSpec spec;
    spec.argv = std::move(args);
    spec.argv.insert(spec.argv.begin(), program);
    spec.env = std::move(env);
    spec.workdir = dir_.path();
    spec.Open(STDOUT_FILENO, out_file, O_WRONLY | O_CREAT | O_TRUNC).Dup(STDOUT_FILENO, STDERR_FILENO);
    spec.Open(STDIN_FILENO, "/dev/null", O_RDONLY);
    const pid_t pid = testsupport::Spawn(spec);
    if (pid < 0) return -1;
    spawned_.push_back(pid);
    return pid;
  }

  // Runs `quvex args` to its end (at most `limit`) and returns what it
  // printed and its exit code (-1 when it had to be killed).
  Output Run(const std::vector<std::string>& args, const std::map<std::string, std::string>& extra = {},
             std::chrono::milliseconds limit = std::chrono::milliseconds(40000)) {
    const std::string out_file = dir_ / ("out-" + std::to_string(++runs_) + ".txt");
    pid_t pid = Spawn(QUVEX_BINARY, args, out_file, extra);
    Output o;
    o.code = WaitExit(pid, limit);
    o.out = testsupport::ReadFile(out_file);
    return o;
  }

  // The exit code of a spawned process, or -1 after killing it at `limit`.
  // 127 for a program that could not start (Spawn's -1).
  static int WaitExit(pid_t pid, std::chrono::milliseconds limit) {
    if (pid <= 0) return 127;
    const auto end = std::chrono::steady_clock::now() + limit;
    while (true) {
      int st = 0;
      pid_t r = ::waitpid(pid, &st, WNOHANG);
      if (r == pid) return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      if (std::chrono::steady_clock::now() > end) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &st, 0);
        return -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  // The process ids in the daemons' PID files.
  std::vector<pid_t> DaemonPids() const {
    std::vector<pid_t> pids;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(StateDir(), ec)) {
      const std::string name = e.path().filename().string();
      if (e.path().extension() != ".pid") continue;
      std::string text = testsupport::ReadFile(e.path().string());
      try {
        pids.push_back(static_cast<pid_t>(std::stol(text)));
      } catch (...) {
      }
    }
    return pids;
  }

  // Whether a process with this id is alive (zombies count as gone).
  static bool Alive(pid_t pid) {
    return pid > 0 && ::kill(pid, 0) == 0 && util::ProcessRuns(pid);
  }

  static bool WaitGone(pid_t pid, std::chrono::milliseconds limit = std::chrono::milliseconds(10000)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (Alive(pid)) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }

  // Kills every daemon of this sandbox and every process it spawned.
  void KillDaemons() {
    for (pid_t pid : DaemonPids()) {
      if (Alive(pid)) ::kill(pid, SIGKILL);
    }
    for (pid_t pid : spawned_) {
      int st = 0;
      if (::waitpid(pid, &st, WNOHANG) == 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &st, 0);
      }
    }
    spawned_.clear();
  }

 private:
  testsupport::TempDir dir_;
  std::vector<pid_t> spawned_;
  int runs_ = 0;
};

}  // namespace lumetra::processtest
