#pragma once

// The Parquet part of the timeline export of one capture: the counter series
// of the analysis database as raw and binned "counter.parquet" files below
// "report-new/quvex/timeline", and their list, counter_series_files.json.

#include <cstddef>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <vector>

#include "analysis/capture_services.h"
#include "analysis/db/read/db_metadata_model.h"
#include "analysis/report/timeline/binned_counter_task.h"
#include "analysis/report/timeline_parquet_generator/raw_parquet_file.h"
#include "analysis/utils/arrow_helpers.h"
#include "core/cancellation_predicate.h"
#include "core/capture_directory.h"
#include "core/executors/executor.h"
#include "core/progress/percent_progress_monitor.h"

namespace corlith::analysis::report {

/// One row of a raw counter file: a counter record with its index key.
struct raw_counter_row_t {
    std::int64_t timestamp = 0;
    std::uint64_t sequence = 0;
    std::uint32_t device_no = 0;
    /// All ones stands for no thread.
    std::uint64_t thread = 0;
    std::int64_t duration = 0;
    std::int64_t value = 0;
};

/// The raw counter file: "timestamp", "sequence", "device_no", "thread"
/// (32-bit, see `to_parquet_thread_id`), "duration" and "value", none
/// nullable, 8192 rows to a row group. The destructor closes a writer still
/// open, logging "Failed to close raw counter parquet writer: " and the
/// failure instead of raising it.
class raw_counter_parquet_writer_t {
public:
    /// Creates the missing directories and opens the file ("open parquet
    /// output", "open parquet writer").
    explicit raw_counter_parquet_writer_t(const std::filesystem::path& path);

    /// Appends one row; a thread that does not fit the column raises
    /// "parquet thread id exceeds uint32 range" and appends nothing.
    void append(const raw_counter_row_t& row);
    /// Writes the rows `next` makes until it makes none, then closes the
    /// file as `close` does: `next(row)` fills `row` and gives true, or
    /// gives false at the end. The rows go straight into the writer, a
    /// vector of rows at a time. A thread that does not fit is refused as by
    /// `append`, and a failure of `next` raised: either way the rows before
    /// it are those of the closed file.
    template <typename Next>
    void close_with_rows(Next&& next);
    /// Writes what is pending and puts the file in place ("close parquet
    /// writer", "close parquet output").
    void close();

private:
    raw_parquet_file_t file_;
};

template <typename Next>
void raw_counter_parquet_writer_t::close_with_rows(Next&& next) {
    std::exception_ptr refused;
    file_.close_with_rows<std::int64_t, std::uint64_t, std::uint32_t, std::uint32_t, std::int64_t, std::int64_t>(
        [&](const auto& room) {
            const auto [timestamps, sequences, devices, threads, durations, values] = room.columns;
            std::size_t filled = 0;
            try {
                for (raw_counter_row_t row; filled < room.rows && next(row); ++filled) {
                    // Only a thread that does not fit takes the checked
                    // conversion, which refuses it.
                    const std::uint32_t thread = row.thread < 0xFFFFFFFFULL ? static_cast<std::uint32_t>(row.thread)
                                                                            : utils::to_parquet_thread_id(row.thread);
                    timestamps[filled] = row.timestamp;
                    sequences[filled] = row.sequence;
                    devices[filled] = row.device_no;
                    threads[filled] = thread;
                    durations[filled] = row.duration;
                    values[filled] = row.value;
                }
            } catch (...) {
                // Fewer rows than asked end them; the failure is raised once
                // the file is closed.
                refused = std::current_exception();
            }
            return filled;
        });
    if (refused) {
        std::rethrow_exception(refused);
    }
}

/// The timeline report of one capture for `bin_durations` (0 asks for the
/// raw files, every other value is one bin width):
/// - the raw file of every usable series of root keys 8 (capture-daemon
///   counters), 7 (annotation counters) and 16 (metric events), then of the
///   activity series of roots 1 (capture-daemon) and 0 (annotation), one
///   executor task each;
/// - one executor task per usable series and positive bin duration (the
///   counter roots' activity series and classes outside the table have
///   none; the activity roots' series are binned by state);
/// - every task created before the first is waited for, and read in the
///   order of creation;
/// - the state definitions table of every usable activity series;
/// - counter_series_files.json with the raw records first, then those of the
///   binned files in task order;
/// - the scheduler tables (`generate_scheduler_timeline`), whose result is
///   the report's.
/// A series is usable when it is described, its directory exists under its
/// root and holds the stream of virtual machine 0; the series of one root
/// are visited in ascending series key. Repeated bin durations log ERROR
/// "Duplicate bin duration requested" and write nothing. Any failure from
/// then on (a series with streams of several machines, a thread that does
/// not fit, a task's failure) logs ERROR "Failed to generate binned counter
/// parquet data: " and the failure; cancellation stops the work. Both give
/// false, keep what was written and leave the file list unwritten. Every task
/// has finished when the call returns.
[[nodiscard]] bool generate_timeline_report(const capture_directory_t& capture,
                                            const db::read::db_metadata_model_t& metadata,
                                            const capture_database_view_t& database,
                                            const std::vector<std::int64_t>& bin_durations,
                                            percent_progress_monitor_factory_t& factory,
                                            executor_interface_t& executor,
                                            const cancellation_predicate_t& cancellation);

}  // namespace corlith::analysis::report
