#include "quarv-engine/recipe/runtime/mandatory.h"

#include "quarv-engine/recipe/notifiers.h"
#include "quarv-engine/recipe/runtime/job.h"
#include "quarv-engine/recipe/stages/builtin/stages.h"

namespace lumetra::recipe::runtime {

std::pair<tool::deployer::ReconcileResult, Error> DeployMandatoryTools(
    const Context& ctx, const target::TargetPtr& target, tool::deployer::ToolDeploymentMode mode,
    std::shared_ptr<const packages::PackageManager> package_manager,
    std::shared_ptr<targetsession::TargetSessionProvider> sessions) {
  auto connect = stages::NewTargetConnectStage(target, std::move(sessions));
  auto arch = stages::NewTargetArchitectureStage(connect->TargetSessionSupplier);
  // No recipe bundles: only what the target side always needs.
  auto deploy = stages::NewToolDeploymentStage(
      mode, arch->PlatformConfigurationSupplier, connect->CommandRunnerSupplier, connect->TargetFilesystemSupplier,
      connect->TargetSessionSupplier, [] { return std::vector<deploymentsupport::ToolBundleInfo>{}; },
      deploymentsupport::kLocalityTarget, std::move(package_manager));

  StageContext sc;
  sc.Context = ctx;
  sc.CommandState = std::make_shared<cmdsync::CommandState>();
  sc.ReadinessNotifier = std::make_shared<NullReadinessNotifier>();
  sc.RendererNotifier = std::make_shared<NullRenderNotifier>();
  sc.StageNotifier = std::make_shared<NullStageNotifier>();
  auto [result, err] = DriveRecipeExecutionStages({connect, arch, deploy}, sc);
  (void)result;
  if (err) return {tool::deployer::kReconcileNoAction, err};
  return {deploy->Result, nullptr};
}

}  // namespace lumetra::recipe::runtime
