#pragma once
// The runs directories of legacy daemons that the engine daemon reads beside
// its own store (secondary run paths), so that the command line's run
// maintenance finds the same directories the daemon does.

#include <string>
#include <vector>

#include "quarv-engine/featureflags/featureflags.h"

namespace lumetra::grpcserver {

// The legacy daemon directory names whose runs directories are read as
// secondary run paths when enable-secondary-run-paths is on.
const std::vector<std::string>& LegacyDaemonDirNames();

// The runs directories of legacy daemons that exist, in list order (only
// when `flags` enables secondary run paths). A name whose data directory
// cannot be determined is skipped.
std::vector<std::string> SecondaryRunPaths(const featureflags::Flags& flags);

}  // namespace lumetra::grpcserver
