#pragma once

// The task that writes the binned file of one counter series at one bin
// duration, chosen by the series' counter class, and the driver step that
// makes one such task per usable counter series and bin duration.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "analysis/db/read/db_metadata_model.h"
#include "analysis/db_generation/db_generation_result.h"
#include "core/cancellation_predicate.h"
#include "core/executors/executor.h"
#include "core/types/counters.h"
#include "db/read/db_sorted_stream_reader.h"

namespace corlith::analysis {
struct capture_database_view_t;
}

namespace corlith::analysis::report {

/// One counter file of the timeline export: its root key, series key, path
/// relative to the capture directory (with "/" separators) and bin duration
/// (0 for a raw file).
struct counter_series_file_record_t {
    std::int32_t root_key = 0;
    std::int32_t series_key = 0;
    std::string path;
    std::int64_t bin_duration = 0;

    friend bool operator==(const counter_series_file_record_t&, const counter_series_file_record_t&) = default;
};

/// What a binned counter task gives back: status 0 (the file was written
/// and closed), 1 (the counter class has no binned file; nothing was read or
/// written) or 2 (cancellation stopped the binning), and its file record.
struct binned_file_generation_result_t {
    std::int32_t status = 0;
    counter_series_file_record_t file;
};

/// Bins the series by its counter class: delta, incident, absolute and
/// constant series are written to `path`; any other class gives 1. The
/// absolute and constant binnings take the duration of virtual machine 0
/// from `metadata` (its absence raises std::out_of_range).
[[nodiscard]] std::int32_t bin_counter_series(::corlith::db::read::db_sorted_stream_reader_t& reader, std::int32_t series_key,
                                              counter_class_t counter_class, const std::filesystem::path& path,
                                              std::int64_t bin_duration, const db::read::db_metadata_model_t& metadata,
                                              const cancellation_predicate_t& cancellation);

/// The body of one binned counter task; run once by the executor.
struct binned_counter_task {
    ::corlith::db::read::db_sorted_stream_reader_t reader;
    std::filesystem::path path;
    std::int64_t bin_duration = 0;
    std::int32_t series_key = 0;
    counter_class_t counter_class = counter_class_t::delta;
    counter_series_file_record_t file;

    binned_file_generation_result_t operator()(const db::read::db_metadata_model_t& metadata,
                                               const cancellation_predicate_t& cancellation);
};

/// Writes the binned file of every usable counter series of root keys 8
/// (capture-daemon counters) and 7 (annotation counters) for every positive
/// bin duration, one executor task each, below the capture's timeline
/// directory. Returns false when cancellation stopped the visit or a task;
/// a task's failure is raised once every task has finished.
[[nodiscard]] bool generate_binned_counter_files(executor_interface_t& executor,
                                                 const cancellation_predicate_t& cancellation,
                                                 const db_generation_result_t& result,
                                                 const capture_database_view_t& database,
                                                 const std::vector<std::int64_t>& bin_durations,
                                                 std::vector<counter_series_file_record_t>* files = nullptr);

}  // namespace corlith::analysis::report
