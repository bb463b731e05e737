#include "quarv-cli/service/mcpserver/mcpserver.h"
#include "quarv-cli/service/mcpserver/toolimpl/target_run_tools.h"
#include "quarv-cli/service/mcpserver/toolimpl/render_tools.h"

namespace lumetra::mcpserver {

Error ToolRegistry::Register(mcpproto::Server& server, std::shared_ptr<const quarvproto::QuarvClient> engine,
                             std::shared_ptr<target::TargetManagerService> targets) const {
  const toolimpl::ToolDependencies deps{std::move(engine), std::move(targets)};
  for (const auto& tool : tools_) {
    if (Error err = tool->Register(server, deps)) return err;
  }
  return nullptr;
}

ToolRegistry DefaultToolRegistry(const MCPServerOptions& options) {
  auto insights = std::make_shared<toolimpl::GenerateAIInsightsTool>();
  insights->SourceSharingAcknowledged = options.SourceSharingAcknowledged;
  auto query = std::make_shared<toolimpl::RunQueryTool>();
  query->SourceSharingAcknowledged = options.SourceSharingAcknowledged;
  std::vector<std::shared_ptr<const toolimpl::Tool>> tools = {
      insights,
      std::make_shared<toolimpl::OpenRenderSessionTool>(),
      std::make_shared<toolimpl::ListRenderSessionsTool>(),
      std::make_shared<toolimpl::CloseRenderSessionTool>(),
      query,
      std::make_shared<toolimpl::ListRecipesTool>(),
      std::make_shared<toolimpl::RecipeInfoTool>(),
      std::make_shared<toolimpl::ListRunsTool>(),
      std::make_shared<toolimpl::UpdateRunsTool>(),
      std::make_shared<toolimpl::ImportRunTool>(),
      std::make_shared<toolimpl::ExportRunTool>(),
      std::make_shared<toolimpl::ListTargetsTool>(),
      std::make_shared<toolimpl::SearchTargetProcessesTool>(),
      std::make_shared<toolimpl::AddTargetTool>(),
      std::make_shared<toolimpl::RunRecipeTool>(),
      std::make_shared<toolimpl::SearchAndroidPackagesTool>(),
  };
  return ToolRegistry(std::move(tools));
}

}  // namespace lumetra::mcpserver
