// Parameter options computed on a target, and the validation of chosen
// parameter values, outside a run.

#include <algorithm>

#include "quarv-engine/logging/logx/logx.h"
#include "quarv-engine/recipe/runtime/stagelists.h"
#include "quarv-engine/recipe/stages/builtin/agentconnection.h"
#include "quarv-engine/recipe/stages/builtin/targetinfo.h"
#include "quarv-engine/recipe/stages/builtin/targetlock.h"
#include "quarv-engine/recipe/stages/builtin/workloadoptions.h"
#include "quarv-engine/recipe/stages/transfer/transferstages.h"

namespace lumetra::recipe::runtime {

namespace {

Error evaluatorError(const std::string& what) { return errors::New("parameter options evaluator: " + what); }

// A stage context's problem for the evaluator, or none.
Error checkStageContext(const recipe::Recipe& recipe, const recipe::StageContext* sc) {
  if (!sc) return evaluatorError("missing stage context");
  // A stage context always carries a context (the root one at least), so
  // there is no missing context to report.
  if (!sc->CommandState) return evaluatorError("stage context missing command state");
  if (!sc->ReadinessNotifier) return evaluatorError("stage context missing readiness notifier");
  if (!sc->RendererNotifier) return evaluatorError("stage context missing renderer notifier");
  if (!sc->StageNotifier) return evaluatorError("stage context missing stage notifier");
  if (!sc->TargetSupportNotifier) return evaluatorError("stage context missing target support notifier");
  const auto& o = sc->ParameterOptions;
  if (o.SingleSelectOptions.size() != recipe.Parameters.SingleSelect.size()) {
    return evaluatorError("stage context has invalid single select options size");
  }
  if (o.MultiSelectOptions.size() != recipe.Parameters.MultiSelect.size()) {
    return evaluatorError("stage context has invalid multi select options size");
  }
  if (o.RadioOptions.size() != recipe.Parameters.Radio.size()) {
    return evaluatorError("stage context has invalid radio options size");
  }
  return nullptr;
}

}  // namespace

Result<recipe::ParameterOptions> ParameterOptionsEvaluatorConcrete::Evaluate(const Context&,
                                                                           StageConfiguration* config,
                                                                           recipe::StageContext* stage) {
  if (!config || !config->Recipe) return evaluatorError("missing stage configuration");
  if (Error err = checkStageContext(*config->Recipe, stage)) return err;
  if (config->Ctx && config->Ctx->Target) {
    BuiltStages built = ConfigureRecipeInfoStages(*config, config->Recipe->ParameterOptionsStages);
    auto [result, err] = DriveRecipeExecutionStages(built.Stages, *stage);
    (void)result;
    if (err) return err;
  }
  return stage->ParameterOptions;
}

Result<recipe::ParameterOptions> ParameterPipelineConcrete::EvaluateOptions(const Context& ctx,
                                                                          StageConfiguration* config,
                                                                          recipe::StageContext* stage) {
  if (OptionsEvaluator) return OptionsEvaluator->Evaluate(ctx, config, stage);
  if (!stage) return recipe::ParameterOptions{};
  return stage->ParameterOptions;
}

Result<recipe::ParamValidation> ParameterPipelineConcrete::Validate(const Context& ctx, ValidationStageFactory& factory,
                                                                   StageConfiguration& config) {
  if (!Validator) return errors::New("parameter pipeline validator not configured");
  return Validator->ValidateRecipeParameters(ctx, factory, config);
}

recipe::StageContext RecipeParameterValidatorConcrete::BuildStageContext(const Context& ctx,
                                                                        const StageConfiguration& config) {
  recipe::StageContext sc;
  sc.Context = ctx;
  sc.CommandState = std::make_shared<cmdsync::CommandState>();
  sc.ReadinessNotifier = std::make_shared<recipe::NullReadinessNotifier>();
  sc.RendererNotifier = std::make_shared<recipe::NullRenderNotifier>();
  sc.StageNotifier = std::make_shared<recipe::NullStageNotifier>();
  sc.TargetSupportNotifier = std::make_shared<recipe::NullTargetSupportNotifier>();
  if (config.Recipe) sc.ParameterOptions = recipe::ParameterOptions::ForParameters(config.Recipe->Parameters);
  return sc;
}

Result<recipe::ParamValidation> RecipeParameterValidatorConcrete::ValidateRecipeParameters(
    const Context& ctx, ValidationStageFactory& factory, StageConfiguration& config) {
  recipe::StageContext sc = BuildStageContext(ctx, config);
  if (OptionsEvaluator) {
    auto options = OptionsEvaluator->Evaluate(ctx, &config, &sc);
    if (!options.ok()) return options.error();
  }
  BuiltStages built = factory.BuildStages(config, nullptr);
  auto [result, err] = DriveRecipeExecutionStages(built.Stages, sc);
  (void)result;
  // Invalid values fail the validation stage; they are the answer here.
  if (sc.ParameterValidationResult.ValidationCompleted) return sc.ParameterValidationResult;
  if (err) return err;
  return recipe::ParamValidation{};
}

BuiltStages ValidationStageFactoryImpl::BuildStages(StageConfiguration& config,
                                                    std::shared_ptr<notifiers::StageNotifier>) {
  auto exec = NewRunExecutionContext(config);
  std::vector<std::shared_ptr<recipe::Stage>> list;
  const bool include_options = IncludeOptionStages.value_or(true);
  const bool on_target = config.Ctx && config.Ctx->Target;
  std::shared_ptr<stages::TargetLockStage> lock;
  if (on_target) {
    auto connect = stages::NewTargetConnectStage(config.Ctx->Target, config.TargetSessions);
    auto arch = stages::NewTargetArchitectureStage(connect->TargetSessionSupplier);
    list.push_back(connect);
    list.push_back(arch);
    list.push_back(stages::NewWorkloadOptionsStage(config.Ctx->OrigWorkload, &config.Ctx->ResolvedWorkload,
                                                   connect->TargetSessionSupplier, connect->CommandRunnerSupplier,
                                                   kFailureEvaluateWorkloadOptions));
    const auto& option_stages = config.Recipe ? config.Recipe->ParameterOptionsStages
                                              : std::vector<std::shared_ptr<recipe::ParameterOptionsStage>>{};
    const bool needs_tools = std::any_of(option_stages.begin(), option_stages.end(),
                                         [](const auto& s) { return s && s->RequiresTools(); });
    if (include_options && needs_tools) {
      auto d = newRecipeToolDeployment(config, connect, arch, tool::deployer::kToolDeployEnsure);
      list.push_back(d.resolution);
      list.push_back(d.target);
      list.push_back(d.hostArchitecture);
      list.push_back(d.host);
    }
    auto agent = stages::NewConnectingToTargetAgentStage(connect->TargetSessionSupplier);
    list.push_back(agent);
    lock = stages::NewTargetLockStage(agent->AgentConnSupplier, stages::kTargetLockWait);
    list.push_back(lock);
    auto info = stages::NewCollectTargetInfoStage(nullptr, nullptr, agent->AgentConnSupplier);
    list.push_back(info);

    exec->AgentSupplier = agent->AgentConnSupplier;
    exec->TargetInfoSupplier = info->InfoSupplier;
    exec->TargetPlatform = arch->TargetPlatformSupplier;
    exec->ToolPathsSupplier = [sessions = connect->TargetSessionSupplier] {
      tool::deployer::BaseToolDeploymentPaths paths;
      if (auto s = sessions()) paths.DeployedToolsDirectory = s->ResolveToolsDir();
      return paths;
    };
    if (include_options) {
      for (const auto& s : option_stages) {
        list.push_back(std::make_shared<recipe::CustomRecipeStage>(s->Name(), s, exec.get()));
      }
    } else if (!option_stages.empty()) {
      logx::FromContext(Context::Background()).Warn("parameter options stages skipped during validation");
    }
  }
  if (config.Recipe && config.Recipe->ParameterValidationStage) {
    list.push_back(std::make_shared<recipe::CustomRecipeStage>(kValidationStageName,
                                                               config.Recipe->ParameterValidationStage, exec.get()));
  }
  if (lock) list.push_back(stages::NewReleaseTargetLockStage([lock] { lock->Release(); }));
  return BuiltStages{std::move(list), exec};
}

std::shared_ptr<ParameterPipelineConcrete> NewParameterPipeline() {
  return std::make_shared<ParameterPipelineConcrete>(
      std::make_shared<ParameterOptionsEvaluatorConcrete>(),
      std::make_shared<RecipeParameterValidatorConcrete>(std::make_shared<ParameterOptionsEvaluatorConcrete>()));
}

}  // namespace lumetra::recipe::runtime
