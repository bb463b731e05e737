#pragma once
// Which of the platforms the toolkit knows a recipe runs on, and which
// recipe renders stored runs.

#include <cstdint>
#include <string>
#include <vector>

#include "quarv-engine/conductor/platform.h"
#include "quarv-engine/deploymentsupport/deploymentsupport.h"
#include "quarv-engine/errors/errors.h"
#include "quarv-engine/packages/manager/manager.h"
#include "quarv-engine/recipe/recipe.h"
#include "quarv-engine/run/runid.h"

namespace lumetra::run {
class RunCollection;
}

namespace lumetra::recipe {

// Every platform the toolkit knows, in the order clients list them:
// Linux (aarch64, x86_64), Windows (aarch64, x86_64), Darwin (aarch64,
// x86_64), Android (aarch64).
const std::vector<conductor::PlatformConfiguration>& KnownPlatforms();

// The recipe's support on every known platform, in KnownPlatforms() order.
// Tool integrations the recipe depends on are looked up in the package
// manager's registry by exact name and version
// (engine.recipe.FIND_TOOL_INTEGRATION when one is missing). The first error
// ends the call without a list.
Result<std::vector<deploymentsupport::PlatformSupport>> GetSupportedPlatforms(const packages::PackageManager& pm,
                                                                              const Recipe& recipe);

// The deployment look-up over a registry: the declarations of the factory
// registered under exactly (name, version).
deploymentsupport::DeploymentLookup RegistryDeploymentLookup(const tool::Registry& registry,
                                                             const std::string& recipe_name);

// How the recipe that renders runs is chosen; numbered like the service
// protocol's RecipeSelectionPolicyType.
using SelectionPolicy = int32_t;
inline constexpr SelectionPolicy kUseInstalledVersion = 0;
inline constexpr SelectionPolicy kOverrideByName = 1;

// What selecting the render recipe reads of stored runs.
class RunRecipeLookup {
 public:
  virtual ~RunRecipeLookup() = default;
  virtual Error CheckRunsUseSameRecipeNameOnly(const std::vector<run::RunID>& ids) const = 0;
  virtual Result<run::RunID> GetNewestRun(const std::vector<run::RunID>& ids) const = 0;
  virtual Result<std::string> GetRecipeName(const run::RunID& id) const = 0;
};

// The run store's collection as a look-up; it must outlive this object.
class RunCollectionRecipeLookup final : public RunRecipeLookup {
 public:
  explicit RunCollectionRecipeLookup(const run::RunCollection& runs) : runs_(runs) {}
  Error CheckRunsUseSameRecipeNameOnly(const std::vector<run::RunID>& ids) const override;
  Result<run::RunID> GetNewestRun(const std::vector<run::RunID>& ids) const override;
  Result<std::string> GetRecipeName(const run::RunID& id) const override;

 private:
  const run::RunCollection& runs_;
};

// The name of the recipe that renders the runs: with kUseInstalledVersion
// the newest run's recipe (all runs must share it), with kOverrideByName the
// given name (which must not be empty).
Result<std::string> SelectRenderSourceRecipe(const RunRecipeLookup& runs, SelectionPolicy policy,
                                             const std::string& override_name, const std::vector<run::RunID>& ids);
Result<std::string> selectRenderSourceRecipeUseInstalledVersion(const RunRecipeLookup& runs,
                                                                const std::vector<run::RunID>& ids);
Result<std::string> selectRenderSourceRecipeOverrideByName(const std::string& override_name);

}  // namespace lumetra::recipe
