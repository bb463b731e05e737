#pragma once
// Helpers of the daemon-state tests: a private state directory and a helper
// process driven through its standard input and output.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "quarv-engine/testsupport/spawn.h"
#include "quarv-engine/util/fd/fd.h"

namespace lumetra::daemonstate::testing {

// Sets (or unsets) an environment variable for one scope.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    if (value)
      ::setenv(name_.c_str(), value->c_str(), 1);
    else
      ::unsetenv(name_.c_str());
  }
  ~ScopedEnv() {
    if (old_)
      ::setenv(name_.c_str(), old_->c_str(), 1);
    else
      ::unsetenv(name_.c_str());
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// A temporary folder used as XDG_STATE_HOME; the state directory below it
// does not exist until the code under test creates it.
class StateHome {
 public:
  StateHome() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "lumetra-daemonstate-XXXXXX").string();
    root_ = ::mkdtemp(tmpl.data());
    env_.emplace("XDG_STATE_HOME", root_ + "/state");
  }
  ~StateHome() {
    env_.reset();
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  const std::string& Root() const { return root_; }
  std::string StateDir() const { return root_ + "/state/quvexd"; }
  std::string File(const std::string& name) const { return StateDir() + "/" + name; }

 private:
  std::string root_;
  std::optional<ScopedEnv> env_;
};

// A child process with pipes to its standard input and output. It inherits
// the environment of the moment it starts. Killed and reaped when destroyed.
class Helper {
 public:
  explicit Helper(const std::vector<std::string>& argv) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) std::abort();
    // Started by posix_spawn: the test process has threads.
    testsupport::SpawnSpec spec;
    spec.argv = argv;
    spec.Dup(in[0], STDIN_FILENO).Dup(out[1], STDOUT_FILENO);
    // One that cannot start reads as an output that ends at once.
    pid_ = testsupport::Spawn(spec);
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    stdout_ = out[0];
  }
  ~Helper() {
    Kill();
    if (stdin_ >= 0) ::close(stdin_);
    if (stdout_ >= 0) ::close(stdout_);
  }
  Helper(const Helper&) = delete;
  Helper& operator=(const Helper&) = delete;

  pid_t Pid() const { return pid_; }

  // The next line of output without its line end; nullopt at the end of the
  // output or after `timeout`.
  std::optional<std::string> ReadLine(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      auto nl = buf_.find('\n');
      if (nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return line;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{stdout_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[256];
      ssize_t n = ::read(stdout_, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buf_.append(chunk, static_cast<size_t>(n));
    }
  }

  // Closes the helper's standard input (a lifetime-lock holder then ends).
  void CloseInput() {
    if (stdin_ >= 0) ::close(stdin_);
    stdin_ = -1;
  }

  // The exit status as waitpid reports it; -1 when it was already reaped.
  int Wait() {
    if (pid_ <= 0) return -1;
    int status = 0;
    util::RetryOnEINTR([&] { return ::waitpid(pid_, &status, 0); });
    pid_ = -1;
    return status;
  }

  void Kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    Wait();
  }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
  std::string buf_;
};

}  // namespace lumetra::daemonstate::testing
