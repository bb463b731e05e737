#include "quarv-engine/grpcserver/config/runpaths.h"

#include <filesystem>
#include <system_error>

#include "quarv-engine/userdirs/userdirs.h"

namespace lumetra::grpcserver {

namespace fs = std::filesystem;

const std::vector<std::string>& LegacyDaemonDirNames() {
  static const std::vector<std::string> names = {"tessand"};
  return names;
}

std::vector<std::string> SecondaryRunPaths(const featureflags::Flags& flags) {
  std::vector<std::string> out;
  if (!flags.SecondaryRunPaths) return out;
  for (const auto& name : LegacyDaemonDirNames()) {
    auto dir = userdirs::DefaultDataDir(name);
    // Without a data directory there is nothing to look at: a relative
    // "runs" of the working directory would be some other folder.
    if (!dir.ok()) continue;
    const std::string candidate = (fs::path(*dir) / "runs").string();
    std::error_code ec;
    if (fs::exists(candidate, ec) && !ec) out.push_back(candidate);
  }
  return out;
}

}  // namespace lumetra::grpcserver
