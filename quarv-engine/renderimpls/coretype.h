#pragma once
// Look-ups over a run's target CPU table (one row per core, with at least
// `core_number` and `name`) shared by the profile renderers: the core
// numbers of a core type, the error for a core type the run lacks, and the
// CPU model name whose telemetry a renderer loads.

#include <cstdint>
#include <string>
#include <vector>

#include "quarv-engine/context/context.h"
#include "quarv-engine/errors/errors.h"
#include "quarv-engine/render/sql.h"

namespace lumetra::renderimpls {

inline constexpr const char* kCoreTypeUnavailableKey = "engine.render.core_type_filter.CORE_TYPE_UNAVAILABLE";

// The distinct core numbers whose model name is exactly `core_type`,
// ascending; "core type '<t>' not found" when no core has it.
Result<std::vector<int64_t>> resolveCoreNumbers(const Context& ctx, render::sql::Conn& conn,
                                                const std::string& cpu_table, const std::string& core_type);

// The catalogue message for a core type the run does not report, with
// `coreType` set and the cause attached.
Error coreTypeUnavailableError(const std::string& core_type, const Error& cause);

// The configured CPU name when there is one (no query); otherwise the name
// of the first row the table gives.
Result<std::string> resolveTelemetryCPUName(const Context& ctx, render::sql::Conn& conn, const std::string& cpu_table,
                                            const std::string& configured);

}  // namespace lumetra::renderimpls
