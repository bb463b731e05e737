#pragma once
// The readiness check of an Android launch: asks the device whether the
// requested activity of the package resolves. A failure becomes readiness
// advice; the stage itself never fails.

#include <memory>
#include <string>

#include "quarv-engine/message/message.h"
#include "quarv-engine/recipe/stage.h"
#include "quarv-engine/recipe/stages/builtin/agentconnection.h"
#include "quarv-engine/tool/tool.h"

class CommandResult;

namespace lumetra::recipe::stages {

// True when the device's answer (`cmd package resolve-activity --brief`)
// names the requested activity of the package; a short activity (".Main")
// stands for the package name followed by it.
bool resolvedAndroidActivityMatches(const std::string& output, const std::string& package,
                                    const std::string& activity);

// The message for the device's answer (or the call's error); null when the
// activity resolved as requested.
message::Message androidActivityCheckMessage(const Result<::CommandResult>& answer, const std::string& package,
                                             const std::string& activity);

class ValidateAndroidActivityStage final : public Stage {
 public:
  // `workload` points at the flow's resolved workload, read when the stage
  // runs.
  ValidateAndroidActivityStage(AgentConnSupplier agent, const std::shared_ptr<const tool::Workload>* workload)
      : agentSupplier_(std::move(agent)), workload_(workload) {}
  bool AlwaysExecute() const override { return false; }
  std::string ErrorType() const override { return "failure_evaluate_workload_options"; }
  StageResult Execute(StageContext& ctx) override;
  std::string Name() const override { return "Checking Android activity"; }

 private:
  AgentConnSupplier agentSupplier_;
  const std::shared_ptr<const tool::Workload>* workload_;
};
std::shared_ptr<ValidateAndroidActivityStage> NewValidateAndroidActivityStage(
    AgentConnSupplier agent, const std::shared_ptr<const tool::Workload>* workload);

}  // namespace lumetra::recipe::stages
