#pragma once

// The counter stream records that every binning of a counter series reads,
// and the binning of delta counters: each record's value is shared out over
// the bins its interval covers, in proportion to the time it spends in each,
// and runs of consecutive bins of equal value become one row of the binned
// counter file.

#include <compare>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>

#include "analysis/report/timeline/binned_counter_files.h"
#include "core/cancellation_predicate.h"
#include "db/read/db_sorted_stream_reader.h"

namespace corlith::analysis::report {

/// One record of a counter stream: the value of one device and thread over
/// the interval [timestamp, timestamp + duration).
struct counter_stream_record_t {
    std::uint32_t device_no = 0;
    /// All ones stands for no thread.
    std::uint64_t thread = 0;
    std::int64_t duration = 0;
    std::int64_t value = 0;

    friend bool operator==(const counter_stream_record_t&, const counter_stream_record_t&) = default;
};

/// The four packed integers at the front of `bytes` (bytes after them are
/// ignored); of the first only the low 32 bits count. A truncated or
/// malformed integer fails the packed-integer checks.
[[nodiscard]] counter_stream_record_t decode_counter_stream_record(std::span<const std::uint8_t> bytes);

/// Records are binned per device and thread, ordered by device, then thread.
struct counter_bin_key_t {
    std::uint32_t device_no = 0;
    std::uint64_t thread = 0;

    friend bool operator==(const counter_bin_key_t&, const counter_bin_key_t&) = default;
    friend auto operator<=>(const counter_bin_key_t&, const counter_bin_key_t&) = default;
};

/// The binning state of one key: its pending record, its open bin and the
/// run of bins not yet written.
struct delta_counter_state_t {
    std::int64_t previous_end = 0;
    bool has_previous = false;
    std::int64_t cursor = 0;
    std::int64_t record_end = 0;
    std::int64_t record_duration = 0;
    std::int64_t record_value = 0;
    bool record_pending = false;
    std::int64_t bin_index = 0;
    bool bin_open = false;
    double accumulated_value = 0;
    std::int64_t exact_sum = 0;
    /// Every contribution to the open bin was a whole record.
    bool exact = true;
    binned_counter_row_t run_row;
    bool run_pending = false;
};

/// Gives the pending record of `key` to its bins up to `limit`; false only
/// when a row append saw the cancellation.
[[nodiscard]] bool advance_delta_bins(std::int64_t bin_duration, const counter_bin_key_t& key,
                                      delta_counter_state_t& state, std::int64_t limit,
                                      const delta_row_sink_t& sink);

/// Closes the open bin of `key`, extending its pending run or writing that
/// run and starting a new one; false only when a row append saw the
/// cancellation.
[[nodiscard]] bool close_delta_bin(std::int64_t bin_duration, const counter_bin_key_t& key,
                                   delta_counter_state_t& state, const delta_row_sink_t& sink);

/// The delta binning of one series: records in stream order go in, rows of
/// runs go out to the file. The writer's destruction closes a file that
/// `finish` did not.
class delta_counter_binner_t {
public:
    /// Opens the file at `path` (creating its directories); a bin duration
    /// below 1 then fails "this->bin_duration > 0".
    delta_counter_binner_t(const std::filesystem::path& path, std::int64_t duration,
                           const cancellation_predicate_t& cancellation);

    /// Takes the record at `timestamp`; false when a row append saw the
    /// cancellation.
    [[nodiscard]] bool add(std::int64_t timestamp, const counter_stream_record_t& record);
    /// Bins what is pending, writes the last runs in key order and closes the
    /// file; false when a row append saw the cancellation.
    [[nodiscard]] bool finish();

private:
    binned_counter_parquet_writer_t writer_;
    delta_row_sink_t sink_;
    std::map<counter_bin_key_t, delta_counter_state_t> states_;
    std::optional<std::int64_t> last_timestamp_;

public:
    const std::int64_t bin_duration;
};

/// Bins a delta counter series into the file at `path` (its directories are
/// created). True when the whole stream was binned and the file closed;
/// false when cancellation stopped it (the rows written before stay in the
/// file). A bin duration below 1 fails "this->bin_duration > 0" after the
/// (empty) file was opened.
[[nodiscard]] bool bin_delta_counter_series(::corlith::db::read::db_sorted_stream_reader_t& reader,
                                            const std::filesystem::path& path, std::int64_t bin_duration,
                                            const cancellation_predicate_t& cancellation);

}  // namespace corlith::analysis::report
