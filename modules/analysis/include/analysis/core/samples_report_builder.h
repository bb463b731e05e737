#pragma once

// Rebuilding the samples report directory of a capture: the report database
// written by the samples pass and the report's "warnings.xml", assembled in
// a private directory and moved into place only when complete.

#include <filesystem>
#include <memory>
#include <set>
#include <span>

#include "analysis/analysis_options.h"
#include "analysis/backtrace_postprocess/backtrace_postprocess.h"
#include "analysis/capture_services.h"
#include "analysis/db/read/db_metadata_model.h"
#include "analysis/images/image_map.h"
#include "analysis/profile/jitted_symbol_resolver.h"
#include "core/cancellation_predicate.h"
#include "core/executors/executor.h"

namespace corlith::analysis {

/// What the samples report is made from.
struct samples_report_inputs_t {
    const capture_database_view_t& database;
    const db::read::db_metadata_model_t& model;
    std::shared_ptr<const images::const_image_map_interface_t> const_image_map;
    /// Every image of the constant image map, in uid order.
    std::span<const images::function_record_map_t* const> all_images;
    const profile::jitted_code_map_wrapper_t& jitted_code;
    /// The capture's jitdump files (they name the jitted-code image).
    const std::set<std::filesystem::path>& jit_files;
};

/// Replaces `sub_item` with a freshly built samples report. The old
/// directory is removed first; when that fails the call throws naming the
/// path and writes nothing. The new report is written beside it and renamed
/// into place only when the pass succeeded and the database is closed; a
/// capture without backtrace samples gets a report database holding only its
/// header. Returns false when the pass stopped early (cancellation): then no
/// directory is left under the sub-item's name. Errors leave as exceptions,
/// with the same guarantee.
bool rebuild_samples_report(const std::filesystem::path& sub_item, const samples_report_inputs_t& inputs,
                            executor_interface_t& executor, const analysis_options_t& options,
                            progress_monitor_t<profile::backtrace_postprocess_step_t>& progress,
                            cancellation_predicate_t& cancellation);

}  // namespace corlith::analysis
