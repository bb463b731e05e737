#include "quarv-engine/grpcserver/quarvserverconfig.h"

#include <sys/stat.h>
#include <sys/types.h>
#include <toml++/toml.h>
#include <yaml-cpp/yaml.h>

#include <cerrno>
#include <mutex>
#include <sstream>

#include "quarv-engine/util/ascii/ascii.h"
#include "quarv-engine/util/atomicfile.h"
#include "quarv-engine/util/filepath.h"
#include "quarv-engine/util/fileutil.h"
#include "quarv-engine/util/oserror.h"

namespace lumetra::grpcserver {

namespace {

constexpr mode_t kDirMode = 0755;
constexpr mode_t kNewFileMode = 0644;

std::string Extension(const std::string& path) {
  std::string base = util::BasePath(path);
  auto dot = base.rfind('.');
  if (dot == std::string::npos) return "";
  return util::LowerASCII(base.substr(dot + 1));
}


Error ParseFailure(const std::string& path, const std::string& reason) {
  return errors::New("While parsing config: " + reason + " (file " + path + ")");
}

Error NotEditable(const std::string& path, const std::string& why) {
  return errors::New("cannot set " + std::string(kTelemetryEnabledKey) + " in " + path + " without rewriting it (" +
                     why + "); set it there by hand");
}

// Where the value of a one-line "key: value" entry ends in `line`, from
// `from` on: after its closing quote, or before a comment or the trailing
// blanks of a plain value.
size_t ValueEnd(std::string_view line, size_t from) {
  if (from < line.size() && (line[from] == '"' || line[from] == '\'')) {
    const char q = line[from];
    for (size_t i = from + 1; i < line.size(); ++i) {
      if (q == '"' && line[i] == '\\') {
        ++i;
      } else if (line[i] == q) {
        if (q == '\'' && i + 1 < line.size() && line[i + 1] == '\'') {
          ++i;
          continue;
        }
        return i + 1;
      }
    }
    return std::string_view::npos;
  }
  size_t end = line.size();
  for (size_t i = from; i < line.size(); ++i) {
    if (line[i] == '#' && i > from && (line[i - 1] == ' ' || line[i - 1] == '\t')) {
      end = i;
      break;
    }
  }
  while (end > from && (line[end - 1] == ' ' || line[end - 1] == '\t')) --end;
  return end;
}

// The document with the key set. Only the key's own line changes (or one is
// added at the end): every other byte, the comments, quotes, anchors and
// layout of the user's file included, stays as it was. A file where that
// cannot be done (the key in a flow mapping or spread over lines) is refused
// rather than rewritten.
Result<std::string> UpdateYAML(const std::string& path, const std::string& text, bool enabled) {
  std::vector<YAML::Node> docs;
  try {
    docs = YAML::LoadAll(text);
  } catch (const YAML::Exception& e) {
    return ParseFailure(path, e.what());
  }
  if (docs.size() > 1) return NotEditable(path, "it holds more than one document");
  YAML::Node root = docs.empty() ? YAML::Node() : docs.front();
  if (root.IsDefined() && !root.IsNull() && !root.IsMap()) {
    return ParseFailure(path, "the document is not a map of keys");
  }
  const bool flow = root.IsMap() && root.Style() == YAML::EmitterStyle::Flow;
  const std::string value = enabled ? "true" : "false";
  const std::string entry = std::string(kTelemetryEnabledKey) + ": " + value;

  // The lines of the text, each without its line break.
  std::vector<std::pair<size_t, size_t>> lines;  // start, length
  for (size_t start = 0; start < text.size();) {
    size_t nl = text.find('\n', start);
    size_t stop = nl == std::string::npos ? text.size() : nl;
    size_t len = stop - start;
    if (len > 0 && text[start + len - 1] == '\r') --len;
    lines.emplace_back(start, len);
    start = nl == std::string::npos ? text.size() : nl + 1;
  }

  struct Edit {
    size_t from, to;
    std::string with;
  };
  std::vector<Edit> edits;
  size_t others = 0;
  if (root.IsMap()) {
    for (const auto& kv : root) {
      if (!(kv.first.IsScalar() && util::LowerASCII(kv.first.Scalar()) == kTelemetryEnabledKey)) {
        ++others;
        continue;
      }
      if (flow) return NotEditable(path, "the key is in a flow mapping");
      const YAML::Mark k = kv.first.Mark();
      const YAML::Mark v = kv.second.Mark();
      if (k.line < 0 || static_cast<size_t>(k.line) >= lines.size() || v.line != k.line || !kv.second.IsScalar() ||
          v.column <= k.column) {
        return NotEditable(path, "its value is not on the key's line");
      }
      const auto [start, len] = lines[static_cast<size_t>(k.line)];
      const std::string_view line(text.data() + start, len);
      const size_t vcol = static_cast<size_t>(v.column);
      if (vcol >= line.size() || line[vcol] == '&' || line[vcol] == '*' || line[vcol] == '|' || line[vcol] == '>') {
        return NotEditable(path, "its value is an anchor, an alias or a block");
      }
      const size_t vend = ValueEnd(line, vcol);
      if (vend == std::string_view::npos) return NotEditable(path, "its value is not on the key's line");
      if (edits.empty()) {
        edits.push_back({start + static_cast<size_t>(k.column), start + vend, entry});
      } else {
        // A second spelling of the key goes with its whole line.
        const size_t next = start + len < text.size() ? text.find('\n', start + len) : std::string::npos;
        edits.push_back({start, next == std::string::npos ? text.size() : next + 1, ""});
      }
    }
  }

  std::string out = text;
  if (edits.empty()) {
    if (flow) return NotEditable(path, "the document is a flow mapping");
    const std::string nl = text.find("\r\n") != std::string::npos ? "\r\n" : "\n";
    if (!out.empty() && out.back() != '\n') out += nl;
    out += entry + nl;
  } else {
    for (auto it = edits.rbegin(); it != edits.rend(); ++it) out.replace(it->from, it->to - it->from, it->with);
  }

  // The edit must read back as the same document with the key set.
  try {
    YAML::Node check = YAML::Load(out);
    if (!check.IsMap() || check.size() != others + 1 || !check[kTelemetryEnabledKey] ||
        check[kTelemetryEnabledKey].as<bool>() != enabled) {
      return NotEditable(path, "the edited file does not read back with the key set");
    }
  } catch (const YAML::Exception&) {
    return NotEditable(path, "the edited file does not read back");
  }
  return out;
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
    if (util::LowerASCII(it.key()) == kTelemetryEnabledKey)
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
    if (util::LowerASCII(std::string(k.str())) == kTelemetryEnabledKey) same.emplace_back(k.str());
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
  q.RenderDiskLimitBytes = c.RenderDiskLimitBytes;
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
  RenderDiskLimitBytes = o.RenderDiskLimitBytes;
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
  // Found once: what is read is what is replaced. The folders are made
  // first; a missing folder holds no file, so the read finds the same.
  auto file = util::UserFile::Open(path, kDirMode);
  if (!file.ok()) return file.error();
  auto current = file->Read();
  if (!current.ok()) return current.error();
  const std::string& text = current->data;

  Result<std::string> updated = (ext == "json")   ? UpdateJSON(path, text, enabled)
                                : (ext == "toml") ? UpdateTOML(path, text, enabled)
                                                  : UpdateYAML(path, text, enabled);
  if (!updated.ok()) return updated.error();

  return file->Write(*updated, kNewFileMode);
}

}  // namespace lumetra::grpcserver
