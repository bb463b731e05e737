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

}  // namespace lumetra::recipe::stages
