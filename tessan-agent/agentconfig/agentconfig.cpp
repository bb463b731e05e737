#include "tessan-agent/agentconfig/agentconfig.h"

#include "quarv-engine/terminology/terminology.h"

namespace lumetra::agentconfig {

std::string GetDefaultLockRootDirectory(const std::string& os_name) {
  std::string base = os_name == "android" ? "/data/local/tmp" : "/tmp";
  return base + "/" + terminology::GetProductBinaryName();
}

const char* BuildOSName() {
#if defined(__ANDROID__)
  return "android";
#else
  return "linux";
#endif
}

}  // namespace lumetra::agentconfig
