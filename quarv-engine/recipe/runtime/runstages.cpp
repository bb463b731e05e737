// The stage lists that work on a target: a recipe run, the readiness check
// and recipe information.

#include <algorithm>

#include "quarv-engine/logging/logx/logx.h"
#include "quarv-engine/recipe/runtime/stagelists.h"
#include "quarv-engine/recipe/stages/builtin/agentconnection.h"
#include "quarv-engine/recipe/stages/builtin/androidactivity.h"
#include "quarv-engine/recipe/stages/builtin/targetinfo.h"
#include "quarv-engine/recipe/stages/builtin/targetlock.h"
#include "quarv-engine/recipe/stages/builtin/workloadoptions.h"
#include "quarv-engine/recipe/stages/transfer/transferstages.h"
#include "quarv-engine/run/collection.h"
#include "quarv-engine/tool/agentengine.h"
#include "quarv-engine/tool/tool.h"

namespace lumetra::recipe::runtime {

namespace {

using StageList = std::vector<std::shared_ptr<recipe::Stage>>;

// The deploy root on the target: the connected session's tools directory.
recipe::ToolPathsSupplierFunc toolsDirectorySupplier(stages::TargetSessionSupplier sessions) {
  // The session is looked up when the paths are asked for, not when the list is built, since no
  // target is connected at that point. An empty supplier or a null session leaves
  // DeployedToolsDirectory at its default.
  return [sessions = std::move(sessions)] {
    tool::deployer::BaseToolDeploymentPaths paths;
    auto session = sessions ? sessions() : nullptr;
    if (session) paths.DeployedToolsDirectory = session->ResolveToolsDir();
    return paths;
  };
}

// The bound parameters of the recipe context, seen as they are when read.
std::shared_ptr<const parameters::BoundParameters> boundParameters(const StageConfiguration& config) {
  if (!config.Ctx) return nullptr;
  // The aliasing constructor shares ownership of the whole context while pointing at its
  // ParamValues member. Nothing is copied, so values bound later are visible, and the context
  // stays alive as long as a stage holds this pointer.
  return std::shared_ptr<const parameters::BoundParameters>(config.Ctx, &config.Ctx->ParamValues);
}

// The wrapper gets a raw pointer to the execution context and does not own it. The builders
// therefore return the shared context beside the list in BuiltStages, and it has to outlive the
// stages.
std::shared_ptr<recipe::CustomRecipeStage> scriptStage(const std::string& name,
                                                       std::shared_ptr<recipe::ScriptedStage> stage,
                                                       recipe::ExecutionContext* exec) {
  return std::make_shared<recipe::CustomRecipeStage>(name, std::move(stage), exec);
}

// Null entries are passed over, and an empty list gives false.
bool anyRequiresTools(const std::vector<std::shared_ptr<recipe::ParameterOptionsStage>>& option_stages) {
  return std::any_of(option_stages.begin(), option_stages.end(),
                     [](const auto& s) { return s && s->RequiresTools(); });
}

// Target connection, target architecture, and optionally the platform
// support check.
struct targetStages {
  // The source of the session, command runner and filesystem suppliers that later stages read.
  std::shared_ptr<stages::TargetConnectStage> connect;
  // Reads the session through the connect stage's supplier, so it must stand after that stage in a
  // list.
  std::shared_ptr<stages::TargetArchitectureStage> arch;
};
// A configuration without a context yields a connect stage with a null target. The builders below
// create the context before they call this.
targetStages newTargetStages(const StageConfiguration& config) {
  targetStages t;
  t.connect = stages::NewTargetConnectStage(config.Ctx ? config.Ctx->Target : nullptr, config.TargetSessions);
  t.arch = stages::NewTargetArchitectureStage(t.connect->TargetSessionSupplier);
  return t;
}

// Dereferences config.Ctx without a check, so the caller must have set it. The stage receives the
// address of ResolvedWorkload inside that context, which therefore has to live as long as the
// stage; the execution context refers to the same one.
std::shared_ptr<stages::WorkloadOptionsStage> newWorkloadStage(const StageConfiguration& config,
                                                               const targetStages& t) {
  return stages::NewWorkloadOptionsStage(config.Ctx->OrigWorkload, &config.Ctx->ResolvedWorkload,
                                         t.connect->TargetSessionSupplier, t.connect->CommandRunnerSupplier,
                                         kFailureEvaluateWorkloadOptions);
}

// Target information that writes nothing.
std::shared_ptr<stages::CollectTargetInfoStage> newTargetInfoOnly(const stages::AgentConnSupplier& agent) {
  // The two null arguments take the place of the path and output callbacks that a recipe run
  // passes, so the information is reachable through the stage's InfoSupplier alone.
  return stages::NewCollectTargetInfoStage(nullptr, nullptr, agent);
}

// Resolution goes first because both deployments read its bundles. The host architecture must
// precede the host deployment, which takes its platform, command runner, filesystem and session
// from it.
void appendDeployment(StageList& list, const recipeToolDeployment& d) {
  list.push_back(d.resolution);
  list.push_back(d.target);
  list.push_back(d.hostArchitecture);
  list.push_back(d.host);
}

}  // namespace

// Fills in what the configuration already knows. The suppliers for agent, target information,
// platform and tool paths come from stages, so a builder sets them once those stages exist.
std::shared_ptr<recipe::RunExecutionContext> NewRunExecutionContext(const StageConfiguration& config) {
  auto exec = std::make_shared<recipe::RunExecutionContext>();
  exec->RecipeCtx = config.Ctx;
  exec->PackageManager = config.PackageManager;
  exec->DeferredActions = config.DeferredActions;
  exec->TargetSessions = config.TargetSessions;
  exec->FeatureFlags = config.FeatureFlags;
  exec->UsrMessageWriter = config.UsrMessageWriter;
  exec->RunModels = config.RunModels;
  // One budget object belongs to the whole execution context, with its limit derived from the
  // run's byte ceiling.
  exec->RunFiles = std::make_shared<tool::RunFileBudget>(run::RunCollection::ImportLimit(config.RunBytesCeiling));
  return exec;
}

// Creates the four stages and wires them to each other but adds them to no list. That leaves the
// order to the caller: the readiness list puts the agent connection and the target lock between
// the host architecture and the two deployments.
recipeToolDeployment newRecipeToolDeployment(const StageConfiguration& config,
                                             const std::shared_ptr<stages::TargetConnectStage>& connect,
                                             const std::shared_ptr<stages::TargetArchitectureStage>& arch,
                                             tool::deployer::ToolDeploymentMode mode) {
  recipeToolDeployment d;
  d.resolution = stages::NewToolBundleResolutionStage(arch->PlatformConfigurationSupplier, config.PackageManager,
                                                      boundParameters(config), config.Recipe);
  d.hostArchitecture = stages::NewHostArchitectureStage(config.TargetSessions, d.resolution->ToolBundlesSupplier);
  // Target and host use the same stage type. They differ in the locality constant and in whose
  // suppliers they read: this one takes those of the target connection, the next one those of the
  // host architecture stage. Both share the bundles of one resolution.
  d.target = stages::NewToolDeploymentStage(mode, arch->PlatformConfigurationSupplier,
                                            connect->CommandRunnerSupplier, connect->TargetFilesystemSupplier,
                                            connect->TargetSessionSupplier, d.resolution->ToolBundlesSupplier,
                                            deploymentsupport::kLocalityTarget, config.PackageManager);
  d.host = stages::NewToolDeploymentStage(
      mode, d.hostArchitecture->PlatformConfigurationSupplier, d.hostArchitecture->CommandRunnerSupplier,
      d.hostArchitecture->TargetFilesystemSupplier, d.hostArchitecture->TargetSessionSupplier,
      d.resolution->ToolBundlesSupplier, deploymentsupport::kLocalityHost, config.PackageManager);
  return d;
}

// ---- a recipe run ----

BuiltStages RunStageFactory::BuildStages(StageConfiguration& config,
                                         std::shared_ptr<notifiers::StageNotifier> notifier) {
  // The new context is stored in the caller's configuration. This has to happen before
  // NewRunExecutionContext, which takes over the pointers as they are at that moment; the same
  // goes for the message writer below.
  if (!config.Ctx) config.Ctx = std::make_shared<recipe::RecipeCtx>();
  // The job opens the run's message file through this same writer.
  if (!config.UsrMessageWriter) config.UsrMessageWriter = std::make_shared<run::ConcreteUserMessageWriter>();
  auto exec = NewRunExecutionContext(config);
  // The callbacks below capture this shared pointer by value, so the collection state lives as
  // long as the stages. It must be set already, because its manifest updater is read while the
  // list is being built.
  const auto& state = config.CollectionState;
  StageList list;

  targetStages t = newTargetStages(config);
  list.push_back(t.connect);
  list.push_back(t.arch);
  // The true argument lets an unsupported platform fail the list; the recipe information list
  // passes false here.
  list.push_back(stages::NewTargetPlatformSupportStage(t.arch->PlatformConfigurationSupplier, config.PackageManager,
                                                       config.Ctx->ParamValues, config.Recipe, true,
                                                       stages::kFailureCheckPlatformSupport));
  list.push_back(newWorkloadStage(config, t));

  // Stays empty when the mode is kToolDeployNone. The stages are kept at hand because their
  // progress callbacks can be set only after the list is complete.
  std::optional<recipeToolDeployment> deployment;
  if (config.ToolDeploymentType != tool::deployer::kToolDeployNone) {
    deployment = newRecipeToolDeployment(config, t.connect, t.arch, config.ToolDeploymentType);
    appendDeployment(list, *deployment);
  }

  auto agent = stages::NewConnectingToTargetAgentStage(t.connect->TargetSessionSupplier);
  list.push_back(agent);
  // Locking goes through the agent, hence its place after the agent connection. What follows, up
  // to the release stage, runs under the lock.
  auto lock = stages::NewTargetLockStage(agent->AgentConnSupplier, stages::kTargetLockWait);
  list.push_back(lock);
  // The paths are fetched from the collection state when the stage asks for them, so they may be
  // filled in after this list has been built.
  auto info = stages::NewCollectTargetInfoStage(
      [state] { return state->TargetInfoCollector.TargetCollectionPath; },
      [state](const recipe::TargetCollectorOutputs& outputs) {
        state->TargetInfoCollector.TargetCollectorOutput = outputs;
      },
      agent->AgentConnSupplier);
  list.push_back(info);
  // The list holds the command that started this run, with its parameters:
  // its lines go through the run's mask. On this host it keeps the command
  // lines of the run's owner and of the workload alone.
  std::optional<int32_t> local_pid;
  // Three cases: a remote target leaves local_pid unset, a local attach to process 4242 gives
  // 4242, and another workload on the local target gives 0.
  if (std::dynamic_pointer_cast<const target::LocalTarget>(config.Ctx->Target)) {
    const auto* attach = dynamic_cast<const tool::WorkloadAttach*>(config.Ctx->OrigWorkload.get());
    local_pid = attach ? attach->PID : 0;
  }
  // The mask is made once, here, from the current context. If there is none, lines pass through
  // unchanged.
  list.push_back(stages::NewCollectTargetPIDStage(
      agent->AgentConnSupplier, state->RunManifestUpdater,
      [mask = RunTextMask(*config.Ctx)](std::string line) { return mask ? mask(std::move(line)) : line; }, local_pid));
  // A PID of 0 or below adds no validation stage, and neither does a workload of another kind.
  if (const auto* attach = dynamic_cast<const tool::WorkloadAttach*>(config.Ctx->OrigWorkload.get());
      attach && attach->PID > 0) {
    list.push_back(stages::NewValidateTargetPIDStage(attach->PID));
  }
  // The manager has to be started before the recipe's stages, because the collector set below
  // hands their outputs to it. The matching wait is the last stage of the list.
  auto manager = recipe::NewTransferManager(state->RunManifestUpdater);
  list.push_back(recipe::NewStartTransferManagerStage(manager));

  if (config.Recipe) {
    // Option stages run here just to serve validation, so they are left out when the recipe has no
    // validation stage. They go first because validation checks against the options they compute.
    if (config.Recipe->ParameterValidationStage) {
      for (const auto& s : config.Recipe->ParameterOptionsStages) list.push_back(scriptStage(s->Name(), s, exec.get()));
      list.push_back(scriptStage(kValidationStageName, config.Recipe->ParameterValidationStage, exec.get()));
    }
    for (const auto& s : config.Recipe->RunStages) list.push_back(scriptStage(s->Name(), s, exec.get()));
  }
  // The release comes before the wait for transfers, so the target is free for others while
  // outputs are still being fetched. The lambda's copy of the pointer keeps the lock stage alive
  // until then.
  list.push_back(stages::NewReleaseTargetLockStage([lock] { lock->Release(); }));
  list.push_back(recipe::NewWaitForTransfersStage(manager, config.OnPhase1TransferComplete));

  // Setting these after the script stages were created is fine, since those stages hold a pointer
  // to the context and read it when they execute.
  exec->AgentSupplier = agent->AgentConnSupplier;
  exec->TargetInfoSupplier = info->InfoSupplier;
  exec->TargetPlatform = t.arch->TargetPlatformSupplier;
  exec->PlatformConfigurationSupplier = t.arch->PlatformConfigurationSupplier;
  exec->ToolPathsSupplier = toolsDirectorySupplier(t.connect->TargetSessionSupplier);
  exec->TargetFilesystemSupplier = t.connect->TargetFilesystemSupplier;
  exec->StageNotifier = notifier;
  // Joins the run's collection state with the transfer manager, which makes it the way from a
  // script's output to the run's files.
  exec->Collector = std::make_shared<recipe::Collector>(state, manager);

  // Deployment progress is reported as the deployment stage's own, with
  // the position the driver gives that stage.
  if (deployment) {
    // Has to be read after the last push_back, or the total reported with the progress would be
    // too small.
    const int count = static_cast<int>(list.size());
    for (const auto& stage : {deployment->target, deployment->host}) {
      auto at = std::find(list.begin(), list.end(), std::static_pointer_cast<recipe::Stage>(stage));
      // Positions count from 1. The target deployment is at index 5, after connection,
      // architecture, platform, workload and resolution, so its Num is 6; the host deployment at
      // index 7 gets 8.
      const notifiers::StageInfo info_of_stage{stage->Name(), static_cast<int>(at - list.begin()) + 1, count};
      stage->ProgressCallback = [notifier, info_of_stage](const notifiers::StageProgress& p) {
        if (notifier) notifier->OnStageProgress(info_of_stage, p);
      };
    }
  }
  // The context travels with the list because the script stages point to it without owning it.
  return BuiltStages{std::move(list), exec};
}

// ---- readiness ----

namespace {

// The rank of an advice severity; none for a text outside the table.
std::optional<int> adviceRank(const std::string& s) {
  // A mere message does not lower the verdict, so it shares rank 0 with ready.
  if (s == "ready" || s == "message") return 0;
  if (s == "warning") return 1;
  if (s == "error") return 2;
  if (s == "unknown") return 3;
  return std::nullopt;
}

// The rank of a ready status; none for a text that is no status.
std::optional<int> statusRank(const std::string& s) {
  // The text message is valid as an advice severity but not as a status, so it is sorted out
  // before the shared table is used.
  if (s == "message") return std::nullopt;
  return adviceRank(s);
}

}  // namespace

// Raises the probe's own status to the worst severity among its advice and stores both. A status
// of ready with one warning is stored as warning; a status of error with the same warning stays
// error.
void ReadinessCollector::OnReadinessProbed(const ReadyOutput& output) {
  std::string status = output.Status;
  for (const auto& advice : output.Advice) {
    auto rank = adviceRank(advice.AdviceSeverity);
    if (!rank) {
      logx::FromContext(Context::Background())
          .Warnf("Invalid advice severity: {}. Escalating ready status to: unknown", advice.AdviceSeverity);
      // One unrecognised severity settles the status, as unknown is the highest rank and nothing
      // later could raise it. The loop ends, yet the stored output still carries the full advice
      // list.
      status = "unknown";
      break;
    }
    // A status without a rank counts as 0 here, so advice of warning or worse replaces it. Without
    // such advice it is stored as it came and CombinedOutput turns it into unknown.
    if (*rank > statusRank(status).value_or(0)) status = advice.AdviceSeverity;
  }
  // The status was worked out on local data, so the lock covers just the append to the shared
  // list.
  std::lock_guard lk(mu_);
  ReadinessOutput.push_back(ReadyOutput{status, output.Advice});
}

// Merges the stored probes into one verdict: the advice is joined in the order of arrival and the
// worst status wins. With no probe at all the answer is ready without advice.
ReadyOutput ReadinessCollector::CombinedOutput() const {
  std::lock_guard lk(mu_);
  ReadyOutput out{"ready", {}};
  int rank = 0;
  for (const auto& o : ReadinessOutput) {
    // Done before the status is judged, so the advice of an output with an invalid status is kept
    // too.
    out.Advice.insert(out.Advice.end(), o.Advice.begin(), o.Advice.end());
    auto r = statusRank(o.Status);
    if (!r) {
      logx::FromContext(Context::Background())
          .Warnf("Invalid ready status: {}. The overall ready status will be set to: unknown", o.Status);
      out.Status = "unknown";
      break;
    }
    if (*r > rank) {
      rank = *r;
      out.Status = o.Status;
    }
  }
  return out;
}

// Each call replaces the earlier result; before the first one PlatformSupport is unset.
void TargetSupportCollector::OnTargetSupportChecked(const deploymentsupport::PlatformSupport& support) {
  PlatformSupport = support;
}

// Differs from a run in its order: the agent is connected and the target locked before anything is
// deployed, so an agent must already be reachable. There is no transfer manager or collector,
// since the check records no run.
BuiltStages ConfigureRecipeReadyStages(StageConfiguration& config,
                                       const std::vector<std::shared_ptr<recipe::ScriptedStage>>& ready_stages,
                                       std::chrono::nanoseconds lock_duration) {
  if (!config.Ctx) config.Ctx = std::make_shared<recipe::RecipeCtx>();
  auto exec = NewRunExecutionContext(config);
  StageList list;
  targetStages t = newTargetStages(config);
  list.push_back(t.connect);
  list.push_back(t.arch);
  list.push_back(stages::NewTargetPlatformSupportStage(t.arch->PlatformConfigurationSupplier, config.PackageManager,
                                                       config.Ctx->ParamValues, config.Recipe, true,
                                                       stages::kFailureCheckPlatformSupport));
  list.push_back(newWorkloadStage(config, t));
  // The check deploys what is missing, whatever the caller's mode.
  recipeToolDeployment d = newRecipeToolDeployment(config, t.connect, t.arch, tool::deployer::kToolDeployAuto);
  // Resolution and host architecture write nothing to the target and can run before the lock; the
  // two deployments wait until it is held.
  list.push_back(d.resolution);
  list.push_back(d.hostArchitecture);
  auto agent = stages::NewConnectingToTargetAgentStage(t.connect->TargetSessionSupplier);
  list.push_back(agent);
  auto lock = stages::NewTargetLockStage(agent->AgentConnSupplier, lock_duration);
  list.push_back(lock);
  list.push_back(d.target);
  list.push_back(d.host);
  // Android launches alone get the activity check. It is handed ResolvedWorkload, the same object
  // the workload stage above works on, and so has to come after that stage.
  if (dynamic_cast<const tool::WorkloadAndroidLaunch*>(config.Ctx->OrigWorkload.get()) != nullptr) {
    list.push_back(stages::NewValidateAndroidActivityStage(agent->AgentConnSupplier, &config.Ctx->ResolvedWorkload));
  }
  auto info = newTargetInfoOnly(agent->AgentConnSupplier);
  list.push_back(info);
  // Connects to the agent on the host, which is why it stands after the host deployment and takes
  // suppliers from both sides.
  list.push_back(stages::NewConnectingToHostAgentStage(
      d.resolution->ToolBundlesSupplier, t.arch->PlatformConfigurationSupplier, t.connect->TargetFilesystemSupplier,
      t.connect->TargetSessionSupplier, d.hostArchitecture->PlatformConfigurationSupplier,
      d.hostArchitecture->TargetFilesystemSupplier, d.hostArchitecture->TargetSessionSupplier));
  if (config.Recipe && config.Recipe->ParameterValidationStage) {
    for (const auto& s : config.Recipe->ParameterOptionsStages) list.push_back(scriptStage(s->Name(), s, exec.get()));
    list.push_back(scriptStage(kValidationStageName, config.Recipe->ParameterValidationStage, exec.get()));
  }
  // The recipe's own probes come last under the lock, when tools, agents and validated parameters
  // are in place.
  for (const auto& s : ready_stages) list.push_back(scriptStage(s->Name(), s, exec.get()));
  list.push_back(stages::NewReleaseTargetLockStage([lock] { lock->Release(); }));

  exec->AgentSupplier = agent->AgentConnSupplier;
  exec->TargetInfoSupplier = info->InfoSupplier;
  exec->TargetPlatform = t.arch->TargetPlatformSupplier;
  exec->PlatformConfigurationSupplier = t.arch->PlatformConfigurationSupplier;
  exec->ToolPathsSupplier = toolsDirectorySupplier(t.connect->TargetSessionSupplier);
  exec->TargetFilesystemSupplier = t.connect->TargetFilesystemSupplier;
  return BuiltStages{std::move(list), exec};
}

// Runs the readiness list and answers with what the probes reported. A problem with the target
// itself can thus come back as a verdict, while other failures come back as errors.
Result<ReadyOutput> CheckRecipeReady(const Context& ctx, StageConfiguration& config,
                                     std::chrono::nanoseconds lock_duration) {
  // Shared with the stage context, through which the stages report; the verdict is read from it
  // after the list has been driven.
  auto collector = std::make_shared<ReadinessCollector>();
  recipe::StageContext sc;
  sc.Context = ctx;
  sc.CommandState = std::make_shared<cmdsync::CommandState>();
  sc.ReadinessNotifier = collector;
  sc.StageNotifier = std::make_shared<recipe::NullStageNotifier>();
  if (config.Recipe) sc.ParameterOptions = recipe::ParameterOptions::ForParameters(config.Recipe->Parameters);
  // Stands in for the ready stages when there is no recipe.
  const std::vector<std::shared_ptr<recipe::ScriptedStage>> none;
  BuiltStages built = ConfigureRecipeReadyStages(config, config.Recipe ? config.Recipe->ReadyStages : none,
                                                 lock_duration);
  auto [result, err] = DriveRecipeExecutionStages(built.Stages, sc);
  // These four results describe a target that is not ready, so the collected verdict is returned
  // in place of the error. Any other failure, such as a lock that could not be taken in time, goes
  // to the caller.
  if (err && result != stages::kFailureToolsMissing && result != stages::kFailureConnectToAgent &&
      result != "failure_no_shell_available" && result != stages::kFailureTargetPlatformUnsupported) {
    return err;
  }
  return collector->CombinedOutput();
}

// ---- recipe information ----

BuiltStages ConfigureRecipeInfoStages(
    StageConfiguration& config, const std::vector<std::shared_ptr<recipe::ParameterOptionsStage>>& option_stages) {
  if (!config.Ctx) config.Ctx = std::make_shared<recipe::RecipeCtx>();
  auto exec = NewRunExecutionContext(config);
  StageList list;
  targetStages t = newTargetStages(config);
  list.push_back(t.connect);
  list.push_back(t.arch);
  // An unsupported platform is reported, not a failure of the list.
  list.push_back(stages::NewTargetPlatformSupportStage(t.arch->PlatformConfigurationSupplier, config.PackageManager,
                                                       config.Ctx->ParamValues, config.Recipe, false,
                                                       stages::kFailureCheckPlatformSupport));
  // Set before the early return below, because a list without option stages needs them as well.
  exec->TargetPlatform = t.arch->TargetPlatformSupplier;
  exec->ToolPathsSupplier = toolsDirectorySupplier(t.connect->TargetSessionSupplier);
  // With no options to compute, the connection, architecture and platform check are enough: no
  // agent is contacted and no lock taken.
  if (option_stages.empty()) return BuiltStages{std::move(list), exec};

  list.push_back(newWorkloadStage(config, t));
  // Deployment is costly for a mere query, so it is included just when at least one option stage
  // asks for tools.
  if (anyRequiresTools(option_stages)) {
    // The temporary deployment object may go after this call, as the list holds its own shared
    // pointers to the four stages.
    appendDeployment(list, newRecipeToolDeployment(config, t.connect, t.arch, tool::deployer::kToolDeployEnsure));
  }
  auto agent = stages::NewConnectingToTargetAgentStage(t.connect->TargetSessionSupplier);
  list.push_back(agent);
  auto lock = stages::NewTargetLockStage(agent->AgentConnSupplier, stages::kTargetLockWait);
  list.push_back(lock);
  auto info = newTargetInfoOnly(agent->AgentConnSupplier);
  list.push_back(info);
  // Run under the target lock, like the scripts of a run.
  for (const auto& s : option_stages) list.push_back(scriptStage(s->Name(), s, exec.get()));
  list.push_back(stages::NewReleaseTargetLockStage([lock] { lock->Release(); }));

  exec->TargetInfoSupplier = info->InfoSupplier;
  exec->AgentSupplier = agent->AgentConnSupplier;
  return BuiltStages{std::move(list), exec};
}

}  // namespace lumetra::recipe::runtime
