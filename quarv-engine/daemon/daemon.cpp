#include "quarv-engine/daemon/daemon.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "quarv-engine/logging/logger.h"
#include "quarv-engine/pidfiles/pidfiles.h"
#include "quarv-engine/util/fd/fd.h"
#include "quarv-engine/util/fileutil.h"
#include "quarv-engine/util/atomicfile.h"
#include "quarv-engine/util/oserror.h"
#include "tessan-agent/process/oscommand.h"

extern char** environ;

namespace lumetra::daemon {
namespace {

constexpr auto kLivenessWindow = std::chrono::milliseconds(100);

// The lower-case description of a signal ("killed", "terminated").
std::string SignalName(int sig) {
  const char* d = ::strsignal(sig);
  std::string s = d ? d : ("signal " + std::to_string(sig));
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

}  // namespace

// ---------------------------------------------------------------- executable

const std::string& SelfExecutable() {
  static const std::string path = "/proc/self/exe";
  return path;
}

std::string SelfExecutableDisplayPath() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink(SelfExecutable().c_str(), buf, sizeof buf - 1);
  if (n <= 0) return SelfExecutable();
  return std::string(buf, static_cast<size_t>(n));
}

// ---------------------------------------------------------------- exit results

std::string ExitError::Text() const {
  if (WIFSIGNALED(status_)) {
    std::string text = "signal: " + SignalName(WTERMSIG(status_));
    if (WCOREDUMP(status_)) text += " (core dumped)";
    return text;
  }
  if (WIFEXITED(status_)) return "exit status " + std::to_string(WEXITSTATUS(status_));
  return "wait status " + std::to_string(status_);
}

int ExitError::ExitCode() const { return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1; }

int ExitError::Signal() const { return WIFSIGNALED(status_) ? WTERMSIG(status_) : 0; }

// ---------------------------------------------------------------- started process

struct StartedProcess::State {
  State(pid_t p, int output_fd) : pid(p), output(output_fd) {}
  ~State() {
    if (output >= 0) ::close(output);
  }

  const pid_t pid;
  // The read end of a detached child's standard output and error (-1 for
  // none), not blocking; what was read of it.
  const int output;
  std::mutex output_mu;
  std::string output_text;
  std::mutex mu;  // guards everything below
  std::condition_variable cv;
  bool exited = false;             // set once, by the watcher, after reaping
  Error wait_err;                  // null for exit status 0
  std::optional<int> wait_status;  // absent when reaping itself failed
};

namespace {

// Waits for the child to end without reaping it, then reaps it and records
// the result in one step under the mutex. Until then the child is at worst a
// zombie, so its process id cannot be reused while KillAndWait holds the
// mutex and sees it running.
void Watch(const std::shared_ptr<StartedProcess::State>& s) {
  siginfo_t info{};
  util::RetryOnEINTR([&] { return ::waitid(P_PID, static_cast<id_t>(s->pid), &info, WEXITED | WNOWAIT); });
  std::lock_guard<std::mutex> lk(s->mu);
  int status = 0;
  const pid_t r = util::RetryOnEINTR([&] { return ::waitpid(s->pid, &status, 0); });
  if (r < 0) {
    s->wait_err = util::NewSysError("wait", "", errno);
  } else {
    s->wait_status = status;
    if (!(WIFEXITED(status) && WEXITSTATUS(status) == 0)) s->wait_err = std::make_shared<ExitError>(status);
  }
  s->exited = true;
  s->cv.notify_all();
}

}  // namespace

int64_t StartedProcess::PID() const { return state_ ? state_->pid : 0; }

std::string StartedProcess::Output() const {
  if (!state_ || state_->output < 0) return "";
  constexpr size_t kMaxOutput = 64 << 10;
  std::lock_guard<std::mutex> lk(state_->output_mu);
  char buf[4096];
  while (state_->output_text.size() < kMaxOutput) {
    const ssize_t n = util::RetryOnEINTR([&] { return ::read(state_->output, buf, sizeof buf); });
    if (n <= 0) break;
    state_->output_text.append(buf, static_cast<size_t>(std::min<size_t>(n, kMaxOutput - state_->output_text.size())));
  }
  return state_->output_text;
}

Error StartedProcess::Wait() const {
  if (!state_) return nullptr;
  std::unique_lock<std::mutex> lk(state_->mu);
  state_->cv.wait(lk, [&] { return state_->exited; });
  return state_->wait_err;
}

std::optional<Error> StartedProcess::WaitFor(std::chrono::milliseconds timeout) const {
  if (!state_) return Error();
  std::unique_lock<std::mutex> lk(state_->mu);
  if (!state_->cv.wait_for(lk, timeout, [&] { return state_->exited; })) return std::nullopt;
  return state_->wait_err;
}

bool StartedProcess::Exited() const {
  if (!state_) return true;
  std::lock_guard<std::mutex> lk(state_->mu);
  return state_->exited;
}

std::optional<int> StartedProcess::ExitCode() const {
  if (!state_) return std::nullopt;
  std::lock_guard<std::mutex> lk(state_->mu);
  if (!state_->exited || !state_->wait_status) return std::nullopt;
  return ExitError(*state_->wait_status).ExitCode();
}

Error StartedProcess::KillAndWait() const {
  if (!state_) return nullptr;
  Error signal_err;
  {
    std::lock_guard<std::mutex> lk(state_->mu);
    if (state_->exited) return state_->wait_err;
    if (::kill(state_->pid, SIGKILL) != 0) signal_err = util::NewSysError("kill", std::to_string(state_->pid), errno);
  }
  Error wait_err = Wait();
  if (signal_err) return errors::Join({signal_err, wait_err});
  return nullptr;
}

// ---------------------------------------------------------------- start

namespace {

// Spawns the child; its process id and, for a detached child, the read end
// of its standard output and error (else -1), or the spawn error. The child
// is started by process::Cmd, which runs none of this process's code in it
// and gives it the limits this process started with (the command line
// lowered its own core file limit).
Result<std::pair<pid_t, int>> Spawn(const std::string& executable, const std::vector<std::string>& arguments,
                                    bool detach) {
  process::Cmd cmd;
  cmd.path = executable;
  cmd.args.reserve(arguments.size() + 1);
  cmd.args.push_back(executable == SelfExecutable() ? SelfExecutableDisplayPath() : executable);
  cmd.args.insert(cmd.args.end(), arguments.begin(), arguments.end());

  // A detached child writes to a pipe of this process, which tells a start
  // that fails why (the child stops writing there once it serves).
  int output[2] = {-1, -1};
  if (detach && ::pipe2(output, O_CLOEXEC) != 0) return util::NewSysError("pipe", "", errno);
  // A full pipe fails the child's writes rather than stopping the child.
  if (output[1] >= 0) ::fcntl(output[1], F_SETFL, ::fcntl(output[1], F_GETFL) | O_NONBLOCK);
  // Standard input and, unless detached, output are the null device; an
  // attached child shares standard error. Nothing else of this process
  // (locks, sockets, log files) reaches the child.
  cmd.stdout_fd = detach ? output[1] : -1;
  cmd.stderr_fd = detach ? output[1] : STDERR_FILENO;
  cmd.setpgid = detach;  // a group of its own, led by the child
  cmd.default_signals = true;
  Error err = cmd.Start();
  if (output[1] >= 0) ::close(output[1]);
  if (err) {
    if (output[0] >= 0) ::close(output[0]);
    return err;
  }
  if (output[0] >= 0) ::fcntl(output[0], F_SETFL, ::fcntl(output[0], F_GETFL) | O_NONBLOCK);
  return std::make_pair(cmd.Pid(), output[0]);
}

}  // namespace

std::string StartOutputOf(const Error& err) {
  std::string out;
  errors::Walk(err, [&](const Error& e) {
    auto s = std::dynamic_pointer_cast<const StartFailure>(e);
    if (s) out = s->Output();
    return s != nullptr;
  });
  return out;
}

Error WithStartOutput(const Error& err, const std::string& output) {
  if (!err) return err;
  // A line repeated (a log that cannot be written, say) is kept once, and
  // only the last lines are kept: the reason comes last.
  constexpr size_t kMaxLines = 20;
  std::vector<std::string> lines;
  std::istringstream in(output);
  std::string line;
  while (std::getline(in, line)) {
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
    if (line.empty() || (!lines.empty() && lines.back() == line)) continue;
    lines.push_back(std::move(line));
  }
  if (lines.empty()) return err;
  std::string kept;
  for (size_t i = lines.size() > kMaxLines ? lines.size() - kMaxLines : 0; i < lines.size(); ++i) {
    if (!kept.empty()) kept += "\n";
    kept += lines[i];
  }
  return std::make_shared<StartFailure>(err, std::move(kept));
}

Result<StartedProcess> Start(const std::string& executable, const std::vector<std::string>& arguments, bool detach,
                             bool attach) {
  auto spawned = Spawn(executable, arguments, detach);
  if (!spawned.ok()) return spawned.error();
  auto state = std::make_shared<StartedProcess::State>(spawned->first, spawned->second);
  std::thread([state] { Watch(state); }).detach();
  StartedProcess process(state);
  if (auto err = CheckIsRunning(process, kLivenessWindow, attach)) return WithStartOutput(err, process.Output());
  return process;
}

Error CheckIsRunning(const StartedProcess& process, std::chrono::milliseconds timeout, bool attach) {
  if (auto ended = process.WaitFor(timeout)) return *ended;
  if (attach) {
    // The process logger is set up here, before the detached watcher can be
    // the first to do it: the logging library's registry is torn down at
    // exit without a lock, and only a set-up made before the thread started
    // is ordered before that.
    logging::ProcessLogger();
    std::thread([process] { LogAttachedProcessExit(process); }).detach();
  }
  return nullptr;
}

void LogAttachedProcessExit(const StartedProcess& process) {
  Error err = process.Wait();
  logging::Fields fields;
  if (process) fields["PID"] = process.PID();
  if (auto code = process.ExitCode()) fields["exit-code"] = *code;
  auto log = logging::ProcessLogger()->WithFields(fields);
  if (err) {
    log.WithError(err).Error("Attached daemon process exited with an error");
  } else {
    log.Info("Attached daemon process exited");
  }
}

// ---------------------------------------------------------------- daemon identity

namespace {

// The target of a /proc link without the " (deleted)" mark of a replaced file.
std::string ProcLink(const std::string& path) {
  char buf[PATH_MAX];
  ssize_t n = ::readlink(path.c_str(), buf, sizeof(buf) - 1);
  if (n <= 0) return "";
  std::string out(buf, static_cast<size_t>(n));
  constexpr std::string_view kDeleted = " (deleted)";
  if (out.size() > kDeleted.size() && out.compare(out.size() - kDeleted.size(), kDeleted.size(), kDeleted) == 0) {
    out.resize(out.size() - kDeleted.size());
  }
  return out;
}

bool HasDaemonStart(const std::string& cmdline) {
  std::vector<std::string> args;
  std::string cur;
  for (char c : cmdline) {
    if (c == '\0') {
      args.push_back(cur);
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  if (!cur.empty()) args.push_back(cur);
  for (size_t i = 1; i + 1 < args.size(); ++i) {
    if (args[i] == "daemon" && args[i + 1] == "start") return true;
  }
  return false;
}

// The real user id from /proc/<pid>/status, or -1.
long RealUid(const std::string& proc) {
  std::ifstream in(proc + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Uid:", 0) == 0) {
      std::istringstream fields(line.substr(4));
      long uid = -1;
      fields >> uid;
      return fields ? uid : -1;
    }
  }
  return -1;
}

}  // namespace

Error DisableCoreDumps() {
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_CORE, &limit) != 0) return util::NewSysError("getrlimit", "RLIMIT_CORE", errno);
  limit.rlim_cur = 0;
  if (::setrlimit(RLIMIT_CORE, &limit) != 0) return util::NewSysError("setrlimit", "RLIMIT_CORE", errno);
  return nullptr;
}

Error CheckIsOwnDaemon(int64_t pid, const std::string& executable) {
  if (pid <= 0 || pid > INT_MAX) return errors::New("invalid process id " + std::to_string(pid));
  if (pid == 1) return errors::New("process 1 is the system's init process");
  if (pid == ::getpid()) return errors::New("process " + std::to_string(pid) + " is this command itself");
  const std::string proc = "/proc/" + std::to_string(pid);
  struct stat proc_st {};
  if (::stat(proc.c_str(), &proc_st) != 0) {
    if (errno == ENOENT) return errors::New("process " + std::to_string(pid) + " is not running");
    return util::NewSysError("stat", proc, errno);
  }
  const long uid = RealUid(proc);
  if (uid < 0) return errors::New("the owner of process " + std::to_string(pid) + " cannot be read");
  if (uid != static_cast<long>(::getuid())) {
    return errors::New("process " + std::to_string(pid) + " belongs to user id " + std::to_string(uid) +
                       ", not to user id " + std::to_string(::getuid()));
  }
  // Same program: the same file (even when it was replaced since), or the
  // same path.
  struct stat own {}, theirs {};
  const bool same_file = ::stat(executable.c_str(), &own) == 0 && ::stat((proc + "/exe").c_str(), &theirs) == 0 &&
                         own.st_dev == theirs.st_dev && own.st_ino == theirs.st_ino;
  if (!same_file) {
    std::string mine = executable == SelfExecutable() ? ProcLink(executable) : executable;
    if (char* real = ::realpath(mine.c_str(), nullptr)) {
      mine = real;
      ::free(real);
    }
    const std::string other = ProcLink(proc + "/exe");
    if (other.empty()) {
      return errors::New("the program of process " + std::to_string(pid) + " cannot be read");
    }
    if (mine.empty() || mine != other) {
      return errors::New("process " + std::to_string(pid) + " runs " + other + ", not " +
                         (mine.empty() ? std::string("this program") : mine));
    }
  }
  // The process may end while its command line is read: that read fails.
  auto cmdline = util::ReadSmallFile(proc + "/cmdline");
  if (!cmdline.ok()) {
    return errors::New("the command line of process " + std::to_string(pid) +
                       " cannot be read: " + errors::TextOf(cmdline.error()));
  }
  if (!HasDaemonStart(*cmdline)) {
    return errors::New("process " + std::to_string(pid) + " is not a daemon (its command line has no \"daemon start\")");
  }
  return nullptr;
}

// True when process `pid` runs, belongs to this user and was started as a
// daemon, by whichever copy of the program: its PID file is not stale even
// where CheckIsOwnDaemon refuses it for running another program file.
bool IsRunningDaemonOfThisUser(int64_t pid) {
  if (pid <= 1 || pid > INT_MAX || pid == ::getpid()) return false;
  const std::string proc = "/proc/" + std::to_string(pid);
  if (RealUid(proc) != static_cast<long>(::getuid())) return false;
  auto cmdline = util::ReadSmallFile(proc + "/cmdline");
  return cmdline.ok() && HasDaemonStart(*cmdline);
}

bool ProgramFileGone(int64_t pid) {
  if (pid <= 0 || pid > INT_MAX) return false;
  const std::string exe = "/proc/" + std::to_string(pid) + "/exe";
  char buf[PATH_MAX];
  const ssize_t n = ::readlink(exe.c_str(), buf, sizeof(buf) - 1);
  if (n <= 0) return false;
  std::string named(buf, static_cast<size_t>(n));
  constexpr std::string_view kDeleted = " (deleted)";
  if (named.size() <= kDeleted.size() ||
      named.compare(named.size() - kDeleted.size(), kDeleted.size(), kDeleted) != 0) {
    return false;
  }
  named.resize(named.size() - kDeleted.size());
  // The name may since hold another file (a new copy installed there).
  struct stat image {}, now {};
  if (::stat(exe.c_str(), &image) != 0) return false;
  return ::stat(named.c_str(), &now) != 0 || now.st_dev != image.st_dev || now.st_ino != image.st_ino;
}

std::vector<std::string> RemovePidFilesOfEndedDaemons(const std::string& dir, const std::string& executable,
                                                      const std::string& keep) {
  std::vector<std::string> removed;
  DIR* listing = ::opendir(dir.c_str());
  if (!listing) return removed;  // no state directory yet: nothing left behind
  std::vector<std::string> names;
  while (struct dirent* e = ::readdir(listing)) {
    if (pidfiles::IsPidFileName(e->d_name) && e->d_name != keep) names.emplace_back(e->d_name);
  }
  const int dfd = ::dirfd(listing);
  const uid_t me = ::geteuid();
  auto log = logging::ProcessLogger();
  for (const auto& name : names) {
    struct stat st {};
    if (::fstatat(dfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISREG(st.st_mode) || st.st_uid != me) continue;
    const std::string path = dir + "/" + name;
    auto pid = pidfiles::GetPid(path);
    if (pid.ok() && *pid == ::getpid()) continue;
    Error ended = pid.ok() ? CheckIsOwnDaemon(*pid, executable) : pid.error();
    if (!ended || (pid.ok() && IsRunningDaemonOfThisUser(*pid))) continue;  // its daemon runs
    if (::unlinkat(dfd, name.c_str(), 0) != 0) {
      if (errno != ENOENT) {
        log->WithError(util::NewSysError("remove", path, errno)).Warn("Failed to remove the PID file of a daemon that no longer runs");
      }
      continue;
    }
    log->WithField("PID file", path).WithError(ended).Info("Removed the PID file of a daemon that no longer runs");
    removed.push_back(name);
  }
  ::closedir(listing);
  return removed;
}

// ---------------------------------------------------------------- Daemon

Result<StartedProcess> Daemon::Start(const std::string& executable, const std::vector<std::string>& arguments,
                                     bool detach, bool attach) const {
  auto process = daemon::Start(executable, arguments, detach, attach);
  if (!process.ok()) return process.error();
  logging::ProcessLogger()->WithField("PID", process->PID()).Debug("Daemon process started");
  return process;
}

Error Daemon::KillPid(int64_t pid) const {
  if (pid <= 0 || pid > INT_MAX) return errors::New("invalid process id " + std::to_string(pid));
  if (::kill(static_cast<pid_t>(pid), SIGKILL) != 0) return util::NewSysError("kill", std::to_string(pid), errno);
  return nullptr;
}

Error Daemon::Kill(const std::string& pid_file) const {
  int64_t pid = 0;
  Error err;
  auto read = pidfiles::GetPid(pid_file);
  if (!read.ok()) {
    err = read.error();
  } else {
    pid = *read;
    err = KillOwnDaemon(pid, pid_file);
  }
  if (!err) {
    if (Error gone = util::RemoveUserFile(pid_file); gone && !util::IsNotExist(gone)) err = gone;
  }
  if (err) {
    logging::ProcessLogger()->WithField("PID file", pid_file).WithError(err).Error("Could not remove PID file");
    return err;
  }
  logging::ProcessLogger()->WithField("PID file", pid_file).WithField("PID", pid).Debug("Killed process");
  return nullptr;
}

Error Daemon::KillOwnDaemon(int64_t pid, const std::string& pid_file) const {
  if (pid <= 0 || pid > INT_MAX) return KillPid(pid);
  // Pin the process first: whatever the checks below see, the signal then
  // reaches this process or, once it has ended, nobody.
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
  if (pidfd < 0 && errno != ENOSYS && errno != ESRCH) return util::NewSysError("pidfd_open", std::to_string(pid), errno);
  Error not_ours = pidfd < 0 && errno == ESRCH ? errors::New("process " + std::to_string(pid) + " is not running")
                                                : CheckIsOwnDaemon(pid, executable_);
  // A daemon of this user whose program file is gone has no copy left that
  // could stop it: it is stopped by whichever copy asks.
  if (not_ours && pidfd >= 0 && IsRunningDaemonOfThisUser(pid) && ProgramFileGone(pid)) not_ours = nullptr;
  if (not_ours) {
    const bool daemon_runs = pidfd >= 0 && IsRunningDaemonOfThisUser(pid);
    if (pidfd >= 0) ::close(pidfd);
    if (daemon_runs) {
      // Another copy of the program started it: its PID file is how that
      // copy finds it, so it stays.
      return errors::Wrap("refusing to kill process " + std::to_string(pid) + " named by PID file \"" + pid_file +
                              "\": it is a daemon that still runs and was not stopped; its PID file was kept (stop "
                              "it with the program that started it)",
                          not_ours);
    }
    Error removed;
    if (Error gone = util::RemoveUserFile(pid_file); gone && !util::IsNotExist(gone)) removed = gone;
    Error refused = errors::Wrap("refusing to kill process " + std::to_string(pid) + " named by PID file \"" + pid_file +
                                     "\"" + (removed ? "" : " (the stale PID file was removed)"),
                                 not_ours);
    return removed ? errors::Join({refused, removed}) : refused;
  }
  if (pidfd < 0) return KillPid(pid);
  Error err;
  if (::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0) != 0) {
    err = util::NewSysError("kill", std::to_string(pid), errno);
  }
  ::close(pidfd);
  return err;
}

}  // namespace lumetra::daemon
