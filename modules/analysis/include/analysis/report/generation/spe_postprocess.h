#pragma once

// The SPE report pass: reads every SPE sample of a capture's analysis
// database (one stream per thread under directory 13 -> machine), resolves
// the sampled instruction to a report-wide symbol and writes the sample into
// the thread's stream of report group 3 (group -> machine -> thread). One
// task per thread stream, machines one after another; then every symbol the
// samples met (or, when asked, every symbol of the capture) is described in
// the report's profile records.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "analysis/analysis_options.h"
#include "analysis/backtrace_postprocess/backtrace_postprocess.h"
#include "analysis/db/executable_path_pool_storage.h"
#include "analysis/db/read/db_metadata_model.h"
#include "analysis/db/read/metadata/db_kernel_symbols_metadata.h"
#include "analysis/images/image_map.h"
#include "analysis/profile/global_symbol_tracker.h"
#include "analysis/profile/jitted_symbol_resolver.h"
#include "analysis/report_db/report_database.h"
#include "core/cancellation_predicate.h"
#include "core/executors/executor.h"
#include "core/progress/percent_progress_monitor.h"
#include "core/progress/progress_monitor.h"
#include "core/types/strong_ids.h"
#include "db/read/db_metadata_file.h"
#include "db/read/db_page_file.h"

namespace corlith::analysis::profile {

/// One SPE sample of a thread's stream in the analysis database, decoded.
struct spe_db_sample_t {
    std::uint32_t core = 0;
    /// The sampled instruction: an offset in its mapped file, or the address.
    std::int64_t sample_address = 0;
    /// -1 when the address lies in no known mapping.
    std::int64_t executable_path_id = -1;
    std::uint8_t pc_top_byte = 0;
    /// (counter index, value) in ascending index order, indices unique.
    std::vector<std::pair<std::uint8_t, std::uint16_t>> counters;
    std::int64_t events = 0;
    std::uint16_t data_source = 0;
    std::uint8_t operation_class = 0;
    std::uint8_t operation_subclass = 0;
    std::uint8_t valid_parts = 0;
    std::optional<std::uint64_t> time_since_previous_sample;
    std::optional<std::int64_t> extra_value;

    friend bool operator==(const spe_db_sample_t&, const spe_db_sample_t&) = default;
};

/// Decodes `bytes` into `out` (its counter list is reused); bytes after the
/// last field are ignored. A record that ends inside a field fails "failed
/// to unpack value; chunk too short" - also when the counter count is
/// negative or more than the remaining bytes could hold (a counter takes at
/// least two), checked before anything is reserved; an over-long integer
/// fails "failed to unpack value; invalid encoding"; a counter index given
/// twice fails "inserted".
void decode_spe_db_sample(std::span<const std::uint8_t> bytes, spe_db_sample_t& out);

/// The bytes reserved for one report sample record: enough for the longest
/// encoding of every field.
[[nodiscard]] constexpr std::size_t spe_sample_record_bound(std::size_t counters, bool has_time_since_previous,
                                                            bool has_extra_value) noexcept {
    return 57 + 6 * counters + (has_time_since_previous ? 10 : 0) + (has_extra_value ? 10 : 0);
}

/// Where address resolution put a sample.
struct spe_sample_location_t {
    global_symbol_uid_t uid = global_symbol_uid_t::unknown;
    std::uint64_t pos = 0;
    bool kernel_address = false;
};

/// Writes the report sample record of `sample` at `location` at the start of
/// `out`; returns the bytes used. A field that does not fit fails
/// "unexpected short write".
std::size_t write_spe_report_sample(std::span<std::uint8_t> out, const spe_db_sample_t& sample,
                                    const spe_sample_location_t& location);

/// What every thread task of one SPE pass shares. Owned by the pass.
struct spe_postprocess_context_t {
    /// The SPE report's directory: its children are the report groups.
    report_db::report_db_directory_t report_directory;
    images::image_map_pool_t& image_maps;
    const hashed_executable_path_records_t& executable_paths;
    const db_kernel_symbols_metadata_t& kernel_symbols;
    jitted_resolver_t& jitted_symbols;
    /// Polled once per record; a failing task sets it so the others stop.
    cancellation_predicate_t& cancellation;
    global_symbol_tracker_t& tracker;
};

/// One thread's SPE stream in the analysis database.
struct spe_thread_input_t {
    const corlith::db::read::db_page_mmap_file_t& data;
    /// The index blocks of the stream (empty for a stream without records).
    std::span<const corlith::db::l0_index_entry_t> index;
    vm_uid_t vm{};
    unique_thread_id_t thread{};
    /// Counts the tasks of the machine that read their whole stream.
    std::atomic<std::uint64_t>& finished_threads;
};

/// "SPE report generation for " followed by the thread id ("idle",
/// "system_wide" or decimal).
[[nodiscard]] std::string spe_task_label(unique_thread_id_t thread);

/// Runs the task of one thread: true when the stream was read to its end
/// (the thread then counts as finished), false when it stopped on
/// cancellation after the record in progress. A thread without records gets
/// no report stream. A failure sets the cancellation flag, lets the report
/// stream write what it holds and leaves as the exception.
bool postprocess_spe_thread(spe_postprocess_context_t& context, const spe_thread_input_t& input,
                            percent_progress_monitor_factory_t& factory);

/// Submits the task of one thread; `context` and what `input` refers to must
/// outlive it.
[[nodiscard]] executor_future_t<bool> run_postprocess_spe_task(executor_interface_t& executor,
                                                               spe_postprocess_context_t& context,
                                                               const spe_thread_input_t& input);

/// The capture's SPE samples: its directory 13 (children keyed by machine
/// uid, each with one stream per thread keyed by thread id).
struct spe_samples_source_t {
    const corlith::db::db_metadata_tables_t& tables;
    const corlith::db::read::db_page_mmap_file_t& data;
    corlith::db::db_entry_id_t spe_directory = 0;
};

/// Runs the pass into `report_directory`. True when every thread stream was
/// read to its end; false when a task stopped early, in which case the later
/// machines are not read and no profile records are written. Errors leave as
/// exceptions once the running tasks of the machine have stopped.
bool postprocess_spe(executor_interface_t& executor, const report_db::report_db_directory_t& report_directory,
                     const db::read::db_metadata_model_t& model, backtrace_postprocess_services_t& services,
                     const analysis_options_t& options, progress_monitor_t<backtrace_postprocess_step_t>& progress,
                     cancellation_predicate_t& cancellation, const spe_samples_source_t& samples);

/// As above, over the parts of the capture's metadata that the pass reads.
bool postprocess_spe(executor_interface_t& executor, const report_db::report_db_directory_t& report_directory,
                     const hashed_executable_path_records_t& executable_paths,
                     const db_kernel_symbols_metadata_t& kernel_symbols, backtrace_postprocess_services_t& services,
                     const analysis_options_t& options, progress_monitor_t<backtrace_postprocess_step_t>& progress,
                     cancellation_predicate_t& cancellation, const spe_samples_source_t& samples);

}  // namespace corlith::analysis::profile
