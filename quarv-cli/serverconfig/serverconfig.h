#pragma once
// The command line's configuration keys and their defaults, the feature
// switches read from them, port validation, and the daemon's start
// configuration built from them.

#include <any>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "quarv-cli/configstore/configstore.h"
#include "quarv-engine/errors/errors.h"
#include "quarv-engine/featureflags/featureflags.h"
#include "quarv-engine/grpcserver/config/grpcserverconfig.h"

namespace lumetra::serverconfig {

// ---- configuration keys ----
inline constexpr const char* kJobs = "jobs";
inline constexpr const char* kServerHostname = "server-hostname";
inline constexpr const char* kServerPort = "server-port";
inline constexpr const char* kHTTPPort = "http-port";
inline constexpr const char* kHTTPChunkBytes = "http-chunk-bytes";
inline constexpr const char* kLogLevel = "log-level";
inline constexpr const char* kLogFile = "log-file";
inline constexpr const char* kDataDir = "data-dir";
inline constexpr const char* kSourceToolsDir = "source-tools-dir";
inline constexpr const char* kDeploymentToolsDir = "deployment-tools-dir";
inline constexpr const char* kDaemonAutostart = "daemon-autostart";
inline constexpr const char* kADBPath = "adb-path";
inline constexpr const char* kTelemetryEnabled = "telemetry-enabled";
// The product event ingestion endpoint (https) and its instrumentation key;
// both empty by default, which sends nothing.
inline constexpr const char* kTelemetryEndpoint = "telemetry-endpoint";
inline constexpr const char* kTelemetryInstrumentationKey = "telemetry-instrumentation-key";
inline constexpr const char* kJSON = "json";
// The largest extracted size of an imported run archive, in bytes; read by
// the daemon from its configuration file. 0 (the default) means the larger
// of 64 GiB and 100 times the archive's size.
inline constexpr const char* kRunImportMaxBytes = "run-import-max-bytes";
// The memory and the temporary disk space that the render sessions of one
// set of runs (one DuckDB instance) may use, in bytes; read by the daemon.
// 0 (the default) means half of the machine's memory, and a quarter of the
// free space of the file system where the instance spills.
inline constexpr const char* kRenderMemoryLimitBytes = "render-memory-limit-bytes";
inline constexpr const char* kRenderTempLimitBytes = "render-temp-limit-bytes";
inline constexpr const char* kRenderDiskLimitBytes = "render-disk-limit-bytes";

inline constexpr const char* kDefaultHost = "127.0.0.1";
inline constexpr int64_t kDefaultHTTPChunkBytes = 1048576;

// ---- program-start defaults ----

// The defaults that depend on the machine, computed once at program start.
struct StartDefaults {
  int64_t jobs = 1;              // logical processors
  std::string data_dir;          // user data directory
  std::string config_dir;        // user configuration directory
  std::string source_tools_dir;  // <directory of the executable>/tools
};

// Computes the defaults; fails when the data or configuration directory or
// the executable's path cannot be found. Call once before building commands.
Error InitStartDefaults();
// The computed defaults (zero values before InitStartDefaults succeeded).
const StartDefaults& GetStartDefaults();
// Replaces the defaults (tests).
void SetStartDefaultsForTest(StartDefaults d);

// Each computes its default afresh.
Result<std::string> DefaultDataDir();
Result<std::string> DefaultConfigDir();
Result<std::string> DefaultSrcToolsDirectory();

// Registers the defaults of every key that has one (not `json`), in the
// order of the key table, with the feature switches first.
void RegisterDefaults(configstore::Store& store);

// ---- feature switches ----

struct FeatureDefinition {
  std::string key;
  std::any default_value;
  void* field = nullptr;  // the filled field of the record
  std::function<void(const configstore::Store&)> load;
};

// A row whose load reads `key` with the getter that matches T (bool, text
// or integer) into *field; values that do not convert leave the field as
// it is. For any other T, load does nothing.
template <typename T>
FeatureDefinition DefineFeature(std::string key, std::any default_value, T* field) {
  FeatureDefinition d;
  d.key = key;
  d.default_value = std::move(default_value);
  d.field = field;
  d.load = [key, field](const configstore::Store& store) {
    if constexpr (std::is_same_v<T, bool>) {
      if (auto v = store.GetBool(key); v.ok()) *field = *v;
    } else if constexpr (std::is_same_v<T, std::string>) {
      if (auto v = store.GetString(key); v.ok()) *field = *v;
    } else if constexpr (std::is_integral_v<T>) {
      if (auto v = store.GetInt(key); v.ok()) *field = static_cast<T>(*v);
    }
  };
  return d;
}

// The twelve rows over `flags`, in the fixed order.
std::vector<FeatureDefinition> FeatureDefinitions(featureflags::Flags& flags);
void RegisterFeatureDefaults(configstore::Store& store);
featureflags::Flags LoadFeatureFlags(const configstore::Store& store);

// ---- ports and the start configuration ----

// nullptr for 1..65535; otherwise cli.cmd.validation.INVALID_PORT_RANGE with
// name, min "1", max "65535" and provided. Callers skip the test for 0.
Error ValidatePort(const std::string& name, int64_t port);

// The `log-file` value: "stdout" as it is, anything else made absolute.
Result<std::string> GetLogPath(const configstore::Store& store);

Result<grpcserver::GrpcServerConfig> FromConfigStore(const configstore::Store& store);
Result<grpcserver::GrpcServerConfig> FromConfigStore();
// FromConfigStore, with a "stdout" log path replaced by a new log file in
// the state directory (left as "stdout" when none can be named).
Result<grpcserver::GrpcServerConfig> FromConfigStoreForBackground(const configstore::Store& store);
Result<grpcserver::GrpcServerConfig> FromConfigStoreForBackground();

}  // namespace lumetra::serverconfig
