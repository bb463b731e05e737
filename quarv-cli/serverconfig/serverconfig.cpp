/*
 * Turns configuration store values into the daemon's start configuration. InitStartDefaults
 * computes the machine-dependent defaults and keeps them in a mutex-guarded global,
 * RegisterDefaults copies them into a store next to the fixed ones, and FromConfigStore later
 * reads the keys back, checks them and fills the record. That order matters: defaults registered
 * before InitStartDefaults has succeeded carry one job and empty directories. The first value that
 * cannot be used ends the reading with its error, except the telemetry preference, which is logged
 * and switched off.
 */
#include "quarv-cli/serverconfig/serverconfig.h"

#include <unistd.h>

#include <climits>
#include <mutex>

#include "quarv-cli/resolvepath/resolvepath.h"
#include "quarv-engine/logging/logger.h"
#include "quarv-engine/logging/logging.h"
#include "quarv-engine/message/message.h"
#include "quarv-engine/userdirs/userdirs.h"
#include "quarv-engine/util/filepath.h"

namespace lumetra::serverconfig {

namespace {

std::mutex g_defaults_mu;
StartDefaults g_defaults;

// sysconf gives -1 when the count is unknown. The fallback of 1 keeps the default inside the range
// that FromConfigStore accepts for `jobs`.
int64_t LogicalProcessors() {
  long n = ::sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<int64_t>(n) : 1;
}

}  // namespace

// ------------------------------------------------------------------ defaults

Result<std::string> DefaultDataDir() { return userdirs::DataDir(); }

Result<std::string> DefaultConfigDir() { return userdirs::ConfigDir(); }

// Follows the /proc link to the running executable and swaps its file name for `tools`, so
// /opt/q/quvexd gives /opt/q/tools.
Result<std::string> DefaultSrcToolsDirectory() {
  std::string buf(PATH_MAX, '\0');
  ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size() - 1);
  if (n <= 0) return errors::New("cannot find executable path");
  // readlink writes no terminator and returns the length, so the buffer is cut to that length;
  // otherwise the path would keep its padding of NUL characters.
  buf.resize(static_cast<size_t>(n));
  if (!util::IsAbsPath(buf)) {
    if (buf.rfind("./", 0) == 0) buf.erase(0, 2);
    bool ok = false;
    buf = util::AbsPath(buf, &ok);
    if (!ok) return errors::New("cannot find executable path");
  }
  return util::JoinPath({util::DirPath(buf), "tools"});
}

// Fills a local record and publishes it under the lock only after each lookup has succeeded, so a
// failure leaves the earlier defaults whole instead of half replaced.
Error InitStartDefaults() {
  StartDefaults d;
  d.jobs = LogicalProcessors();
  auto data = DefaultDataDir();
  if (!data.ok()) return data.error();
  d.data_dir = *data;
  auto config = DefaultConfigDir();
  if (!config.ok()) return config.error();
  d.config_dir = *config;
  auto tools = DefaultSrcToolsDirectory();
  if (!tools.ok()) return tools.error();
  d.source_tools_dir = *tools;
  std::lock_guard lock(g_defaults_mu);
  g_defaults = std::move(d);
  return nullptr;
}

const StartDefaults& GetStartDefaults() {
  std::lock_guard lock(g_defaults_mu);
  return g_defaults;
}

void SetStartDefaultsForTest(StartDefaults d) {
  std::lock_guard lock(g_defaults_mu);
  g_defaults = std::move(d);
}

void RegisterDefaults(configstore::Store& store) {
  RegisterFeatureDefaults(store);
  const StartDefaults& d = GetStartDefaults();
  store.SetDefault(kJobs, d.jobs);
  store.SetDefault(kServerHostname, kDefaultHost);
  // For both ports 0 is a legal setting that FromConfigStore passes on without the range check.
  store.SetDefault(kServerPort, 0);
  store.SetDefault(kHTTPPort, 0);
  store.SetDefault(kHTTPChunkBytes, kDefaultHTTPChunkBytes);
  store.SetDefault(kLogLevel, "info");
  store.SetDefault(kLogFile, "stdout");
  store.SetDefault(kDataDir, d.data_dir);
  store.SetDefault(kSourceToolsDir, d.source_tools_dir);
  store.SetDefault(kDeploymentToolsDir, "");
  store.SetDefault(kDaemonAutostart, true);
  store.SetDefault(kADBPath, "adb");
  store.SetDefault(kTelemetryEnabled, true);
  store.SetDefault(kTelemetryEndpoint, "");
  store.SetDefault(kTelemetryInstrumentationKey, "");
}

// ------------------------------------------------------------------ features

std::vector<FeatureDefinition> FeatureDefinitions(featureflags::Flags& flags) {
  // The rows point into the caller's `flags`, through each field's member pointer, so they must
  // not be used after that record is gone.
  std::vector<FeatureDefinition> defs;
  for (const auto& info : featureflags::Fields()) {
    defs.push_back(DefineFeature(std::string(info.key), std::any(info.default_value), &(flags.*(info.field))));
  }
  return defs;
}

void RegisterFeatureDefaults(configstore::Store& store) {
  // The rows need some record to point at, but just their key and default are used here; `load` is
  // not called and `scratch` is thrown away.
  featureflags::Flags scratch;
  for (const auto& def : FeatureDefinitions(scratch)) {
    // The pointer form of any_cast yields null on a type mismatch instead of throwing, so the
    // chain picks the SetDefault call for the type held. A default of another type is not
    // registered.
    if (const bool* b = std::any_cast<bool>(&def.default_value))
      store.SetDefault(def.key, *b);
    else if (const std::string* s = std::any_cast<std::string>(&def.default_value))
      store.SetDefault(def.key, *s);
    else if (const int64_t* i = std::any_cast<int64_t>(&def.default_value))
      store.SetDefault(def.key, *i);
  }
}

// Runs each row's `load` against a zeroed record. A value that does not convert is skipped
// silently and its switch stays zeroed, not at its default, which is why FromConfigStore tests the
// switches first.
featureflags::Flags LoadFeatureFlags(const configstore::Store& store) {
  featureflags::Flags flags{};
  for (const auto& def : FeatureDefinitions(flags)) def.load(store);
  return flags;
}

// ------------------------------------------------------------------ ports

Error ValidatePort(const std::string& name, int64_t port) {
  if (port >= 1 && port <= 65535) return nullptr;
  return message::WithMetadata(message::New("cli.cmd.validation.INVALID_PORT_RANGE"),
                               {{"name", name}, {"min", "1"}, {"max", "65535"}, {"provided", std::to_string(port)}});
}

Result<std::string> GetLogPath(const configstore::Store& store) {
  auto v = store.GetString(kLogFile);
  if (!v.ok()) return v.error();
  // The word has to be caught before path resolution, which would turn it into a file named stdout
  // in the working directory.
  if (*v == "stdout") return *v;
  return resolvepath::ResolvePath(*v);
}

// ------------------------------------------------------------------ start configuration

Result<grpcserver::GrpcServerConfig> FromConfigStore(const configstore::Store& store) {
  grpcserver::GrpcServerConfig c;
  auto port = store.GetInt(kServerPort);
  if (!port.ok()) return port.error();
  if (*port != 0) {
    if (auto err = ValidatePort("server", *port)) return err;
  }
  auto http_port = store.GetInt(kHTTPPort);
  if (!http_port.ok()) return http_port.error();
  if (*http_port != 0) {
    if (auto err = ValidatePort("http", *http_port)) return err;
  }
  c.Port = *port;
  c.HttpPort = *http_port;

  // Copies one text value into `out`, or returns the store's error and leaves `out` as it was.
  auto text = [&](const char* key, std::string& out) -> Error {
    auto v = store.GetString(key);
    if (!v.ok()) return v.error();
    out = *v;
    return nullptr;
  };
  std::string data_dir;
  if (auto err = text(kDataDir, data_dir)) return err;
  // The data directory and the log file are resolved against the working directory. The tool
  // directories and the adb path are taken as written, since resolving the default "adb" would
  // turn a bare command name into a file path.
  c.DataDirectory = resolvepath::ResolvePath(data_dir);
  if (auto err = text(kServerHostname, c.Host)) return err;
  auto chunk = store.GetInt(kHTTPChunkBytes);
  if (!chunk.ok()) return chunk.error();
  c.HttpChunkBytes = *chunk;
  auto jobs = store.GetInt(kJobs);
  if (!jobs.ok()) return jobs.error();
  if (*jobs < 1) {
    // A count of parallel jobs below one cannot be honoured (and a negative
    // one would wrap around as an unsigned count).
    return errors::New("invalid value \"" + std::to_string(*jobs) + "\" for the configuration key \"jobs\" (from " +
                       store.DescribeSource(kJobs) + "): must be a positive integer");
  }
  c.ParallelJobs = static_cast<uint64_t>(*jobs);
  auto log_path = GetLogPath(store);
  if (!log_path.ok()) return log_path.error();
  c.LogPath = *log_path;
  if (auto err = text(kLogLevel, c.LogLevel)) return err;
  if (auto err = text(kSourceToolsDir, c.SrcToolsDirectory)) return err;
  if (auto err = text(kDeploymentToolsDir, c.DeploymentToolsDir)) return err;
  if (auto err = text(kADBPath, c.ADBPath)) return err;
  // Makes an unreadable switch an error before LoadFeatureFlags would skip it:
  // `enable-jfr-capture: perhaps` stops here.
  for (const auto& info : featureflags::Fields()) {
    if (auto v = store.GetBool(std::string(info.key)); !v.ok()) return v.error();
  }
  c.FeatureFlags = LoadFeatureFlags(store);
  // Comes from the start defaults, not from a key in the store, so a configuration file cannot
  // change it.
  c.ConfigDirectory = GetStartDefaults().config_dir;
  c.ConfigFile = store.ConfigFileUsed();
  // An unreadable preference stops nothing, least of all the `config set`
  // that repairs it: telemetry stays off and counts as not chosen until a
  // readable value is saved.
  if (auto telemetry = store.GetBool(kTelemetryEnabled); telemetry.ok()) {
    c.TelemetryEnabled = *telemetry;
    // Configured means that the file holds the key. A value from the environment or the default
    // sets the preference but does not count as the user's choice.
    c.TelemetryConfigured = store.InConfig(kTelemetryEnabled);
  } else {
    c.TelemetryEnabled = false;
    c.TelemetryConfigured = false;
    logging::ProcessLogger()->WithError(telemetry.error()).Warn(
        "Telemetry stays off: its preference cannot be read; \"config set --telemetry=true\" or "
        "\"--telemetry=false\" saves a new one");
  }
  if (auto err = text(kTelemetryEndpoint, c.TelemetryEndpoint)) return err;
  // Reads a byte limit and refuses negatives before the unsigned cast, where -1 would become
  // 18446744073709551615. These keys have no registered default; left unset they read as 0, which
  // is accepted.
  auto bytes = [&](const char* key, uint64_t& out) -> Error {
    auto v = store.GetInt(key);
    if (!v.ok()) return v.error();
    if (*v < 0) {
      return errors::New("invalid value \"" + std::to_string(*v) + "\" for the configuration key \"" + key +
                         "\" (from " + store.DescribeSource(key) + "): must be 0 or a positive number of bytes");
    }
    out = static_cast<uint64_t>(*v);
    return nullptr;
  };
  if (auto err = bytes(kRunImportMaxBytes, c.RunImportMaxBytes)) return err;
  if (auto err = bytes(kRenderMemoryLimitBytes, c.RenderMemoryLimitBytes)) return err;
  if (auto err = bytes(kRenderTempLimitBytes, c.RenderTempLimitBytes)) return err;
  if (auto err = bytes(kRenderDiskLimitBytes, c.RenderDiskLimitBytes)) return err;
  if (auto err = text(kTelemetryInstrumentationKey, c.TelemetryInstrumentationKey)) return err;
  return c;
}

Result<grpcserver::GrpcServerConfig> FromConfigStore() { return FromConfigStore(configstore::Global()); }

Result<grpcserver::GrpcServerConfig> FromConfigStoreForBackground(const configstore::Store& store) {
  auto c = FromConfigStore(store);
  if (!c.ok()) return c;
  // Just the literal "stdout" is replaced; a configured log file is kept. Failing to name a new
  // file is not an error here.
  if (c->LogPath == "stdout") {
    if (auto path = logging::GetNewLogFilePath(); path.ok()) c->LogPath = *path;
  }
  return c;
}

Result<grpcserver::GrpcServerConfig> FromConfigStoreForBackground() {
  return FromConfigStoreForBackground(configstore::Global());
}

}  // namespace lumetra::serverconfig
