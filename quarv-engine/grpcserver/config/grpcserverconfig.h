#pragma once
// The daemon's start configuration: built from the command line's
// configuration, handed to the daemon client and the server runners (which
// turn it into daemon flags), and read by the server start-up.

#include <cstdint>
#include <functional>
#include <string>

#include "quarv-engine/context/context.h"
#include "quarv-engine/featureflags/featureflags.h"

namespace lumetra::grpcserver {

struct GrpcServerConfig {
  std::string Host;
  int64_t Port = 0;      // 0: choose one
  int64_t HttpPort = 0;  // 0: no HTTP query endpoint
  int64_t HttpChunkBytes = 0;
  uint64_t ParallelJobs = 0;
  std::string DataDirectory;
  std::string LogLevel;
  std::string LogPath;  // "stdout" or an absolute file path
  std::string SrcToolsDirectory;
  std::string DeploymentToolsDir;  // empty: the deployer chooses
  std::string ADBPath;
  featureflags::Flags FeatureFlags;
  std::string ConfigDirectory;
  // When set, gives the base context of the daemon's server.
  std::function<Context()> RunContext;
  // Called once the daemon serves and its PID file is written; unset for
  // nothing.
  std::function<void()> OnServing;
  std::string ConfigFile;  // where the telemetry preference is saved; may be empty
  bool TelemetryEnabled = false;
  bool TelemetryConfigured = false;  // the configuration file states the preference
  // Where product events go; nothing is sent while either is empty. Not
  // part of the start-up log line.
  std::string TelemetryEndpoint;
  std::string TelemetryInstrumentationKey;
  // The largest extracted size of an imported run archive in bytes; 0 for
  // the run store's default. Not part of the start-up log line.
  uint64_t RunImportMaxBytes = 0;
  // The memory and temporary disk bounds of each render session instance
  // in bytes; 0 for the defaults. Not part of the start-up log line.
  uint64_t RenderMemoryLimitBytes = 0;
  uint64_t RenderTempLimitBytes = 0;
  // What all render instances' files may take on the state disk together;
  // 0 is half of its free space when the first instance opens.
  uint64_t RenderDiskLimitBytes = 0;
};

// Every field with its name ("{Host:127.0.0.1 Port:50051 ...}"), for the
// start-up log.
std::string FormatConfig(const GrpcServerConfig& c);

}  // namespace lumetra::grpcserver
