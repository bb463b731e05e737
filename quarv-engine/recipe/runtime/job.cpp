#include "quarv-engine/recipe/runtime/job.h"

#include <fcntl.h>

#include <algorithm>
#include <thread>

#include "quarv-engine/logging/jsonlines.h"
#include "quarv-engine/logging/logfile.h"
#include "quarv-engine/logging/logx/logx.h"
#include "quarv-engine/message/message.h"
#include "quarv-engine/recipe/notifiers.h"
#include "quarv-engine/run/descriptions.h"
#include "quarv-engine/run/fsops.h"
#include "quarv-engine/run/updater.h"
#include "quarv-engine/terminology/terminology.h"
#include "quarv-engine/tool/tool.h"
#include "quarv-engine/util/atomicfile.h"
#include "tessan-version/versions/versions.h"

namespace lumetra::recipe::runtime {

namespace {

// Runs the functions it holds when it goes out of scope, the last added
// first.
class Deferred {
 public:
  ~Deferred() {
    for (auto it = fns_.rbegin(); it != fns_.rend(); ++it) (*it)();
  }
  void Add(std::function<void()> fn) { fns_.push_back(std::move(fn)); }

 private:
  std::vector<std::function<void()>> fns_;
};

// The execution context in the role of the run's component store.
class ExecutionContextStore final : public run::ComponentStore {
 public:
  explicit ExecutionContextStore(recipe::ExecutionContext& exec) : exec_(exec) {}
  Result<std::string> StoreComponent(std::string_view relative_path, const cdf::ComponentType& type) override {
    return exec_.StoreComponent(std::string(relative_path), type);
  }

 private:
  recipe::ExecutionContext& exec_;
};

}  // namespace

// ---- configuration ----

void StageConfiguration::ConfigureRunManifestUpdater() {
  auto writer = std::make_shared<run::ConcreteRunWriter>(RunCollection);
  CollectionState->RunManifestUpdater =
      std::make_shared<run::RunManifestUpdater>(CollectionState->RunBuilder, std::move(writer));
}

// ---- the job ----

Error RecipeJob::Result() const {
  done_.Wait();
  std::lock_guard lk(mu_);
  return result_;
}

void RecipeJob::Cancel() const {
  if (cancel_) cancel_();
}

void RecipeJob::setResult(Error err) {
  {
    std::lock_guard lk(mu_);
    result_ = std::move(err);
  }
  done_.Close();
}

std::function<std::string(std::string)> RunTextMask(const recipe::RecipeCtx& rc) { return recipe::TextMask(rc); }

std::pair<std::shared_ptr<logging::DeferredFileOpenLogHook>, Context> InitializeRunLog(
    const Context& ctx, std::function<std::string(std::string)> mask) {
  auto hook = std::make_shared<logging::DeferredFileOpenLogHook>(std::make_shared<logging::JSONLinesFormatter>());
  auto logger = logx::HookAwareLogger(hook);
  if (mask) logger->SetTextMask(std::move(mask));
  return {hook, logx::WithLogger(ctx, std::shared_ptr<const logging::Logger>(logger))};
}

namespace {

// Hands every event on to `next`, a stage's error through the run's mask:
// what the caller (the terminal, an MCP client) is told shows no secret.
class MaskingStageNotifier final : public notifiers::StageNotifier {
 public:
  MaskingStageNotifier(std::shared_ptr<notifiers::StageNotifier> next, std::function<std::string(std::string)> mask)
      : next_(std::move(next)), mask_(std::move(mask)) {}
  void OnStageStart(const notifiers::StageInfo& info) override { next_->OnStageStart(info); }
  void OnStageProgress(const notifiers::StageInfo& info, const notifiers::StageProgress& progress) override {
    notifiers::StageProgress masked = progress;
    masked.Message = mask_(std::move(masked.Message));
    next_->OnStageProgress(info, masked);
  }
  void OnStageEnd(const notifiers::StageInfo& info, const Error& err) override {
    next_->OnStageEnd(info, message::MaskError(err, mask_));
  }
  void OnRunCreated(const run::RunID& id, const std::shared_ptr<const run::RunCollection>& runs) override {
    next_->OnRunCreated(id, runs);
  }
  void OnRunMetadataChanged(run::RunMetadataUpdateReason reason) override { next_->OnRunMetadataChanged(reason); }
  void OnStageCancelled(const notifiers::StageInfo& info) override { next_->OnStageCancelled(info); }

 private:
  std::shared_ptr<notifiers::StageNotifier> next_;
  std::function<std::string(std::string)> mask_;
};

}  // namespace

std::shared_ptr<RecipeJob> StartRecipeJob(const Context& ctx, std::shared_ptr<StageConfiguration> config,
                                          std::shared_ptr<StageFactory> factory,
                                          std::shared_ptr<notifiers::StageNotifier> notifier,
                                          std::shared_ptr<cmdsync::CommandStateMap> commands,
                                          bool detach_background_transfers) {
  // One mask for every text the run emits: its log records, the errors
  // and progress its caller is told, and the error its metadata keeps.
  auto mask = config->Ctx ? RunTextMask(*config->Ctx) : nullptr;
  if (mask) config->ErrorMask = mask;
  auto [hook, log_ctx] = InitializeRunLog(ctx, mask);
  logx::FromContext(log_ctx).Infof("Starting run using {} Engine {}", terminology::GetProductFullName(),
                                   versions::EffectiveVersionString());
  auto [job_ctx, cancel] = Context::WithCancel(log_ctx);

  std::shared_ptr<recipe::BackgroundTransferDetachableNotifier> wrapper;
  std::shared_ptr<notifiers::StageNotifier> caller = notifier;
  if (mask && caller) caller = std::make_shared<MaskingStageNotifier>(caller, mask);
  if (detach_background_transfers) {
    wrapper = std::make_shared<recipe::BackgroundTransferDetachableNotifier>(notifier);
    caller = wrapper;
  }
  std::vector<std::shared_ptr<notifiers::StageNotifier>> members;
  if (caller) members.push_back(caller);
  members.push_back(std::make_shared<recipe::LoggingStageNotifier>(logx::FromContext(log_ctx)));
  auto composite = std::make_shared<recipe::CompositeStageNotifier>(std::move(members));

  auto job = std::make_shared<RecipeJob>();
  job->cancel_ = cancel;
  config->OnPhase1TransferComplete = [wrapper, phase1 = job->phase1Done_](bool background_transfers_remain) {
    if (wrapper && background_transfers_remain) {
      wrapper->Detach();
      phase1.Close();
    }
  };

  std::thread([job, job_ctx = job_ctx, hook = hook, config, factory, composite, commands, mask] {
    Error err = RunRecipe(job_ctx, hook, *config, *factory, composite, *commands);
    hook->Close();
    job->Cancel();
    job->setResult(message::MaskError(err, mask));
  }).detach();
  return job;
}

// ---- the body of a job ----

logging::FieldValue WorkloadLogValue(const tool::Workload* workload) {
  using J = logging::FieldValue;
  if (const auto* w = dynamic_cast<const tool::WorkloadLaunch*>(workload)) {
    J env = J::object();
    for (const auto& [name, value] : w->Environment) env[name] = "<redacted>";
    return J{{"RawCommand", w->RawCommand},
             {"Command", w->Command},
             {"Environment", env},
             {"WorkingDir", w->WorkingDir},
             {"UseShell", w->UseShell}};
  }
  if (const auto* w = dynamic_cast<const tool::WorkloadAttach*>(workload)) return J{{"PID", w->PID}};
  if (dynamic_cast<const tool::WorkloadSystemWide*>(workload) != nullptr) return J::object();
  if (const auto* w = dynamic_cast<const tool::WorkloadAndroidLaunch*>(workload)) {
    return J{{"PackageName", w->PackageName},
             {"ActivityName", w->ActivityName},
             {"ActivityArguments", w->ActivityArguments}};
  }
  return nullptr;
}

Error beginRunLogging(recipe::ExecutionContext& exec, logging::DeferredFileOpenLogHook& hook) {
  auto path = exec.StoreComponent(kRunLogPath, cdf::ComponentType{kRunLogComponentName, kRunLogSchemaVersion});
  if (!path.ok()) return errors::Wrap("failed to begin logging", path.error());
  // The log is opened as the run's other files are: beneath its folder,
  // never through a link at its name nor one another user controls on the
  // way; a file root makes in a folder of another user (under sudo, a run
  // in the invoking user's store) is that user's.
  auto found = util::UserFile::Open(*path);
  if (!found.ok()) return errors::Wrap("failed to begin logging", found.error());
  auto fd = found->OpenBeside("", run::fsops::kPrivateFileMode, O_WRONLY | O_APPEND);
  if (!fd.ok()) return errors::Wrap("failed to begin logging", fd.error());
  if (Error err = hook.SwapToFile(*path, logging::LogFile::Adopt(fd->release(), *path))) {
    return errors::Wrap("failed to begin logging", err);
  }
  return nullptr;
}

namespace {

// Steps of a job from the stage list to the recorded result. `arranged`
// collects what must happen when the job's run is over (closing the command
// channel and the message file, removing the command state, releasing the
// lease); it runs after this returns, the last arranged first.
Error runRecipeBody(const Context& ctx, logging::DeferredFileOpenLogHook& hook, StageConfiguration& config,
                    StageFactory& factory, const std::shared_ptr<notifiers::StageNotifier>& notifier,
                    cmdsync::CommandStateMap& commands, const logging::FieldLogger& entry, run::RunID& run_id,
                    Error& result, Deferred& arranged) {
  const recipe::RecipeCtx& rc = *config.Ctx;
  const auto& runs = config.RunCollection;

  config.OperationName = "recipe run " + rc.Metadata.Name;
  config.ConfigureRunManifestUpdater();
  BuiltStages built = factory.BuildStages(config, notifier);

  auto created = config.CollectionState->CreateRun(ctx, runs, rc, notifier);
  if (created.Err) return created.Err;
  run_id = created.ID;
  arranged.Add([&result, &commands, id = run_id, release = created.Release] {
    Error removed = commands.Remove(id);
    Error released = release ? release() : nullptr;
    result = errors::Join({result, removed, released});
  });

  std::shared_ptr<cmdsync::CommandState> state = commands.CreateCommandState(run_id);
  notifier->OnRunCreated(run_id, runs);

  // Writes every deferred manifest change, then the end time and result.
  // A cancelled job still records how its run ended, so these writes do not
  // end with the job's context.
  const Context record_ctx = Context::WithoutCancel(ctx);
  auto finish = [&, record_ctx](const std::string& run_result, Error err) {
    if (auto& updater = config.CollectionState->RunManifestUpdater) err = errors::Join({err, updater->Close()});
    err = errors::Join({err, runs->SetRunEndTime(record_ctx, run_id)});
    return errors::Join(
        {err, runs->UpdateRunResult(record_ctx, run_id, run_result, message::MaskError(err, config.ErrorMask))});
  };

  // A run whose log or message file cannot be opened is over: it is
  // recorded as incomplete at once rather than left in progress until the
  // next daemon start.
  if (!built.ExecutionContext) {
    return finish(kRunResultIncomplete,
                  errors::Wrap("failed to begin logging", errors::New("the stage list has no execution context")));
  }
  if (Error err = beginRunLogging(*built.ExecutionContext, hook)) return finish(kRunResultIncomplete, err);
  if (!config.UsrMessageWriter) config.UsrMessageWriter = std::make_shared<run::ConcreteUserMessageWriter>();
  ExecutionContextStore store(*built.ExecutionContext);
  auto closer = config.UsrMessageWriter->Open(store);
  if (!closer.ok()) return finish(kRunResultIncomplete, closer.error());
  arranged.Add([close = *closer] {
    if (close) close();
  });

  std::shared_ptr<cmdsync::CommandStateChannel> channel =
      cmdsync::NewCommandStateChannel(state, kCommandPollInterval, ctx);
  arranged.Add([channel] { channel->Close(); });

  recipe::StageContext sc;
  sc.Context = ctx;
  sc.CommandState = state;
  sc.CommandStateChannel = channel.get();
  sc.RunID = run_id;
  sc.RunCollection = runs;
  sc.ReadinessNotifier = std::make_shared<recipe::NullReadinessNotifier>();
  sc.RendererNotifier = std::make_shared<recipe::NullRenderNotifier>();
  sc.StageNotifier = notifier;
  if (config.Recipe) sc.ParameterOptions = recipe::ParameterOptions::ForParameters(config.Recipe->Parameters);

  auto [run_result, driver_err] = DriveRecipeExecutionStages(built.Stages, sc);
  Error err = finish(run_result, driver_err);

  auto finalized = entry.WithFields({{"run_id", run_id.Value}, {"run_result", run_result}});
  if (err) finalized = finalized.WithError(err);
  finalized.Info("Finalized recipe run metadata");
  return err;
}

}  // namespace

Error RunRecipe(const Context& ctx, const std::shared_ptr<logging::DeferredFileOpenLogHook>& hook,
                StageConfiguration& config, StageFactory& factory,
                const std::shared_ptr<notifiers::StageNotifier>& notifier, cmdsync::CommandStateMap& commands) {
  if (!config.Ctx || !config.RunCollection) {
    return errors::New("recipe job needs a recipe context and a run collection");
  }
  run::RunID run_id = run::PlaceholderRunID();
  const recipe::RecipeCtx& rc = *config.Ctx;
  const auto entry = logx::FromContext(ctx).WithFields({{"Recipe Name", rc.Metadata.Name},
                                                        {"Output", rc.OutputDir},
                                                        {"Workload", WorkloadLogValue(rc.OrigWorkload.get())},
                                                        {"DeploymentType", config.ToolDeploymentType}});
  entry.Info("Recipe run starting");

  Error result;
  {
    Deferred arranged;
    result = runRecipeBody(ctx, *hook, config, factory, notifier, commands, entry, run_id, result, arranged);
  }

  // The final step: report the outcome and record the run's size.
  if (result) entry.WithError(result).Error("Recipe run failed");
  entry.Info("Recipe run complete");
  if (run_id != run::PlaceholderRunID()) {
    if (auto [rewritten, err] = config.RunCollection->PersistRunSize(Context::WithoutCancel(ctx), run_id); err) {
      entry.WithError(err).Warn("Could not persist run size");
    }
  }
  return result;
}

// ---- the driver ----

std::pair<std::string, Error> DriveRecipeExecutionStages(const std::vector<std::shared_ptr<recipe::Stage>>& stages,
                                                         recipe::StageContext& ctx) {
  Deferred cleanups;
  const int n = static_cast<int>(stages.size());
  for (int i = 0; i < n; ++i) {
    recipe::Stage& stage = *stages[static_cast<size_t>(i)];
    const notifiers::StageInfo info{stage.Name(), i + 1, n};
    if (ctx.Failure.Err && !stage.AlwaysExecute()) continue;
    if (ctx.StageNotifier) ctx.StageNotifier->OnStageStart(info);
    recipe::StageResult r = stage.Execute(ctx);
    if (r.Cleanup) cleanups.Add(std::move(r.Cleanup));
    // The end of the context (its caller went away, the daemon is stopping)
    // cancels the run as a user's cancel command does, and the run is
    // recorded as cancelled: whatever the stage cut short reported, and
    // whatever the agent link said as it went down with the context, follows
    // from that cancel. A stage that returned normally after it was cut
    // short fails with it too, and the always-executing stages after it are
    // not run with a dead context, where their failures would hide it.
    const bool command_cancel = ctx.CommandState && ctx.CommandState->Read() == cmdsync::kCommandCancel;
    const bool context_ended = ctx.Context.Done();
    if (context_ended && !r.Err) r.Err = ctx.Context.Err();
    if (r.Err) ctx.Failure = recipe::StageContextFailure{r.Err, stage.ErrorType()};
    if (command_cancel || context_ended) {
      if (ctx.StageNotifier) {
        ctx.StageNotifier->OnStageCancelled(info);
        ctx.StageNotifier->OnStageEnd(info, r.Err);
      }
      // A task that cancelled the run for a reason of its own (the agent
      // link went down, the daemon is stopping) stored that reason first;
      // without one the cancel is the user's.
      if (Error reason = ctx.CommandState ? ctx.CommandState->CancelError() : nullptr) {
        return {stage.ErrorType(), reason};
      }
      if (context_ended) {
        return {stage.ErrorType(), message::WithCause(message::New("engine.common.USER_CANCELED"), ctx.Context.Err())};
      }
      return {stage.ErrorType(), message::New("engine.common.USER_CANCELED")};
    }
    if (ctx.StageNotifier) ctx.StageNotifier->OnStageEnd(info, r.Err);
  }
  if (ctx.Failure.Err) return {ctx.Failure.RunResult, ctx.Failure.Err};
  return {kRunResultSuccess, nullptr};
}

}  // namespace lumetra::recipe::runtime
