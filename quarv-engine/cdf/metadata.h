#pragma once
// metadata.json: who ran what, where, when and with which outcome. Keys are
// flat dotted names written in the order of the fields below.

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "quarv-engine/util/jsonfile.h"
#include "quarv-engine/util/timeutil.h"

namespace lumetra::cdf {

inline constexpr const char* kMetadataFileName = "metadata.json";

// The descriptive files of a run and their manifest types.
inline constexpr const char* kMetadataComponentName = "metadata";
inline constexpr const char* kMetadataSchemaVersion = "1.0.0";
inline constexpr const char* kCategorizationFileName = "categorization.json";
inline constexpr const char* kCategorizationComponentName = "categorization";
inline constexpr const char* kCategorizationSchemaVersion = "1.0.0";
inline constexpr const char* kSourceCodeFileName = "source-code.json";
inline constexpr const char* kSourceCodeComponentName = "source-code";
inline constexpr const char* kSourceCodeSchemaVersion = "1.0";

// Marks a metadata read that failed because "run.start_time" or
// "run.end_time" is not an RFC 3339 time (test with errors::Is).
const Error& ErrUnreadableTime();

struct Metadata {
  std::string EngineVersion;                           // "engine.version"
  std::string Name;                                    // "run.name"
  util::UTCRFC3339Time StartTime;                      // "run.start_time"
  util::UTCRFC3339Time EndTime;                        // "run.end_time"; zero until set
  std::string RecipeName;                              // "run.recipe_name"
  nlohmann::json Parameters;                           // "run.parameters": object or null
  std::string WorkloadType;                            // "run.workload.type"
  std::string Cmdline;                                 // "run.workload.cmdline"
  std::string WorkingDir;                              // "run.workload.working_dir"
  std::optional<std::map<std::string, std::string>> Env;  // "run.workload.env": null when absent
  bool UseShell = false;                               // "run.workload.use_shell"
  std::string AndroidPackageName;                      // "run.workload.android.package_name", omitted when empty
  std::string AndroidActivityName;                     // "run.workload.android.activity_name", omitted when empty
  std::string AndroidActivityArguments;                // "run.workload.android.activity_arguments", omitted when empty
  int64_t Pid = 0;                                     // "run.workload.pid"
  uint32_t Timeout = 0;                                // "run.timeout", seconds
  std::string RunResult;                               // "run.result"
  std::string RunError;                                // "run.error"
  std::optional<uint64_t> SizeBytes;                   // "run.size_bytes", omitted when absent
  std::string TargetName;                              // "target.name"
  util::OrderedJSON TargetConfig;                      // "target.config": the target's stored form, or null
  std::optional<bool> SupportsStop;                    // "run.supports_stop", omitted when absent

  util::OrderedJSON ToJSON() const;
  Error FromJSON(const util::JSONObjectReader& r);
  bool operator==(const Metadata&) const = default;
};

}  // namespace lumetra::cdf
