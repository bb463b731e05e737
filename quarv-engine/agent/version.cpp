#include "quarv-engine/agent/launch.h"
#include "tessan-version/versions/versions.h"

namespace lumetra::agent {

const std::string& CurrentAgentVersion() { return versions::EffectiveVersionString(); }

}  // namespace lumetra::agent
