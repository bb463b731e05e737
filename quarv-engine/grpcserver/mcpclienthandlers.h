#pragma once
// The service layer over the MCP client installer: the installer interface
// the handler record holds, and the conversions of its statuses, results and
// errors into protocol messages and catalogue messages.

#include <memory>
#include <vector>

#include "api/quarvproto/quarv.pb.h"
#include "quarv-engine/context/context.h"
#include "quarv-engine/errors/errors.h"
#include "quarv-engine/mcpclientinstaller/manager.h"
#include "quarv-engine/message/message.h"

namespace lumetra::grpcserver {

class MCPClientInstaller {
 public:
  virtual ~MCPClientInstaller() = default;
  virtual Result<mcpclientinstaller::InstallResult> Install(const Context& ctx, const std::string& id) = 0;
  virtual std::vector<mcpclientinstaller::ClientStatus> List(const Context& ctx) = 0;
  virtual mcpclientinstaller::ServerDefinition ServerDefinition() = 0;
  virtual Result<mcpclientinstaller::ClientStatus> Status(const Context& ctx, const std::string& id) = 0;
  virtual Result<mcpclientinstaller::UninstallResult> Uninstall(const Context& ctx, const std::string& id) = 0;
};

// The installer behind a Manager.
std::shared_ptr<MCPClientInstaller> NewManagerInstaller(std::shared_ptr<mcpclientinstaller::Manager> manager);

quarv::MCPClientStatus mcpClientStatusToProto(const mcpclientinstaller::ClientStatus& status);
std::optional<quarv::ErrorChain> mcpClientRegistrationDetail(const mcpclientinstaller::ClientStatus& status);
message::Message mcpClientRegistrationConflictMessage(
    const std::string& displayName, const std::vector<mcpclientinstaller::RegistrationDifference>& differences,
    const Error& additional);
quarv::MCPClientInstallResult mcpClientInstallResultToProto(const mcpclientinstaller::InstallResult& result);
quarv::MCPClientUninstallResult mcpClientUninstallResultToProto(const mcpclientinstaller::UninstallResult& result);
// A catalogue message for an installer error; any other error unchanged.
Error mcpClientInstallerError(const Error& err);
// The kept output of a failed client command behind an installer error;
// empty for any other error.
std::string mcpClientCommandOutput(const Error& err);

}  // namespace lumetra::grpcserver
