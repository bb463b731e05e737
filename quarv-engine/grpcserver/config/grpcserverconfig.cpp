#include "quarv-engine/grpcserver/config/grpcserverconfig.h"

namespace lumetra::grpcserver {

std::string FormatConfig(const GrpcServerConfig& c) {
  std::string flags;
  auto fj = c.FeatureFlags.ToJSON();
  for (auto it = fj.begin(); it != fj.end(); ++it) {
    if (!flags.empty()) flags += " ";
    flags += it.key() + ":" + it.value().dump();
  }
  auto b = [](bool v) { return v ? "true" : "false"; };
  return "{Host:" + c.Host + " Port:" + std::to_string(c.Port) + " HttpPort:" + std::to_string(c.HttpPort) +
         " HttpChunkBytes:" + std::to_string(c.HttpChunkBytes) + " ParallelJobs:" + std::to_string(c.ParallelJobs) +
         " DataDirectory:" + c.DataDirectory + " LogLevel:" + c.LogLevel + " LogPath:" + c.LogPath +
         " SrcToolsDirectory:" + c.SrcToolsDirectory + " DeploymentToolsDir:" + c.DeploymentToolsDir +
         " ADBPath:" + c.ADBPath + " FeatureFlags:{" + flags + "} ConfigDirectory:" + c.ConfigDirectory +
         " RunContext:" + (c.RunContext ? "<set>" : "<nil>") + " ConfigFile:" + c.ConfigFile +
         " TelemetryEnabled:" + b(c.TelemetryEnabled) + " TelemetryConfigured:" + b(c.TelemetryConfigured) + "}";
}

}  // namespace lumetra::grpcserver
