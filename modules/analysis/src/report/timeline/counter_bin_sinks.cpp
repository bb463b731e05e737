/*
 * Turns runs of counter bins into Parquet rows, in one of two layouts fixed at compile time:
 * minimum, maximum, sum and count, or the sum alone. Columns are filled by position, so the order
 * in the schema and the builder numbers in the append code must change together. For each row the
 * shared leading columns come first, then the statistics, and then the row is reported to the
 * batch sink. Bins arrive as numbers and become times by multiplication with the sink's bin
 * duration.
 */
#include "analysis/report/timeline/counter_bin_sinks.h"

#include "core/assertion.h"

namespace corlith::analysis::report {

namespace fs = std::filesystem;
using parquet::column_type_t;
using utils::check_status_or_throw_codec_exception;

namespace {

// Columns 0 to 3 are common to both layouts. After them come min_value, max_value, sum_value and
// count as 4 to 7, or sum_value alone as 4.
template <counter_bin_columns_t Columns>
std::shared_ptr<const utils::parquet_schema_t> counter_bin_schema() {
    utils::parquet_schema_t columns{
        {"start_timestamp", column_type_t::int64, false},
        {"end_timestamp", column_type_t::int64, false},
        {"device_no", column_type_t::uint32, false},
        {"thread", column_type_t::uint32, false},
    };
    if constexpr (Columns == counter_bin_columns_t::all_statistics) {
        columns.push_back({"min_value", column_type_t::int64, false});
        columns.push_back({"max_value", column_type_t::int64, false});
    }
    columns.push_back({"sum_value", column_type_t::int64, false});
    if constexpr (Columns == counter_bin_columns_t::all_statistics) {
        columns.push_back({"count", column_type_t::int64, false});
    }
    // There is one such object for each layout, shared by its sinks. The language guarantees that
    // it is initialised once even when several threads open sinks at the same moment.
    static const auto schema = std::make_shared<const utils::parquet_schema_t>(std::move(columns));
    return schema;
}

// The time of a bin boundary; computed without signed overflow (a boundary
// past the time range wraps as the 64-bit product does).
std::int64_t bin_time(bin_duration_t bin_duration, std::int64_t bin) {
    // With bins of 1000, bin 10 starts at 10000. Negative factors come out right too, since the
    // product is taken modulo 2^64 and converted back.
    return static_cast<std::int64_t>(static_cast<std::uint64_t>(bin_duration) * static_cast<std::uint64_t>(bin));
}

// The columns every bin row starts with: "device_no" and "thread" are
// appended first, then the run's start and end.
void append_bin_bounds(utils::parquet_row_batch_sink& sink, std::uint32_t device_no, std::uint64_t thread,
                       bin_duration_t bin_duration, std::int64_t first_bin, std::int64_t bin_count) {
    // Converted before anything is appended: an id that does not fit throws while the columns
    // still have equal lengths, and the sink can then still be closed to a readable file. The id
    // of all ones becomes 4294967295, so a thread that really has that number is refused.
    const std::uint32_t stored_thread = utils::to_parquet_thread_id(thread);
    check_status_or_throw_codec_exception(sink.builder(2).append_uint32(device_no), "append device_no");
    check_status_or_throw_codec_exception(sink.builder(3).append_uint32(stored_thread), "append thread");
    check_status_or_throw_codec_exception(sink.builder(0).append_int64(bin_time(bin_duration, first_bin)),
                                          "append start_timestamp");
    // The end is exclusive, the start of the bin after the run: first bin 10 and three bins of
    // 1000 give 13 * 1000 = 13000. The sum of the bin numbers is unsigned for the same reason as
    // the product.
    check_status_or_throw_codec_exception(
        sink.builder(1).append_int64(bin_time(bin_duration, static_cast<std::int64_t>(
                                                                static_cast<std::uint64_t>(first_bin) +
                                                                static_cast<std::uint64_t>(bin_count)))),
        "append end_timestamp");
}

}  // namespace

// The layout also selects the text put in front of a close failure, so a log line tells which kind
// of sink it came from.
template <counter_bin_columns_t Columns>
parquet_counter_bin_sink_t<Columns>::parquet_counter_bin_sink_t(const fs::path& path, bin_duration_t bin_duration)
    : sink_(path, counter_bin_schema<Columns>(), {},
            Columns == counter_bin_columns_t::all_statistics ? "Failed to close absolute counter parquet sink: "
                                                             : "Failed to close incident counter parquet sink: "),
      bin_duration_(bin_duration) {}

// Writes one row for `bin_count` neighbouring bins with the same statistics. These are stored as
// given, not multiplied by the number of bins: {2, 9, 20, 4} over three bins keeps the sum 20.
template <counter_bin_columns_t Columns>
void parquet_counter_bin_sink_t<Columns>::append(std::uint32_t device_no, std::uint64_t thread, std::int64_t first_bin,
                                                 std::int64_t bin_count, const counter_bin_stats& stats) {
    append_bin_bounds(sink_, device_no, thread, bin_duration_, first_bin, bin_count);
    // Builder 4 is min_value in this layout but sum_value in the other, so the two branches cannot
    // share their numbers.
    if constexpr (Columns == counter_bin_columns_t::all_statistics) {
        check_status_or_throw_codec_exception(sink_.builder(4).append_int64(stats.min_value), "append min_value");
        check_status_or_throw_codec_exception(sink_.builder(5).append_int64(stats.max_value), "append max_value");
        check_status_or_throw_codec_exception(sink_.builder(6).append_int64(stats.sum_value), "append sum_value");
        check_status_or_throw_codec_exception(sink_.builder(7).append_int64(stats.count), "append count");
    } else {
        // The minimum, maximum and count passed in are dropped here.
        check_status_or_throw_codec_exception(sink_.builder(4).append_int64(stats.sum_value), "append sum_value");
    }
    // Has to come last, when each column has received its value, because the sink counts a
    // complete row here and forms its row groups from that count.
    sink_.row_appended();
}

// The member definitions are in this source file, so code elsewhere can link against these two
// layouts and no others.
template class parquet_counter_bin_sink_t<counter_bin_columns_t::all_statistics>;
template class parquet_counter_bin_sink_t<counter_bin_columns_t::sum_only>;

// The caller owns the sink; destroying it also finishes the file, even without a call to the close
// function.
std::unique_ptr<parquet_absolute_bin_sink_t> open_counter_bin_parquet_sink(const fs::path& path,
                                                                           bin_duration_t bin_duration) {
    return std::make_unique<parquet_absolute_bin_sink_t>(path, bin_duration);
}

void append_absolute_bin_row(parquet_absolute_bin_sink_t& sink, std::uint32_t device_no, std::uint64_t thread,
                             std::int64_t first_bin, std::int64_t bin_count, const counter_bin_stats& stats) {
    sink.append(device_no, thread, first_bin, bin_count, stats);
}

// Closing happens in the destructor, which logs a failure as an error and does not throw, so the
// caller gets no sign of it here. The pointer is null afterwards, and a second call does nothing.
void close_counter_bin_parquet_sink(std::unique_ptr<parquet_absolute_bin_sink_t>& sink) { sink.reset(); }

std::unique_ptr<parquet_incident_bin_sink_t> open_sum_bin_parquet_sink(const fs::path& path,
                                                                       bin_duration_t bin_duration) {
    return std::make_unique<parquet_incident_bin_sink_t>(path, bin_duration);
}

void append_incident_bin_row(parquet_incident_bin_sink_t& sink, std::uint32_t device_no, std::uint64_t thread,
                             std::int64_t first_bin, std::int64_t bin_count, const counter_bin_stats& stats) {
    sink.append(device_no, thread, first_bin, bin_count, stats);
}

// Behaves as the close function for the statistics layout does, including the null pointer left
// behind.
void close_sum_bin_parquet_sink(std::unique_ptr<parquet_incident_bin_sink_t>& sink) { sink.reset(); }

}  // namespace corlith::analysis::report
