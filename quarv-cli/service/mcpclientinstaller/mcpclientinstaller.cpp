#include "quarv-cli/service/mcpclientinstaller/mcpclientinstaller.h"

namespace lumetra::service::mcpclientinstaller {

Result<::quarv::MCPClientListing> GRPCService::Get(const Context& ctx, const quarvproto::QuarvClient& client,
                                                   const std::string& clientID) const {
  ::quarv::GetMCPClientStatusRequest req;
  req.set_client_id(clientID);
  return client.GetMCPClientStatus(ctx, req);
}

Result<::quarv::MCPClientInstallResult> GRPCService::Install(const Context& ctx,
                                                             const quarvproto::QuarvClient& client,
                                                             const std::string& clientID) const {
  ::quarv::InstallMCPClientRequest req;
  req.set_client_id(clientID);
  return client.InstallMCPClient(ctx, req);
}

Result<::quarv::MCPClientListing> GRPCService::List(const Context& ctx, const quarvproto::QuarvClient& client) const {
  return client.ListMCPClients(ctx, ::google::protobuf::Empty());
}

Result<::quarv::MCPClientUninstallResult> GRPCService::Uninstall(const Context& ctx,
                                                                 const quarvproto::QuarvClient& client,
                                                                 const std::string& clientID) const {
  ::quarv::UninstallMCPClientRequest req;
  req.set_client_id(clientID);
  return client.UninstallMCPClient(ctx, req);
}

}  // namespace lumetra::service::mcpclientinstaller
