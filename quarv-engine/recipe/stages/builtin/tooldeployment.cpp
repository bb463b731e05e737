#include <set>
#include <utility>

#include "quarv-engine/agent/launch.h"
#include "quarv-engine/logging/logx/logx.h"
#include "quarv-engine/message/message.h"
#include "quarv-engine/progress/eta.h"
#include "quarv-engine/recipe/stages/builtin/stages.h"
#include "quarv-engine/terminology/terminology.h"

namespace lumetra::recipe::stages {

namespace deployer = tool::deployer;

ToolInfo AgentTool() { return {terminology::GetAgentBinaryName(), agent::CurrentAgentVersion()}; }

std::vector<ToolInfo> requiredToolsForLocality(const std::vector<deploymentsupport::ToolBundleInfo>& bundles,
                                               const deploymentsupport::DeploymentLocality& locality) {
  std::vector<ToolInfo> added;
  for (const auto& b : bundles) {
    if (b.Locality == locality) added.push_back({b.Name, b.Version});
  }
  return appendUniqueTools({AgentTool()}, added);
}

std::vector<ToolInfo> appendUniqueTools(std::vector<ToolInfo> existing, const std::vector<ToolInfo>& added) {
  std::set<std::pair<std::string, std::string>> seen;
  for (const auto& t : existing) seen.insert({t.Name, t.Version});
  for (const auto& t : added) {
    if (seen.insert({t.Name, t.Version}).second) existing.push_back(t);
  }
  return existing;
}

std::shared_ptr<ToolDeploymentStage> NewToolDeploymentStage(
    deployer::ToolDeploymentMode mode, PlatformConfigurationSupplier machine, CommandRunnerSupplier runner,
    TargetFilesystemSupplier fs, TargetSessionSupplier session, ToolBundlesSupplier bundles,
    deploymentsupport::DeploymentLocality locality, std::shared_ptr<const packages::PackageManager> pm) {
  auto s = std::make_shared<ToolDeploymentStage>();
  s->deploymentMode_ = mode;
  s->machineTypeSupplier_ = std::move(machine);
  s->commandRunnerSupplier_ = std::move(runner);
  s->targetFilesystemSupplier_ = std::move(fs);
  s->targetSessionSupplier_ = std::move(session);
  s->toolBundlesSupplier_ = std::move(bundles);
  s->locality_ = std::move(locality);
  s->packageManager_ = std::move(pm);
  s->ProgressCallback = [](const notifiers::StageProgress&) {};
  return s;
}

std::string ToolDeploymentStage::ErrorType() const {
  if (deploymentMode_ == deployer::kToolDeployEnsure && Result == deployer::kReconcileDeploy) {
    return kFailureToolsMissing;
  }
  return kFailureToolDeployment;
}

void ToolDeploymentStage::closeAgentConnectionIfOpen(const Context& ctx) {
  auto session = targetSessionSupplier_ ? targetSessionSupplier_() : nullptr;
  if (!session) return;
  const auto log = logx::FromContext(ctx);
  if (Error err = session->CloseTargetAgent()) {
    log.WithError(err).Warnf(
        "Closing {} agent connection due to tool deployment failed; if the issue persists, confirm that the agent "
        "process on the {} has stopped.",
        locality_, locality_);
    return;
  }
  log.Infof("Closed {} agent connection due to tool deployment", locality_);
}

StageResult ToolDeploymentStage::Execute(StageContext& ctx) {
  const auto log = logx::FromContext(ctx.Context);
  progress::ETAEstimator eta(progress::ETAEstimator::Clock::now());
  auto report = [&](int64_t sent, int64_t max) {
    notifiers::StageProgress p;
    p.Sent = sent;
    p.Max = max;
    p.Unit = notifiers::ProgressUnit::Bytes;
    p.EstimatedRemainingSeconds = eta.Update(sent, max);
    if (ProgressCallback) ProgressCallback(p);
  };

  const auto bundles = toolBundlesSupplier_ ? toolBundlesSupplier_() : std::vector<deploymentsupport::ToolBundleInfo>{};
  if (locality_ == deploymentsupport::kLocalityHost && !deploymentsupport::ContainsHostToolBundles(bundles)) {
    Result = deployer::kReconcileNoAction;
    return {};
  }
  if (deploymentMode_ == deployer::kToolDeployAutoForce) {
    log.Debugf("Deployment mode is force; closing {} agent connection before deploying", locality_);
    closeAgentConnectionIfOpen(ctx.Context);
  }
  const auto machine = machineTypeSupplier_ ? machineTypeSupplier_() : conductor::PlatformConfiguration{};
  ToolsToDeploy = appendUniqueTools(std::move(ToolsToDeploy), requiredToolsForLocality(bundles, locality_));

  std::vector<int64_t> sizes;
  int64_t total = 0;
  for (const auto& t : ToolsToDeploy) {
    auto info = deployer::GetToolBundleFileInfo(machine.Architecture, machine.OS, t.Name, t.Version, *packageManager_);
    if (!info.ok()) return {nullptr, info.error()};
    sizes.push_back(info->Size());
    total += info->Size();
  }
  report(0, total);

  const std::string agent_name = terminology::GetAgentBinaryName();
  bool agent_deployed = false;
  bool any_deploy = false;
  bool any_deployed = false;
  int64_t done = 0;
  for (size_t i = 0; i < ToolsToDeploy.size(); ++i) {
    const auto& t = ToolsToDeploy[i];
    auto session = targetSessionSupplier_ ? targetSessionSupplier_() : nullptr;
    if (!session) return {nullptr, errors::New("no " + locality_ + " session to deploy tools to")};
    auto paths = deployer::CreateToolDeploymentPaths(machine.Architecture, machine.OS, t.Name, t.Version,
                                                     *packageManager_, session->ResolveToolsDir());
    if (!paths.ok()) return {nullptr, paths.error()};

    deployer::ToolDeploymentOptions opts;
    opts.Locality = locality_;
    opts.CommandRunner = commandRunnerSupplier_ ? commandRunnerSupplier_() : nullptr;
    opts.Filesystem = targetFilesystemSupplier_ ? targetFilesystemSupplier_() : nullptr;
    opts.Paths = *paths;
    // The copy calls these on its own schedule while ReconcileTool runs;
    // `done` and `total` only change between tools.
    if (ProgressCallback) {
      opts.ProgressRequests.push_back(
          {[&report, done, total](int64_t sent, int64_t, std::chrono::steady_clock::time_point) {
             report(done + sent, total);
           },
           std::chrono::nanoseconds(250'000'000)});
    }
    const int64_t size = sizes[i];
    const std::string name = t.Name;
    opts.ProgressRequests.push_back(
        {[name, size](int64_t sent, int64_t, std::chrono::steady_clock::time_point) {
           logging::FieldLogger(logx::DefaultLogger(), {})
               .Infof("{} transferred {}/{}kb", name, sent / 1024, size / 1024);
         },
         std::chrono::seconds(5)});

    auto [result, err] = deployer::ReconcileTool(machine.Architecture, machine.OS, t.Name, t.Version,
                                                 deploymentMode_, opts);
    if (err) {
      if (deploymentMode_ == deployer::kToolDeployEnsure && result == deployer::kReconcileDeploy) {
        Result = deployer::kReconcileDeploy;
        if (ctx.ReadinessNotifier) {
          ctx.ReadinessNotifier->OnReadinessProbed(
              ReadyOutput{"error", {ReadyAdvice{t.Name, "error", message::IsMessage(err)}}});
        }
      }
      return {nullptr, err};
    }
    if (t.Name == agent_name && result == deployer::kReconcileDeployed) agent_deployed = true;
    done += size;
    report(done, total);
    any_deploy = any_deploy || result == deployer::kReconcileDeploy;
    any_deployed = any_deployed || result == deployer::kReconcileDeployed;
  }
  Result = any_deploy ? deployer::kReconcileDeploy
                      : (any_deployed ? deployer::kReconcileDeployed : deployer::kReconcileNoAction);

  if (agent_deployed && deploymentMode_ != deployer::kToolDeployAutoForce) {
    log.Debugf("Agent bundle deployed; closing {} agent connection", locality_);
    closeAgentConnectionIfOpen(ctx.Context);
  }
  return {};
}

}  // namespace lumetra::recipe::stages
