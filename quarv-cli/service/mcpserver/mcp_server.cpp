/*
 * Builds an MCP server and runs one session on the given streams. MCPServer::Run passes its stored
 * engine, targets and registry to runMCPServer, which has newServer set the identity and usage
 * text and register tools, then resources, before the session starts.
 */
#include "quarv-cli/service/mcpserver/mcpserver.h"

#include "quarv-engine/grpcserver/config/engineversion.h"
#include "quarv-engine/terminology/terminology.h"

namespace lumetra::mcpserver {

std::string ServerName() { return terminology::GetMCPServerName() + "-mcp-server"; }

Result<std::unique_ptr<mcpproto::Server>> newServer(mcpproto::Writer* err,
                                                    std::shared_ptr<const quarvproto::QuarvClient> engine,
                                                    std::shared_ptr<target::TargetManagerService> targets,
                                                    const ToolRegistry& tools) {
  mcpproto::ServerOptions options;
  options.instructions = UsageText();
  // A borrowed pointer, so the writer must outlive the server.
  options.log = err;
  auto server = std::make_unique<mcpproto::Server>(mcpproto::Implementation{ServerName(), grpcserver::EngineVersion()},
                                                   std::move(options));
  // A failed registration returns its error and destroys the half-built server, so no session
  // starts without its full set.
  if (Error e = tools.Register(*server, std::move(engine), std::move(targets))) return e;
  if (Error e = registerInstructionResources(*server)) return e;
  return server;
}

Error runMCPServer(const Context& ctx, mcpproto::Reader& in, mcpproto::Writer& out, mcpproto::Writer& err,
                   std::shared_ptr<const quarvproto::QuarvClient> engine,
                   std::shared_ptr<target::TargetManagerService> targets, const ToolRegistry& tools) {
  auto server = newServer(&err, std::move(engine), std::move(targets), tools);
  if (!server.ok()) return server.error();
  nopWriteCloser output(out);
  return (*server)->Run(ctx, in, output);
}

Error MCPServer::Run(const Context& ctx, mcpproto::Reader& in, mcpproto::Writer& out, mcpproto::Writer& err) {
  // Passing the members by value copies the shared pointers, so this object still holds them
  // afterwards.
  return runMCPServer(ctx, in, out, err, engine_, targets_, registry_);
}

}  // namespace lumetra::mcpserver
