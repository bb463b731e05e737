#pragma once
// Helpers for the command line's tests: temporary directories and
// environment variables that are restored when the test ends.

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "quarv-engine/testsupport/testsupport.h"

extern char** environ;

namespace lumetra::clitest {

using TempDir = testsupport::TempDir;

// Sets or unsets environment variables and puts the old values back.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  ~ScopedEnv() {
    for (const auto& [name, old] : saved_) {
      if (old)
        ::setenv(name.c_str(), old->c_str(), 1);
      else
        ::unsetenv(name.c_str());
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

  void Set(const std::string& name, const std::string& value) {
    Save(name);
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  void Unset(const std::string& name) {
    Save(name);
    ::unsetenv(name.c_str());
  }

 private:
  void Save(const std::string& name) {
    if (saved_.count(name)) return;
    const char* v = ::getenv(name.c_str());
    saved_[name] = v ? std::optional<std::string>(v) : std::nullopt;
  }
  std::map<std::string, std::optional<std::string>> saved_;
};

// For tests that build the command tree in their own process: HOME and the
// XDG configuration, data and state folders below `root` (config, data,
// state), and none of the daemon's QUVEXD_ variables.
inline void IsolateUserDirectories(ScopedEnv& env, const TempDir& root) {
  std::vector<std::string> names;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    if (entry.rfind("QUVEXD_", 0) == 0) names.push_back(entry.substr(0, entry.find('=')));
  }
  for (const auto& n : names) env.Unset(n);
  env.Set("HOME", root.path());
  env.Set("XDG_CONFIG_HOME", root.Join("config"));
  env.Set("XDG_DATA_HOME", root.Join("data"));
  env.Set("XDG_STATE_HOME", root.Join("state"));
}

}  // namespace lumetra::clitest
