/*
 * Checks the clock and SPE mappers and the XML output with small numbers that can be followed by
 * hand. Some tests fill timesync_info_t directly; others let timestamp_tracker_t compute it, so
 * they also check that its output fits the mappers. The SPE tests look values up in both
 * directions, because the mapper remembers the segment of the previous call.
 */
#include "jubrelformat/capture/timestamp_mapper/timestamp_mapper.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/assertion.h"

namespace corlith::jubrelformat::capture {
namespace {

using state::timesync_info_t;
using points_t = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

constexpr delta_timestamp_t before_start = delta_timestamp_t::before_start;

// Sets the fields that the clock mapping reads; the rest keep their defaults.
timesync_info_t info_with(std::uint64_t m, std::uint64_t b, std::int64_t e, bool perf_monotonic, bool nosync) {
    timesync_info_t info;
    info.monotonic_base = m;
    info.perf_clock_base = b;
    info.earliest_monotonic_delta = delta_timestamp_t(e);
    info.perf_clock_is_monotonic = perf_monotonic;
    info.nosync = nosync;
    return info;
}

TEST(TimestampMapper, MapsEachClockWithItsBase) {
    struct case_t {
        timesync_info_t info;
        clock_source_t source;
        std::uint64_t t;
        delta_timestamp_t expected;
    };
    // The two bases lie far apart, so using the wrong one cannot pass unnoticed: a perf time of
    // 50,350 measured from 1,000 would give 49,250 instead of 250.
    const auto plain = info_with(1'000, 50'000, 100, false, false);
    const auto monotonic_perf = info_with(1'000, 50'000, 100, true, false);
    const auto nosync = info_with(1'000, 50'000, 100, false, true);
    // Apart from the rows for none, the values sit around the earliest delta of 100: exactly on it
    // gives zero, just below it gives before_start, and 250 after it gives 250. The two nosync
    // rows differ only in the clock, since nosync moves daemon times to the monotonic base but
    // leaves perf times alone.
    for (const case_t& c : {
             case_t{plain, clock_source_t::none, 123, before_start},
             case_t{plain, clock_source_t::monotonic_delta, 100, delta_timestamp_t::zero},
             case_t{plain, clock_source_t::monotonic_delta, 99, before_start},
             case_t{plain, clock_source_t::monotonic_delta, static_cast<std::uint64_t>(-5), before_start},
             case_t{plain, clock_source_t::monotonic_delta, 350, delta_timestamp_t(250)},
             case_t{plain, clock_source_t::perf, 50'350, delta_timestamp_t(250)},
             case_t{plain, clock_source_t::perf, 50'099, before_start},
             case_t{plain, clock_source_t::perf, 10, before_start},
             case_t{monotonic_perf, clock_source_t::perf, 1'350, delta_timestamp_t(250)},
             case_t{plain, clock_source_t::daemon, 50'350, delta_timestamp_t(250)},
             case_t{monotonic_perf, clock_source_t::daemon, 1'350, delta_timestamp_t(250)},
             case_t{nosync, clock_source_t::daemon, 1'350, delta_timestamp_t(250)},
             case_t{nosync, clock_source_t::perf, 50'350, delta_timestamp_t(250)},
             case_t{plain, clock_source_t::monotonic, 1'350, delta_timestamp_t(250)},
             case_t{plain, clock_source_t::monotonic, 999, before_start},
         }) {
        EXPECT_EQ(timestamp_mapper_t(c.info).map_clock_timestamp({c.source, c.t}), c.expected)
            << c.source << " " << c.t;
    }
    // 7 is no enumerator, so the switch matches no case and the assertion after it throws.
    EXPECT_THROW((void)timestamp_mapper_t(plain).map_clock_timestamp({static_cast<clock_source_t>(7), 1}),
                 assertion_failure_t);
}

// Runs tracker and mapper together: perf times close to the monotonic start must be recognised as
// monotonic.
TEST(TimestampMapper, PerfTimesNearTheMonotonicBaseUseIt) {
    state::frame_index_t index;
    state::timestamp_tracker_t tracker(index);
    tracker.set_summary({5'000'000'000, std::nullopt, false, 0});
    (void)tracker.track_clock_timestamp(clock_source_t::perf, 5'400'000'000);
    (void)tracker.track_clock_timestamp(clock_source_t::perf, 5'900'000'000);
    // The first perf time lies 400,000,000 ns after the monotonic start of 5,000,000,000, which
    // becomes the earliest delta and so the zero point of the mapper.
    const timesync_info_t info = tracker.compute_timesync_info();
    ASSERT_TRUE(info.perf_clock_is_monotonic);
    EXPECT_EQ(info.earliest_monotonic_delta, delta_timestamp_t(400'000'000));
    const timestamp_mapper_t mapper(info);
    EXPECT_EQ(mapper.map_clock_timestamp({clock_source_t::perf, 5'400'000'000}), delta_timestamp_t::zero);
    EXPECT_EQ(mapper.map_clock_timestamp({clock_source_t::perf, 5'900'000'000}), delta_timestamp_t(500'000'000));
    // A monotonic delta is compared with the earliest delta directly, so one more than 400,000,000
    // maps to 1.
    EXPECT_EQ(mapper.map_clock_timestamp({clock_source_t::monotonic_delta, 400'000'001}), delta_timestamp_t(1));
}

// Lets the tracker derive the tick ratio from the frequency, so the tests do not set numerator and
// denominator themselves.
timesync_info_t spe_info(std::uint64_t frequency, const points_t& points) {
    state::frame_index_t index;
    state::timestamp_tracker_t tracker(index);
    tracker.set_summary({});
    tracker.add_spe_sync_points(frequency, points);
    return tracker.compute_timesync_info();
}

TEST(SpeTimestampMapper, InterpolatesWithinTheSegment) {
    // At 100 MHz a tick lasts 10 ns. The points are 100 ticks but a whole second apart, so the
    // choice of point is clearly visible in the result.
    timesync_info_t info = spe_info(100'000'000, {{100, 5'000'000'000}, {200, 6'000'000'000}});
    spe_timestamp_mapper_t mapper(info);
    // Times run on from the preceding point at the tick rate and are not stretched to meet the
    // next one: 199 gives 990 ns after the first point, and 200 jumps to the second. 50 lies
    // before the first point and counts back 50 ticks, or 500 ns.
    const std::vector<std::pair<std::uint64_t, std::int64_t>> expected{
        {50, 4'999'999'500}, {100, 5'000'000'000}, {150, 5'000'000'500},
        {199, 5'000'000'990}, {200, 6'000'000'000}, {250, 6'000'000'500}};
    for (const auto& [counter, time] : expected) {
        EXPECT_EQ(mapper.map_spe_timestamp(counter), delta_timestamp_t(time)) << counter;
    }
    // Going backwards, the remembered segment is often too late, which forces the search.
    for (auto it = expected.rbegin(); it != expected.rend(); ++it) {
        EXPECT_EQ(mapper.map_spe_timestamp(it->first), delta_timestamp_t(it->second)) << it->first;
    }
    // A jump back after a lookup at the last point.
    EXPECT_EQ(mapper.map_spe_timestamp(250), delta_timestamp_t(6'000'000'500));
    EXPECT_EQ(mapper.map_spe_timestamp(150), delta_timestamp_t(5'000'000'500));
    // The lookup of 250 left index 1 behind; the jump back to 150 must have set it to 0 again.
    EXPECT_EQ(info.spe_timestamp_mapper->last_index, 0U);
}

TEST(SpeTimestampMapper, ManySegmentsBothDirections) {
    points_t points;
    for (std::uint64_t i = 0; i < 50; ++i) {
        // Neighbouring points are 1,000 ticks but 7,000,000 ns apart.
        points.emplace_back(i * 1000, i * 7'000'000);
    }
    timesync_info_t info = spe_info(1'000'000'000, points);
    spe_timestamp_mapper_t mapper(info);
    std::vector<delta_timestamp_t> ascending;
    // Steps of 333 fall three or four times into each segment, so the remembered segment is often
    // reused and then left. Above zero no step hits a point exactly.
    for (std::uint64_t c = 0; c < 50'000; c += 333) {
        ascending.push_back(mapper.map_spe_timestamp(c));
        // One tick is 1 ns here, so 1,332 belongs to point 1 and gives 7,000,000 + 332.
        EXPECT_EQ(ascending.back(), delta_timestamp_t(static_cast<std::int64_t>((c / 1000) * 7'000'000 + c % 1000)));
    }
    std::size_t i = ascending.size();
    // Starts at the last value of the ascending pass. There is no loop condition because c is
    // unsigned: c >= 0 would always hold, so the break at zero ends the loop.
    for (std::uint64_t c = 333 * (ascending.size() - 1);; c -= 333) {
        EXPECT_EQ(mapper.map_spe_timestamp(c), ascending[--i]) << c;
        if (c == 0) {
            break;
        }
    }
}

TEST(SpeTimestampMapper, LargeNumeratorsDoNotWrap) {
    // The frequency shares few factors with 10^9, so the tick ratio cannot be reduced to small
    // numbers. The product of 10^21 below is beyond the 64-bit range.
    timesync_info_t info = spe_info(999'999'937, {{0, 0}});
    spe_timestamp_mapper_t mapper(info);
    // 10^12 ticks at 999 999 937 Hz: 10^21 / 999 999 937 ns, rounded down.
    EXPECT_EQ(mapper.map_spe_timestamp(1'000'000'000'000), delta_timestamp_t(1'000'000'063'000));

    timesync_info_t far = spe_info(1, {{0, 0}});
    far.duration = delta_timestamp_t(12'345);
    spe_timestamp_mapper_t far_mapper(far);
    // 2^60 ticks at 1 Hz are about 1.15 * 10^27 ns, more than 64 bits can hold, so the mapper
    // answers with the duration set above.
    EXPECT_EQ(far_mapper.map_spe_timestamp(std::uint64_t{1} << 60), delta_timestamp_t(12'345));
}

TEST(SpeTimestampMapper, BaseAndEarliestAndMissingPoints) {
    timesync_info_t info = spe_info(100'000'000, {{100, 5'000'000'000}});
    info.monotonic_base = 4'000'000'000;
    info.earliest_monotonic_delta = delta_timestamp_t(1'000'000'000);
    spe_timestamp_mapper_t mapper(info);
    // 50 ticks after the point are 5,000,000,500 ns; minus the base of 4,000,000,000 and the
    // earliest delta of 1,000,000,000 this leaves 500.
    EXPECT_EQ(mapper.map_spe_timestamp(150), delta_timestamp_t(500));
    // One tick before the point is 10 ns before the earliest event.
    EXPECT_EQ(mapper.map_spe_timestamp(99), before_start);

    // Without sync points there is no SPE mapping at all, and the lookup must fail with this
    // message instead of returning a time.
    timesync_info_t none;
    spe_timestamp_mapper_t empty(none);
    try {
        (void)empty.map_spe_timestamp(1);
        ADD_FAILURE() << "no exception";
    } catch (const assertion_failure_t& e) {
        EXPECT_STREQ(e.what(), "timesync_info.spe_timestamp_mapper");
    }
}

std::string vm_xml(const timesync_info_t& info, const state::timestamp_summary_t& summary, bool appmode) {
    tinyxml2::XMLDocument document;
    // The vm element is added to this root, so the root has to exist before the call.
    document.InsertFirstChild(document.NewElement("virtual-machines"));
    write_vm_timesync(document, vm_uid_t{0}, info, summary, appmode);
    tinyxml2::XMLPrinter printer(nullptr, true);
    document.Print(&printer);
    return printer.CStr();
}

TEST(WriteVmTimesync, WritesStartEndAndOptionalMonotonicStart) {
    timesync_info_t info = info_with(1'000, 0, 200, false, false);
    info.duration = delta_timestamp_t(5'000);
    // Start is 1,000 + 200 and end is 1,200 + 5,000. Without has_clock_monotonic_start the
    // attribute is left out.
    EXPECT_EQ(vm_xml(info, {1'000, std::nullopt, false, 42}, false),
              "<virtual-machines><vm uid=\"0\" base=\"0\" start=\"1200\" end=\"6200\" earliest_monotonic_delta=\"200\" "
              "start_capture_clock_realtime=\"42\"/></virtual-machines>");
    // The flag and value in info decide about monotonic_start; write_vm_timesync takes only the
    // realtime value from the summary.
    info.has_clock_monotonic_start = true;
    info.clock_monotonic_start = 900;
    EXPECT_EQ(vm_xml(info, {1'000, 900, false, 42}, true),
              "<virtual-machines><vm uid=\"0\" appmode=\"yes\" base=\"0\" start=\"1200\" end=\"6200\" "
              "earliest_monotonic_delta=\"200\" start_capture_clock_realtime=\"42\" "
              "monotonic_start=\"900\"/></virtual-machines>");
    // With a negative duration the times become 0, and monotonic_start does too although info
    // holds 900. Only the realtime value of 42 remains.
    info.duration = delta_timestamp_t(-1);
    EXPECT_EQ(vm_xml(info, {1'000, 900, false, 42}, false),
              "<virtual-machines><vm uid=\"0\" base=\"0\" start=\"0\" end=\"0\" earliest_monotonic_delta=\"0\" "
              "start_capture_clock_realtime=\"42\" monotonic_start=\"0\"/></virtual-machines>");
    // The duration must be non-negative again, or the early return would skip the check of the
    // earliest delta.
    info.duration = delta_timestamp_t(1);
    info.earliest_monotonic_delta = delta_timestamp_t(-2);
    try {
        (void)vm_xml(info, {}, false);
        ADD_FAILURE() << "no exception";
    } catch (const assertion_failure_t& e) {
        EXPECT_STREQ(e.what(), "timesync_info.earliest_monotonic_delta >= delta_timestamp_t::zero");
    }
}

}  // namespace
}  // namespace corlith::jubrelformat::capture
