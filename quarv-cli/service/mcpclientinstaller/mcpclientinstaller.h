#pragma once
// The command line's way to the engine daemon's MCP client installer: one
// unary call of quarv.Quarv per operation, over a client the command has
// already connected. Answers and errors come back exactly as received (the
// connection's error interceptor has already rebuilt catalogue messages);
// nothing is retried, converted, sorted or checked here. The interface lets
// the `mcp` commands be tested with a fake.

#include <string>

#include "api/quarvproto/quarv_service.h"
#include "quarv-engine/context/context.h"
#include "quarv-engine/errors/errors.h"

namespace lumetra::service::mcpclientinstaller {

class Service {
 public:
  virtual ~Service() = default;
  // GetMCPClientStatus: the server definition and the one client's status.
  virtual Result<::quarv::MCPClientListing> Get(const Context& ctx, const quarvproto::QuarvClient& client,
                                                const std::string& clientID) const = 0;
  // InstallMCPClient.
  virtual Result<::quarv::MCPClientInstallResult> Install(const Context& ctx, const quarvproto::QuarvClient& client,
                                                          const std::string& clientID) const = 0;
  // ListMCPClients: the server definition and every supported client.
  virtual Result<::quarv::MCPClientListing> List(const Context& ctx, const quarvproto::QuarvClient& client) const = 0;
  // UninstallMCPClient.
  virtual Result<::quarv::MCPClientUninstallResult> Uninstall(const Context& ctx,
                                                              const quarvproto::QuarvClient& client,
                                                              const std::string& clientID) const = 0;
};

// The service over the engine's gRPC methods; stateless.
class GRPCService final : public Service {
 public:
  Result<::quarv::MCPClientListing> Get(const Context& ctx, const quarvproto::QuarvClient& client,
                                        const std::string& clientID) const override;
  Result<::quarv::MCPClientInstallResult> Install(const Context& ctx, const quarvproto::QuarvClient& client,
                                                  const std::string& clientID) const override;
  Result<::quarv::MCPClientListing> List(const Context& ctx, const quarvproto::QuarvClient& client) const override;
  Result<::quarv::MCPClientUninstallResult> Uninstall(const Context& ctx, const quarvproto::QuarvClient& client,
                                                      const std::string& clientID) const override;
};

}  // namespace lumetra::service::mcpclientinstaller
