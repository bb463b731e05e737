#pragma once
// Read-only descriptions of stored runs: one run in full, every run for
// support packages, and the recipe lookups that pick the recipe rendering a
// set of runs.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "quarv-engine/cdf/component.h"
#include "quarv-engine/cdf/manifest.h"
#include "quarv-engine/cdf/nullable_list.h"
#include "quarv-engine/target/target.h"

namespace lumetra::run {

struct RunDescription {
  std::string ID;
  std::string EngineVersion;
  std::string Name;
  std::string StartTime;  // UTC, RFC 3339, whole seconds, "Z"
  std::string EndTime;
  std::string RecipeName;  // after recipe-name migration
  nlohmann::json Parameters;
  std::string WorkloadType;
  std::string Cmdline;
  std::string WorkingDir;
  std::map<std::string, std::string> Env;
  bool UseShell = false;
  std::string AndroidPackageName;
  std::string AndroidActivityName;
  std::string AndroidActivityArguments;
  std::string Group;
  std::vector<std::string> Tags;
  int64_t Pid = 0;
  target::TargetPtr Target;  // null: the run has no target
  std::string TargetName;
  uint32_t Timeout = 0;
  std::string RunResult;
  std::string RunError;
  std::optional<uint64_t> SizeBytes;
  // Filled when the run's manifest has a tools-used list, even an empty one.
  cdf::NullableList<cdf::ToolUsed> ToolsUsed;
  bool SupportsStop = true;
};

// Environment values in exported descriptions (support packages): the
// names stay, the values never leave the engine.
inline constexpr const char* kRedactedEnvValue = "********";

}  // namespace lumetra::run
