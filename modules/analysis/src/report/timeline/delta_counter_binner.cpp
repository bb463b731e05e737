/*
 * Shares each counter record's value over fixed-length time bins, separately per device and
 * thread, and writes runs of equal adjacent bins as single rows. Records enter through add in time
 * order; it keeps the newest record of a key pending and first spreads that key's previous one.
 * The finish step spreads what is left, writes the last runs and closes the writer. A key's state
 * holds one pending record, one open bin and one run, so it doesn't grow with the number of
 * records. A false from the row sink is passed up at once and ends the binning.
 */
#include "analysis/report/timeline/delta_counter_binner.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

#include "core/assertion.h"
#include "core/codec/packed_int.h"

namespace corlith::analysis::report {

// The tuple order is the stored field order; the timestamp is not among the fields and comes from
// the reader's entry instead.
counter_stream_record_t decode_counter_stream_record(std::span<const std::uint8_t> bytes) {
    const auto fields = unpack_ints<std::uint32_t, std::uint64_t, std::int64_t, std::int64_t>(bytes);
    const auto& [device_no, thread, duration, value] = fields.value;
    return {device_no, thread, duration, value};
}

namespace {

[[noreturn]] void value_overflow() { CORLITH_FAIL("binned counter value overflow"); }

/// a + b, held at the largest signed 64-bit value: the last bins of the
/// time range end there.
std::int64_t saturating_add(std::int64_t a, std::int64_t b) noexcept {
    std::int64_t sum = 0;
    return __builtin_add_overflow(a, b, &sum) ? std::numeric_limits<std::int64_t>::max() : sum;
}

}  // namespace

// Ends the open bin, if there is one, and either extends the key's run with it or writes that run
// and starts a new one. The bin is already cleared when false comes back, so the call can't be
// repeated to recover its value.
bool close_delta_bin(std::int64_t bin_duration, const counter_bin_key_t& key, delta_counter_state_t& state,
                     const delta_row_sink_t& sink) {
    if (!state.bin_open) {
        return true;
    }
    const std::int64_t n = state.bin_index;
    const double v = state.accumulated_value;
    const std::int64_t start = n * bin_duration;
    const std::int64_t end = saturating_add(start, bin_duration);
    state.bin_open = false;
    state.accumulated_value = 0;
    state.exact_sum = 0;
    state.exact = true;

    binned_counter_row_t& row = state.run_row;
    if (state.run_pending) {
        CORLITH_CHECK(row.bin_count > 0);
        const auto k = row.bin_count;
        // The run stores the sum of its bins, so the value per bin is recovered by division. A
        // record of 7 over three bins gives 7/3 per bin and a run value of 7.0.
        const double u = row.value / static_cast<double>(k);
        // Equal values alone are not enough: bins 0 and 2 both holding 5 stay two rows because bin
        // 1 lies between them.
        if (u == v && row.first_bin + static_cast<std::int64_t>(k) == n) {
            row.end = end;
            row.bin_count = k + 1;
            row.value = u * static_cast<double>(k + 1);
            return true;
        }
        if (!append_delta_row(sink, row)) {
            return false;
        }
    }
    row = binned_counter_row_t{start, end, key.device_no, key.thread, n, 1, v};
    state.run_pending = true;
    return true;
}

// Spreads the pending record over bins, but only as far as limit, and stays resumable through
// state.cursor. Reaching limit before the record's end leaves it pending and still returns true.
bool advance_delta_bins(std::int64_t bin_duration, const counter_bin_key_t& key, delta_counter_state_t& state,
                        std::int64_t limit, const delta_row_sink_t& sink) {
    if (!state.record_pending) {
        return true;
    }
    for (;;) {
        const std::int64_t c = state.cursor;
        if (c >= limit) {
            return true;
        }
        if (c >= state.record_end) {
            state.record_pending = false;
            return true;
        }
        const std::int64_t n = c / bin_duration;
        // n × D never exceeds the cursor; the bin's end may pass the range.
        const std::int64_t b = saturating_add(n * bin_duration, bin_duration);
        // The piece handled in one pass ends at the bin's end, the record's end or limit,
        // whichever is first. With 100 per bin, a record of 10 over [50, 150) gives pieces of 50
        // and 50, so 5 goes to each bin.
        const std::int64_t e = std::min(state.record_end, limit);
        const std::int64_t m = std::min(b, e);
        const std::int64_t p = m - c;
        if (p <= 0) {
            return true;
        }
        // A bin that a record left partly filled is still open here; it must be closed before a
        // piece from a different bin resets the sums.
        if (!state.bin_open || state.bin_index != n) {
            if (!close_delta_bin(bin_duration, key, state, sink)) {
                return false;
            }
            state.bin_index = n;
            state.bin_open = true;
            state.accumulated_value = 0;
            state.exact_sum = 0;
            state.exact = true;
        }
        // Records lying wholly in one bin are summed as integers, which keeps large sums exact.
        // The first split record turns the bin to floating point, and it stays so until it closes.
        if (state.record_duration == p && state.exact) {
            std::int64_t sum = 0;
            if (__builtin_add_overflow(state.exact_sum, state.record_value, &sum)) {
                value_overflow();
            }
            state.exact_sum = sum;
            state.accumulated_value = static_cast<double>(sum);
        } else {
            const double previous = state.exact ? static_cast<double>(state.exact_sum) : state.accumulated_value;
            const double share = static_cast<double>(p) * static_cast<double>(state.record_value) /
                                 static_cast<double>(state.record_duration);
            const double value = share + previous;
            // The bound itself is accepted, since the largest signed 64-bit value rounds to 2^63
            // as a double.
            constexpr double bound = 9223372036854775808.0;  // 2^63
            if (std::isnan(value) || value < -bound || value > bound) {
                value_overflow();
            }
            state.accumulated_value = value;
            state.exact = false;
        }
        state.cursor = m;
        // A bin covered to its end can get nothing more from this key, whose records don't
        // overlap. Otherwise it stays open, so that 3 over [0, 50) and 4 over [50, 100) add up to
        // 7.
        if (b <= e) {
            if (!close_delta_bin(bin_duration, key, state, sink)) {
                return false;
            }
        }
        if (m == state.record_end) {
            state.record_pending = false;
            return true;
        }
    }
}

delta_counter_binner_t::delta_counter_binner_t(const std::filesystem::path& path, std::int64_t duration,
                                               const cancellation_predicate_t& cancellation)
    : writer_(path), sink_{writer_, cancellation}, bin_duration(duration) {
    // Checked once the (still empty) file is open; the writer's destruction
    // then leaves a valid file without rows.
    CORLITH_CHECK(this->bin_duration > 0);
}

// Takes the next record of the stream, where timestamps may repeat but not fall, across all keys.
// Negative timestamps are skipped before the order check and leave no trace in it.
bool delta_counter_binner_t::add(std::int64_t timestamp, const counter_stream_record_t& record) {
    if (timestamp < 0) {
        return true;
    }
    if (last_timestamp_ && timestamp < *last_timestamp_) {
        CORLITH_FAIL("counter stream records are not timestamp ordered");
    }
    last_timestamp_ = timestamp;
    // Such a record has already moved last_timestamp_, so it counts for the order check though it
    // adds no value and creates no state.
    if (record.duration < 1) {
        return true;
    }
    const counter_bin_key_t key{record.device_no, record.thread};
    delta_counter_state_t& state = states_[key];
    // The previous record has to be spread before its fields are overwritten below. Its end may
    // equal the new timestamp; a later end is an overlap.
    if (!advance_delta_bins(bin_duration, key, state, timestamp, sink_)) {
        return false;
    }
    if (state.has_previous && state.previous_end > timestamp) {
        CORLITH_FAIL("counter stream records overlap previous record");
    }
    std::int64_t end = 0;
    if (__builtin_add_overflow(timestamp, record.duration, &end)) {
        // The interval would end past the time range.
        CORLITH_FAIL("counter stream record ends past the time range");
    }
    state.previous_end = end;
    state.has_previous = true;
    state.cursor = timestamp;
    state.record_end = end;
    state.record_duration = record.duration;
    state.record_value = record.value;
    state.record_pending = true;
    return true;
}

// All keys are drained before the remaining runs are written, so those last rows stand together in
// the order of states_. Runs broken while draining are written earlier.
bool delta_counter_binner_t::finish() {
    for (auto& [key, state] : states_) {
        if (!advance_delta_bins(bin_duration, key, state, std::numeric_limits<std::int64_t>::max(), sink_) ||
            !close_delta_bin(bin_duration, key, state, sink_)) {
            return false;
        }
    }
    for (auto& [key, state] : states_) {
        if (!state.run_pending) {
            continue;
        }
        if (!append_delta_row(sink_, state.run_row)) {
            return false;
        }
        state.run_pending = false;
    }
    close_parquet_writer(writer_);
    return true;
}

bool bin_delta_counter_series(::corlith::db::read::db_sorted_stream_reader_t& reader, const std::filesystem::path& path,
                              std::int64_t bin_duration, const cancellation_predicate_t& cancellation) {
    delta_counter_binner_t binner(path, bin_duration, cancellation);
    for (; reader.valid(); reader.advance()) {
        if (!binner.add(reader.entry().timestamp, decode_counter_stream_record(reader.bytes()))) {
            // On a stop the reader is left just past the record that was not accepted.
            reader.advance();
            return false;
        }
    }
    return binner.finish();
}

}  // namespace corlith::analysis::report
