#pragma once
// The engine's view of a target agent connection as the target layer uses
// it: the connection handed out per locality, the creator that launches and
// connects agents, the health check and whole-file retrieval.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "api/targetagentproto/targetagent_service.h"
#include "quarv-engine/conductor/netconn.h"
#include "quarv-engine/conductor/platform.h"
#include "quarv-engine/context/context.h"
#include "quarv-engine/errors/errors.h"

namespace lumetra::agent {

// One connected agent. Close asks the agent to shut down and closes the
// channels; it runs once and every call returns the first result.
class AgentConn {
 public:
  virtual ~AgentConn() = default;
  virtual std::shared_ptr<const targetagentproto::TargetAgentClient> Client() const = 0;
  virtual Error Close() = 0;
};

// Launches an agent for a locality on a target and connects to it, through
// `dialer` when one is given and to the loopback address otherwise.
class ConnectionCreator {
 public:
  virtual ~ConnectionCreator() = default;
  virtual Result<std::shared_ptr<AgentConn>> NewConnection(const std::string& host_display,
                                                           const std::string& locality,
                                                           const conductor::TargetPlatform& platform,
                                                           std::shared_ptr<conductor::TCPDialer> dialer) = 0;
};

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
