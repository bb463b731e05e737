/*
 * Tests for comparing, printing and range building of timestamp tuples, and for closing index
 * frames. Inputs are built by tuple() from raw numbers, where source 0 is no clock, 3 is the
 * signed delta clock and 4 is the plain monotonic clock. The range tests feed tuples one at a time
 * and check both ends, while the frame tests drive one builder through several cuts, so each step
 * there depends on the state left by the one before. Failure cases also check that the earlier
 * state survives.
 */
#include "core/types/timestamp_tuple.h"

#include <gtest/gtest.h>

#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/assertion.h"
#include "core/types/external_frame_index.h"

namespace corlith {
namespace {

// The casts let tests pass negative values and source numbers without an enumerator. A value of -5
// is stored as 2^64 - 5, and only the delta clock reads it back as negative.
timestamp_tuple_t tuple(std::uint32_t source, std::int64_t value) {
    return {static_cast<clock_source_t>(source), static_cast<std::uint64_t>(value)};
}

std::string text(const timestamp_tuple_t& t) {
    std::ostringstream out;
    out << t;
    return out.str();
}

TEST(timestamp_tuple, orders_within_one_clock) {
    struct row_t {
        timestamp_tuple_t a;
        timestamp_tuple_t b;
        std::weak_ordering expected;
    };
    // The pair -5 and 2 appears under both clocks: less for source 3, which compares signed, and
    // greater for source 4, where -5 is a huge unsigned number. Rows with source 0 show that its
    // timestamp is ignored, so 5 and 9 tie.
    const std::vector<row_t> rows = {
        {tuple(4, 50), tuple(4, 100), std::weak_ordering::less},
        {tuple(4, 100), tuple(4, 100), std::weak_ordering::equivalent},
        {tuple(3, -5), tuple(3, 2), std::weak_ordering::less},
        {tuple(4, -5), tuple(4, 2), std::weak_ordering::greater},
        {tuple(1, -1), tuple(1, 0), std::weak_ordering::greater},
        {tuple(0, 0), tuple(4, 0), std::weak_ordering::less},
        {tuple(3, -100), tuple(0, 7), std::weak_ordering::greater},
        {tuple(0, 5), tuple(0, 9), std::weak_ordering::equivalent},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(text(row.a) + " vs " + text(row.b));
        EXPECT_EQ(timestamp_tuple_compare(row.a, row.b), row.expected);
    }
    EXPECT_TRUE(timestamp_tuple_less(tuple(3, -5), tuple(3, 2)));
    // A tie is not less, even though 5 and 1 differ.
    EXPECT_FALSE(timestamp_tuple_less(tuple(0, 5), tuple(0, 1)));
}

TEST(timestamp_tuple, refuses_to_compare_two_clocks) {
    // Caught by hand because the message is checked as well as the type.
    try {
        (void)timestamp_tuple_compare(tuple(2, 7), tuple(4, 7));
        ADD_FAILURE() << "no failure";
    } catch (const std::invalid_argument& error) {
        EXPECT_STREQ(error.what(), "cannot compare timestamp_tuple_t with different clock sources");
    }
}

TEST(timestamp_tuple, prints_its_fields) {
    EXPECT_EQ(text(tuple(4, 100)), "{clock_source=monotonic, timestamp=100}");
    EXPECT_EQ(text(tuple(3, -5)), "{clock_source=monotonic_delta, timestamp=-5}");
    // Source 9 has no enumerator and takes the numeric fallback.
    EXPECT_EQ(text(tuple(9, 1)), "{clock_source=clock_source_t(9), timestamp=1}");
}

TEST(timestamp_tuple_extend, widens_the_range) {
    struct row_t {
        std::string name;
        std::vector<timestamp_tuple_t> added;
        timestamp_tuple_t earliest;
        timestamp_tuple_t latest;
    };
    // Each row lists the tuples in the order they are added. In the tie row 0/3 and 0/9 compare
    // equivalent, so neither end moves and the first stored tuple stays. In the row with 10, 20
    // and then no clock, the last tuple becomes the start and 20 stays the end.
    const std::vector<row_t> rows = {
        {"first tuple sets both ends", {tuple(4, 100)}, tuple(4, 100), tuple(4, 100)},
        {"earlier tuple moves the start", {tuple(4, 100), tuple(4, 50)}, tuple(4, 50), tuple(4, 100)},
        {"repeat changes nothing", {tuple(4, 100), tuple(4, 50), tuple(4, 100)}, tuple(4, 50), tuple(4, 100)},
        {"later tuple moves the end", {tuple(4, 100), tuple(4, 150)}, tuple(4, 100), tuple(4, 150)},
        {"signed clock", {tuple(3, 2), tuple(3, -5)}, tuple(3, -5), tuple(3, 2)},
        {"unsigned clock", {tuple(4, 2), tuple(4, -5)}, tuple(4, 2), tuple(4, -5)},
        {"no clock is earliest", {tuple(4, 10), tuple(4, 20), tuple(0, 0)}, tuple(0, 0), tuple(4, 20)},
        {"no clock alone", {tuple(0, 0)}, tuple(0, 0), tuple(0, 0)},
        {"tie with no clock keeps the stored tuple", {tuple(0, 3), tuple(0, 9)}, tuple(0, 3), tuple(0, 3)},
        {"clock after no clock", {tuple(0, 0), tuple(2, 7)}, tuple(0, 0), tuple(2, 7)},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // A new range for each row, since the first tuple added must set both ends.
        timestamp_range_t range;
        for (const auto& t : row.added) {
            timestamp_tuple_extend(range, t);
        }
        EXPECT_TRUE(range.has_value);
        EXPECT_EQ(range.earliest, row.earliest);
        EXPECT_EQ(range.latest, row.latest);
    }
}

TEST(timestamp_tuple_extend, foreign_clock_leaves_the_range) {
    timestamp_range_t range;
    timestamp_tuple_extend(range, tuple(4, 10));
    timestamp_tuple_extend(range, tuple(4, 20));
    // Source 2 differs from source 4, so the first comparison already throws.
    EXPECT_THROW(timestamp_tuple_extend(range, tuple(2, 7)), std::invalid_argument);
    EXPECT_EQ(range.earliest, tuple(4, 10));
    EXPECT_EQ(range.latest, tuple(4, 20));

    // The start has no clock: the tuple passes the first comparison and
    // fails the second, and still nothing changes.
    timestamp_range_t mixed;
    timestamp_tuple_extend(mixed, tuple(0, 0));
    timestamp_tuple_extend(mixed, tuple(4, 20));
    EXPECT_THROW(timestamp_tuple_extend(mixed, tuple(2, 7)), std::invalid_argument);
    EXPECT_EQ(mixed.earliest, tuple(0, 0));
    EXPECT_EQ(mixed.latest, tuple(4, 20));
}

TEST(frame_index_add_cut, closes_frames) {
    external_frame_index_builder_t builder;
    builder.start_message_offset = 100;
    timestamp_tuple_extend(builder, tuple(4, 7));
    timestamp_tuple_extend(builder, tuple(4, 3));
    frame_index_add_cut(builder, {120, std::nullopt});
    // Asserted rather than expected, because the next line indexes the vector.
    ASSERT_EQ(builder.entries.size(), 1U);
    // The tuples arrived as 7 then 3 and come out as earliest 3, latest 7. The length is 120 - 100
    // = 20.
    EXPECT_EQ(builder.entries[0], (external_frame_index_entry_t{tuple(4, 3), tuple(4, 7), 100, 20, false, false}));
    EXPECT_EQ(builder.start_message_offset, 120U);
    EXPECT_FALSE(builder.current_range.has_value);

    // Nothing was added to this frame: untimed with zero tuples; the error
    // flag is recorded and then cleared.
    builder.error = true;
    frame_index_add_cut(builder, {130, std::nullopt});
    ASSERT_EQ(builder.entries.size(), 2U);
    EXPECT_EQ(builder.entries[1], (external_frame_index_entry_t{{}, {}, 120, 10, true, true}));
    EXPECT_FALSE(builder.error);

    // The cut's own tuple is added before closing.
    frame_index_add_cut(builder, {131, tuple(0, 0)});
    ASSERT_EQ(builder.entries.size(), 3U);
    // A tuple without a clock still counts as a time for the frame, so untimed is false here,
    // unlike in the entry before.
    EXPECT_EQ(builder.entries[2], (external_frame_index_entry_t{tuple(0, 0), tuple(0, 0), 130, 1, false, false}));
    timestamp_tuple_extend(builder, tuple(4, 50));
    // The range holds 50 when the cut brings a tuple without a clock. That tuple becomes the
    // earliest, 50 stays the latest, and the length is 140 - 131 = 9.
    frame_index_add_cut(builder, {140, tuple(0, 0)});
    EXPECT_EQ(builder.entries[3], (external_frame_index_entry_t{tuple(0, 0), tuple(4, 50), 131, 9, false, false}));
}

TEST(frame_index_add_cut, refuses_cuts_that_do_not_advance) {
    external_frame_index_builder_t builder;
    builder.start_message_offset = 100;
    frame_index_add_cut(builder, {120, std::nullopt});
    // The start is now 120, so the list tries an equal offset and a smaller one. An equal one
    // would make an empty frame.
    for (const std::uint64_t offset : {std::uint64_t{120}, std::uint64_t{119}}) {
        try {
            frame_index_add_cut(builder, {offset, std::nullopt});
            ADD_FAILURE() << "no failure";
        } catch (const assertion_failure_t& failure) {
            // The message is the text of the checked condition, so renaming the variables in
            // frame_index_add_cut changes what is expected here.
            EXPECT_STREQ(failure.what(), "cut_offset.offset > start_message_offset");
        }
    }
    EXPECT_EQ(builder.entries.size(), 1U);
    EXPECT_EQ(builder.start_message_offset, 120U);

    // A cut whose tuple cannot be compared appends nothing.
    timestamp_tuple_extend(builder, tuple(4, 1));
    // Offset 150 does advance, so the failure comes from comparing source 1 with the source 4
    // tuple already in the range.
    EXPECT_THROW(frame_index_add_cut(builder, {150, tuple(1, 1)}), std::invalid_argument);
    EXPECT_EQ(builder.entries.size(), 1U);
    EXPECT_EQ(builder.start_message_offset, 120U);
}

}  // namespace
}  // namespace corlith
