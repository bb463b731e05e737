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

// Which recipe API a stage function is given.
enum class StageAPIKind { Run, Ready, Render };

// A stage made from a function of a parsed recipe. It holds the interpreter
// of its parse, so the script's globals live as long as a stage does.
class ScriptFunctionStage : public virtual recipe::ScriptedStage {
 public:
  ScriptFunctionStage(std::string name, scriptutils::FunctionRef fn,
                      std::shared_ptr<scriptutils::Interpreter> vm, StageAPIKind api)
      : name_(std::move(name)), fn_(std::move(fn)), vm_(std::move(vm)), api_(api) {}
  std::string Name() const override { return name_; }
  const scriptutils::FunctionRef& Function() const { return fn_; }
  const std::shared_ptr<scriptutils::Interpreter>& Interpreter() const { return vm_; }
  StageAPIKind API() const { return api_; }

 private:
  std::string name_;
  scriptutils::FunctionRef fn_;
  std::shared_ptr<scriptutils::Interpreter> vm_;
  StageAPIKind api_;
};

// The stage that computes the options of one parameter of a kind.
class OptionsFunctionStage final : public ScriptFunctionStage, public recipe::ParameterOptionsStage {
 public:
  OptionsFunctionStage(std::string name, scriptutils::FunctionRef fn, std::shared_ptr<scriptutils::Interpreter> vm,
                       bool requires_tools, parameters::ParameterConfigType type, int index,
                       semver::SemVer api_version)
      : ScriptFunctionStage(std::move(name), std::move(fn), std::move(vm), StageAPIKind::Ready),
        requires_tools_(requires_tools),
        type_(std::move(type)),
        index_(index),
        api_version_(api_version) {}
  std::string Name() const override { return ScriptFunctionStage::Name(); }
  bool RequiresTools() const override { return requires_tools_; }
  const parameters::ParameterConfigType& ParameterType() const { return type_; }
  int ParameterIndex() const { return index_; }
  const semver::SemVer& APIVersion() const { return api_version_; }

 private:
  bool requires_tools_;
  parameters::ParameterConfigType type_;
  int index_;
  semver::SemVer api_version_;
};

// The stage "Validating recipe parameters"; its function may be absent.
class ParameterValidationFunctionStage final : public ScriptFunctionStage {
 public:
  using ScriptFunctionStage::ScriptFunctionStage;
};

class RecipeParser {
 public:
  virtual ~RecipeParser() = default;
  virtual Result<recipe::Recipe> ParseRecipe(std::string_view path, std::string_view source) = 0;
};

class RecipeParserJS final : public RecipeParser {
 public:
  featureflags::Flags FeatureFlags;
  std::chrono::milliseconds EvaluationTimeLimit = RecipeEvaluationTimeLimit;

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

}  // namespace lumetra::recipeparser
