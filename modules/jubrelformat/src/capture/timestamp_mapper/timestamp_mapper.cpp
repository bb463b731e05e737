/*
 * Maps timestamps of several clocks and SPE counter values to times relative to the earliest event
 * of a capture, and writes the resulting time range of a virtual machine to XML. Both mappers
 * subtract a clock base and then earliest_monotonic_delta, and answer before_start for anything
 * earlier. SPE values first become monotonic nanoseconds through the nearest preceding sync point.
 */
#include "jubrelformat/capture/timestamp_mapper/timestamp_mapper.h"

#include <algorithm>
#include <limits>

#include "analysis/db/write/metadata/db_virtual_machines_metadata_writer.h"
#include "core/assertion.h"

namespace corlith::jubrelformat::capture {

namespace {

// t − base − earliest, when t lies at or after both.
delta_timestamp_t relative_to(std::uint64_t t, std::uint64_t base, delta_timestamp_t earliest) {
    // Comes before the subtraction, which would wrap around for unsigned values.
    if (t < base) {
        return delta_timestamp_t::before_start;
    }
    const auto since_base = static_cast<std::int64_t>(t - base);
    if (since_base < earliest.count()) {
        return delta_timestamp_t::before_start;
    }
    // Base 50,000 and earliest 100 turn 50,350 into 350 and then 250, while 50,099 gives 99 and is
    // before the start. Subtracting as unsigned avoids signed overflow if earliest is negative.
    return delta_timestamp_t(static_cast<std::int64_t>(static_cast<std::uint64_t>(since_base) -
                                                       static_cast<std::uint64_t>(earliest.count())));
}

}  // namespace

delta_timestamp_t timestamp_mapper_t::map_clock_timestamp(const timestamp_tuple_t& timestamp) const {
    const std::uint64_t m = info_.monotonic_base;
    const std::uint64_t b = info_.perf_clock_base;
    switch (timestamp.clock_source) {
        case clock_source_t::none:
            return delta_timestamp_t::before_start;
        case clock_source_t::monotonic_delta: {
            // This value is already relative to the monotonic base, so only the earliest delta is
            // subtracted. It is read as signed: a stored -5 is before the start, not a huge time.
            const auto t = static_cast<std::int64_t>(timestamp.timestamp);
            if (t < info_.earliest_monotonic_delta.count()) {
                return delta_timestamp_t::before_start;
            }
            return delta_timestamp_t(static_cast<std::int64_t>(
                timestamp.timestamp - static_cast<std::uint64_t>(info_.earliest_monotonic_delta.count())));
        }
        case clock_source_t::perf:
            return relative_to(timestamp.timestamp, info_.perf_clock_is_monotonic ? m : b,
                               info_.earliest_monotonic_delta);
        case clock_source_t::daemon:
            // Unlike perf times, daemon times also use the monotonic base when nosync is set.
            return relative_to(timestamp.timestamp, info_.perf_clock_is_monotonic || info_.nosync ? m : b,
                               info_.earliest_monotonic_delta);
        case clock_source_t::monotonic:
            return relative_to(timestamp.timestamp, m, info_.earliest_monotonic_delta);
    }
    CORLITH_FAIL("unexpected clock source");
}

// Finds the sync point at or before counter_value, converts the ticks since then to nanoseconds
// and adds the point's time. The remembered index only shortens the search and does not affect the
// result.
delta_timestamp_t spe_timestamp_mapper_t::map_spe_timestamp(std::uint64_t counter_value) {
    if (!info_.spe_timestamp_mapper.has_value()) {
        CORLITH_FAIL("timesync_info.spe_timestamp_mapper");
    }
    state::spe_timestamp_mapping_t& mapping = *info_.spe_timestamp_mapper;
    const auto& points = mapping.points;
    // With no points, size() - 1 below would wrap around.
    CORLITH_CHECK(!points.empty());

    // Consecutive values are mostly in order: try the segment used last and
    // the one after it before searching.
    std::size_t chosen = std::min(mapping.last_index, points.size() - 1);
    const bool at_or_after_last = points[chosen].first <= counter_value;
    const bool has_next = chosen + 1 < points.size();
    if (at_or_after_last && (!has_next || points[chosen + 1].first > counter_value)) {
        // The remembered segment holds the value.
    } else if (at_or_after_last && points[chosen + 1].first == counter_value) {
        // Only an exact hit on the next point ends up here; a value beyond it goes through the
        // search.
        chosen += 1;
    } else {
        // Needs the points sorted by counter value.
        const auto after = std::upper_bound(points.begin(), points.end(), counter_value,
                                            [](std::uint64_t c, const auto& point) { return c < point.first; });
        // A value before the first point uses that point too and gets an earlier time than it.
        chosen = after == points.begin() ? 0 : static_cast<std::size_t>(after - points.begin()) - 1;
    }
    mapping.last_index = chosen;

    const auto [k, v] = points[chosen];
    // 128-bit products: at frequencies that share few factors with 10^9 the
    // numerator is large, and 64-bit products would wrap within seconds.
    __int128 r = 0;
    if (mapping.denominator != 0) {
        const auto ticks_to_ns = [&](std::uint64_t ticks) {
            return static_cast<__int128>(static_cast<unsigned __int128>(ticks) * mapping.numerator /
                                         mapping.denominator);
        };
        // Each count is converted before subtracting, so a counter below k gives a negative offset
        // without unsigned wrap. At 10 ns per tick, 150 and 100 give 1,500 - 1,000 = 500 ns.
        r = ticks_to_ns(counter_value) - ticks_to_ns(k);
    }
    r += v;
    if (r > static_cast<__int128>(std::numeric_limits<std::uint64_t>::max())) {
        // A time that does not fit in 64 bits is mapped to the end of the capture.
        return info_.duration;
    }
    const __int128 since = r - static_cast<__int128>(info_.monotonic_base) - info_.earliest_monotonic_delta.count();
    // The first test is needed for a negative earliest delta, which could lift a time before the
    // base to zero or above.
    if (r < static_cast<__int128>(info_.monotonic_base) || since < 0) {
        return delta_timestamp_t::before_start;
    }
    return delta_timestamp_t(static_cast<std::int64_t>(since));
}

void write_vm_timesync(tinyxml2::XMLDocument& document, vm_uid_t uid, const state::timesync_info_t& info,
                       const state::timestamp_summary_t& summary, bool application_mode) {
    // A negative duration writes zeros for the times, including the monotonic start; only the
    // realtime value is taken over.
    if (info.duration < delta_timestamp_t::zero) {
        analysis::db::write::write_virtual_machine_element(document, uid, 0, 0, 0, 0, std::uint64_t{0},
                                                           application_mode, summary.realtime);
        return;
    }
    if (!(info.earliest_monotonic_delta >= delta_timestamp_t::zero)) {
        CORLITH_FAIL("timesync_info.earliest_monotonic_delta >= delta_timestamp_t::zero");
    }
    // Base 1,000, earliest 200 and duration 5,000 give start 1,200 and end 6,200. The check above
    // keeps the cast from wrapping a negative delta.
    const std::uint64_t start = info.monotonic_base + static_cast<std::uint64_t>(info.earliest_monotonic_delta.count());
    const std::uint64_t end = start + static_cast<std::uint64_t>(info.duration.count());
    std::optional<std::uint64_t> monotonic_start;
    if (info.has_clock_monotonic_start) {
        monotonic_start = info.clock_monotonic_start;
    }
    analysis::db::write::write_virtual_machine_element(document, uid, info.earliest_monotonic_delta.count(), 0, start,
                                                       end, monotonic_start, application_mode, summary.realtime);
}

}  // namespace corlith::jubrelformat::capture
