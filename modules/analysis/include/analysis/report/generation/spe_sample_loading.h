#pragma once

// Loading the SPE samples of one thread into the raw counter blocks of an SPE
// report group: the task that reads the thread's stream of the report
// database, classifies every sample in the window into the block of its CPU
// cluster in private accumulators, and merges them once into the load's
// shared ones.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <unordered_map>

#include "analysis/db/read/metadata/db_device_metadata.h"
#include "analysis/report/generation/backtrace_sample_loading.h"
#include "analysis/report/generation/spe_raw_counters.h"
#include "analysis/report/raw_profile_metadata.h"
#include "analysis/report/sample_load_options.h"
#include "analysis/report_db/report_database.h"
#include "core/cancellation_predicate.h"
#include "core/progress/percent_progress_monitor.h"
#include "core/types/strong_ids.h"

namespace corlith::analysis::report {

/// The report database directory key of the SPE sample streams.
inline constexpr report_db::report_root_type_key_t spe_samples_directory_key = report_db::report_root_type_key_t::spe;

/// A group's cluster number -> the index of its block in the rows.
using spe_cluster_index_map_t = std::unordered_map<cluster_no_t, std::uint64_t>;

/// What the loading task of one thread works on. Everything referred to is
/// only read while tasks run, except the shared accumulators (under their
/// mutex), the finished-task counter and the load's own flag.
struct spe_sample_task_t {
    /// The symbol definitions of the report.
    const profile_symbols_t& symbols;
    /// The group's cluster indices; only read when `core_clusters` is set.
    const spe_cluster_index_map_t& cluster_indices;
    /// Filter window and cores, grouping flags, inline folding
    /// (`use_inlines`) and per-instruction values (`keep_instruction_data`).
    const sample_load_options_t& options;
    /// The capture's flag: read only.
    const cancellation_predicate_t& capture_cancelled;
    /// The load's own flag: read before each record, set when the task fails;
    /// may be null.
    cancellation_predicate_t* load_cancelled = nullptr;
    /// Rises by one when the task has merged.
    std::atomic<std::uint64_t>& finished_tasks;
    /// Rows and totals, per-group trees and annotations, each num_clusters ×
    /// 140 counters wide, with the mutex that guards them.
    shared_accumulators_t& shared;
    /// The machine's CPUs by core number, for their cluster numbers; null in
    /// the group of all clusters together (every sample counts in block 0).
    const std::map<std::uint32_t, db_cpu_description_t>* core_clusters = nullptr;
    /// The report database, kept alive while the task runs.
    std::shared_ptr<const report_db::report_db_reader_t> database;
    /// The directory that holds the thread's stream.
    corlith::db::db_entry_id_t parent_id = 0;
    /// The thread's machine, for the core filter.
    std::uint64_t machine_key = 0;
    /// At least 1.
    std::uint64_t num_clusters = 1;
    unique_process_id_t process = unique_process_id_t{0};
    unique_thread_id_t thread = unique_thread_id_t{0};
};

/// Reads the samples of the task's thread inside the filter's window and
/// cores, classifies each into the block of its cluster and merges the
/// result into the shared accumulators; true then. False, with nothing
/// merged and the task not counted, when either flag is set before a record.
/// Samples with an unknown operation class are counted without their
/// operation, and samples on a core without a known cluster are left out of
/// a clustered load; each kind, when there are any, gives one WARN. A
/// damaged record, records out of order, or a symbol uid without definition
/// fail; the load's flag is then set.
bool accumulate_spe_samples(const spe_sample_task_t& task, percent_progress_monitor_factory_t& factory);

}  // namespace corlith::analysis::report
