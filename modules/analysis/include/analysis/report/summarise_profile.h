#pragma once

// The summary of one report group: console tables, the functions and
// call-path CSV files, and the per-image code listings.

#include <filesystem>
#include <iosfwd>

#include "analysis/db/read/db_metadata_model.h"
#include "analysis/report/generated_reports.h"
#include "analysis/report/profile_report.h"
#include "analysis/report/report_columns.h"
#include "core/cancellation_predicate.h"
#include "core/progress/percent_progress_monitor.h"

namespace corlith::analysis::report {

/// Prints and writes everything about `group` of `report` from its loaded
/// `samples`, whose call trees are re-ordered in place. A report without
/// contents or without the group logs WARN "No data found for " + the group
/// name and writes nothing. Console text goes to `console`. False when the
/// source-line listing could not be completed (a WARN says for which image).
bool summarise_profile(const cancellation_predicate_t& cancelled, percent_progress_monitor_factory_t& factory,
                       const std::filesystem::path& capture_path, const db::read::db_metadata_model_t& model,
                       const samples_report_t& report, samples_data_t& samples, const summary_options_t& options,
                       profiling_report_group_t group, std::ostream& console);

/// The clustered flag of the printers: the capture names more than one CPU
/// cluster.
[[nodiscard]] bool capture_is_clustered(const db::read::db_metadata_model_t& model);

}  // namespace corlith::analysis::report
