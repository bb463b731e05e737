#include "quarv-engine/recipe/stages/transfer/transferstages.h"

#include "quarv-engine/logging/logger.h"
#include "quarv-engine/run/collection.h"

namespace lumetra::recipe {

std::shared_ptr<StartTransferManagerStage> NewStartTransferManagerStage(std::shared_ptr<TransferManager> manager) {
  return std::make_shared<StartTransferManagerStage>(std::move(manager));
}

std::shared_ptr<WaitForTransfersStage> NewWaitForTransfersStage(std::shared_ptr<TransferManager> manager,
                                                               std::function<void(bool)> on_phase1) {
  return std::make_shared<WaitForTransfersStage>(std::move(manager), std::move(on_phase1));
}

StartTransferManagerStage::~StartTransferManagerStage() {
  // The listener ends with the flush of the run's last stage, or with the
  // run's cancellation; it holds the manager and nothing of the stage.
  if (listener_.joinable()) listener_.detach();
}

StageResult StartTransferManagerStage::Execute(StageContext& ctx) {
  if (!listener_.joinable()) {
    listener_ = std::thread([m = TransferManager, logger = logger_, ch = ctx.CommandStateChannel,
                             n = ctx.StageNotifier] { m->Listen(logger, ch, n); });
  }
  TransferManager->ListeningStarted.Wait();
  return {};
}

StageResult WaitForTransfersStage::Execute(StageContext& ctx) {
  errorType = kFailureRetrieveOutputFiles;
  // Written on the manager's task during the flush, read after it.
  bool phase1Completed = false;
  Error callbackErr;
  transferManager->OnPhase1TransferComplete = [&, cb = onPhase1TransferComplete](bool pending) {
    phase1Completed = true;
    if (!ctx.RunCollection || ctx.RunID.Value.empty()) return;
    Error err = ctx.RunCollection->UpdateRunResult(ctx.Context, ctx.RunID, run::kRunResultInProgressPhase1Complete,
                                                   nullptr);
    if (err) {
      logging::ProcessLogger()->WithError(err).Warn("Failed to update run result after phase1 transfers completed");
      callbackErr = err;
      return;
    }
    if (cb) cb(pending);
  };
  Error flushErr = transferManager->FlushTransfers(ctx.Failure.Err == nullptr);
  transferManager->OnPhase1TransferComplete = nullptr;
  std::vector<Error> errs;
  if (flushErr) errs.push_back(flushErr);
  if (callbackErr) errs.push_back(callbackErr);
  Error err = errs.empty() ? nullptr : errs.size() == 1 ? errs[0] : errors::Join(errs);
  if (err && phase1Completed) errorType = kFailureRetrieveOutputFilesPhase1Complete;
  return {nullptr, err};
}

}  // namespace lumetra::recipe
