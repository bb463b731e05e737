/*
 * Writes a counter that keeps one value for the whole capture as one Parquet row per device and
 * thread, spanning from 0 to the end of the bin in which the capture ends. The free functions at
 * the end open, fill and close the sink for callers, and closing means destroying it. The keys
 * already written are remembered, so the first value of a key wins and later ones are only logged.
 */
#include "analysis/report/timeline/counter_bin_sinks.h"
#include "core/assertion.h"
#include "core/logging/log.h"

namespace corlith::analysis::report {

namespace fs = std::filesystem;
using parquet::column_type_t;
using utils::check_status_or_throw_codec_exception;

namespace {

// The column order here is tied to the builder indices 0 to 4 in append; change both together. One
// schema object is shared by all sinks.
std::shared_ptr<const utils::parquet_schema_t> constant_schema() {
    static const auto schema = std::make_shared<const utils::parquet_schema_t>(utils::parquet_schema_t{
        {"start_timestamp", column_type_t::int64, false},
        {"end_timestamp", column_type_t::int64, false},
        {"device_no", column_type_t::uint32, false},
        {"thread", column_type_t::uint32, false},
        {"value", column_type_t::int64, false},
    });
    return schema;
}

// Rejects zero, by which constant_bin_end would divide.
bin_duration_t checked_bin_duration(bin_duration_t bin_duration) {
    CORLITH_CHECK(bin_duration != bin_duration_t(0));
    return bin_duration;
}

/// "idle" for thread 0, "system_wide" for all ones, else the number.
void log_record_put_thread_id(logging::log_record_t& record, std::uint64_t thread) {
    if (thread == 0) {
        record << "idle";
    } else if (thread == ~std::uint64_t{0}) {
        record << "system_wide";
    } else {
        record << thread;
    }
}

}  // namespace

// Rounds the capture end up to a bin boundary. With bins of 100, 250 gives 300, while 200 stays
// 200 because one is subtracted before the division. An end below 1 gives 0.
std::int64_t constant_bin_end(std::int64_t capture_end, bin_duration_t bin_duration) {
    if (capture_end < 1) {
        return 0;
    }
    return bin_duration * ((capture_end - 1) / bin_duration + 1);
}

parquet_constant_bin_sink_t::parquet_constant_bin_sink_t(const fs::path& path, bin_duration_t bin_duration)
    : bin_duration_(checked_bin_duration(bin_duration)),
      sink_(std::make_unique<utils::parquet_row_batch_sink>(path, constant_schema(), parquet::writer_properties_t{},
                                                            "Failed to close constant counter parquet sink: ")) {}

void parquet_constant_bin_sink_t::append(std::uint32_t device_no, std::uint64_t thread, std::int64_t capture_end,
                                         std::int64_t value) {
    // The lookup uses the full 64-bit thread, not the narrowed one that is stored.
    if (written_.contains({device_no, thread})) {
        logging::log_record_t record(logging::log_level_t::warn, CORLITH_SOURCE_LOCATION);
        record << "Unexpected second value for what should be a constant, discarding value for {device_no: "
               << device_no << ", utid: ";
        log_record_put_thread_id(record, thread);
        record << "}, value: " << value;
        return;
    }
    // Throws for a thread that doesn't fit, so it runs before the key is recorded and before any
    // column is touched. All ones becomes 4294967295, and a real thread with that number is
    // refused, so the two can't be confused.
    const std::uint32_t stored_thread = utils::to_parquet_thread_id(thread);
    written_.insert({device_no, thread});
    auto& sink = *sink_;
    check_status_or_throw_codec_exception(sink.builder(0).append_int64(0), "append start_timestamp");
    check_status_or_throw_codec_exception(sink.builder(1).append_int64(constant_bin_end(capture_end, bin_duration_)),
                                          "append end_timestamp");
    check_status_or_throw_codec_exception(sink.builder(2).append_uint32(device_no), "append device_no");
    check_status_or_throw_codec_exception(sink.builder(3).append_uint32(stored_thread), "append thread");
    check_status_or_throw_codec_exception(sink.builder(4).append_int64(value), "append value");
    // Reported only once all five columns have their value, since a row is complete only then.
    sink.row_appended();
}

std::unique_ptr<parquet_constant_bin_sink_t> open_constant_bin_parquet(const fs::path& path,
                                                                       bin_duration_t bin_duration) {
    return std::make_unique<parquet_constant_bin_sink_t>(path, bin_duration);
}

void append_constant_bin_value(parquet_constant_bin_sink_t& sink, std::uint32_t device_no, std::uint64_t thread,
                               std::int64_t capture_end, std::int64_t value) {
    sink.append(device_no, thread, capture_end, value);
}

// Leaves the caller's pointer null, so no value may be appended afterwards; a second close does
// nothing.
void close_constant_bin_parquet(std::unique_ptr<parquet_constant_bin_sink_t>& sink) { sink.reset(); }

}  // namespace corlith::analysis::report
