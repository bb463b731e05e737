#pragma once
// How the built-in stages share what they found: a supplier is a function
// that returns the current value of a field of the stage that owns it. A
// stage that has not run yet (or failed) yields the empty value.

#include <functional>
#include <memory>
#include <vector>

#include "quarv-engine/conductor/execution.h"
#include "quarv-engine/conductor/filesystem.h"
#include "quarv-engine/conductor/platform.h"
#include "quarv-engine/deploymentsupport/deploymentsupport.h"
#include "quarv-engine/targetsession/targetsession.h"

namespace lumetra::recipe::stages {

using TargetSessionSupplier = std::function<std::shared_ptr<targetsession::TargetSession>()>;
using CommandRunnerSupplier = std::function<std::shared_ptr<conductor::CommandRunner>()>;
using TargetFilesystemSupplier = std::function<std::shared_ptr<conductor::TargetFilesystem>()>;
// An empty configuration (both words empty) before the platform is known.
using PlatformConfigurationSupplier = std::function<conductor::PlatformConfiguration()>;
using TargetPlatformSupplier = std::function<std::shared_ptr<const conductor::TargetPlatform>()>;
using ToolBundlesSupplier = std::function<std::vector<deploymentsupport::ToolBundleInfo>()>;

}  // namespace lumetra::recipe::stages
