#pragma once
// The configuration store of the command line: registered defaults, one
// configuration file (YAML, JSON or TOML), environment variables and
// command-line flags bound to keys. Keys are matched without regard to
// letter case. For one key the first source that has a value wins:
//
//   1. a bound flag that was given on the command line;
//   2. the key's environment variable (when environment lookup is on);
//   3. the configuration file;
//   4. the registered default;
//   5. the default value of a bound flag.
//
// The store is filled once at start and only read afterwards; reads and
// writes are nevertheless guarded so that any thread may read.

#include <cstdint>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "quarv-engine/errors/errors.h"

namespace lumetra::configstore {

using Value = nlohmann::json;

// A command-line flag as the store sees it.
struct FlagBinding {
  std::string flag_name;  // for messages: "--server-port"
  std::function<bool()> changed;
  std::function<Value()> value;
  std::function<Value()> default_value;
};

enum class Source { kNone, kFlag, kEnv, kFile, kDefault, kFlagDefault };

// Marker wrapped by ReadInConfig when the configuration file does not exist.
const Error& ErrConfigFileNotFound();

class Store {
 public:
  Store() = default;
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  void SetConfigFile(std::string path);
  std::string ConfigFileUsed() const;

  // Reads the configuration file named by SetConfigFile. The format follows
  // the extension: .yml/.yaml, .json, .toml. Fails with a wrap of
  // ErrConfigFileNotFound when there is no such file, and with an error that
  // names the file (and, for syntax errors, the line and column) when the
  // file cannot be read or parsed; the file's values are then left as they
  // were.
  Error ReadInConfig();

  void SetDefault(const std::string& key, Value value);
  void BindFlag(const std::string& key, FlagBinding binding);

  // Environment lookup: every key is looked up as
  // <prefix>_<KEY with the replacer applied, upper-cased>.
  void SetEnvPrefix(std::string prefix);
  void SetEnvKeyReplacer(std::function<std::string(std::string)> replacer);
  void AutomaticEnv();
  // The environment variable name of a key, whether or not lookup is on.
  std::string EnvVarName(const std::string& key) const;

  // The winning value; null when no source has one.
  Value Get(const std::string& key) const;
  Source SourceOf(const std::string& key) const;
  // A short description of where the key's value comes from.
  std::string DescribeSource(const std::string& key) const;
  bool IsSet(const std::string& key) const { return SourceOf(key) != Source::kNone; }
  // True when the configuration file itself holds the key.
  bool InConfig(const std::string& key) const;
  // Registered defaults, bound flags and keys of the file, lower case,
  // sorted.
  std::vector<std::string> AllKeys() const;

  // Typed reads. A value that does not convert is an error naming the key,
  // the value and its source; a key without value gives the zero value.
  Result<std::string> GetString(const std::string& key) const;
  Result<int64_t> GetInt(const std::string& key) const;
  Result<bool> GetBool(const std::string& key) const;

  // Back to the empty state (used by tests and by a second set-up).
  void Reset();

 private:
  Source SourceOfLocked(const std::string& key, Value* out) const;

  mutable std::shared_mutex mu_;
  std::string config_file_;
  std::map<std::string, Value> defaults_;
  std::map<std::string, FlagBinding> flags_;
  std::map<std::string, Value> file_;
  std::string env_prefix_;
  std::function<std::string(std::string)> env_replacer_;
  bool automatic_env_ = false;
};

// The process-wide store.
Store& Global();

// ---- documents ----

// "yaml", "json", "toml", or "" for an unknown extension of `path`.
std::string FormatForPath(const std::string& path);

// Parses a configuration document of the given format into a JSON value.
// Syntax errors read "line <l>, column <c>: <reason>".
Result<Value> ParseDocument(std::string_view text, std::string_view format);

// A value in its default text form: texts as they are, numbers in decimal,
// booleans as true or false, null as "<nil>", lists and maps as JSON.
std::string ValueText(const Value& v);

// Text to boolean and integer, as the store reads environment values.
std::optional<bool> ParseBool(std::string_view text);
std::optional<int64_t> ParseInt(std::string_view text);

namespace testhooks {

// Called by ReadInConfig once the configuration file has been found, before
// it is opened. Tests only; pass an empty function to remove the hook.
void SetConfigFileFoundHook(std::function<void()> hook);

}  // namespace testhooks

}  // namespace lumetra::configstore
