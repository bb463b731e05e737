// `recipe run` once its flags have passed: target, daemon, local recipe
// parse, login, then the run's stream.
#include "quarv-cli/serverconfig/serverconfig.h"
#include "quarv-cli/service/clijson/clijson.h"
#include "quarv-cli/service/recipe/recipe.h"

namespace lumetra::service::recipe {

Error ProcessRunRecipe(client::ClientConnector& connector, const recipeparser::RecipeReader& reader, Runner& runner,
                       const std::string& recipe_arg, quarv::ToolDeploy deployment, const RunOptions& options) {
  const bool json = clijson::JSONOutputRequested();
  std::ostream& out = *options.Out;

  std::string target_name = options.TargetName;
  if (target_name.empty()) {
    auto def = options.Targets->GetDefaultTargetName();
    if (!def.ok()) return def.error();
    target_name = *def;
  }
  auto target = options.Targets->GetTarget(target_name);
  if (!target.ok()) return target.error();

  auto config = serverconfig::FromConfigStoreForBackground();
  if (!config.ok()) return config.error();
  auto client = connector.QuarvClient(*config);
  if (!client.ok()) return client.error();

  auto parsed = recipeparser::ParseRecipeHelper(reader, recipe_arg);
  if (!parsed.ok()) return parsed.error();

  auto params = ParseInputParameters(options.Params);
  if (!params.ok()) return params.error();

  if (Error err = options.Login->LoginToTarget(Context::Background(), *target, *config)) return err;

  InitRecipeCommandManager();

  RecipeExecutionCtx ctx;
  ctx.Target = *target;
  ctx.TargetName = target_name;
  ctx.Workload = options.Workload;
  ctx.Params = std::move(*params);
  ctx.RecipeName = recipe_arg;
  ctx.RunName = options.RunName;
  ctx.GroupName = options.GroupName;
  ctx.HostSourceCodePaths = options.SourcePaths;
  ctx.NoCleanupWorkingArea = options.NoCleanup;
  ctx.DetachBackgroundTransfers = options.BackgroundTransfer;
  ctx.ToolDeploymentType = deployment;

  auto [resp, err] = runner.SendRecipeRunToEngine(*client, *parsed, ctx, out);
  if (!err && resp.BackgroundTransfersRemaining && !json) out << kBackgroundTransfersLine << "\n";
  if (resp.HasRunID()) {
    if (json) {
      if (Error jerr = clijson::MarshalJSONCLIResponse(resp, out)) return jerr;
    } else {
      out << "Run ID: " << resp.RunID->value() << "\n";
    }
  }
  out.flush();
  return err;
}

}  // namespace lumetra::service::recipe
