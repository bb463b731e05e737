#pragma once

// The entry that turns one capture directory into its database and reports,
// with the converter of its kind.

#include <filesystem>
#include <optional>

#include "analysis/analysis_options.h"
#include "analysis/capture_services.h"
#include "analysis/db_generation/db_generation_result.h"
#include "captures/report_object.h"
#include "core/cancellation_predicate.h"
#include "core/capture_directory.h"
#include "core/executors/executor.h"
#include "db/db_feature_flags.h"

namespace corlith::analysis {

/// Detects the kind of the capture and runs the converter of that kind from
/// `services`, under the capture's lock for its database (shared when the
/// database is one to reuse, held alone otherwise; see
/// capture_database_lock_t): it waits while another analysis holds the lock
/// in a mode that excludes it, and gives (null, cancelled) when cancelled
/// meanwhile. A directory of no known kind gives (null,
/// invalid_capture_path) without touching it.
[[nodiscard]] db_generation_outcome_t generate_capture_database(const capture_services_t& services,
                                                                const capture_directory_t& capture,
                                                                const analysis_options_t& options,
                                                                cancellation_predicate_t& cancelled,
                                                                executor_interface_t& executor,
                                                                image_collector_t* image_collector,
                                                                jitdump_collector_t* jitdump_collector,
                                                                const corlith::db::db_feature_flags_t& feature_flags);

/// Turns one capture directory into its report object: names its paths, has
/// the database generated (or reused), opens it and runs the report
/// generation of `services`; the report object keeps the capture's lock.
/// Empty when the path is not a directory, the
/// capture is of no known kind, generation gave no result or report
/// generation made no reports. A metadata file that is not valid raises
/// codec_exception_t code 9; mapping failures raise the mapping helper's
/// error.
[[nodiscard]] std::optional<report_object_t> generate_capture_report(
    const capture_services_t& services, std::filesystem::path capture_path, const analysis_options_t& options,
    cancellation_predicate_t& cancelled, executor_interface_t& executor, image_collector_t* image_collector,
    jitdump_collector_t* jitdump_collector, const corlith::db::db_feature_flags_t& feature_flags);

}  // namespace corlith::analysis
