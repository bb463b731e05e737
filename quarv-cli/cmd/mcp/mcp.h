#pragma once
// The `mcp` command group and `mcp start`: the process an AI client launches
// to use the product over the Model Context Protocol. `mcp start` starts a
// private engine daemon of its own (127.0.0.1, a freshly reserved port, no
// HTTP query endpoint, not recorded in daemon.json, ended with this process
// even when this process is killed), connects to it as caller "mcp", serves
// MCP over standard input and output until the input ends or SIGINT/SIGTERM
// arrives, then asks the daemon to shut down.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "api/quarvproto/quarv_service.h"
#include "quarv-cli/commandtree/command.h"
#include "quarv-cli/service/mcpserver/mcpserver.h"
#include "quarv-cli/service/server/server.h"
#include "quarv-engine/context/context.h"
#include "quarv-engine/errors/errors.h"
#include "quarv-engine/grpcserver/config/grpcserverconfig.h"

namespace lumetra::mcpcmd {

using mcpserver::MCPRunner;

// The text of the cancellation cause a termination signal records.
inline constexpr const char* kShutdownCause = "MCP shutdown signal received";

// (profiling focus enabled, source sharing acknowledged) -> runner.
using RunnerFactory = std::function<std::shared_ptr<MCPRunner>(bool profiling_focus, bool source_sharing)>;

// The group with the default dependencies: `start` over defaultMCPRunner,
// then the agent-facing commands of clients.h.
std::unique_ptr<cli::Command> newMCPCommand();
std::unique_ptr<cli::Command> newMCPStartCmd(RunnerFactory factory);

// The production runner: private daemon, its client, the user's targets
// and the MCP server with every tool of this build.
std::shared_ptr<MCPRunner> defaultMCPRunner(bool profiling_focus, bool source_sharing);

// The private daemon's configuration: the user's background daemon
// configuration with Host 127.0.0.1, a port reserved now and HttpPort 0.
Result<grpcserver::GrpcServerConfig> isolatedEngineDaemonConfig();

// The life of the private daemon around one MCP session.
struct engineDaemonRunner final : MCPRunner {
  std::function<Result<quarvproto::QuarvClient>(const grpcserver::GrpcServerConfig&)> startAndConnect;
  std::function<Error(const quarvproto::QuarvClient&)> shutdown;
  std::function<std::shared_ptr<MCPRunner>(const quarvproto::QuarvClient&)> newProtocol;

  Error Run(const Context& ctx, mcpproto::Reader& in, mcpproto::Writer& out, mcpproto::Writer& err) override;
};

// A context that the first SIGINT or SIGTERM cancels, recording the
// shutdown cause. SIGPIPE is ignored from the first call on. `stop`
// unsubscribes and cancels (a cause recorded before stays).
struct SignalContext {
  Context ctx = Context::Background();
  std::function<void()> stop;
  // The recorded cause: null until a signal arrived.
  std::function<Error()> cause;
};
SignalContext signalCauseContext(const Context& parent);
// The cause recorded in a context made by signalCauseContext (or derived
// from one); null when none was recorded.
Error ShutdownCause(const Context& ctx);

// Writes every buffer to each writer in order, whatever the earlier ones
// did; a short write without an error counts as one; the errors are joined;
// the count is the smallest any writer accepted.
class fanoutWriter final : public mcpproto::Writer {
 public:
  explicit fanoutWriter(std::vector<mcpproto::Writer*> writers) : writers_(std::move(writers)) {}
  Result<size_t> Write(std::string_view data) override;

 private:
  std::vector<mcpproto::Writer*> writers_;
};

// Starts the daemon child in this process group with standard error shared,
// as server::DaemonStartAttached does, and additionally ties it to this
// process: the child gets SIGTERM when this process dies (also by SIGKILL),
// and a child whose parent is already gone before it runs ends at once. The
// child's environment forces the render-database sandbox on. The signal
// follows the thread that starts the child, so call this from one that lives
// as long as the process (the command's own thread).
Result<std::shared_ptr<server::StartedProcess>> daemonStartAttachedToParent(const std::string& executable,
                                                                            const std::vector<std::string>& args);

}  // namespace lumetra::mcpcmd
