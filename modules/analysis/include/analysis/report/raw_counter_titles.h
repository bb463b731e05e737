#pragma once

// Titles of the raw-counter columns of the metrics CSV files: the event's
// names and code, the metrics that use it and its cycle-counter relations.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "analysis/db/read/metadata/db_counters_metadata.h"
#include "analysis/report/profile_report.h"
#include "analysis/report/raw_profile_metadata.h"
#include "core/types/known_cpus.h"

namespace corlith::analysis::report {

/// "<category>: <name>" of the first event of the CPU row of `counter_name`
/// (shared PMU names kept) whose code is `event_code`; none without a row or
/// such an event.
[[nodiscard]] std::optional<std::string> pmu_event_description(std::uint64_t event_code,
                                                                std::string_view counter_name,
                                                                const known_cpu_catalog_t& cpus = known_cpu_table());

/// Replaces the title of every "Raw Counters" column of `csv_columns` that a
/// metric refers to by its description. Code clashes fail
/// "raw_counter.event_code == event_code" or
/// "normalization_cycle_counter.event_code == cycle_event_it->first".
void describe_raw_counter_columns(std::vector<column_properties_t>& csv_columns,
                                  const raw_counter_index_t& raw_counters,
                                  const db::read::db_counters_metadata_t& counters,
                                  const known_cpu_catalog_t& cpus = known_cpu_table());

}  // namespace corlith::analysis::report
