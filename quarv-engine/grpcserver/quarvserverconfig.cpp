#include "quarv-engine/grpcserver/quarvserverconfig.h"

#include <sys/stat.h>
#include <sys/types.h>
#include <toml++/toml.h>
#include <yaml-cpp/yaml.h>

#include <cerrno>
#include <fstream>
#include <mutex>
#include <sstream>

#include "quarv-engine/util/atomicfile.h"
#include "quarv-engine/util/filepath.h"
#include "quarv-engine/util/fileutil.h"
#include "quarv-engine/util/oserror.h"

namespace lumetra::grpcserver {

namespace {

constexpr mode_t kDirMode = 0755;
constexpr mode_t kNewFileMode = 0644;

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string Extension(const std::string& path) {
  std::string base = util::BasePath(path);
  auto dot = base.rfind('.');
  if (dot == std::string::npos) return "";
  return Lower(base.substr(dot + 1));
}


// The file's bytes; nullopt when it does not exist.
Result<std::optional<std::string>> ReadIfExists(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return util::NewSysError("stat", path, errno);
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) return util::NewSysError("open", path, errno ? errno : EACCES);
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return util::NewSysError("read", path, EIO);
  return std::optional<std::string>(ss.str());
}

Error ParseFailure(const std::string& path, const std::string& reason) {
  return errors::New("While parsing config: " + reason + " (file " + path + ")");
}

// The document with the key set, in the file's own format.
Result<std::string> UpdateYAML(const std::string& path, const std::string& text, bool enabled) {
  YAML::Node root;
  try {
    root = YAML::Load(text);
  } catch (const YAML::Exception& e) {
    return ParseFailure(path, e.what());
  }
  if (root.IsNull() || !root.IsDefined()) root = YAML::Node(YAML::NodeType::Map);
  if (!root.IsMap()) return ParseFailure(path, "the document is not a map of keys");
  std::vector<YAML::Node> same;
  for (const auto& kv : root) {
    if (kv.first.IsScalar() && Lower(kv.first.Scalar()) == kTelemetryEnabledKey) same.push_back(kv.first);
  }
  for (const auto& key : same) root.remove(key);
  root[kTelemetryEnabledKey] = enabled;
  YAML::Emitter out;
  out << root;
  if (!out.good()) return errors::New("failed to write config: " + out.GetLastError());
  return std::string(out.c_str()) + "\n";
}

Result<std::string> UpdateJSON(const std::string& path, const std::string& text, bool enabled) {
  nlohmann::ordered_json root = nlohmann::ordered_json::object();
  bool blank = text.find_first_not_of(" \t\r\n") == std::string::npos;
  if (!blank) {
    try {
      root = nlohmann::ordered_json::parse(text);
    } catch (const nlohmann::json::exception& e) {
      return ParseFailure(path, e.what());
    }
  }
  if (root.is_null()) root = nlohmann::ordered_json::object();
  if (!root.is_object()) return ParseFailure(path, "the document is not an object");
  for (auto it = root.begin(); it != root.end();) {
    if (Lower(it.key()) == kTelemetryEnabledKey)
      it = root.erase(it);
    else
      ++it;
  }
  root[kTelemetryEnabledKey] = enabled;
  return root.dump(2) + "\n";
}

Result<std::string> UpdateTOML(const std::string& path, const std::string& text, bool enabled) {
  toml::table root;
  try {
    root = toml::parse(text, path);
  } catch (const toml::parse_error& e) {
    return ParseFailure(path, std::string(e.description()));
  }
  std::vector<std::string> same;
  for (const auto& [k, v] : root) {
    if (Lower(std::string(k.str())) == kTelemetryEnabledKey) same.emplace_back(k.str());
  }
  for (const auto& k : same) root.erase(k);
  root.insert_or_assign(kTelemetryEnabledKey, enabled);
  std::ostringstream out;
  out << root << "\n";
  return out.str();
}

}  // namespace

QuarvServerConfig QuarvServerConfig::FromStartConfig(const GrpcServerConfig& c, const std::string& config_directory) {
  QuarvServerConfig q;
  q.ParallelJobs = c.ParallelJobs;
  q.DataDirectory = c.DataDirectory;
  q.FeatureFlags = c.FeatureFlags;
  q.ServerHostname = c.Host;
  q.ServerGRPCPort = c.Port;
  q.ServerHTTPPort = c.HttpPort;
  q.ServerHTTPChunkBytes = c.HttpChunkBytes;
  q.LogLevel = c.LogLevel;
  q.LogFile = c.LogPath;
  q.SourceToolsDir = c.SrcToolsDirectory;
  q.ConfigDirectory = config_directory;
  q.ADBPath = c.ADBPath;
  q.ConfigFile = c.ConfigFile;
  q.RunImportMaxBytes = c.RunImportMaxBytes;
  q.RenderMemoryLimitBytes = c.RenderMemoryLimitBytes;
  q.RenderTempLimitBytes = c.RenderTempLimitBytes;
  q.InitTelemetryPreference(c.TelemetryEnabled, c.TelemetryConfigured);
  return q;
}

QuarvServerConfig::QuarvServerConfig(const QuarvServerConfig& o) { *this = o; }

QuarvServerConfig& QuarvServerConfig::operator=(const QuarvServerConfig& o) {
  if (this == &o) return *this;
  ParallelJobs = o.ParallelJobs;
  DataDirectory = o.DataDirectory;
  FeatureFlags = o.FeatureFlags;
  ServerHostname = o.ServerHostname;
  ServerGRPCPort = o.ServerGRPCPort;
  ServerHTTPPort = o.ServerHTTPPort;
  ServerHTTPChunkBytes = o.ServerHTTPChunkBytes;
  LogLevel = o.LogLevel;
  LogFile = o.LogFile;
  SourceToolsDir = o.SourceToolsDir;
  ConfigDirectory = o.ConfigDirectory;
  ADBPath = o.ADBPath;
  ConfigFile = o.ConfigFile;
  RunImportMaxBytes = o.RunImportMaxBytes;
  RenderMemoryLimitBytes = o.RenderMemoryLimitBytes;
  RenderTempLimitBytes = o.RenderTempLimitBytes;
  auto [enabled, configured] = o.GetTelemetryPreference();
  InitTelemetryPreference(enabled, configured);
  return *this;
}

std::pair<bool, bool> QuarvServerConfig::GetTelemetryPreference() const {
  std::shared_lock lock(telemetry_mu_);
  return {telemetry_enabled_, telemetry_configured_};
}

Error QuarvServerConfig::SetTelemetryPreference(bool enabled) {
  std::unique_lock lock(telemetry_mu_);
  if (Error err = SaveTelemetryPreference(ConfigFile, enabled)) return err;
  telemetry_enabled_ = enabled;
  telemetry_configured_ = true;
  return nullptr;
}

void QuarvServerConfig::InitTelemetryPreference(bool enabled, bool configured) {
  std::unique_lock lock(telemetry_mu_);
  telemetry_enabled_ = enabled;
  telemetry_configured_ = configured;
}

nlohmann::ordered_json QuarvServerConfig::ToJSON() const {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["jobs"] = ParallelJobs;
  j["data-dir"] = DataDirectory;
  j["server-hostname"] = ServerHostname;
  j["server-port"] = ServerGRPCPort;
  j["http-port"] = ServerHTTPPort;
  j["http-chunk-bytes"] = ServerHTTPChunkBytes;
  j["log-level"] = LogLevel;
  j["log-file"] = LogFile;
  j["source-tools-dir"] = SourceToolsDir;
  j["config-dir"] = ConfigDirectory;
  j["adb-path"] = ADBPath;
  return j;
}

Error SaveTelemetryPreference(const std::string& path, bool enabled) {
  if (path.empty()) return errors::New("no configuration file is in use to save the telemetry preference in");
  const std::string ext = Extension(path);
  if (ext != "yml" && ext != "yaml" && ext != "json" && ext != "toml") {
    return errors::New("Unsupported Config Type \"" + ext + "\"");
  }
  auto current = ReadIfExists(path);
  if (!current.ok()) return current.error();
  const std::string text = current->value_or("");

  Result<std::string> updated = (ext == "json")   ? UpdateJSON(path, text, enabled)
                                : (ext == "toml") ? UpdateTOML(path, text, enabled)
                                                  : UpdateYAML(path, text, enabled);
  if (!updated.ok()) return updated.error();

  if (Error err = util::MkdirAll(util::DirPath(path), kDirMode)) return err;
  mode_t mode = kNewFileMode;
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) mode = st.st_mode & 07777;
  return util::WriteFileAtomic(path, *updated, mode);
}

}  // namespace lumetra::grpcserver
