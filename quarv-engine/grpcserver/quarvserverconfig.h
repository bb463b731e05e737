#pragma once
// The engine's own configuration record, made once at daemon start from the
// start configuration and shared by the service handlers. Everything but the
// telemetry preference is written before serving starts and only read
// afterwards; the preference is cached here under its own read-write lock and
// saved to the configuration file when a client changes it.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <shared_mutex>
#include <string>
#include <utility>

#include "quarv-engine/errors/errors.h"
#include "quarv-engine/featureflags/featureflags.h"
#include "quarv-engine/grpcserver/config/grpcserverconfig.h"

namespace lumetra::grpcserver {

// The configuration key of the telemetry preference.
inline constexpr const char* kTelemetryEnabledKey = "telemetry-enabled";

class QuarvServerConfig {
 public:
  QuarvServerConfig() = default;
  // The record of a start configuration; `config_directory` is the resolved
  // configuration directory.
  static QuarvServerConfig FromStartConfig(const GrpcServerConfig& c, const std::string& config_directory);

  QuarvServerConfig(const QuarvServerConfig& o);
  QuarvServerConfig& operator=(const QuarvServerConfig& o);

  uint64_t ParallelJobs = 0;
  std::string DataDirectory;
  featureflags::Flags FeatureFlags;
  std::string ServerHostname;
  int64_t ServerGRPCPort = 0;
  int64_t ServerHTTPPort = 0;
  int64_t ServerHTTPChunkBytes = 0;
  std::string LogLevel;
  std::string LogFile;
  std::string SourceToolsDir;
  std::string ConfigDirectory;
  std::string ADBPath;
  std::string ConfigFile;
  // The largest extracted size of an imported run archive (0: the run
  // store's default); not part of the JSON form.
  uint64_t RunImportMaxBytes = 0;
  // The memory and temporary disk bounds of each render session instance
  // (0: the defaults); not part of the JSON form.
  uint64_t RenderMemoryLimitBytes = 0;
  uint64_t RenderTempLimitBytes = 0;
  // What all render instances' files may take on the state disk together;
  // 0 is half of its free space when the first instance opens.
  uint64_t RenderDiskLimitBytes = 0;

  // (enabled, configured), read under the read lock.
  std::pair<bool, bool> GetTelemetryPreference() const;
  // Saves `enabled` to ConfigFile and then caches it with configured = true,
  // all under the write lock; on failure the cached flags stay as they were.
  Error SetTelemetryPreference(bool enabled);
  // Sets the cached flags without saving (start-up).
  void InitTelemetryPreference(bool enabled, bool configured);

  // The JSON form: "jobs", "data-dir", "server-hostname", "server-port",
  // "http-port", "http-chunk-bytes", "log-level", "log-file",
  // "source-tools-dir", "config-dir", "adb-path" (feature flags, the
  // configuration file and the telemetry flags have no key).
  nlohmann::ordered_json ToJSON() const;

 private:
  mutable std::shared_mutex telemetry_mu_;
  bool telemetry_enabled_ = false;
  bool telemetry_configured_ = false;
};

// Writes "telemetry-enabled: <enabled>" into the configuration file at `path`
// and keeps every other key it holds: reads the file (a missing file counts as
// empty; one that cannot be read or parsed is an error and is left alone),
// creates its folder (0755) and replaces the file atomically. The format
// follows the extension: .yml/.yaml (YAML), .json, .toml.
Error SaveTelemetryPreference(const std::string& path, bool enabled);

}  // namespace lumetra::grpcserver
