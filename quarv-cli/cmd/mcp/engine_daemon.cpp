// The private engine daemon of `mcp start`: its configuration, its start as
// a child tied to this process, and the runner that keeps it alive around
// one MCP session while routing this process's log.

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <spdlog/logger.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include <cerrno>
#include <cstdint>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "quarv-cli/cmd/mcp/mcp.h"
#include "quarv-cli/serverconfig/serverconfig.h"
#include "quarv-engine/daemon/daemon.h"
#include "quarv-engine/logging/logging.h"
#include "quarv-engine/terminology/terminology.h"
#include "quarv-engine/util/fd/fd.h"
#include "quarv-engine/util/oserror.h"
#include "quarv-engine/util/rawchild.h"
#include "tessan-agent/process/oscommand.h"

extern char** environ;

namespace lumetra::mcpcmd {

namespace {

constexpr const char* kLoopback = "127.0.0.1";

// A child exiting within this window after its start counts as a failed
// start.
constexpr std::chrono::milliseconds kLivenessWindow{100};

// The reaped state of a started child, shared with the task that waits for
// it.
struct ChildState {
  pid_t pid = 0;
  std::mutex mu;
  std::condition_variable cv;
  bool exited = false;
  int status = 0;
};

Error ExitErrorOf(int status) {
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return nullptr;
  return std::make_shared<daemon::ExitError>(status);
}

class TiedChild final : public server::StartedProcess {
 public:
  explicit TiedChild(std::shared_ptr<ChildState> s) : s_(std::move(s)) {}
  Error KillAndWait() override {
    std::unique_lock lk(s_->mu);
    if (!s_->exited && ::kill(s_->pid, SIGKILL) != 0 && errno != ESRCH) {
      return util::NewSysError("kill", std::to_string(s_->pid), errno);
    }
    s_->cv.wait(lk, [&] { return s_->exited; });
    return nullptr;
  }
  int64_t PID() const override { return s_->pid; }

 private:
  std::shared_ptr<ChildState> s_;
};

// The process logger's output while a session runs: each line as the
// logger formatted it, to one writer.
class WriterSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit WriterSink(std::shared_ptr<mcpproto::Writer> w) : w_(std::move(w)) {}

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    (void)w_->Write(std::string_view(msg.payload.data(), msg.payload.size()));
  }
  void flush_() override {}

 private:
  std::shared_ptr<mcpproto::Writer> w_;
};

class LogFileWriter final : public mcpproto::Writer {
 public:
  explicit LogFileWriter(std::shared_ptr<logging::LogFile> f) : f_(std::move(f)) {}
  Result<size_t> Write(std::string_view data) override {
    if (Error err = f_->Write(data)) return err;
    return data.size();
  }

 private:
  std::shared_ptr<logging::LogFile> f_;
};

// A writer that forwards to one that the caller keeps alive.
class BorrowedWriter final : public mcpproto::Writer {
 public:
  explicit BorrowedWriter(mcpproto::Writer& w) : w_(w) {}
  Result<size_t> Write(std::string_view data) override { return w_.Write(data); }

 private:
  mcpproto::Writer& w_;
};

// A fanoutWriter that keeps its writers alive as long as the log output
// that uses it.
class OwningFanout final : public mcpproto::Writer {
 public:
  explicit OwningFanout(std::vector<std::shared_ptr<mcpproto::Writer>> writers)
      : owned_(std::move(writers)), fanout_(Raw(owned_)) {}
  Result<size_t> Write(std::string_view data) override { return fanout_.Write(data); }

 private:
  static std::vector<mcpproto::Writer*> Raw(const std::vector<std::shared_ptr<mcpproto::Writer>>& ws) {
    std::vector<mcpproto::Writer*> out;
    for (const auto& w : ws) out.push_back(w.get());
    return out;
  }
  std::vector<std::shared_ptr<mcpproto::Writer>> owned_;
  fanoutWriter fanout_;
};

std::shared_ptr<spdlog::logger> LoggerOver(std::shared_ptr<mcpproto::Writer> w) {
  auto out = std::make_shared<spdlog::logger>("mcp", std::make_shared<WriterSink>(std::move(w)));
  out->set_level(spdlog::level::trace);
  return out;
}

}  // namespace

Result<std::shared_ptr<server::StartedProcess>> daemonStartAttachedToParent(const std::string& executable,
                                                                            const std::vector<std::string>& args) {
  // Everything the child needs is made before fork: after it only
  // async-signal-safe calls are allowed.
  std::string argv0 = executable == daemon::SelfExecutable() ? daemon::SelfExecutableDisplayPath() : executable;
  std::vector<std::string> arg_strings = args;
  std::vector<char*> argv;
  argv.push_back(argv0.data());
  for (auto& a : arg_strings) argv.push_back(a.data());
  argv.push_back(nullptr);

  // The private daemon always sandboxes render databases, whatever the
  // user's configuration says (the environment wins over the file).
  const std::string sandbox_key = terminology::GetEnvVarPrefix() + "_ENABLE_RENDER_DB_SANDBOX=";
  std::vector<std::string> env_strings;
  for (char** e = environ; e && *e; ++e) {
    if (std::string_view(*e).rfind(sandbox_key, 0) == 0) continue;
    env_strings.emplace_back(*e);
  }
  env_strings.push_back(sandbox_key + "true");
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  const char* path = executable.c_str();
  const pid_t parent = ::getpid();
  // The daemon starts with the limits this command started with, not with
  // the core file limit it lowered for itself.
  const process::StartResourceLimits limits = process::StartLimits();

  // This process has many threads: the child is made by a bare clone, which
  // runs no fork handler (of this program or of a library), and does
  // nothing but system calls until its program runs. Every signal is
  // blocked meanwhile, so that no handler of this process runs in the child
  // before it has put them all back to their defaults.
  sigset_t all, old;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  const long pid = ::syscall(SYS_clone, SIGCHLD, nullptr, nullptr, nullptr, 0);
  if (pid == 0) {
    util::ResetSignalActionsInRawChild();
    // Ends with this process, also when it is killed; a parent that died
    // before this line would never send the signal, so check for it.
    if (::syscall(SYS_prctl, PR_SET_PDEATHSIG, SIGTERM, 0, 0, 0) != 0) ::syscall(SYS_exit_group, 126);
    if (::syscall(SYS_getppid) != parent) ::syscall(SYS_exit_group, 126);
    const uint64_t none = 0;
    (void)::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &none, nullptr, 8);
    const long devnull = ::syscall(SYS_openat, AT_FDCWD, "/dev/null", O_RDWR);
    if (devnull < 0) ::syscall(SYS_exit_group, 126);
    for (long fd : {STDIN_FILENO, STDOUT_FILENO}) {
      if (fd != devnull) (void)::syscall(SYS_dup3, devnull, fd, 0);
    }
    // Nothing else of this process (locks, sockets, log files) reaches the
    // daemon; standard error is shared.
    (void)::syscall(SYS_close_range, 3U, ~0U, 0U);
    if (limits.known) {
      (void)::syscall(SYS_setrlimit, RLIMIT_CORE, &limits.core);
      (void)::syscall(SYS_setrlimit, RLIMIT_NOFILE, &limits.nofile);
    }
    (void)::syscall(SYS_execve, path, argv.data(), envp.data());
    ::syscall(SYS_exit_group, 127);
  }
  const int clone_errno = errno;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (pid < 0) return util::NewSysError("fork/exec", executable, clone_errno);

  auto state = std::make_shared<ChildState>();
  state->pid = static_cast<pid_t>(pid);
  std::thread([state] {
    int status = 0;
    util::RetryOnEINTR([&] { return ::waitpid(state->pid, &status, 0); });
    std::lock_guard lk(state->mu);
    state->exited = true;
    state->status = status;
    state->cv.notify_all();
  }).detach();

  {
    std::unique_lock lk(state->mu);
    if (state->cv.wait_for(lk, kLivenessWindow, [&] { return state->exited; })) {
      Error err = ExitErrorOf(state->status);
      return err ? err : errors::New("daemon process exited at once");
    }
  }
  std::thread([state] {
    std::unique_lock lk(state->mu);
    state->cv.wait(lk, [&] { return state->exited; });
    const int status = state->status;
    lk.unlock();
    logging::Fields fields{{"PID", state->pid}};
    if (WIFEXITED(status)) fields["exit-code"] = WEXITSTATUS(status);
    auto log = logging::ProcessLogger()->WithFields(fields);
    if (Error err = ExitErrorOf(status)) {
      log.WithError(err).Error("Attached daemon process exited with an error");
    } else {
      log.Info("Attached daemon process exited");
    }
  }).detach();
  return std::shared_ptr<server::StartedProcess>(std::make_shared<TiedChild>(state));
}

Result<grpcserver::GrpcServerConfig> isolatedEngineDaemonConfig() {
  auto port = server::AllocatePort(kLoopback, {});
  if (!port.ok()) return port.error();
  auto config = serverconfig::FromConfigStoreForBackground();
  if (!config.ok()) return config.error();
  config->Host = kLoopback;
  config->Port = *port;
  config->HttpPort = 0;
  return config;
}

namespace {

std::string TextOrEmpty(const Error& err) { return err ? err->Text() : ""; }

}  // namespace

Error engineDaemonRunner::Run(const Context& ctx, mcpproto::Reader& in, mcpproto::Writer& out,
                              mcpproto::Writer& err_out) {
  auto config = isolatedEngineDaemonConfig();
  if (!config.ok()) return config.error();

  auto logger = logging::ProcessLogger();
  const auto previous_output = logger->GetOutput();
  const logging::Level previous_level = logger->GetLevel();

  auto err_writer = std::make_shared<BorrowedWriter>(err_out);
  std::shared_ptr<logging::LogFile> file;
  if (config->LogPath.empty() || config->LogPath == "stdout") {
    logger->SetOutput(LoggerOver(err_writer));
  } else {
    auto opened = logging::SetLogOutputFile(config->LogPath);
    if (!opened.ok()) {
      (void)err_out.Write("Warning. Non-fatal error: Could not set log file. Error: " + opened.error()->Text() +
                          "\nContinuing...\n");
      logger->SetOutput(LoggerOver(err_writer));
    } else {
      file = *opened;
      logger->SetOutput(LoggerOver(std::make_shared<OwningFanout>(
          std::vector<std::shared_ptr<mcpproto::Writer>>{err_writer, std::make_shared<LogFileWriter>(file)})));
    }
  }
  auto restore_output = [&] {
    logger->SetOutput(previous_output);
    if (file) {
      logging::SetLogOutputStderr();
      (void)file->Close();
    }
  };

  if (Error err = logging::SetLogLevel(config->LogLevel)) {
    restore_output();
    return err;
  }
  auto restore = [&] {
    logger->SetLevel(previous_level);
    spdlog::default_logger()->set_level(static_cast<spdlog::level::level_enum>(logging::ToSpdlogLevel(previous_level)));
    restore_output();
  };

  const logging::Fields process_fields = {{"component", "mcp"}, {"pid", ::getpid()}, {"ppid", ::getppid()}};
  logging::Fields config_fields = process_fields;
  config_fields["host"] = config->Host;
  config_fields["server-port"] = config->Port;
  logger->WithFields(config_fields).Debug("Engine daemon configuration complete");
  logger->WithFields(process_fields).Debug("Engine daemon connection start");

  auto client = startAndConnect(*config);
  if (!client.ok()) {
    restore();
    return client.error();
  }
  logger->WithFields(process_fields).Debug("Engine daemon connected");
  logger->WithFields(process_fields).Debug("MCP protocol start");

  Error session_err;
  if (auto protocol = newProtocol(*client)) {
    session_err = protocol->Run(ctx, in, out, err_out);
  } else {
    session_err = errors::New("no MCP protocol runner");
  }
  const Error cause = ShutdownCause(ctx);
  logging::Fields complete = process_fields;
  complete["cause"] = TextOrEmpty(cause);
  complete["error"] = TextOrEmpty(session_err);
  logger->WithFields(complete).Debug("MCP protocol complete");
  // A session ended by cancellation is a normal end.
  if (session_err && ctx.Done() && errors::Is(session_err, errors::Canceled())) session_err = nullptr;

  logging::Fields shutdown_fields = process_fields;
  shutdown_fields["cause"] = TextOrEmpty(cause);
  logger->WithFields(shutdown_fields).Debug("Engine daemon shutdown start");
  Error shutdown_err = shutdown(*client);
  logger->WithFields(process_fields).WithError(shutdown_err).Debug("Engine daemon shutdown complete");
  if (shutdown_err && cause && cause->Text() == kShutdownCause) shutdown_err = nullptr;

  restore();
  return errors::Join({session_err, shutdown_err});
}

}  // namespace lumetra::mcpcmd
