#include "quarv-engine/tool/agentengine.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "quarv-engine/agent/agentconn.h"
#include "quarv-engine/agent/causecontext.h"
#include "quarv-engine/conductor/execution.h"
#include "quarv-engine/logging/logx/logx.h"
#include "quarv-engine/message/grpcmsg/grpcmsg.h"
#include "quarv-engine/message/message.h"
#include "quarv-engine/run/fsops.h"
#include "quarv-engine/util/atomicfile.h"
#include "quarv-engine/util/fd/fd.h"
#include "quarv-engine/util/text.h"

namespace lumetra::tool {

using conductor::ExecutionErrorKind;

namespace {

Error ErrnoError(const std::string& op, const std::string& path, int err) {
  return errors::New(op + " " + path + ": " + std::strerror(err));
}

bool IsMessageKey(const Error& err, const std::string& key) {
  auto m = message::IsMessage(err);
  return m && m->Code() == key;
}

std::string PidList(const std::vector<int32_t>& pids) { return fmt::format("[{}]", fmt::join(pids, " ")); }

// Runs every function on a task of its own and waits for all.
void RunAll(std::vector<std::function<void()>> work) {
  std::vector<std::thread> tasks;
  tasks.reserve(work.size());
  for (auto& w : work) tasks.emplace_back(std::move(w));
  for (auto& t : tasks) t.join();
}

}  // namespace

// ---------------------------------------------------------------- host files

hostFileHandle::~hostFileHandle() {
  if (fd_ >= 0) ::close(fd_);
}

Error RunFileBudget::Take(uint64_t bytes, const std::string& path) {
  uint64_t used = used_.load();
  do {
    if (bytes > limit_ - used) {
      return message::WithMetadata(message::New("engine.tool.run_files.LIMIT_REACHED"),
                                   {{"path", path},
                                    {"limit", util::FormatBytesIEC(limit_)},
                                    {"written", util::FormatBytesIEC(used)},
                                    {"bytes", util::FormatBytesIEC(bytes)}});
    }
  } while (!used_.compare_exchange_weak(used, used + bytes));
  return nullptr;
}

void RunFileBudget::GiveBack(uint64_t bytes) { used_.fetch_sub(bytes); }

Error hostFileHandle::Append(const std::string& text) {
  std::lock_guard<std::mutex> lk(mu_);
  if (closed_) return errors::New("host file handle is closed");
  // The run's bound is taken before anything is written, so a write past it
  // leaves the file as it was.
  if (budget_) {
    if (Error err = budget_->Take(text.size(), path_)) return err;
  }
  size_t off = 0;
  while (off < text.size()) {
    ssize_t n = util::RetryOnEINTR([&] { return ::write(fd_, text.data() + off, text.size() - off); });
    if (n < 0) {
      const int err = errno;
      if (budget_) budget_->GiveBack(text.size() - off);
      return ErrnoError("write", path_, err);
    }
    off += static_cast<size_t>(n);
  }
  return nullptr;
}

Error hostFileHandle::Close() {
  std::lock_guard<std::mutex> lk(mu_);
  if (closed_) return closeErr_;
  closed_ = true;
  if (::close(fd_) != 0) closeErr_ = ErrnoError("close", path_, errno);
  fd_ = -1;
  return closeErr_;
}

// ---------------------------------------------------------------- engine

AgentEngine::AgentEngine(AgentEngineOptions o)
    : client_(std::move(o.client)),
      notifier_(std::move(o.notifier)),
      execCtx_(std::move(o.execCtx)),
      cleanupCtx_(std::move(o.cleanupCtx)),
      now_(std::move(o.now)),
      preserveTemporaryDirs_(o.preserveTemporaryDirs),
      userMessageWriter_(std::move(o.userMessageWriter)),
      targetPlatform_(std::move(o.targetPlatform)),
      privilegeSession_(std::move(o.privilegeSession)),
      runFileBudget_(std::move(o.runFileBudget)) {}

logging::FieldLogger AgentEngine::logger() const { return logx::FromContext(execCtx_); }

Error AgentEngine::invoke(const Context& ctx, bool privileged, const std::string& request,
                          const PrivilegeSession::Call& call) {
  if (privileged) {
    if (!privilegeSession_) return errors::New("no privilege session for a privileged call");
    return privilegeSession_->Invoke(ctx, request, call);
  }
  return call(ctx);
}

Result<std::string> AgentEngine::CreateTempDir() {
  auto r = client_->CreateTempDir(execCtx_, targetagentproto::Empty());
  if (!r.ok()) return r.error();
  std::lock_guard<std::mutex> lk(tempDirsMu_);
  tempDirs_.push_back(r->path());
  return r->path();
}

std::vector<std::string> AgentEngine::TempDirs() {
  std::lock_guard<std::mutex> lk(tempDirsMu_);
  return tempDirs_;
}

Error AgentEngine::Mkdir(const std::string& path) {
  ::MkdirRequest req;
  req.set_path(path);
  return client_->Mkdir(execCtx_, req).error();
}

Error AgentEngine::Rm(const std::string& path, bool recursive, bool force) {
  ::RmRequest req;
  req.set_path(path);
  req.set_recursive(recursive);
  req.set_force(force);
  return client_->Rm(execCtx_, req).error();
}

Error AgentEngine::MakeWritable(const std::string& path, bool recursive) {
  ::MakeWritableRequest req;
  req.set_path(path);
  req.set_recursive(recursive);
  return client_->MakeWritable(execCtx_, req).error();
}

Error AgentEngine::Chown(const std::string& path, const std::string& owner, bool recursive) {
  ::ChownRequest req;
  req.set_path(path);
  req.set_owner(owner);
  req.set_recursive(recursive);
  return client_->Chown(execCtx_, req).error();
}

Error AgentEngine::PreserveTempDir(const std::string& path) {
  std::lock_guard<std::mutex> lk(tempDirsMu_);
  for (auto it = tempDirs_.begin(); it != tempDirs_.end(); ++it) {
    if (*it == path) {
      tempDirs_.erase(it);
      return nullptr;
    }
  }
  return errors::New("temporary directory " + util::QuoteText(path) + " is not managed by this engine");
}

void AgentEngine::Log(const std::string& level, const std::string& message) {
  auto log = logger();
  if (level == "debug") {
    log.Debug(message);
  } else if (level == "info") {
    log.Info(message);
  } else if (level == "warn") {
    log.Warn(message);
  } else if (level == "error") {
    log.Error(message);
  } else {
    log.Error("unknown log level, defaulting to error: " + message);
  }
}

void AgentEngine::WriteUserMessage(const std::string& level, const std::string& message) {
  auto entry = logger().WithField("messageLevel", level).WithField("message", message);
  if (!userMessageWriter_) {
    entry.Error("user message requested with no user message writer configured");
    return;
  }
  entry.Info("writing user message");
  userMessageWriter_->Write(level, message);
}

Result<std::shared_ptr<FileHandle>> AgentEngine::CreateRunFile(const std::string& host_path) {
  // A run's files are its owner's alone, as the rest of the store: missing
  // parents are made 0700, existing ones kept as they are, and the file is
  // 0600. It is opened beneath the folder that really holds it, never
  // through a link at its name nor one another user controls on the way.
  // What root makes in a folder of another user (under sudo, a run in the
  // invoking user's store) is that user's.
  auto found = util::UserFile::Open(host_path, run::fsops::kPrivateDirMode);
  if (!found.ok()) return found.error();
  auto opened = found->OpenBeside("", run::fsops::kPrivateFileMode, O_WRONLY | O_TRUNC);
  if (!opened.ok()) return opened.error();
  auto h = std::make_shared<hostFileHandle>(host_path, opened->release(), runFileBudget_);
  {
    std::lock_guard<std::mutex> lk(hostFilesMu_);
    hostFiles_.push_back(h);
  }
  return std::shared_ptr<FileHandle>(h);
}

Result<std::string> AgentEngine::ReadHostFile(const std::string& host_path) {
  // Found as a user's file is (no link another user controls is followed on
  // the way), then opened in the folder really holding it, never through a
  // link at its own name; devices and the kernel's files are read too.
  auto found = util::UserFile::Open(host_path);
  if (!found.ok()) return found.error();
  if (found->FolderMissing()) return ErrnoError("open", host_path, ENOENT);
  int fd = util::RetryOnEINTR(
      [&] { return ::openat(found->DirFd(), found->Name().c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC); });
  if (fd < 0) return ErrnoError("open", host_path, errno);
  struct stat named {};
  if (::fstat(fd, &named) == 0) {
    if (Error err = util::RefuseSecondNames(found->DirFd(), named, host_path)) {
      ::close(fd);
      return err;
    }
  }
  auto tooLarge = [&] {
    ::close(fd);
    return errors::New("read " + host_path + ": file is larger than the limit of " +
                       std::to_string(kMaxHostFileBytes >> 20) + " MiB");
  };
  // A file known to be too large fails before anything is read; a device or
  // a growing file fails once the limit is passed.
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) > kMaxHostFileBytes) {
    return tooLarge();
  }
  std::string out;
  char buf[64 << 10];
  for (;;) {
    ssize_t n = util::RetryOnEINTR([&] { return ::read(fd, buf, sizeof buf); });
    if (n < 0) {
      int e = errno;
      ::close(fd);
      return ErrnoError("read", host_path, e);
    }
    if (n == 0) break;
    if (out.size() + static_cast<size_t>(n) > kMaxHostFileBytes) return tooLarge();
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

// ---------------------------------------------------------------- progress

Error AgentEngine::StartProgressTracker(const std::string& tracker) {
  {
    std::lock_guard<std::mutex> lk(stateMu_);
    if (!progressETAs_.count(tracker)) {
      auto start = now_ ? now_() : progress::ETAEstimator::Clock::now();
      progressETAs_.emplace(tracker, progress::ETAEstimator(start, now_));
    }
    stagesInFlight_.push_back(tracker);
  }
  if (notifier_) notifier_->OnStageStart(notifiers::StageInfo{tracker, 0, 0});
  return nullptr;
}

Error AgentEngine::UpdateProgress(const std::string& tracker, const std::string& message, double percent) {
  int64_t done = 0;
  if (std::isfinite(percent)) {
    const double t = std::trunc(percent);
    if (t >= 9.2e18) {
      done = INT64_MAX;
    } else if (t <= -9.2e18) {
      done = INT64_MIN;
    } else {
      done = static_cast<int64_t>(t);
    }
  }
  std::optional<uint64_t> estimate;
  {
    std::lock_guard<std::mutex> lk(stateMu_);
    auto it = progressETAs_.find(tracker);
    if (it != progressETAs_.end()) estimate = it->second.Update(done, 100);
  }
  notifiers::StageProgress p;
  p.Sent = done;
  p.Max = 100;
  p.Unit = notifiers::ProgressUnit::Percent;
  p.Message = message;
  p.EstimatedRemainingSeconds = estimate;
  if (notifier_) notifier_->OnStageProgress(notifiers::StageInfo{tracker, 0, 0}, p);
  return nullptr;
}

Error AgentEngine::EndProgress(const std::string& tracker) {
  {
    std::lock_guard<std::mutex> lk(stateMu_);
    progressETAs_.erase(tracker);
    for (auto it = stagesInFlight_.begin(); it != stagesInFlight_.end(); ++it) {
      if (*it == tracker) {
        stagesInFlight_.erase(it);
        break;
      }
    }
  }
  if (notifier_) notifier_->OnStageEnd(notifiers::StageInfo{tracker, 0, 0}, nullptr);
  return nullptr;
}

void AgentEngine::CleanupStages() {
  std::vector<std::string> stages;
  {
    std::lock_guard<std::mutex> lk(stateMu_);
    stages.swap(stagesInFlight_);
    progressETAs_.clear();
  }
  for (const auto& name : stages) {
    logger().Warnf("cleaning up unfinished stage: {}", name);
    if (notifier_) notifier_->OnStageEnd(notifiers::StageInfo{name, 0, 0}, errors::New("stage did not complete"));
  }
}

// ---------------------------------------------------------------- clean-up

void AgentEngine::closeHostFiles() {
  std::vector<std::shared_ptr<hostFileHandle>> files;
  {
    std::lock_guard<std::mutex> lk(hostFilesMu_);
    files.swap(hostFiles_);
  }
  for (const auto& f : files) {
    if (Error err = f->Close()) {
      logger().Warnf("failed to close host file {}: {}", *f->Path(), errors::TextOf(err));
    }
  }
}

std::optional<Context> AgentEngine::selectCleanupContext() const {
  Error cause = agent::Cause(cleanupCtx_);
  if (cause && errors::Is(cause, agent::ErrAgentConnectionLost())) return std::nullopt;
  return cleanupCtx_;
}

Error AgentEngine::rmTempDir(const Context& ctx, const std::string& path) {
  ::RmRequest req;
  req.set_path(path);
  req.set_recursive(true);
  req.set_force(true);
  Error err = client_->Rm(ctx, req).error();
  if (!err) return nullptr;
  if (!IsMessageKey(message::FromGRPCStatus(err), "agent.fsutil.COMMON_PERMISSION_ERROR")) return err;
  return invoke(ctx, true, "Rm", [&](const Context& c) { return client_->Rm(c, req).error(); });
}

std::vector<int32_t> AgentEngine::ProcsToRelease() const {
  std::lock_guard<std::mutex> lk(stateMu_);
  return procsToRelease_;
}

std::vector<int32_t> AgentEngine::PrivilegeProcsToRelease() const {
  std::lock_guard<std::mutex> lk(stateMu_);
  return privilegeProcsToRelease_;
}

void AgentEngine::Cleanup() {
  CleanupStages();
  closeHostFiles();
  auto ctx = selectCleanupContext();
  if (!ctx) return;

  std::vector<std::function<void()>> work;
  if (!preserveTemporaryDirs_) {
    std::vector<std::string> dirs;
    {
      std::lock_guard<std::mutex> lk(tempDirsMu_);
      dirs = tempDirs_;
    }
    for (const auto& dir : dirs) {
      work.push_back([this, c = *ctx, dir] {
        if (Error err = rmTempDir(c, dir)) {
          logger().Warnf("failed to recursively force remove temporary directory {}: {}", dir, errors::TextOf(err));
        }
      });
    }
  }
  std::vector<int32_t> procs = ProcsToRelease();
  std::vector<int32_t> privileged = PrivilegeProcsToRelease();
  auto release = [this](const Context& c, bool priv, const std::vector<int32_t>& pids) {
    ::ReleaseProcessHandlesRequest req;
    for (int32_t pid : pids) req.add_pids(pid);
    Error err = invoke(c, priv, "Release process handle",
                       [&](const Context& cc) { return client_->ReleaseProcessHandles(cc, req).error(); });
    if (err) logger().Warnf("failed to release processes with pids {}: {}", PidList(pids), errors::TextOf(err));
  };
  if (!procs.empty()) work.push_back([release, c = *ctx, procs] { release(c, false, procs); });
  if (!privileged.empty()) work.push_back([release, c = *ctx, privileged] { release(c, true, privileged); });
  RunAll(std::move(work));
}

// ---------------------------------------------------------------- processes

std::pair<std::optional<process::CommandResult>, Error> AgentEngine::ExecCommand(
    const process::LaunchCommand& command) {
  if (Error err = validateLaunchCommand(&command)) return {std::nullopt, err};
  ::ExecCommandRequest req;
  for (const auto& a : command.Command) req.add_command(a);
  req.set_as_privileged(command.AsPrivileged);
  for (const auto& a : command.Affinity) req.add_affinity(a);
  for (const auto& [k, v] : command.Environment) (*req.mutable_environment())[k] = v;
  req.set_working_directory(command.WorkingDirectory);
  if (command.TemporaryDirectory) {
    req.mutable_temporary_directory()->set_environment_variable(command.TemporaryDirectory->EnvironmentVariable);
    req.mutable_temporary_directory()->set_parent_directory(command.TemporaryDirectory->ParentDirectory);
  }
  std::optional<::CommandResult> resp;
  Error err = invoke(execCtx_, command.AsPrivileged, "ExecCommand", [&](const Context& c) -> Error {
    auto r = client_->ExecCommand(c, req);
    if (!r.ok()) return r.error();
    resp = *r;
    return nullptr;
  });
  if (err) return {std::nullopt, err};
  process::CommandResult result;
  result.Rc = resp->rc();
  result.Stdout = resp->stdout();
  result.Stderr = resp->stderr();
  return {result, cleanupFailureFromProto(resp->cleanup_failure_reason())};
}

namespace {

// The execution error for an agent's launch failure (LAUNCH_FAILED with the agent's reason, UNSUPPORTED for an
// unsupported launch); nullptr when `err` is no launch failure.
Error launchFailure(const Error& err) {
  auto [reason, found] = conductor::ExecutionLaunchFailureReason(err);
  (void)reason;
  if (!found) return nullptr;
  Error out = conductor::NewExecutionFailure(ExecutionErrorKind::LAUNCH_FAILED, err);
  auto ee = errors::As<conductor::ExecutionError>(out);
  if (ee && ee->FailureReason == "unsupported")
    out = conductor::NewExecutionErrorReason(ExecutionErrorKind::UNSUPPORTED, "unsupported");
  return out;
}

}  // namespace

Result<std::shared_ptr<ProcessHandle>> AgentEngine::StartProcess(const process::StartProcess& request) {
  const auto& lc = request.LaunchCommand;
  if (Error err = validateLaunchCommand(&lc)) return err;
  const Context handleCtx = request.Ctx.IsBackground() ? execCtx_ : request.Ctx;

  ::StartProcessRequest req;
  for (const auto& a : lc.Command) req.add_command(a);
  req.set_as_privileged(lc.AsPrivileged);
  for (const auto& a : lc.Affinity) req.add_affinity(a);
  for (const auto& [k, v] : lc.Environment) (*req.mutable_environment())[k] = v;
  req.set_working_directory(lc.WorkingDirectory);
  req.mutable_stdout()->set_redirect(static_cast<::StreamRedirect_Mode>(request.Stdout.Mode));
  req.mutable_stdout()->set_path(request.Stdout.FilePath);
  req.mutable_stderr()->set_redirect(static_cast<::StreamRedirect_Mode>(request.Stderr.Mode));
  req.mutable_stderr()->set_path(request.Stderr.FilePath);
  req.set_stdin(static_cast<::StdinMode>(request.Stdin));

  int32_t pid = 0;
  Error err = invoke(execCtx_, lc.AsPrivileged, "StartProcess", [&](const Context& c) -> Error {
    auto r = client_->StartProcess(c, req);
    if (!r.ok()) return r.error();
    pid = r->pid();
    return nullptr;
  });
  if (err) {
    // The agent's refusal to launch (no such program, not executable, ...) arrives in the agent protocol's own
    // form, which names no catalogue entry; it becomes the execution layer's launch failure with its reason, as
    // on the execution method's path. Other failures of the call go back unchanged.
    if (Error launch = launchFailure(err)) return launch;
    return err;
  }
  {
    std::lock_guard<std::mutex> lk(stateMu_);
    (lc.AsPrivileged ? privilegeProcsToRelease_ : procsToRelease_).push_back(pid);
  }

  auto h = NewAgentProcessHandle(handleCtx, pid, client_, request.Stdout.Mode, request.Stdout.FilePath,
                                 lc.AsPrivileged, request.Stderr.Mode, request.Stderr.FilePath, privilegeSession_);
  if (!h.ok()) {
    if (auto cctx = selectCleanupContext()) {
      auto [kctx, cancel] = Context::WithTimeout(Context::WithoutCancel(*cctx), kAgentCleanupTimeout);
      Error kerr = killAgentProcess(kctx, *client_, pid, lc.AsPrivileged, privilegeSession_.get());
      cancel();
      if (kerr) logger().WithError(kerr).Warnf("failed to terminate process {} after stream setup failed", pid);
    }
    return h.error();
  }
  return std::shared_ptr<ProcessHandle>(*h);
}

std::pair<std::optional<process::CommandResult>, Error> AgentEngine::RunScript(
    const Context& ctx, const conductor::ScriptRequest* request) {
  auto lc = conductor::ScriptCommand(request, targetPlatform_.OS);
  if (!lc.ok()) return {std::nullopt, lc.error()};
  return RunProcess(ctx, &*lc);
}

namespace {

// Reads a whole output, keeping at most `limit` bytes; the rest is read and
// dropped.
struct LimitedOutput {
  std::string text;
  bool truncated = false;
  Error err;
};

LimitedOutput ReadLimited(Reader& r, size_t limit) {
  LimitedOutput out;
  std::string buf(32 << 10, '\0');
  for (;;) {
    auto n = r.Read(buf.data(), buf.size());
    if (!n.ok()) {
      out.err = n.error();
      return out;
    }
    if (*n == 0) return out;
    size_t keep = *n;
    if (out.text.size() + keep > limit) {
      keep = limit - out.text.size();
      out.truncated = true;
    }
    out.text.append(buf.data(), keep);
  }
}

// The first failure recorded; later ones are dropped.
class FirstFailure {
 public:
  bool Record(Error err) {
    std::lock_guard<std::mutex> lk(mu_);
    if (err_) return false;
    err_ = std::move(err);
    return true;
  }
  Error Get() const {
    std::lock_guard<std::mutex> lk(mu_);
    return err_;
  }

 private:
  mutable std::mutex mu_;
  Error err_;
};

}  // namespace

std::pair<std::optional<process::CommandResult>, Error> AgentEngine::RunProcess(
    const Context& ctx, const process::LaunchCommand* command) {
  if (Error err = validateAgentExecutionEncoding(command)) return {std::nullopt, err};
  if (Error err = conductor::ValidateProcessRequest(*command, targetPlatform_.OS)) return {std::nullopt, err};
  if (Error err = execCtx_.Err()) return {std::nullopt, err};

  auto [runCtx, cancelRun] = Context::WithCancel(ctx);
  auto stopWatchingExec = execCtx_.AfterDone(cancelRun);
  struct Finally {
    std::function<void()> fn;
    ~Finally() { fn(); }
  } finally{[&] {
    stopWatchingExec();
    cancelRun();
  }};
  if (Error err = runCtx.Err()) return {std::nullopt, err};

  const bool privileged = command->AsPrivileged;
  ::StartProcessRequest req;
  for (const auto& a : command->Command) req.add_command(a);
  for (const auto& [k, v] : command->Environment) (*req.mutable_environment())[k] = v;
  req.set_working_directory(command->WorkingDirectory);
  for (const auto& a : command->Affinity) req.add_affinity(a);
  req.set_as_privileged(privileged);
  if (command->TemporaryDirectory) {
    req.mutable_temporary_directory()->set_environment_variable(command->TemporaryDirectory->EnvironmentVariable);
    req.mutable_temporary_directory()->set_parent_directory(command->TemporaryDirectory->ParentDirectory);
  }
  req.mutable_stdout()->set_redirect(::StreamRedirect::STREAM);
  req.mutable_stderr()->set_redirect(::StreamRedirect::STREAM);
  req.set_stdin(::StdinMode::NONE);

  int32_t pid = 0;
  Error startErr;
  {
    auto [sctx, cancel] = Context::WithTimeout(Context::WithoutCancel(runCtx), kAgentCleanupTimeout);
    startErr = invoke(sctx, privileged, "StartProcess", [&](const Context& c) -> Error {
      auto r = client_->StartProcess(c, req);
      if (!r.ok()) return r.error();
      pid = r->pid();
      return nullptr;
    });
    cancel();
  }

  std::optional<process::CommandResult> result;
  Error outcome;
  bool waited = false;

  auto body = [&] {
    if (Error err = runCtx.Err()) {
      outcome = err;
      return;
    }
    if (startErr) {
      if (IsMessageKey(startErr, "engine.tool.service.ELEVATE_PRIVILEGES_FAILED")) {
        outcome = startErr;
        return;
      }
      if (Error launch = launchFailure(startErr)) {
        outcome = launch;
      } else {
        outcome = conductor::NewExecutionFailure(ExecutionErrorKind::TRANSPORT_FAILED, startErr);
      }
      return;
    }

    auto [handleCtx, cancelHandle] = Context::WithCancel(runCtx);
    auto h = NewAgentProcessHandle(handleCtx, pid, client_, process::RedirectMode::STREAM, "", privileged,
                                   process::RedirectMode::STREAM, "", privilegeSession_);
    if (!h.ok()) {
      cancelHandle();
      outcome = runCtx.Err() ? runCtx.Err()
                             : conductor::NewExecutionFailure(ExecutionErrorKind::TRANSPORT_FAILED, h.error());
      return;
    }
    auto handle = *h;
    FirstFailure first;
    LimitedOutput out, err;
    auto reader = [&](Reader& r, LimitedOutput& dest) {
      dest = ReadLimited(r, process::kMaxCommandOutputBytes);
      if (dest.err && first.Record(dest.err)) cancelHandle();
    };
    std::thread outTask([&] { reader(*handle->Stdout(), out); });
    std::thread errTask([&] { reader(*handle->Stderr(), err); });
    auto [rc, werr] = handle->Wait();
    if (werr) {
      if (errors::As<CleanupError>(werr)) {
        first.Record(werr);
      } else {
        first.Record(werr);
        cancelHandle();
      }
    }
    outTask.join();
    errTask.join();
    waited = !werr || errors::As<CleanupError>(werr) != nullptr;
    result = process::CommandResult{rc, out.text, err.text};
    if (Error e = runCtx.Err()) {
      outcome = e;
    } else if (Error f = first.Get()) {
      outcome = conductor::NewExecutionFailure(ExecutionErrorKind::TRANSPORT_FAILED, f);
    }
    std::vector<Error> limits;
    if (out.truncated)
      limits.push_back(errors::New(fmt::format("stdout exceeded the {} byte limit; the rest was dropped",
                                               process::kMaxCommandOutputBytes)));
    if (err.truncated)
      limits.push_back(errors::New(fmt::format("stderr exceeded the {} byte limit; the rest was dropped",
                                               process::kMaxCommandOutputBytes)));
    if (!limits.empty()) {
      limits.insert(limits.begin(), outcome);
      outcome = errors::Join(std::move(limits));
    }
    cancelHandle();
    handle.reset();
  };
  body();

  // Clean-up: the agent's record of the process goes on every way out.
  if (!startErr && pid > 0) {
    [&] {
      if (!waited) {
        auto [kctx, cancel] = Context::WithTimeout(Context::WithoutCancel(runCtx), kAgentCleanupTimeout);
        Error kerr = killAgentProcess(kctx, *client_, pid, privileged, privilegeSession_.get());
        cancel();
        if (kerr) {
          outcome = errors::Join(
              {outcome, conductor::NewExecutionFailure(ExecutionErrorKind::TRANSPORT_FAILED, kerr)});
          return;
        }
      }
      auto [cctx, cancel] = Context::WithTimeout(Context::WithoutCancel(runCtx), kAgentCleanupTimeout);
      struct Release {
        Context::CancelFunc fn;
        ~Release() { fn(); }
      } releaseCtx{cancel};
      if (command->TemporaryDirectory && !waited) {
        std::optional<::WaitProcessResponse> wresp;
        Error werr = invoke(cctx, privileged, "WaitProcess", [&](const Context& c) -> Error {
          ::WaitProcessRequest wreq;
          wreq.set_pid(pid);
          auto r = client_->WaitProcess(c, wreq);
          if (!r.ok()) return r.error();
          wresp = *r;
          return nullptr;
        });
        if (werr) {
          outcome = errors::Join(
              {outcome, conductor::NewExecutionFailure(ExecutionErrorKind::TRANSPORT_FAILED, werr)});
          return;
        }
        if (Error cf = cleanupFailureFromProto(wresp->cleanup_failure_reason()))
          outcome = errors::Join({outcome, cf});
      }
      Error rerr = invoke(cctx, privileged, "ReleaseProcessHandles", [&](const Context& c) -> Error {
        ::ReleaseProcessHandlesRequest rreq;
        rreq.add_pids(pid);
        return client_->ReleaseProcessHandles(c, rreq).error();
      });
      if (rerr)
        outcome =
            errors::Join({outcome, conductor::NewExecutionFailure(ExecutionErrorKind::TRANSPORT_FAILED, rerr)});
    }();
  }
  return {result, outcome};
}

}  // namespace lumetra::tool
