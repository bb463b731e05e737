#pragma once
// Recipe jobs and the stage driver.
//
// A recipe run executes as a job: one task that creates the run in the run
// store, opens the run's own log (log.json), builds the run's stages,
// drives them one after the other and records the run's end time and
// result. Every other flow of the engine that works on a target (readiness,
// recipe information, parameter validation, render specification, tool
// deployment) drives its own stage list through the same driver without a
// job.
//
//   auto job = runtime::StartRecipeJob(daemon_ctx, config, factory, stream_notifier, commands, detach);
//   Error err = job->Result();  // or watch job->Done() and job->Phase1Done()

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "quarv-engine/cdf/model.h"
#include "quarv-engine/cmdsync/cmdsync.h"
#include "quarv-engine/cmdsync/signal.h"
#include "quarv-engine/context/context.h"
#include "quarv-engine/errors/errors.h"
#include "quarv-engine/featureflags/featureflags.h"
#include "quarv-engine/logging/deferred_hook.h"
#include "quarv-engine/notifiers/deferred.h"
#include "quarv-engine/notifiers/stage.h"
#include "quarv-engine/recipe/collectionstate.h"
#include "quarv-engine/recipe/execution.h"
#include "quarv-engine/recipe/recipe.h"
#include "quarv-engine/recipe/stage.h"
#include "quarv-engine/run/collection.h"
#include "quarv-engine/run/usermessages.h"
#include "quarv-engine/tool/deployer/deployer.h"

namespace lumetra::targetsession {
class TargetSessionProvider;
}
namespace lumetra::packages {
class PackageManager;
}

namespace lumetra::recipe::runtime {

// The run log's component in the run directory.
inline constexpr const char* kRunLogPath = "log.json";
inline constexpr const char* kRunLogComponentName = "log-json";
inline constexpr const char* kRunLogSchemaVersion = "0.1";

// Run results chosen here and by the job's own failure handling.
inline constexpr const char* kRunResultSuccess = "success";
inline constexpr const char* kRunResultIncomplete = "failure_incomplete_run";

// How often a job looks at its run's stop and cancel command.
inline constexpr std::chrono::milliseconds kCommandPollInterval{50};

// The inputs of one operation, filled by the service handler.
struct StageConfiguration {
  std::shared_ptr<const recipe::Recipe> Recipe;
  std::shared_ptr<recipe::RecipeCtx> Ctx;
  // The run's mask (RunTextMask) for the error its metadata keeps; set by
  // StartRecipeJob, null for none.
  std::function<std::string(std::string)> ErrorMask;
  std::shared_ptr<const run::RunCollection> RunCollection;
  // The largest run the store takes (its import ceiling; 0: the store's
  // default): also what a run may write through its run files in total.
  uint64_t RunBytesCeiling = 0;
  // The daemon's deploy root of tools (the stage lists take the tools
  // directory from the target session instead).
  tool::deployer::BaseToolDeploymentPaths ToolBasePaths;
  // The client's tool deployment mode (kToolDeployNone: no deployment
  // stages).
  tool::deployer::ToolDeploymentMode ToolDeploymentType = tool::deployer::kToolDeployNone;
  // One per job.
  std::shared_ptr<recipe::CollectionState> CollectionState = std::make_shared<recipe::CollectionState>();
  std::shared_ptr<targetsession::TargetSessionProvider> TargetSessions;
  // "recipe run <name>", "recipe ready <name>", "parameter options <name>".
  std::string OperationName;
  featureflags::Flags FeatureFlags;
  // Tool bundles and tool integrations of the core and extension packages.
  std::shared_ptr<packages::PackageManager> PackageManager;
  std::shared_ptr<notifiers::DeferredActions> DeferredActions = std::make_shared<notifiers::DeferredActions>();
  // Writes the run's user_messages.json; made by the job when absent.
  std::shared_ptr<run::ConcreteUserMessageWriter> UsrMessageWriter;
  std::vector<std::shared_ptr<const cdf::ModelView>> RunModels;
  // Set by StartRecipeJob; called once the run's required transfers are
  // complete, with whether background transfers remain.
  std::function<void(bool background_transfers_remain)> OnPhase1TransferComplete;

  // Gives the collection state a manifest updater over its own run builder
  // (declarations: one per component already in the builder).
  void ConfigureRunManifestUpdater();
};

// A stage list and the execution context its script stages work with.
struct BuiltStages {
  std::vector<std::shared_ptr<recipe::Stage>> Stages;
  // Also the run's component store: the run log and the user messages are
  // registered through its StoreComponent.
  std::shared_ptr<recipe::ExecutionContext> ExecutionContext;
};

class StageFactory {
 public:
  virtual ~StageFactory() = default;
  virtual BuiltStages BuildStages(StageConfiguration& config, std::shared_ptr<notifiers::StageNotifier> notifier) = 0;
};

// A running job; owned by whoever started it. The job's task keeps what it
// needs alive, so dropping the handle does not stop the run.
class RecipeJob {
 public:
  // Closed once the job's result is available.
  const cmdsync::Signal& Done() const { return done_; }
  // Blocks until the job has ended; its result: the run's error, null for a
  // successful run. May be called any number of times.
  Error Result() const;
  // Closed (at most once, before Done) when a detaching caller's run has
  // completed its required transfers while background transfers go on.
  const cmdsync::Signal& Phase1Done() const { return phase1Done_; }
  // Cancels the job's context: the running stage fails through it.
  void Cancel() const;

 private:
  friend std::shared_ptr<RecipeJob> StartRecipeJob(const Context&, std::shared_ptr<StageConfiguration>,
                                                   std::shared_ptr<StageFactory>,
                                                   std::shared_ptr<notifiers::StageNotifier>,
                                                   std::shared_ptr<cmdsync::CommandStateMap>, bool);
  void setResult(Error err);

  cmdsync::Signal done_;
  cmdsync::Signal phase1Done_;
  Context::CancelFunc cancel_;
  mutable std::mutex mu_;
  Error result_;
};

// Starts the job on a task of its own and returns at once. `ctx` is the
// daemon's long-lived context, not the client call's, so that a run can
// outlive the call. With `detach_background_transfers` the caller's
// notifier is cut off once the run's required transfers are complete.
std::shared_ptr<RecipeJob> StartRecipeJob(const Context& ctx, std::shared_ptr<StageConfiguration> config,
                                          std::shared_ptr<StageFactory> factory,
                                          std::shared_ptr<notifiers::StageNotifier> notifier,
                                          std::shared_ptr<cmdsync::CommandStateMap> commands,
                                          bool detach_background_transfers);

// The body of a job: creates the run, opens its log, drives its stages and
// records the end time and result.
Error RunRecipe(const Context& ctx, const std::shared_ptr<logging::DeferredFileOpenLogHook>& hook,
                StageConfiguration& config, StageFactory& factory,
                const std::shared_ptr<notifiers::StageNotifier>& notifier, cmdsync::CommandStateMap& commands);

// Drives a stage list: after a failure only the stages that always execute
// run; a cancel command, or the end of the stage context's Context, ends the
// list after the current stage (the end of the Context as a user's cancel,
// engine.common.USER_CANCELED, whatever the stage or the command state
// reported); the clean-ups the stages returned run before it returns, the
// last first.
std::pair<std::string, Error> DriveRecipeExecutionStages(const std::vector<std::shared_ptr<recipe::Stage>>& stages,
                                                         recipe::StageContext& ctx);

// The run log: a hook holding entries until the run's log file exists, and
// a context whose logger writes to the daemon's log and to that hook, every
// entry through `mask` first when there is one.
std::pair<std::shared_ptr<logging::DeferredFileOpenLogHook>, Context> InitializeRunLog(
    const Context& ctx, std::function<std::string(std::string)> mask = nullptr);
// What a run's log records go through: its secret parameters' values
// wherever they appear, and its workload's environment values where they
// stand as a word (run::MaskCommandLineValues), as kMaskedValue. Null when
// the run has neither.
std::function<std::string(std::string)> RunTextMask(const recipe::RecipeCtx& rc);

// Registers log.json through the execution context and sends the run log
// there, starting with everything logged so far.
Error beginRunLogging(recipe::ExecutionContext& exec, logging::DeferredFileOpenLogHook& hook);

// The form in which a workload is logged: the environment's names with
// every value replaced, so that secrets passed to the workload stay out of
// the logs.
logging::FieldValue WorkloadLogValue(const runspec::Workload* workload);

}  // namespace lumetra::recipe::runtime
