#pragma once

// The counter files of the timeline export: where the file of one counter
// series at one bin duration lives, how a path is recorded as text, and the
// writer of the binned delta counter file (one row per run of bins of equal
// value).

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "analysis/utils/arrow_helpers.h"
#include "core/cancellation_predicate.h"

namespace corlith::analysis::report {

/// "key_type=<root>/series_id=<series>/bin_duration=<bin>/counter.parquet",
/// numbers in signed decimal, joined with the platform's separator; bin
/// duration 0 is the raw file.
[[nodiscard]] std::filesystem::path counter_series_file_path(std::int32_t root_key, std::int32_t series_key,
                                                             std::int64_t bin_duration);

/// The narrow text of `path` with every separator ("\" included) as "/".
[[nodiscard]] std::string generic_path_text(const std::filesystem::path& path);

/// One run of consecutive bins of one key whose bin values are equal: the
/// row of the binned delta counter file, with the first bin and the number
/// of bins that the run merging needs (they are not written).
struct binned_counter_row_t {
    std::int64_t start = 0;
    std::int64_t end = 0;
    std::uint32_t device_no = 0;
    std::uint64_t thread = 0;
    std::int64_t first_bin = 0;
    std::uint64_t bin_count = 0;
    double value = 0;
};

/// The binned delta counter file: "start_timestamp", "end_timestamp",
/// "device_no", "thread" (32-bit, see `to_parquet_thread_id`) and "value"
/// (a double), written 8192 rows to a row group. The destructor closes a
/// writer still open, logging a failure instead of raising it.
class binned_counter_parquet_writer_t {
public:
    /// Creates the missing directories and opens the file ("open parquet
    /// output", "open parquet writer").
    explicit binned_counter_parquet_writer_t(const std::filesystem::path& path);

    /// Appends one row; a full batch is written as one row group.
    void append(const binned_counter_row_t& row);

    [[nodiscard]] std::uint64_t pending_rows() const noexcept { return sink_.pending_rows(); }
    [[nodiscard]] bool is_open() const noexcept { return sink_.is_open(); }

private:
    friend void write_parquet_row_batch(binned_counter_parquet_writer_t& writer);
    friend void close_parquet_writer(binned_counter_parquet_writer_t& writer);

    utils::parquet_row_batch_sink sink_;
};

/// Writes the pending rows as one row group.
void write_parquet_row_batch(binned_counter_parquet_writer_t& writer);
/// Writes what is pending and finishes the file; a closed writer is left
/// alone.
void close_parquet_writer(binned_counter_parquet_writer_t& writer);

/// What the delta binning appends through: the writer and the cancellation
/// flag of its task.
struct delta_row_sink_t {
    binned_counter_parquet_writer_t& writer;
    const cancellation_predicate_t& cancellation;
};

/// Appends `row` unless cancellation was requested: false then, and nothing
/// is appended (rows already pending stay).
[[nodiscard]] bool append_delta_row(const delta_row_sink_t& sink, const binned_counter_row_t& row);

}  // namespace corlith::analysis::report
