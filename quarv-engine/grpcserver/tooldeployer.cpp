#include "quarv-engine/grpcserver/tooldeployer.h"

#include <utility>

#include "quarv-engine/recipe/runtime/mandatory.h"

namespace lumetra::grpcserver {
namespace {

// Deploys the core package's mandatory tools through the recipe runtime's own
// short stage list, over the daemon's target sessions.
class PackagedToolDeployer final : public MandatoryToolDeployer {
 public:
  PackagedToolDeployer(std::shared_ptr<const packages::PackageManager> packages,
                       std::shared_ptr<targetsession::TargetSessionProvider> sessions)
      : packages_(std::move(packages)), sessions_(std::move(sessions)) {}

  Result<std::string> DeployMandatoryTools(const Context& ctx, const target::TargetPtr& target, const std::string&,
                                           quarv::ToolDeploy mode, targetsession::TargetSessionProvider&) override {
    // The protocol's deployment modes and the deployer's share their values.
    auto [result, err] = recipe::runtime::DeployMandatoryTools(
        ctx, target, static_cast<tool::deployer::ToolDeploymentMode>(mode), packages_, sessions_);
    if (err) return err;
    return result;
  }

 private:
  std::shared_ptr<const packages::PackageManager> packages_;
  std::shared_ptr<targetsession::TargetSessionProvider> sessions_;
};

}  // namespace

std::shared_ptr<MandatoryToolDeployer> NewPackagedToolDeployer(
    std::shared_ptr<const packages::PackageManager> packages,
    std::shared_ptr<targetsession::TargetSessionProvider> sessions) {
  return std::make_shared<PackagedToolDeployer>(std::move(packages), std::move(sessions));
}

}  // namespace lumetra::grpcserver
