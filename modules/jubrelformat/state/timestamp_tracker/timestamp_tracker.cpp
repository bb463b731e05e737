#include "jubrelformat/state/timestamp_tracker/timestamp_tracker.h"

#include <algorithm>
#include <numeric>
#include <stdexcept>

#include "core/assertion.h"
#include "core/codec/codec_exception.h"

namespace corlith::jubrelformat::state {

namespace {

constexpr std::uint64_t one_second_ns = 1'000'000'000;

std::size_t bounds_slot(clock_source_t source) {
    switch (source) {
        case clock_source_t::perf:
        case clock_source_t::daemon:
        case clock_source_t::monotonic_delta:
        case clock_source_t::monotonic:
            return static_cast<std::size_t>(source) - 1;
        case clock_source_t::none:
            break;
    }
    CORLITH_FAIL("unexpected clock_source_t");
}

std::uint64_t subtract_floor_zero(std::uint64_t value, std::uint64_t base) {
    return value > base ? value - base : 0;
}

}  // namespace

std::uint64_t parse_sync_thread_number(std::string_view digits) {
    if (!digits.empty() && digits.front() == '+') {
        digits.remove_prefix(1);
    }
    if (digits.empty()) {
        return 0;
    }
    std::uint64_t value = 0;
    for (const char c : digits) {
        if (c < '0' || c > '9') {
            return 0;
        }
        const auto digit = static_cast<std::uint64_t>(c - '0');
        if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
            return 0;
        }
        value = value * 10 + digit;
    }
    return value;
}

void mostekd_modern_sync_thread_tracker_t::observe(std::uint32_t tid, std::uint64_t perf_time,
                                                   std::string_view name) {
    if (switched_off || (sync_thread_id != 0 && tid != sync_thread_id) || name.size() < 6) {
        return;
    }
    if (name.starts_with("kds-") && name.ends_with("-")) {
        const std::uint64_t n = parse_sync_thread_number(name.substr(4, name.size() - 5));
        if (sync_thread_id != 0 || n != 0) {
            // The number is in microseconds; the offset wraps like the clocks do.
            const std::uint64_t x = n * 1000U;
            const std::uint64_t offset = perf_time - x;
            if (tid == sync_thread_id) {
                best_perf_offset = std::min(best_perf_offset, offset);
            } else if (tid == candidate_thread_id) {
                if (x > candidate_value) {
                    sync_thread_id = tid;
                    best_perf_offset = offset;
                }
            } else if (candidate_thread_id != 0) {
                candidate_thread_id = 0;
                candidate_value = 0;
            } else {
                candidate_thread_id = tid;
                candidate_value = x;
            }
        }
    } else if (name == "mostek-sync-0") {
        sync_thread_id = tid;
    }
}

void mostekd_spe_sync_thread_tracker_t::add(std::uint64_t frequency_hz,
                                            std::span<const std::pair<std::uint64_t, std::uint64_t>> new_points) {
    if (frequency_hz != 0) {
        if (frequency == 0) {
            frequency = frequency_hz;
        } else if (frequency != frequency_hz) {
            throw std::invalid_argument("mismatched freq value in mostekd_spe_sync_thread_tracker_t");
        }
    }
    for (const auto& [counter, time] : new_points) {
        points.insert_or_assign(counter, time);
    }
}

const timestamp_tracker_t::bounds_t& timestamp_tracker_t::bounds(clock_source_t source) const {
    return bounds_[bounds_slot(source)];
}

timestamp_tuple_t timestamp_tracker_t::track_clock_timestamp(clock_source_t source, std::uint64_t timestamp) {
    switch (source) {
        case clock_source_t::none:
            return {clock_source_t::none, 0};
        case clock_source_t::perf:
            bounds_[0].widen(timestamp);
            return {clock_source_t::perf, timestamp};
        case clock_source_t::daemon:
            if (summary_.has_value() && summary_->nosync) {
                return track_clock_timestamp(clock_source_t::monotonic, timestamp);
            }
            bounds_[1].widen(timestamp);
            return {clock_source_t::daemon, timestamp};
        case clock_source_t::monotonic_delta:
            if (static_cast<std::int64_t>(timestamp) < 0) {
                return {clock_source_t::none, 0};
            }
            bounds_[2].widen(timestamp);
            return {clock_source_t::monotonic_delta, timestamp};
        case clock_source_t::monotonic:
            if (summary_.has_value()) {
                if (timestamp < summary_->monotonic_base) {
                    return {clock_source_t::none, 0};
                }
                const std::uint64_t delta = timestamp - summary_->monotonic_base;
                bounds_[2].widen(delta);
                return {clock_source_t::monotonic_delta, delta};
            }
            bounds_[3].widen(timestamp);
            return {clock_source_t::monotonic, timestamp};
    }
    CORLITH_FAIL("unexpected clock_source_t");
}

void timestamp_tracker_t::observe_sync_thread_comm(std::uint32_t tid, std::uint64_t perf_time,
                                                   std::string_view name) {
    modern_.observe(tid, perf_time, name);
}

void timestamp_tracker_t::add_spe_sync_points(std::uint64_t frequency_hz,
                                              std::span<const std::pair<std::uint64_t, std::uint64_t>> points) {
    spe_.add(frequency_hz, points);
}

void timestamp_tracker_t::set_summary(const timestamp_summary_t& summary) {
    if (summary_.has_value()) {
        CORLITH_FAIL("!summary_data");
    }
    summary_ = summary;
    if (summary.nosync) {
        modern_.switched_off = true;
    }
}

timesync_info_t timestamp_tracker_t::compute_timesync_info() const {
    if (!summary_.has_value()) {
        throw codec_exception_t(codec_error_code_t::missing_summary_frame);
    }
    const timestamp_summary_t& summary = *summary_;
    const bounds_t& perf = bounds_[0];
    const bounds_t& daemon = bounds_[1];
    const bounds_t& monotonic_delta = bounds_[2];
    const bounds_t& monotonic = bounds_[3];

    std::uint64_t perf_base = 0;
    if (explicit_perf_base_.has_value()) {
        perf_base = explicit_perf_base_->second - explicit_perf_base_->first;
    } else if (!modern_.switched_off && modern_.best_perf_offset != mostekd_modern_sync_thread_tracker_t::unknown_offset &&
               modern_.sync_thread_id != 0) {
        perf_base = modern_.best_perf_offset;
    } else {
        const bool daemon_counts = !summary.nosync && !daemon.empty();
        if (!perf.empty()) {
            perf_base = daemon_counts ? std::min(perf.minimum, daemon.minimum) : perf.minimum;
        } else if (daemon_counts) {
            perf_base = daemon.minimum;
        }
    }

    const std::uint64_t m = summary.monotonic_base;
    const bool perf_is_monotonic = perf_base - m + one_second_ns <= 2 * one_second_ns;

    std::uint64_t earliest = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t latest = 0;
    const auto include = [&](const bounds_t& from_bounds, std::uint64_t base) {
        if (from_bounds.empty()) {
            return;
        }
        const std::uint64_t low = subtract_floor_zero(from_bounds.minimum, base);
        const std::uint64_t high = subtract_floor_zero(from_bounds.maximum, base);
        if (low > high) {
            CORLITH_FAIL("is_bounds_valid(from_bounds)");
        }
        earliest = std::min(earliest, low);
        latest = std::max(latest, high);
    };
    include(daemon, summary.nosync || perf_is_monotonic ? m : perf_base);
    include(perf, perf_is_monotonic ? m : perf_base);
    include(monotonic, m);
    include(monotonic_delta, 0);

    timesync_info_t info;
    if (!spe_.points.empty()) {
        spe_timestamp_mapping_t mapping;
        mapping.points.assign(spe_.points.begin(), spe_.points.end());
        const std::uint64_t g = std::gcd(one_second_ns, spe_.frequency);
        mapping.numerator = one_second_ns / g;
        mapping.denominator = spe_.frequency / g;
        info.spe_timestamp_mapper = std::move(mapping);
    }
    info.monotonic_base = m;
    info.clock_monotonic_start = summary.clock_monotonic_start.value_or(0);
    info.has_clock_monotonic_start = summary.clock_monotonic_start.has_value();
    info.perf_clock_base = perf_base;
    if (earliest <= latest) {
        info.earliest_monotonic_delta = delta_timestamp_t(static_cast<std::int64_t>(earliest));
        info.duration = delta_timestamp_t(static_cast<std::int64_t>(latest - earliest));
    }
    info.nosync = summary.nosync;
    info.perf_clock_is_monotonic = perf_is_monotonic;
    return info;
}

}  // namespace corlith::jubrelformat::state
