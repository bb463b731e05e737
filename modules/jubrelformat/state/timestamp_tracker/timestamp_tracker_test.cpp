#include "jubrelformat/state/timestamp_tracker/timestamp_tracker.h"

#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/assertion.h"
#include "core/codec/codec_exception.h"

namespace corlith::jubrelformat::state {
namespace {

using points_t = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

class TimestampTrackerTest : public ::testing::Test {
protected:
    frame_index_t index_;
    timestamp_tracker_t tracker_{index_};

    void summary(std::uint64_t monotonic_base, bool nosync = false) {
        tracker_.set_summary({monotonic_base, std::nullopt, nosync, 0});
    }
};

TEST_F(TimestampTrackerTest, TracksEachClockBeforeTheSummary) {
    EXPECT_EQ(tracker_.track_clock_timestamp(clock_source_t::none, 123), (timestamp_tuple_t{clock_source_t::none, 0}));
    EXPECT_EQ(tracker_.track_clock_timestamp(clock_source_t::monotonic_delta, static_cast<std::uint64_t>(-5)),
              (timestamp_tuple_t{clock_source_t::none, 0}));
    EXPECT_TRUE(tracker_.bounds(clock_source_t::monotonic_delta).empty());
    EXPECT_EQ(tracker_.track_clock_timestamp(clock_source_t::monotonic, 1500),
              (timestamp_tuple_t{clock_source_t::monotonic, 1500}));
    EXPECT_EQ(tracker_.track_clock_timestamp(clock_source_t::perf, 70), (timestamp_tuple_t{clock_source_t::perf, 70}));
    EXPECT_EQ(tracker_.track_clock_timestamp(clock_source_t::perf, 20), (timestamp_tuple_t{clock_source_t::perf, 20}));
    EXPECT_EQ(tracker_.bounds(clock_source_t::perf).minimum, 20U);
    EXPECT_EQ(tracker_.bounds(clock_source_t::perf).maximum, 70U);
    EXPECT_EQ(tracker_.bounds(clock_source_t::monotonic).minimum, 1500U);
    EXPECT_THROW((void)tracker_.track_clock_timestamp(static_cast<clock_source_t>(9), 1), assertion_failure_t);
}

TEST_F(TimestampTrackerTest, MonotonicTimesBecomeDeltasAfterTheSummary) {
    summary(1000);
    EXPECT_EQ(tracker_.track_clock_timestamp(clock_source_t::monotonic, 1500),
              (timestamp_tuple_t{clock_source_t::monotonic_delta, 500}));
    EXPECT_EQ(tracker_.track_clock_timestamp(clock_source_t::monotonic, 999),
              (timestamp_tuple_t{clock_source_t::none, 0}));
    EXPECT_EQ(tracker_.track_clock_timestamp(clock_source_t::daemon, 1500),
              (timestamp_tuple_t{clock_source_t::daemon, 1500}));
    EXPECT_EQ(tracker_.bounds(clock_source_t::monotonic_delta).minimum, 500U);
    EXPECT_TRUE(tracker_.bounds(clock_source_t::monotonic).empty());
}

TEST_F(TimestampTrackerTest, NosyncDaemonTimesAreMonotonic) {
    summary(1000, true);
    EXPECT_EQ(tracker_.track_clock_timestamp(clock_source_t::daemon, 1500),
              (timestamp_tuple_t{clock_source_t::monotonic_delta, 500}));
    EXPECT_TRUE(tracker_.bounds(clock_source_t::daemon).empty());
    EXPECT_TRUE(tracker_.sync_thread().switched_off);
}

TEST_F(TimestampTrackerTest, SecondSummaryAndMissingSummaryFail) {
    try {
        (void)tracker_.compute_timesync_info();
        ADD_FAILURE() << "no exception";
    } catch (const codec_exception_t& e) {
        EXPECT_EQ(e.code().value(), 27);
        EXPECT_STREQ(e.what(), "No summary information frame was received");
    }
    summary(1);
    try {
        summary(2);
        ADD_FAILURE() << "no exception";
    } catch (const assertion_failure_t& e) {
        EXPECT_STREQ(e.what(), "!summary_data");
    }
}

TEST(SyncThreadNumber, ParsesOnlyPlainDecimals) {
    struct case_t {
        const char* text;
        std::uint64_t expected;
    };
    for (const case_t& c : {case_t{"10", 10}, case_t{"+15", 15}, case_t{"1x", 0}, case_t{"", 0}, case_t{"+", 0},
                            case_t{"++1", 0}, case_t{"-1", 0}, case_t{"18446744073709551615", 18446744073709551615ULL},
                            case_t{"18446744073709551616", 0}}) {
        EXPECT_EQ(parse_sync_thread_number(c.text), c.expected) << c.text;
    }
}

TEST(SyncThread, TwoRisingRenamesMakeTheSyncThread) {
    mostekd_modern_sync_thread_tracker_t sync;
    sync.observe(7, 50'000, "kds-10-");
    EXPECT_EQ(sync.candidate_thread_id, 7U);
    EXPECT_EQ(sync.sync_thread_id, 0U);
    sync.observe(7, 60'000, "kds-20-");
    EXPECT_EQ(sync.sync_thread_id, 7U);
    EXPECT_EQ(sync.best_perf_offset, 40'000U);
    sync.observe(7, 70'010, "kds-30-");
    EXPECT_EQ(sync.best_perf_offset, 40'000U);
    sync.observe(7, 79'000, "kds-40-");
    EXPECT_EQ(sync.best_perf_offset, 39'000U);
    // Other threads are ignored once the sync thread is known.
    sync.observe(8, 0, "kds-40-");
    EXPECT_EQ(sync.best_perf_offset, 39'000U);
}

TEST(SyncThread, InterruptedOrFallingRenamesDoNotCount) {
    mostekd_modern_sync_thread_tracker_t interrupted;
    interrupted.observe(7, 50'000, "kds-10-");
    interrupted.observe(8, 55'000, "kds-15-");
    EXPECT_EQ(interrupted.candidate_thread_id, 0U);
    interrupted.observe(7, 60'000, "kds-20-");
    EXPECT_EQ(interrupted.sync_thread_id, 0U);
    EXPECT_EQ(interrupted.candidate_thread_id, 7U);

    mostekd_modern_sync_thread_tracker_t falling;
    falling.observe(7, 50'000, "kds-20-");
    falling.observe(7, 60'000, "kds-10-");
    EXPECT_EQ(falling.sync_thread_id, 0U);

    mostekd_modern_sync_thread_tracker_t unreadable;
    unreadable.observe(7, 50'000, "kds-1x-");
    unreadable.observe(7, 50'000, "kds-");
    EXPECT_EQ(unreadable.candidate_thread_id, 0U);
    unreadable.observe(7, 50'000, "kds-+15-");
    EXPECT_EQ(unreadable.candidate_value, 15'000U);
}

TEST(SyncThread, NamedSyncThreadAndSwitchedOff) {
    mostekd_modern_sync_thread_tracker_t named;
    named.observe(9, 1, "mostek-sync-0");
    EXPECT_EQ(named.sync_thread_id, 9U);
    EXPECT_EQ(named.best_perf_offset, mostekd_modern_sync_thread_tracker_t::unknown_offset);
    named.observe(9, 2'000'000, "kds-0-");
    EXPECT_EQ(named.best_perf_offset, 2'000'000U);

    mostekd_modern_sync_thread_tracker_t off;
    off.switched_off = true;
    off.observe(9, 1, "mostek-sync-0");
    EXPECT_EQ(off.sync_thread_id, 0U);
}

TEST_F(TimestampTrackerTest, SpeFrequencyMustNotChange) {
    const points_t first{{100, 5}, {200, 6}};
    tracker_.add_spe_sync_points(0, first);
    EXPECT_EQ(tracker_.spe_sync().frequency, 0U);
    tracker_.add_spe_sync_points(100'000'000, first);
    tracker_.add_spe_sync_points(0, points_t{{100, 7}});
    tracker_.add_spe_sync_points(100'000'000, points_t{{300, 8}});
    EXPECT_EQ(tracker_.spe_sync().points, (std::map<std::uint64_t, std::uint64_t>{{100, 7}, {200, 6}, {300, 8}}));
    try {
        tracker_.add_spe_sync_points(200'000'000, points_t{});
        ADD_FAILURE() << "no exception";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "mismatched freq value in mostekd_spe_sync_thread_tracker_t");
    }
}

TEST_F(TimestampTrackerTest, NoTimestampsGiveZeroRange) {
    summary(1000);
    const timesync_info_t info = tracker_.compute_timesync_info();
    EXPECT_EQ(info.earliest_monotonic_delta, delta_timestamp_t::zero);
    EXPECT_EQ(info.duration, delta_timestamp_t::zero);
    EXPECT_EQ(info.perf_clock_base, 0U);
    EXPECT_FALSE(info.spe_timestamp_mapper.has_value());
}

TEST_F(TimestampTrackerTest, PerfBaseFromTheSyncThread) {
    tracker_.set_summary({10'000'000'000, 77, false, 5});
    (void)tracker_.track_clock_timestamp(clock_source_t::perf, 1'000'000);
    (void)tracker_.track_clock_timestamp(clock_source_t::perf, 3'000'000);
    tracker_.observe_sync_thread_comm(7, 50'000, "kds-10-");
    tracker_.observe_sync_thread_comm(7, 60'000, "kds-20-");
    const timesync_info_t info = tracker_.compute_timesync_info();
    EXPECT_EQ(info.perf_clock_base, 40'000U);
    EXPECT_FALSE(info.perf_clock_is_monotonic);
    EXPECT_EQ(info.earliest_monotonic_delta, delta_timestamp_t(960'000));
    EXPECT_EQ(info.duration, delta_timestamp_t(2'000'000));
    EXPECT_TRUE(info.has_clock_monotonic_start);
    EXPECT_EQ(info.clock_monotonic_start, 77U);
}

TEST_F(TimestampTrackerTest, PerfBaseFromTheEarliestPerfOrDaemonTime) {
    summary(10);
    (void)tracker_.track_clock_timestamp(clock_source_t::perf, 5'000);
    (void)tracker_.track_clock_timestamp(clock_source_t::daemon, 4'000'000'000);
    (void)tracker_.track_clock_timestamp(clock_source_t::daemon, 3'000'000'000);
    (void)tracker_.track_clock_timestamp(clock_source_t::monotonic_delta, 100);
    timesync_info_t info = tracker_.compute_timesync_info();
    EXPECT_EQ(info.perf_clock_base, 5'000U);
    // 5 000 − 10 is well within a second: the perf clock is the monotonic clock.
    EXPECT_TRUE(info.perf_clock_is_monotonic);
    EXPECT_EQ(info.earliest_monotonic_delta, delta_timestamp_t(100));
    EXPECT_EQ(info.duration, delta_timestamp_t(4'000'000'000 - 10 - 100));

    frame_index_t index;
    timestamp_tracker_t daemon_only(index);
    daemon_only.set_summary({0, std::nullopt, false, 0});
    (void)daemon_only.track_clock_timestamp(clock_source_t::daemon, 7'000'000'000);
    EXPECT_EQ(daemon_only.compute_timesync_info().perf_clock_base, 7'000'000'000U);
    EXPECT_FALSE(daemon_only.compute_timesync_info().perf_clock_is_monotonic);
}

TEST_F(TimestampTrackerTest, SpeMappingInLowestTerms) {
    summary(0);
    tracker_.add_spe_sync_points(999'999'937, points_t{{10, 20}, {5, 6}});
    const timesync_info_t info = tracker_.compute_timesync_info();
    ASSERT_TRUE(info.spe_timestamp_mapper.has_value());
    EXPECT_EQ(info.spe_timestamp_mapper->points, (points_t{{5, 6}, {10, 20}}));
    EXPECT_EQ(info.spe_timestamp_mapper->numerator, 1'000'000'000U);
    EXPECT_EQ(info.spe_timestamp_mapper->denominator, 999'999'937U);

    frame_index_t index;
    timestamp_tracker_t round(index);
    round.set_summary({});
    round.add_spe_sync_points(100'000'000, points_t{{1, 1}});
    EXPECT_EQ(round.compute_timesync_info().spe_timestamp_mapper->numerator, 10U);
    EXPECT_EQ(round.compute_timesync_info().spe_timestamp_mapper->denominator, 1U);
}

}  // namespace
}  // namespace corlith::jubrelformat::state
