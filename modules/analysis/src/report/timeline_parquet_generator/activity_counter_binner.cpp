/*
 * Turns a time-ordered stream of activity records into fixed-width time bins that hold, per
 * thread, the percentage of the bin spent in a state, and writes them as parquet rows. The export
 * function looks up the record's thread, and advance_thread charges the time since that thread's
 * last record to the state it was in. Finished bins go through close_bin, which folds equal
 * neighbours into one pending row kept in the thread's state. At the end of the stream the open
 * bins must be closed first, then the pending rows written, then the writer closed.
 */
#include "analysis/report/timeline_parquet_generator/activity_counter_binner.h"

#include <algorithm>
#include <limits>
#include <string>
#include <utility>

#include "analysis/report/timeline_parquet_generator/raw_activity_files.h"
#include "core/assertion.h"

namespace corlith::analysis::report {

namespace fs = std::filesystem;
using parquet_type_t = ::corlith::parquet::column_type_t;
using utils::check_status_or_throw_codec_exception;

namespace {

/// a + b, held at the largest signed 64-bit value: the last bins of the
/// time range end there.
std::int64_t saturating_add(std::int64_t a, std::int64_t b) noexcept {
    std::int64_t sum = 0;
    // Overflow is taken to be upward, which holds because the second operand here is a bin
    // duration, checked to be positive.
    return __builtin_add_overflow(a, b, &sum) ? std::numeric_limits<std::int64_t>::max() : sum;
}

std::shared_ptr<const utils::parquet_schema_t> binned_activity_schema(std::size_t state_count) {
    utils::parquet_schema_t schema{
        {"start_timestamp", parquet_type_t::int64, false},
        {"end_timestamp", parquet_type_t::int64, false},
        {"device_no", parquet_type_t::uint32, false},
        {"thread", parquet_type_t::uint32, false},
    };
    // Column names count from 1 while state indexes count from 0, so state 0 is "activity1".
    for (std::size_t k = 1; k <= state_count; ++k) {
        schema.push_back({"activity" + std::to_string(k), parquet_type_t::float64, false});
    }
    return std::make_shared<const utils::parquet_schema_t>(std::move(schema));
}

}  // namespace

binned_activity_parquet_writer_t::binned_activity_parquet_writer_t(const fs::path& path, std::size_t state_count)
    : sink_(path, binned_activity_schema(state_count), {}, "Failed to close binned activity counter parquet writer: "),
      state_count_(state_count) {}

void binned_activity_parquet_writer_t::append(const activity_bin_row_t& row) {
    // Checked before a builder takes a value, so a mismatch cannot leave the columns with
    // different lengths.
    if (row.values.size() != state_count_) {
        CORLITH_FAIL("row.values.size() == activity_values.size()");
    }
    const std::uint32_t thread = utils::to_parquet_thread_id(row.thread);
    check_status_or_throw_codec_exception(sink_.builder(0).append_int64(row.start), "append start_timestamp");
    check_status_or_throw_codec_exception(sink_.builder(1).append_int64(row.end), "append end_timestamp");
    check_status_or_throw_codec_exception(sink_.builder(2).append_uint32(row.device_no), "append device_no");
    check_status_or_throw_codec_exception(sink_.builder(3).append_uint32(thread), "append thread");
    // The four fixed columns come first, so state k goes to builder 4 + k, in the order the schema
    // was built.
    for (std::size_t k = 0; k < state_count_; ++k) {
        check_status_or_throw_codec_exception(sink_.builder(4 + k).append_double(row.values[k]),
                                              "append activity value");
    }
    sink_.row_appended();
}

void binned_activity_parquet_writer_t::close() { utils::close_parquet_writer(sink_); }

// False means cancelled and the row not written; callers pass it up until the export returns code
// 2.
bool activity_row_sink_t::operator()(const activity_bin_row_t& row) const {
    if (cancellation.is_set()) {
        return false;
    }
    writer.append(row);
    return true;
}

activity_counter_binner_t::activity_counter_binner_t(std::int64_t bin_duration_, std::int64_t capture_duration_,
                                                     std::uint64_t state_count_)
    : bin_duration(bin_duration_), capture_duration(capture_duration_), state_count(state_count_) {
    // advance_thread divides by the bin duration, so zero must be refused here.
    CORLITH_CHECK(this->bin_duration > 0);
    CORLITH_CHECK(this->capture_duration >= 0);
}

activity_thread_state_t& activity_counter_binner_t::thread(const activity_thread_key_t& key) {
    // The subscript creates the state when a key is first seen, so threads need no registration.
    return threads_[key];
}

// Ends the open bin and run-length merges it into the pending row. With bins of 10, equal bins 3
// and 4 become one row from 30 to 50 with bin_count 2. Returns false only when the sink refuses
// the row that has to make way.
bool close_bin(activity_counter_binner_t& binner, const activity_thread_key_t& key, activity_thread_state_t& state,
               const activity_row_sink_t& sink) {
    if (!state.bin_open) {
        return true;
    }
    activity_bin_row_t row;
    row.start = state.bin_index * binner.bin_duration;
    row.end = saturating_add(row.start, binner.bin_duration);
    row.device_no = key.device_no;
    row.thread = key.thread;
    row.first_bin = state.bin_index;
    row.bin_count = 1;
    row.values = std::move(state.bin_values);
    state.bin_values.clear();
    state.bin_open = false;

    if (!state.pending_row) {
        state.pending_row = std::move(row);
        return true;
    }
    activity_bin_row_t& pending = *state.pending_row;
    // While pending, values are kept multiplied by bin_count, so they are divided back to one
    // bin's figures before the comparison.
    std::vector<double> average = pending.values;
    for (double& value : average) {
        value /= static_cast<double>(pending.bin_count);
    }
    // A pending row with first_bin 3 and bin_count 2 is continued by bin 5 alone; a gap left by an
    // inactive thread starts a new row even if the values match.
    const bool adjacent = row.first_bin == pending.first_bin + static_cast<std::int64_t>(pending.bin_count);
    if (adjacent && average == row.values) {
        ++pending.bin_count;
        pending.end = row.end;
        for (double& value : average) {
            value *= static_cast<double>(pending.bin_count);
        }
        pending.values = std::move(average);
        return true;
    }
    if (!sink(pending)) {
        return false;
    }
    state.pending_row = std::move(row);
    return true;
}

// Charges the time from last_time to `time`, cut at the capture's end, to the current state. With
// bins of 10, going from 5 to 25 adds 50 to bin 0, 100 to bin 1 and 50 to bin 2, which stays open
// because it may still receive time.
bool advance_thread(activity_counter_binner_t& binner, const activity_thread_key_t& key,
                    activity_thread_state_t& state, std::int64_t time, const activity_row_sink_t& sink) {
    const std::int64_t bound = std::min(binner.capture_duration, time);
    while (state.active && state.last_time < bound) {
        const std::int64_t current = state.last_time;
        const std::int64_t index = current / binner.bin_duration;
        const std::int64_t bin_end = saturating_add(index * binner.bin_duration, binner.bin_duration);
        const std::int64_t segment_end = std::min(bin_end, bound);
        // An open bin with another index is left over from a thread that went inactive inside it,
        // and must be closed before the new one starts.
        if (!state.bin_open || state.bin_index != index) {
            if (!close_bin(binner, key, state, sink)) {
                return false;
            }
            state.bin_open = true;
            state.bin_index = index;
            state.bin_values.assign(binner.state_count, 0.0);
        }
        // The index is in range because a thread is active only when its state is below
        // state_count.
        state.bin_values[state.state_index] +=
            static_cast<double>(segment_end - current) * 100.0 / static_cast<double>(binner.bin_duration);
        state.last_time = segment_end;
        if (bin_end <= bound && !close_bin(binner, key, state, sink)) {
            return false;
        }
    }
    // An inactive thread skips the loop but its clock still moves, so idle time is not charged to
    // a later state.
    if (state.last_time < bound) {
        state.last_time = bound;
    }
    return true;
}

binned_file_generation_result_t run_binned_activity_export(const counter_basic_properties_t& description,
                                                           ::corlith::db::read::db_sorted_stream_reader_t& reader,
                                                           const fs::path& path, std::int64_t bin_duration,
                                                           counter_series_file_record_t file,
                                                           const db::read::db_metadata_model_t& metadata,
                                                           const cancellation_predicate_t& cancellation) {
    // Returned before the writer exists, so a counter of another class creates no file.
    if (description.counter_class != counter_class_t::activity) {
        return {1, std::move(file)};
    }
    const std::size_t state_count = description.activities.size();
    binned_activity_parquet_writer_t writer(path, state_count);
    const auto capture_duration =
        static_cast<std::int64_t>(metadata.virtual_machines().at(vm_uid_t{0}).duration);
    activity_counter_binner_t binner(bin_duration, capture_duration, state_count);
    const activity_row_sink_t sink{writer, cancellation};

    std::optional<std::int64_t> previous;
    for (; reader.valid(); reader.advance()) {
        std::span<const std::uint8_t> bytes = reader.bytes();
        const activity_record_t record = decode_activity_record(bytes);
        const std::int64_t time = reader.entry().timestamp;
        // Skipped after decoding, so a malformed record still raises, but before the order check
        // and without touching the thread's state.
        if (time < 0) {
            continue;
        }
        if (previous && *previous > time) {
            CORLITH_FAIL("activity stream records are not timestamp ordered");
        }
        previous = time;
        const activity_thread_key_t key{record.device_no, record.thread};
        activity_thread_state_t& state = binner.thread(key);
        // Must run before the state changes below, since the elapsed time belongs to the old
        // state.
        if (!advance_thread(binner, key, state, time, sink)) {
            return {2, std::move(file)};
        }
        // The advance stops at the capture's end; a record past it moves the clock beyond, and
        // later advances then add nothing.
        state.last_time = time;
        if (record.kind == 0) {
            state.state_index = record.state;
            state.active = state.state_index < state_count;
        } else {
            state.active = false;
        }
    }
    // Threads still active are carried to the capture's end, and a partly filled last bin is
    // closed too.
    for (auto& [key, state] : binner.threads()) {
        if (!advance_thread(binner, key, state, binner.capture_duration, sink) ||
            !close_bin(binner, key, state, sink)) {
            return {2, std::move(file)};
        }
    }
    for (auto& [key, state] : binner.threads()) {
        if (!state.pending_row) {
            continue;
        }
        // These rows bypass the sink, so cancellation is checked here.
        if (cancellation.is_set()) {
            return {2, std::move(file)};
        }
        writer.append(*state.pending_row);
        state.pending_row.reset();
    }
    writer.close();
    return {0, std::move(file)};
}

binned_file_generation_result_t binned_activity_task::operator()(const db::read::db_metadata_model_t& metadata,
                                                                 const cancellation_predicate_t& cancellation) {
    // The file record is moved out and the reader consumed, so the task can run once.
    return run_binned_activity_export(*description, reader, path, bin_duration, std::move(file), metadata,
                                      cancellation);
}

}  // namespace corlith::analysis::report
