#pragma once
// Turns the source of a recipe script into the engine's recipe record: a
// fresh interpreter per parse with the globals recipes may use, the script's
// global `recipe` decoded into a declaration and converted.

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "quarv-engine/errors/errors.h"
#include "quarv-engine/featureflags/featureflags.h"
#include "quarv-engine/parameters/parameters.h"
#include "quarv-engine/parameters/render.h"
#include "quarv-engine/recipe/recipe.h"
#include "quarv-engine/recipeparser/api.h"
#include "quarv-engine/recipeparser/stages.h"
#include "quarv-engine/scriptutils/interpreter.h"
#include "quarv-engine/scriptutils/types.h"
#include "quarv-engine/scriptutils/value.h"
#include "quarv-engine/cdf/semver/semver.h"

namespace lumetra::recipeparser {

// Script CPU time that evaluating one recipe (compile, run, read `recipe`)
// may use.
inline constexpr std::chrono::milliseconds RecipeEvaluationTimeLimit{10000};

// One entry of RunStages, ReadyStages or RenderStages.
struct StageProperty {
  std::string Name;
  std::string Description;
  scriptutils::FunctionRef Exec;
  static const scriptutils::RecordDesc& Fields();
};

// The decoded form of the script's global `recipe`.
struct Recipe {
  std::string Name;
  std::string Title;
  std::string Version;
  std::string APIVersion;
  std::string Description;
  std::string MCPGuidance;
  std::string Status;
  std::vector<parameters::ParameterDefinition> Parameters;
  std::vector<parameters::RenderParameterDefinition> RenderParameters;
  std::vector<StageProperty> RunStages;
  std::vector<StageProperty> ReadyStages;
  std::vector<StageProperty> RenderStages;
  scriptutils::FunctionRef ParameterValidation;
  std::vector<recipe::DeploymentDeclaration> Deployments;
  static const scriptutils::RecordDesc& Fields();
};

class RecipeParser {
 public:
  virtual ~RecipeParser() = default;
  virtual Result<recipe::Recipe> ParseRecipe(std::string_view path, std::string_view source) = 0;
};

class RecipeParserJS final : public RecipeParser {
 public:
  // Builds the recipe API of every stage call of the recipes it parses.
  recipeparser::APIFactory APIFactory;
  featureflags::Flags FeatureFlags;
  std::chrono::milliseconds EvaluationTimeLimit = RecipeEvaluationTimeLimit;
  std::chrono::milliseconds StageTimeLimit = RecipeStageTimeLimit;

  explicit RecipeParserJS(recipeparser::APIFactory factory = CreateConcreteAPI, featureflags::Flags flags = {})
      : APIFactory(std::move(factory)), FeatureFlags(flags) {}

  Result<recipe::Recipe> ParseRecipe(std::string_view path, std::string_view source) override;
  Result<recipe::Recipe> getRecipeProperties(const Recipe& decl);
  // The interpreter of the most recent parse.
  const std::shared_ptr<scriptutils::Interpreter>& VM() const { return vm_; }

 private:
  std::shared_ptr<scriptutils::Interpreter> vm_;
};

// Prepares the globals, runs the script and decodes its `recipe`.
Result<Recipe> ParseRecipeJS(scriptutils::Interpreter& vm, std::string_view script_name, std::string_view source,
                             const featureflags::Flags& flags,
                             std::chrono::milliseconds time_limit = RecipeEvaluationTimeLimit);

// Tool name to version over every dependency of type "tool".
Result<std::map<std::string, std::string>> collectToolVersions(
    const std::vector<recipe::DeploymentDeclaration>& deployments);

// Runs the embedded utility script that defines the frozen `recipeUtils`.
Error setRecipeUtilsGlobal(scriptutils::Interpreter& vm);

// Installs `require` for the recipe at `script_path`: relative specifiers
// that stay inside the recipe's directory; nothing for a recipe without a
// file.
Error setRecipeRequire(scriptutils::Interpreter& vm, const std::string& script_path);

// A stamp of what evaluating the script file at `path` reads: its source,
// the time limit and every file below its folder (the modules `require` may
// load), with their sizes and times. Empty when the folder cannot be read
// in full; such an evaluation is never remembered.
std::string EvaluationStamp(const std::string& path, std::string_view source, std::chrono::milliseconds limit);

}  // namespace lumetra::recipeparser
