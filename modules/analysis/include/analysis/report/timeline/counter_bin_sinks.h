#pragma once

// The Parquet sinks of the binned timelines of absolute, incident and
// constant counters. Each owns one file, for one counter series at one bin
// duration, writes 8192 rows to a row group and finishes the file when it is
// destroyed (a failure then is logged, not raised).

#include <cstdint>
#include <filesystem>
#include <memory>
#include <set>
#include <utility>

#include "analysis/utils/arrow_helpers.h"

namespace corlith::analysis::report {

/// The length of one bin in the capture's time unit.
using bin_duration_t = std::int64_t;

/// The statistics of one bin: smallest, largest, sum and number of values.
struct counter_bin_stats {
    std::int64_t min_value = 0;
    std::int64_t max_value = 0;
    std::int64_t sum_value = 0;
    std::int64_t count = 0;
};

/// What a counter-bin sink writes of a bin's statistics.
enum class counter_bin_columns_t {
    /// "min_value", "max_value", "sum_value", "count": absolute counters,
    /// one run of bins per row.
    all_statistics,
    /// "sum_value" alone: incident counters, one bin per row.
    sum_only,
};

/// Rows of "start_timestamp", "end_timestamp", "device_no", "thread" and the
/// statistics columns of `Columns`.
template <counter_bin_columns_t Columns>
class parquet_counter_bin_sink_t {
public:
    /// `open_counter_bin_parquet_sink` / `open_sum_bin_parquet_sink`; the bin
    /// duration is not checked.
    parquet_counter_bin_sink_t(const std::filesystem::path& path, bin_duration_t bin_duration);

    /// `append_absolute_bin_row` / `append_incident_bin_row`: the run of
    /// `bin_count` bins from `first_bin`.
    void append(std::uint32_t device_no, std::uint64_t thread, std::int64_t first_bin, std::int64_t bin_count,
                const counter_bin_stats& stats);

    /// Writes what is staged and finishes the file; a second close does
    /// nothing.
    void close() { utils::close_parquet_writer(sink_); }

private:
    utils::parquet_row_batch_sink sink_;
    bin_duration_t bin_duration_;
};

using parquet_absolute_bin_sink_t = parquet_counter_bin_sink_t<counter_bin_columns_t::all_statistics>;
using parquet_incident_bin_sink_t = parquet_counter_bin_sink_t<counter_bin_columns_t::sum_only>;
extern template class parquet_counter_bin_sink_t<counter_bin_columns_t::all_statistics>;
extern template class parquet_counter_bin_sink_t<counter_bin_columns_t::sum_only>;

/// Rows of "start_timestamp" (0), "end_timestamp" (the capture end rounded
/// up to whole bins), "device_no", "thread", "value": the first value of each
/// device and thread; a later value of the same pair is dropped with a
/// warning.
class parquet_constant_bin_sink_t {
public:
    /// `open_constant_bin_parquet`: a bin duration of 0 fails
    /// "bin_duration != bin_duration_t(0)" before anything is created.
    parquet_constant_bin_sink_t(const std::filesystem::path& path, bin_duration_t bin_duration);

    /// `append_constant_bin_value`.
    void append(std::uint32_t device_no, std::uint64_t thread, std::int64_t capture_end, std::int64_t value);

    void close() { utils::close_parquet_writer(*sink_); }

private:
    bin_duration_t bin_duration_;
    std::unique_ptr<utils::parquet_row_batch_sink> sink_;
    std::set<std::pair<std::uint32_t, std::uint64_t>> written_;
};

/// The owning forms the binnings use.
[[nodiscard]] std::unique_ptr<parquet_absolute_bin_sink_t> open_counter_bin_parquet_sink(
    const std::filesystem::path& path, bin_duration_t bin_duration);
void append_absolute_bin_row(parquet_absolute_bin_sink_t& sink, std::uint32_t device_no, std::uint64_t thread,
                             std::int64_t first_bin, std::int64_t bin_count, const counter_bin_stats& stats);
void close_counter_bin_parquet_sink(std::unique_ptr<parquet_absolute_bin_sink_t>& sink);

[[nodiscard]] std::unique_ptr<parquet_incident_bin_sink_t> open_sum_bin_parquet_sink(const std::filesystem::path& path,
                                                                                     bin_duration_t bin_duration);
void append_incident_bin_row(parquet_incident_bin_sink_t& sink, std::uint32_t device_no, std::uint64_t thread,
                             std::int64_t first_bin, std::int64_t bin_count, const counter_bin_stats& stats);
void close_sum_bin_parquet_sink(std::unique_ptr<parquet_incident_bin_sink_t>& sink);

[[nodiscard]] std::unique_ptr<parquet_constant_bin_sink_t> open_constant_bin_parquet(
    const std::filesystem::path& path, bin_duration_t bin_duration);
void append_constant_bin_value(parquet_constant_bin_sink_t& sink, std::uint32_t device_no, std::uint64_t thread,
                               std::int64_t capture_end, std::int64_t value);
void close_constant_bin_parquet(std::unique_ptr<parquet_constant_bin_sink_t>& sink);

/// The end of the constant row: `capture_end` rounded up to a multiple of
/// the bin duration, 0 for an end below 1.
[[nodiscard]] std::int64_t constant_bin_end(std::int64_t capture_end, bin_duration_t bin_duration);

}  // namespace corlith::analysis::report
