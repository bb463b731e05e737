#include "quarv-engine/recipe/execution/platforms.h"
#include "quarv-engine/recipe/stages/builtin/stages.h"
#include "quarv-engine/tool/tool.h"

namespace lumetra::recipe::stages {

std::shared_ptr<ToolBundleResolutionStage> NewToolBundleResolutionStage(
    PlatformConfigurationSupplier platform, std::shared_ptr<const packages::PackageManager> pm,
    std::shared_ptr<const parameters::BoundParameters> params, std::shared_ptr<const recipe::Recipe> recipe) {
  auto s = std::make_shared<ToolBundleResolutionStage>();
  s->TargetPlatformConfigurationSupplier = std::move(platform);
  s->PackageManager = std::move(pm);
  s->RecipeInvocationParams = std::move(params);
  s->Recipe = std::move(recipe);
  // The stage is owned by its list, which outlives every reader.
  auto* self = s.get();
  s->ToolBundlesSupplier = [self] { return self->ToolBundles; };
  return s;
}

StageResult ToolBundleResolutionStage::Execute(StageContext& ctx) {
  auto registry = PackageManager->FindToolIntegrations();
  if (!registry.ok()) return {nullptr, registry.error()};
  static const std::vector<recipe::DeploymentDeclaration> kNone;
  const auto platform = TargetPlatformConfigurationSupplier ? TargetPlatformConfigurationSupplier()
                                                            : conductor::PlatformConfiguration{};
  auto bundles = deploymentsupport::ResolveToolBundles(
      ctx.Context, platform.Architecture, platform.OS, RecipeInvocationParams.get(),
      RegistryDeploymentLookup(*registry, Recipe ? Recipe->Name : std::string()),
      Recipe ? Recipe->Deployments : kNone);
  if (!bundles.ok()) {
    ToolBundles.clear();
    return {nullptr, bundles.error()};
  }
  ToolBundles = *bundles;
  return {};
}

}  // namespace lumetra::recipe::stages
