#include "tessan-agent/privilege/rootworker.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <thread>

#include <grpcpp/create_channel_posix.h>
#include <nlohmann/json.hpp>

#include "quarv-engine/message/message.h"
#include "quarv-engine/util/fd/accept.h"
#include "quarv-engine/util/fd/fd.h"
#include "quarv-engine/util/oserror.h"
#include "tessan-agent/conversion/conversion.h"
#include "tessan-agent/process/failure.h"
#include "tessan-agent/process/supervision/controllerlog.h"

extern char** environ;

namespace lumetra::privilege {

namespace {

logging::FieldLogger Log() { return logging::ProcessLogger()->WithFields({}); }

constexpr std::chrono::milliseconds kDefaultAcceptTimeout{5000};
constexpr std::chrono::milliseconds kDefaultHealthPollEvery{50};
constexpr std::chrono::milliseconds kDefaultHealthTimeout{5000};
constexpr std::chrono::seconds kHealthProbeTimeout{1};

}  // namespace

// ---------------------------------------------------------------- environment

const std::vector<std::string>& PreservedEnvironment() {
  static const std::vector<std::string> list = {"TMPDIR", "TZ", "LANG", "LC_ALL", "LC_CTYPE"};
  return list;
}

bool RootWorkerKeepsVariable(const std::string& name) {
  const auto& keep = PreservedEnvironment();
  if (std::find(keep.begin(), keep.end(), name) != keep.end()) return true;
  // Set by sudo itself for the command it runs.
  static const std::vector<std::string> bySudo = {"HOME", "LOGNAME", "USER", "USERNAME", "SHELL",
                                                  "MAIL", "PATH",    "TERM"};
  if (std::find(bySudo.begin(), bySudo.end(), name) != bySudo.end()) return true;
  return name.rfind("SUDO_", 0) == 0;
}

void SanitizeRootWorkerEnvironment() {
  std::vector<std::string> drop;
  for (char** e = environ; e && *e; ++e) {
    std::string kv(*e);
    auto eq = kv.find('=');
    std::string name = kv.substr(0, eq);
    if (!RootWorkerKeepsVariable(name)) drop.push_back(name);
  }
  for (const auto& name : drop) ::unsetenv(name.c_str());
  // sudo replaces PATH only where secure_path is configured: the caller's
  // own PATH would otherwise decide which program a bare command name runs
  // as root.
  ::setenv("PATH", kRootWorkerPath, 1);
}

Error CheckExecutableNotReplaceable(const std::string& path, uid_t uid) {
  auto check = [&](const std::string& p) -> Error {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return util::NewSysError("stat", p, errno);
    if (st.st_mode & (S_IWGRP | S_IWOTH)) {
      return errors::New("refusing to run " + p + " as root: it is writable by group or others");
    }
    if (st.st_uid != 0 && st.st_uid != uid) {
      return errors::New("refusing to run " + p + " as root: it is owned by UID " + std::to_string(st.st_uid));
    }
    return nullptr;
  };
  if (Error err = check(path)) return err;
  return check(std::filesystem::path(path).parent_path().string());
}

// ---------------------------------------------------------------- peer and acceptor

Result<PeerCredentials> GetConnectedPeerCredentials(int fd) {
  if (fd < 0) return errors::Wrap("failed to get syscall conn", errors::New("invalid descriptor"));
  sockaddr_storage addr{};
  socklen_t alen = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &alen) != 0 || addr.ss_family != AF_UNIX) {
    return errors::New("connection is not a UnixConn");
  }
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return util::NewSysError("getsockopt", "", errno);
  return PeerCredentials{cred.pid, cred.uid};
}

namespace {

class udsAcceptor final : public Acceptor {
 public:
  udsAcceptor(std::string path, int listener, uid_t required)
      : socketPath(std::move(path)), listener(listener), requiredUid(required), accept(listener) {}
  ~udsAcceptor() override { (void)Close(); }

  // Waits for the worker's connection. A peer with other credentials (any
  // process of the agent's user can reach the socket) is logged and closed,
  // and the wait goes on: it ends with the worker's connection or when the
  // acceptor is closed, which the launch does at its accept deadline.
  Result<std::shared_ptr<transport::Transport>> Accept() override {
    for (;;) {
      // With no descriptor free, the waiting connection is reset and the
      // wait goes on.
      const util::ConnectionAccept::Next next = accept.Wait();
      if (const uint64_t dropped = accept.TakeDropped(); dropped > 0) {
        Log().Warnf("Reset {} root worker connections: no descriptor was free", dropped);
      }
      if (next.outcome != util::ConnectionAccept::Outcome::kAccepted) {
        Error err = errors::Wrap("failed to accept connection", util::NewSysError("accept", socketPath, next.error));
        return refused ? errors::Wrap(refused->Text(), err) : err;
      }
      const int fd = next.fd;
      auto cred = GetConnectedPeerCredentials(fd);
      if (!cred.ok()) {
        ::close(fd);
        refused = errors::Wrap("authentication failed", cred.error());
        Log().WithError(cred.error()).Warn("Refused a root worker connection: no peer credentials");
        continue;
      }
      if (cred->Uid != requiredUid) {
        ::close(fd);
        refused = errors::New("authentication failed: unauthorized connection from UID " + std::to_string(cred->Uid) +
                              " (expected root)");
        Log().Warnf("Refused a root worker connection: PID={} UID={}", cred->Pid, cred->Uid);
        continue;
      }
      Log().Infof("Accepted root worker connection: PID={} UID={}", cred->Pid, cred->Uid);
      return transport::NewSocketTransport(fd);
    }
  }

  Error Close() override {
    std::lock_guard<std::mutex> lock(mu);
    if (closed) return nullptr;
    closed = true;
    Error closeErr;
    // Wakes an Accept in progress.
    ::shutdown(listener, SHUT_RDWR);
    if (::close(listener) != 0) closeErr = util::NewSysError("close", socketPath, errno);
    Error rmErr;
    if (::unlink(socketPath.c_str()) != 0 && errno != ENOENT) rmErr = util::NewSysError("remove", socketPath, errno);
    // The private directory served only to hold the socket.
    const std::string dir = std::filesystem::path(socketPath).parent_path().string();
    if (!rmErr && ::rmdir(dir.c_str()) != 0 && errno != ENOENT) rmErr = util::NewSysError("remove", dir, errno);
    return closeErr ? closeErr : rmErr;
  }

  std::string GetIPCAddress() const override { return socketPath; }

 private:
  std::string socketPath;
  int listener;
  uid_t requiredUid;
  util::ConnectionAccept accept;
  // The last peer refused, named in the error when no worker came.
  Error refused;
  std::mutex mu;
  bool closed = false;
};

}  // namespace

Result<std::shared_ptr<Acceptor>> UDSAcceptorFactory::NewAcceptor() {
  const char* tmp = std::getenv("TMPDIR");
  std::string base = (tmp && *tmp) ? tmp : "/tmp";
  std::string tmpl = base + "/ipc-XXXXXX";
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (!::mkdtemp(buf.data())) {
    return errors::Wrap("failed to create temp socket dir", util::NewSysError("mkdtemp", tmpl, errno));
  }
  std::string dir = buf.data();
  ::chmod(dir.c_str(), 0700);
  std::string path = dir + "/ipc.sock";
  // Every failure below leaves nothing behind in TMPDIR.
  auto fail = [&](Error err, int fd) -> Error {
    if (fd >= 0) ::close(fd);
    ::unlink(path.c_str());
    ::rmdir(dir.c_str());
    return err;
  };
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) {
    return fail(errors::Wrap("failed to listen on " + path, errors::New("socket path too long")), -1);
  }
  std::memcpy(addr.sun_path, path.c_str(), path.size());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(errors::Wrap("failed to listen on " + path, util::NewSysError("socket", path, errno)), -1);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0) {
    int e = errno;
    return fail(errors::Wrap("failed to listen on " + path, util::NewSysError("listen", path, e)), fd);
  }
  if (::chmod(path.c_str(), 0600) != 0) {
    int e = errno;
    return fail(errors::Wrap("failed to chmod socket", util::NewSysError("chmod", path, e)), fd);
  }
  return std::shared_ptr<Acceptor>(std::make_shared<udsAcceptor>(path, fd, RequiredUid));
}

// ---------------------------------------------------------------- command line

Result<std::vector<std::string>> RootWorkerCommand(const RootWorkerProcessConfig& config,
                                                   const std::string& exec_path, const std::string& socket_path) {
  if (config.Mechanism == ProofMechanism::AndroidSu) {
    return Error(message::New("agent.elevate_privileges.MECHANISM_ANDROID_SU_NOT_IMPLEMENTED"));
  }
  if (config.Mechanism != ProofMechanism::NoPasswdSudo) {
    return errors::New("unsupported root-worker proof mechanism: " + std::to_string(static_cast<int>(config.Mechanism)));
  }
  std::string preserve = "--preserve-env=";
  for (size_t i = 0; i < PreservedEnvironment().size(); ++i) {
    if (i) preserve += ",";
    preserve += PreservedEnvironment()[i];
  }
  std::vector<std::string> cmd = {config.Sudo.empty() ? "sudo" : config.Sudo,
                                  "-n",
                                  preserve,
                                  exec_path,
                                  "start-group-controller",
                                  // The controller's diagnostics come back on
                                  // sudo's standard output: nothing that runs
                                  // as root writes a log file of its own.
                                  "--log-fd=1",
                                  "--",
                                  exec_path,
                                  "start-root-worker",
                                  "--ipc-socket",
                                  socket_path};
  if (config.TransportLoggingEnabled) cmd.push_back("--transport-logging");
  // The C library of the set-user-ID sudo drops TMPDIR from sudo's own
  // environment, so it travels on the worker's command line instead.
  if (const char* tmp = std::getenv("TMPDIR"); tmp && tmp[0] == '/') {
    cmd.push_back("--tmpdir");
    cmd.push_back(tmp);
  }
  return cmd;
}

// ---------------------------------------------------------------- the worker

namespace {

Result<RootWorkerClientParts> DefaultBuildClient(std::shared_ptr<transport::Transport> t) {
  auto fd = transport::IOToConnAdapter(std::move(t));
  if (!fd.ok()) return errors::Wrap("failed to dial gRPC", fd.error());
  ::fcntl(*fd, F_SETFL, ::fcntl(*fd, F_GETFL) | O_NONBLOCK);
  auto channel = grpc::CreateInsecureChannelFromFd("root-worker", *fd);
  if (!channel) {
    ::close(*fd);
    return errors::New("failed to dial gRPC: no channel");
  }
  auto conn = std::make_shared<const rpc::ClientConn>(channel);
  RootWorkerClientParts parts;
  parts.client = std::make_shared<targetagentproto::TargetAgentClient>(conn);
  parts.conn = conn;
  // Dropping the channel's last reference closes the connection.
  parts.close = [] {};
  return parts;
}

// One launch's accept in flight.
struct acceptState {
  std::shared_ptr<Acceptor> acceptor;
  std::once_flag closeOnce;
  std::mutex mu;
  std::condition_variable cv;
  std::shared_ptr<transport::Transport> conn;
  Error err;
  bool done = false;
  void close() {
    std::call_once(closeOnce, [this] { (void)acceptor->Close(); });
  }
};

class stderrToLogAdapter final : public process::StreamChunkSender {
 public:
  lumetra::Context Context() override { return lumetra::Context::Background(); }
  Error Send(const process::StreamChunk& chunk) override {
    Log().Errorf("[RootWorker stderr] {}", chunk.Data);
    return nullptr;
  }
};

// The root worker's group controller writes its diagnostics as JSON records,
// one a line, to sudo's standard output; they are logged here as the
// diagnostics of every other controller are. Anything else on that output
// is logged as it came.
class controllerLogAdapter final : public process::StreamChunkSender {
 public:
  explicit controllerLogAdapter(pid_t pid) : pid_(pid) {}
  ~controllerLogAdapter() override {
    if (!pending_.empty()) line(pending_);
  }
  lumetra::Context Context() override { return lumetra::Context::Background(); }
  Error Send(const process::StreamChunk& chunk) override {
    pending_ += chunk.Data;
    for (size_t nl; (nl = pending_.find('\n')) != std::string::npos;) {
      line(pending_.substr(0, nl));
      pending_.erase(0, nl + 1);
    }
    // A line longer than any record is cut rather than held without bound.
    if (pending_.size() > process::kMaxControllerRecordBytes) {
      line(pending_);
      pending_.clear();
    }
    return nullptr;
  }

 private:
  void line(const std::string& text) {
    if (text.empty()) return;
    if (std::optional<nlohmann::json> record = process::parseControllerRecord(text)) {
      process::relogControllerRecord(*logging::ProcessLogger(), *record, pid_);
    } else {
      Log().Warnf("[RootWorker controller] {}", text);
    }
  }
  pid_t pid_;
  std::string pending_;
};

class rootWorkerProcessImpl final : public RootWorkerProcess,
                                    public std::enable_shared_from_this<rootWorkerProcessImpl> {
 public:
  std::shared_ptr<process::ProcessManager> pm;
  std::shared_ptr<AcceptorFactory> af;
  std::string execPath;
  std::optional<int> proc;
  std::shared_ptr<targetagentproto::TargetAgentClient> client;
  std::function<void()> cleanup;
  std::once_flag closeOnce;
  RootWorkerProcessConfig config;

  std::mutex mu;
  std::shared_ptr<const rpc::ClientConn> conn;
  Context::CancelFunc cancelLogs;
  Context logsCtx = Context::Background();

  rootWorkerProcessImpl() {
    auto [c, cancel] = Context::WithCancel(Context::Background());
    logsCtx = c;
    cancelLogs = cancel;
  }

  void stopWorker(int pid) {
    if (Error err = pm->WriteToStdin(pid, "")) Log().WithError(err).Error("failed to kill the root-worker");
  }

  Result<std::shared_ptr<targetagentproto::TargetAgentClient>> Launch(const Context& ctx) override {
    // A sudoers rule for a binary that others can replace would hand them
    // root: refused before anything starts.
    if (config.Mechanism == ProofMechanism::NoPasswdSudo) {
      if (Error err = CheckExecutableNotReplaceable(execPath, ::geteuid())) {
        return errors::Wrap("failed to start root-worker", err);
      }
    }
    auto acceptor = af->NewAcceptor();
    if (!acceptor.ok()) return errors::Wrap("failed to accept connection", acceptor.error());
    auto as = std::make_shared<acceptState>();
    as->acceptor = *acceptor;
    std::thread([as] {
      auto t = as->acceptor->Accept();
      {
        std::lock_guard<std::mutex> lock(as->mu);
        if (t.ok()) as->conn = *t;
        else as->err = t.error();
        as->done = true;
      }
      as->cv.notify_all();
      as->close();
    }).detach();

    auto cmd = RootWorkerCommand(config, execPath, as->acceptor->GetIPCAddress());
    if (!cmd.ok()) {
      as->close();
      return cmd.error();
    }
    process::StartProcess req;
    req.LaunchCommand.Command = *cmd;
    req.Stdin = static_cast<int>(process::StdinMode::BUFFER);
    req.Stderr.Mode = process::RedirectMode::STREAM;
    req.Stdout.Mode = process::RedirectMode::STREAM;
    req.UseGroupController = false;
    auto pid = pm->StartProcess(&req);
    if (!pid.ok()) {
      as->close();
      return errors::Wrap("failed to start root-worker", pid.error());
    }
    Log().WithField("pid", *pid).Info("Root-worker started with PID: ");
    {
      std::lock_guard<std::mutex> lock(mu);
      proc = *pid;
    }
    std::thread([pm = pm, p = *pid] {
      stderrToLogAdapter sender;
      if (Error err = pm->StreamStderr(p, sender)) {
        Log().WithError(err).Error("Failed to stream stderr from root-worker process");
      }
    }).detach();
    std::thread([pm = pm, p = *pid] {
      controllerLogAdapter sender(p);
      if (Error err = pm->StreamStdout(p, sender)) {
        Log().WithError(err).Error("Failed to stream the root-worker controller's diagnostics");
      }
    }).detach();

    // The connection, within the accept time-out.
    std::shared_ptr<transport::Transport> conn_t;
    {
      auto remove = ctx.AfterDone([as] {
        std::lock_guard<std::mutex> lock(as->mu);
        as->cv.notify_all();
      });
      Error fail;
      std::unique_lock<std::mutex> lock(as->mu);
      bool ended = as->cv.wait_for(lock, config.Timing.AcceptTimeout, [&] { return as->done || ctx.Done(); });
      if (as->done && as->err) {
        fail = errors::Wrap("failed to accept transport connection", as->err);
      } else if (as->done) {
        conn_t = as->conn;
      } else if (!ended) {
        fail = errors::Wrap("failed to accept connection from root-worker", errors::DeadlineExceeded());
      } else {
        fail = errors::Wrap("failed to accept connection from root-worker", ctx.Err());
      }
      lock.unlock();
      remove();
      if (fail) {
        Log().Info("Cleaning up root-worker process resources");
        stopWorker(*pid);
        as->close();
        return fail;
      }
    }
    Log().Info("Accepted transport connection from root-worker subprocess");
    if (config.TransportLoggingEnabled) conn_t = transport::NewLoggingTransport(conn_t);

    auto built = config.deps.buildClient(conn_t);
    std::function<void()> closeFn = built.ok() ? built->close : std::function<void()>();
    auto self = this;
    auto doCleanup = [self, closeFn, as, conn_t, p = *pid] {
      Log().Info("Cleaning up root-worker process resources");
      if (closeFn) closeFn();
      {
        std::lock_guard<std::mutex> lock(self->mu);
        self->conn.reset();
      }
      self->stopWorker(p);
      as->close();
      (void)conn_t->Close();
    };
    if (!built.ok()) {
      Log().WithError(built.error()).Error("failed to build root-worker client");
      doCleanup();
      return errors::Wrap("failed to build root-worker client", built.error());
    }
    {
      std::lock_guard<std::mutex> lock(mu);
      conn = built->conn;
    }
    if (Error err = waitHealthy(ctx, built->conn, doCleanup)) return err;
    std::lock_guard<std::mutex> lock(mu);
    client = built->client;
    cleanup = doCleanup;
    return client;
  }

  Error waitHealthy(const Context& ctx, std::shared_ptr<const rpc::ClientConn> c,
                    const std::function<void()>& doCleanup) {
    auto health = config.deps.newHealth(c);
    auto deadline = std::chrono::steady_clock::now() + config.Timing.HealthTimeout;
    for (;;) {
      auto [probeCtx, cancel] = Context::WithTimeout(Context::Background(), kHealthProbeTimeout);
      auto r = health->Check(probeCtx, healthproto::HealthCheckRequest());
      cancel();
      if (r.ok() && r->status() == healthproto::HealthCheckResponse::SERVING) return nullptr;
      if (std::chrono::steady_clock::now() > deadline) {
        doCleanup();
        return errors::Wrap("timeout waiting for root-worker healthy", errors::DeadlineExceeded());
      }
      if (ctx.WaitFor(config.Timing.HealthPollEvery)) {
        doCleanup();
        return ctx.Err();
      }
    }
  }

  std::shared_ptr<targetagentproto::TargetAgentClient> currentClient() {
    std::lock_guard<std::mutex> lock(mu);
    return client;
  }

  Result<bool> CheckPrivileges(const Context& ctx) override {
    auto c = currentClient();
    if (!c) return errors::New("root-worker client is not initialized");
    auto r = c->GetPrivilegeInfo(ctx, ::google::protobuf::Empty());
    if (!r.ok()) return errors::Wrap("failed to check privileges", r.error());
    return r->hasadmin();
  }

  Error LogVersion(const Context& ctx) override {
    auto c = currentClient();
    if (!c) return errors::New("root-worker client is not initialized");
    auto r = c->GetVersion(ctx, ::google::protobuf::Empty());
    if (!r.ok()) return errors::Wrap("failed to get root-worker version", r.error());
    Log().WithField("version", r->version()).Infof("Root-worker version: {}", r->version());
    return nullptr;
  }

  Error StreamLogs(const logging::FieldLogger& logger) override {
    auto c = currentClient();
    if (!c) return errors::New("root-worker client is not initialized");
    auto stream = c->StreamLogs(logsCtx, ::google::protobuf::Empty());
    if (!stream.ok()) {
      // Closed before the stream opened: the same as a stream cut by Close.
      if (logsCtx.Done()) {
        logger.Info("Log stream closed");
        return nullptr;
      }
      return errors::Wrap("failed to start log stream", stream.error());
    }
    for (;;) {
      auto entry = (*stream)->Recv();
      if (!entry.ok()) {
        auto* st = dynamic_cast<const rpc::StatusError*>(entry.error().get());
        if ((st && st->Code() == grpc::StatusCode::CANCELLED) || errors::Is(entry.error(), errors::Canceled()) ||
            logsCtx.Done()) {
          logger.Info("Log stream closed");
          return nullptr;
        }
        return errors::Wrap("error receiving log entry", entry.error());
      }
      if (entry->ByteSizeLong() == 0) {
        logger.Warn("Received nil log entry from root-worker");
        continue;
      }
      logging::Entry rec;
      rec.time = std::chrono::system_clock::now();
      auto [level, msg] = conversion::LogEntryFromProto(*entry, rec);
      if (!logger.IsLevelEnabled(level)) continue;
      logger.WithFields(rec.data).Log(level, "[RootWorker] " + msg);
    }
  }

  void StartWatchdog(std::function<void()> callback) override {
    std::optional<int> p;
    {
      std::lock_guard<std::mutex> lock(mu);
      p = proc;
    }
    auto wait = config.deps.waitProcess;
    std::thread([p, wait, callback = std::move(callback)] {
      if (!p) {
        Log().Error("root-worker watchdog wait error: no process");
      } else {
        auto r = wait(*p);
        if (!r.ok()) {
          Log().Errorf("root-worker watchdog wait error: {}", r.error()->Text());
        } else {
          Log().Warnf("root-worker process exited: exit status {}", *r);
        }
      }
      callback();
    }).detach();
  }

  void Close() override {
    std::call_once(closeOnce, [this] {
      Log().Info("Closing the root-worker process");
      cancelLogs();
      std::function<void()> fn;
      {
        std::lock_guard<std::mutex> lock(mu);
        fn.swap(cleanup);
      }
      if (fn) fn();
      std::lock_guard<std::mutex> lock(mu);
      proc.reset();
      client.reset();
      Log().Info("Root worker process cleaned up");
    });
  }
};

Result<std::string> OwnExecutable() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return util::NewSysError("readlink", "/proc/self/exe", ec.value());
  return p.string();
}

}  // namespace

Result<std::shared_ptr<RootWorkerProcess>> NewRootWorkerProcess(std::shared_ptr<process::ProcessManager> pm,
                                                                std::shared_ptr<AcceptorFactory> af,
                                                                RootWorkerProcessConfig config) {
  auto w = std::make_shared<rootWorkerProcessImpl>();
  if (config.Timing.AcceptTimeout.count() == 0) config.Timing.AcceptTimeout = kDefaultAcceptTimeout;
  if (config.Timing.HealthPollEvery.count() == 0) config.Timing.HealthPollEvery = kDefaultHealthPollEvery;
  if (config.Timing.HealthTimeout.count() == 0) config.Timing.HealthTimeout = kDefaultHealthTimeout;
  if (!config.deps.buildClient) config.deps.buildClient = DefaultBuildClient;
  if (!config.deps.newHealth) {
    config.deps.newHealth = [](std::shared_ptr<const rpc::ClientConn> c) {
      return std::make_shared<healthproto::HealthClient>(std::move(c));
    };
  }
  if (!config.deps.waitProcess) {
    // The process manager's own end-of-process signal: its waiter reaps.
    config.deps.waitProcess = [pm](int pid) -> Result<int> {
      auto [code, err] = pm->WaitProcess(Context::Background(), pid);
      if (err && code == -1 && errors::As<process::CleanupError>(err) == nullptr) return err;
      return code;
    };
  }
  std::string exec = config.ExecPath;
  if (exec.empty()) {
    auto own = OwnExecutable();
    if (!own.ok()) return errors::Wrap("failed to find executable path", own.error());
    exec = *own;
  }
  w->pm = std::move(pm);
  w->af = af ? std::move(af) : std::make_shared<UDSAcceptorFactory>();
  w->execPath = exec;
  w->config = std::move(config);
  return std::shared_ptr<RootWorkerProcess>(w);
}

}  // namespace lumetra::privilege
