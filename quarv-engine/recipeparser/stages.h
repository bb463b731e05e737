#pragma once
// The stage objects around the functions of a recipe script: run, ready and
// render stages, the option stages of parameters with computed options and
// the parameter-validation stage; how each calls its function with a fresh
// recipe API object, reads what the function returns and turns its failure
// into a catalogue message.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "quarv-engine/cdf/semver/semver.h"
#include "quarv-engine/errors/errors.h"
#include "quarv-engine/message/message.h"
#include "quarv-engine/notifiers/deferred.h"
#include "quarv-engine/parameters/parameters.h"
#include "quarv-engine/recipe/execution.h"
#include "quarv-engine/recipeparser/api.h"
#include "quarv-engine/scriptutils/interpreter.h"
#include "quarv-engine/scriptutils/value.h"

namespace lumetra::recipeparser {

// Script CPU time that one call of a stage function may use. Time spent
// waiting inside recipe API operations (commands, tool runs) does not count.
inline constexpr std::chrono::milliseconds RecipeStageTimeLimit{60000};

inline constexpr std::string_view kScriptedStageErrorKey = "engine.recipe.stages.SCRIPTED_STAGE_ERROR";
inline constexpr std::string_view kValidationStageName = "Validating recipe parameters";

// "10s" for whole seconds, else "200ms".
std::string FormatTimeLimit(std::chrono::milliseconds limit);
// "512 MiB".
std::string FormatHeapLimit(size_t bytes);

// The stage of a run-stage function, and the common part of every kind.
class ScriptedRecipeStage : public virtual recipe::ScriptedStage {
 public:
  ScriptedRecipeStage(std::string name, std::shared_ptr<const APIExposer> exposer, scriptutils::FunctionRef exec,
                      std::shared_ptr<scriptutils::Interpreter> vm, bool requires_tools, APIFactory api_factory,
                      std::chrono::milliseconds time_limit = RecipeStageTimeLimit);

  std::string StageName;
  std::shared_ptr<const APIExposer> Exposer;
  scriptutils::FunctionRef Exec;
  std::shared_ptr<scriptutils::Interpreter> VM;
  // Clean-up actions that API operations register during an execution.
  std::shared_ptr<notifiers::DeferredActions> DeferredActions = std::make_shared<notifiers::DeferredActions>();

  std::string Name() const override { return StageName; }
  // Runs the function; a returned promise must fulfil (a rejection fails the
  // stage like a throw, one that cannot settle fails it too).
  recipe::StageResult Execute(recipe::ExecutionContext* exec, recipe::StageContext& stage) override;

  bool requiresTools() const { return requiresTools_; }
  std::chrono::milliseconds TimeLimit() const { return timeLimit_; }

  // A fresh API object, the call, and processJSError on its failure.
  Result<scriptutils::ScriptValue> callFunction(recipe::ExecutionContext* exec, recipe::StageContext& stage);
  // Takes and runs the stage's deferred actions.
  recipe::CleanupAction cleanup() const;

 private:
  bool requiresTools_;
  APIFactory apiFactory_;
  std::chrono::milliseconds timeLimit_;
};

class ScriptedReadyStage final : public ScriptedRecipeStage {
 public:
  using ScriptedRecipeStage::ScriptedRecipeStage;
  // Hands the decoded output to the readiness notifier; no clean-up action.
  recipe::StageResult Execute(recipe::ExecutionContext* exec, recipe::StageContext& stage) override;
};

class ScriptedRenderStage final : public ScriptedRecipeStage {
 public:
  using ScriptedRecipeStage::ScriptedRecipeStage;
  // Hands the decoded output to the renderer notifier.
  recipe::StageResult Execute(recipe::ExecutionContext* exec, recipe::StageContext& stage) override;
};

// Converts the array an options function returned.
using OptionsConverter =
    std::function<Result<parameters::OptionValuesAndItems>(const scriptutils::Value&, const semver::SemVer&)>;

// The common part of the three option stages: the parameter's position among
// those of its kind and the recipe's api_version.
class ScriptedParameterOptionStage : public ScriptedRecipeStage, public recipe::ParameterOptionsStage {
 public:
  ScriptedParameterOptionStage(std::string name, scriptutils::FunctionRef exec,
                               std::shared_ptr<scriptutils::Interpreter> vm, bool requires_tools,
                               APIFactory api_factory, int index, semver::SemVer api_version,
                               std::chrono::milliseconds time_limit = RecipeStageTimeLimit);
  bool RequiresTools() const override { return requiresTools(); }
  recipe::StageResult Execute(recipe::ExecutionContext* exec, recipe::StageContext& stage) override;
  int Index() const { return index_; }
  const semver::SemVer& APIVersion() const { return apiVersion_; }

 protected:
  // The kind's entries in the stage context, its bound parameter IDs, the
  // converter and whether an empty list is accepted.
  virtual parameters::ComputedOptions& entries(recipe::ParameterOptions& options) const = 0;
  virtual std::vector<std::string> parameterIDs(const parameters::Parameters& params) const = 0;
  virtual OptionsConverter converter() const = 0;
  virtual bool allowEmpty() const = 0;

 private:
  int index_;
  semver::SemVer apiVersion_;
};

class ScriptedSingleSelectedParameterOptionStage final : public ScriptedParameterOptionStage {
 public:
  using ScriptedParameterOptionStage::ScriptedParameterOptionStage;
  int ssi() const { return Index(); }

 protected:
  parameters::ComputedOptions& entries(recipe::ParameterOptions& options) const override {
    return options.SingleSelectOptions;
  }
  std::vector<std::string> parameterIDs(const parameters::Parameters& params) const override;
  OptionsConverter converter() const override;
  bool allowEmpty() const override { return false; }
};

class ScriptedMultiSelectedParameterOptionStage final : public ScriptedParameterOptionStage {
 public:
  using ScriptedParameterOptionStage::ScriptedParameterOptionStage;
  int msi() const { return Index(); }

 protected:
  parameters::ComputedOptions& entries(recipe::ParameterOptions& options) const override {
    return options.MultiSelectOptions;
  }
  std::vector<std::string> parameterIDs(const parameters::Parameters& params) const override;
  OptionsConverter converter() const override;
  bool allowEmpty() const override { return true; }
};

class ScriptedRadioParameterOptionStage final : public ScriptedParameterOptionStage {
 public:
  using ScriptedParameterOptionStage::ScriptedParameterOptionStage;
  int ri() const { return Index(); }

 protected:
  parameters::ComputedOptions& entries(recipe::ParameterOptions& options) const override {
    return options.RadioOptions;
  }
  std::vector<std::string> parameterIDs(const parameters::Parameters& params) const override;
  OptionsConverter converter() const override;
  bool allowEmpty() const override { return false; }
};

// The stage "Validating recipe parameters": the bound select and radio
// values checked against the valid options, then the recipe's own
// validation function (may be absent). It keeps its own copy of the declared
// parameters, so it does not depend on where the recipe record lives.
class ScriptedEnabledParametersStage final : public ScriptedRecipeStage {
 public:
  ScriptedEnabledParametersStage(scriptutils::FunctionRef exec, std::shared_ptr<scriptutils::Interpreter> vm,
                                 APIFactory api_factory, std::string recipe_name,
                                 std::shared_ptr<const parameters::Parameters> params,
                                 std::chrono::milliseconds time_limit = RecipeStageTimeLimit);
  bool RequiresTools() const { return false; }
  recipe::StageResult Execute(recipe::ExecutionContext* exec, recipe::StageContext& stage) override;

 private:
  std::string recipeName_;
  std::shared_ptr<const parameters::Parameters> params_;
};

// Shared exposers of the three stage kinds.
std::shared_ptr<const APIExposer> RunExposer();
std::shared_ptr<const APIExposer> ReadyExposer();
std::shared_ptr<const APIExposer> RenderExposer();

// Calls the function with `this` undefined and the API object as its only
// argument, under the time limit. "exec function is not callable" for an
// absent or non-callable function; a call cut at the limit, or any call into
// an interpreter cut before, fails with "recipe stage exceeded the time limit
// of <limit>".
Result<scriptutils::ScriptValue> ExecuteScriptedRecipeStage(std::string_view stage_name,
                                                            const scriptutils::FunctionRef& fn,
                                                            scriptutils::Interpreter& vm,
                                                            const scriptutils::ScriptValue& api,
                                                            std::chrono::milliseconds time_limit);

// Steps shared by the option stages: the call, then the output read.
Result<parameters::OptionValuesAndItems> ExecuteOptionsFunction(ScriptedRecipeStage& stage,
                                                                recipe::ExecutionContext* exec,
                                                                recipe::StageContext& stage_ctx,
                                                                const std::string& param_name, bool allow_empty,
                                                                const OptionsConverter& convert,
                                                                const semver::SemVer& api_version);

Result<parameters::OptionValuesAndItems> ParseParameterOptionsOutput(const scriptutils::ScriptValue& value,
                                                                     const OptionsConverter& convert,
                                                                     const semver::SemVer& api_version,
                                                                     bool allow_empty, const std::string& param_name,
                                                                     const std::string& recipe_name,
                                                                     const std::string& target_name);

Result<recipe::ReadyOutput> ParseScriptReadyOutput(const scriptutils::ScriptValue& value,
                                                   const std::string& recipe_name);

Result<recipe::RenderOutput> ParseScriptRenderOutput(const scriptutils::ScriptValue& value);

Result<std::vector<recipe::ParameterValidationError>> ParseScriptParamValidationOutput(
    const scriptutils::ScriptValue& value, const std::string& recipe_name);

// The error to report for a failed call of a stage function.
Error processJSError(std::string_view stage_name, scriptutils::Interpreter* vm, const Error& failure);

// A map holding only `stage`: "<stage> -> <present value>", or the stage
// alone when the present value is empty; fails when `stage` is missing.
Result<message::Metadata> prependStageToErrorMetadata(const message::Metadata& metadata, std::string_view stage_name);

}  // namespace lumetra::recipeparser
