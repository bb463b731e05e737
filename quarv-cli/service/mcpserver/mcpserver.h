#pragma once
// The MCP server of `quvex mcp start`: the server identity and usage text,
// the registry of tools, the four instruction resources, and one session
// over the process's standard streams.
//
//   auto registry = mcpserver::DefaultToolRegistry(source_sharing_acknowledged);
//   mcpserver::MCPServer server(engine, targets, registry);
//   Error err = server.Run(ctx, in, out, err_out);   // until the input ends

#include <memory>
#include <string>
#include <vector>

#include "api/quarvproto/quarv_service.h"
#include "quarv-cli/service/mcpserver/protocol/server.h"
#include "quarv-cli/service/mcpserver/toolimpl/toolimpl.h"
#include "quarv-engine/context/context.h"
#include "quarv-engine/errors/errors.h"
#include "quarv-engine/target/manager.h"

namespace lumetra::mcpserver {

// What `mcp start` runs: the private daemon's life around a session, or the
// session itself.
class MCPRunner {
 public:
  virtual ~MCPRunner() = default;
  virtual Error Run(const Context& ctx, mcpproto::Reader& in, mcpproto::Writer& out, mcpproto::Writer& err) = 0;
};

struct MCPServerOptions {
  bool ProfilingFocusEnabled = false;
  bool SourceSharingAcknowledged = false;
};

// The tools of a session, in registration order.
class ToolRegistry {
 public:
  explicit ToolRegistry(std::vector<std::shared_ptr<const toolimpl::Tool>> tools) : tools_(std::move(tools)) {}
  // Registers every tool in order; the first failure stops and is returned.
  Error Register(mcpproto::Server& server, std::shared_ptr<const quarvproto::QuarvClient> engine,
                 std::shared_ptr<target::TargetManagerService> targets) const;
  size_t Size() const { return tools_.size(); }

 private:
  std::vector<std::shared_ptr<const toolimpl::Tool>> tools_;
};

// The tools of this build in the order of the tool table: the render,
// query and insight tools come first, then list_recipes and recipe_info,
// then the run, target and recording tools (added here as they are built).
ToolRegistry DefaultToolRegistry(const MCPServerOptions& options);

class MCPServer final : public MCPRunner {
 public:
  MCPServer(std::shared_ptr<const quarvproto::QuarvClient> engine, std::shared_ptr<target::TargetManagerService> targets,
            ToolRegistry registry)
      : engine_(std::move(engine)), targets_(std::move(targets)), registry_(std::move(registry)) {}
  Error Run(const Context& ctx, mcpproto::Reader& in, mcpproto::Writer& out, mcpproto::Writer& err) override;

 private:
  std::shared_ptr<const quarvproto::QuarvClient> engine_;
  std::shared_ptr<target::TargetManagerService> targets_;
  ToolRegistry registry_;
};

// "orvane-lumetra-mcp-server": the MCP server name followed by "-mcp-server".
std::string ServerName();
// The server's instructions: how to use the product over MCP.
const std::string& UsageText();

struct InstructionResource {
  std::string name;
  std::string title;
  std::string description;
  std::string text;
};
inline constexpr const char* kInstructionsURIPrefix = "quvex://instructions/";
// recipe-selection, analysing-runs, performance-investigation, jvm-guidance.
const std::vector<InstructionResource>& InstructionResources();

// Builds the server with every tool and resource in place; `err` receives
// the server's own records.
Result<std::unique_ptr<mcpproto::Server>> newServer(mcpproto::Writer* err,
                                                    std::shared_ptr<const quarvproto::QuarvClient> engine,
                                                    std::shared_ptr<target::TargetManagerService> targets,
                                                    const ToolRegistry& tools);
Error runMCPServer(const Context& ctx, mcpproto::Reader& in, mcpproto::Writer& out, mcpproto::Writer& err,
                   std::shared_ptr<const quarvproto::QuarvClient> engine,
                   std::shared_ptr<target::TargetManagerService> targets, const ToolRegistry& tools);
Error registerInstructionResources(mcpproto::Server& server);
mcpproto::ResourceHandler staticTextResourceHandler(std::string uri, std::string text);

// A writer whose close does nothing: ending a session never closes the
// output it wrote to.
class nopWriteCloser final : public mcpproto::Writer {
 public:
  explicit nopWriteCloser(mcpproto::Writer& w) : w_(w) {}
  Result<size_t> Write(std::string_view data) override { return w_.Write(data); }
  Error Close() { return nullptr; }

 private:
  mcpproto::Writer& w_;
};

}  // namespace lumetra::mcpserver
