#include "tessan-agent/process/supervision/groupcontroller.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <dirent.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "quarv-engine/terminology/terminology.h"
#include "quarv-engine/util/fd/fd.h"
#include "quarv-engine/util/oserror.h"
#include "quarv-engine/util/scopecleaner.h"
#include "tessan-agent/process/failure.h"
#include "tessan-agent/process/launch.h"
#include "tessan-agent/process/oscommand.h"
#include "tessan-agent/process/pipestock.h"

namespace lumetra::process {
namespace {

constexpr int kForwardedSignals[] = {SIGTERM, SIGINT, SIGHUP, SIGQUIT};

std::string signalName(int sig) {
  std::string s = ::strsignal(sig);
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

struct childWaitStatus {
  int status = 0;
  pid_t pid = 0;
};

struct procEntry {
  pid_t pid = 0;
  pid_t ppid = 0;
  pid_t sid = 0;
  char state = '?';
  std::string name;
};

std::vector<procEntry> readProcesses() {
  std::vector<procEntry> out;
  DIR* d = ::opendir("/proc");
  if (d == nullptr) return out;
  while (struct dirent* e = ::readdir(d)) {
    const char* n = e->d_name;
    if (*n < '1' || *n > '9') continue;
    char path[sizeof "/proc/" + sizeof e->d_name + sizeof "/stat"];
    std::snprintf(path, sizeof path, "/proc/%s/stat", n);
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    char buf[1024];
    ssize_t len = ::read(fd, buf, sizeof buf - 1);
    ::close(fd);
    if (len <= 0) continue;
    buf[len] = '\0';
    // pid (comm) state ppid pgrp session ...; the name may hold anything.
    const char* open = std::strchr(buf, '(');
    const char* close = std::strrchr(buf, ')');
    if (open == nullptr || close == nullptr || close < open) continue;
    procEntry p;
    p.pid = static_cast<pid_t>(std::atoi(buf));
    p.name.assign(open + 1, close);
    int ppid = 0, pgrp = 0, sid = 0;
    if (std::sscanf(close + 1, " %c %d %d %d", &p.state, &ppid, &pgrp, &sid) != 4) continue;
    p.ppid = ppid;
    p.sid = sid;
    out.push_back(std::move(p));
  }
  ::closedir(d);
  return out;
}

// Whether this process has no child left, living or not, read from each of
// its threads' lists of children; false when that cannot be told. Every
// process of the workload's session, and everything the workload left
// behind, descends from this controller (orphans come back to it, as it is
// their subreaper): with no child there is nothing to look for in /proc,
// whose every process would otherwise be read.
bool hasNoChildren() {
  DIR* d = ::opendir("/proc/self/task");
  if (d == nullptr) return false;
  bool none = true;
  while (struct dirent* e = ::readdir(d)) {
    if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
    char path[sizeof "/proc/self/task/" + sizeof e->d_name + sizeof "/children"];
    std::snprintf(path, sizeof path, "/proc/self/task/%s/children", e->d_name);
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    char c;
    // A thread that ended meanwhile, or a kernel without the lists: the
    // full look decides.
    ssize_t n = fd < 0 ? -1 : ::read(fd, &c, 1);
    if (fd >= 0) ::close(fd);
    if (n != 0) {
      none = false;
      break;
    }
  }
  ::closedir(d);
  return none;
}

// The live processes of the workload that a signal to its process group
// does not reach: every descendant of this controller (orphans stay below
// it, as it is their subreaper), whichever group or session they moved to,
// and, while the session's leader is held unreaped (`sessionHeld`), so that
// its number names no other session, the members of the session `sid`.
std::vector<procEntry> processesOutsideTheGroup(pid_t sid, bool sessionHeld) {
  auto all = readProcesses();
  std::set<pid_t> tree = {::getpid()};
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& p : all) {
      if (tree.count(p.ppid) && tree.insert(p.pid).second) grew = true;
    }
  }
  std::vector<procEntry> out;
  for (auto& p : all) {
    if (p.pid == ::getpid() || p.state == 'Z' || p.state == 'X') continue;
    if (tree.count(p.pid) || (sessionHeld && p.sid == sid)) out.push_back(std::move(p));
  }
  return out;
}

#ifndef PIDFD_SIGNAL_PROCESS_GROUP
#define PIDFD_SIGNAL_PROCESS_GROUP (1U << 2)
#endif

int PidfdSend(int pidfd, int sig, unsigned flags) {
  return ::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, flags) == 0 ? 0 : errno;
}

class linuxGroupController final : public GroupController {
 public:
  linuxGroupController(GroupControllerConfig cfg, std::shared_ptr<cgroupManagerFactory> factory,
                       std::shared_ptr<logging::Logger> log)
      : cfg(cfg), cgMgrFactory(std::move(factory)), log_(std::move(log)) {}
  ~linuxGroupController() override { Close(); }

  Error Init() override;
  Error SpawnProcess(const std::vector<std::string>& args) override;
  Error WaitForChildProcess() override;
  void WaitUntilEOF() override;
  void Shutdown() override;
  void Close() override;

 private:
  // Starts the dispatcher, the reaper and the forwarder. They start after
  // the child's pid is reported, so that the report does not wait for them:
  // the signals they handle stay blocked and pending meanwhile.
  void startThreads();
  void dispatch();
  void reap();
  void forward();
  bool waitGroupGone(pid_t pgid);
  // Sends `sig` to the workload's process group `pgid` through the pidfd
  // that holds the workload: by the kernel's reading of that pidfd's group,
  // which never names another group however the number is reused, or where
  // the kernel cannot do that, to `pgid` only while the workload is not yet
  // reaped. Without pidfds, to `pgid`. 0, ESRCH when there is no such group,
  // or the errno.
  int signalWorkerGroup(pid_t pgid, int sig);
  // Whether the workload is held and not yet reaped.
  bool workerHeld();
  void writeChildPid(pid_t pid);
  void destroyCgroup();
  // Writes the warning that no cgroup is used, once, if Init found none.
  void warnOfMissingCgroup();
  // Without a cgroup: kills what the workload left outside its process
  // group, and reports what could not be ended.
  void killOutsideTheGroup(pid_t sid);

  GroupControllerConfig cfg;
  std::atomic<int64_t> workerPGID{0};
  std::atomic<bool> shutdownCalled{false};
  // Init found no cgroup hierarchy; the warning waits until the child's pid
  // is on its way, which the start waits for and the warning need not.
  std::atomic<bool> cgroupWarningDue_{false};
  std::once_flag closeOnce;
  std::unique_ptr<cgroupManager> cgMgr;
  std::shared_ptr<cgroupManagerFactory> cgMgrFactory;
  std::unique_ptr<Cmd> childCmd;
  // The workload, held from its start (before any reap can take it); set
  // before the threads start and kept until the controller ends.
  util::UniqueFd workerPidfd_;
  std::shared_ptr<logging::Logger> log_;

  // Signal delivery: the five signals are blocked and read from a signalfd by
  // the dispatcher, which hands them to the reaper, the forwarder and a
  // subscribed waiter. Everything below is guarded by mu_.
  int sigFd_ = -1;
  int wake_[2] = {-1, -1};
  bool initialised_ = false;
  bool threadsStarted_ = false;
  std::mutex mu_;
  std::condition_variable cv_;
  bool reapPending_ = false;   // reapCh
  bool reapClosed_ = false;
  std::deque<int> fwSig_;      // fwSigCh, capacity 4
  bool fwClosed_ = false;
  std::optional<childWaitStatus> status_;  // childWaitStatus, capacity 1
  bool statusOpen_ = false;
  bool waiterSubscribed_ = false;
  std::optional<int> waiterSig_;  // the waiter's signal channel, capacity 1
  bool eof_ = false;
  std::thread dispatcher_, reaper_, forwarder_, drainer_;
};

Error linuxGroupController::Init() {
  if (::prctl(PR_SET_PDEATHSIG, SIGHUP) != 0) return errors::Wrap("set pdeathsig", util::NewSysError("prctl", "", errno));
  if (::getppid() == 1) return errors::New("orphaned at start (ppid=1). aborting");
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
    return errors::Wrap("set child subreaper", util::NewSysError("prctl", "", errno));
  }

  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGCHLD);
  for (int s : kForwardedSignals) sigaddset(&set, s);
  if (int rc = ::pthread_sigmask(SIG_BLOCK, &set, nullptr); rc != 0) {
    return errors::Wrap("block signals", util::NewSysError("sigprocmask", "", rc));
  }
  sigFd_ = ::signalfd(-1, &set, SFD_CLOEXEC);
  if (sigFd_ < 0) return errors::Wrap("subscribe signals", util::NewSysError("signalfd", "", errno));
  if (int e = TakePipe(wake_); e != 0) return errors::Wrap("subscribe signals", util::NewSysError("pipe", "", e));
  {
    std::lock_guard<std::mutex> lock(mu_);
    statusOpen_ = true;
    initialised_ = true;
  }
  auto mgr = cgMgrFactory->newCgroupManager();
  if (mgr->Mounted()) {
    std::string name = fmt::format("{}-gc-{}", terminology::GetAgentBinaryName(), ::getpid());
    if (Error err = mgr->Create(name)) {
      log_->WithError(err).Warn("failed to create cgroup; continuing without cgroup");
    } else {
      cgMgr = std::move(mgr);
    }
  } else {
    cgroupWarningDue_ = true;
  }
  return nullptr;
}

void linuxGroupController::warnOfMissingCgroup() {
  if (cgroupWarningDue_.exchange(false)) log_->Warn("cgroup manager not initialized");
}

void linuxGroupController::startThreads() {
  if (threadsStarted_ || !initialised_) return;
  threadsStarted_ = true;
  reaper_ = std::thread([this] { reap(); });
  forwarder_ = std::thread([this] { forward(); });
  dispatcher_ = std::thread([this] { dispatch(); });
  // A SIGCHLD may have arrived before the threads ran, or before the
  // signals were blocked.
  {
    std::lock_guard<std::mutex> lock(mu_);
    reapPending_ = true;
  }
  cv_.notify_all();
}

void linuxGroupController::dispatch() {
  for (;;) {
    pollfd fds[2] = {{sigFd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    const int n = util::RetryOnEINTR([&] { return ::poll(fds, 2, -1); });
    if (n < 0) return;
    if (fds[1].revents != 0) return;
    if ((fds[0].revents & POLLIN) == 0) continue;
    signalfd_siginfo info{};
    if (::read(sigFd_, &info, sizeof info) != static_cast<ssize_t>(sizeof info)) continue;
    int sig = static_cast<int>(info.ssi_signo);
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (sig == SIGCHLD) {
        reapPending_ = true;
      } else {
        // Like a signal channel: a full channel drops the signal.
        if (fwSig_.size() < 4) fwSig_.push_back(sig);
        // Kept for the waiter even when it has not started waiting yet: a
        // signal that arrives between the spawn and the wait still ends it.
        if (!waiterSig_) waiterSig_ = sig;
      }
    }
    cv_.notify_all();
  }
}

void linuxGroupController::reap() {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    cv_.wait(lock, [this] { return reapPending_ || reapClosed_; });
    if (reapClosed_) break;
    reapPending_ = false;
    lock.unlock();
    for (;;) {
      int status = 0;
      const pid_t pid = util::RetryOnEINTR([&] { return ::wait4(-1, &status, WNOHANG, nullptr); });
      if (pid > 0) {
        if (cfg.SendChildWaitStatus) {
          std::unique_lock<std::mutex> l2(mu_);
          cv_.wait(l2, [this] { return !status_ || reapClosed_; });
          if (reapClosed_) break;
          status_ = childWaitStatus{status, pid};
          l2.unlock();
          cv_.notify_all();
        }
        continue;
      }
      if (pid < 0 && errno != ECHILD) {
        log_->WithError(util::NewSysError("wait4", "", errno)).Warn("wait4 failed while reaping child");
      }
      break;
    }
    lock.lock();
  }
  statusOpen_ = false;
  cv_.notify_all();
}

void linuxGroupController::forward() {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    cv_.wait(lock, [this] { return !fwSig_.empty() || fwClosed_; });
    if (fwClosed_) return;
    int sig = fwSig_.front();
    fwSig_.pop_front();
    lock.unlock();
    pid_t pgid = static_cast<pid_t>(workerPGID.load());
    if (pgid > 0) {
      if (int e = signalWorkerGroup(pgid, sig); e != 0 && e != ESRCH) {
        log_->WithError(util::NewSysError("kill", "", e))
            .WithField("pgid", pgid)
            .Warn("failed to forward signal to worker process group");
      } else {
        log_->WithField("sig", signalName(sig)).WithField("pgid", pgid).Info("forwarded signal to worker process group");
      }
    }
    lock.lock();
  }
}

Error linuxGroupController::SpawnProcess(const std::vector<std::string>& args) {
  // On every way out, so that a started child's pid report and signal
  // threads do not wait for it.
  util::ScopeCleaner warnCgroup([this] { warnOfMissingCgroup(); });
  if (args.empty()) return errors::New("no command provided");
  auto cmd = std::make_unique<Cmd>();
  cmd->args = args;
  cmd->path = args[0];
  if (args[0].find('/') == std::string::npos) {
    auto found = lookPathInEnvironment(args[0], ProcessEnviron());
    if (!found.ok()) return errors::Wrap("start process", found.error());
    cmd->path = *found;
  }
  // Wait-for-child mode hands the controller's own standard input on, so
  // that input written to a supervised process reaches it.
  cmd->stdin_fd = cfg.SendChildWaitStatus ? 0 : -1;
  cmd->stdout_fd = 1;
  cmd->stderr_fd = 2;
  cmd->setsid = true;
  cmd->pdeathsig = SIGHUP;

  int cgFd = -1;
  if (cgMgr) {
    cgFd = ::open(cgMgr->Path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (cgFd < 0) {
      log_->WithError(util::NewSysError("open", cgMgr->Path(), errno))
          .Warn("failed to open cgroup FD; will fall back to migrate-after-start");
    }
    cmd->cgroup_fd = cgFd;
  }
  if (cfg.ChildPidFd > 0) {
    // FD_CLOEXEC is the only descriptor flag: it is set without reading the others.
    if (::fcntl(cfg.ChildPidFd, F_SETFD, FD_CLOEXEC) != 0) {
      log_->WithError(util::NewSysError("fcntl", "", errno)).Warn("failed to set FD_CLOEXEC on child pid pipe");
    }
  }
  if (Error err = cmd->Start()) {
    if (cgFd >= 0) ::close(cgFd);
    return errors::Wrap("start process", err);
  }
  pid_t pid = cmd->Pid();
  // Nothing reaps before the threads start: the number is still this child's.
  workerPidfd_.reset(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (!workerPidfd_ && errno != ENOSYS) {
    log_->WithError(util::NewSysError("pidfd_open", "", errno)).Warn("failed to hold the worker process");
  }
  childCmd = std::move(cmd);
  workerPGID.store(pid);
  if (cfg.ChildPidFd > 0) writeChildPid(pid);
  if (cgMgr && cgFd < 0) {
    if (Error err = cgMgr->Migrate(pid)) {
      log_->WithError(err).Warn("failed to migrate worker process group into cgroup; continuing without cgroup");
    } else {
      log_->WithField("pgid", pid).WithField("path", cgMgr->Path()).Info("migrated worker process group into cgroup (fallback)");
    }
  }
  if (cgFd >= 0) ::close(cgFd);
  startThreads();
  return nullptr;
}

void linuxGroupController::writeChildPid(pid_t pid) {
  int fd = cfg.ChildPidFd;
  Error err;
  if (::fcntl(fd, F_GETFD) < 0) {
    err = errors::New(fmt::format("failed to create new file with fd {}", fd));
  } else {
    std::string text = fmt::format("{}\n", pid);
    const ssize_t n = util::RetryOnEINTR([&] { return ::write(fd, text.data(), text.size()); });
    if (n != static_cast<ssize_t>(text.size())) {
      err = errors::Wrap(fmt::format("failed to write pid {}", pid), util::NewSysError("write", "", n < 0 ? errno : EIO));
    }
    ::close(fd);
  }
  // Told once the pid is on its way: the start waits for the pid only.
  log_->Infof("writing child pid {} to fd {}", pid, fd);
  if (err) log_->WithError(err).Warn("failed to write child pid to pipe");
}

Error linuxGroupController::WaitForChildProcess() {
  if (!childCmd) return errors::New("no child process to wait on");
  startThreads();
  pid_t child = childCmd->Pid();
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!initialised_) return errors::New("wait result channel not initialised");
    waiterSubscribed_ = true;
  }
  log_->Infof("waiting for child process {}", child);

  Error result;
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    cv_.wait(lock, [this] { return waiterSig_ || status_ || !statusOpen_; });
    if (waiterSig_) {
      int sig = *waiterSig_;
      waiterSig_.reset();
      lock.unlock();
      log_->WithField("sig", signalName(sig)).Info("signal received while waiting for child; initiating shutdown");
      Shutdown();
      lock.lock();
      continue;
    }
    if (status_) {
      childWaitStatus st = *status_;
      status_.reset();
      cv_.notify_all();
      if (st.pid != child) continue;
      lock.unlock();
      if (WIFEXITED(st.status)) {
        int code = WEXITSTATUS(st.status);
        if (code == 0) {
          log_->Infof("child process {} exited normally", child);
        } else {
          log_->Infof("child process {} exited with code {}", child, code);
          result = std::make_shared<ChildProcessExitError>(child, code);
        }
      } else if (WIFSIGNALED(st.status)) {
        int code = 128 + WTERMSIG(st.status);
        log_->WithField("sig", signalName(WTERMSIG(st.status))).Infof("child process {} exited with code {}", child, code);
        result = std::make_shared<ChildProcessExitError>(child, code);
      } else {
        result = errors::New(fmt::format("child process {} exited with unknown status", child));
      }
      lock.lock();
      break;
    }
    result = errors::New(fmt::format("wait status channel closed before child {} exited", child));
    break;
  }
  waiterSubscribed_ = false;
  lock.unlock();
  // Statuses of descendants that end later are taken and dropped, so that the
  // reaper never blocks.
  if (!drainer_.joinable()) {
    drainer_ = std::thread([this] {
      std::unique_lock<std::mutex> l(mu_);
      for (;;) {
        cv_.wait(l, [this] { return status_ || !statusOpen_; });
        if (status_) {
          status_.reset();
          cv_.notify_all();
          continue;
        }
        return;
      }
    });
  }
  Shutdown();
  return result;
}

void linuxGroupController::WaitUntilEOF() {
  startThreads();
  {
    std::lock_guard<std::mutex> lock(mu_);
    waiterSubscribed_ = true;
  }
  // Blocks in read(2) until end of input; abandoned when the process ends.
  // It may outlive this controller (a signal ended the wait, and the input
  // ends later): it holds the logger itself, and reaches the controller only
  // under the watch's lock while the controller has not let go of it.
  struct stdinWatch {
    std::mutex mu;
    linuxGroupController* owner = nullptr;
  };
  auto watch = std::make_shared<stdinWatch>();
  watch->owner = this;
  std::thread([watch, log = log_] {
    char c;
    for (;;) {
      const ssize_t n = util::RetryOnEINTR([&] { return ::read(0, &c, 1); });
      if (n > 0) continue;
      if (n == 0) {
        log->Info("stdin closed; initiating shutdown");
      } else {
        log->WithError(util::NewSysError("read", "stdin", errno)).Warn("stdin read error");
      }
      break;
    }
    std::lock_guard<std::mutex> held(watch->mu);
    if (!watch->owner) return;
    // Notified under the lock: the waiter cannot return, and end the
    // controller, before the notification is done with it.
    std::lock_guard<std::mutex> lock(watch->owner->mu_);
    watch->owner->eof_ = true;
    watch->owner->cv_.notify_all();
  }).detach();
  {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [this] { return eof_ || waiterSig_; });
  }
  {
    std::lock_guard<std::mutex> held(watch->mu);
    watch->owner = nullptr;
  }
  Shutdown();
  std::lock_guard<std::mutex> lock(mu_);
  waiterSubscribed_ = false;
  waiterSig_.reset();
}

bool linuxGroupController::waitGroupGone(pid_t pgid) {
  const auto deadline = std::chrono::steady_clock::now() + cfg.GraceTimeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (signalWorkerGroup(pgid, 0) == ESRCH) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

int linuxGroupController::signalWorkerGroup(pid_t pgid, int sig) {
  if (!workerPidfd_) return ::kill(-pgid, sig) == 0 ? 0 : errno;
  const int e = PidfdSend(workerPidfd_.get(), sig, PIDFD_SIGNAL_PROCESS_GROUP);
  if (e != EINVAL) return e;
  if (!workerHeld()) return ESRCH;
  return ::kill(-pgid, sig) == 0 ? 0 : errno;
}

bool linuxGroupController::workerHeld() { return workerPidfd_ && PidfdSend(workerPidfd_.get(), 0, 0) == 0; }

void linuxGroupController::destroyCgroup() {
  if (!cgMgr) return;
  if (Error err = cgMgr->Destroy()) log_->WithError(err).Warn("failed to destroy cgroup");
}

void linuxGroupController::Shutdown() {
  if (shutdownCalled.exchange(true)) return;
  pid_t pgid = static_cast<pid_t>(workerPGID.load());
  if (pgid <= 0) {
    log_->Warn("shutdown requested but workerPGID was not set; nothing to do");
    destroyCgroup();
    return;
  }
  if (int e = signalWorkerGroup(pgid, SIGTERM); e != 0 && e != ESRCH) {
    log_->WithError(util::NewSysError("kill", "", e)).WithField("pgid", pgid).Warn("failed to send SIGTERM to worker group");
  } else {
    log_->WithField("pgid", pgid).Info("sent SIGTERM to worker process group");
  }
  if (!waitGroupGone(pgid)) {
    bool gone = false;
    if (cgMgr) {
      if (Error err = cgMgr->Kill()) log_->WithError(err).Warn("cgroup.kill failed");
      gone = waitGroupGone(pgid);
    }
    if (int e = gone ? 0 : signalWorkerGroup(pgid, SIGKILL); e != 0 && e != ESRCH) {
      log_->WithError(util::NewSysError("kill", "", e)).WithField("pgid", pgid).Warn("failed to send SIGKILL to worker group");
    }
  }
  // The cgroup's destruction ends what left the group; without one, the
  // workload's session and the controller's descendants are ended here.
  if (!cgMgr) killOutsideTheGroup(pgid);
  destroyCgroup();
}

void linuxGroupController::killOutsideTheGroup(pid_t sid) {
  if (hasNoChildren()) return;
  const bool sessionHeld = workerHeld();
  auto left = processesOutsideTheGroup(sid, sessionHeld);
  if (left.empty()) return;
  std::vector<pid_t> pids;
  for (const auto& p : left) pids.push_back(p.pid);
  log_->WithField("pids", fmt::format("{}", fmt::join(pids, ","))).Info("killing processes outside the worker process group");
  const auto deadline = std::chrono::steady_clock::now() + cfg.GraceTimeout;
  // The last refusal of each process that is still there.
  std::map<pid_t, int> refused;
  for (;;) {
    for (const auto& p : left) {
      if (::kill(p.pid, SIGKILL) != 0 && errno != ESRCH) refused[p.pid] = errno;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    left = processesOutsideTheGroup(sid, sessionHeld);
    if (left.empty() || std::chrono::steady_clock::now() >= deadline) break;
  }
  if (left.empty()) return;
  std::vector<std::string> names;
  int code = 0;  // none: SIGKILL was sent and the process is still there
  for (const auto& p : left) {
    auto it = refused.find(p.pid);
    if (it != refused.end()) code = it->second;
    names.push_back(fmt::format("{} ({})", p.pid, p.name));
  }
  // The agent reports these two fields as the process's clean-up failure.
  log_->WithField("cleanup_failure", fmt::format("processes outside the worker process group still running: {}",
                                                 fmt::join(names, ", ")))
      .WithField("cleanup_errno", code)
      .Warn("processes outside the worker process group could not be ended");
}

void linuxGroupController::Close() {
  // A controller closed without a start still tells that it had no cgroup.
  warnOfMissingCgroup();
  std::call_once(closeOnce, [this] {
    if (wake_[1] >= 0) {
      ssize_t ignored = ::write(wake_[1], "x", 1);
      (void)ignored;
    }
    if (dispatcher_.joinable()) dispatcher_.join();
    {
      std::lock_guard<std::mutex> lock(mu_);
      reapClosed_ = true;
      fwClosed_ = true;
    }
    cv_.notify_all();
    if (reaper_.joinable()) reaper_.join();
    if (forwarder_.joinable()) forwarder_.join();
    if (drainer_.joinable()) drainer_.join();
    for (int* fd : {&sigFd_, &wake_[0], &wake_[1]}) {
      if (*fd >= 0) ::close(*fd);
      *fd = -1;
    }
    if (initialised_) {
      sigset_t set;
      sigemptyset(&set);
      sigaddset(&set, SIGCHLD);
      for (int s : kForwardedSignals) {
        sigaddset(&set, s);
        ::signal(s, SIG_DFL);
      }
      ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    }
  });
}

}  // namespace

std::unique_ptr<GroupController> NewGroupController(GroupControllerConfig cfg,
                                                    std::shared_ptr<cgroupManagerFactory> factory,
                                                    std::shared_ptr<logging::Logger> log) {
  if (!factory) factory = std::make_shared<defaultCgroupManagerFactory>();
  if (!log) log = logging::ProcessLogger();
  return std::make_unique<linuxGroupController>(cfg, std::move(factory), std::move(log));
}

}  // namespace lumetra::process
