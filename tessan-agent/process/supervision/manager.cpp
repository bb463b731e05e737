#include "tessan-agent/process/supervision/manager.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <deque>
#include <filesystem>

#include <fmt/format.h>

#include "quarv-engine/logging/logger.h"
#include "quarv-engine/terminology/terminology.h"
#include "quarv-engine/util/fd/fd.h"
#include "quarv-engine/util/oserror.h"
#include "quarv-engine/util/procstat/procstat.h"
#include "quarv-engine/util/scopecleaner.h"
#include "tessan-agent/process/failure.h"
#include "tessan-agent/process/supervision/controllerlog.h"
#include "tessan-agent/process/supervision/controllerserver.h"
#include "tessan-agent/process/pipestock.h"

namespace lumetra::process {
namespace {

// Effectively no limit: output is awaited until it ends.
constexpr std::chrono::hours kNoGrace{24 * 365};

struct procState {
  std::unique_ptr<launchCommand> cmd;
  std::unique_ptr<controllerLogPipe> logPipe;
  // Under a group controller, which reaps the workload itself: the workload
  // held by a pidfd from its start, so that its number, once the controller
  // has reaped it, names nobody else for us. Invalid when it could not be
  // held (already gone); `pidfdMissing` when the kernel has no pidfds.
  bool underController = false;
  util::UniqueFd leader;
  bool pidfdMissing = false;
  std::mutex mu;
  std::condition_variable cv;
  bool exited = false;
  int exitCode = -1;
  Error cleanupErr;

  void raise(int code, Error cleanup) {
    {
      std::lock_guard<std::mutex> lock(mu);
      exitCode = code;
      cleanupErr = std::move(cleanup);
      exited = true;
    }
    cv.notify_all();
  }
};

#ifndef PIDFD_SIGNAL_PROCESS_GROUP
#define PIDFD_SIGNAL_PROCESS_GROUP (1U << 2)
#endif

int PidfdSend(int pidfd, int sig, unsigned flags) {
  return ::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, flags) == 0 ? 0 : errno;
}

// The parent's pid in /proc/<pid>/stat; -1 when it cannot be read.
pid_t ParentOf(pid_t pid) {
  const auto stat = util::ReadProcStat(pid);
  return stat ? stat->parent : -1;
}

// A pidfd of the workload `pid` that the controller `controller` reported:
// the process of that number is held only when it is the controller's child
// (and is still there once that was read, so that what was read was about
// it). Invalid when the workload is already gone; ENOSYS in `*err` when the
// kernel has no pidfds.
util::UniqueFd HoldWorkload(pid_t pid, pid_t controller, int* err) {
  *err = 0;
  util::UniqueFd fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (!fd) {
    *err = errno;
    return fd;
  }
  if (ParentOf(pid) != controller || PidfdSend(fd.get(), 0, 0) != 0) return util::UniqueFd();
  return fd;
}

// Sends `sig` to the group led by the process held on `pidfd`: by the
// kernel's own reading of the pidfd's group where it has one, which never
// names another group however the number is reused; otherwise to the group
// `pgid` while the held process has not been reaped.
int SignalHeldGroup(int pidfd, pid_t pgid, int sig) {
  const int e = PidfdSend(pidfd, sig, PIDFD_SIGNAL_PROCESS_GROUP);
  if (e != EINVAL) return e;
  if (int alive = PidfdSend(pidfd, 0, 0); alive != 0) return alive;
  return ::kill(-pgid, sig) == 0 ? 0 : errno;
}

// Tells a waiting thread made ahead of time whether it has a process to wait
// for.
class waiterGate {
 public:
  void open(bool go) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (decided_) return;
      decided_ = true;
      go_ = go;
    }
    cv_.notify_one();
  }
  bool await() {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [this] { return decided_; });
    return go_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool decided_ = false;
  bool go_ = false;
};

struct managedProcess {
  std::shared_ptr<streamHandle> stdout_;
  std::shared_ptr<streamHandle> stderr_;
  std::shared_ptr<redirectHandle> stdin_;
  std::shared_ptr<procState> state;
};

int exitCodeOf(const Cmd& cmd) {
  const auto& st = cmd.State();
  if (!st || !st->exited) return -1;
  return st->exit_code;
}

Error joinedCleanup(const Error& cleanup) { return cleanup ? errors::Join({cleanup}) : nullptr; }

std::string selfExecutable() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : p.string();
}

// The program that runs as the group controller: the controller program
// that ships beside this executable when it is there and executable (it
// starts in a fraction of the agent's time), else this executable itself.
// Empty when this executable cannot be found.
std::string controllerExecutable() {
  std::string self = selfExecutable();
  if (self.empty()) return self;
  std::string dir = std::filesystem::path(self).parent_path().string();
  std::string helper = dir + "/" + terminology::GetAgentBinaryName() + kControllerProgramSuffix;
  return ::access(helper.c_str(), X_OK) == 0 ? helper : self;
}

void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

logging::Fields launchCommandFields(const LaunchCommand& lc) {
  logging::Fields f;
  f["argumentCount"] = lc.Command.empty() ? 0 : static_cast<int>(lc.Command.size()) - 1;
  f["environmentCount"] = static_cast<int>(lc.Environment.size());
  f["hasWorkingDirectory"] = !lc.WorkingDirectory.empty();
  if (!lc.Command.empty()) f["executable"] = lc.Command[0];
  return f;
}

// The platform-independent core, shared with the tasks that wait for
// processes.
class processCommon : public std::enable_shared_from_this<processCommon> {
 public:
  explicit processCommon(ProcessManagerOptions options) : options_(std::move(options)) {
    if (usesServer()) {
      std::string program =
          options_.ControllerExecutable.empty() ? controllerExecutable() : options_.ControllerExecutable;
      server_ = std::make_unique<controllerServer>(program);
      serverProgram_ = program;
      // Started at once and off the caller's path: the first start then
      // finds it running (or waits only for the rest of its start).
      spawnQueue_.push_back([this] { (void)server_->ensureRunning(); });
    }
    // The pipes of the first start, made off its path.
    spawnQueue_.push_back([] { RefillStartStock(); });
    spawner_ = std::thread([this] { spawnLoop(); });
  }
  ~processCommon() {
    bool onSpawnerThread = spawner_.get_id() == std::this_thread::get_id();
    {
      std::lock_guard<std::mutex> lock(spawnMu_);
      // The server goes from the thread that started it, after every start
      // queued before.
      if (server_ && !onSpawnerThread) spawnQueue_.push_back([this] { server_->stop(); });
      spawnStop_ = true;
    }
    spawnCv_.notify_all();
    if (spawner_.joinable()) {
      if (onSpawnerThread) {
        if (server_) server_->stop();
        spawner_.detach();
      } else {
        spawner_.join();
      }
    }
    DrainStartStock();
  }

  Result<int> StartProcessCommon(ProcessManager& pm, StartProcess* req);
  void AnticipateStart() {
    if (server_) server_->prime();
  }
  std::pair<std::optional<CommandResult>, Error> ExecCommandCommon(ProcessManager& pm, const lumetra::Context& ctx,
                                                                   const LaunchCommand* lc);
  std::pair<int, Error> WaitProcess(const lumetra::Context& ctx, int pid);
  Error Stream(int pid, bool stdout_stream, StreamChunkSender& sender);
  Error WriteToStdin(int pid, std::string_view data);
  void ReleaseProcessHandles(const std::vector<int>& pids);
  Error Shutdown(ProcessManager& pm, bool force);
  // Sends `sig` to the process group `pid` when it is a group this manager
  // started and keeps, and only while the process it started has not been
  // reaped: after that the number may belong to anyone. 0, ESRCH (not kept
  // or reaped) or kill()'s errno.
  int SignalGroup(int pid, int sig) {
    auto entry = find(pid);
    if (!entry || !entry->state || !entry->state->cmd) return ESRCH;
    procState& st = *entry->state;
    // Without a controller the started process is the command, which this
    // manager reaps: until then its number names its group.
    if (!st.underController || st.pidfdMissing) return st.cmd->command->SignalUnlessReaped(-pid, sig);
    if (!st.leader) return ESRCH;
    return st.cmd->command->UnlessReaped([&] { return SignalHeldGroup(st.leader.get(), pid, sig); });
  }
  const std::shared_ptr<logging::Logger>& log() const { return options_.Logger; }

 private:
  // Every process is started from this one thread, which lives as long as
  // the manager: a parent-death signal set in a started controller then
  // means that the agent is gone, not that some request's thread ended.
  Error onSpawner(const std::function<Error()>& fn);
  bool usesServer() const;
  void spawnLoop();
  Error countStart();
  void uncount();
  void applyInFlightShutdown(ProcessManager& pm, int pid);
  std::optional<managedProcess> find(int pid);

  ProcessManagerOptions options_;
  std::mutex regMu_;
  std::map<int, managedProcess> managedProcesses_;
  std::mutex shutdownMu_;
  int state_ = 0;  // 0 running, 1 graceful shutdown, 2 forced shutdown
  int running_ = 0;
  std::condition_variable runningCv_;

  // The controller server, when the controller is the controller program;
  // started, restarted and stopped on the spawner thread.
  std::unique_ptr<controllerServer> server_;
  std::string serverProgram_;

  std::thread spawner_;
  std::mutex spawnMu_;
  std::condition_variable spawnCv_;
  std::deque<std::function<void()>> spawnQueue_;
  bool spawnStop_ = false;
};

bool processCommon::usesServer() const {
  if (!options_.PreparedControllers) return false;
  std::string program = options_.ControllerExecutable.empty() ? controllerExecutable() : options_.ControllerExecutable;
  if (program.empty()) return false;
  // The controller program, or the agent's program, which serves as well: an
  // agent without its controller program would otherwise load all of itself
  // again for every start.
  const std::string name = std::filesystem::path(program).filename().string();
  const std::string agent = terminology::GetAgentBinaryName();
  return name == agent + kControllerProgramSuffix || name == agent;
}

void processCommon::spawnLoop() {
  std::unique_lock<std::mutex> lock(spawnMu_);
  for (;;) {
    spawnCv_.wait(lock, [this] { return spawnStop_ || !spawnQueue_.empty(); });
    if (spawnQueue_.empty()) return;
    auto task = std::move(spawnQueue_.front());
    spawnQueue_.pop_front();
    lock.unlock();
    task();
    lock.lock();
  }
}

Error processCommon::onSpawner(const std::function<Error()>& fn) {
  // What the spawner logs comes after the lines this thread holds back.
  logging::EmitHeldEntries();
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  Error result;
  {
    std::lock_guard<std::mutex> lock(spawnMu_);
    spawnQueue_.push_back([&] {
      Error err = fn();
      std::lock_guard<std::mutex> l(mu);
      result = err;
      done = true;
      cv.notify_all();
    });
  }
  spawnCv_.notify_all();
  std::unique_lock<std::mutex> lock(mu);
  cv.wait(lock, [&] { return done; });
  return result;
}

Error processCommon::countStart() {
  std::lock_guard<std::mutex> lock(shutdownMu_);
  if (state_ != 0) return errors::New("cannot start new process while server is shutting down");
  ++running_;
  return nullptr;
}

void processCommon::uncount() {
  std::lock_guard<std::mutex> lock(shutdownMu_);
  --running_;
  runningCv_.notify_all();
}

void processCommon::applyInFlightShutdown(ProcessManager& pm, int pid) {
  int state;
  {
    std::lock_guard<std::mutex> lock(shutdownMu_);
    state = state_;
  }
  if (state == 1) (void)pm.InterruptProcess(pid);
  if (state == 2) (void)pm.KillProcess(pid);
}

std::optional<managedProcess> processCommon::find(int pid) {
  std::lock_guard<std::mutex> lock(regMu_);
  auto it = managedProcesses_.find(pid);
  if (it == managedProcesses_.end()) return std::nullopt;
  return it->second;
}

Result<int> processCommon::StartProcessCommon(ProcessManager& pm, StartProcess* req) {
  if (!req) return ErrMissingLaunchCommand();
  LaunchCommand& lc = req->LaunchCommand;
  if (Error err = ValidateLaunchCommand(lc)) return err;
  if (Error err = CheckWorkingDirectory(lc.WorkingDirectory)) {
    // The text names the directory as a failed start of ExecCommand does;
    // the reason word still travels with the launch failure.
    auto setup = errors::As<LaunchSetupError>(err);
    if (setup && setup->Detail) return errors::WithCauses("error running command: " + setup->Detail->Text(), {err});
    return err;
  }

  auto usesFile = [](const StreamRedirect& r) { return r.Mode == RedirectMode::FILE || r.Mode == RedirectMode::BOTH; };
  for (auto [redirect, name] : {std::pair{&req->Stdout, "stdout"}, std::pair{&req->Stderr, "stderr"}}) {
    if (!usesFile(*redirect)) continue;
    std::string cleaned = std::filesystem::path(redirect->FilePath).lexically_normal().string();
    while (cleaned.size() > 1 && cleaned.back() == '/') cleaned.pop_back();
    if (cleaned.empty()) cleaned = ".";
    redirect->FilePath = cleaned;
    if (Error err = validateFilePath(cleaned)) return errors::Wrap(fmt::format("invalid {} file path", name), err);
  }
  if (usesFile(req->Stdout) && usesFile(req->Stderr) && req->Stdout.FilePath == req->Stderr.FilePath) {
    return errors::New("stdout and stderr file paths must be different: " + req->Stdout.FilePath);
  }

  int pidPipe[2] = {-1, -1};
  std::unique_ptr<controllerLogPipe> logPipe;
  struct PidPipeCloser {
    int* fds;
    ~PidPipeCloser() {
      closeFd(fds[0]);
      closeFd(fds[1]);
    }
  } pidPipeCloser{pidPipe};
  if (req->UseGroupController) {
    // The workload's executable is found here, as a direct start would find
    // it, so that a missing or forbidden program fails with its own reason
    // rather than as a controller that reported no child.
    // A name with a slash is the path itself: only a bare name is looked up.
    std::string found = lc.Command[0];
    if (found.find('/') == std::string::npos) {
      std::unique_ptr<launchCommand> probe = newLaunchCommand(lc);
      if (probe->command->start_err) return errors::Wrap("error running command", probe->command->start_err);
      found = probe->command->path;
    }
    if (found.find('/') != std::string::npos) {
      std::string path = found;
      if (path[0] != '/' && !lc.WorkingDirectory.empty()) path = lc.WorkingDirectory + "/" + path;
      if (::access(path.c_str(), X_OK) != 0) {
        return errors::Wrap("error running command", util::NewSysError("fork/exec", found, errno));
      }
    }
  }
  if (req->UseGroupController) {
    // With a server the program was found when the manager started; looking
    // it up again costs two file system calls on every start.
    std::string exe = server_                                 ? serverProgram_
                      : options_.ControllerExecutable.empty() ? controllerExecutable()
                                                              : options_.ControllerExecutable;
    if (exe.empty()) return errors::Wrap("failed to find executable path", util::NewSysError("readlink", "/proc/self/exe", errno));
    static_assert(kControllerLogFd == 4, "the controller's command line names its log descriptor");
    std::vector<std::string> command = {exe, "start-group-controller", "--wait-for-child", "--log-fd=4",
                                        "--child-pid-fd=3", "--"};
    command.insert(command.end(), lc.Command.begin(), lc.Command.end());
    lc.Command = std::move(command);
    if (int e = TakePipe(pidPipe); e != 0) {
      return errors::Wrap("failed to create child pid pipe", util::NewSysError("pipe", "", e));
    }
    auto lp = newControllerLogPipe(log());
    if (!lp.ok()) return lp.error();
    logPipe = std::move(*lp);
  }

  auto built = pm.buildCmd(lc);
  if (!built.ok()) return errors::Wrap("failed to build command", built.error());
  std::unique_ptr<launchCommand> cmd = std::move(*built);
  // Whether the running server made the controller (rather than an exec of
  // the controller program): set by the start below.
  bool byServer = false;
  if (req->UseGroupController) {
    cmd->command->extra_files.push_back(pidPipe[1]);
    cmd->command->extra_files.push_back(logPipe->writerFd());
    if (server_ && cmd->command->path == serverProgram_) {
      // A running server is asked from this thread: the controller it makes
      // is the child of the spawner thread, which started the server. Only
      // a restart of the server, or the exec of the controller program, has
      // to happen on the spawner thread.
      cmd->starter = [this, &byServer](Cmd& c) -> Error {
        Error err;
        if (server_->serve(c, &err)) {
          byServer = true;
          return err;
        }
        return onSpawner([&] { return server_->start(c); });
      };
    }
  }

  auto out = newStreamHandle(req->Stdout.Mode, req->Stdout.FilePath);
  if (!out.ok()) return errors::Wrap("stdout setup error", out.error());
  auto err_h = newStreamHandle(req->Stderr.Mode, req->Stderr.FilePath);
  if (!err_h.ok()) {
    (*out)->close();
    return errors::Wrap("stderr setup error", err_h.error());
  }
  auto in = newRedirectHandle(req->Stdin);
  if (!in.ok()) {
    (*out)->close();
    (*err_h)->close();
    return errors::Wrap("stdin setup error", in.error());
  }
  std::shared_ptr<streamHandle> so = *out, se = *err_h;
  std::shared_ptr<redirectHandle> si = *in;
  auto closeHandles = [&] {
    so->close();
    se->close();
    (void)si->close();
  };
  cmd->command->stdout_fd = so->writerTarget();
  cmd->command->stderr_fd = se->writerTarget();
  cmd->command->stdin_fd = si->hasPipe() ? si->pr : -1;

  if (Error err = countStart()) {
    closeHandles();
    return err;
  }
  launchCommand* raw = cmd.get();
  // The server's next spare is asked for once this start is over, so that
  // making it does not compete with it: by the thread that waits for the
  // process once the start went through (off the reply's path), else on the
  // way out.
  const bool served = static_cast<bool>(raw->starter);
  util::ScopeCleaner replenish([this, served] {
    if (served) server_->replenish();
  });
  // Lines held back for a served start go out once the controller has its
  // request, while it makes the workload (and outside the server's lock);
  // a start on the spawner writes them before it is handed over.
  Error startErr = raw->starter ? raw->start() : onSpawner([raw] { return raw->start(); });
  logging::EmitHeldEntries();
  if (startErr) {
    closeHandles();
    uncount();
    return errors::Wrap("error running command", startErr);
  }
  // It refers to this start's locals, and the command outlives them.
  raw->starter = nullptr;
  int pid = raw->command->Pid();
  // The thread that waits for the process is made now, while the controller
  // starts the workload, and told below whether the start went through.
  auto state = std::make_shared<procState>();
  auto gate = std::make_shared<waiterGate>();
  std::thread([self = shared_from_this(), state, so, se, si, gate, served] {
    // What this start took from the stock is made again for the next one
    // while the controller makes the workload.
    RefillStartStock(kAgentStartStock);
    if (!gate->await()) return;  // the start failed and its path reaped the process
    if (served) self->server_->replenish();
    (void)state->cmd->wait();
    Error cleanup = state->cmd->cleanupErr;
    if (state->logPipe) {
      state->logPipe->waitDone();
      state->logPipe->close();
      // What the controller could not end after the workload.
      if (Error left = state->logPipe->cleanupFailure()) {
        left = NewCleanupError(left);
        cleanup = cleanup ? errors::Join({cleanup, left}) : left;
      }
    }
    state->raise(exitCodeOf(*state->cmd->command), joinedCleanup(cleanup));
    so->closeWriters();
    se->closeWriters();
    (void)si->close();
    self->uncount();
  }).detach();
  // Any way out before the start is through tells it there is none.
  util::ScopeCleaner abandonWaiter([gate] { gate->open(false); });
  if (req->UseGroupController) {
    logPipe->start(pid);
    log()->Debugf("Started group controller process with pid {}", pid);
    closeFd(pidPipe[1]);
    std::string text;
    Error readErr;
    char buf[64];
    // A controller the server made answers within its own start and the
    // workload's exec: the wait is spun rather than slept through.
    if (byServer) (void)SpinUntilReadable(pidPipe[0], kStartAnswerSpin);
    for (;;) {
      const ssize_t n = util::RetryOnEINTR([&] { return ::read(pidPipe[0], buf, sizeof buf); });
      if (n > 0) {
        text.append(buf, static_cast<size_t>(n));
        continue;
      }
      if (n < 0) readErr = errors::Wrap("read child pid", util::NewSysError("read", "", errno));
      break;
    }
    if (!readErr) {
      size_t b = text.find_first_not_of(" \t\r\n"), e = text.find_last_not_of(" \t\r\n");
      text = b == std::string::npos ? "" : text.substr(b, e - b + 1);
      if (text.empty()) {
        readErr = errors::New("received empty child pid from group controller");
      } else {
        char* end = nullptr;
        errno = 0;
        long v = std::strtol(text.c_str(), &end, 10);
        if (*end != '\0' || errno != 0 || v > INT_MAX || v < INT_MIN) {
          readErr = errors::New("parse child pid " + Quote(text) + ": invalid syntax");
        } else if (v <= 0) {
          readErr = errors::New(fmt::format("invalid child pid {}", v));
        } else {
          pid = static_cast<int>(v);
        }
      }
    }
    if (readErr) {
      closeHandles();
      if (::kill(raw->command->Pid(), SIGKILL) != 0 && errno != ESRCH) {
        log()->WithError(util::NewSysError("kill", "", errno))
            .Warn("failed to terminate group controller process after failure to read child pid");
      }
      (void)cmd->wait();
      uncount();
      logPipe->waitDone();
      return errors::Wrap("failed to read child pid", readErr);
    }
    log()->Debugf("Group controller started child process with pid {}", pid);
  }

  if (!lc.Affinity.empty()) {
    if (Error hookErr = pm.setCPUAffinityAfterStart(pid, lc.Affinity)) {
      Error killErr;
      if (::kill(raw->command->Pid(), SIGKILL) != 0 && errno != ESRCH) killErr = util::NewSysError("kill", "", errno);
      closeHandles();
      (void)cmd->wait();
      uncount();
      return errors::Wrap("failed to set CPU affinity", errors::Join({hookErr, killErr, cmd->cleanupErr}));
    }
  }

  if (req->UseGroupController) {
    int e = 0;
    state->underController = true;
    state->leader = HoldWorkload(pid, raw->command->Pid(), &e);
    state->pidfdMissing = e == ENOSYS;
  }
  state->cmd = std::move(cmd);
  state->logPipe = std::move(logPipe);
  managedProcess entry;
  if (req->Stdout.Mode == RedirectMode::STREAM || req->Stdout.Mode == RedirectMode::BOTH) entry.stdout_ = so;
  if (req->Stderr.Mode == RedirectMode::STREAM || req->Stderr.Mode == RedirectMode::BOTH) entry.stderr_ = se;
  if (si->hasPipe()) entry.stdin_ = si;
  entry.state = state;
  {
    std::lock_guard<std::mutex> lock(regMu_);
    managedProcesses_[pid] = entry;
  }
  applyInFlightShutdown(pm, pid);
  replenish.CancelCleanup();
  gate->open(true);
  return pid;
}

std::pair<std::optional<CommandResult>, Error> processCommon::ExecCommandCommon(ProcessManager& pm,
                                                                               const lumetra::Context& ctx,
                                                                               const LaunchCommand* lc) {
  if (Error err = ValidateLaunchCommand(lc)) return {std::nullopt, err};
  auto built = pm.buildCmd(*lc);
  if (!built.ok()) return {std::nullopt, errors::Wrap("failed to build command", built.error())};
  std::unique_ptr<launchCommand> cmd = std::move(*built);
  if (cmd->command->start_err && errors::Is(cmd->command->start_err, ErrNotFound())) {
    CommandResult r;
    r.Rc = 127;
    r.Stderr = ToValidUTF8(cmd->command->start_err->Text());
    return {r, nullptr};
  }
  auto out = newCommandOutput("stdout");
  if (!out.ok()) return {std::nullopt, out.error()};
  auto errOut = newCommandOutput("stderr");
  if (!errOut.ok()) return {std::nullopt, errOut.error()};
  cmd->command->stdout_fd = (*out)->writer();
  cmd->command->stderr_fd = (*errOut)->writer();
  cmd->command->stdin_fd = -1;
  // The command lives no longer than its call: when the caller has gone
  // (cancelled, past its deadline, the server stopping), the command's
  // whole process group is killed. The command leads that group.
  BindKillingGroup(*cmd->command, ctx);

  if (Error err = countStart()) return {std::nullopt, err};
  launchCommand* raw = cmd.get();
  if (Error err = onSpawner([raw] { return raw->start(); })) {
    uncount();
    return {std::nullopt, errors::Wrap("error starting command", err)};
  }
  int pid = raw->command->Pid();
  if (!lc->Affinity.empty()) {
    if (Error hookErr = pm.setCPUAffinityAfterStart(pid, lc->Affinity)) {
      ::kill(pid, SIGKILL);
      (void)cmd->wait();
      uncount();
      return {std::nullopt, errors::Join({hookErr, cmd->cleanupErr})};
    }
  }
  auto state = std::make_shared<procState>();
  state->cmd = std::move(cmd);
  {
    std::lock_guard<std::mutex> lock(regMu_);
    managedProcesses_[pid] = managedProcess{nullptr, nullptr, nullptr, state};
  }
  applyInFlightShutdown(pm, pid);

  Error waitErr = state->cmd->wait();
  // After the caller has gone, output that something outside the group
  // still holds open is not waited for.
  const auto grace = ctx.Done() ? std::chrono::duration_cast<std::chrono::milliseconds>(kDirectCommandGracePeriod)
                                : std::chrono::duration_cast<std::chrono::milliseconds>(kNoGrace);
  auto [stdoutText, stdoutErr] = (*out)->wait(grace);
  auto [stderrText, stderrErr] = (*errOut)->wait(grace);
  Error cleanup = state->cmd->cleanupErr;
  state->raise(exitCodeOf(*state->cmd->command), joinedCleanup(cleanup));
  uncount();
  {
    std::lock_guard<std::mutex> lock(regMu_);
    auto it = managedProcesses_.find(pid);
    if (it != managedProcesses_.end() && it->second.state == state) managedProcesses_.erase(it);
  }
  if (!state->cmd->command->State()) return {std::nullopt, waitErr};
  if (Error limit = errors::Join({stdoutErr, stderrErr})) return {std::nullopt, limit};
  CommandResult r;
  r.Rc = exitCodeOf(*state->cmd->command);
  r.Stdout = ToValidUTF8(stdoutText);
  r.Stderr = ToValidUTF8(stderrText);
  return {r, cleanup};
}

std::pair<int, Error> processCommon::WaitProcess(const lumetra::Context& ctx, int pid) {
  auto entry = find(pid);
  if (!entry) return {-1, errors::New("process not found")};
  auto state = entry->state;
  auto remove = ctx.AfterDone([state] {
    std::lock_guard<std::mutex> lock(state->mu);
    state->cv.notify_all();
  });
  std::unique_lock<std::mutex> lock(state->mu);
  state->cv.wait(lock, [&] { return state->exited || ctx.Done(); });
  std::pair<int, Error> result = state->exited ? std::pair<int, Error>{state->exitCode, state->cleanupErr}
                                               : std::pair<int, Error>{-1, ctx.Err()};
  lock.unlock();
  remove();
  return result;
}

Error processCommon::Stream(int pid, bool stdout_stream, StreamChunkSender& sender) {
  const std::string name = stdout_stream ? "stdout" : "stderr";
  auto entry = find(pid);
  std::shared_ptr<streamHandle> h;
  if (entry) h = stdout_stream ? entry->stdout_ : entry->stderr_;
  if (!h) return errors::New(fmt::format("{} stream not available for pid {}", name, pid));
  return drainStream(*h, name, sender);
}

Error processCommon::WriteToStdin(int pid, std::string_view data) {
  auto entry = find(pid);
  if (!entry) return errors::New(fmt::format("pid not found {}", pid));
  if (!entry->stdin_) return errors::New(fmt::format("stdin redirection not available for pid {}", pid));
  Error err = entry->stdin_->write(data);
  (void)entry->stdin_->close();
  if (err) return errors::Wrap(fmt::format("error writing to stdin for pid {}", pid), err);
  return nullptr;
}

void processCommon::ReleaseProcessHandles(const std::vector<int>& pids) {
  std::lock_guard<std::mutex> lock(regMu_);
  for (int pid : pids) managedProcesses_.erase(pid);
}

Error processCommon::Shutdown(ProcessManager& pm, bool force) {
  int oldState, newState;
  {
    std::lock_guard<std::mutex> lock(shutdownMu_);
    oldState = state_;
    if (force && state_ != 2) {
      newState = 2;
    } else if (state_ != 0) {
      newState = state_;
    } else {
      newState = 1;
    }
    state_ = newState;
  }
  std::vector<int> pids;
  {
    std::lock_guard<std::mutex> lock(regMu_);
    for (const auto& [pid, entry] : managedProcesses_) pids.push_back(pid);
  }
  if (newState == 1) {
    if (oldState == 0) {
      for (int pid : pids) (void)pm.InterruptProcess(pid);
    }
    std::unique_lock<std::mutex> lock(shutdownMu_);
    runningCv_.wait(lock, [this] { return running_ == 0; });
  } else if (newState == 2 && oldState != 2) {
    for (int pid : pids) (void)pm.KillProcess(pid);
  }
  // No start follows a shutdown: the controller server ends here.
  if (server_) (void)onSpawner([this] {
    server_->stop();
    return nullptr;
  });
  return nullptr;
}

// UnixProcessManager

UnixProcessManager::UnixProcessManager(ProcessManagerOptions options) {
  if (!options.Logger) options.Logger = logging::ProcessLogger();
  log_ = options.Logger;
  common = std::make_shared<processCommon>(std::move(options));
}

UnixProcessManager::~UnixProcessManager() = default;

Result<std::unique_ptr<launchCommand>> UnixProcessManager::buildCmd(const LaunchCommand& lc) {
  auto cmd = newLaunchCommand(lc);
  cmd->command->setpgid = true;
  log_->WithFields(launchCommandFields(lc)).Info("Launch command");
  return cmd;
}

Error UnixProcessManager::setCPUAffinityAfterStart(int, const std::vector<std::string>&) { return nullptr; }

// Signals reach only the process groups this manager started (each started
// process leads a group of its own, whose id is its pid) and still keeps,
// and only until the process it started has been reaped:
// never a number that kill() reads as the caller's own group (0), every
// process (-1) or a single process, nor a group started elsewhere.
Error UnixProcessManager::KillProcess(int pid) {
  if (pid <= 1) return errors::New(fmt::format("failed to kill process {}: not a process the agent started", pid));
  // One the manager does not keep, or has reaped, is gone as far as the
  // caller is concerned.
  if (int e = common->SignalGroup(pid, SIGKILL); e != 0 && e != ESRCH) {
    return errors::Wrap(fmt::format("failed to kill process {}", pid), util::NewSysError("", "", e));
  }
  return nullptr;
}

Error UnixProcessManager::InterruptProcess(int pid) {
  if (pid <= 1) return errors::New(fmt::format("failed to interrupt process {}: not a process the agent started", pid));
  if (int e = common->SignalGroup(pid, SIGINT); e != 0) {
    return errors::Wrap(fmt::format("failed to interrupt process {}", pid), util::NewSysError("", "", e));
  }
  return nullptr;
}

Result<int> UnixProcessManager::StartProcess(process::StartProcess* req) { return common->StartProcessCommon(*this, req); }
void UnixProcessManager::AnticipateStart() { common->AnticipateStart(); }
std::pair<std::optional<CommandResult>, Error> UnixProcessManager::ExecCommand(const lumetra::Context& ctx,
                                                                              const LaunchCommand* lc) {
  return common->ExecCommandCommon(*this, ctx, lc);
}
std::pair<int, Error> UnixProcessManager::WaitProcess(const lumetra::Context& ctx, int pid) {
  return common->WaitProcess(ctx, pid);
}
Error UnixProcessManager::StreamStdout(int pid, StreamChunkSender& sender) { return common->Stream(pid, true, sender); }
Error UnixProcessManager::StreamStderr(int pid, StreamChunkSender& sender) { return common->Stream(pid, false, sender); }
Error UnixProcessManager::WriteToStdin(int pid, std::string_view data) { return common->WriteToStdin(pid, data); }
void UnixProcessManager::ReleaseProcessHandles(const std::vector<int>& pids) { common->ReleaseProcessHandles(pids); }
Error UnixProcessManager::Shutdown(bool force) { return common->Shutdown(*this, force); }

// LoggingProcessManager

namespace {

template <typename F>
auto logged(const logging::Logger& log, const std::string& op, logging::Fields fields, F&& call) {
  log.WithFields(std::move(fields)).Info(op + " called");
  return call();
}

void logOutcome(const logging::Logger& log, const std::string& op, logging::Fields fields, const Error& err,
                logging::Fields extra = {}) {
  if (err) {
    log.WithFields(std::move(fields)).WithError(err).Error(op + " failed");
  } else {
    for (auto& [k, v] : extra) fields[k] = std::move(v);
    log.WithFields(std::move(fields)).Info(op + " succeeded");
  }
}

logging::Fields pidField(int pid) { return {{"pid", pid}}; }

}  // namespace

Result<int> LoggingProcessManager::StartProcess(process::StartProcess* req) {
  logging::Fields f = req ? launchCommandFields(req->LaunchCommand) : logging::Fields{};
  auto r = logged(*Logger, "StartProcess", f, [&] { return Delegate->StartProcess(req); });
  logOutcome(*Logger, "StartProcess", std::move(f), r.error(), r.ok() ? logging::Fields{{"pid", *r}} : logging::Fields{});
  return r;
}

std::pair<std::optional<CommandResult>, Error> LoggingProcessManager::ExecCommand(const lumetra::Context& ctx,
                                                                                 const LaunchCommand* lc) {
  logging::Fields f = lc ? launchCommandFields(*lc) : logging::Fields{};
  auto r = logged(*Logger, "ExecCommand", f, [&] { return Delegate->ExecCommand(ctx, lc); });
  logOutcome(*Logger, "ExecCommand", std::move(f), r.second,
             r.first ? logging::Fields{{"exitCode", r.first->Rc}} : logging::Fields{});
  return r;
}

Error LoggingProcessManager::InterruptProcess(int pid) {
  Error err = logged(*Logger, "InterruptProcess", pidField(pid), [&] { return Delegate->InterruptProcess(pid); });
  logOutcome(*Logger, "InterruptProcess", pidField(pid), err);
  return err;
}

Error LoggingProcessManager::KillProcess(int pid) {
  Error err = logged(*Logger, "KillProcess", pidField(pid), [&] { return Delegate->KillProcess(pid); });
  logOutcome(*Logger, "KillProcess", pidField(pid), err);
  return err;
}

Error LoggingProcessManager::StreamStdout(int pid, StreamChunkSender& sender) {
  Error err = logged(*Logger, "StreamStdout", pidField(pid), [&] { return Delegate->StreamStdout(pid, sender); });
  logOutcome(*Logger, "StreamStdout", pidField(pid), err);
  return err;
}

Error LoggingProcessManager::StreamStderr(int pid, StreamChunkSender& sender) {
  Error err = logged(*Logger, "StreamStderr", pidField(pid), [&] { return Delegate->StreamStderr(pid, sender); });
  logOutcome(*Logger, "StreamStderr", pidField(pid), err);
  return err;
}

std::pair<int, Error> LoggingProcessManager::WaitProcess(const lumetra::Context& ctx, int pid) {
  auto r = logged(*Logger, "WaitProcess", pidField(pid), [&] { return Delegate->WaitProcess(ctx, pid); });
  logOutcome(*Logger, "WaitProcess", pidField(pid), r.second, {{"exitCode", r.first}});
  return r;
}

Error LoggingProcessManager::WriteToStdin(int pid, std::string_view data) {
  // The data itself is never logged: only its length.
  logging::Fields f = pidField(pid);
  f["dataLength"] = data.size();
  Error err = logged(*Logger, "WriteToStdin", f, [&] { return Delegate->WriteToStdin(pid, data); });
  logOutcome(*Logger, "WriteToStdin", pidField(pid), err);
  return err;
}

void LoggingProcessManager::ReleaseProcessHandles(const std::vector<int>& pids) {
  logging::Fields f{{"pids", pids}};
  Logger->WithFields(f).Info("ReleaseProcessHandles called");
  Delegate->ReleaseProcessHandles(pids);
  Logger->WithFields(f).Info("ReleaseProcessHandles completed");
}

Error LoggingProcessManager::Shutdown(bool force) {
  logging::Fields f{{"force", force}};
  Error err = logged(*Logger, "Shutdown", f, [&] { return Delegate->Shutdown(force); });
  logOutcome(*Logger, "Shutdown", std::move(f), err);
  return err;
}

}  // namespace lumetra::process
