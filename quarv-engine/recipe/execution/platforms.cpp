#include "quarv-engine/recipe/execution/platforms.h"

#include "quarv-engine/message/message.h"
#include "quarv-engine/run/collection.h"
#include "quarv-engine/tool/tool.h"

namespace lumetra::recipe {

namespace {

Error UnknownError(const std::string& cause) {
  return message::WithCause(message::New("common.UNKNOWN_ERROR"), errors::New(cause));
}

}  // namespace

const std::vector<conductor::PlatformConfiguration>& KnownPlatforms() {
  static const std::vector<conductor::PlatformConfiguration> platforms = {
      {conductor::kArchAarch64, conductor::kOSLinux},   {conductor::kArchX86_64, conductor::kOSLinux},
      {conductor::kArchAarch64, conductor::kOSWindows}, {conductor::kArchX86_64, conductor::kOSWindows},
      {conductor::kArchAarch64, conductor::kOSDarwin},  {conductor::kArchX86_64, conductor::kOSDarwin},
      {conductor::kArchAarch64, conductor::kOSAndroid},
  };
  return platforms;
}

deploymentsupport::DeploymentLookup RegistryDeploymentLookup(const tool::Registry& registry,
                                                             const std::string& recipe_name) {
  return [&registry, recipe_name](const std::string& name,
                                  const std::string& version) -> Result<std::vector<DeploymentDeclaration>> {
    auto factory = registry.FindTool(name, version);
    if (!factory) {
      return message::WithMetadata(message::New("engine.recipe.FIND_TOOL_INTEGRATION"),
                                   {{"toolIntegration", name}, {"version", version}, {"recipe", recipe_name}});
    }
    return factory->Deployments();
  };
}

Result<std::vector<deploymentsupport::PlatformSupport>> GetSupportedPlatforms(const packages::PackageManager& pm,
                                                                              const Recipe& recipe) {
  auto registry = pm.FindToolIntegrations();
  if (!registry.ok()) return registry.error();
  const auto lookup = RegistryDeploymentLookup(*registry, recipe.Name);
  std::vector<deploymentsupport::PlatformSupport> out;
  for (const auto& platform : KnownPlatforms()) {
    auto [support, err] = deploymentsupport::GetDeploymentSupportForPlatform(lookup, recipe.Deployments, platform);
    if (err) return err;
    out.push_back(std::move(support));
  }
  return out;
}

Error RunCollectionRecipeLookup::CheckRunsUseSameRecipeNameOnly(const std::vector<run::RunID>& ids) const {
  return runs_.CheckRunsUseSameRecipeNameOnly(ids);
}

Result<run::RunID> RunCollectionRecipeLookup::GetNewestRun(const std::vector<run::RunID>& ids) const {
  return runs_.GetNewestRun(ids);
}

Result<std::string> RunCollectionRecipeLookup::GetRecipeName(const run::RunID& id) const {
  return runs_.GetRecipeName(id);
}

Result<std::string> selectRenderSourceRecipeUseInstalledVersion(const RunRecipeLookup& runs,
                                                                const std::vector<run::RunID>& ids) {
  if (auto err = runs.CheckRunsUseSameRecipeNameOnly(ids)) return err;
  auto newest = runs.GetNewestRun(ids);
  if (!newest.ok()) return newest.error();
  return runs.GetRecipeName(*newest);
}

Result<std::string> selectRenderSourceRecipeOverrideByName(const std::string& override_name) {
  if (override_name.empty()) return UnknownError("override name cannot be empty when using OverrideByName strategy");
  return override_name;
}

Result<std::string> SelectRenderSourceRecipe(const RunRecipeLookup& runs, SelectionPolicy policy,
                                             const std::string& override_name, const std::vector<run::RunID>& ids) {
  switch (policy) {
    case kUseInstalledVersion:
      return selectRenderSourceRecipeUseInstalledVersion(runs, ids);
    case kOverrideByName:
      return selectRenderSourceRecipeOverrideByName(override_name);
    default:
      return UnknownError("unknown recipe selection strategy: " + std::to_string(policy));
  }
}

}  // namespace lumetra::recipe
