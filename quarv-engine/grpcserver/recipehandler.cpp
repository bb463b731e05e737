#include "quarv-engine/grpcserver/recipehandler.h"

#include <condition_variable>
#include <mutex>

#include "quarv-engine/cmdsync/cmdsync.h"
#include "quarv-engine/grpclogging/grpclogging.h"
#include "quarv-engine/grpcserver/quarvserver.h"
#include "quarv-engine/grpcserver/recipeconversion.h"
#include "quarv-engine/message/grpcmsg/grpcmsg.h"
#include "quarv-engine/message/message.h"
#include "quarv-engine/parameters/binding.h"
#include "quarv-engine/progress/grpcnotifier.h"
#include "quarv-engine/recipe/runtime/stagelists.h"

namespace lumetra::grpcserver {

namespace {

// Wakes a waiter when any of several events happens.
struct Wakeup {
  std::mutex mu;
  std::condition_variable cv;
  bool fired = false;
  void Fire() {
    std::lock_guard<std::mutex> lock(mu);
    fired = true;
    cv.notify_all();
  }
  void Wait() {
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [&] { return fired; });
    fired = false;
  }
};

Error FinishWithError(progress::GRPCRecipeStageNotifier& notifier, quarvproto::RecipeIssueCommandServer& stream,
                      const Error& err) {
  auto chain = message::BuildErrorChain(err);
  (void)notifier.SendRecipeFinishMessage(stream, quarv::StatusCode::ERROR, chain ? &*chain : nullptr);
  return err;
}

}  // namespace

std::string MissingCommandStateText(const std::string& run_id) {
  return "recipe command state for run " + run_id + " does not exist";
}

std::pair<bool, Error> awaitRecipeJob(const Context& call, const recipe::runtime::RecipeJob& job, bool detach) {
  auto wake = std::make_shared<Wakeup>();
  auto undoCall = call.AfterDone([wake] { wake->Fire(); });
  auto undoDone = job.Done().AfterClose([wake] { wake->Fire(); });
  std::function<void()> undoPhase1;
  if (detach) undoPhase1 = job.Phase1Done().AfterClose([wake] { wake->Fire(); });
  auto cleanup = [&] {
    undoCall();
    undoDone();
    if (undoPhase1) undoPhase1();
  };
  for (;;) {
    // A result that has arrived wins over everything else.
    if (job.Done().IsClosed()) {
      cleanup();
      return {true, job.Result()};
    }
    if (detach && job.Phase1Done().IsClosed()) {
      cleanup();
      return {false, nullptr};
    }
    if (call.Done()) {
      cleanup();
      if (detach && job.Phase1Done().IsClosed()) return {false, call.Err()};
      job.Cancel();
      (void)job.Result();
      return {false, call.Err()};
    }
    wake->Wait();
  }
}

void QuarvServer::CancelRunsForStop() {
  parts_.RecipeCommands->CancelAll(message::New("engine.grpcserver.api_quarv.DAEMON_STOPPED"));
}

Error QuarvServer::RecipeIssueCommand(const ::quarv::RecipeCommand& req, quarvproto::RecipeIssueCommandServer& stream) {
  const Context& call = stream.context();
  auto log = grpclogging::LoggerFromContext(call);
  switch (req.specificCommand_case()) {
    case quarv::RecipeCommand::kStopCommand:
    case quarv::RecipeCommand::kCancelCommand: {
      const bool stop = req.specificCommand_case() == quarv::RecipeCommand::kStopCommand;
      const bool has_id = stop ? req.stop_command().has_id() : req.cancel_command().has_id();
      // A command without a run cannot be applied to any run.
      if (!has_id) return errors::New(kNoRunIDText);
      const std::string id = stop ? req.stop_command().id().value() : req.cancel_command().id().value();
      log.WithField("runID", id).Info(stop ? "Stop request received" : "Cancel request received");
      if (Error err = parts_.RecipeCommands->Write(run::RunID{id}, stop ? cmdsync::kCommandStop
                                                                        : cmdsync::kCommandCancel)) {
        return errors::New(MissingCommandStateText(id));
      }
      return nullptr;
    }
    case quarv::RecipeCommand::kStartCommand:
      break;
    default:
      return nullptr;
  }

  const auto& start = req.start_command();
  const bool detach = start.has_detach_background_transfers() && start.detach_background_transfers();
  auto notifier = std::make_shared<progress::GRPCRecipeStageNotifier>(stream);

  auto found = getRecipe(start.name());
  if (!found.ok()) {
    log.WithError(found.error()).Error("failed to parse recipe");
    return FinishWithError(*notifier, stream, found.error());
  }
  auto rcp = std::make_shared<recipe::Recipe>(std::move(*found));

  auto rctx = RecipeCtxFromProto(start);
  if (!rctx.ok()) {
    log.WithError(rctx.error()).Error("failed to construct recipe context");
    return FinishWithError(*notifier, stream, rctx.error());
  }
  auto ctx = *rctx;

  auto values = ProtoMapToAnyMap(start.parameters());
  if (!values.ok()) {
    notifier->Close();
    return values.error();
  }

  auto params = std::make_shared<const parameters::Parameters>(rcp->Parameters);
  auto bound = parameters::bindParameters(*values, rcp->Name, params, parameters::RecipeParameterMessageKeys());
  if (!bound.ok()) {
    log.WithError(bound.error()).Error("parameter setup failed");
    return FinishWithError(*notifier, stream, bound.error());
  }
  ctx->ParamValues = std::move(*bound);

  ctx->Metadata.Version = rcp->Version;
  ctx->Metadata.APIVersion = rcp->APIVersion;
  ctx->ToolVersions = rcp->ToolVersions;

  auto config = std::make_shared<recipe::runtime::StageConfiguration>();
  config->Recipe = rcp;
  config->Ctx = ctx;
  config->RunCollection = parts_.Runs;
  config->RunBytesCeiling = config_->RunImportMaxBytes;
  config->ToolBasePaths.DeployedToolsDirectory = deployment_tools_dir_;
  // The protocol's deployment modes and the deployer's share their values.
  config->ToolDeploymentType = static_cast<tool::deployer::ToolDeploymentMode>(start.deployment_type());
  config->TargetSessions = parts_.TargetSessions;
  config->FeatureFlags = parts_.FeatureFlags;
  config->PackageManager = parts_.PackageManager;

  std::shared_ptr<recipe::runtime::StageFactory> factory = parts_.RunStages;
  if (!factory) factory = std::make_shared<recipe::runtime::RunStageFactory>();
  auto job = recipe::runtime::StartRecipeJob(ctx_, config, factory, notifier, parts_.RecipeCommands, detach);

  auto [finished, err] = awaitRecipeJob(call, *job, detach);
  if (finished) {
    if (err) return FinishWithError(*notifier, stream, err);
    (void)notifier->SendRecipeFinishMessage(stream, quarv::StatusCode::SUCCESS, nullptr);
    return nullptr;
  }
  if (!err) {
    (void)notifier->SendDetachedRecipeFinishMessage(stream);
    return nullptr;
  }
  notifier->Close();
  return err;
}

}  // namespace lumetra::grpcserver
