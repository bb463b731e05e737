/*
 * Opens the connection to the target and hands its pieces to later stages. Execute gets a session
 * from the provider, connects it, then records the session, command runner and filesystem that the
 * three suppliers return, so the suppliers have something to give only after a successful Execute.
 */
#include "quarv-engine/logging/logx/logx.h"
#include "quarv-engine/recipe/stages/builtin/stages.h"

namespace lumetra::recipe::stages {

TargetConnectStage::TargetConnectStage(target::TargetPtr target,
                                       std::shared_ptr<targetsession::TargetSessionProvider> provider)
    : target_(std::move(target)), targetSessionProvider_(std::move(provider)) {
  // The suppliers read the stage's fields when called, so later stages see
  // what Execute recorded; the stage outlives its stage list.
  TargetSessionSupplier = [this] { return targetSession_; };
  CommandRunnerSupplier = [this] { return commandRunner_; };
  TargetFilesystemSupplier = [this] { return targetFilesystem_; };
}

std::shared_ptr<TargetConnectStage> NewTargetConnectStage(
    target::TargetPtr target, std::shared_ptr<targetsession::TargetSessionProvider> provider) {
  return std::make_shared<TargetConnectStage>(std::move(target), std::move(provider));
}

StageResult TargetConnectStage::Execute(StageContext& ctx) {
  logging::FieldLogger(logx::DefaultLogger(), {})
      .WithField("Target", target_ ? target_->String() : std::string())
      .Info("Connecting to target");
  // A null target is logged above as an empty name and still goes to the provider, whose result
  // decides.
  auto session = targetSessionProvider_->TargetSession(target_);
  if (!session.ok()) return {nullptr, session.error()};
  auto conn = (*session)->Connect(ctx.Context);
  if (!conn.ok()) return {nullptr, conn.error()};
  // Stored only once both steps have succeeded: a failed Execute leaves the fields as they were.
  targetSession_ = *session;
  commandRunner_ = (*conn)->CommandRunner();
  targetFilesystem_ = (*conn)->Filesystem();
  return {};
}

}  // namespace lumetra::recipe::stages
