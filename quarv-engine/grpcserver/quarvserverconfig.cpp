#include "quarv-engine/grpcserver/quarvserverconfig.h"

#include <sys/stat.h>
#include <sys/types.h>
#include <toml++/toml.h>
#include <yaml-cpp/yaml.h>

#include <cctype>
#include <cerrno>
#include <map>
#include <mutex>
#include <sstream>

#include "quarv-engine/util/ascii/ascii.h"
#include "quarv-engine/util/atomicfile.h"
#include "quarv-engine/util/filepath.h"
#include "quarv-engine/util/fileutil.h"
#include "quarv-engine/util/jsonfile.h"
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
Result<std::string> UpdateYAMLDocument(const std::string& path, const std::string& text, bool enabled) {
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

  // The other members as they read, to be read back alike.
  std::map<std::string, std::string> kept;
  if (root.IsMap()) {
    for (const auto& kv : root) {
      if (kv.first.IsScalar() && util::LowerASCII(kv.first.Scalar()) == kTelemetryEnabledKey) continue;
      kept[YAML::Dump(kv.first)] = YAML::Dump(kv.second) + "\n" + kv.second.Tag();
    }
  }
  // The edit must read back as the same document with the key set.
  auto reads_back = [&](const std::string& out) -> Error {
    try {
      YAML::Node check = YAML::Load(out);
      if (!check.IsMap() || check.size() != others + 1 || !check[kTelemetryEnabledKey] ||
          check[kTelemetryEnabledKey].as<bool>() != enabled) {
        return NotEditable(path, "the edited file does not read back with the key set");
      }
      for (const auto& kv : check) {
        if (kv.first.IsScalar() && kv.first.Scalar() == kTelemetryEnabledKey) continue;
        auto was = kept.find(YAML::Dump(kv.first));
        if (was == kept.end() || was->second != YAML::Dump(kv.second) + "\n" + kv.second.Tag()) {
          return NotEditable(path, "the edited file does not read back with its other values unchanged");
        }
      }
    } catch (const YAML::Exception&) {
      return NotEditable(path, "the edited file does not read back");
    }
    return nullptr;
  };

  std::string out = text;
  if (edits.empty()) {
    if (flow) return NotEditable(path, "the document is a flow mapping");
    const std::string nl = text.find("\r\n") != std::string::npos ? "\r\n" : "\n";
    if (!out.empty() && out.back() != '\n') out += nl;
    out += entry + nl;
    if (reads_back(out) && root.IsMap() && root.size() > 0) {
      // The line break added at the end belongs to the value there (a block
      // scalar the file ends in without one): the key goes before the first
      // member instead, and the file's last byte stays its last.
      const YAML::Mark first = root.begin()->first.Mark();
      if (first.line >= 0 && static_cast<size_t>(first.line) < lines.size()) {
        out = text;
        out.insert(lines[static_cast<size_t>(first.line)].first, entry + nl);
      }
    }
  } else {
    for (auto it = edits.rbegin(); it != edits.rend(); ++it) out.replace(it->from, it->to - it->from, it->with);
  }
  if (auto err = reads_back(out)) return err;
  return out;
}

// UpdateYAMLDocument on the text after its byte order mark, which the
// edited file keeps.
Result<std::string> UpdateYAML(const std::string& path, const std::string& text, bool enabled) {
  constexpr std::string_view kBOM = "\xEF\xBB\xBF";
  if (text.rfind(kBOM, 0) != 0) return UpdateYAMLDocument(path, text, enabled);
  auto out = UpdateYAMLDocument(path, text.substr(kBOM.size()), enabled);
  if (!out.ok()) return out.error();
  return std::string(kBOM) + *out;
}

// The end of the JSON string that starts at `at` (its opening quote), just
// after its closing quote; npos when it does not end.
size_t JSONStringEnd(const std::string& t, size_t at) {
  for (size_t i = at + 1; i < t.size(); ++i) {
    if (t[i] == '\\') {
      ++i;
    } else if (t[i] == '"') {
      return i + 1;
    }
  }
  return std::string::npos;
}

// The end of the JSON value that starts at `at`: after the bracket that
// closes it, or where a scalar ends.
size_t JSONValueEnd(const std::string& t, size_t at) {
  if (at >= t.size()) return std::string::npos;
  if (t[at] == '"') return JSONStringEnd(t, at);
  if (t[at] == '{' || t[at] == '[') {
    int depth = 0;
    for (size_t i = at; i < t.size(); ++i) {
      if (t[i] == '"') {
        i = JSONStringEnd(t, i);
        if (i == std::string::npos) return i;
        --i;
      } else if (t[i] == '{' || t[i] == '[') {
        ++depth;
      } else if ((t[i] == '}' || t[i] == ']') && --depth == 0) {
        return i + 1;
      }
    }
    return std::string::npos;
  }
  size_t i = at;
  while (i < t.size() && t[i] != ',' && t[i] != '}' && t[i] != ']' && !std::isspace(static_cast<unsigned char>(t[i]))) {
    ++i;
  }
  return i;
}

size_t SkipJSONSpace(const std::string& t, size_t i) {
  while (i < t.size() && std::isspace(static_cast<unsigned char>(t[i]))) ++i;
  return i;
}

// The document with the key set, every other byte as it was: the key's
// value is replaced where it is, or the key is added after the last member
// (on its line for an object on one line, on a line of its own indented as
// that member otherwise). A file where that cannot be done is refused.
Result<std::string> UpdateJSON(const std::string& path, const std::string& text, bool enabled) {
  const std::string value = enabled ? "true" : "false";
  const std::string key = "\"" + std::string(kTelemetryEnabledKey) + "\"";
  nlohmann::ordered_json before = nlohmann::ordered_json::object();
  const bool blank = text.find_first_not_of(" \t\r\n") == std::string::npos;
  if (!blank) {
    auto parsed = util::ParseJSON(text);
    if (!parsed.ok()) return ParseFailure(path, errors::TextOf(parsed.error()));
    before = std::move(parsed).value();
  }
  bool empty = blank;
  if (before.is_null()) {
    before = nlohmann::ordered_json::object();
    empty = true;
  }
  if (!before.is_object()) return ParseFailure(path, "the document is not an object");
  const std::string nl = text.find("\r\n") != std::string::npos ? "\r\n" : "\n";
  std::string out;
  if (empty) {
    out = "{" + key + ": " + value + "}" + nl;
  } else {
    // The top-level members: where each key starts and its value ends.
    const size_t open = SkipJSONSpace(text, 0);
    if (open >= text.size() || text[open] != '{') return NotEditable(path, "the document does not start with {");
    struct Found {
      size_t key_start, value_start, value_end;
      std::string name;
    };
    std::vector<Found> members;
    size_t i = SkipJSONSpace(text, open + 1);
    size_t close = std::string::npos;
    while (i < text.size()) {
      if (text[i] == '}') {
        close = i;
        break;
      }
      if (text[i] == ',') {
        i = SkipJSONSpace(text, i + 1);
        continue;
      }
      if (text[i] != '"') return NotEditable(path, "a member of the document does not read");
      const size_t kend = JSONStringEnd(text, i);
      if (kend == std::string::npos) return NotEditable(path, "a member of the document does not read");
      auto name_value = util::ParseJSON(std::string_view(text).substr(i, kend - i));
      if (!name_value.ok() || !name_value->is_string()) {
        return NotEditable(path, "a member of the document does not read");
      }
      const std::string name = name_value->get<std::string>();
      size_t colon = SkipJSONSpace(text, kend);
      if (colon >= text.size() || text[colon] != ':') return NotEditable(path, "a member of the document does not read");
      const size_t vstart = SkipJSONSpace(text, colon + 1);
      const size_t vend = JSONValueEnd(text, vstart);
      if (vend == std::string::npos) return NotEditable(path, "a member of the document does not read");
      members.push_back({i, vstart, vend, name});
      i = SkipJSONSpace(text, vend);
    }
    if (close == std::string::npos) return NotEditable(path, "the document does not end with }");
    std::vector<const Found*> same;
    for (const auto& m : members) {
      if (util::LowerASCII(m.name) == kTelemetryEnabledKey) same.push_back(&m);
    }
    if (same.size() > 1) return NotEditable(path, "the key is spelled more than once");
    out = text;
    if (same.size() == 1 && same[0]->name == kTelemetryEnabledKey) {
      out.replace(same[0]->value_start, same[0]->value_end - same[0]->value_start, value);
    } else if (same.size() == 1) {
      // Another letter case: the member is spelled as the reader looks it up.
      out.replace(same[0]->key_start, same[0]->value_end - same[0]->key_start, key + ": " + value);
    } else if (members.empty()) {
      out.replace(open + 1, close - open - 1, key + ": " + value);
    } else {
      const Found& last = members.back();
      const bool one_line = text.find('\n', open) >= close;
      if (one_line) {
        out.insert(last.value_end, ", " + key + ": " + value);
      } else {
        size_t ls = text.rfind('\n', last.key_start);
        ls = ls == std::string::npos ? 0 : ls + 1;
        size_t ie = ls;
        while (ie < last.key_start && (text[ie] == ' ' || text[ie] == '\t')) ++ie;
        out.insert(last.value_end, "," + nl + text.substr(ls, ie - ls) + key + ": " + value);
      }
    }
  }
  // The edit must read back as the same document with the key set.
  nlohmann::ordered_json want = before;
  for (auto it = want.begin(); it != want.end();) {
    it = util::LowerASCII(it.key()) == kTelemetryEnabledKey ? want.erase(it) : std::next(it);
  }
  try {
    auto read_back = util::ParseJSON(out);
    if (!read_back.ok()) return NotEditable(path, "the edited file does not read back");
    nlohmann::ordered_json& got = *read_back;
    if (!got.is_object() || !got.contains(kTelemetryEnabledKey) || got[kTelemetryEnabledKey] != enabled) {
      return NotEditable(path, "the edited file does not read back with the key set");
    }
    got.erase(kTelemetryEnabledKey);
    if (nlohmann::json(got) != nlohmann::json(want)) {
      return NotEditable(path, "the edited file does not read back as it was");
    }
  } catch (const nlohmann::json::exception&) {
    return NotEditable(path, "the edited file does not read back");
  }
  return out;
}

// The document with the key set, every other byte as it was: a top-level
// "key = value" line (before the first table) gets the new value, or the
// key's line is added before the first table. A key spelled more than once,
// written as a dotted key, or not on one line is refused.
Result<std::string> UpdateTOML(const std::string& path, const std::string& text, bool enabled) {
  toml::table before;
  try {
    before = toml::parse(text, path);
  } catch (const toml::parse_error& e) {
    return ParseFailure(path, std::string(e.description()));
  }
  const std::string value = enabled ? "true" : "false";
  const std::string entry = std::string(kTelemetryEnabledKey) + " = " + value;
  const std::string nl = text.find("\r\n") != std::string::npos ? "\r\n" : "\n";
  size_t same = 0;
  for (const auto& [k, v] : before) {
    if (util::LowerASCII(std::string(k.str())) == kTelemetryEnabledKey) ++same;
  }
  if (same > 1) return NotEditable(path, "the key is spelled more than once");
  std::string out = text;
  bool done = false;
  size_t first_table = std::string::npos;
  for (size_t start = 0; start < text.size() && !done;) {
    size_t stop = text.find('\n', start);
    if (stop == std::string::npos) stop = text.size();
    std::string_view line(text.data() + start, stop - start);
    size_t b = 0;
    while (b < line.size() && (line[b] == ' ' || line[b] == '\t')) ++b;
    if (b < line.size() && line[b] == '[') {
      first_table = start;
      break;
    }
    // The key, bare or quoted, then '='.
    size_t e = b;
    std::string name;
    if (b < line.size() && (line[b] == '"' || line[b] == '\'')) {
      const size_t q = line.find(line[b], b + 1);
      if (q != std::string_view::npos) {
        name = std::string(line.substr(b + 1, q - b - 1));
        e = q + 1;
      }
    } else {
      while (e < line.size() && (std::isalnum(static_cast<unsigned char>(line[e])) || line[e] == '-' || line[e] == '_')) {
        ++e;
      }
      name = std::string(line.substr(b, e - b));
    }
    size_t eq = e;
    while (eq < line.size() && (line[eq] == ' ' || line[eq] == '\t')) ++eq;
    if (!name.empty() && util::LowerASCII(name) == kTelemetryEnabledKey && eq < line.size() && line[eq] == '=') {
      size_t vs = eq + 1;
      while (vs < line.size() && (line[vs] == ' ' || line[vs] == '\t')) ++vs;
      size_t ve = vs;
      while (ve < line.size() && line[ve] != '#' && line[ve] != '\r') ++ve;
      while (ve > vs && (line[ve - 1] == ' ' || line[ve - 1] == '\t')) --ve;
      out.replace(start + b, ve - b, entry);
      done = true;
    }
    start = stop + 1;
  }
  if (!done && same == 1) return NotEditable(path, "the key is not on a line of its own before the first table");
  if (!done) {
    if (first_table == std::string::npos) {
      if (!out.empty() && out.back() != '\n') out += nl;
      out += entry + nl;
    } else {
      out.insert(first_table, entry + nl);
    }
  }
  // The edit must read back as the same document with the key set.
  try {
    toml::table got = toml::parse(out, path);
    auto set = got[kTelemetryEnabledKey].value<bool>();
    if (!set || *set != enabled) return NotEditable(path, "the edited file does not read back with the key set");
    toml::table want = before;
    std::vector<std::string> names;
    for (const auto& [k, v] : want) {
      if (util::LowerASCII(std::string(k.str())) == kTelemetryEnabledKey) names.emplace_back(k.str());
    }
    for (const auto& k : names) want.erase(k);
    got.erase(kTelemetryEnabledKey);
    if (got != want) return NotEditable(path, "the edited file does not read back as it was");
  } catch (const toml::parse_error&) {
    return NotEditable(path, "the edited file does not read back");
  }
  return out;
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
