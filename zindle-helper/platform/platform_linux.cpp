// POSIX counterparts of the Windows services:
// - a child "in a console of its own" is the leader of a new process group;
// - the helper's console attachment is a small state machine (the parent's
//   console, none, or a child's group), and CTRL+C raised at a child's console
//   is SIGINT to that process group;
// - the image path of a process is /proc/<pid>/exe;
// - HKEY_CLASSES_ROOT is the JSON object in classes_root.json beside the
//   helper executable (key path -> default value);
// - the system directory is System32 beside the helper executable.

#include "zindle-helper/platform/platform.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "quarv-engine/util/fd/fd.h"
#include "quarv-engine/util/jsontext/jsontext.h"

extern char** environ;

namespace zindle::platform {
namespace {

std::error_code lastError() { return {errno, std::generic_category()}; }

class PosixChild : public Child {
public:
  PosixChild(pid_t pid, bool ownGroup, int outFd, int errFd)
      : pid_(pid), ownGroup_(ownGroup), outFd_(outFd), errFd_(errFd) {}
  ~PosixChild() override {
    if (outFd_ >= 0) ::close(outFd_);
    if (errFd_ >= 0) ::close(errFd_);
  }

  int Pid() const override { return pid_; }

  ExitStatus Wait() override {
    drainOutput();
    // Wait without reaping, so Terminate never signals a reused pid.
    siginfo_t info{};
    lumetra::util::RetryOnEINTR([&] { return ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT); });
    std::lock_guard<std::mutex> lock(mtx_);
    int status = 0;
    lumetra::util::RetryOnEINTR([&] { return ::waitpid(pid_, &status, 0); });
    reaped_ = true;
    ExitStatus result;
    if (WIFEXITED(status)) {
      result.exited = true;
      result.code = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
      result.signal = WTERMSIG(status);
    }
    return result;
  }

  std::string TakeStdout() override { return std::move(out_); }
  std::string TakeStderr() override { return std::move(err_); }

  std::error_code Terminate() override {
    std::lock_guard<std::mutex> lock(mtx_);
    if (reaped_) return std::make_error_code(std::errc::no_such_process);
    // The whole group goes, like the processes of a closed console.
    int rc = ownGroup_ ? ::kill(-pid_, SIGKILL) : ::kill(pid_, SIGKILL);
    if (rc != 0 && ownGroup_) rc = ::kill(pid_, SIGKILL);
    return rc == 0 ? std::error_code{} : lastError();
  }

private:
  void drainOutput() {
    struct pollfd fds[2];
    std::string* sinks[2] = {&out_, &err_};
    int* owners[2] = {&outFd_, &errFd_};
    char buf[65536];
    while (outFd_ >= 0 || errFd_ >= 0) {
      int n = 0;
      int map[2];
      for (int i = 0; i < 2; ++i) {
        if (*owners[i] < 0) continue;
        fds[n] = {*owners[i], POLLIN, 0};
        map[n++] = i;
      }
      if (lumetra::util::RetryOnEINTR([&] { return ::poll(fds, static_cast<nfds_t>(n), -1); }) < 0) break;
      for (int k = 0; k < n; ++k) {
        if ((fds[k].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
        int i = map[k];
        ssize_t got = ::read(*owners[i], buf, sizeof buf);
        if (got > 0) {
          sinks[i]->append(buf, static_cast<std::size_t>(got));
        } else if (got == 0 || errno != EINTR) {
          ::close(*owners[i]);
          *owners[i] = -1;
        }
      }
    }
  }

  pid_t pid_;
  bool ownGroup_;
  int outFd_, errFd_;
  std::string out_, err_;
  std::mutex mtx_;
  bool reaped_ = false;
};

// The helper's console attachment.
struct ConsoleState {
  std::mutex mtx;
  enum class Kind { Parent, None, Child } kind = Kind::Parent;
  pid_t group = 0;
};
ConsoleState g_console;
std::atomic<bool> g_ignoreCtrlC{false};

class PosixConsole : public Console {
public:
  std::error_code Free() override {
    std::lock_guard<std::mutex> lock(g_console.mtx);
    g_console.kind = ConsoleState::Kind::None;
    return {};
  }
  std::error_code Attach(int pid) override {
    std::lock_guard<std::mutex> lock(g_console.mtx);
    // As on Windows: a process attached to a console cannot attach to another.
    if (g_console.kind != ConsoleState::Kind::None) return std::make_error_code(std::errc::permission_denied);
    if (pid == kAttachParentProcess) {
      g_console.kind = ConsoleState::Kind::Parent;
      return {};
    }
    if (pid <= 0) return std::make_error_code(std::errc::invalid_argument);
    if (::kill(-pid, 0) != 0) return lastError();
    g_console.kind = ConsoleState::Kind::Child;
    g_console.group = pid;
    return {};
  }
  std::error_code SetIgnoreCtrlC(bool ignore) override {
    g_ignoreCtrlC = ignore;
    return {};
  }
  std::error_code GenerateCtrlC() override {
    std::lock_guard<std::mutex> lock(g_console.mtx);
    // Only a child's console is ever signalled: the parent's group holds the
    // helper's own callers.
    if (g_console.kind != ConsoleState::Kind::Child) return std::make_error_code(std::errc::invalid_argument);
    return ::kill(-g_console.group, SIGINT) == 0 ? std::error_code{} : lastError();
  }
};

// The write end of the active routing's pipe, used by the signal handler.
std::atomic<int> g_interruptFd{-1};

void onInterruptSignal(int) {
  int saved = errno;
  int fd = g_interruptFd.load();
  if (fd >= 0 && !g_ignoreCtrlC.load()) {
    char c = 'i';
    [[maybe_unused]] ssize_t n = ::write(fd, &c, 1);
  }
  errno = saved;
}

std::string helperDir() { return std::filesystem::path(SelfExecutablePath()).parent_path().string(); }

bool equalsIgnoreCase(const std::string& a, const std::string& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
           return std::tolower(x) == std::tolower(y);
         });
}

}  // namespace

std::unique_ptr<Child> StartChild(const std::vector<std::string>& args, const StartOptions& options) {
  if (args.empty()) throw std::system_error(std::make_error_code(std::errc::invalid_argument), "empty command");
  int outPipe[2] = {-1, -1}, errPipe[2] = {-1, -1};
  auto closeAll = [&] {
    for (int fd : {outPipe[0], outPipe[1], errPipe[0], errPipe[1]})
      if (fd >= 0) ::close(fd);
  };
  if (options.captureOutput) {
    if (::pipe2(outPipe, O_CLOEXEC) != 0 || ::pipe2(errPipe, O_CLOEXEC) != 0) {
      auto ec = lastError();
      closeAll();
      throw std::system_error(ec, "pipe");
    }
  }
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (options.captureOutput) {
    posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
  }
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (options.newConsole) {
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(&attr, 0);
  }
  posix_spawnattr_setflags(&attr, flags);
  sigset_t none, defaults;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  sigemptyset(&defaults);
  for (int s : {SIGINT, SIGQUIT, SIGTERM, SIGPIPE, SIGHUP}) sigaddset(&defaults, s);
  posix_spawnattr_setsigdefault(&attr, &defaults);

  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  if (options.environment) {
    for (const auto& e : *options.environment) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
  }
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, args[0].c_str(), &actions, &attr, argv.data(),
                         options.environment ? envp.data() : environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    closeAll();
    throw std::system_error(std::error_code(rc, std::generic_category()), "fork/exec " + args[0]);
  }
  if (options.captureOutput) {
    ::close(outPipe[1]);
    ::close(errPipe[1]);
  }
  return std::make_unique<PosixChild>(pid, options.newConsole, outPipe[0], errPipe[0]);
}

Console& SystemConsole() {
  static PosixConsole console;
  return console;
}

bool IsAccessDenied(const std::error_code& err) { return err == std::errc::permission_denied; }

struct InterruptRouting::State {
  int pipe[2] = {-1, -1};
  struct sigaction previous {};
  std::thread listener;
};

InterruptRouting::InterruptRouting(std::function<void()> onInterrupt) : state_(std::make_unique<State>()) {
  if (::pipe2(state_->pipe, O_CLOEXEC) != 0) throw std::system_error(lastError(), "pipe");
  g_interruptFd = state_->pipe[1];
  struct sigaction sa {};
  sa.sa_handler = onInterruptSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &sa, &state_->previous);
  int readFd = state_->pipe[0];
  state_->listener = std::thread([readFd, onInterrupt = std::move(onInterrupt)] {
    bool acted = false;
    char c;
    while (true) {
      ssize_t n = lumetra::util::RetryOnEINTR([&] { return ::read(readFd, &c, 1); });
      if (n <= 0 || c == 'q') return;
      if (!acted) {
        acted = true;
        onInterrupt();
      }
    }
  });
}

InterruptRouting::~InterruptRouting() {
  ::sigaction(SIGINT, &state_->previous, nullptr);
  g_interruptFd = -1;
  char c = 'q';
  [[maybe_unused]] ssize_t n = ::write(state_->pipe[1], &c, 1);
  state_->listener.join();
  ::close(state_->pipe[0]);
  ::close(state_->pipe[1]);
}

std::string ExecutablePathFromPID(int pid) {
  if (pid <= 0) throw std::runtime_error("invalid pid: " + std::to_string(pid));
  std::error_code ec;
  auto target = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
  if (ec) throw std::runtime_error("OpenProcess: " + ec.message());
  return target.string();
}

std::string SelfExecutablePath() {
  std::error_code ec;
  auto target = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) throw std::runtime_error("readlink /proc/self/exe: " + ec.message());
  return target.string();
}

std::optional<std::string> ReadClassesRootDefault(const std::string& subKey) {
  std::string file;
  try {
    file = (std::filesystem::path(helperDir()) / "classes_root.json").string();
  } catch (const std::exception&) {
    return std::nullopt;
  }
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream text;
  text << in.rdbuf();
  // A NUL byte (which the library's parser would end the text at) or nesting
  // past the bound is no table either.
  const std::string table_text = text.str();
  nlohmann::json table = lumetra::util::JSONTextRefusal(table_text).empty()
                             ? nlohmann::json::parse(table_text, nullptr, false)
                             : nlohmann::json(nlohmann::json::value_t::discarded);
  if (!table.is_object()) throw std::runtime_error("registry table " + file + " is not a JSON object");
  for (const auto& [key, value] : table.items()) {
    if (!equalsIgnoreCase(key, subKey)) continue;
    if (!value.is_string()) throw std::runtime_error("registry value of " + key + " is not a text");
    return value.get<std::string>();
  }
  return std::nullopt;
}

std::string SystemToolPath(SystemTool tool) {
  auto dir = std::filesystem::path(helperDir()) / "System32";
  return (dir / (tool == SystemTool::PowerShell ? "powershell" : "regsvr32")).string();
}

std::vector<std::string> Environment() {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  return env;
}

}  // namespace zindle::platform
