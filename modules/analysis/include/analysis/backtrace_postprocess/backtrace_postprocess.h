#pragma once

// The samples report pass: maps every backtrace sample of a capture into
// the report database (one task per thread stream, machines one after
// another), then describes every symbol, image and column the samples refer
// to in the report's profile records.

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "analysis/analysis_options.h"
#include "analysis/backtrace_postprocess/profile_records.h"
#include "analysis/db/read/db_metadata_model.h"
#include "analysis/images/image_map.h"
#include "analysis/images/warning_tracker.h"
#include "analysis/profile/backtrace_sample_mapper.h"
#include "analysis/profile/global_symbol_tracker.h"
#include "analysis/profile/jitted_symbol_resolver.h"
#include "analysis/report_db/report_database.h"
#include "core/cancellation_predicate.h"
#include "core/executors/executor.h"
#include "core/progress/progress_monitor.h"
#include "db/read/db_metadata_file.h"
#include "db/read/db_page_file.h"

namespace corlith::analysis::profile {

/// Writes one record per entry of the tracker's tables, each image named by
/// them once before its first symbol (in uid order): kernel symbols (their
/// covering entry of the machine's list: "symbol != nullptr"), image symbols
/// (image 0: symbol records without image; image 2 is "Unexpected image
/// instance uid"; unknown images "frm != nullptr"), and the jitted symbols
/// after the jitted-code image. `unlisted` (from
/// `register_every_image_symbol`) follows the table's image symbols.
void write_symbol_tables(const profile_record_writer_t& writer, const global_symbol_tracker_t& tracker,
                         const db_kernel_symbols_metadata_t& kernel_symbols, images::image_map_t& image_map,
                         jitted_resolver_t& resolver, std::span<const unlisted_image_symbol_t> unlisted = {});

/// Gives every function of every image of `all_images` (the jitted-code
/// image excepted), and every inlined subroutine their regions name, a uid;
/// then the kernel image of `image_map` when the list lacks it. The ones
/// the tracker's table lacked come back in uid order, for
/// `write_symbol_tables`, and stay out of the table.
[[nodiscard]] std::vector<unlisted_image_symbol_t> register_every_image_symbol(
    global_symbol_tracker_t& tracker, images::image_map_t& image_map,
    std::span<const images::function_record_map_t* const> all_images);

/// The steps of the pass: mapping the threads of each machine, then done.
enum class backtrace_postprocess_step_t : std::uint32_t {
    not_started = 0,
    threads = 1,
    finished = 2,
};

/// The capture's backtrace samples: its directory of machines (children
/// keyed by machine uid, each holding one stream per thread keyed by thread
/// id and the machine's call-tree tokens as items).
struct backtrace_samples_source_t {
    const corlith::db::db_metadata_tables_t& tables;
    const corlith::db::read::db_page_mmap_file_t& data;
    corlith::db::db_entry_id_t samples_directory = 0;
};

/// What the pass shares with the rest of report generation.
struct backtrace_postprocess_services_t {
    images::warning_tracker_t& warnings;
    std::shared_ptr<const images::const_image_map_interface_t> const_image_map;
    std::shared_ptr<images::image_map_mutable_state_t> image_map_state;
    jitted_resolver_t& jitted_symbols;
    /// Every image whose symbols all get a uid when `vavuziz_all_symbols`
    /// is set (the kernel image is added when absent).
    std::span<const images::function_record_map_t* const> all_images;
};

/// Runs the pass into `report_directory`. True when every thread stream was
/// read to its end; false when a task stopped early (cancellation), in which
/// case the later machines are not read and no profile records are written.
/// Samples whose stack maps to no frame are counted and reported by one
/// low-severity warning. Errors leave as exceptions (after the running tasks
/// of the machine have stopped).
bool postprocess_backtrace(executor_interface_t& executor, const report_db::report_db_directory_t& report_directory,
                           const db::read::db_metadata_model_t& model, backtrace_postprocess_services_t& services,
                           const analysis_options_t& options,
                           progress_monitor_t<backtrace_postprocess_step_t>& progress,
                           cancellation_predicate_t& cancellation, const backtrace_samples_source_t& samples);

/// As above, over the parts of the capture's metadata that the pass reads.
bool postprocess_backtrace(executor_interface_t& executor, const report_db::report_db_directory_t& report_directory,
                           const sample_mapping_metadata_t& metadata, const db::read::db_counters_metadata_t& counters,
                           backtrace_postprocess_services_t& services, const analysis_options_t& options,
                           progress_monitor_t<backtrace_postprocess_step_t>& progress,
                           cancellation_predicate_t& cancellation, const backtrace_samples_source_t& samples);

}  // namespace corlith::analysis::profile
