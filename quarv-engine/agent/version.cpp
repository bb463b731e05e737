/*
 * Returns LUMETRA_AGENT_VERSION as one string built on first use.
 */
#include "quarv-engine/agent/launch.h"

namespace lumetra::agent {

const std::string& CurrentAgentVersion() {
  static const std::string v = LUMETRA_AGENT_VERSION;
  return v;
}

}  // namespace lumetra::agent
