#pragma once
// The "run_details" summary of a stored run: a compact JSON payload of the
// run's metadata, the target's operating system and its CPU topology (the
// last two read from the target-information tables of a render session), and
// the prompt fragment that tells a language model what the payload holds.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "quarv-engine/context/context.h"
#include "quarv-engine/errors/errors.h"
#include "quarv-engine/render/session.h"
#include "quarv-engine/run/descriptions.h"

namespace lumetra::insights {

inline constexpr const char* kRunDetailsName = "run_details";
extern const char* const kRunDetailsPromptFragment;

struct RunSummary {
  std::string Name;
  std::string PromptFragment;
  std::string Payload;  // JSON text
};

struct OSInfo {
  std::string Description;
  std::string KernelVersion;
};

struct CPUType {
  std::string Name;
  std::string Midr;
  int64_t CoreCount = 0;
  std::vector<uint32_t> ClusterIds;  // ascending
};

struct CPUTopology {
  int64_t TotalCpuCount = 0;
  std::vector<CPUType> CpuTypes;
};

// The OS record of the session's one "target-info-os" table; none when there
// is not exactly one such table, the query fails, or both texts are empty.
std::optional<OSInfo> loadRunDetailsOSInfo(const Context& ctx, render::Session& session);

// The CPUs of the session's one "target-info-cpus" table grouped by name and
// MIDR (most cores first, then by name, then by MIDR); none when there is not
// exactly one such table, it has no rows, or a row cannot be read.
std::optional<CPUTopology> loadRunDetailsCPUTopology(const Context& ctx, render::Session& session);

// The name, the prompt fragment and the compact JSON text of `value`;
// engine.insights.RUN_SUMMARY_MARSHAL_FAILED when it cannot be encoded.
Result<RunSummary> NewRunSummary(const std::string& name, const std::string& prompt_fragment,
                                 const nlohmann::ordered_json& value);

// The "run_details" summary of a run; the target members only when a
// session with a database is given and holds their tables.
Result<RunSummary> SummarizeRunDetails(const Context& ctx, const run::RunDescription& desc,
                                       render::Session* session);

}  // namespace lumetra::insights
