/*
 * Checks the SPE counter accessors and the column factories against small hand-made counter
 * arrays, mostly for one or two clusters. Bad indexes are tested through failure_text, which turns
 * a failed assertion into its message, so a test can tell which check fired and in which order the
 * checks run. The value tests place distinct numbers at chosen positions and expect exactly those
 * back. The factory tests compare the finished column field by field and then call its accessor,
 * or read its histogram descriptor back.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "analysis/report/generation/spe_report_columns.h"
#include "core/assertion.h"
#include "spe_columns_test_support.h"

namespace corlith::analysis::report {
namespace {

using namespace testing;

// The histogram factory sets this value itself; the other factories take the preference from the
// caller.
constexpr column_colour_preference_t lower{1};
constexpr column_colour_preference_t none{2};

/// The text of the check that `call` fails, which must be raised in the
/// accessor code of the SPE report (or, for the block checks, of the shared
/// processor accessor).
std::string failure_text(const std::function<void()>& call,
                         std::string_view file = "modules/analysis/src/report/generation/spe_report") {
    // Only assertion_failure_t is caught. Any other exception leaves the function and fails the
    // test instead of passing for a check.
    try {
        call();
    } catch (const assertion_failure_t& failure) {
        // The default is a path prefix without an extension, so it matches each source file whose
        // path starts that way. A mismatch is recorded but the text is still returned.
        EXPECT_NE(failure.location().file_name().find(file), std::string_view::npos) << failure.location();
        return failure.what();
    }
    // Matches none of the expected check texts, so a call that wrongly succeeds shows up as a
    // plain string difference.
    return "no failure";
}

TEST(SpeCounterAccessors, IndexChecks) {
    // Column 139 is the last of a cluster, so in cluster 1 it needs position 279, the very end of
    // a two-cluster array.
    const spe_cell_accessor_t simple = spe_simple_accessor_t{1, 139};
    const spe_cell_accessor_t percent = spe_simple_percent_accessor_t{1, 5, 139};
    // Value and total swap places compared with the accessor above, so that each of the two
    // positions is once the one that falls off the end.
    const spe_cell_accessor_t percent_value_last = spe_simple_percent_accessor_t{1, 139, 5};
    const spe_cell_accessor_t histogram = spe_latency_histogram_accessor_t{1, 24};
    const spe_cell_accessor_t bucket = spe_latency_bucket_accessor_t{1, 24, 13};
    // Holds 280 counters, exactly enough for clusters 0 and 1.
    const counters_t two(2 * num_raw_spe_columns, 0);
    // One counter short of cluster 1's last counter read by each accessor.
    const counters_t short_simple(2 * num_raw_spe_columns - 1, 0);
    // A histogram that starts at column 24 ends at column 37, which is position 177 in cluster 1.
    // An array of 177 counters stops at 176, so only the last bucket is missing.
    const counters_t short_histogram(num_raw_spe_columns + 37, 0);
    // The accessor and the short row are held by reference, so they must be locals that outlive
    // the list of cases.
    struct case_t {
        const char* what;
        const spe_cell_accessor_t& accessor;
        const counters_t& short_row;
        const char* totals_text;
        const char* row_text;
    };
    const std::vector<case_t> cases{
        {"simple", simple, short_simple, "real_index < totals.size()", "real_index < row_values.size()"},
        {"percent, total last", percent, short_simple, "real_index_total < totals.size()",
         "real_index_total < row_values.size()"},
        {"percent, value last", percent_value_last, short_simple, "real_index_value < totals.size()",
         "real_index_value < row_values.size()"},
        {"histogram", histogram, short_histogram, "real_index < totals.size()", "real_index < row_values.size()"},
        {"bucket", bucket, short_histogram, "real_index < totals.size()", "real_index < row_values.size()"},
    };
    for (const case_t& test : cases) {
        SCOPED_TRACE(test.what);
        // Cluster 1 of 1 is the first index outside the count. Both arrays are long enough for it,
        // so the cluster check alone can refuse it.
        EXPECT_EQ(failure_text([&] { (void)test.accessor(1, two, two); }), "cluster_index < num_clusters");
        EXPECT_EQ(failure_text([&] { (void)test.accessor(0, two, two); }), "cluster_index < num_clusters");
        // Only the totals are short here, and only the row in the next line. Together they show
        // that each array is checked, although values come from the row alone.
        EXPECT_EQ(failure_text([&] { (void)test.accessor(2, test.short_row, two); }), test.totals_text);
        EXPECT_EQ(failure_text([&] { (void)test.accessor(2, two, test.short_row); }), test.row_text);
        // The same call with full arrays passes, which shows that the one missing counter caused
        // the failures above.
        EXPECT_NO_THROW((void)test.accessor(2, two, two));
    }
    // The value index is checked before the total index.
    const spe_cell_accessor_t both_outside = spe_simple_percent_accessor_t{2, 5, 6};
    // Cluster 2 needs positions 285 and 286 in arrays of 280, so both lie outside. A cluster count
    // of 3 lets the call get past the cluster check.
    EXPECT_EQ(failure_text([&] { (void)both_outside(3, two, two); }), "real_index_value < totals.size()");
}

TEST(SpeCounterAccessors, HugeClusterIndexDoesNotWrapIntoTheArrays) {
    // 140 × cluster + k wraps to a small index unless the check catches it.
    const std::uint64_t wrapping = (std::numeric_limits<std::uint64_t>::max() / num_raw_spe_columns) + 1;
    // The wrapped position for column 0 would be 124, well inside these 280 counters. Without the
    // 64-bit check the accessor would quietly read a 1 instead of failing.
    const counters_t two(2 * num_raw_spe_columns, 1);
    // A cluster count of wrapping + 1 makes the cluster index valid, so the call reaches the
    // position check.
    EXPECT_EQ(failure_text([&] { (void)(spe_simple_accessor_t{wrapping, 0})(wrapping + 1, two, two); }),
              "real_index < totals.size()");
    EXPECT_EQ(failure_text([&] { (void)(spe_simple_percent_accessor_t{wrapping, 0, 1})(wrapping + 1, two, two); }),
              "real_index_value < totals.size()");
    // Wrapped, the histogram would run from 134 to 147, which is also inside the arrays.
    EXPECT_EQ(failure_text([&] { (void)(spe_latency_histogram_accessor_t{wrapping, 10})(wrapping + 1, two, two); }),
              "real_index < totals.size()");
}

TEST(SpeCounterAccessors, ReadTheirClusterOfTheRowOnly) {
    counters_t row(2 * num_raw_spe_columns, 0);
    // Every total is 999, a number no expected cell contains, so a value read from the totals by
    // mistake would be noticed.
    counters_t totals(2 * num_raw_spe_columns, 999);
    row[7] = 11;
    row[num_raw_spe_columns + 7] = -3;  // raw values come back unchanged, negative too
    row[num_raw_spe_columns + 62] = 4;
    EXPECT_EQ((spe_simple_accessor_t{0, 7})(2, totals, row), integer(11));
    EXPECT_EQ((spe_simple_accessor_t{1, 7})(2, totals, row), integer(-3));
    // The neighbouring column is still 0, which would reveal a read that is off by one.
    EXPECT_EQ((spe_simple_accessor_t{1, 8})(2, totals, row), integer(0));

    row[num_raw_spe_columns + 112] = 3;
    // The value comes from position 140 + 112 = 252 and the total from 140 + 62 = 202, giving 3 of
    // 4.
    EXPECT_EQ((spe_simple_percent_accessor_t{1, 112, 62})(2, totals, row), share(3, 4));
    // The same columns are zero in cluster 0, so the counts of cluster 1 must not appear here.
    EXPECT_EQ((spe_simple_percent_accessor_t{0, 112, 62})(2, totals, row), empty());
}

// Zero and negative counts on either side give an empty cell. The pair 7 of 3 shows that a value
// above its total is passed through.
TEST(SpeCounterAccessors, SimplePercentNeedsBothCountsAtLeastOne) {
    const struct {
        counter_value_t value;
        counter_value_t total;
        cell_value_t expected;
    } cases[] = {
        {1, 1, share(1, 1)}, {2, 5, share(2, 5)}, {0, 5, empty()},  {5, 0, empty()},
        {-1, 5, empty()},    {5, -1, empty()},    {7, 3, share(7, 3)},
    };
    for (const auto& test : cases) {
        // One block is enough because the accessor reads cluster 0. It also stands in for the
        // totals, which need only the right length.
        const counters_t row = block_with({{40, test.value}, {0, test.total}});
        EXPECT_EQ((spe_simple_percent_accessor_t{0, 40, 0})(1, row, row), test.expected)
            << test.value << " of " << test.total;
    }
}

TEST(SpeCounterAccessors, LatencyHistogramAndBuckets) {
    counters_t row(2 * num_raw_spe_columns, 0);
    for (std::uint32_t i = 0; i < 14; ++i) {
        // Every third bucket is positive and the rest are negative, so the largest is 112 at i =
        // 12, not in the last bucket. The cast comes before the minus sign because negating the
        // unsigned i would wrap to a huge number.
        row[num_raw_spe_columns + 10 + i] = i % 3 == 0 ? 100 + i : -static_cast<counter_value_t>(i);
        // The issue counters fill columns 10 to 23 and the execution counters follow directly at
        // 24, so a start or length that is off by one picks up a wrong number.
        row[num_raw_spe_columns + 24 + i] = i;
    }
    // 5000 is larger than any bucket count, so reading one counter too many on either side would
    // change the maximum as well as the list.
    row[num_raw_spe_columns + 9] = 5000;   // before the issue histogram
    row[num_raw_spe_columns + 38] = 5000;  // after the execution histogram
    const cell_value_t issue = (spe_latency_histogram_accessor_t{1, 10})(2, row, row);
    ASSERT_EQ(issue.get_type(), cell_value_t::type_t::histogram);
    EXPECT_EQ(issue.get_histogram().buckets,
              (std::vector<std::int64_t>{100, -1, -2, 103, -4, -5, 106, -7, -8, 109, -10, -11, 112, -13}));
    EXPECT_EQ(issue.get_histogram().maximum, 112);
    const cell_value_t execution = (spe_latency_histogram_accessor_t{1, 24})(2, row, row);
    EXPECT_EQ(execution.get_histogram().buckets.front(), 0);
    EXPECT_EQ(execution.get_histogram().buckets.back(), 13);
    EXPECT_EQ(execution.get_histogram().maximum, 13);
    for (std::uint64_t i = 0; i < 14; ++i) {
        // Each bucket accessor must return what the histogram accessor placed at the same index,
        // here simply i.
        EXPECT_EQ((spe_latency_bucket_accessor_t{1, 24, i})(2, row, row), integer(static_cast<std::int64_t>(i)));
    }
    EXPECT_EQ((spe_latency_bucket_accessor_t{1, 10, 1})(2, row, row), integer(-1));

    // Only negative counts: the maximum stays 0.
    const counters_t negative = block_with({{10, -5}, {11, -1}});
    const cell_value_t all_negative = (spe_latency_histogram_accessor_t{0, 10})(1, negative, negative);
    EXPECT_EQ(all_negative.get_histogram().maximum, 0);
    // All 14 buckets are present even though the block names just two counters.
    EXPECT_EQ(all_negative.get_histogram().buckets.size(), 14U);

    // A bucket beyond the histogram is refused, not read from the next counters.
    EXPECT_EQ(failure_text([&] { (void)(spe_latency_bucket_accessor_t{0, 10, 14})(1, negative, negative); }),
              "bucket < num_latency_buckets");
}

TEST(SpeHistogramColumn, BucketListAndDescriptor) {
    std::vector<std::uint64_t> expected{pack_histogram_bucket(0, 1)};
    // Doubling from 1 to 4096 gives 13 widths, which with the separate first bucket makes the 14
    // expected below.
    for (std::uint32_t width = 1; width <= 4096; width *= 2) {
        expected.push_back(pack_histogram_bucket(0, width));
    }
    const std::vector<std::uint64_t> buckets = make_latency_histogram_buckets();
    EXPECT_EQ(buckets, expected);
    ASSERT_EQ(buckets.size(), 14U);
    // The width sits in the upper 32 bits and the start in the lower 32. The second check uses a
    // start other than 0, which the real bucket list never has.
    EXPECT_EQ(buckets[13], std::uint64_t{4096} << 32);
    EXPECT_EQ(pack_histogram_bucket(3, 2), (std::uint64_t{2} << 32) | 3U);

    // The parent index 6 and the closing values 14 and 1 all differ, so fields that were mixed up
    // would not compare equal.
    column_properties_t column = make_histogram_column({make_latency_histogram_buckets(), 14, 1, false}, "big",
                                                       "Latency", "Issue Latency Distribution", "about", 6);
    EXPECT_EQ(column.type, column_type_t::histogram);
    EXPECT_EQ(column.hierarchy_group_tag, column_hierarchy_group_tag_t::spe);
    EXPECT_EQ(column.colour_preference, lower);
    EXPECT_TRUE(column.show_by_default);
    EXPECT_TRUE(column.compatible_with_code_views);
    EXPECT_TRUE(column.aux_text.empty());
    EXPECT_EQ(column.cpu_name, "big");
    EXPECT_EQ(column.group_name, "Latency");
    EXPECT_EQ(column.title, "Issue Latency Distribution");
    EXPECT_EQ(column.description, "about");
    EXPECT_EQ(column.parent_column_index, 6U);
    const std::optional<spe_histogram_descriptor_t> descriptor = read_histogram_descriptor(column);
    ASSERT_TRUE(descriptor.has_value());
    EXPECT_EQ(*descriptor, (spe_histogram_descriptor_t{expected, 14, 1, false}));

    // A set flag, a single bucket and no parent cover the branches that the first column leaves
    // out.
    const column_properties_t flagged = make_histogram_column({{7}, 3, 9, true}, "", "g", "t", "d", std::nullopt);
    EXPECT_EQ(read_histogram_descriptor(flagged), (spe_histogram_descriptor_t{{7}, 3, 9, true}));
    EXPECT_FALSE(flagged.parent_column_index.has_value());
    // A default column holds no integer list in source, so there is nothing to unpack.
    EXPECT_FALSE(read_histogram_descriptor(column_properties_t{}).has_value());
}

TEST(SpeColumnFactories, SimpleColumn) {
    const spe_column_properties_t column = make_simple_column_accessor(
        139, 1, "big", "Misc", "In Transaction", "d", column_type_t::number, none, false, 4);
    EXPECT_EQ(column.type, column_type_t::number);
    EXPECT_EQ(column.hierarchy_group_tag, column_hierarchy_group_tag_t::spe);
    EXPECT_TRUE(column.compatible_with_code_views);
    EXPECT_FALSE(column.show_by_default);
    EXPECT_EQ(column.colour_preference, none);
    EXPECT_EQ(column.parent_column_index, 4U);
    // A simple column has no extra texts or buckets, so source stays at its empty alternative.
    EXPECT_TRUE(std::holds_alternative<std::monostate>(column.source));
    counters_t row(2 * num_raw_spe_columns, 0);
    row[num_raw_spe_columns + 139] = 8;
    // The accessor inside the column must have kept cluster 1 and column 139, which together lead
    // to position 279.
    EXPECT_EQ(column.accessor(2, row, row), integer(8));
    // The type must be one a plain column may have.
    EXPECT_THROW((void)make_simple_column_accessor(0, 0, "", "g", "t", "d", column_type_t::histogram, none, true,
                                                   std::nullopt),
                 assertion_failure_t);
}

TEST(SpeColumnFactories, SimplePercentTexts) {
    const spe_column_properties_t column = make_simple_column_accessor_simple_percent(
        113, 62, 0, "little", "Load Other", "Loads: Hit Modified", "loads that accessed modified data in a cache",
        none, true, 10);
    EXPECT_EQ(column.type, column_type_t::number_percent);
    EXPECT_EQ(column.title, "Loads: Hit Modified");
    EXPECT_EQ(column.description, "The number of loads that accessed modified data in a cache");
    // The order of the four texts matters: percentage title and description first, then number
    // title and description.
    EXPECT_EQ(std::get<1>(column.source),
              (std::array<std::string, 4>{"% Loads: Hit Modified",
                                          "The percentage of loads that accessed modified data in a cache",
                                          "# Loads: Hit Modified",
                                          "The number of loads that accessed modified data in a cache"}));
    EXPECT_EQ(column.hierarchy_group_tag, column_hierarchy_group_tag_t::spe);
    EXPECT_TRUE(column.compatible_with_code_views);
    EXPECT_TRUE(column.show_by_default);
    EXPECT_EQ(column.cpu_name, "little");
    EXPECT_EQ(column.parent_column_index, 10U);
    const counters_t row = block_with({{113, 2}, {62, 8}});
    // Reading 2 of 8 confirms that the factory passed the value and total columns on in the right
    // order; swapped, it would be 8 of 2.
    EXPECT_EQ(column.accessor(1, row, row), share(2, 8));
}

}  // namespace
}  // namespace corlith::analysis::report
