#pragma once
// Connecting to the target's agent: the connection every later stage and the
// run's tools talk to the target through. A lost agent link cancels the run.

#include <memory>
#include <string>
#include <vector>

#include "quarv-engine/agent/agentconn.h"
#include "quarv-engine/recipe/stage.h"
#include "quarv-engine/recipe/stages/builtin/suppliers.h"

namespace lumetra::recipe::stages {

inline constexpr const char* kFailureConnectToAgent = "failure_connect_to_agent";

using AgentConnSupplier = std::function<std::shared_ptr<agent::AgentConn>()>;

// Sends the readiness notifier one "error" output: first an advice for
// `tool_name` carrying the catalogue message inside `err` (a generic
// readiness message when it holds none), then `more` in order.
void notifyAgentReadinessFailure(StageContext& ctx, const Error& err, const std::string& tool_name,
                                 const std::vector<ReadyAdvice>& more);

class ConnectingToTargetAgentStage final : public Stage {
 public:
  explicit ConnectingToTargetAgentStage(stages::TargetSessionSupplier sessions);
  bool AlwaysExecute() const override { return false; }
  std::string ErrorType() const override { return kFailureConnectToAgent; }
  StageResult Execute(StageContext& ctx) override;
  std::string Name() const override { return "Connecting to target agent"; }

  stages::AgentConnSupplier AgentConnSupplier;

 private:
  stages::TargetSessionSupplier sessions_;
  std::shared_ptr<agent::AgentConn> agent_;
};
std::shared_ptr<ConnectingToTargetAgentStage> NewConnectingToTargetAgentStage(TargetSessionSupplier sessions);

// The agent is not deployed on `locality` ("host" or "target"):
// TOOL_NOT_DEPLOYED for the agent there (its deploy path: the working
// directory that `err` names, else the agent's folder below the tools
// directory), caused by `wrapped`. Its advice is to run the recipe with
// `--deploy-tools`.
Error newAgentDeploymentError(const std::string& locality, const Error& err, const Error& wrapped,
                              const std::function<std::string()>& tools_dir);
// The same for the host.
Error newHostAgentDeploymentError(const Error& err, const Error& wrapped,
                                  const std::function<std::string()>& host_tools_dir);

// Connects the host's agent, only when some tool bundle runs on the host.
class ConnectingToHostAgentStage final : public Stage {
 public:
  bool AlwaysExecute() const override { return false; }
  std::string ErrorType() const override { return kFailureConnectToAgent; }
  StageResult Execute(StageContext& ctx) override;
  std::string Name() const override { return "Connecting to host agent"; }

  // One error advice per tool the side needs and does not have (the agent
  // itself excepted).
  std::vector<ReadyAdvice> missingToolAdvice(const std::string& locality, const std::string& tools_dir,
                                             const conductor::PlatformConfiguration& platform,
                                             conductor::TargetFilesystem* fs) const;

  stages::ToolBundlesSupplier ToolBundlesSupplier;
  stages::PlatformConfigurationSupplier TargetPlatformSupplier;
  stages::TargetFilesystemSupplier TargetFilesystemSupplier;
  stages::TargetSessionSupplier TargetSessionSupplier;
  stages::PlatformConfigurationSupplier HostPlatformSupplier;
  stages::TargetFilesystemSupplier HostFilesystemSupplier;
  stages::TargetSessionSupplier HostSessionSupplier;
  std::shared_ptr<agent::AgentConn> Agent;
};
std::shared_ptr<ConnectingToHostAgentStage> NewConnectingToHostAgentStage(
    ToolBundlesSupplier bundles, PlatformConfigurationSupplier target_platform, TargetFilesystemSupplier target_fs,
    TargetSessionSupplier target_session, PlatformConfigurationSupplier host_platform,
    TargetFilesystemSupplier host_fs, TargetSessionSupplier host_session);

}  // namespace lumetra::recipe::stages
