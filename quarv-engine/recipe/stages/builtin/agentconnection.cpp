#include "quarv-engine/recipe/stages/builtin/agentconnection.h"

#include "quarv-engine/logging/logx/logx.h"
#include "quarv-engine/message/message.h"
#include "quarv-engine/recipe/stages/builtin/stages.h"

namespace lumetra::recipe::stages {

namespace {

// The first catalogue message with `code` anywhere in the error's tree.
message::Message findMessage(const Error& err, const std::string& code) {
  if (!err) return nullptr;
  if (auto m = std::dynamic_pointer_cast<const message::MessageImpl>(err); m && m->Code() == code) return m;
  for (const auto& c : err->Causes()) {
    if (auto m = findMessage(c, code)) return m;
  }
  return nullptr;
}

}  // namespace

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
    // An agent that was never deployed (a first run without
    // --deploy-tools) is told as such, with the way to deploy it.
    if (auto not_deployed = findMessage(conn.error(), "engine.agent.connection_creator.AGENT_NOT_DEPLOYED")) {
      return {nullptr, newAgentDeploymentError(deploymentsupport::kLocalityTarget, not_deployed, conn.error(),
                                               [session] { return session ? session->ResolveToolsDir() : ""; })};
    }
    return {nullptr, conn.error()};
  }
  agent_ = *conn;
  // The handler runs on the agent link's own task; it only touches the
  // command state (atomic) and the logger, both kept alive by the capture.
  auto state = ctx.CommandState;
  auto log = logx::FromContext(ctx.Context);
  agent_->OnConnectionLost([state, log, run = ctx.Context](Error err) {
    log.WithError(err).Warn("agent tether lost, declaring loss of connection");
    // A link that goes down once the run is over or already cancelled
    // follows from that end: the run keeps the reason it ended with.
    if (state && !run.Done() && state->Read() != cmdsync::kCommandCancel) {
      state->SetCancelError(err);
      state->Set(cmdsync::kCommandCancel);
    }
  });
  return {};
}

}  // namespace lumetra::recipe::stages

namespace lumetra::recipe::stages {

namespace {

std::string joinPath(const std::string& a, const std::string& b) {
  if (a.empty()) return b;
  return a.ends_with('/') ? a + b : a + "/" + b;
}

}  // namespace

Error newHostAgentDeploymentError(const Error& err, const Error& wrapped,
                                  const std::function<std::string()>& host_tools_dir) {
  return newAgentDeploymentError("host", err, wrapped, host_tools_dir);
}

Error newAgentDeploymentError(const std::string& locality, const Error& err, const Error& wrapped,
                              const std::function<std::string()>& tools_dir) {
  const ToolInfo agent = AgentTool();
  std::string deploy_path;
  if (auto m = message::IsMessage(err)) {
    auto it = m->GetMetadata().find("workingDir");
    if (it != m->GetMetadata().end()) deploy_path = it->second;
  }
  if (deploy_path.empty()) {
    deploy_path = joinPath(joinPath(tools_dir ? tools_dir() : "", agent.Name), agent.Version);
  }
  return message::WithMetadata(message::Wrap("tool_integrations.common.TOOL_NOT_DEPLOYED", wrapped),
                               {{"locality", locality}, {"tool", agent.Name}, {"deployPath", deploy_path}});
}

std::shared_ptr<ConnectingToHostAgentStage> NewConnectingToHostAgentStage(
    ToolBundlesSupplier bundles, PlatformConfigurationSupplier target_platform, TargetFilesystemSupplier target_fs,
    TargetSessionSupplier target_session, PlatformConfigurationSupplier host_platform,
    TargetFilesystemSupplier host_fs, TargetSessionSupplier host_session) {
  auto s = std::make_shared<ConnectingToHostAgentStage>();
  s->ToolBundlesSupplier = std::move(bundles);
  s->TargetPlatformSupplier = std::move(target_platform);
  s->TargetFilesystemSupplier = std::move(target_fs);
  s->TargetSessionSupplier = std::move(target_session);
  s->HostPlatformSupplier = std::move(host_platform);
  s->HostFilesystemSupplier = std::move(host_fs);
  s->HostSessionSupplier = std::move(host_session);
  return s;
}

std::vector<ReadyAdvice> ConnectingToHostAgentStage::missingToolAdvice(
    const std::string& locality, const std::string& tools_dir, const conductor::PlatformConfiguration& platform,
    conductor::TargetFilesystem* fs) const {
  std::vector<ReadyAdvice> out;
  const auto bundles = ToolBundlesSupplier ? ToolBundlesSupplier() : std::vector<deploymentsupport::ToolBundleInfo>{};
  const ToolInfo agent = AgentTool();
  for (const auto& t : requiredToolsForLocality(bundles, locality)) {
    if (t == agent) continue;
    if (fs && !tool::deployer::GetToolPath(t.Name, t.Version, platform.Architecture, platform.OS, tools_dir, *fs)
                   .empty()) {
      continue;
    }
    auto msg = message::WithMetadata(
        message::New("tool_integrations.common.TOOL_NOT_DEPLOYED"),
        {{"tool", t.Name}, {"deployPath", joinPath(joinPath(tools_dir, t.Name), t.Version)}, {"locality", locality}});
    out.push_back(ReadyAdvice{t.Name, "error", msg});
  }
  return out;
}

StageResult ConnectingToHostAgentStage::Execute(StageContext& ctx) {
  const auto bundles = ToolBundlesSupplier ? ToolBundlesSupplier() : std::vector<deploymentsupport::ToolBundleInfo>{};
  if (!deploymentsupport::ContainsHostToolBundles(bundles)) return {};
  auto host = HostSessionSupplier ? HostSessionSupplier() : nullptr;
  Result<std::shared_ptr<agent::AgentConn>> conn =
      host ? host->TargetAgent(ctx.Context)
           : Result<std::shared_ptr<agent::AgentConn>>(errors::New("no host session to reach the agent through"));
  if (conn.ok()) {
    Agent = *conn;
    return {};
  }
  Error msg = message::Wrap("engine.recipe.stages.HOST_AGENT_CONNECTION_FAILED", conn.error());
  std::vector<ReadyAdvice> advice;
  if (auto not_deployed = findMessage(conn.error(), "engine.agent.connection_creator.HOST_AGENT_NOT_DEPLOYED")) {
    msg = newHostAgentDeploymentError(not_deployed, msg, [host] { return host ? host->ResolveToolsDir() : ""; });
    auto target = TargetSessionSupplier ? TargetSessionSupplier() : nullptr;
    advice = missingToolAdvice(deploymentsupport::kLocalityTarget, target ? target->ResolveToolsDir() : "",
                               TargetPlatformSupplier ? TargetPlatformSupplier() : conductor::PlatformConfiguration{},
                               TargetFilesystemSupplier ? TargetFilesystemSupplier().get() : nullptr);
    auto host_advice =
        missingToolAdvice(deploymentsupport::kLocalityHost, host ? host->ResolveToolsDir() : "",
                          HostPlatformSupplier ? HostPlatformSupplier() : conductor::PlatformConfiguration{},
                          HostFilesystemSupplier ? HostFilesystemSupplier().get() : nullptr);
    advice.insert(advice.end(), host_advice.begin(), host_advice.end());
  }
  notifyAgentReadinessFailure(ctx, msg, AgentTool().Name, advice);
  return {nullptr, msg};
}

}  // namespace lumetra::recipe::stages
