#include "quarv-cli/configstore/configstore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <toml++/toml.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>

#include "quarv-engine/util/ascii/ascii.h"
#include "quarv-engine/util/atomicfile.h"
#include "quarv-engine/util/jsonnesting.h"
#include "quarv-engine/util/oserror.h"

namespace lumetra::configstore {

namespace {

// ---- YAML ----

std::optional<Value> PlainScalar(const std::string& s) {
  static const std::set<std::string> nulls = {"", "~", "null", "Null", "NULL"};
  static const std::set<std::string> trues = {"true", "True", "TRUE"};
  static const std::set<std::string> falses = {"false", "False", "FALSE"};
  if (nulls.count(s)) return Value(nullptr);
  if (trues.count(s)) return Value(true);
  if (falses.count(s)) return Value(false);
  static const std::regex dec(R"([-+]?[0-9]+)");
  static const std::regex hex(R"(0x[0-9a-fA-F]+)");
  static const std::regex oct(R"(0o[0-7]+)");
  static const std::regex flt(R"([-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?)");
  if (std::regex_match(s, dec)) {
    if (auto v = ParseInt(s)) return Value(*v);
    return std::nullopt;  // too large for an integer: keep the text
  }
  if (std::regex_match(s, hex) || std::regex_match(s, oct)) {
    errno = 0;
    unsigned long long v = std::strtoull(s.c_str() + 2, nullptr, s[1] == 'x' ? 16 : 8);
    if (errno != ERANGE && v <= static_cast<unsigned long long>(INT64_MAX)) return Value(static_cast<int64_t>(v));
    return std::nullopt;
  }
  if (std::regex_match(s, flt)) {
    double d = std::strtod(s.c_str(), nullptr);
    if (std::isfinite(d)) return Value(d);
  }
  return std::nullopt;
}

Value FromYAML(const YAML::Node& node) {
  switch (node.Type()) {
    case YAML::NodeType::Null:
    case YAML::NodeType::Undefined:
      return Value(nullptr);
    case YAML::NodeType::Scalar: {
      const std::string& text = node.Scalar();
      // Quoted scalars carry the non-specific tag "!" and stay texts.
      if (node.Tag() == "!") return Value(text);
      if (node.Tag() == "?" || node.Tag().empty()) {
        if (auto v = PlainScalar(text)) return *v;
      }
      return Value(text);
    }
    case YAML::NodeType::Sequence: {
      Value arr = Value::array();
      for (const auto& item : node) arr.push_back(FromYAML(item));
      return arr;
    }
    case YAML::NodeType::Map: {
      Value obj = Value::object();
      for (const auto& kv : node) {
        std::string key = kv.first.IsScalar() ? kv.first.Scalar() : YAML::Dump(kv.first);
        obj[key] = FromYAML(kv.second);
      }
      return obj;
    }
  }
  return Value(nullptr);
}

Result<Value> ParseYAML(std::string_view text) {
  try {
    YAML::Node node = YAML::Load(std::string(text));
    return FromYAML(node);
  } catch (const YAML::Exception& e) {
    std::string reason = e.msg.empty() ? e.what() : e.msg;
    if (e.mark.is_null()) return errors::New(reason);
    return errors::New("line " + std::to_string(e.mark.line + 1) + ", column " + std::to_string(e.mark.column + 1) +
                       ": " + reason);
  }
}

// ---- JSON ----

Result<Value> ParseJSONDocument(std::string_view text) {
  // Values are built, copied and destroyed by recursion: a deeper text would
  // end the program rather than fail.
  if (auto err = util::CheckJSONNesting(text)) return err;
  try {
    return Value::parse(text);
  } catch (const nlohmann::json::parse_error& e) {
    size_t line = 1, column = 0;
    size_t end = std::min<size_t>(e.byte == 0 ? 0 : e.byte - 1, text.size());
    for (size_t i = 0; i < end; ++i) {
      if (text[i] == '\n') {
        ++line;
        column = 0;
      } else {
        ++column;
      }
    }
    std::string what = e.what();
    std::string reason = what;
    if (auto pos = what.find("column "); pos != std::string::npos) {
      if (auto colon = what.find(": ", pos); colon != std::string::npos) reason = what.substr(colon + 2);
    }
    return errors::New("line " + std::to_string(line) + ", column " + std::to_string(column + 1) + ": " + reason);
  }
}

// ---- TOML ----

Value FromTOML(const toml::node& node);

Value FromTOMLTable(const toml::table& table) {
  Value obj = Value::object();
  for (const auto& [k, v] : table) obj[std::string(k.str())] = FromTOML(v);
  return obj;
}

Value FromTOML(const toml::node& node) {
  if (auto t = node.as_table()) return FromTOMLTable(*t);
  if (auto a = node.as_array()) {
    Value arr = Value::array();
    for (const auto& item : *a) arr.push_back(FromTOML(item));
    return arr;
  }
  if (auto s = node.as_string()) return Value(s->get());
  if (auto i = node.as_integer()) return Value(static_cast<int64_t>(i->get()));
  if (auto f = node.as_floating_point()) {
    double d = f->get();
    if (std::isfinite(d)) return Value(d);
    std::ostringstream o;
    o << *f;
    return Value(o.str());
  }
  if (auto b = node.as_boolean()) return Value(b->get());
  std::ostringstream o;  // dates and times keep their TOML text
  if (auto d = node.as_date())
    o << *d;
  else if (auto t = node.as_time())
    o << *t;
  else if (auto dt = node.as_date_time())
    o << *dt;
  return Value(o.str());
}

Result<Value> ParseTOML(std::string_view text) {
  try {
    toml::table table = toml::parse(text);
    return FromTOMLTable(table);
  } catch (const toml::parse_error& e) {
    const auto& begin = e.source().begin;
    return errors::New("line " + std::to_string(begin.line) + ", column " + std::to_string(begin.column) + ": " +
                       std::string(e.description()));
  }
}

}  // namespace

// ------------------------------------------------------------------ helpers

const Error& ErrConfigFileNotFound() {
  static const Error& err = errors::Immortal(errors::New("configuration file not found"));
  return err;
}

std::string FormatForPath(const std::string& path) {
  auto slash = path.find_last_of('/');
  auto dot = path.find_last_of('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "";
  std::string ext = util::LowerASCII(path.substr(dot + 1));
  if (ext == "yml" || ext == "yaml") return "yaml";
  if (ext == "json") return "json";
  if (ext == "toml") return "toml";
  return "";
}

Result<Value> ParseDocument(std::string_view text, std::string_view format) {
  if (format == "yaml") return ParseYAML(text);
  if (format == "json") return ParseJSONDocument(text);
  if (format == "toml") return ParseTOML(text);
  return errors::New("unsupported configuration format \"" + std::string(format) + "\"");
}

std::string ValueText(const Value& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return "<nil>";
  if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
  return v.dump();
}

std::optional<bool> ParseBool(std::string_view text) {
  static const std::set<std::string, std::less<>> yes = {"1", "t", "T", "true", "TRUE", "True"};
  static const std::set<std::string, std::less<>> no = {"0", "f", "F", "false", "FALSE", "False"};
  std::string_view t = util::TrimASCII(text);
  if (yes.count(t)) return true;
  if (no.count(t)) return false;
  return std::nullopt;
}

std::optional<int64_t> ParseInt(std::string_view text) {
  std::string t(util::TrimASCII(text));
  if (t.empty()) return std::nullopt;
  size_t i = (t[0] == '+' || t[0] == '-') ? 1 : 0;
  if (i == t.size()) return std::nullopt;
  for (size_t k = i; k < t.size(); ++k) {
    if (!std::isdigit(static_cast<unsigned char>(t[k]))) return std::nullopt;
  }
  errno = 0;
  long long v = std::strtoll(t.c_str(), nullptr, 10);
  if (errno == ERANGE) return std::nullopt;
  return static_cast<int64_t>(v);
}

// ------------------------------------------------------------------ store

Store& Global() {
  static Store store;
  return store;
}

void Store::SetConfigFile(std::string path) {
  std::unique_lock lock(mu_);
  config_file_ = std::move(path);
}

std::string Store::ConfigFileUsed() const {
  std::shared_lock lock(mu_);
  return config_file_;
}

namespace {

std::mutex g_found_hook_mu;
std::function<void()> g_found_hook;

void ConfigFileFound() {
  std::function<void()> hook;
  {
    std::lock_guard lock(g_found_hook_mu);
    hook = g_found_hook;
  }
  if (hook) hook();
}

// What a file that is no regular file is, as the refusal names it.
const char* KindOfFile(mode_t mode) {
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  return "not a regular file";
}

// Reads the open file whole into `text` when it is a regular file.
Error ReadRegularFile(int fd, const std::string& path, std::string& text) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    return errors::New("cannot read configuration file \"" + path + "\": " + std::strerror(errno));
  }
  if (!S_ISREG(st.st_mode)) {
    return errors::New("cannot read configuration file \"" + path + "\": it is " + KindOfFile(st.st_mode));
  }
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errors::New("cannot read configuration file \"" + path + "\": " + std::strerror(errno));
    if (n == 0) return nullptr;
    text.append(buf, static_cast<size_t>(n));
  }
}

}  // namespace

Error Store::ReadInConfig() {
  std::string path = ConfigFileUsed();
  if (path.empty()) return errors::WrapSentinel(ErrConfigFileNotFound(), errors::New("no configuration file is set"));
  auto cannot_read = [&path](const std::string& why) {
    return errors::New("cannot read configuration file \"" + path + "\": " + why);
  };
  // The file is found once, each link on the way resolved against the
  // folder it really lies in; a link another user controls (root running
  // with that user's home) is refused before anything is read through it.
  auto file = util::UserFile::Open(path);
  if (!file.ok()) {
    if (util::ErrnoOf(file.error()) == ENOTDIR) {
      return errors::WrapSentinel(ErrConfigFileNotFound(), errors::New("\"" + path + "\""));
    }
    return cannot_read(file.error()->Text());
  }
  if (file->FolderMissing()) return errors::WrapSentinel(ErrConfigFileNotFound(), errors::New("\"" + path + "\""));
  struct stat st {};
  if (::fstatat(file->DirFd(), file->Name().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    const int e = errno;
    if (e == ENOENT) return errors::WrapSentinel(ErrConfigFileNotFound(), errors::New("\"" + path + "\""));
    return cannot_read(std::strerror(e));
  }
  if (S_ISDIR(st.st_mode)) return cannot_read("it is a directory");
  std::string format = FormatForPath(path);
  if (format.empty()) return cannot_read("unsupported file type (use .yml, .yaml, .json or .toml)");
  ConfigFileFound();
  // Opened in the folder found above and never through a link put there
  // since; without waiting (a FIFO or a device put there would hold every
  // command), and read only when what was opened is a regular file.
  const int fd =
      ::openat(file->DirFd(), file->Name().c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    const int e = errno;
    if (e == ELOOP) return cannot_read("it became a symbolic link while it was being read");
    return cannot_read(std::strerror(e));
  }
  std::string text;
  Error read_error = ReadRegularFile(fd, path, text);
  ::close(fd);
  if (read_error) return read_error;
  auto parsed = ParseDocument(text, format);
  if (!parsed.ok()) {
    return errors::New("cannot parse configuration file \"" + path + "\": " + parsed.error()->Text());
  }
  const Value& doc = *parsed;
  if (!doc.is_null() && !doc.is_object()) {
    return errors::New("cannot parse configuration file \"" + path +
                       "\": the top level must be a mapping of configuration keys to values");
  }
  std::map<std::string, Value> values;
  if (doc.is_object()) {
    for (auto it = doc.begin(); it != doc.end(); ++it) values[util::LowerASCII(it.key())] = it.value();
  }
  std::unique_lock lock(mu_);
  file_ = std::move(values);
  return nullptr;
}

void Store::SetDefault(const std::string& key, Value value) {
  std::unique_lock lock(mu_);
  defaults_[util::LowerASCII(key)] = std::move(value);
}

void Store::BindFlag(const std::string& key, FlagBinding binding) {
  std::unique_lock lock(mu_);
  flags_[util::LowerASCII(key)] = std::move(binding);
}

void Store::SetEnvPrefix(std::string prefix) {
  std::unique_lock lock(mu_);
  env_prefix_ = std::move(prefix);
}

void Store::SetEnvKeyReplacer(std::function<std::string(std::string)> replacer) {
  std::unique_lock lock(mu_);
  env_replacer_ = std::move(replacer);
}

void Store::AutomaticEnv() {
  std::unique_lock lock(mu_);
  automatic_env_ = true;
}

std::string Store::EnvVarName(const std::string& key) const {
  std::string k = util::LowerASCII(key);
  std::string prefix;
  std::function<std::string(std::string)> replacer;
  {
    std::shared_lock lock(mu_);
    prefix = env_prefix_;
    replacer = env_replacer_;
  }
  if (replacer) k = replacer(k);
  std::string name = util::UpperASCII(k);
  if (!prefix.empty()) name = util::UpperASCII(prefix) + "_" + name;
  return name;
}

Source Store::SourceOfLocked(const std::string& key, Value* out) const {
  auto flag = flags_.find(key);
  if (flag != flags_.end() && flag->second.changed && flag->second.changed()) {
    if (out) *out = flag->second.value();
    return Source::kFlag;
  }
  if (automatic_env_) {
    std::string name = util::UpperASCII(env_replacer_ ? env_replacer_(key) : key);
    if (!env_prefix_.empty()) name = util::UpperASCII(env_prefix_) + "_" + name;
    const char* v = std::getenv(name.c_str());
    if (v && *v) {
      if (out) *out = Value(std::string(v));
      return Source::kEnv;
    }
  }
  if (auto it = file_.find(key); it != file_.end() && !it->second.is_null()) {
    if (out) *out = it->second;
    return Source::kFile;
  }
  if (auto it = defaults_.find(key); it != defaults_.end()) {
    if (out) *out = it->second;
    return Source::kDefault;
  }
  if (flag != flags_.end() && flag->second.default_value) {
    if (out) *out = flag->second.default_value();
    return Source::kFlagDefault;
  }
  return Source::kNone;
}

Value Store::Get(const std::string& key) const {
  std::shared_lock lock(mu_);
  Value v;
  SourceOfLocked(util::LowerASCII(key), &v);
  return v;
}

Source Store::SourceOf(const std::string& key) const {
  std::shared_lock lock(mu_);
  return SourceOfLocked(util::LowerASCII(key), nullptr);
}

std::string Store::DescribeSource(const std::string& key) const {
  const std::string k = util::LowerASCII(key);
  switch (SourceOf(k)) {
    case Source::kFlag: {
      std::shared_lock lock(mu_);
      auto it = flags_.find(k);
      return "flag " + (it != flags_.end() && !it->second.flag_name.empty() ? it->second.flag_name : "--" + k);
    }
    case Source::kEnv:
      return "environment variable " + EnvVarName(k);
    case Source::kFile:
      return "configuration file \"" + ConfigFileUsed() + "\"";
    case Source::kDefault:
    case Source::kFlagDefault:
      return "default";
    case Source::kNone:
      break;
  }
  return "nowhere";
}

bool Store::InConfig(const std::string& key) const {
  std::shared_lock lock(mu_);
  return file_.count(util::LowerASCII(key)) > 0;
}

std::vector<std::string> Store::AllKeys() const {
  std::shared_lock lock(mu_);
  std::set<std::string> keys;
  for (const auto& [k, v] : defaults_) keys.insert(k);
  for (const auto& [k, v] : flags_) keys.insert(k);
  for (const auto& [k, v] : file_) keys.insert(k);
  return {keys.begin(), keys.end()};
}

namespace {

Error Unconvertible(const Store& s, const std::string& key, const Value& v, const std::string& what) {
  return errors::New("invalid value \"" + ValueText(v) + "\" for the configuration key \"" + util::LowerASCII(key) + "\" (from " +
                     s.DescribeSource(key) + "): " + what);
}

}  // namespace

Result<std::string> Store::GetString(const std::string& key) const {
  Value v = Get(key);
  if (v.is_null()) return std::string();
  if (v.is_structured()) return Unconvertible(*this, key, v, "not a text");
  return ValueText(v);
}

Result<int64_t> Store::GetInt(const std::string& key) const {
  Value v = Get(key);
  if (v.is_null()) return int64_t{0};
  if (v.is_number_integer()) {
    if (v.is_number_unsigned() && v.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) {
      return Unconvertible(*this, key, v, "out of range");
    }
    return v.get<int64_t>();
  }
  if (v.is_number_float()) {
    double d = v.get<double>();
    if (std::trunc(d) == d && d >= -9.2e18 && d <= 9.2e18) return static_cast<int64_t>(d);
    return Unconvertible(*this, key, v, "not an integer");
  }
  if (v.is_string()) {
    if (auto i = ParseInt(v.get<std::string>())) return *i;
  }
  return Unconvertible(*this, key, v, "not an integer");
}

Result<bool> Store::GetBool(const std::string& key) const {
  Value v = Get(key);
  if (v.is_null()) return false;
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number_integer()) return v.get<int64_t>() != 0;
  if (v.is_string()) {
    if (auto b = ParseBool(v.get<std::string>())) return *b;
  }
  return Unconvertible(*this, key, v, "not a boolean (use true or false)");
}

void Store::Reset() {
  std::unique_lock lock(mu_);
  config_file_.clear();
  defaults_.clear();
  flags_.clear();
  file_.clear();
  env_prefix_.clear();
  env_replacer_ = nullptr;
  automatic_env_ = false;
}

namespace testhooks {

void SetConfigFileFoundHook(std::function<void()> hook) {
  std::lock_guard lock(g_found_hook_mu);
  g_found_hook = std::move(hook);
}

}  // namespace testhooks

}  // namespace lumetra::configstore
