#pragma once
// Getting a client of the engine daemon: talk to the daemon that runs, start
// one in the background, or serve in this process (through the foreground
// runner the program hands in: this library never links the daemon).
//
//   auto connector = client::NewDefaultAutostartClient(serve_here, &std::cout);
//   auto quarv = connector->QuarvClient(config);   // finds or starts the daemon
//
// Where a daemon runs is decided by daemon.json and the lifetime lock (see
// daemonstate). Discovery and start are serialised across processes by the
// state lock, which this process holds from the first look at daemon.json
// until it has a client (or a failure), also across a whole background start:
//
//   lock state -> read record, test lifetime lock
//     record + lock held   -> connect (3 s) + GetVersion (3 s) -> client
//                             probe fails: lock still held -> the failure;
//                             lock now free -> remove record, start (autostart)
//     no live record       -> remove any stale record; without autostart
//                             "no running daemon"
//     start                -> choose a port on 127.0.0.1 (holding the HTTP
//                             port), start `daemon start --block ...
//                             --daemon-child`, connect (3 s) -> client;
//                             when the start fails and another process
//                             now holds the chosen port, choose another
//                             one and start again (3 attempts in all)
//
// An explicitly configured port skips all of this: connect there (0.5 s),
// and when nothing answers on a local address, start a daemon that serves
// that port without a record.

#include <chrono>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/quarvproto/quarv_service.h"
#include "quarv-cli/service/client/connection.h"
#include "quarv-cli/service/server/server.h"
#include "quarv-engine/errors/errors.h"
#include "quarv-engine/grpcserver/config/grpcserverconfig.h"

namespace lumetra::client {

class StateLockScope;

// Starts a daemon in a child process.
class BackgroundServerRunner {
 public:
  virtual ~BackgroundServerRunner() = default;
  // A child that serves the configured address, without a daemon record.
  virtual Error Run(const grpcserver::GrpcServerConfig& config) = 0;
  // The daemon child of an automatic start.
  virtual Error StartDaemonChild(const grpcserver::GrpcServerConfig& config) = 0;
};

// Serves the daemon in this process until it stops.
class ForegroundServerRunner {
 public:
  virtual ~ForegroundServerRunner() = default;
  virtual Error Run(const grpcserver::GrpcServerConfig& config) = 0;
};

// Kills the daemon of a host and port through its PID file.
using KillFunc = std::function<Error(const std::string& host, int64_t port)>;

// What every command group is given to reach the engine.
class ClientConnector {
 public:
  virtual ~ClientConnector() = default;
  virtual Result<quarvproto::QuarvClient> QuarvClient(const grpcserver::GrpcServerConfig& config) = 0;
};

// The outcome of a start: `started` is true once this call has started a
// daemon or served one itself, also when a later step failed.
struct StartOutcome {
  bool started = false;
  Error error;
};

// Time limits of discovery and connection.
struct AutostartLimits {
  std::chrono::milliseconds state_lock{20000};
  std::chrono::milliseconds recorded_connect{3000};
  std::chrono::milliseconds recorded_version{3000};
  std::chrono::milliseconds connect_after_start{3000};
  std::chrono::milliseconds explicit_first_connect{500};
  std::chrono::milliseconds explicit_connect_after_start{3000};
  std::chrono::milliseconds remove_record{20000};
};

class AutostartClient : public ClientConnector {
 public:
  AutostartClient(std::shared_ptr<BackgroundServerRunner> background,
                  std::shared_ptr<ForegroundServerRunner> foreground, KillFunc kill_server, std::string origin = "");

  // A client of the daemon for this configuration (see the file comment).
  Result<quarvproto::QuarvClient> QuarvClient(const grpcserver::GrpcServerConfig& config) override;

  // `daemon start`: makes sure a daemon runs in another process.
  StartOutcome StartBackgroundDaemon(const grpcserver::GrpcServerConfig& config) const;
  // `daemon start --block`: serves in this process until the server stops,
  // or returns at once (started false) when a daemon already runs.
  StartOutcome StartForegroundDaemon(const grpcserver::GrpcServerConfig& config) const;
  // `daemon start --block --daemon-child`: takes the lifetime lock, records
  // the daemon, serves, and removes the record once stopped. The state lock
  // is held by the parent.
  Error RunDaemonChild(const grpcserver::GrpcServerConfig& config) const;
  // Starts a daemon on the configured address (no record) and connects to
  // it; a failed connection kills it again.
  Result<quarvproto::QuarvClient> StartAndConnect(const grpcserver::GrpcServerConfig& config) const;

  // A copy whose calls name `kind` as the caller.
  AutostartClient WithClient(std::string kind) const;
  const std::string& Origin() const { return origin_; }

  void SetLimits(const AutostartLimits& limits) { limits_ = limits; }
  // How the port of a new daemon is chosen (server::AllocatePort unless a
  // test says otherwise).
  using PortAllocator = std::function<Result<int64_t>(const std::string& host, const std::vector<int64_t>& hold)>;
  void SetPortAllocator(PortAllocator allocate) { allocate_port_ = std::move(allocate); }

 private:
  struct Connected {
    std::optional<quarvproto::QuarvClient> client;
    bool started = false;
    Error error;
  };
  Connected ConnectOrStartDaemon(bool autostart, bool foreground, grpcserver::GrpcServerConfig config) const;
  Connected ConnectOrStartLocked(bool autostart, bool foreground, grpcserver::GrpcServerConfig config,
                                 StateLockScope& state_lock) const;
  Connected StartNewDaemon(bool foreground, grpcserver::GrpcServerConfig config,
                           StateLockScope& state_lock) const;
  Result<quarvproto::QuarvClient> RunServerAndConnect(const grpcserver::GrpcServerConfig& config) const;

  std::shared_ptr<BackgroundServerRunner> background_;
  std::shared_ptr<ForegroundServerRunner> foreground_;
  KillFunc kill_server_;
  std::string origin_;
  AutostartLimits limits_;
  PortAllocator allocate_port_ = server::AllocatePort;
};

// The background runner of package server behind the interface above.
class ChildProcessRunner final : public BackgroundServerRunner {
 public:
  explicit ChildProcessRunner(server::BackgroundRunner runner) : runner_(std::move(runner)) {}
  Error Run(const grpcserver::GrpcServerConfig& config) override { return runner_.Run(config); }
  Error StartDaemonChild(const grpcserver::GrpcServerConfig& config) override {
    return runner_.StartDaemonChild(config);
  }

 private:
  server::BackgroundRunner runner_;
};

// The daemon client of the command line: the background runner of this
// program writing its "started" line to `output` (may be null), `foreground`
// (the in-process runner of the program, see quarv-cli/service/inprocess;
// null for a client that only connects and never serves) and the shutter's
// kill.
std::shared_ptr<AutostartClient> NewDefaultAutostartClient(std::shared_ptr<ForegroundServerRunner> foreground,
                                                           std::ostream* output, std::string origin = "");

// The configuration value daemon-autostart when it has one, else true.
bool CanAutostart();

// Whether `host` is, or resolves to, an address of this machine or its
// local network: unspecified, loopback, link-local (unicast and multicast)
// or private.
bool AddressIsLocal(const std::string& host);

// `config` as every daemon this program serves is set up: once it serves,
// its standard output and error go to the log it opened at its start
// (config.LogPath, when that is the process log's file), or, with
// `discard_stdout_log`, nowhere when there is no such file; SIGPIPE is
// ignored.
grpcserver::GrpcServerConfig AsDaemonProcess(grpcserver::GrpcServerConfig config, bool discard_stdout_log);

}  // namespace lumetra::client
