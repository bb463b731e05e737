#pragma once
// The stages that tie a run's stage list to its transfer manager and to the
// stages written in the recipe script: starting the manager before the
// script stages, waiting for every transfer as the run's last stage, and
// running a script stage like a built-in one.

#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "quarv-engine/recipe/stage.h"
#include "quarv-engine/recipe/transfer/transfermanager.h"

namespace lumetra::recipe {

inline constexpr const char* kFailureRetrieveOutputFiles = "failure_retrieve_output_files";
inline constexpr const char* kFailureRetrieveOutputFilesPhase1Complete = "failure_retrieve_output_files_phase1_complete";
inline constexpr const char* kFailureRecipeStage = "failure_recipe_stage";

class StartTransferManagerStage final : public Stage {
 public:
  explicit StartTransferManagerStage(std::shared_ptr<recipe::TransferManager> manager,
                                     std::shared_ptr<const logging::Logger> logger = nullptr)
      : TransferManager(std::move(manager)), logger_(std::move(logger)) {}
  ~StartTransferManagerStage() override;
  bool AlwaysExecute() const override { return true; }
  std::string ErrorType() const override { return kFailureRetrieveOutputFiles; }
  // Starts the manager's listener on a task of its own and returns once it
  // listens. Never fails.
  StageResult Execute(StageContext& ctx) override;
  std::string Name() const override { return "Starting transfer manager"; }

  std::shared_ptr<recipe::TransferManager> TransferManager;

 private:
  std::shared_ptr<const logging::Logger> logger_;
  std::thread listener_;
};

class WaitForTransfersStage final : public Stage {
 public:
  WaitForTransfersStage(std::shared_ptr<recipe::TransferManager> manager, std::function<void(bool)> on_phase1)
      : transferManager(std::move(manager)), onPhase1TransferComplete(std::move(on_phase1)) {}
  bool AlwaysExecute() const override { return true; }
  std::string ErrorType() const override { return errorType; }
  // Flushes the manager (run succeeded = no earlier stage failed), marks the
  // run "in_progress_phase1_complete" once its phase-1 files are in, and
  // returns the transfer failure.
  StageResult Execute(StageContext& ctx) override;
  std::string Name() const override { return "Waiting for transfers to complete"; }

  std::shared_ptr<recipe::TransferManager> transferManager;
  std::string errorType = kFailureRetrieveOutputFiles;
  std::function<void(bool)> onPhase1TransferComplete;
};

// A stage written in the recipe script, run like a built-in stage.
class CustomRecipeStage final : public Stage {
 public:
  CustomRecipeStage(std::string name, std::shared_ptr<recipe::ScriptedStage> stage, recipe::ExecutionContext* exec)
      : StageName(std::move(name)), ScriptedStage(std::move(stage)), Ctx(exec) {}
  bool AlwaysExecute() const override { return false; }
  std::string ErrorType() const override { return kFailureRecipeStage; }
  StageResult Execute(StageContext& ctx) override { return ScriptedStage->Execute(Ctx, ctx); }
  std::string Name() const override { return StageName; }

  std::string StageName;
  std::shared_ptr<recipe::ScriptedStage> ScriptedStage;
  recipe::ExecutionContext* Ctx;
};

std::shared_ptr<StartTransferManagerStage> NewStartTransferManagerStage(std::shared_ptr<TransferManager> manager);
std::shared_ptr<WaitForTransfersStage> NewWaitForTransfersStage(std::shared_ptr<TransferManager> manager,
                                                               std::function<void(bool)> on_phase1);

}  // namespace lumetra::recipe
