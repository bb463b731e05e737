#include "quarv-cli/service/client/autostart.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <functional>

#include "quarv-cli/configstore/configstore.h"
#include "quarv-cli/service/daemonstate/daemonstate.h"
#include "quarv-cli/service/server/server.h"
#include "quarv-engine/daemon/daemon.h"
#include "quarv-engine/logging/logger.h"
#include "quarv-engine/logging/logging.h"
#include "quarv-engine/message/message.h"
#include "quarv-engine/pidfiles/pidfiles.h"
#include "quarv-engine/userdirs/userdirs.h"
#include "quarv-engine/util/oserror.h"

namespace lumetra::client {

namespace {

constexpr const char* kAutostartKey = "daemon-autostart";
constexpr const char* kLoopback = "127.0.0.1";
// How many ports a background start tries when the chosen one is taken
// before the daemon binds it.
constexpr int kStartAttempts = 3;

using google::protobuf::Empty;

}  // namespace

// Every daemon this program serves is set up alike, whichever way it was
// started and on whatever port. What it writes until it serves reaches the
// process that started it, which reports a failed start with it; once it
// serves, that process is gone soon, so standard output and error go to the
// daemon's log (or nowhere when it logs to standard output itself and that
// is the start pipe), and no write to a closed pipe can end it.
grpcserver::GrpcServerConfig AsDaemonProcess(grpcserver::GrpcServerConfig config, bool discard_stdout_log) {
  ::signal(SIGPIPE, SIG_IGN);
  const std::string log = config.LogPath;
  std::function<void()> then = std::move(config.OnServing);
  config.OnServing = [log, discard_stdout_log, then] {
    if (then) then();
    // The folder the daemon was started from is not held: it may be removed
    // or unmounted while the daemon lives. Every path the daemon was given
    // is absolute by now, and clients send absolute paths.
    if (auto state = userdirs::StateDir(); !state.ok() || ::chdir(state->c_str()) != 0) (void)::chdir("/");
    std::fflush(nullptr);
    // The log the daemon opened when it started (beneath its folder, never
    // through a link), not its path again: a link put at that path since
    // would send this output anywhere.
    int fd = -1;
    if (!log.empty() && log != "stdout") {
      if (auto file = logging::CurrentLogOutputFile(); file && file->Path() == log && file->Fd() >= 0) {
        fd = ::fcntl(file->Fd(), F_DUPFD_CLOEXEC, 0);
      }
    }
    if (fd < 0 && !discard_stdout_log) return;
    if (fd < 0) fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (fd < 0) return;
    ::dup2(fd, STDOUT_FILENO);
    ::dup2(fd, STDERR_FILENO);
    ::close(fd);
  };
  return config;
}

namespace {

// `cause`, the failure to reach the daemon at `host`:`port`, told as what it
// is when the PID file of that address names a daemon of this program that
// is still running: a daemon that does not answer, with its process id and
// the command that stops it. Otherwise `cause` unchanged.
Error RunningButNotAnswering(const std::string& host, int64_t port, bool explicit_port, Error cause) {
  auto path = pidfiles::ConstructPidFilePath(host, port);
  if (!path.ok()) return cause;
  auto pid = pidfiles::GetPid(*path);
  if (!pid.ok() || daemon::CheckIsOwnDaemon(*pid)) return cause;
  const std::string stop = explicit_port ? "daemon stop --force --server-port " + std::to_string(port)
                                         : "daemon stop --force";
  const std::string address = host + ":" + std::to_string(port);
  // Commands that print only the codes of a failure still show the process
  // and the command.
  Error told = errors::Wrap("the daemon with process id " + std::to_string(*pid) + " is running at " + address +
                                " but is not answering; stop it with `" + stop + "`",
                            std::move(cause));
  return message::WithMetadata(message::Wrap("cli.service.client.DAEMON_NOT_ANSWERING", std::move(told)),
                               {{"pid", std::to_string(*pid)}, {"serverAddress", address}, {"stopCommand", stop}});
}

}  // namespace

// The state lock of one discovery, released on every way out unless it was
// released earlier on purpose.
class StateLockScope {
 public:
  explicit StateLockScope(daemonstate::Lock lock) : lock_(std::move(lock)) {}
  ~StateLockScope() { (void)lock_.Release(); }
  Error Release() { return lock_.Release(); }

 private:
  daemonstate::Lock lock_;
};

AutostartClient::AutostartClient(std::shared_ptr<BackgroundServerRunner> background,
                                 std::shared_ptr<ForegroundServerRunner> foreground, KillFunc kill_server,
                                 std::string origin)
    : background_(std::move(background)),
      foreground_(std::move(foreground)),
      kill_server_(std::move(kill_server)),
      origin_(std::move(origin)) {}

AutostartClient AutostartClient::WithClient(std::string kind) const {
  AutostartClient copy = *this;
  copy.origin_ = std::move(kind);
  return copy;
}

Result<quarvproto::QuarvClient> AutostartClient::QuarvClient(const grpcserver::GrpcServerConfig& config) {
  if (config.Port != 0) return RunServerAndConnect(config);
  Connected c = ConnectOrStartDaemon(CanAutostart(), false, config);
  if (c.error) return c.error;
  if (!c.client) return errors::New("no daemon client");
  return *c.client;
}

StartOutcome AutostartClient::StartBackgroundDaemon(const grpcserver::GrpcServerConfig& config) const {
  if (config.Port != 0) {
    Error err = background_->Run(config);
    return {err == nullptr, err};
  }
  Connected c = ConnectOrStartDaemon(true, false, config);
  return {c.started, c.error};
}

StartOutcome AutostartClient::StartForegroundDaemon(const grpcserver::GrpcServerConfig& config) const {
  if (config.Port != 0) {
    // Also the child of a background start on an explicit port.
    Error err = foreground_->Run(AsDaemonProcess(config, /*discard_stdout_log=*/false));
    return {err == nullptr, err};
  }
  Connected c = ConnectOrStartDaemon(true, true, config);
  return {c.started, c.error};
}

Error AutostartClient::RunDaemonChild(const grpcserver::GrpcServerConfig& given) const {
  grpcserver::GrpcServerConfig config = AsDaemonProcess(given, /*discard_stdout_log=*/true);
  // The parent holds the state lock for the whole start.
  auto lifetime = daemonstate::AcquireLifetimeLock();
  if (!lifetime.ok()) return lifetime.error();
  auto store = daemonstate::NewStore();
  if (!store.ok()) return errors::Join({store.error(), lifetime->Release()});
  if (Error err = store->Write(config.Host, config.Port)) return errors::Join({err, lifetime->Release()});

  Error run = foreground_->Run(config);
  Error release = lifetime->Release();
  Error cleanup;
  // After a failed run the record stays: the parent removes it.
  if (!run && !release) {
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), limits_.remove_record);
    cleanup = daemonstate::RemoveIfStopped(ctx, config.Host, config.Port);
    cancel();
  }
  return errors::Join({run, release, cleanup});
}

Result<quarvproto::QuarvClient> AutostartClient::StartAndConnect(const grpcserver::GrpcServerConfig& config) const {
  if (Error err = background_->Run(config)) return err;
  auto kill = [&]() -> Error { return kill_server_ ? kill_server_(config.Host, config.Port) : nullptr; };
  auto connector = NewEngineConnector(config.Host, true, origin_);
  if (!connector.ok()) return errors::Join({connector.error(), kill()});
  auto conn = connector->Connect(config.Host, config.Port, limits_.connect_after_start);
  if (!conn.ok()) return errors::Join({conn.error(), kill()});
  return quarvproto::QuarvClient(*conn);
}

Result<quarvproto::QuarvClient> AutostartClient::RunServerAndConnect(const grpcserver::GrpcServerConfig& config) const {
  // A quick first attempt: the daemon may well be there already, and its
  // authority is not waited for.
  Error first;
  if (auto connector = NewEngineConnector(config.Host, false, origin_); connector.ok()) {
    auto conn = connector->Connect(config.Host, config.Port, limits_.explicit_first_connect);
    if (conn.ok()) return quarvproto::QuarvClient(*conn);
    first = conn.error();
  } else {
    first = connector.error();
  }
  if (!AddressIsLocal(config.Host) || !CanAutostart()) return first;
  // A daemon of ours holds the port but does not answer: another one could
  // only fail to bind it.
  if (Error running = RunningButNotAnswering(config.Host, config.Port, true, first); running != first) return running;

  if (Error err = background_->Run(config)) return err;
  auto connector = NewEngineConnector(config.Host, true, origin_);
  if (!connector.ok()) return connector.error();
  auto conn = connector->Connect(config.Host, config.Port, limits_.explicit_connect_after_start);
  if (!conn.ok()) return conn.error();
  return quarvproto::QuarvClient(*conn);
}

AutostartClient::Connected AutostartClient::ConnectOrStartDaemon(bool autostart, bool foreground,
                                                                 grpcserver::GrpcServerConfig config) const {
  // The time limit covers only the wait for the state lock.
  auto [lock_ctx, cancel] = Context::WithTimeout(Context::Background(), limits_.state_lock);
  auto lock = daemonstate::AcquireStateLock(lock_ctx);
  cancel();
  if (!lock.ok()) return {std::nullopt, false, lock.error()};
  StateLockScope state_lock(std::move(*lock));
  return ConnectOrStartLocked(autostart, foreground, std::move(config), state_lock);
}

AutostartClient::Connected AutostartClient::ConnectOrStartLocked(bool autostart, bool foreground,
                                                                 grpcserver::GrpcServerConfig config,
                                                                 StateLockScope& state_lock) const {
  auto fail = [](Error err) { return Connected{std::nullopt, false, std::move(err)}; };

  auto store = daemonstate::NewStore();
  if (!store.ok()) return fail(store.error());
  auto record = store->Read();
  auto held = daemonstate::LifetimeLockHeld();
  if (!held.ok()) return fail(held.error());

  bool start = false;
  if (!record.ok()) {
    const Error read_err = record.error();
    if (*held) return fail(errors::Wrap("daemon is running but its metadata is unavailable", read_err));
    if (errors::Is(read_err, daemonstate::ErrInvalidDaemonMetadata())) {
      if (Error rm = store->Remove()) return fail(errors::Join({read_err, rm}));
    } else if (!util::IsNotExist(read_err)) {
      return fail(read_err);
    }
    start = true;
  } else if (!*held) {
    // A record left by a daemon that has ended.
    if (Error rm = store->Remove()) return fail(rm);
    start = true;
  } else {
    // A daemon should be at the recorded address: probe it.
    const TransportWarmUp warm_up;
    Error probe;
    auto connector = NewEngineConnector(record->Host, true, origin_);
    if (!connector.ok()) {
      probe = connector.error();
    } else {
      auto conn = connector->Connect(record->Host, record->ServerPort, limits_.recorded_connect);
      if (!conn.ok()) {
        probe = conn.error();
      } else {
        quarvproto::QuarvClient client(*conn);
        auto [ctx, cancel_call] = Context::WithTimeout(Context::Background(), limits_.recorded_version);
        auto version = client.GetVersion(ctx, Empty());
        cancel_call();
        if (version.ok()) return Connected{client, false, nullptr};
        probe = version.error();
      }
    }
    auto still = daemonstate::LifetimeLockHeld();
    if (!still.ok()) return fail(errors::Join({probe, still.error()}));
    // The daemon lives but does not answer: starting another one would
    // only collide with it.
    if (*still) return fail(RunningButNotAnswering(record->Host, record->ServerPort, false, probe));
    // The daemon has just ended.
    if (Error rm = store->Remove()) return fail(errors::Join({probe, rm}));
    if (!autostart) return fail(probe);
    return StartNewDaemon(foreground, std::move(config), state_lock);
  }

  if (start && !autostart) return fail(daemonstate::ErrNoRunningDaemon());
  return StartNewDaemon(foreground, std::move(config), state_lock);
}

AutostartClient::Connected AutostartClient::StartNewDaemon(bool foreground, grpcserver::GrpcServerConfig config,
                                                           StateLockScope& state_lock) const {
  auto fail = [](Error err) { return Connected{std::nullopt, false, std::move(err)}; };
  auto store = daemonstate::NewStore();
  if (!store.ok()) return fail(store.error());

  auto port = allocate_port_(kLoopback, {config.HttpPort});
  if (!port.ok()) return fail(port.error());
  config.Host = kLoopback;
  config.Port = *port;

  if (foreground) {
    auto lifetime = daemonstate::AcquireLifetimeLock();
    if (!lifetime.ok()) return fail(lifetime.error());
    if (Error err = store->Write(config.Host, config.Port)) return fail(errors::Join({err, lifetime->Release()}));
    // Other processes may find this daemon from here on.
    if (Error err = state_lock.Release()) return fail(errors::Join({err, lifetime->Release()}));
    Error run = foreground_->Run(AsDaemonProcess(config, /*discard_stdout_log=*/false));
    Error release = lifetime->Release();
    Error cleanup;
    if (!release) {
      auto [ctx, cancel] = Context::WithTimeout(Context::Background(), limits_.remove_record);
      cleanup = daemonstate::RemoveIfStopped(ctx, config.Host, config.Port);
      cancel();
    }
    return Connected{std::nullopt, true, errors::Join({run, release, cleanup})};
  }

  // The port was free when chosen but nothing held it since: another
  // process may take it before the child binds it. Then the start is tried
  // again on a newly chosen port.
  for (int attempt = 1;; ++attempt) {
    Error err = background_->StartDaemonChild(config);
    if (!err) break;
    // A child that failed may have left its record behind.
    auto left = store->Read();
    if (!left.ok()) {
      if (!util::IsNotExist(left.error())) return fail(errors::Join({err, left.error()}));
    } else if (left->Host == config.Host && left->ServerPort == config.Port) {
      if (Error rm = store->Remove()) return fail(errors::Join({err, rm}));
    }
    if (attempt >= kStartAttempts || !server::PortBusy(kLoopback, config.Port)) return fail(err);
    logging::ProcessLogger()
        ->WithFields({{"port", config.Port}, {"attempt", attempt}})
        .WithError(err)
        .Info("The daemon's port was taken by another process; starting it on another port");
    auto next = allocate_port_(kLoopback, {config.HttpPort});
    if (!next.ok()) return fail(errors::Join({err, next.error()}));
    config.Port = *next;
  }

  auto connector = NewEngineConnector(kLoopback, true, origin_);
  if (!connector.ok()) return Connected{std::nullopt, true, connector.error()};
  auto conn = connector->Connect(kLoopback, config.Port, limits_.connect_after_start);
  if (!conn.ok()) return Connected{std::nullopt, true, conn.error()};
  return Connected{quarvproto::QuarvClient(*conn), true, nullptr};
}

std::shared_ptr<AutostartClient> NewDefaultAutostartClient(std::shared_ptr<ForegroundServerRunner> foreground,
                                                           std::ostream* output, std::string origin) {
  auto background = std::make_shared<ChildProcessRunner>(server::BackgroundRunner(server::DaemonStart, output));
  KillFunc kill = [](const std::string& host, int64_t port) { return server::Shutter().Kill(host, port); };
  return std::make_shared<AutostartClient>(std::move(background), std::move(foreground), std::move(kill),
                                           std::move(origin));
}

bool CanAutostart() {
  const configstore::Store& store = configstore::Global();
  if (!store.IsSet(kAutostartKey)) return true;
  auto v = store.GetBool(kAutostartKey);
  return v.ok() ? *v : true;
}

namespace {

bool IPv4IsLocal(const uint8_t* b) {
  if (b[0] == 0 && b[1] == 0 && b[2] == 0 && b[3] == 0) return true;  // unspecified
  if (b[0] == 127) return true;                                       // loopback
  if (b[0] == 169 && b[1] == 254) return true;                        // link-local unicast
  if (b[0] == 224 && b[1] == 0 && b[2] == 0) return true;             // link-local multicast
  if (b[0] == 10) return true;                                        // private
  if (b[0] == 172 && (b[1] & 0xf0) == 16) return true;
  if (b[0] == 192 && b[1] == 168) return true;
  return false;
}

bool IPv6IsLocal(const in6_addr& a) {
  const uint8_t* b = a.s6_addr;
  if (IN6_IS_ADDR_V4MAPPED(&a)) return IPv4IsLocal(b + 12);
  if (IN6_IS_ADDR_UNSPECIFIED(&a) || IN6_IS_ADDR_LOOPBACK(&a)) return true;
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return true;  // fe80::/10
  if (b[0] == 0xff && (b[1] & 0x0f) == 0x02) return true;  // multicast, link-local scope
  if ((b[0] & 0xfe) == 0xfc) return true;                  // fc00::/7
  return false;
}

}  // namespace

bool AddressIsLocal(const std::string& host) {
  in_addr v4{};
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) return IPv4IsLocal(reinterpret_cast<const uint8_t*>(&v4.s_addr));
  in6_addr v6{};
  if (::inet_pton(AF_INET6, host.c_str(), &v6) == 1) return IPv6IsLocal(v6);

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (host.empty() || ::getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0) return false;
  bool local = false;
  for (addrinfo* ai = res; ai && !local; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET) {
      local = IPv4IsLocal(reinterpret_cast<const uint8_t*>(&reinterpret_cast<sockaddr_in*>(ai->ai_addr)->sin_addr));
    } else if (ai->ai_family == AF_INET6) {
      local = IPv6IsLocal(reinterpret_cast<sockaddr_in6*>(ai->ai_addr)->sin6_addr);
    }
  }
  ::freeaddrinfo(res);
  return local;
}

}  // namespace lumetra::client
