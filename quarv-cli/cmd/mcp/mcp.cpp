#include "quarv-cli/cmd/mcp/mcp.h"

#include "quarv-cli/cmd/grouping/grouping.h"
#include "quarv-cli/cmd/mcp/clients.h"
#include "quarv-cli/serverconfig/serverconfig.h"
#include "quarv-cli/service/client/autostart.h"
#include "quarv-engine/terminology/terminology.h"

namespace lumetra::mcpcmd {

ConnectFunc defaultMCPConnect() {
  // No caller kind of its own (the calls name the command line), and the
  // notice a background start prints elsewhere is not printed here. The
  // client only connects (starting a daemon in the background when needed)
  // and never serves in this process, so it has no foreground runner.
  std::shared_ptr<client::AutostartClient> autostart =
      client::NewDefaultAutostartClient(/*foreground=*/nullptr, /*output=*/nullptr);
  return [autostart]() -> Result<Connection> {
    auto config = serverconfig::FromConfigStoreForBackground();
    if (!config.ok()) return config.error();
    auto quarv = autostart->QuarvClient(*config);
    if (!quarv.ok()) return quarv.error();
    return Connection{*quarv, [] { return Error(); }};
  };
}

std::unique_ptr<cli::Command> newMCPCommandWithClients(ConnectFunc connect,
                                                       std::shared_ptr<const InstallerService> service) {
  const std::string product = terminology::GetProductFullName();
  auto group = std::make_unique<cli::Command>("mcp");
  group->short_desc = "Set up the " + product + " MCP server.";
  group->long_desc = "Set up the " + product +
                     " Model Context Protocol (MCP) server, so that it's ready to use with an AI coding agent that "
                     "supports MCP.";
  group->annotations[grouping::kGroupAnnotation] = "mcp";
  // A word that names no subcommand is refused without suggestions; the
  // group alone prints its help.
  group->args = cli::NoArgs();
  group->run = [](cli::Command& c, const std::vector<std::string>&) { return c.Help(); };

  const mcpClientDependencies deps{std::move(connect), std::move(service)};
  group->AddCommand(newMCPStartCmd(defaultMCPRunner));
  group->AddCommand(newMCPDoctorCmd(deps));
  group->AddCommand(newMCPInstallCmd(deps));
  group->AddCommand(newMCPStatusCmd(deps));
  group->AddCommand(newMCPUninstallCmd(deps));
  return group;
}

std::unique_ptr<cli::Command> newMCPCommand() {
  return newMCPCommandWithClients(defaultMCPConnect(), std::make_shared<service::mcpclientinstaller::GRPCService>());
}

}  // namespace lumetra::mcpcmd
