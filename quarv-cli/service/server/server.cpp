/*
 * Starts the daemon as a separate process, makes sure that it is the one answering, and stops it
 * again. BackgroundRunner::Start launches the executable, waits in WaitForDaemonReady for a
 * version call to succeed, then compares the PID file with the launched process; a failure at
 * either check kills the process and removes its PID file before the error is returned. The PID
 * file path, built from host and port, is what links a start to a later Shutter::Kill. The port
 * functions learn what is free by opening a listening socket and closing it again.
 */
#include "quarv-cli/service/server/server.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <chrono>
#include <ostream>
#include <thread>

#include "quarv-cli/configstore/configstore.h"
#include "quarv-cli/service/clijson/clijson.h"
#include "quarv-cli/service/server/connect.h"
#include "quarv-engine/daemon/daemon.h"
#include "quarv-engine/message/message.h"
#include "quarv-engine/pidfiles/pidfiles.h"
#include "quarv-engine/terminology/terminology.h"
#include "quarv-engine/userdirs/userdirs.h"
#include "quarv-engine/util/atomicfile.h"
#include "quarv-engine/util/oserror.h"
#include "quarv-engine/util/text.h"

namespace lumetra::server {

namespace {

class ProcessHandle final : public StartedProcess {
 public:
  explicit ProcessHandle(daemon::StartedProcess p) : p_(std::move(p)) {}
  Error KillAndWait() override { return p_.KillAndWait(); }
  int64_t PID() const override { return p_.PID(); }
  std::string Output() const override { return p_.Output(); }

 private:
  daemon::StartedProcess p_;
};

Result<std::shared_ptr<StartedProcess>> StartProcess(const std::string& executable,
                                                     const std::vector<std::string>& arguments, bool detach,
                                                     bool attach) {
  auto p = daemon::Daemon().Start(executable, arguments, detach, attach);
  if (!p.ok()) return p.error();
  return std::shared_ptr<StartedProcess>(std::make_shared<ProcessHandle>(std::move(*p)));
}

// The time limit of a readiness failure that is a daemon not answering
// (engine.grpcconnection.SERVER_DID_NOT_RESPOND); empty for other failures.
std::string NoAnswerWithin(const Error& err) {
  std::string within;
  errors::Walk(err, [&](const Error& e) {
    auto m = std::dynamic_pointer_cast<const message::MessageImpl>(e);
    if (!m || m->Code() != "engine.grpcconnection.SERVER_DID_NOT_RESPOND") return false;
    auto timeout = m->GetMetadata().find("timeout");
    within = timeout != m->GetMetadata().end() ? timeout->second : "the time allowed";
    return true;
  });
  return within;
}

// The kill result and the PID-file deletion result of a failed start.
std::pair<Error, Error> CleanupStartedDaemon(const std::shared_ptr<StartedProcess>& process, const std::string& host,
                                             int64_t port) {
  if (!process) return {nullptr, nullptr};
  // Kill first: a daemon still running could otherwise write its PID file after the deletion.
  Error kill = process->KillAndWait();
  Error del = DeleteStartedDaemonPidFile(process->PID(), host, port);
  return {kill, del};
}

// A listening TCP socket on host:port.
Result<int> ListenTCP(const std::string& host, int64_t port) {
  const std::string address = JoinHostPort(host, port);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  const std::string service = std::to_string(port);
  // An empty host becomes a null node, which together with AI_PASSIVE yields the wildcard address.
  // AI_NUMERICSERV keeps the port from being looked up as a service name.
  int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), service.c_str(), &hints, &res);
  if (rc != 0) return errors::New("listen tcp " + address + ": lookup " + host + ": " + ::gai_strerror(rc));
  Error last;
  // A name may resolve to several addresses. The first that can be bound and listened on wins; if
  // none can, the error returned is that of the last one tried.
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      last = util::NewSysError("listen tcp " + address + ": socket", "", errno);
      continue;
    }
    // SO_REUSEADDR lets the bind succeed while closed connections of an earlier daemon linger in
    // TIME_WAIT. On Linux a socket that is still listening makes it fail all the same, which is
    // what PortBusy relies on.
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
      // Kept as a SysError so that PortBusy can find the errno, and built before close(), which
      // may change errno.
      last = util::NewSysError("listen tcp " + address + ": bind", "", errno);
      ::close(fd);
      continue;
    }
    if (::listen(fd, SOMAXCONN) != 0) {
      last = util::NewSysError("listen tcp " + address + ": listen", "", errno);
      ::close(fd);
      continue;
    }
    ::freeaddrinfo(res);
    return fd;
  }
  ::freeaddrinfo(res);
  if (!last) last = errors::New("listen tcp " + address + ": no address");
  return last;
}

}  // namespace

Error CannotStartNewServer(Error cause, const std::string& no_answer_within) {
  // A server that ended at its start said why (a full disk, say): that is
  // the reason given.
  const std::string said = daemon::StartOutputOf(cause);
  // The first reason that applies wins: the server's own start-up output, then the time limit,
  // then the general guess. A no_answer_within of "3s" gives "The new server was started but did
  // not answer within 3s." The output is taken from cause above, before cause is moved into the
  // message.
  const std::string reason =
      !said.empty() ? "The new server ended at start-up: " + said
      : no_answer_within.empty()
          ? "This might be because a server is already running on the specified hostname and port, or because "
            "the specified hostname and port are invalid."
          : "The new server was started but did not answer within " + no_answer_within + ".";
  return message::WithMetadata(message::Wrap(kCannotStartNewServer, std::move(cause)), {{"failureReason", reason}});
}

Result<std::shared_ptr<StartedProcess>> DaemonStart(const std::string& executable,
                                                    const std::vector<std::string>& arguments) {
  return StartProcess(executable, arguments, /*detach=*/true, /*attach=*/false);
}

Result<std::shared_ptr<StartedProcess>> DaemonStartAttached(const std::string& executable,
                                                            const std::vector<std::string>& arguments) {
  return StartProcess(executable, arguments, /*detach=*/false, /*attach=*/true);
}

// Writes each setting as a flag followed by its value, and keeps empty values as empty arguments
// so that the pairs stay aligned. Port 50051 becomes "--server-port" "50051".
std::vector<std::string> ServerConfigToArgs(const grpcserver::GrpcServerConfig& c, const std::string& config_file) {
  std::vector<std::string> args = {
      "--server-hostname",      c.Host,
      "--server-port",          std::to_string(c.Port),
      "--http-port",            std::to_string(c.HttpPort),
      "--http-chunk-bytes",     std::to_string(c.HttpChunkBytes),
      "--jobs",                 std::to_string(c.ParallelJobs),
      "--data-dir",             c.DataDirectory,
      "--log-level",            c.LogLevel,
      "--log-file",             c.LogPath,
      "--deployment-tools-dir", c.DeploymentToolsDir,
      "--adb-path",             c.ADBPath,
  };
  if (!config_file.empty()) {
    args.push_back("--config");
    args.push_back(config_file);
  }
  return args;
}

// ------------------------------------------------------------------ background

BackgroundRunner::BackgroundRunner(CommandRunner run_command, std::ostream* output)
    : BackgroundRunner(std::move(run_command), output, daemon::SelfExecutable()) {}

BackgroundRunner::BackgroundRunner(CommandRunner run_command, std::ostream* output, std::string executable)
    : run_command_(std::move(run_command)), output_(output), executable_(std::move(executable)) {}

Error BackgroundRunner::Run(const grpcserver::GrpcServerConfig& config) const { return Start(config, false); }

Error BackgroundRunner::StartDaemonChild(const grpcserver::GrpcServerConfig& config) const {
  return Start(config, true);
}

Error BackgroundRunner::Start(const grpcserver::GrpcServerConfig& config, bool daemon_child) const {
  // The launched process has to be the server itself, not a launcher that exits, because its PID
  // is compared with the PID file below.
  std::vector<std::string> args = {"daemon", "start", "--block"};
  for (auto& a : ServerConfigToArgs(config, configstore::Global().ConfigFileUsed())) args.push_back(std::move(a));
  if (daemon_child) args.push_back("--daemon-child");

  if (!run_command_) return CannotStartNewServer(errors::New("no command runner"));
  auto started = run_command_(executable_, args);
  if (!started.ok()) return CannotStartNewServer(started.error());
  std::shared_ptr<StartedProcess> process = *started;

  if (Error err = WaitForDaemonReady(config, limits_)) {
    auto [kill, del] = CleanupStartedDaemon(process, config.Host, config.Port);
    // Killed while it still ran (no exit of its own): it did not answer.
    const std::string within = process && !kill ? NoAnswerWithin(err) : "";
    Error cause = errors::Join({err, kill, del});
    // CannotStartNewServer gets the output back with StartOutputOf, so it has to be attached
    // before that call.
    if (process) cause = daemon::WithStartOutput(cause, process->Output());
    return CannotStartNewServer(cause, within);
  }
  // A successful version call proves that some daemon answers on the port, not that it is the one
  // launched here; an older one may hold the port. Comparing PIDs settles it. Without a process
  // handle, 0 is compared.
  if (Error err = CheckStartedDaemonPidFile(process ? process->PID() : 0, config)) {
    auto [kill, del] = CleanupStartedDaemon(process, config.Host, config.Port);
    return CannotStartNewServer(errors::Join({err, kill, del}));
  }

  if (output_ && !clijson::JSONOutputRequested()) {
    *output_ << "Daemon process started; to stop call `" << terminology::GetProductBinaryName()
             << " daemon stop`.\n";
    output_->flush();
  }
  // The handle goes away here; the daemon keeps running.
  return nullptr;
}

// ------------------------------------------------------------------ shutter

Error Shutter::Shutdown(const quarvproto::QuarvClient& client) const {
  return client.Shutdown(Context::Background(), ::google::protobuf::Empty()).error();
}

// Needs no connection, so it does not depend on the daemon still answering calls: the process is
// found through its PID file.
Error Shutter::Kill(const std::string& host, int64_t port) const {
  auto path = pidfiles::ConstructPidFilePath(host, port);
  if (!path.ok()) return path.error();
  return daemon::Daemon(executable_).Kill(*path);
}

// ------------------------------------------------------------------ ports

bool PortBusy(const std::string& host, int64_t port) {
  auto fd = ListenTCP(host, port);
  if (fd.ok()) {
    ::close(*fd);
    return false;
  }
  // Only an address in use counts as busy. Other failures, such as a host that does not resolve or
  // a port that needs privileges, give false, so false does not promise that a bind would succeed.
  return errors::Walk(fd.error(), [](const Error& e) {
    auto se = std::dynamic_pointer_cast<const util::SysError>(e);
    return se && se->Errno() == EADDRINUSE;
  });
}

Result<int64_t> AllocatePort(const std::string& host, const std::vector<int64_t>& hold) {
  std::vector<int> open;
  auto close_all = [&open] {
    for (int fd : open) ::close(fd);
    open.clear();
  };
  // The ports in hold are kept open while the kernel picks one, so it cannot pick any of them.
  // With hold {50051, 0} port 50051 is bound and 0 is skipped, as it names no particular port.
  for (int64_t port : hold) {
    if (port == 0) continue;
    auto fd = ListenTCP(host, port);
    if (!fd.ok()) {
      close_all();
      return errors::Wrap("failed to reserve port " + std::to_string(port), fd.error());
    }
    open.push_back(*fd);
  }
  auto fd = ListenTCP(host, 0);
  if (!fd.ok()) {
    close_all();
    return errors::Wrap("failed to allocate server port", fd.error());
  }
  open.push_back(*fd);

  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  int64_t port = -1;
  if (::getsockname(*fd, reinterpret_cast<sockaddr*>(&ss), &len) == 0) {
    if (ss.ss_family == AF_INET) port = ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
    if (ss.ss_family == AF_INET6) port = ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  }
  const int family = ss.ss_family;
  // The sockets are closed before returning: the caller gets a number, not a reservation, and a
  // later bind can still find it taken.
  close_all();
  if (port < 0) return errors::New("unexpected server listener address family " + std::to_string(family));
  return port;
}

// ------------------------------------------------------------------ readiness

std::string DaemonReadinessHost(const std::string& host) {
  in_addr v4{};
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) return v4.s_addr == 0 ? "127.0.0.1" : host;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_UNSPECIFIED(&v6)) return "::1";
    if (IN6_IS_ADDR_V4MAPPED(&v6)) {
      static const unsigned char zero[4] = {0, 0, 0, 0};
      if (std::memcmp(&v6.s6_addr[12], zero, 4) == 0) return "127.0.0.1";
    }
  }
  return host;
}

Result<tlsconfig::ClientTLSConfig> NewDaemonReadinessCredentials(const std::string& config_dir,
                                                                 const std::string& server_name,
                                                                 std::chrono::milliseconds wait) {
  std::string dir = config_dir;
  if (dir.empty()) {
    auto d = userdirs::ConfigDir();
    if (!d.ok()) return d.error();
    dir = *d;
  }
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), wait);
  // The root certificate read below belongs to the local authority in dir, which a daemon that has
  // just started may not have set up yet; hence the wait, bounded by `wait`.
  Error waited = tlsconfig::WaitForAuthority(ctx, dir, std::chrono::milliseconds(100));
  cancel();
  if (waited) return waited;

  auto manager = tlsconfig::NewManager(dir);
  if (!manager.ok()) return manager.error();
  auto root = (*manager)->RootCertificatePEM();
  if (!root.ok()) return root.error();
  auto cert = (*manager)->GenerateClientCertificate(kReadinessClientName);
  if (!cert.ok()) return cert.error();
  return tlsconfig::NewClientCredentials(server_name, *root, *cert);
}

Error WaitForDaemonReady(const grpcserver::GrpcServerConfig& config, const ReadinessLimits& limits) {
  const std::string dial = DaemonReadinessHost(config.Host);
  auto creds = NewDaemonReadinessCredentials(config.ConfigDirectory, config.Host, limits.authority);
  if (!creds.ok()) return creds.error();
  ConnectOptions opts;
  opts.tls = *creds;
  // A daemon that is still starting is noticed within a fraction of a
  // second of listening.
  opts.reconnect_backoff = std::chrono::milliseconds(100);
  auto conn = Connect(dial, config.Port, limits.connect, opts);
  if (!conn.ok()) return conn.error();
  quarvproto::QuarvClient client(*conn);
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), limits.version);
  // A ready channel shows just that the transport is up; an answered call shows that the daemon
  // serves requests. The three limits run one after another, so the whole wait can last as long as
  // their sum.
  Error err = client.GetVersion(ctx, ::google::protobuf::Empty()).error();
  cancel();
  return err;
}

Error CheckStartedDaemonPidFile(int64_t pid, const grpcserver::GrpcServerConfig& config) {
  auto path = pidfiles::ConstructPidFilePath(config.Host, config.Port);
  if (!path.ok()) return path.error();
  // The daemon writes its PID file right after its port starts listening, so
  // the first call can be answered a moment before the file appears.
  auto recorded = pidfiles::GetPid(*path);
  const auto deadline = std::chrono::steady_clock::now() + kPidFileWait;
  // Only a missing file is waited for, in steps of 50 ms; another read error or a wrong PID ends
  // the wait at once.
  while (!recorded.ok() && util::IsNotExist(recorded.error()) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    recorded = pidfiles::GetPid(*path);
  }
  if (!recorded.ok()) {
    return errors::Wrap("started daemon did not create PID file " + util::QuoteText(*path), recorded.error());
  }
  if (*recorded != pid) {
    return errors::New("started daemon PID " + std::to_string(pid) + " does not match PID file " +
                       util::QuoteText(*path) + " containing " + std::to_string(*recorded));
  }
  return nullptr;
}

Error DeleteStartedDaemonPidFile(int64_t pid, const std::string& host, int64_t port) {
  if (pid <= 0) return nullptr;
  auto path = pidfiles::ConstructPidFilePath(host, port);
  if (!path.ok()) return path.error();
  auto recorded = pidfiles::GetPid(*path);
  // A file that cannot be read or that records another process is left alone without an error,
  // since it may belong to another daemon on the same host and port.
  if (!recorded.ok() || *recorded != pid) return nullptr;
  if (Error gone = util::RemoveUserFile(*path); gone && !util::IsNotExist(gone)) return gone;
  return nullptr;
}

}  // namespace lumetra::server
