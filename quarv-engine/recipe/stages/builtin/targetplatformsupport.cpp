#include "quarv-engine/message/message.h"
#include "quarv-engine/recipe/notifiers.h"
#include "quarv-engine/recipe/execution/platforms.h"
#include "quarv-engine/recipe/stages/builtin/stages.h"
#include "quarv-engine/tool/tool.h"

namespace lumetra::recipe::stages {

std::shared_ptr<TargetPlatformSupportStage> NewTargetPlatformSupportStage(
    PlatformConfigurationSupplier platform, std::shared_ptr<const packages::PackageManager> pm,
    parameters::BoundParameters params, std::shared_ptr<const recipe::Recipe> recipe, bool fail_if_unsupported,
    std::string stage_error) {
  auto s = std::make_shared<TargetPlatformSupportStage>();
  s->PlatformConfigurationSupplier = std::move(platform);
  s->PackageManager = std::move(pm);
  s->RecipeInvocationParams = std::move(params);
  s->Recipe = std::move(recipe);
  s->FailIfUnsuported = fail_if_unsupported;
  s->StageError = std::move(stage_error);
  return s;
}

StageResult TargetPlatformSupportStage::Execute(StageContext& ctx) {
  auto registry = PackageManager->FindToolIntegrations();
  if (!registry.ok()) return {nullptr, registry.error()};
  const std::string recipe_name = Recipe ? Recipe->Name : std::string();
  static const std::vector<recipe::DeploymentDeclaration> kNone;
  const auto& declarations = Recipe ? Recipe->Deployments : kNone;
  const auto platform = PlatformConfigurationSupplier ? PlatformConfigurationSupplier()
                                                      : conductor::PlatformConfiguration{};
  auto [support, err] = deploymentsupport::GetDeploymentSupportForPlatform(
      RegistryDeploymentLookup(*registry, recipe_name), declarations, platform);
  if (err) return {nullptr, err};

  if (!FailIfUnsuported) {
    if (ctx.TargetSupportNotifier) ctx.TargetSupportNotifier->OnTargetSupportChecked(support);
    return {};
  }
  const message::Metadata metadata{
      {"recipe", recipe_name}, {"OS", platform.OS}, {"Architecture", platform.Architecture}};
  if (support.Result == deploymentsupport::kPlatformConditionallySupported) {
    auto [resolved, rerr] = deploymentsupport::ResolveParameterSupport(ctx.Context, support, RecipeInvocationParams);
    if (rerr) return {nullptr, rerr};
    support = resolved;
  }
  if (support.Result == deploymentsupport::kPlatformSupported) return {};

  auto msg = message::WithMetadata(message::New("engine.recipe.UNSUPPORTED_PLATFORM_FOR_RECIPE"), metadata);
  if (ctx.ReadinessNotifier) {
    ctx.ReadinessNotifier->OnReadinessProbed(ReadyOutput{"error", {ReadyAdvice{"", "error", msg}}});
  }
  StageError = kFailureTargetPlatformUnsupported;
  return {nullptr, msg};
}

}  // namespace lumetra::recipe::stages
