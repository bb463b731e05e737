#pragma once

// The binned activity timeline of one activity series for one bin duration:
// per device and thread, the percentage of every bin spent in each state,
// runs of adjacent equal bins merged into one row.

#include <compare>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <vector>

#include "analysis/db/read/db_metadata_model.h"
#include "analysis/report/timeline/binned_counter_task.h"
#include "analysis/utils/arrow_helpers.h"
#include "core/cancellation_predicate.h"
#include "core/types/counters.h"
#include "db/read/db_sorted_stream_reader.h"

namespace corlith::analysis::report {

/// A run of adjacent bins of one device and thread with equal percentages;
/// `values` holds, per state, the sum over the run's bins.
struct activity_bin_row_t {
    std::int64_t start = 0;
    std::int64_t end = 0;
    std::uint32_t device_no = 0;
    std::uint64_t thread = 0;
    std::int64_t first_bin = 0;
    std::uint64_t bin_count = 0;
    std::vector<double> values;

    friend bool operator==(const activity_bin_row_t&, const activity_bin_row_t&) = default;
};

/// A device number and a thread, ordered by device, then thread (unsigned).
struct activity_thread_key_t {
    std::uint32_t device_no = 0;
    std::uint64_t thread = 0;

    friend auto operator<=>(const activity_thread_key_t&, const activity_thread_key_t&) = default;
};

/// What the binner knows of one device and thread.
struct activity_thread_state_t {
    std::uint64_t state_index = 0;
    /// In a state whose index is below the state count.
    bool active = false;
    /// The time up to which the thread's time is accounted.
    std::int64_t last_time = 0;
    std::int64_t bin_index = 0;
    bool bin_open = false;
    std::vector<double> bin_values;
    /// The run of closed bins not written yet.
    std::optional<activity_bin_row_t> pending_row;
};

/// The binned activity file: "start_timestamp", "end_timestamp",
/// "device_no", "thread" (32-bit, see `to_parquet_thread_id`) and
/// "activity1" to "activityN", 8192 rows to a row group. The destructor
/// closes a writer still open, logging "Failed to close binned activity
/// counter parquet writer: " and the failure.
class binned_activity_parquet_writer_t {
public:
    binned_activity_parquet_writer_t(const std::filesystem::path& path, std::size_t state_count);

    /// A row without exactly N values fails "row.values.size() ==
    /// activity_values.size()".
    void append(const activity_bin_row_t& row);
    void close();

private:
    utils::parquet_row_batch_sink sink_;
    std::size_t state_count_;
};

/// Where the binner's rows go: the writer, unless cancellation was asked.
struct activity_row_sink_t {
    binned_activity_parquet_writer_t& writer;
    const cancellation_predicate_t& cancellation;

    /// False, and nothing written, once cancellation was requested.
    bool operator()(const activity_bin_row_t& row) const;
};

class activity_counter_binner_t {
public:
    /// A bin duration of 0 or less fails "this->bin_duration > 0", a negative
    /// capture duration "this->capture_duration >= 0".
    activity_counter_binner_t(std::int64_t bin_duration, std::int64_t capture_duration, std::uint64_t state_count);

    /// The state of `key`, zeroed when the key is new.
    activity_thread_state_t& thread(const activity_thread_key_t& key);

    [[nodiscard]] std::map<activity_thread_key_t, activity_thread_state_t>& threads() noexcept { return threads_; }

    const std::int64_t bin_duration;
    const std::int64_t capture_duration;
    const std::uint64_t state_count;

private:
    std::map<activity_thread_key_t, activity_thread_state_t> threads_;
};

/// Accounts the thread's time up to `time` (never past the capture
/// duration); false when the sink refused a row.
[[nodiscard]] bool advance_thread(activity_counter_binner_t& binner, const activity_thread_key_t& key,
                                  activity_thread_state_t& state, std::int64_t time, const activity_row_sink_t& sink);

/// Closes the open bin into the pending row, merging it when it extends the
/// run with equal percentages; false when the sink refused a row.
[[nodiscard]] bool close_bin(activity_counter_binner_t& binner, const activity_thread_key_t& key,
                             activity_thread_state_t& state, const activity_row_sink_t& sink);

/// The body of one binned activity task: status 1 (nothing read or written)
/// when `description` is not an activity, 2 when cancelled (the file is
/// closed with the rows so far), else 0 with the file written. Timestamps
/// that go backwards fail "activity stream records are not timestamp
/// ordered"; records with a negative timestamp are passed over.
[[nodiscard]] binned_file_generation_result_t run_binned_activity_export(
    const counter_basic_properties_t& description, ::corlith::db::read::db_sorted_stream_reader_t& reader,
    const std::filesystem::path& path, std::int64_t bin_duration, counter_series_file_record_t file,
    const db::read::db_metadata_model_t& metadata, const cancellation_predicate_t& cancellation);

/// One binned activity task; run once by the executor.
struct binned_activity_task {
    ::corlith::db::read::db_sorted_stream_reader_t reader;
    std::filesystem::path path;
    std::int64_t bin_duration = 0;
    /// Lives in the metadata model.
    const counter_basic_properties_t* description = nullptr;
    counter_series_file_record_t file;

    binned_file_generation_result_t operator()(const db::read::db_metadata_model_t& metadata,
                                               const cancellation_predicate_t& cancellation);
};

}  // namespace corlith::analysis::report
