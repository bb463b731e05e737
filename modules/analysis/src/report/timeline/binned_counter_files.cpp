/*
 * Builds the relative paths of binned counter files and writes delta rows to them as Parquet. A
 * writer holds one sink with a fixed five-column schema; rows are appended column by column, and
 * free functions flush a batch or close the file through the same sink. Appending through the
 * delta row sink first checks for cancellation.
 */
#include "analysis/report/timeline/binned_counter_files.h"

#include <string>

namespace corlith::analysis::report {

namespace fs = std::filesystem;
using parquet::column_type_t;

// Keys 2 and 3 with a duration of 100 give
// "key_type=2/series_id=3/bin_duration=100/counter.parquet", so files of different durations stay
// apart.
fs::path counter_series_file_path(std::int32_t root_key, std::int32_t series_key, std::int64_t bin_duration) {
    return fs::path("key_type=" + std::to_string(root_key)) / ("series_id=" + std::to_string(series_key)) /
           ("bin_duration=" + std::to_string(bin_duration)) / "counter.parquet";
}

std::string generic_path_text(const fs::path& path) {
    std::string text = path.generic_string();
    // A path built on another platform may carry its separators in the
    // file names here.
    for (char& c : text) {
        // Every backslash is replaced, even one that is a real part of a name.
        if (c == '\\') {
            c = '/';
        }
    }
    return text;
}

namespace {

std::shared_ptr<const utils::parquet_schema_t> binned_counter_schema() {
    // Built once and shared by all writers. The column order has to match the builder indices used
    // in append.
    static const auto schema = std::make_shared<const utils::parquet_schema_t>(utils::parquet_schema_t{
        {"start_timestamp", column_type_t::int64, false},
        {"end_timestamp", column_type_t::int64, false},
        {"device_no", column_type_t::uint32, false},
        {"thread", column_type_t::uint32, false},
        {"value", column_type_t::float64, false},
    });
    return schema;
}

}  // namespace

binned_counter_parquet_writer_t::binned_counter_parquet_writer_t(const fs::path& path)
    : sink_(path, binned_counter_schema(), {}, "Failed to close binned counter parquet writer: ") {}

void binned_counter_parquet_writer_t::append(const binned_counter_row_t& row) {
    using utils::check_status_or_throw_codec_exception;
    // Converted before any column takes a value, so that a refused thread
    // leaves every builder at the same length.
    const std::uint32_t thread = utils::to_parquet_thread_id(row.thread);
    // A failed append throws, so the remaining columns and the row count below are not reached.
    check_status_or_throw_codec_exception(sink_.builder(0).append_int64(row.start), "append start_timestamp");
    check_status_or_throw_codec_exception(sink_.builder(1).append_int64(row.end), "append end_timestamp");
    check_status_or_throw_codec_exception(sink_.builder(2).append_uint32(row.device_no), "append device_no");
    check_status_or_throw_codec_exception(sink_.builder(3).append_uint32(thread),
                                          "append thread");
    check_status_or_throw_codec_exception(sink_.builder(4).append_double(row.value), "append value");
    // Counted last, once all five columns hold a value for this row.
    sink_.row_appended();
}

void write_parquet_row_batch(binned_counter_parquet_writer_t& writer) { utils::write_parquet_row_batch(writer.sink_); }

void close_parquet_writer(binned_counter_parquet_writer_t& writer) { utils::close_parquet_writer(writer.sink_); }

// Returns false without writing once cancellation is set, so a caller can tell that the row was
// dropped.
bool append_delta_row(const delta_row_sink_t& sink, const binned_counter_row_t& row) {
    if (sink.cancellation.is_set()) {
        return false;
    }
    sink.writer.append(row);
    return true;
}

}  // namespace corlith::analysis::report
