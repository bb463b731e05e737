#pragma once

// Report generation of one capture whose analysis database exists: the image
// map and jitted code map that every report shares, one task per requested
// report or export on the analyser's executor, and the reports handed back.

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "analysis/analysis_options.h"
#include "analysis/capture_services.h"
#include "analysis/db_generation/db_generation_result.h"
#include "analysis/images/image_map.h"
#include "analysis/images/warning_tracker.h"
#include "analysis/profile/jitted_symbol_resolver.h"
#include "analysis/report/generated_reports.h"
#include "core/cancellation_predicate.h"
#include "core/executors/executor.h"
#include "core/progress/percent_progress_monitor.h"

namespace corlith::analysis {

/// The generators the driver runs. The defaults are those of this build; the
/// tests put recording ones in. An empty member is a part the build lacks.
struct report_generators_t {
    template <typename R>
    using report_generator_t = std::function<std::unique_ptr<R>(
        percent_progress_monitor_factory_t&, executor_interface_t&, cancellation_predicate_t&,
        const analysis_options_t&, const db_generation_result_t&, const capture_database_view_t&,
        std::shared_ptr<const images::const_image_map_interface_t>, const profile::jitted_code_map_wrapper_t&)>;

    /// The shared image map of the capture; null when cancelled while reading.
    std::function<std::shared_ptr<const images::const_image_map_interface_t>(
        const db_generation_result_t&, images::warning_tracker_t&, const cancellation_predicate_t&)>
        image_map;
    report_generator_t<samples_report_t> backtrace;
    report_generator_t<samples_report_t> spe;
    report_generator_t<capture_report_t> cam;
    /// Whether the build holds the SPE pass and the CAM analysis; without
    /// them a capture with SPE or CAM data cannot get those reports.
    bool spe_pass_available = false;
    bool cam_analysis_available = false;
    /// The timeline Parquet tables for the bin widths; false on failure.
    std::function<bool(percent_progress_monitor_factory_t&, executor_interface_t&, cancellation_predicate_t&,
                       const db_generation_result_t&, const capture_database_view_t&, const std::vector<std::int64_t>&)>
        timeline_parquet;
    /// The CAM Parquet tables.
    std::function<void(percent_progress_monitor_factory_t&, cancellation_predicate_t&, const db_generation_result_t&,
                       const capture_database_view_t&)>
        cam_parquet;
    /// The timeline metadata files of "--quarv-export".
    std::function<void(const db_generation_result_t&)> metadata_export;
};

/// The generators of this build.
[[nodiscard]] report_generators_t default_report_generators();

/// The reports of one capture, made with `generators`: null when a requested
/// report or the timeline tables failed. Parts the build lacks: a capture
/// with CAM data (root key 6) or SPE data (root key 13) whose report is
/// requested, "--bin-durations" or "--export-cam-parquet" raise
/// capture_service_unavailable_t before anything is written; the metadata
/// files of "--quarv-export" are skipped with one warning. The first
/// exception of a task leaves only after every started task has finished.
[[nodiscard]] std::unique_ptr<generated_reports_t> generate_reports(
    const report_generators_t& generators, const analysis_options_t& options, const db_generation_result_t& result,
    const capture_database_view_t& database, cancellation_predicate_t& cancellation, executor_interface_t& executor);

/// As above with the generators of this build; the form that
/// `capture_services_t::report_generator` takes.
[[nodiscard]] std::unique_ptr<generated_reports_t> generate_reports(const analysis_options_t& options,
                                                                    const db_generation_result_t& result,
                                                                    const capture_database_view_t& database,
                                                                    cancellation_predicate_t& cancellation,
                                                                    executor_interface_t& executor);

}  // namespace corlith::analysis
