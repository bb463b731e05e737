/*
 * Opens the host's own session and keeps its command runner, filesystem and platform for later
 * stages, but only when some tool bundle has to go there. The suppliers read the stage's fields
 * when called, so they can be wired up before Execute runs; until it succeeds they yield null
 * pointers and a default platform.
 */
#include "quarv-engine/recipe/stages/builtin/stages.h"

namespace lumetra::recipe::stages {

HostArchitectureStage::HostArchitectureStage(std::shared_ptr<targetsession::TargetSessionProvider> provider,
                                             stages::ToolBundlesSupplier bundles)
    : targetSessions_(std::move(provider)), bundles_(std::move(bundles)) {
  // Each lambda captures this, so the stage must outlive every use of its suppliers.
  TargetSessionSupplier = [this] { return targetSession_; };
  CommandRunnerSupplier = [this] { return commandRunner_; };
  TargetFilesystemSupplier = [this] { return targetFilesystem_; };
  PlatformConfigurationSupplier = [this] { return platformConfiguration_; };
}

std::shared_ptr<HostArchitectureStage> NewHostArchitectureStage(
    std::shared_ptr<targetsession::TargetSessionProvider> provider, ToolBundlesSupplier bundles) {
  return std::make_shared<HostArchitectureStage>(std::move(provider), std::move(bundles));
}

StageResult HostArchitectureStage::Execute(StageContext& ctx) {
  // The host is only reached when a bundle must go there.
  if (!bundles_ || !deploymentsupport::ContainsHostToolBundles(bundles_())) return {};
  auto session = targetSessions_->HostSession();
  if (!session.ok()) return {nullptr, session.error()};
  targetsession::ConnectOptions opts;
  opts.PlatformGate = conductor::kHostGate;
  auto conn = (*session)->Connect(ctx.Context, {opts});
  if (!conn.ok()) return {nullptr, conn.error()};
  auto platform = (*session)->TargetPlatform();
  if (!platform.ok()) return {nullptr, platform.error()};
  // The fields are filled only after all three calls succeeded, so a failure part way leaves them
  // as they were.
  targetSession_ = *session;
  commandRunner_ = (*conn)->CommandRunner();
  targetFilesystem_ = (*conn)->Filesystem();
  platformConfiguration_ = static_cast<const conductor::PlatformConfiguration&>(*platform);
  return {};
}

}  // namespace lumetra::recipe::stages
