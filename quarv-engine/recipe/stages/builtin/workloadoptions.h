#pragma once
// Resolving the requested workload on the connected target: a launch gets
// the target user's home directory when it names no working directory, and
// its command line is rewritten for the target's shell when asked to.

#include <memory>
#include <string>

#include "quarv-engine/recipe/stage.h"
#include "quarv-engine/recipe/stages/builtin/suppliers.h"
#include "quarv-engine/tool/tool.h"

namespace lumetra::recipe::stages {

class WorkloadOptionsStage final : public Stage {
 public:
  // `resolved` points at the flow's resolved workload, which Execute
  // overwrites; `requested` may be null (no workload).
  WorkloadOptionsStage(std::shared_ptr<const tool::Workload> requested, std::shared_ptr<const tool::Workload>* resolved,
                       TargetSessionSupplier sessions, CommandRunnerSupplier runners, std::string stage_error)
      : StageError(std::move(stage_error)),
        origWl_(std::move(requested)),
        resolvedWl_(resolved),
        tgtSessionSupplier_(std::move(sessions)),
        cmdRunnerSupplier_(std::move(runners)) {}
  bool AlwaysExecute() const override { return false; }
  std::string ErrorType() const override { return StageError; }
  StageResult Execute(StageContext& ctx) override;
  std::string Name() const override { return "Evaluating workload options"; }

  std::string StageError;

 private:
  std::shared_ptr<const tool::Workload> origWl_;
  std::shared_ptr<const tool::Workload>* resolvedWl_;
  TargetSessionSupplier tgtSessionSupplier_;
  CommandRunnerSupplier cmdRunnerSupplier_;
};
std::shared_ptr<WorkloadOptionsStage> NewWorkloadOptionsStage(std::shared_ptr<const tool::Workload> requested,
                                                              std::shared_ptr<const tool::Workload>* resolved,
                                                              TargetSessionSupplier sessions,
                                                              CommandRunnerSupplier runners, std::string stage_error);

}  // namespace lumetra::recipe::stages
