#pragma once
// The built-in stages that put a target in shape for a recipe: connecting to
// it and to the host, identifying their platforms, checking that the recipe
// supports the target's platform, resolving the recipe's tool bundles and
// deploying them (the agent first) on each side.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "quarv-engine/conductor/platform.h"
#include "quarv-engine/deploymentsupport/deploymentsupport.h"
#include "quarv-engine/notifiers/stage.h"
#include "quarv-engine/packages/manager/manager.h"
#include "quarv-engine/parameters/binding.h"
#include "quarv-engine/recipe/recipe.h"
#include "quarv-engine/recipe/stage.h"
#include "quarv-engine/recipe/stages/builtin/suppliers.h"
#include "quarv-engine/target/target.h"
#include "quarv-engine/targetsession/targetsession.h"
#include "quarv-engine/tool/deployer/deployer.h"

namespace lumetra::recipe::stages {

// Run results of the stages below.
inline constexpr const char* kFailureConnectSSH = "failure_connect_ssh";
inline constexpr const char* kFailureIdentifyArchitecture = "failure_identify_target_architecture";
inline constexpr const char* kFailureCheckPlatformSupport = "failure_check_platform_support";
inline constexpr const char* kFailureTargetPlatformUnsupported = "failure_target_platform_unsupported";
inline constexpr const char* kFailureToolDeployment = "failure_tool_deployment";
inline constexpr const char* kFailureToolsMissing = "failure_tools_missing";

// Connects the run's target through the session provider.
class TargetConnectStage final : public Stage {
 public:
  TargetConnectStage(target::TargetPtr target, std::shared_ptr<targetsession::TargetSessionProvider> provider);
  bool AlwaysExecute() const override { return false; }
  std::string ErrorType() const override { return kFailureConnectSSH; }
  StageResult Execute(StageContext& ctx) override;
  std::string Name() const override { return "Establishing connection to target"; }

  stages::TargetSessionSupplier TargetSessionSupplier;
  stages::CommandRunnerSupplier CommandRunnerSupplier;
  stages::TargetFilesystemSupplier TargetFilesystemSupplier;

 private:
  target::TargetPtr target_;
  std::shared_ptr<targetsession::TargetSessionProvider> targetSessionProvider_;
  std::shared_ptr<targetsession::TargetSession> targetSession_;
  std::shared_ptr<conductor::CommandRunner> commandRunner_;
  std::shared_ptr<conductor::TargetFilesystem> targetFilesystem_;
};
std::shared_ptr<TargetConnectStage> NewTargetConnectStage(
    target::TargetPtr target, std::shared_ptr<targetsession::TargetSessionProvider> provider);

// Asks the connected target's session for its platform.
class TargetArchitectureStage final : public Stage {
 public:
  explicit TargetArchitectureStage(stages::TargetSessionSupplier sessions);
  bool AlwaysExecute() const override { return false; }
  std::string ErrorType() const override { return kFailureIdentifyArchitecture; }
  StageResult Execute(StageContext& ctx) override;
  std::string Name() const override { return "Identifying target architecture"; }

  stages::PlatformConfigurationSupplier PlatformConfigurationSupplier;
  stages::TargetPlatformSupplier TargetPlatformSupplier;

 private:
  stages::TargetSessionSupplier sessions_;
  conductor::PlatformConfiguration platformConfiguration_;
  std::shared_ptr<const conductor::TargetPlatform> targetPlatform_;
};
std::shared_ptr<TargetArchitectureStage> NewTargetArchitectureStage(TargetSessionSupplier sessions);

// Connects the host's own session, only when some tool bundle must be
// deployed on the host.
class HostArchitectureStage final : public Stage {
 public:
  HostArchitectureStage(std::shared_ptr<targetsession::TargetSessionProvider> provider,
                        stages::ToolBundlesSupplier bundles);
  bool AlwaysExecute() const override { return false; }
  std::string ErrorType() const override { return kFailureIdentifyArchitecture; }
  StageResult Execute(StageContext& ctx) override;
  std::string Name() const override { return "Identifying host architecture"; }

  stages::TargetSessionSupplier TargetSessionSupplier;
  stages::CommandRunnerSupplier CommandRunnerSupplier;
  stages::TargetFilesystemSupplier TargetFilesystemSupplier;
  stages::PlatformConfigurationSupplier PlatformConfigurationSupplier;

 private:
  std::shared_ptr<targetsession::TargetSessionProvider> targetSessions_;
  stages::ToolBundlesSupplier bundles_;
  std::shared_ptr<targetsession::TargetSession> targetSession_;
  std::shared_ptr<conductor::CommandRunner> commandRunner_;
  std::shared_ptr<conductor::TargetFilesystem> targetFilesystem_;
  conductor::PlatformConfiguration platformConfiguration_;
};
std::shared_ptr<HostArchitectureStage> NewHostArchitectureStage(
    std::shared_ptr<targetsession::TargetSessionProvider> provider, ToolBundlesSupplier bundles);

// Decides whether the recipe's deployment declarations support the target's
// platform.
class TargetPlatformSupportStage final : public Stage {
 public:
  bool AlwaysExecute() const override { return false; }
  std::string ErrorType() const override { return StageError; }
  StageResult Execute(StageContext& ctx) override;
  std::string Name() const override { return "Checking target platform support"; }

  stages::PlatformConfigurationSupplier PlatformConfigurationSupplier;
  std::shared_ptr<const packages::PackageManager> PackageManager;
  parameters::BoundParameters RecipeInvocationParams;
  std::shared_ptr<const recipe::Recipe> Recipe;
  // False: the verdict goes to the target-support notifier and the stage
  // succeeds whatever it says.
  bool FailIfUnsuported = true;
  std::string StageError = kFailureCheckPlatformSupport;
};
std::shared_ptr<TargetPlatformSupportStage> NewTargetPlatformSupportStage(
    PlatformConfigurationSupplier platform, std::shared_ptr<const packages::PackageManager> pm,
    parameters::BoundParameters params, std::shared_ptr<const recipe::Recipe> recipe, bool fail_if_unsupported,
    std::string stage_error);

// Works out the tool bundles the recipe needs on the target's platform.
class ToolBundleResolutionStage final : public Stage {
 public:
  bool AlwaysExecute() const override { return false; }
  std::string ErrorType() const override { return kFailureToolDeployment; }
  StageResult Execute(StageContext& ctx) override;
  std::string Name() const override { return "Resolving tool bundles"; }

  stages::PlatformConfigurationSupplier TargetPlatformConfigurationSupplier;
  std::shared_ptr<const packages::PackageManager> PackageManager;
  // May be null: then only unconditional dependencies are deployed.
  std::shared_ptr<const parameters::BoundParameters> RecipeInvocationParams;
  std::shared_ptr<const recipe::Recipe> Recipe;
  std::vector<deploymentsupport::ToolBundleInfo> ToolBundles;
  stages::ToolBundlesSupplier ToolBundlesSupplier;
};
std::shared_ptr<ToolBundleResolutionStage> NewToolBundleResolutionStage(
    PlatformConfigurationSupplier platform, std::shared_ptr<const packages::PackageManager> pm,
    std::shared_ptr<const parameters::BoundParameters> params, std::shared_ptr<const recipe::Recipe> recipe);

// One tool, identified by name and version.
struct ToolInfo {
  std::string Name;
  std::string Version;
  bool operator==(const ToolInfo&) const = default;
};

// The agent tool every side needs: the agent binary at this release.
ToolInfo AgentTool();
// The agent tool, then every bundle of the locality (exact), each pair once.
std::vector<ToolInfo> requiredToolsForLocality(const std::vector<deploymentsupport::ToolBundleInfo>& bundles,
                                               const deploymentsupport::DeploymentLocality& locality);
// `existing` followed by the added tools whose pair is new to the list.
std::vector<ToolInfo> appendUniqueTools(std::vector<ToolInfo> existing, const std::vector<ToolInfo>& added);

// Brings the tools one side needs (the agent first) into the state the
// deployment mode asks for, reporting the copy's progress in bytes.
class ToolDeploymentStage final : public Stage {
 public:
  using ProgressFunc = std::function<void(const notifiers::StageProgress&)>;

  bool AlwaysExecute() const override { return false; }
  std::string ErrorType() const override;
  StageResult Execute(StageContext& ctx) override;
  std::string Name() const override { return "Reconciling " + locality_ + " tool deployment"; }

  // Closes the side's cached agent connection; a failure is only logged.
  void closeAgentConnectionIfOpen(const Context& ctx);

  tool::deployer::ReconcileResult Result;
  // Does nothing unless the stage list forwards progress.
  ProgressFunc ProgressCallback;
  std::vector<ToolInfo> ToolsToDeploy;

 private:
  friend std::shared_ptr<ToolDeploymentStage> NewToolDeploymentStage(
      tool::deployer::ToolDeploymentMode, PlatformConfigurationSupplier, CommandRunnerSupplier,
      TargetFilesystemSupplier, TargetSessionSupplier, ToolBundlesSupplier, deploymentsupport::DeploymentLocality,
      std::shared_ptr<const packages::PackageManager>);

  tool::deployer::ToolDeploymentMode deploymentMode_ = tool::deployer::kToolDeployAuto;
  PlatformConfigurationSupplier machineTypeSupplier_;
  CommandRunnerSupplier commandRunnerSupplier_;
  TargetFilesystemSupplier targetFilesystemSupplier_;
  TargetSessionSupplier targetSessionSupplier_;
  ToolBundlesSupplier toolBundlesSupplier_;
  deploymentsupport::DeploymentLocality locality_;
  std::shared_ptr<const packages::PackageManager> packageManager_;
};
std::shared_ptr<ToolDeploymentStage> NewToolDeploymentStage(
    tool::deployer::ToolDeploymentMode mode, PlatformConfigurationSupplier machine, CommandRunnerSupplier runner,
    TargetFilesystemSupplier fs, TargetSessionSupplier session, ToolBundlesSupplier bundles,
    deploymentsupport::DeploymentLocality locality, std::shared_ptr<const packages::PackageManager> pm);

}  // namespace lumetra::recipe::stages
