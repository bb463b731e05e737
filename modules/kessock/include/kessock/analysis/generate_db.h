#pragma once

// The analysis of one bare-metal capture: reuses a complete database or
// generates it, collects the capture's images and processes their metadata.

#include <set>
#include <string>

#include "analysis/capture_services.h"
#include "analysis/db_generation/db_generation_result.h"
#include "core/cancellation_predicate.h"
#include "core/capture_directory.h"
#include "core/executors/executor.h"

namespace corlith::kessock::capture_analysis {

/// The file names of the regular, non-empty files directly in the capture's
/// images directory; empty without one.
[[nodiscard]] std::set<std::string> list_image_file_names(const corlith::analysis::capture_directory_t& capture);

/// Generates the capture's database under a "Process capture" monitor; any
/// result but success raises the cancellation flag.
[[nodiscard]] corlith::analysis::analysis_result_t process_kessock_capture(percent_progress_monitor_factory_t& factory,
                                                                           executor_interface_t& executor,
                                                                           cancellation_predicate_t& cancellation,
                                                                           const corlith::analysis::capture_directory_t& capture);

/// The capture's database, reused when the clean option is off and a
/// complete database written with every generation flag exists, else
/// regenerated; images are processed with `image_processor` in both cases. A
/// failed generation leaves no database directory.
[[nodiscard]] corlith::analysis::db_generation_outcome_t generate_kessock_db(
    const corlith::analysis::capture_directory_t& capture, const corlith::analysis::analysis_options_t& options,
    cancellation_predicate_t& cancellation, executor_interface_t& executor,
    corlith::analysis::image_collector_t* collector, const corlith::analysis::image_processor_t& image_processor);

}  // namespace corlith::kessock::capture_analysis
