#pragma once
// The agent's gRPC server: a listener chosen by the transport configuration,
// the interceptor chains (access token, admission, call logging, panic
// recovery, catalogue errors), the TargetAgent, health and tether services,
// the port announcement, and the stops that every way of ending the agent
// goes through.

#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include <grpcpp/grpcpp.h>

#include "api/healthproto/health_service.h"
#include "api/rpc/asyncqueue.h"
#include "tessan-agent/grpcserver/api.h"
#include "tessan-agent/grpcserver/elevator.h"
#include "tessan-agent/grpcserver/framegate.h"
#include "tessan-agent/grpcserver/logbuffer.h"
#include "tessan-agent/grpcserver/portwriter.h"
#include "tessan-agent/grpcserver/tether.h"
#include "tessan-agent/transport/transport.h"

namespace lumetra::grpcserver {

// What the agent holds at most across its connections, whoever makes them:
// connections at once (those that have shown the token counted; a new one
// over the bound is reset before anything is read from it, and counted in
// the log), lower where the descriptor limit allows fewer, and threads of
// the framework's synchronous server, which runs one call on each (a call
// over the bound is refused with RESOURCE_EXHAUSTED at once). What one
// connection holds is bounded by the frame gate (calls at once, header
// bytes, bytes read ahead).
inline constexpr size_t kMaxConnections = 512;
inline constexpr int kMaxServerThreads = 256;

struct TCPTransportConfig {
  std::string Host = "127.0.0.1";
  int Port = 0;
};
// An open connection (a connected socket), owned by the server from now on.
struct EstablishedConnTransportConfig {
  int Conn = -1;
  bool LoggingEnabled = false;
};
struct FDTransportConfig {
  int ReadFD = -1;
  int WriteFD = -1;
  bool LoggingEnabled = false;
};
using TransportConfig = std::variant<TCPTransportConfig, EstablishedConnTransportConfig, FDTransportConfig>;

Result<std::unique_ptr<transport::Listener>> createListener(const TransportConfig& cfg);

// What differs between the roles and what tests shorten.
struct ServerOptions {
  // The access token every call but the health check must carry; empty: no
  // check (the root worker, which serves only the connection it dialled).
  std::string Token;
  // Silence allowed between tether pulses.
  std::chrono::steady_clock::duration TetherDeadline = kTetherDeadline;
  // When set, the agent expires unless tethered this long after serving
  // began.
  std::optional<std::chrono::steady_clock::duration> FirstTetherDeadline;
  // The drain of the shutdown callback and the longest a Shutdown without
  // force waits for processes and calls.
  std::chrono::steady_clock::duration Drain = kShutdownDrain;
  // The directory of the target lock; empty: the default lock root.
  std::string LockRoot;
  process::ProcessManagerOptions ProcessManager;
  // Null: the root-worker broker over a token store with these settings.
  std::shared_ptr<PrivilegeBroker> Privileges;
  TokenSettings Tokens;
  // With a token: how long a connection may stay without a call that
  // carries it, and how many such connections are kept at most.
  std::chrono::steady_clock::duration UnauthenticatedGrace = kUnauthenticatedGrace;
  size_t MaxUnauthenticated = kMaxUnauthenticatedConnections;
};

class Server {
 public:
  virtual ~Server() = default;
  // Starts serving; the future becomes ready once serving has ended, with
  // its error or null after a stop.
  virtual std::shared_future<Error> Start() = 0;
  virtual void Stop(bool force) = 0;
};

class HealthServer final : public healthproto::UnimplementedHealthServer {
 public:
  Error Check(const Context& ctx, const healthproto::HealthCheckRequest& req,
              healthproto::HealthCheckResponse* resp) override;
};

class GrpcServer final : public Server {
 public:
  ~GrpcServer() override;
  std::shared_future<Error> Start() override;
  // Withdraws the port, then stops the server: without force it accepts
  // nothing new, ends the long-lived streams (tether, log streams, lock
  // holds) and waits for the other calls in progress up to the drain of the
  // options, then cancels what still runs and closes the connections; with
  // force it cancels them and ends serving at once. Then cleans up the root
  // worker.
  void Stop(bool force) override;
  // The shutdown callback: closes the API and stops gracefully on one task,
  // stopping with force once `drain` has passed (250 ms when forced).
  void ShutdownCallback(bool force, std::chrono::steady_clock::duration drain);

  const std::shared_ptr<AgentServerAPI>& API() const { return api_; }
  const std::shared_ptr<TetherServer>& Tether() const { return tether_; }
  transport::Listener& Listener() const { return *listener_; }

 private:
  friend Result<std::unique_ptr<GrpcServer>> NewServer(const TransportConfig&, std::shared_ptr<LogBuffer>,
                                                      std::shared_ptr<PortWriter>, ServerOptions);
  GrpcServer() = default;
  void serve();
  void writePortFile();
  void removePortFile();
  void finish(Error err);
  // `callsOnly`: a graceful stop is over once the admitted calls have
  // ended, without waiting for idle connections to be closed by their
  // clients.
  void stop(bool force, bool callsOnly);
  void forceStop();
  enum class Graceful { kCompleted, kCallsEnded, kTimedOut };
  // Starts the framework's graceful stop once and waits for it at most
  // `drain` (with `callsOnly`, only until no admitted call is in progress).
  Graceful gracefulStop(std::chrono::steady_clock::duration drain, bool callsOnly);

  std::unique_ptr<transport::Listener> listener_;
  std::unique_ptr<grpc::Server> grpcServer_;
  std::vector<std::unique_ptr<grpc::Service>> services_;
  // Answers calls to methods of no service above; null without a token.
  std::unique_ptr<UnknownMethodService> unknownMethods_;
  std::shared_ptr<rpc::AsyncQueue> async_;
  std::shared_ptr<PortWriter> portWriter_;
  std::shared_ptr<AgentServerAPI> api_;
  std::shared_ptr<TetherServer> tether_;
  std::shared_ptr<AdmissionInterceptor> admission_;
  // Watches the accepted connections until they carry the token; null
  // without a token.
  std::shared_ptr<UnauthenticatedConnections> unauthenticated_;
  // Checks the frames of every TCP connection as the framework reads them;
  // null without a token.
  std::unique_ptr<FrameGate> gate_;
  ServerOptions options_;
  // Connections taken at once at most (kMaxConnections, or what the
  // descriptor limit leaves room for).
  size_t maxConnections_ = kMaxConnections;

  std::mutex mu_;
  bool started_ = false;
  bool stopping_ = false;
  bool finished_ = false;
  std::promise<Error> done_;
  std::shared_future<Error> doneFuture_;
  std::thread serveTask_;
  std::mutex gracefulMu_;
  std::condition_variable gracefulCv_;
  bool gracefulStarted_ = false;
  bool gracefulDone_ = false;
  std::mutex tasksMu_;
  std::vector<std::thread> tasks_;
};

// Builds the server of one role. Fails with agent.lifecycle.STARTUP_FAILED
// when the listener cannot be made, common.PATH_CREATION_FAILED when the lock
// file cannot be prepared.
Result<std::unique_ptr<GrpcServer>> NewServer(const TransportConfig& cfg, std::shared_ptr<LogBuffer> log_buffer,
                                             std::shared_ptr<PortWriter> port_writer, ServerOptions options = {});

}  // namespace lumetra::grpcserver
