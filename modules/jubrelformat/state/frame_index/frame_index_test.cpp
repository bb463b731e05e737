#include "jubrelformat/state/frame_index/frame_index.h"

#include <stdexcept>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/assertion.h"

namespace corlith::jubrelformat::state {
namespace {

constexpr vm_uid_t vm0{0};
constexpr vm_uid_t vm1{1};

timestamp_tuple_t at(std::uint64_t t, clock_source_t source = clock_source_t::monotonic_delta) {
    return {source, t};
}
const timestamp_tuple_t untimed{clock_source_t::none, 0};

// Maps every tuple to its own timestamp, and an untimed one to before_start.
struct identity_mapper_t {
    [[nodiscard]] delta_timestamp_t map_clock_timestamp(const timestamp_tuple_t& t) const {
        return t.clock_source == clock_source_t::none ? delta_timestamp_t::before_start
                                                      : delta_timestamp_t(static_cast<std::int64_t>(t.timestamp));
    }
};

template <typename F>
std::string assertion_text(F&& action) {
    try {
        action();
    } catch (const assertion_failure_t& failure) {
        return failure.what();
    }
    return "<no assertion failure>";
}

TEST(SubFrameAddress, MustLieInsideThePayload) {
    const frame_address frame{2, 1000, 100};
    EXPECT_EQ(make_sub_frame_address(frame, 0, 100), (sub_frame_address{2, 1000, 100}));
    EXPECT_EQ(make_sub_frame_address(frame, 99, 1), (sub_frame_address{2, 1099, 1}));
    EXPECT_EQ(make_sub_frame_address(frame, 10, 0), (sub_frame_address{2, 1010, 0}));
    for (const auto& [position, length] : {std::pair<std::uint64_t, std::uint64_t>{100, 0},
                                           {99, 2},
                                           {0, 101},
                                           {1, ~std::uint64_t{0}},
                                           {~std::uint64_t{0}, 1}}) {
        EXPECT_THROW((void)make_sub_frame_address(frame, position, length), std::invalid_argument)
            << position << "+" << length;
    }
}

TEST(FrameIndexFrameRanges, ConsecutiveStartsCutTheFrame) {
    frame_index_t index;
    const frame_address frame{0, 4, 100};
    index.add_frame_range(frame, vm0, 3, 10, at(20));
    index.add_frame_range(frame, vm0, 3, 50, at(30));
    const auto& ranges = index.frame_ranges.at(vm0);
    ASSERT_EQ(ranges.size(), 2U);
    EXPECT_EQ(ranges[0].from_offset, 10U);
    EXPECT_EQ(ranges[0].end_offset, 50U);
    EXPECT_EQ(ranges[1].from_offset, 50U);
    EXPECT_EQ(ranges[1].end_offset, 100U);
    EXPECT_EQ(ranges[1].device_number, 3U);
}

TEST(FrameIndexFrameRanges, SameOffsetKeepsTheSmallerTime) {
    frame_index_t index;
    const frame_address frame{0, 4, 100};
    index.add_frame_range(frame, vm0, 0, 10, at(20));
    index.add_frame_range(frame, vm0, 0, 10, at(15));
    index.add_frame_range(frame, vm0, 0, 10, at(40));
    ASSERT_EQ(index.frame_ranges.at(vm0).size(), 1U);
    EXPECT_EQ(index.frame_ranges.at(vm0)[0].timestamp, at(15));
    index.add_frame_range(frame, vm0, 0, 10, untimed);
    EXPECT_EQ(index.frame_ranges.at(vm0)[0].timestamp, untimed);
    index.add_frame_range(frame, vm0, 0, 10, at(1));
    EXPECT_EQ(index.frame_ranges.at(vm0)[0].timestamp, untimed);
}

TEST(FrameIndexFrameRanges, EmptyRangeFailsTheBuildAndKeepsTheIndex) {
    frame_index_t index;
    const frame_address frame{0, 4, 100};
    index.add_frame_range(frame, vm0, 0, 100, at(20));
    EXPECT_EQ(assertion_text([&] { (void)index.build_frame_index(identity_mapper_t{}); }),
              "entry.from_offset < entry.end_offset");
    EXPECT_EQ(index.frame_ranges.at(vm0).size(), 1U);
}

TEST(FrameIndexRecordRuns, AdjacentRecordsMergeIntoOneRun) {
    frame_index_t index;
    const frame_address frame{1, 8, 64};
    index.add_record_run(frame, {0, 16}, vm0, at(5), 2);
    index.add_record_run(frame, {16, 24}, vm0, at(7), 2);
    const auto& runs = index.record_runs.at({vm0, 2});
    ASSERT_EQ(runs.size(), 1U);
    EXPECT_EQ(runs[0].records_offset_in_frame, 0U);
    EXPECT_EQ(runs[0].records_length, 40U);
    EXPECT_EQ(runs[0].earliest, at(5));
    EXPECT_EQ(runs[0].latest, at(7));
    EXPECT_EQ(runs[0].record_count, 2U);

    // The same record again only widens the times.
    index.add_record_run(frame, {16, 24}, vm0, at(3), 2);
    index.add_record_run(frame, {16, 24}, vm0, at(9), 2);
    EXPECT_EQ(runs.size(), 1U);
    EXPECT_EQ(runs[0].earliest, at(3));
    EXPECT_EQ(runs[0].latest, at(9));
    EXPECT_EQ(runs[0].record_count, 2U);
    EXPECT_EQ(runs[0].records_length, 40U);

    // Another device, another frame, or a gap start new runs.
    index.add_record_run(frame, {40, 8}, vm0, at(9), 3);
    index.add_record_run(frame_address{1, 100, 64}, {0, 8}, vm0, at(9), 2);
    index.add_record_run(frame_address{1, 100, 64}, {16, 8}, vm0, at(9), 2);
    EXPECT_EQ(index.record_runs.at({vm0, 3}).size(), 1U);
    EXPECT_EQ(runs.size(), 3U);
}

TEST(FrameIndexRecordRuns, OverlappingRecordFails) {
    frame_index_t index;
    const frame_address frame{1, 8, 64};
    index.add_record_run(frame, {0, 16}, vm0, at(5), 0);
    index.add_record_run(frame, {16, 24}, vm0, at(7), 0);
    EXPECT_THAT(assertion_text([&] { index.add_record_run(frame, {8, 16}, vm0, at(7), 0); }),
                ::testing::StartsWith("(last_entry.frame_address != frame_address) || "));
}

TEST(FrameIndexRecordRuns, RunsAreBoundedInCountAndSpan) {
    frame_index_t index;
    const frame_address frame{0, 4, 1u << 20};
    for (std::uint64_t i = 0; i < 1002; ++i) {
        index.add_record_run(frame, {i * 8, 8}, vm0, at(100), 0);
    }
    const auto& runs = index.record_runs.at({vm0, 0});
    ASSERT_EQ(runs.size(), 2U);
    EXPECT_EQ(runs[0].record_count, 1001U);
    EXPECT_EQ(runs[1].record_count, 1U);

    frame_index_t spans;
    spans.add_record_run(frame, {0, 8}, vm0, at(1000), 0);
    spans.add_record_run(frame, {8, 8}, vm0, at(1000 + 999'999), 0);
    spans.add_record_run(frame, {16, 8}, vm0, at(1000 + 1'000'000), 0);
    const auto& bounded = spans.record_runs.at({vm0, 0});
    ASSERT_EQ(bounded.size(), 2U);
    EXPECT_EQ(bounded[0].record_count, 2U);
    EXPECT_EQ(bounded[1].records_offset_in_frame, 16U);
}

TEST(FrameIndexRecordRuns, MergeRuleChecks) {
    const record_run_t run{{}, {}, {}, 0, 8, 1};
    EXPECT_TRUE(can_merge_record_run(run, untimed, at(5, clock_source_t::perf)));
    EXPECT_TRUE(can_merge_record_run(run, at(static_cast<std::uint64_t>(-3)), at(5)));
    EXPECT_EQ(assertion_text([&] { (void)can_merge_record_run(run, at(5, clock_source_t::perf), at(6)); }),
              "earliest.clock_source == latest.clock_source");
    EXPECT_EQ(assertion_text([&] { (void)can_merge_record_run(run, at(5), at(static_cast<std::uint64_t>(-3))); }),
              "delta >= 0");
    EXPECT_EQ(assertion_text([&] {
                  (void)can_merge_record_run(run, at(6, clock_source_t::perf), at(5, clock_source_t::perf));
              }),
              "latest.timestamp >= earliest.timestamp");
}

TEST(FrameIndexAux, RecordsAtOnePositionMergeFlags) {
    frame_index_t index;
    index.add_aux_record(vm0, 1, at(10), 60, 40, 0x3);
    index.add_aux_record(vm0, 1, at(20), 90, 10, 0x10);
    const auto& positions = index.aux_positions.at({vm0, 1});
    ASSERT_EQ(positions.size(), 1U);
    EXPECT_EQ(positions[0].aux_offset, 100U);
    EXPECT_EQ(positions[0].flags, 0x13U);
    EXPECT_EQ(positions[0].timestamp, at(10));
    // Only the low four bits survive.
    index.add_aux_record(vm0, 1, at(20), 100, 0, 0x40);
    EXPECT_EQ(positions[0].flags, 0x43U);
    EXPECT_EQ(index.aux_ranges.at({vm0, 1}).size(), 3U);
    index.add_aux_record(vm0, 1, at(30), 100, 20, 0);
    EXPECT_EQ(positions.size(), 2U);
}

TEST(FrameIndexAux, BrokenOrderFails) {
    struct case_t {
        timestamp_tuple_t first;
        std::uint64_t first_pos;
        timestamp_tuple_t second;
        std::uint64_t second_pos;
        const char* expected;
    };
    for (const case_t& c : {
             case_t{at(10), 100, at(20), 90, "last.aux_offset == aux_pos"},
             case_t{untimed, 100, untimed, 120, "last.timestamp < timestamp"},
             case_t{at(10), 100, at(10), 120, "last.timestamp < timestamp"},
             case_t{at(10), 100, at(9), 100, "last.timestamp <= timestamp"},
             case_t{at(10), 100, untimed, 100, "last.timestamp <= timestamp"},
         }) {
        frame_index_t index;
        index.add_aux_record(vm0, 0, c.first, c.first_pos, 0, 0);
        EXPECT_EQ(assertion_text([&] { index.add_aux_record(vm0, 0, c.second, c.second_pos, 0, 0); }), c.expected);
    }
    frame_index_t mixed;
    mixed.add_aux_record(vm0, 0, at(10), 100, 0, 0);
    EXPECT_THROW(mixed.add_aux_record(vm0, 0, at(20, clock_source_t::perf), 120, 0, 0), std::invalid_argument);
    // An untimed record followed by a timed one is in order.
    frame_index_t rising;
    rising.add_aux_record(vm0, 0, untimed, 100, 0, 0);
    rising.add_aux_record(vm0, 0, at(1), 120, 0, 0);
    EXPECT_EQ(rising.aux_positions.at({vm0, 0}).size(), 2U);
}

TEST(FrameIndexAux, DataRangesMustNotOverlap) {
    frame_index_t index;
    const frame_address frame{0, 4, 100};
    index.add_aux_data_range(vm0, 0, frame, 20, 80, 1000, 64);
    index.add_aux_data_range(vm0, 0, frame, 20, 80, 1064, 16);
    index.add_aux_data_range(vm0, 1, frame, 20, 80, 0, 16);
    const auto& ranges = index.aux_data_ranges.at({vm0, 0});
    ASSERT_EQ(ranges.size(), 2U);
    EXPECT_EQ(ranges[0].address, (sub_frame_address{0, 24, 80}));
    EXPECT_EQ(assertion_text([&] { index.add_aux_data_range(vm0, 0, frame, 20, 80, 1070, 4); }),
              "(last_entry.aux_offset + last_entry.aux_length) <= aux_offset");
    EXPECT_THROW(index.add_aux_data_range(vm0, 0, frame, 100, 0, 5000, 0), std::invalid_argument);
}

TEST(FrameIndexExternal, PiecesAreKeptPerStream) {
    frame_index_t index;
    pass_one::properties a{pass_one::external_protocol_t::perfetto, {vm0, 0, 7, 1, false}};
    pass_one::properties b = a;
    b.channel.sequence = 2;
    index.add_external_stream_piece(a, {0, 4, 100}, 10, 90);
    index.add_external_stream_piece(b, {0, 108, 50}, 0, 50);
    index.add_external_stream_piece(a, {1, 4, 20}, 0, 20);
    EXPECT_EQ(index.external_stream_pieces.at(a),
              (std::vector<sub_frame_address>{{0, 14, 90}, {1, 4, 20}}));
    EXPECT_EQ(index.external_stream_pieces.at(b), (std::vector<sub_frame_address>{{0, 108, 50}}));
    EXPECT_THROW(index.add_external_stream_piece(a, {0, 4, 100}, 10, 91), std::invalid_argument);
}

TEST(FrameIndexBuild, RunTimesAreRunningMinimaFromTheEnd) {
    frame_index_t index;
    // Inserted out of location order: sorting puts them at offsets 0, 100, 200
    // with earliest times 30, 10, 20.
    index.add_record_run({0, 200, 50}, {0, 50}, vm1, at(20), 4);
    index.add_record_run({0, 0, 50}, {0, 50}, vm1, at(30), 4);
    index.add_record_run({0, 100, 50}, {8, 40}, vm1, at(10), 4);
    const auto entries = index.build_frame_index(identity_mapper_t{});
    ASSERT_EQ(entries.size(), 3U);
    EXPECT_EQ(entries[0], (frame_index_entry_t{{0, 0, 50}, vm1, 10, 0, 0, 4, true}));
    EXPECT_EQ(entries[1], (frame_index_entry_t{{0, 108, 40}, vm1, 10, 0, 0, 4, true}));
    EXPECT_EQ(entries[2], (frame_index_entry_t{{0, 200, 50}, vm1, 20, 0, 0, 4, true}));
    EXPECT_TRUE(index.record_runs.empty());
    EXPECT_TRUE(index.frame_ranges.empty());
}

TEST(FrameIndexBuild, RunAtTheEndOfItsFrameIsInvalid) {
    frame_index_t index;
    index.record_runs[{vm0, 0}].push_back({{0, 4, 64}, at(1), at(1), 64, 0, 1});
    EXPECT_THROW((void)index.build_frame_index(identity_mapper_t{}), std::invalid_argument);
    EXPECT_EQ(index.record_runs.size(), 1U);
}

TEST(FrameIndexBuild, EqualTimesAreOrderedByLocation) {
    frame_index_t index;
    index.add_frame_range({1, 4, 100}, vm0, 0, 0, at(50));
    index.add_frame_range({0, 500, 100}, vm0, 0, 40, at(50));
    index.add_frame_range({0, 500, 100}, vm0, 0, 60, at(50));
    index.add_frame_range({0, 500, 100}, vm1, 0, 0, at(50));
    index.add_record_run({0, 300, 80}, {0, 8}, vm0, at(50), 0);
    index.add_frame_range({0, 900, 10}, vm0, 0, 0, untimed);
    const auto entries = index.build_frame_index(identity_mapper_t{});
    ASSERT_EQ(entries.size(), 6U);
    EXPECT_EQ(entries[0].time, -1);
    EXPECT_EQ(entries[0].address.offset, 900U);
    EXPECT_EQ(entries[1].address, (frame_address{0, 300, 8}));
    EXPECT_TRUE(entries[1].is_sub_frame);
    // Same frame: from offset 0 (vm 1), 40, 60.
    EXPECT_EQ(entries[2].from_offset, 0U);
    EXPECT_EQ(entries[2].vm, vm1);
    EXPECT_EQ(entries[3].from_offset, 40U);
    EXPECT_EQ(entries[3].size, 20U);
    EXPECT_EQ(entries[4].from_offset, 60U);
    EXPECT_EQ(entries[4].size, 40U);
    EXPECT_EQ(entries[5].address.file_index, 1U);
}

}  // namespace
}  // namespace corlith::jubrelformat::state
