#include "quarv-engine/recipe/stages/builtin/workloadoptions.h"

#include "quarv-engine/conductor/shellresolution/shellresolution.h"
#include "quarv-engine/conductor/toolsdir.h"
#include "quarv-engine/message/message.h"
#include "quarv-engine/run/collection.h"

namespace lumetra::recipe::stages {

std::shared_ptr<WorkloadOptionsStage> NewWorkloadOptionsStage(std::shared_ptr<const tool::Workload> requested,
                                                              std::shared_ptr<const tool::Workload>* resolved,
                                                              TargetSessionSupplier sessions,
                                                              CommandRunnerSupplier runners, std::string stage_error) {
  return std::make_shared<WorkloadOptionsStage>(std::move(requested), resolved, std::move(sessions),
                                                std::move(runners), std::move(stage_error));
}

StageResult WorkloadOptionsStage::Execute(StageContext& ctx) {
  if (!origWl_) return {};
  std::shared_ptr<const tool::Workload> out;
  switch (origWl_->Type()) {
    case tool::kWorkloadAttach:
      out = std::make_shared<tool::WorkloadAttach>(static_cast<const tool::WorkloadAttach&>(*origWl_));
      break;
    case tool::kWorkloadSystemWide:
      out = std::make_shared<tool::WorkloadSystemWide>();
      break;
    case tool::kWorkloadAndroidLaunch:
      out = std::make_shared<tool::WorkloadAndroidLaunch>(
          static_cast<const tool::WorkloadAndroidLaunch&>(*origWl_));
      break;
    case tool::kWorkloadLaunch: {
      const auto& req = static_cast<const tool::WorkloadLaunch&>(*origWl_);
      auto session = tgtSessionSupplier_ ? tgtSessionSupplier_() : nullptr;
      auto runner = cmdRunnerSupplier_ ? cmdRunnerSupplier_() : nullptr;
      auto platform = [&]() -> Result<conductor::TargetPlatform> {
        if (!session) return errors::New("no target session to resolve the workload on");
        return session->TargetPlatform();
      };
      std::string dir = req.WorkingDir;
      if (dir.empty()) {
        auto p = platform();
        if (!p.ok()) return {nullptr, p.error()};
        if (!runner) return {nullptr, errors::New("no command runner to find the home directory with")};
        auto home = conductor::GetHomeDir(p->OS, *runner);
        if (!home.ok()) return {nullptr, home.error()};
        dir = *home;
      }
      auto launch = std::make_shared<tool::WorkloadLaunch>();
      launch->RawCommand = req.RawCommand;
      launch->Command = req.Command;
      if (req.UseShell) {
        auto p = platform();
        if (!p.ok()) return {nullptr, p.error()};
        if (!runner) return {nullptr, errors::New("no command runner to find the shell with")};
        auto shelled = conductor::shellresolution::ShellifyWorkload(p->OS, *runner, {req.RawCommand});
        if (shelled.Err) {
          auto m = message::IsMessage(shelled.Err);
          if (m && m->Code() == "engine.conductor.shellresolution.NO_SHELL_FOUND") {
            StageError = "failure_no_shell_available";
            if (ctx.ReadinessNotifier) {
              ctx.ReadinessNotifier->OnReadinessProbed(ReadyOutput{"error", {ReadyAdvice{"", "error", m}}});
            }
          }
          return {nullptr, shelled.Err};
        }
        launch->RawCommand = shelled.CommandLine;
        launch->Command = shelled.Args;
      }
      launch->Environment = req.Environment;
      launch->WorkingDir = dir;
      launch->UseShell = req.UseShell;
      if (ctx.RunCollection && !ctx.RunID.Value.empty()) {
        if (Error err = ctx.RunCollection->UpdateWorkingDir(ctx.Context, ctx.RunID, dir)) return {nullptr, err};
      }
      out = launch;
      break;
    }
    default:
      return {nullptr, errors::New("unknown workload type " + std::to_string(origWl_->Type()))};
  }
  if (resolvedWl_) *resolvedWl_ = out;
  return {};
}

}  // namespace lumetra::recipe::stages
