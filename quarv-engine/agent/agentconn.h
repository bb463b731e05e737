#pragma once
// The engine's live link to one target agent: the data client the rest of the
// engine uses, the control connection that carries the tether, the agent's log
// stream and the final shutdown, and the lifetime that ends when the link is
// closed or lost. `ConnectionCreator` launches the agent and makes the link.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "api/targetagentproto/targetagent_service.h"
#include "quarv-engine/agent/causecontext.h"
#include "quarv-engine/agent/clock.h"
#include "quarv-engine/agent/launch.h"
#include "quarv-engine/agent/logrelay.h"
#include "quarv-engine/agent/tether.h"
#include "quarv-engine/conductor/netconn.h"
#include "quarv-engine/conductor/platform.h"
#include "quarv-engine/context/context.h"
#include "quarv-engine/errors/errors.h"
#include "quarv-engine/grpcconnection/grpcconnection.h"

namespace lumetra::agent {

// "agent connection lost": the cause of the lifetime after an abort.
const Error& ErrAgentConnectionLost();

// The largest reply an agent connection accepts.
inline constexpr int kMaxAgentReplyBytes = 64 << 20;

// One connected agent. Other parts of the engine use its data client, its
// lifetime (BindContext, AgentContext), the connection-lost callback and
// Close. Test doubles may override Client and Close.
class AgentConn : public std::enable_shared_from_this<AgentConn> {
 public:
  // A link with no client yet and a fresh lifetime.
  AgentConn();
  explicit AgentConn(std::shared_ptr<const targetagentproto::TargetAgentClient> client);
  virtual ~AgentConn();
  AgentConn(const AgentConn&) = delete;
  AgentConn& operator=(const AgentConn&) = delete;

  virtual std::shared_ptr<const targetagentproto::TargetAgentClient> Client() const { return client_; }

  // Asks the agent to shut down (forced, 5 s allowed) over the control
  // connection, ends the tether, the log stream and the lifetime, then
  // closes both connections. Runs once; every call returns the first result.
  virtual Error Close();

  // Gives the link up without a shutdown request: the lifetime ends with a
  // cause matching ErrAgentConnectionLost, the owner is told why, and the
  // transports are closed. Ignored once Close or an abort has begun.
  void Abort() { AbortWithCause(nullptr); }
  void AbortWithCause(Error cause);

  // Told once, on a task of the link, why the link was lost.
  void OnConnectionLost(std::function<void(Error)> callback);

  // Ends when the link is closed (plain cancellation) or lost.
  Context AgentContext() const;
  // A child of `parent` that also ends, with the lifetime's cause, when the
  // lifetime ends. The caller cancels it when its work is done.
  std::pair<Context, CancelCauseFunc> BindContext(const Context& parent);

 private:
  friend class agentConnectionCreator;
  friend std::shared_ptr<AgentConn> NewAgentConnForTest(
      std::shared_ptr<const targetagentproto::TargetAgentClient>, std::shared_ptr<grpcconnection::ClientConnection>,
      std::shared_ptr<const targetagentproto::TargetAgentClient>, std::shared_ptr<grpcconnection::ClientConnection>,
      std::shared_ptr<AgentTether>, std::shared_ptr<AgentLogger>);

  Error closeBody();
  void abortBody(Error cause);

  std::shared_ptr<const targetagentproto::TargetAgentClient> client_;
  std::shared_ptr<grpcconnection::ClientConnection> data_cc_;
  std::shared_ptr<const targetagentproto::TargetAgentClient> control_client_;
  std::shared_ptr<grpcconnection::ClientConnection> control_cc_;
  std::shared_ptr<AgentLogger> logger_;
  std::shared_ptr<AgentTether> tether_;
  std::once_flag close_once_;
  Error close_err_;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mu_;
  std::function<void(Error)> on_connection_lost_;
  Context ctx_ = Context::Background();
  CancelCauseFunc cancel_;
  std::once_flag abort_once_;
};

// A link with only `client` and a fresh lifetime.
std::shared_ptr<AgentConn> NewAgentConn(std::shared_ptr<const targetagentproto::TargetAgentClient> client);

// Assembles a link from parts (for tests of closing and aborting).
std::shared_ptr<AgentConn> NewAgentConnForTest(
    std::shared_ptr<const targetagentproto::TargetAgentClient> client,
    std::shared_ptr<grpcconnection::ClientConnection> data_cc,
    std::shared_ptr<const targetagentproto::TargetAgentClient> control_client,
    std::shared_ptr<grpcconnection::ClientConnection> control_cc, std::shared_ptr<AgentTether> tether,
    std::shared_ptr<AgentLogger> logger);

// What the owner is told after an abort: engine.agent.connection.ACK_TIMEOUT
// when the cause matches ErrTetherAckTimeout, else
// engine.agent.connection.TRANSPORT_ERROR (with grpcCode when the cause
// carries a gRPC status).
Error ClassifyAbortCause(const Error& cause);

// Launches an agent for a locality on a target and connects to it, through
// `dialer` when one is given and directly otherwise.
class ConnectionCreator {
 public:
  virtual ~ConnectionCreator() = default;
  virtual Result<std::shared_ptr<AgentConn>> NewConnection(const std::string& host_display,
                                                           const std::string& locality,
                                                           const conductor::TargetPlatform& platform,
                                                           std::shared_ptr<conductor::TCPDialer> dialer) = 0;
};

// The replaceable steps of making a link.
struct ConnectionFactories {
  std::function<Result<LaunchResult>(const conductor::TargetPlatform&, const std::string& agent_dir,
                                     const std::string& locality)>
      launch;
  // (connector, port, locality) -> client and its connection.
  std::function<Result<std::pair<std::shared_ptr<const targetagentproto::TargetAgentClient>,
                                 std::shared_ptr<grpcconnection::ClientConnection>>>(
      const grpcconnection::GRPCConnector&, int port, const std::string& locality)>
      connect;
  std::function<std::shared_ptr<AgentTether>(std::shared_ptr<const tetherproto::TetherClient>, ClockDuration)>
      newTether;
  std::function<std::shared_ptr<AgentLogger>(std::shared_ptr<const targetagentproto::TargetAgentClient>,
                                             logging::FieldLogger, std::string)>
      newLogger;
  // Makes the connector for a dialer and the call options of the link.
  std::function<std::shared_ptr<grpcconnection::GRPCConnector>(std::shared_ptr<conductor::TCPDialer>,
                                                               std::vector<grpcconnection::DialOption>)>
      newConnector;
  // The agent version whose directory is launched.
  std::string agentVersion;
};

ConnectionFactories DefaultConnectionFactories();

std::shared_ptr<ConnectionCreator> NewConnectionCreator(const std::string& tools_dir);
std::shared_ptr<ConnectionCreator> NewConnectionCreatorWith(const std::string& tools_dir,
                                                            ConnectionFactories factories);

// Connects to 127.0.0.1:<port> with 2 s allowed;
// engine.agent.connection_creator.NEW_AGENT_CONNECTION on failure.
Result<std::pair<std::shared_ptr<const targetagentproto::TargetAgentClient>,
                 std::shared_ptr<grpcconnection::ClientConnection>>>
NewAgentConnection(const grpcconnection::GRPCConnector& connector, int port, const std::string& locality);

// The options every agent connection carries: the bearer token on every call,
// unary and streaming, and replies up to kMaxAgentReplyBytes.
std::vector<grpcconnection::DialOption> AgentDialOptions(const std::string& token);

// One version request over the connection's data channel under `ctx`;
// "health check for agent gRPC connection failed: <cause>" on failure.
Error CheckAgentClientConn(const Context& ctx, AgentConn& conn);

// Called with each received chunk of a retrieval.
using RetrieveProgress = std::function<void(const std::string& chunk)>;

// Reads a whole target file through the agent.
using RetrieveFileFunc = std::function<Result<std::string>(
    const Context& ctx, const targetagentproto::TargetAgentClient& client, const std::string& path, bool compress,
    int64_t size_hint, const RetrieveProgress& progress)>;

// Streams the file into memory (gzip on the call when `compress`), sized in
// advance to a positive hint (at most 64 MiB of it). Each chunk goes to
// `progress` before it is kept, so a caller may end the retrieval by
// cancelling `ctx`; "recv chunk: <cause>" for a failed receive.
Result<std::string> RetrieveFileToMemory(const Context& ctx, const targetagentproto::TargetAgentClient& client,
                                         const std::string& path, bool compress, int64_t size_hint,
                                         const RetrieveProgress& progress);

}  // namespace lumetra::agent
