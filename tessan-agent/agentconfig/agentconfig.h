#pragma once
// Fixed locations of the agent.

#include <string>

namespace lumetra::agentconfig {

// The directory of the target lock: "/data/local/tmp" on "android", else
// "/tmp", joined with the product binary name ("/tmp/quvex").
std::string GetDefaultLockRootDirectory(const std::string& os_name);

// The operating-system name of this build: "android" or "linux".
const char* BuildOSName();

}  // namespace lumetra::agentconfig
