#include "quarv-engine/recipe/stages/builtin/stages.h"

namespace lumetra::recipe::stages {

TargetArchitectureStage::TargetArchitectureStage(stages::TargetSessionSupplier sessions)
    : sessions_(std::move(sessions)) {
  PlatformConfigurationSupplier = [this] { return platformConfiguration_; };
  TargetPlatformSupplier = [this] { return targetPlatform_; };
}

std::shared_ptr<TargetArchitectureStage> NewTargetArchitectureStage(TargetSessionSupplier sessions) {
  return std::make_shared<TargetArchitectureStage>(std::move(sessions));
}

StageResult TargetArchitectureStage::Execute(StageContext&) {
  auto session = sessions_ ? sessions_() : nullptr;
  if (!session) return {nullptr, errors::New("no target session to identify the platform of")};
  auto platform = session->TargetPlatform();
  if (!platform.ok()) return {nullptr, platform.error()};
  targetPlatform_ = std::make_shared<const conductor::TargetPlatform>(*platform);
  platformConfiguration_ = static_cast<const conductor::PlatformConfiguration&>(*platform);
  return {};
}

}  // namespace lumetra::recipe::stages
