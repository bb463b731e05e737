#pragma once
// Preparing a target before any recipe runs on it: the tools every run needs
// (the agent) are deployed on the target, or only checked for, through a
// short stage list of their own. No run is created and no target lock is
// taken; the caller holds the engine's own lock on the target.

#include <memory>
#include <utility>

#include "quarv-engine/context/context.h"
#include "quarv-engine/errors/errors.h"
#include "quarv-engine/packages/manager/manager.h"
#include "quarv-engine/target/target.h"
#include "quarv-engine/targetsession/targetsession.h"
#include "quarv-engine/tool/deployer/deployer.h"

namespace lumetra::recipe::runtime {

// "Deployed", "Deploy" (CHECK found a tool missing) or "NoAction"; any error
// of the stage list comes back with "NoAction". Mode NONE deploys like AUTO.
// Nothing is reported as progress.
std::pair<tool::deployer::ReconcileResult, Error> DeployMandatoryTools(
    const Context& ctx, const target::TargetPtr& target, tool::deployer::ToolDeploymentMode mode,
    std::shared_ptr<const packages::PackageManager> package_manager,
    std::shared_ptr<targetsession::TargetSessionProvider> sessions);

}  // namespace lumetra::recipe::runtime
