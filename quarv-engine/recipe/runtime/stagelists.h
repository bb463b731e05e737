#pragma once
// The stage lists of the engine's recipe operations: a recipe run, the
// readiness check, recipe information (computing parameter options on a
// target), parameter validation and the render specification. Each list is
// built from the operation's StageConfiguration together with the execution
// context its script stages work through, and driven by the stage driver.
//
//   auto job = StartRecipeJob(daemon_ctx, config, std::make_shared<RunStageFactory>(), notifier, commands, detach);
//   auto ready = CheckRecipeReady(ctx, *config);
//   auto spec = GetRendererSpec(ctx, *config, descriptions, capabilities);

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "quarv-engine/deploymentsupport/deploymentsupport.h"
#include "quarv-engine/recipe/notifiers.h"
#include "quarv-engine/recipe/execution/runexecution.h"
#include "quarv-engine/recipe/runtime/job.h"
#include "quarv-engine/recipe/stages/builtin/stages.h"

namespace lumetra::recipe::runtime {

inline constexpr const char* kFailureEvaluateWorkloadOptions = "failure_evaluate_workload_options";
inline constexpr const char* kValidationStageName = "Validating recipe parameters";

// How long the readiness check waits for the target lock before it reports
// the target as busy.
inline constexpr std::chrono::nanoseconds kReadinessLockDuration = std::chrono::seconds(10);

// The execution context every stage list starts from: the recipe context,
// the host's files, the package manager, the deferred actions, the target
// sessions, the feature flags, the user message writer and the run models.
std::shared_ptr<recipe::RunExecutionContext> NewRunExecutionContext(const StageConfiguration& config);

// The four stages of one tool deployment.
struct recipeToolDeployment {
  std::shared_ptr<stages::ToolBundleResolutionStage> resolution;
  std::shared_ptr<stages::HostArchitectureStage> hostArchitecture;
  std::shared_ptr<stages::ToolDeploymentStage> target;
  std::shared_ptr<stages::ToolDeploymentStage> host;
};
recipeToolDeployment newRecipeToolDeployment(const StageConfiguration& config,
                                             const std::shared_ptr<stages::TargetConnectStage>& connect,
                                             const std::shared_ptr<stages::TargetArchitectureStage>& arch,
                                             tool::deployer::ToolDeploymentMode mode);

// The stage list of a recipe run. Holds no state.
class RunStageFactory final : public StageFactory {
 public:
  BuiltStages BuildStages(StageConfiguration& config, std::shared_ptr<notifiers::StageNotifier> notifier) override;
};

// ---- readiness and recipe information ----

// Collects the readiness reports of a readiness check.
class ReadinessCollector final : public recipe::ReadinessNotifier {
 public:
  // Stores the report with its status raised to its most severe advice.
  void OnReadinessProbed(const ReadyOutput& output) override;
  // The most severe status over all reports with all their advice.
  ReadyOutput CombinedOutput() const;

  std::vector<ReadyOutput> ReadinessOutput;

 private:
  mutable std::mutex mu_;
};

// Keeps the last platform-support verdict of a recipe-information call.
class TargetSupportCollector final : public recipe::TargetSupportNotifier {
 public:
  void OnTargetSupportChecked(const deploymentsupport::PlatformSupport& support) override;
  std::optional<deploymentsupport::PlatformSupport> PlatformSupport;
};

// The verdict of the readiness list; a failure of the connection to the
// agent, a missing tool, no shell or an unsupported platform is part of the
// verdict, any other stage failure is returned as the error.
Result<ReadyOutput> CheckRecipeReady(const Context& ctx, StageConfiguration& config,
                                     std::chrono::nanoseconds lock_duration = kReadinessLockDuration);
BuiltStages ConfigureRecipeReadyStages(StageConfiguration& config,
                                       const std::vector<std::shared_ptr<recipe::ScriptedStage>>& ready_stages,
                                       std::chrono::nanoseconds lock_duration = kReadinessLockDuration);
// The list that computes a recipe's parameter options on its target.
BuiltStages ConfigureRecipeInfoStages(
    StageConfiguration& config, const std::vector<std::shared_ptr<recipe::ParameterOptionsStage>>& option_stages);

// ---- parameter options and validation ----

class ParameterOptionsEvaluator {
 public:
  virtual ~ParameterOptionsEvaluator() = default;
  virtual Result<recipe::ParameterOptions> Evaluate(const Context& ctx, StageConfiguration* config,
                                                    recipe::StageContext* stage) = 0;
};

// Builds the list that validates parameter values.
using ValidationStageFactory = StageFactory;

class ParameterPipeline {
 public:
  virtual ~ParameterPipeline() = default;
  virtual Result<recipe::ParameterOptions> EvaluateOptions(const Context& ctx, StageConfiguration* config,
                                                           recipe::StageContext* stage) = 0;
  virtual Result<recipe::ParamValidation> Validate(const Context& ctx, ValidationStageFactory& factory,
                                                   StageConfiguration& config) = 0;
};

class RecipeParameterValidator {
 public:
  virtual ~RecipeParameterValidator() = default;
  virtual recipe::StageContext BuildStageContext(const Context& ctx, const StageConfiguration& config) = 0;
  virtual Result<recipe::ParamValidation> ValidateRecipeParameters(const Context& ctx, ValidationStageFactory& factory,
                                                                   StageConfiguration& config) = 0;
};

class ParameterOptionsEvaluatorConcrete final : public ParameterOptionsEvaluator {
 public:
  Result<recipe::ParameterOptions> Evaluate(const Context& ctx, StageConfiguration* config,
                                            recipe::StageContext* stage) override;
};

class ParameterPipelineConcrete final : public ParameterPipeline {
 public:
  ParameterPipelineConcrete() = default;
  ParameterPipelineConcrete(std::shared_ptr<ParameterOptionsEvaluator> evaluator,
                            std::shared_ptr<RecipeParameterValidator> validator)
      : OptionsEvaluator(std::move(evaluator)), Validator(std::move(validator)) {}
  Result<recipe::ParameterOptions> EvaluateOptions(const Context& ctx, StageConfiguration* config,
                                                   recipe::StageContext* stage) override;
  Result<recipe::ParamValidation> Validate(const Context& ctx, ValidationStageFactory& factory,
                                           StageConfiguration& config) override;

  std::shared_ptr<ParameterOptionsEvaluator> OptionsEvaluator;
  std::shared_ptr<RecipeParameterValidator> Validator;
};

class RecipeParameterValidatorConcrete final : public RecipeParameterValidator {
 public:
  explicit RecipeParameterValidatorConcrete(std::shared_ptr<ParameterOptionsEvaluator> evaluator = nullptr)
      : OptionsEvaluator(std::move(evaluator)) {}
  recipe::StageContext BuildStageContext(const Context& ctx, const StageConfiguration& config) override;
  Result<recipe::ParamValidation> ValidateRecipeParameters(const Context& ctx, ValidationStageFactory& factory,
                                                           StageConfiguration& config) override;

  std::shared_ptr<ParameterOptionsEvaluator> OptionsEvaluator;
};

// The list of a parameter validation: without a target the validation stage
// alone; with one, connection, lock and target information around it.
class ValidationStageFactoryImpl final : public StageFactory {
 public:
  ValidationStageFactoryImpl() = default;
  explicit ValidationStageFactoryImpl(std::optional<bool> include_option_stages)
      : IncludeOptionStages(include_option_stages) {}
  BuiltStages BuildStages(StageConfiguration& config, std::shared_ptr<notifiers::StageNotifier> notifier) override;

  // Absent counts as true.
  std::optional<bool> IncludeOptionStages;
};

// The daemon's pipeline: an options evaluator, and a validator with an
// options evaluator of its own.
std::shared_ptr<ParameterPipelineConcrete> NewParameterPipeline();

// ---- render specification ----

// Collects what the render stages of one call declare, checking it as it
// arrives.
class RendererStageCollector final : public recipe::RenderNotifier {
 public:
  Error OnRender(const recipe::RenderOutput& output) override;
  recipe::RenderOutput Output;

 private:
  std::mutex mu_;
};

Error validateRenderers(const std::vector<recipe::RendererConfig>& added,
                        const std::vector<recipe::RendererConfig>& renderers,
                        const std::vector<recipe::WidgetConfig>& widgets);
Error validateWidgets(const std::vector<recipe::WidgetConfig>& added,
                      const std::vector<recipe::RendererConfig>& renderers,
                      const std::vector<recipe::WidgetConfig>& widgets);
Error checkUniqueStrings(const std::vector<std::string>& texts);
Error checkIDsAreValidStrings(const std::vector<std::string>& ids);
Error checkRendererIDsAreValid(const std::vector<std::string>& references,
                               const std::vector<std::string>& renderer_ids);

BuiltStages ConfigureRendererStages(StageConfiguration& config,
                                    const std::vector<std::shared_ptr<recipe::ScriptedStage>>& render_stages,
                                    const std::vector<run::RunDescription>& descriptions,
                                    const std::vector<run::RunCapabilities>& capabilities);

struct RendererSpec {
  std::vector<recipe::RendererConfig> Renderers;
  std::vector<recipe::WidgetConfig> Widgets;
};
// The renderers and widgets the recipe's render stages declare for the
// runs, in declaration order; nothing when any stage or check fails.
Result<RendererSpec> GetRendererSpec(const Context& ctx, StageConfiguration& config,
                                     const std::vector<run::RunDescription>& descriptions,
                                     const std::vector<run::RunCapabilities>& capabilities);

}  // namespace lumetra::recipe::runtime
