#pragma once

// Database generation for one capture directory of the captured.xml kind:
// reuses a database that still serves, or removes it and converts the capture
// while its images are processed, then builds the result the reports read.

#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>

#include "analysis/analysis_options.h"
#include "analysis/capture_services.h"
#include "analysis/db/read/metadata/db_kernel_symbols_metadata.h"
#include "analysis/db_generation/db_generation_result.h"
#include "core/cancellation_predicate.h"
#include "core/capture_directory.h"
#include "core/executors/executor.h"
#include "core/progress/percent_progress_monitor.h"
#include "core/types/build_id.h"
#include "db/db_feature_flags.h"
#include "jubrelformat/capture/session_parameters.h"

namespace corlith::jubrelformat::capture {

using analysis::analysis_result_t;
using analysis::db_generation_outcome_t;

/// Converts the capture (or reuses its database) and processes its images
/// with `image_processor`. Runs on the caller's thread and blocks until done. With a jitdump
/// collector, a successful conversion also collects the jitdump files of the
/// capture's processes (not on the reuse path).
[[nodiscard]] db_generation_outcome_t generate_db(const analysis::capture_directory_t& capture,
                                                  const analysis::analysis_options_t& options,
                                                  analysis_session_parameters_t session_parameters,
                                                  cancellation_predicate_t& cancellation,
                                                  executor_interface_t& executor,
                                                  analysis::image_collector_t* image_collector,
                                                  analysis::jitdump_collector_t* jitdump_collector,
                                                  const analysis::image_processor_t& image_processor,
                                                  const corlith::db::dbgen_feature_flags_t& feature_flags);

/// Runs the database conversion under a "Capture processing" monitor. A
/// result other than success sets `cancellation` so that the other tasks of
/// the capture stop early. `loaded_kernel_symbols` as for db_generation_main.
[[nodiscard]] analysis_result_t generate_db_with_progress(
    percent_progress_monitor_factory_t& factory, cancellation_predicate_t& cancellation,
    const analysis::capture_directory_t& capture, const corlith::db::dbgen_feature_flags_t& feature_flags,
    std::shared_ptr<const analysis::loaded_kernel_symbols_t>* loaded_kernel_symbols = nullptr);

/// The serial schedule (with an image collector): convert, collect and
/// process the images, load the state.
void generate_serially(db_generation_outcome_t& result, percent_progress_monitor_factory_t& factory,
                       executor_interface_t& executor, cancellation_predicate_t& cancellation,
                       const analysis::capture_directory_t& capture, const analysis::analysis_options_t& options,
                       analysis_session_parameters_t& session_parameters, analysis::image_collector_t& image_collector,
                       const analysis::image_processor_t& image_processor,
                       const corlith::db::dbgen_feature_flags_t& feature_flags);

/// The parallel schedule (no image collector): conversion and image
/// processing as two tasks of the executor.
[[nodiscard]] db_generation_outcome_t generate_in_parallel(cancellation_predicate_t& cancellation,
                                                           const analysis::capture_directory_t& capture,
                                                           const analysis::analysis_options_t& options,
                                                           analysis_session_parameters_t& session_parameters,
                                                           executor_interface_t& executor,
                                                           const analysis::image_processor_t& image_processor,
                                                           const corlith::db::dbgen_feature_flags_t& feature_flags);

/// The reuse path: the database stays, the images are processed again.
[[nodiscard]] db_generation_outcome_t load_generated_db(const analysis::capture_directory_t& capture,
                                                        const analysis::analysis_options_t& options,
                                                        analysis_session_parameters_t session_parameters,
                                                        cancellation_predicate_t& cancellation,
                                                        executor_interface_t& executor,
                                                        analysis::image_collector_t* image_collector,
                                                        const analysis::image_processor_t& image_processor,
                                                        analysis::capture_state_t state);

/// Replaces the result's collected jitdump files with those the collector
/// gathers for the capture's processes.
void collect_jitdumps(const analysis::capture_directory_t& capture, executor_interface_t& executor,
                      cancellation_predicate_t& cancellation, analysis::db_generation_result_t& result,
                      const analysis::jitdump_collector_t& collector);

/// The images the capture's reports need; with an image collector also finds
/// them in the search paths, records what was found in session.xml and adds
/// it (and, with the all-images switch or without session.xml, every image
/// file of the capture) to the session parameters' image names.
[[nodiscard]] std::unordered_map<std::string, build_id_t> collect_images(
    const analysis::capture_directory_t& capture, const analysis::analysis_options_t& options,
    analysis_session_parameters_t& session_parameters, analysis::image_collector_t& image_collector,
    cancellation_predicate_t& cancellation);

/// As above for the images `needed` names (those the database's metadata
/// lists), which it returns.
[[nodiscard]] std::unordered_map<std::string, build_id_t> collect_images(
    const analysis::capture_directory_t& capture, std::unordered_map<std::string, build_id_t> needed,
    const analysis::analysis_options_t& options, analysis_session_parameters_t& session_parameters,
    analysis::image_collector_t& image_collector, cancellation_predicate_t& cancellation);

/// Removes the capture's "db" (a symbolic link as a link, never what it
/// points to); a failed removal is logged at WARN and otherwise ignored.
void remove_database_directory(const analysis::capture_directory_t& capture);

/// Removes what interrupted commits left in "db": the staging directories
/// of converters that no longer run, and every one an older converter left
/// (".staging-*", whose names do not tell whether it still runs).
void remove_staging_leftovers(const analysis::capture_directory_t& capture);

/// The per-capture dispatch's converter: reads the session parameters, then
/// runs `generate_db`. A captured.xml that does not describe a convertible
/// perf capture logs ERROR "Cannot convert <path>: ..." and gives
/// invalid_capture_path.
[[nodiscard]] db_generation_outcome_t convert_capture_directory(
    const analysis::capture_directory_t& capture, const analysis::analysis_options_t& options,
    cancellation_predicate_t& cancellation, executor_interface_t& executor,
    analysis::image_collector_t* image_collector, analysis::jitdump_collector_t* jitdump_collector,
    const analysis::image_processor_t& image_processor, const corlith::db::db_feature_flags_t& feature_flags);

}  // namespace corlith::jubrelformat::capture
