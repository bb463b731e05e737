/*
 * Reads the samples of one counter series from a sorted stream and writes them to a Parquet file
 * as rows of fixed-duration bins. Absolute and incident series share one loop that keeps an open
 * bin per device and thread and writes it when a sample falls into another bin; bins still open at
 * the end are flushed in key order. Constant series skip that state and hand each record to their
 * sink. All three return false when cancelled, after closing the file.
 */
#include "analysis/report/timeline/absolute_counter_processor.h"

#include <algorithm>
#include <cstdio>
#include <unordered_map>
#include <vector>

#include "analysis/report/timeline/delta_counter_binner.h"
#include "core/assertion.h"
#include "core/logging/log.h"

namespace corlith::analysis::report {

namespace {

// The hash affects only the map's iteration order, which doesn't reach the output because keys are
// sorted before the last rows are written.
struct counter_bin_key_hash_t {
    std::size_t operator()(const counter_bin_key_t& key) const noexcept {
        return std::hash<std::uint64_t>{}(key.thread * 0x9E3779B97F4A7C15ULL ^ key.device_no);
    }
};

// An absolute level holds until the next sample, so its row stretches over the gap; an incident
// belongs to its own bin alone.
enum class sample_binning_t { absolute, incident };

// Each intermediate total has to fit: the maximum, then -1, then 1 passes, but the maximum, then
// 1, then -1 fails at the second step.
void add_checked(std::int64_t& total, std::int64_t value) {
    if (__builtin_add_overflow(total, value, &total)) {
        CORLITH_FAIL("binned counter value overflow");
    }
}

// Samples of one key must arrive in time order, since only one bin per key is open and a written
// bin is not reopened.
template <typename Sink>
bool bin_samples(::corlith::db::read::db_sorted_stream_reader_t& reader, Sink& sink, bin_duration_t bin_duration,
                 const cancellation_predicate_t& cancellation, sample_binning_t binning, std::int64_t capture_end) {
    std::unordered_map<counter_bin_key_t, sample_bin_state_t, counter_bin_key_hash_t> states;
    const auto write = [&](const counter_bin_key_t& key, const sample_bin_state_t& state, std::int64_t bins) {
        sink.append(key.device_no, key.thread, state.bin_index, bins, state.stats);
    };
    bool complete = true;
    for (; reader.valid(); reader.advance()) {
        const std::int64_t timestamp = reader.entry().timestamp;
        const counter_stream_record_t record = decode_counter_stream_record(reader.bytes());
        if (cancellation.is_set()) {
            // The break skips the loop's own advance, so the reader is moved here past the record
            // just decoded.
            reader.advance();
            complete = false;
            break;
        }
        const counter_bin_key_t key{record.device_no, record.thread};
        auto [it, inserted] = states.try_emplace(key);
        sample_bin_state_t& state = it->second;
        if (inserted) {
            state.bin_duration = bin_duration;
            // Checked when a key first appears, before the division below; a series without
            // records never gets here.
            CORLITH_CHECK(bin_duration != bin_duration_t(0));
        }
        // The key's state stays closed, so a key with only negative timestamps makes no row.
        if (timestamp < 0) {
            continue;
        }
        const auto n = static_cast<std::int64_t>(static_cast<std::uint64_t>(timestamp) /
                                                 static_cast<std::uint64_t>(state.bin_duration));
        if (state.open && n == state.bin_index) {
            state.stats.min_value = std::min(state.stats.min_value, record.value);
            state.stats.max_value = std::max(state.stats.max_value, record.value);
            add_checked(state.stats.sum_value, record.value);
            add_checked(state.stats.count, 1);
            continue;
        }
        if (state.open) {
            // With a duration of 100, samples at 20 and 350 lie in bins 0 and 3, so an absolute
            // row covers three bins, 0 to 300.
            write(key, state, binning == sample_binning_t::absolute ? n - state.bin_index : 1);
        }
        state.bin_index = n;
        state.stats = {record.value, record.value, record.value, 1};
        state.open = true;
    }
    // After a cancellation the open bins are dropped, as their extent is not yet known.
    if (complete) {
        std::vector<counter_bin_key_t> keys;
        keys.reserve(states.size());
        for (const auto& entry : states) {
            keys.push_back(entry.first);
        }
        std::sort(keys.begin(), keys.end());
        for (const auto& key : keys) {
            sample_bin_state_t& state = states.at(key);
            if (!state.open) {
                continue;
            }
            std::int64_t bins = 1;
            if (binning == sample_binning_t::absolute) {
                const auto d = static_cast<std::uint64_t>(state.bin_duration);
                const auto i = static_cast<std::uint64_t>(state.bin_index);
                // One past the bin that holds the capture end. For an end of 1000 and duration 100
                // this is 11, so a level from bin 3 covers 8 bins, up to 1100. A sample in bin 12
                // lies after the end, and the maximum below still gives it one bin.
                const std::uint64_t last = static_cast<std::uint64_t>(capture_end) / d + 1;
                bins = static_cast<std::int64_t>(std::max(last, i + 1) - i);
            }
            write(key, state, bins);
            state.open = false;
        }
    }
    states.clear();
    sink.close();
    return complete;
}

}  // namespace

std::string bin_duration_seconds_text(bin_duration_t bin_duration) {
    // Negating as unsigned keeps the smallest int64 value from overflowing.
    const std::uint64_t magnitude = bin_duration < 0 ? 0 - static_cast<std::uint64_t>(bin_duration)
                                                     : static_cast<std::uint64_t>(bin_duration);
    // Nine padded digits keep the nanoseconds exact: 2500000000 becomes "2.500000000".
    char text[48];
    std::snprintf(text, sizeof text, "%s%llu.%09llu", bin_duration < 0 ? "-" : "",
                  static_cast<unsigned long long>(magnitude / 1000000000ULL),
                  static_cast<unsigned long long>(magnitude % 1000000000ULL));
    return text;
}

// The series key is used only for the log line; the caller has to pass the matching reader and
// path.
bool bin_absolute_counter_series(::corlith::db::read::db_sorted_stream_reader_t& reader, std::int32_t series_key,
                                 const std::filesystem::path& path, bin_duration_t bin_duration,
                                 const cancellation_predicate_t& cancellation, std::int64_t capture_end) {
    CORLITH_LOG(trace) << "binning absolute counter " << series_key
                       << ", bin_duration: " << bin_duration_seconds_text(bin_duration);
    const auto sink = open_counter_bin_parquet_sink(path, bin_duration);
    return bin_samples(reader, *sink, bin_duration, cancellation, sample_binning_t::absolute, capture_end);
}

bool bin_incident_counter_series(::corlith::db::read::db_sorted_stream_reader_t& reader, std::int32_t series_key,
                                 const std::filesystem::path& path, bin_duration_t bin_duration,
                                 const cancellation_predicate_t& cancellation) {
    CORLITH_LOG(debug) << "binning incident counter " << series_key
                       << ", bin_duration: " << bin_duration_seconds_text(bin_duration);
    const auto sink = open_sum_bin_parquet_sink(path, bin_duration);
    // The capture end is read only for absolute binning, so 0 is a mere filler.
    return bin_samples(reader, *sink, bin_duration, cancellation, sample_binning_t::incident, 0);
}

bool bin_constant_counter_series(::corlith::db::read::db_sorted_stream_reader_t& reader, std::int32_t series_key,
                                 const std::filesystem::path& path, bin_duration_t bin_duration,
                                 const cancellation_predicate_t& cancellation, std::int64_t capture_end) {
    CORLITH_LOG(trace) << "binning constant counter " << series_key
                       << ", bin_duration: " << bin_duration_seconds_text(bin_duration);
    // Opened before the first record is read, so an empty series still gets a file.
    auto sink = open_constant_bin_parquet(path, bin_duration);
    bool complete = true;
    for (; reader.valid(); reader.advance()) {
        const counter_stream_record_t record = decode_counter_stream_record(reader.bytes());
        if (cancellation.is_set()) {
            reader.advance();
            complete = false;
            break;
        }
        // The sample's timestamp is not used: a constant is placed by the capture end alone.
        append_constant_bin_value(*sink, record.device_no, record.thread, capture_end, record.value);
    }
    sink->close();
    return complete;
}

}  // namespace corlith::analysis::report
