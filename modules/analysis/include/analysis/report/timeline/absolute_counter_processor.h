#pragma once

// Binning of the counter classes whose samples count by timestamp and value
// alone: an absolute counter's sample holds until the next sample of the same
// device and thread, an incident counter's sample counts only in its own bin,
// and a constant counter keeps its first value for the whole capture.

#include <cstdint>
#include <filesystem>
#include <string>

#include "analysis/report/timeline/counter_bin_sinks.h"
#include "core/cancellation_predicate.h"
#include "db/read/db_sorted_stream_reader.h"

namespace corlith::analysis::report {

/// The open bin of one device and thread.
struct sample_bin_state_t {
    bin_duration_t bin_duration = 0;
    std::int64_t bin_index = 0;
    counter_bin_stats stats;
    bool open = false;
};

/// "<seconds>.<nine digits>", with a "-" for a negative duration.
[[nodiscard]] std::string bin_duration_seconds_text(bin_duration_t bin_duration);

/// Bins an absolute counter series into the file at `path`: one row per bin
/// that received samples, stretched up to the next such bin of its device and
/// thread, the last one through the bin that holds `capture_end`. True when
/// the whole stream was read, false when cancellation stopped it (the last
/// rows are then not written; the file is closed either way).
[[nodiscard]] bool bin_absolute_counter_series(::corlith::db::read::db_sorted_stream_reader_t& reader, std::int32_t series_key,
                                               const std::filesystem::path& path, bin_duration_t bin_duration,
                                               const cancellation_predicate_t& cancellation,
                                               std::int64_t capture_end);

/// As above for an incident counter: one row per bin that received samples.
[[nodiscard]] bool bin_incident_counter_series(::corlith::db::read::db_sorted_stream_reader_t& reader, std::int32_t series_key,
                                               const std::filesystem::path& path, bin_duration_t bin_duration,
                                               const cancellation_predicate_t& cancellation);

/// A constant counter: the first value of each device and thread over the
/// whole capture.
[[nodiscard]] bool bin_constant_counter_series(::corlith::db::read::db_sorted_stream_reader_t& reader, std::int32_t series_key,
                                               const std::filesystem::path& path, bin_duration_t bin_duration,
                                               const cancellation_predicate_t& cancellation,
                                               std::int64_t capture_end);

}  // namespace corlith::analysis::report
