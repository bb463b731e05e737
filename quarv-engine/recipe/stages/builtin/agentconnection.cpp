#include "quarv-engine/recipe/stages/builtin/agentconnection.h"

#include "quarv-engine/logging/logx/logx.h"
#include "quarv-engine/message/message.h"

namespace lumetra::recipe::stages {

void notifyAgentReadinessFailure(StageContext& ctx, const Error& err, const std::string& tool_name,
                                 const std::vector<ReadyAdvice>& more) {
  if (!ctx.ReadinessNotifier) return;
  message::Message msg = message::IsMessage(err);
  if (!msg) {
    msg = message::WithMetadata(message::New("engine.recipeparser.js_recipe_stage.READINESS_MESSAGE"),
                                {{"message", "The target agent connection failed due to an internal error."}});
  }
  ReadyOutput out{"error", {ReadyAdvice{tool_name, "error", msg}}};
  out.Advice.insert(out.Advice.end(), more.begin(), more.end());
  ctx.ReadinessNotifier->OnReadinessProbed(out);
}

ConnectingToTargetAgentStage::ConnectingToTargetAgentStage(stages::TargetSessionSupplier sessions)
    : sessions_(std::move(sessions)) {
  AgentConnSupplier = [this] { return agent_; };
}

std::shared_ptr<ConnectingToTargetAgentStage> NewConnectingToTargetAgentStage(TargetSessionSupplier sessions) {
  return std::make_shared<ConnectingToTargetAgentStage>(std::move(sessions));
}

StageResult ConnectingToTargetAgentStage::Execute(StageContext& ctx) {
  auto session = sessions_ ? sessions_() : nullptr;
  Result<std::shared_ptr<agent::AgentConn>> conn =
      session ? session->TargetAgent(ctx.Context) : Result<std::shared_ptr<agent::AgentConn>>(
                                                        errors::New("no target session to reach the agent through"));
  if (!conn.ok()) {
    notifyAgentReadinessFailure(ctx, conn.error(), "agent", {});
    logx::FromContext(ctx.Context).Warnf("failed to create connection to agent: {}", errors::TextOf(conn.error()));
    return {nullptr, conn.error()};
  }
  agent_ = *conn;
  // The handler runs on the agent link's own task; it only touches the
  // command state (atomic) and the logger, both kept alive by the capture.
  auto state = ctx.CommandState;
  auto log = logx::FromContext(ctx.Context);
  agent_->OnConnectionLost([state, log](Error err) {
    log.WithError(err).Warn("agent tether lost, declaring loss of connection");
    if (state) {
      state->SetCancelError(err);
      state->Set(cmdsync::kCommandCancel);
    }
  });
  return {};
}

}  // namespace lumetra::recipe::stages
