#pragma once
// Runs a program (the real `quvex` in the command tests) as a child with
// exactly the given environment, in a given working directory, and
// collects its exit code and output.

#include <fcntl.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "quarv-engine/testsupport/net.h"
#include "quarv-engine/testsupport/spawn.h"
#include "quarv-engine/testsupport/testsupport.h"

namespace lumetra::clitest {

struct Output {
  int code = -1;  // -1 when the child did not exit normally
  std::string out;
  std::string err;
};

struct RunOptions {
  std::string workdir;                          // "" keeps the current directory
  std::map<std::string, std::string> env;       // the child's whole environment
  std::optional<std::string> stdin_data;        // fed through a file; none inherits
  bool close_stdin = false;                     // /dev/null as standard input
  std::string stdin_path;                       // this file (a device too) as standard input
  std::string scratch;                          // where the output files go
};

// The whole environment of a program run below `root`: its own home and XDG
// folders, a plain PATH, the sanitizer options of this test, and TMPDIR in
// `root`/tmp, so that temporary files of quvex and of the daemon it starts
// (which a forced stop leaves behind) go with the test's folder. Makes the
// home, tmp and work folders.
inline std::map<std::string, std::string> IsolatedEnvironment(const std::string& root) {
  std::map<std::string, std::string> env = {{"HOME", root + "/home"},
                                            {"XDG_CONFIG_HOME", root + "/home/.config"},
                                            {"XDG_DATA_HOME", root + "/home/.local/share"},
                                            {"XDG_STATE_HOME", root + "/home/.local/state"},
                                            {"PATH", "/usr/bin:/bin"},
                                            {"TMPDIR", root + "/tmp"}};
  if (const char* asan = ::getenv("ASAN_OPTIONS")) env["ASAN_OPTIONS"] = asan;
  for (const char* sub : {"/home", "/tmp", "/work"}) std::filesystem::create_directories(root + sub);
  return env;
}

// Takes over the home and XDG folders of `env` into this process's own
// environment, so that a client made here finds what a program run with
// `env` keeps there (the daemon's credentials among them).
inline void AdoptUserDirectories(const std::map<std::string, std::string>& env) {
  for (const auto& [k, v] : env) {
    if (k == "HOME" || k.rfind("XDG_", 0) == 0) ::setenv(k.c_str(), v.c_str(), 1);
  }
}

inline Output RunProgram(const std::string& bin, const std::vector<std::string>& args, const RunOptions& o) {
  // Each run has files of its own: runs of one test may overlap (a listing
  // and the `daemon stop` that ends it).
  static std::atomic<unsigned> runs{0};
  const std::string base = o.scratch + "/run-" + std::to_string(::getpid()) + "-" + std::to_string(runs++);
  const std::string out_path = base + ".stdout", err_path = base + ".stderr", in_path = base + ".stdin";
  if (o.stdin_data) testsupport::WriteFile(in_path, *o.stdin_data);
  // Prepared here and started by posix_spawn: the test process has threads.
  testsupport::SpawnSpec spec;
  spec.argv = {bin};
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  spec.env.emplace();
  for (const auto& [k, v] : o.env) spec.env->push_back(k + "=" + v);
  spec.workdir = o.workdir;
  spec.Open(STDOUT_FILENO, out_path, O_WRONLY | O_CREAT | O_TRUNC);
  spec.Open(STDERR_FILENO, err_path, O_WRONLY | O_CREAT | O_TRUNC);
  if (!o.stdin_path.empty()) {
    spec.Open(STDIN_FILENO, o.stdin_path, O_RDONLY);
  } else if (o.stdin_data || o.close_stdin) {
    spec.Open(STDIN_FILENO, o.stdin_data ? in_path : "/dev/null", O_RDONLY);
  }
  const pid_t pid = testsupport::Spawn(spec);
  if (pid < 0) {
    const int err = errno;
    Output r;
    r.code = 127;
    r.err = "cannot start " + bin + ": " + std::strerror(err) + "\n";
    if (o.stdin_data) ::unlink(in_path.c_str());
    return r;
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  Output r;
  r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  r.out = testsupport::ReadFile(out_path);
  r.err = testsupport::ReadFile(err_path);
  ::unlink(out_path.c_str());
  ::unlink(err_path.c_str());
  if (o.stdin_data) ::unlink(in_path.c_str());
  return r;
}

// A program below `root` that drives its own daemon on a free port: the
// isolated environment, taken over by this process too (its home and XDG
// folders, so that a client made here finds the daemon's credentials), with
// the local target "here" as the default target. Run starts
// `<bin> -p <port> args...` in `root` with standard input closed.
class PrivateQuvex {
 public:
  PrivateQuvex(std::string bin, std::string root) : bin_(std::move(bin)), root_(std::move(root)) {
    env_ = IsolatedEnvironment(root_);
    std::filesystem::create_directories(root_ + "/home/.config/quvexd");
    testsupport::WriteFile(root_ + "/home/.config/quvexd/targets.json",
                           R"({"default":"here","targets":{"here":{"type":"local","value":{}}}})");
    AdoptUserDirectories(env_);
    port_ = testsupport::FreePort();
  }

  Output Run(std::vector<std::string> args) const {
    std::vector<std::string> all = {"-p", std::to_string(port_)};
    all.insert(all.end(), args.begin(), args.end());
    RunOptions o;
    o.env = env_;
    o.workdir = root_;
    o.scratch = root_;
    o.close_stdin = true;
    return RunProgram(bin_, all, o);
  }
  // Stops the daemon, if one runs, and removes `root`.
  void StopAndRemove() const {
    Run({"daemon", "stop", "--force"});
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }

  const std::string& root() const { return root_; }
  const std::map<std::string, std::string>& env() const { return env_; }
  int port() const { return port_; }

 private:
  std::string bin_, root_;
  std::map<std::string, std::string> env_;
  int port_ = 0;
};

}  // namespace lumetra::clitest
