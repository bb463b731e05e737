#include "quarv-cli/cmd/mcp/mcp.h"

#include "quarv-cli/cmd/grouping/grouping.h"
#include "quarv-engine/terminology/terminology.h"

namespace lumetra::mcpcmd {

std::unique_ptr<cli::Command> NewMCPCommand() {
  auto group = std::make_unique<cli::Command>("mcp");
  group->short_desc = "Set up the " + terminology::GetProductFullName() + " MCP server.";
  group->annotations[grouping::kGroupAnnotation] = "mcp";
  group->AddCommand(newMCPStartCmd(defaultMCPRunner));
  return group;
}

}  // namespace lumetra::mcpcmd
