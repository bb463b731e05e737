#pragma once
// Helpers of the supervision tests: run a program with its output in files
// and extra inherited descriptors, wait for it with a limit, read pipes.

#include <fcntl.h>
#include <grp.h>
#include <linux/sched.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tessan-agent/process/oscommand.h"
#include "quarv-engine/util/procstat/procstat.h"

namespace lumetra::process::testing {

inline std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Writes the script `text` to `path`, executable. Its descriptor is closed
// on exec: a process the manager starts meanwhile from another thread would
// otherwise keep it open for good, and the script's own exec would fail
// with "text file busy".
inline void WriteScript(const std::string& path, const std::string& text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755);
  ASSERT_GE(fd, 0) << path;
  EXPECT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size())) << path;
  EXPECT_EQ(::close(fd), 0) << path;
}

// A started program whose standard output and error go to files.
struct Running {
  std::unique_ptr<Cmd> cmd;
  std::string out_path, err_path;
  int out_fd = -1, err_fd = -1;

  ~Running() {
    if (cmd && !done && cmd->Pid() > 0) {
      ::kill(cmd->Pid(), SIGKILL);
      int status;
      ::waitpid(cmd->Pid(), &status, 0);
    }
    if (out_fd >= 0) ::close(out_fd);
    if (err_fd >= 0) ::close(err_fd);
  }
  // The exit status as a shell reports it (128 + signal), or -1 when the
  // program did not end within `limit`.
  int Wait(std::chrono::seconds limit = std::chrono::seconds(60)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    for (;;) {
      pid_t r = ::waitpid(cmd->Pid(), &status, WNOHANG | __WNOTHREAD);
      if (r == cmd->Pid()) break;
      if (std::chrono::steady_clock::now() > deadline) return -1;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ProcessState st;
    if (WIFEXITED(status)) {
      st.exited = true;
      st.exit_code = WEXITSTATUS(status);
    } else {
      st.signaled = true;
      st.signal = WTERMSIG(status);
    }
    done = st;
    return st.exited ? st.exit_code : 128 + st.signal;
  }
  std::string Out() const { return Slurp(out_path); }
  std::string Err() const { return Slurp(err_path); }
  std::optional<ProcessState> done;
};

// Starts `args` with its output in files under `dir`, standard input from
// `stdin_fd` (-1: the null device) and `extra` as descriptors 3, 4, ...
inline std::unique_ptr<Running> Start(const std::vector<std::string>& args, const std::string& dir,
                                      std::vector<int> extra = {}, int stdin_fd = -1) {
  auto r = std::make_unique<Running>();
  static int counter = 0;
  ++counter;
  r->out_path = dir + "/out" + std::to_string(counter);
  r->err_path = dir + "/err" + std::to_string(counter);
  r->out_fd = ::open(r->out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  r->err_fd = ::open(r->err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  r->cmd = std::make_unique<Cmd>();
  r->cmd->path = args[0];
  r->cmd->args = args;
  r->cmd->dir = dir;
  r->cmd->stdin_fd = stdin_fd;
  r->cmd->stdout_fd = r->out_fd;
  r->cmd->stderr_fd = r->err_fd;
  r->cmd->extra_files = std::move(extra);
  if (Error err = r->cmd->Start()) {
    ADD_FAILURE() << "start " << args[0] << ": " << err->Text();
    return nullptr;
  }
  return r;
}

// Reads `fd` until end of file or `limit`.
inline std::string ReadAll(int fd, std::chrono::seconds limit = std::chrono::seconds(60)) {
  std::string out;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  char buf[4096];
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// Whether process `pid` exists (a zombie counts as gone).
inline bool Alive(pid_t pid) {
  return util::ProcessRuns(pid);
}

// Waits up to `limit` for `pid` to be gone.
inline bool GoneWithin(pid_t pid, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (!Alive(pid)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return !Alive(pid);
}

}  // namespace lumetra::process::testing
