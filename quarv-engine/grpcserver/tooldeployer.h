#pragma once
// The tool deployer of TargetPrepare: the mandatory tools of the core package
// (and of extension packages) deployed to a target, or only checked for.

#include <memory>

#include "quarv-engine/grpcserver/quarvserver.h"
#include "quarv-engine/packages/manager/manager.h"

namespace lumetra::grpcserver {

std::shared_ptr<MandatoryToolDeployer> NewPackagedToolDeployer(
    std::shared_ptr<const packages::PackageManager> packages,
    std::shared_ptr<targetsession::TargetSessionProvider> sessions);

}  // namespace lumetra::grpcserver
