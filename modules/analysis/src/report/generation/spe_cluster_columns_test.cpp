/*
 * Checks the report columns that one SPE cluster contributes and the cells those columns compute
 * from raw counters. The layout tests append a block to a column list and compare titles, groups,
 * parents and texts with literal tables, since a column's position and its parent index both
 * depend on the order of appending. The cell tests fill a vector of raw counters, pass it to the
 * column accessors and compare the resulting cells, including the cells that must stay empty. With
 * two clusters, the counters of cluster 1 start at `num_raw_spe_columns` in the same row, and the
 * tests pin that offset and the assertions guarding it. The last test sends two blocks through the
 * JSON call path writers. Every test builds its own column list, so no state passes between them.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "analysis/report/engine_export.h"
#include "analysis/report/generation/spe_report_columns.h"
#include "analysis/report/quarv/dump_symbols_json_helpers.h"
#include "analysis/report/report_columns.h"
#include "core/assertion.h"
#include "spe_columns_test_support.h"

namespace corlith::analysis::report {
namespace {

using namespace testing;

// `higher` marks columns where a large value is good, such as "Retired Normally"; `lower` marks
// costs such as "Not Retired"; `none` marks plain volumes such as "Calls".
constexpr column_colour_preference_t higher{0};
constexpr column_colour_preference_t lower{1};
constexpr column_colour_preference_t none{2};

/// `leading` placeholder columns, then one block.
spe_column_list_t block_after(std::size_t leading, std::uint64_t cluster_index, std::string_view name,
                              bool clustered) {
    spe_column_list_t columns;
    // The placeholders give the block a non-zero start. Parent indices count from the start of the
    // whole list, so a block that counted from its own first column would look right with
    // `leading` 0 and wrong with 10.
    for (std::size_t i = 0; i < leading; ++i) {
        columns.push_back(make_simple_column_accessor(0, 0, "", "Basic", "lead " + std::to_string(i), "d",
                                                      column_type_t::number, none, true, std::nullopt));
    }
    // The block is appended to the end of `columns`, which is why the placeholders have to be in
    // place before this call.
    add_spe_cluster_columns(cluster_index, name, columns, clustered);
    return columns;
}

/// The unclustered block of the group `spe`.
spe_column_list_t spe_block() {
    return block_after(0, 0, "", false);
}

// Turns a parent index into a title so that expected tables stay readable and do not change when
// columns move. "-" stands for a top-level column. The index refers to the whole list, so
// `columns` must be the complete list the column came from; `at` throws on an index past its end.
std::string parent_title(const spe_column_list_t& columns, const spe_column_properties_t& column) {
    if (!column.parent_column_index) {
        return "-";
    }
    return columns.at(*column.parent_column_index).title;
}

// Pins absolute positions with ten columns in front. Position n of the block is expected at n +
// 10, so "Total Latency", fourth in the block, is at 13.
TEST(SpeClusterColumns, BlockLayoutAfterTenColumns) {
    const spe_column_list_t columns = block_after(10, 0, "", false);
    // This has to be an ASSERT: the unchecked indexing below would read past the end of a shorter
    // list.
    ASSERT_EQ(columns.size(), 10 + spe_cluster_column_count);
    // The literal makes any change in the number of columns show up here. The 158 are the 52 rows
    // of the table in the next test, 2 * 14 latency buckets and the 78 columns of the load/store
    // group.
    EXPECT_EQ(spe_cluster_column_count, 158U);
    EXPECT_EQ(columns[10].title, "Samples");
    EXPECT_EQ(columns[13].title, "Total Latency");
    EXPECT_EQ(columns[14].title, "Total Latency [Cumulative]");
    EXPECT_EQ(columns[14].parent_column_index, 13U);
    const std::size_t issue = index_of(columns, "Issue Latency Distribution");
    // Ten leading columns plus the seven block columns from "Samples" to "Issue Latency
    // [Cumulative]" give 17.
    EXPECT_EQ(issue, 17U);
    EXPECT_EQ(columns[issue].parent_column_index, index_of(columns, "Issue Latency"));
    // The 14 bucket columns directly follow their histogram column and hang below it, not below
    // "Issue Latency". Bucket i is therefore at `issue + 1 + i`, here 18 to 31.
    for (std::size_t i = 0; i < 14; ++i) {
        const spe_column_properties_t& bucket = columns[issue + 1 + i];
        EXPECT_EQ(bucket.title, "Issue Latency: " + std::string(latency_bucket_labels[i]));
        EXPECT_EQ(bucket.parent_column_index, issue) << bucket.title;
        EXPECT_EQ(bucket.type, column_type_t::number);
        EXPECT_EQ(bucket.colour_preference, none);
        EXPECT_TRUE(bucket.show_by_default);
    }
    // The execution buckets follow the same pattern. Their titles and flags are not compared in
    // this loop, only their parent.
    const std::size_t execution = index_of(columns, "Execution Latency Distribution");
    for (std::size_t i = 0; i < 14; ++i) {
        EXPECT_EQ(columns[execution + 1 + i].parent_column_index, execution);
    }
    // The load/store group sits right after "Load/Store Operations", and
    // "Other Operations" right after the group.
    const std::size_t load_store = index_of(columns, "Load/Store Operations");
    EXPECT_EQ(columns[load_store + 1].title, "Load Operations");
    EXPECT_EQ(columns[load_store + 1].parent_column_index, load_store);
    // Skips the parent column itself (the + 1) and then the whole group, so `other - 1` is the
    // last column of the group.
    const std::size_t other = load_store + 1 + spe_load_store_column_count;
    EXPECT_EQ(columns[other - 1].title, "Load/Store: Unspecified");
    EXPECT_EQ(columns[other].title, "Other Operations");
    // The two columns after "Other Operations" form a chain and are not siblings: the first hangs
    // below it, the second below the first.
    EXPECT_EQ(columns[other + 1].parent_column_index, other);
    EXPECT_EQ(columns[other + 2].parent_column_index, other + 1);
    EXPECT_EQ(columns.back().title, "In Transaction");
    // The leading columns are left alone.
    EXPECT_EQ(columns[9].title, "lead 9");
}

/// The columns of the block outside the load/store group and the bucket
/// columns: title, group, type, parent title, colour, summary flag.
using row_t = std::tuple<const char*, const char*, column_type_t, const char*, column_colour_preference_t, bool>;

// Compares every column that is not a latency bucket or a member of the load/store group, in
// order. A new, removed or moved column in the block needs the same change in this table.
TEST(SpeClusterColumns, TableOfTheBlock) {
    constexpr auto number = column_type_t::number;
    constexpr auto np = column_type_t::number_percent;
    constexpr auto mpki = column_type_t::mpki;
    constexpr auto histogram = column_type_t::histogram;
    // The fourth field names the parent by title, with "-" for none. Row order is part of the
    // expectation, because rows are matched by position and not by title.
    const std::vector<row_t> expected{
        {"Samples", "Basic", column_type_t::sample_counter, "-", lower, true},
        {"Samples/Sec", "Basic", number, "-", none, false},
        {"Samples with Latency >= 4096", "Latency", np, "-", lower, true},
        {"Total Latency", "Latency", number, "-", none, true},
        {"Total Latency [Cumulative]", "Latency", number, "Total Latency", lower, true},
        {"Issue Latency", "Latency", number, "-", none, true},
        {"Issue Latency [Cumulative]", "Latency", number, "Issue Latency", lower, false},
        {"Issue Latency Distribution", "Latency", histogram, "Issue Latency", lower, true},
        {"Translation Latency", "Latency", number, "-", none, true},
        {"Translation Latency [Cumulative]", "Latency", number, "Translation Latency", lower, false},
        {"Execution Latency", "Latency", number, "-", lower, true},
        {"Execution Latency [Cumulative]", "Latency", number, "Execution Latency", lower, true},
        {"Execution Latency (non-SME Operations)", "Latency", number, "Execution Latency", lower, true},
        {"Execution Latency (SME Operations)", "Latency", number, "Execution Latency", lower, true},
        {"Execution Latency (non-SME Operations) [Cumulative]", "Latency", number,
         "Execution Latency (non-SME Operations)", lower, true},
        {"Execution Latency (SME Operations) [Cumulative]", "Latency", number, "Execution Latency (SME Operations)",
         lower, true},
        {"Execution Latency Distribution", "Latency", histogram, "Execution Latency", lower, true},
        {"Retired Normally", "Retiring", np, "-", higher, true},
        {"Retired with Exception", "Retiring", np, "-", lower, true},
        {"Not Retired", "Retiring", np, "-", lower, true},
        {"Branch Operations", "Operation Mix", np, "-", none, true},
        {"Branch MPKI", "Branch", mpki, "Branch Operations", none, true},
        {"Mispredicted Branches", "Branch", np, "Branch Operations", lower, true},
        {"Calls", "Branch", np, "Branch Operations", none, true},
        {"Returns", "Branch", np, "Branch Operations", none, true},
        {"Other Branches", "Branch", np, "Branch Operations", none, false},
        {"Conditional Branches", "Branch", np, "Branch Operations", none, true},
        {"Conditional Branches: Not Taken", "Branch", np, "Conditional Branches", none, true},
        {"Conditional Branches: Mispredicted", "Branch", np, "Conditional Branches", lower, true},
        {"Indirect Branches", "Branch", np, "Branch Operations", none, true},
        {"Indirect Branches: Mispredicted", "Branch", np, "Indirect Branches", lower, true},
        {"Data Processing Operations", "Operation Mix", np, "-", none, true},
        {"FP Operations", "Data Processsing", np, "Data Processing Operations", none, true},
        {"ASIMD Operations", "Data Processsing", np, "Data Processing Operations", none, true},
        {"ASIMD Operations: FP", "Data Processsing", np, "ASIMD Operations", none, true},
        {"SVE Operations", "Data Processsing", np, "Data Processing Operations", none, true},
        {"SVE Operations: FP", "Data Processsing", np, "SVE Operations", none, true},
        {"SVE Operations: Streaming", "Data Processsing", np, "SVE Operations", none, true},
        {"SME Operations", "Data Processsing", np, "Data Processing Operations", none, true},
        {"SME Operations: FP", "Data Processsing", np, "SME Operations", none, true},
        {"Load/Store Operations", "Operation Mix", np, "-", none, true},
        {"Other Operations", "Operation Mix", np, "-", none, true},
        {"Other Operations: Conditionals", "Misc", np, "Other Operations", none, true},
        {"Other Conditionals: Not Taken", "Misc", np, "Other Operations: Conditionals", none, true},
        {"Predicated Operations", "SVE", number, "-", none, true},
        {"Predicated Operations: Partial Predicate", "SVE", np, "Predicated Operations", lower, true},
        {"Predicated Operations: Empty Predicate", "SVE", np, "Predicated Operations", lower, true},
        {"TLB: Access", "TLB", number, "-", none, true},
        {"TLB: Walk", "TLB", np, "-", lower, true},
        {"TLB: Walk Cost", "TLB", number, "TLB: Walk", lower, true},
        {"TLB Walk PKI", "TLB", mpki, "-", none, true},
        {"In Transaction", "Misc", number, "-", none, true},
    };
    const spe_column_list_t columns = spe_block();
    const std::size_t load_store = index_of(columns, "Load/Store Operations");
    using actual_t = std::tuple<std::string, std::string, column_type_t, std::string, column_colour_preference_t, bool>;
    // The actual values are held as `std::string`, so comparing them with the `const char*` fields
    // of `row_t` compares contents. Two `const char*` values would compare addresses.
    std::vector<actual_t> actual;
    for (std::size_t i = 0; i < columns.size(); ++i) {
        const spe_column_properties_t& column = columns[i];
        // The lower bound is exclusive because "Load/Store Operations" belongs to the table, while
        // the columns after it belong to the group and have tests of their own.
        const bool in_group = i > load_store && i <= load_store + spe_load_store_column_count;
        // The colon and the space matter. They match "Issue Latency: 0 cycles" but not "Issue
        // Latency Distribution" or "Samples with Latency >= 4096", which have to stay in the
        // comparison.
        const bool bucket = column.title.find("Latency: ") != std::string::npos;
        if (in_group || bucket) {
            continue;
        }
        actual.emplace_back(column.title, column.group_name, column.type, parent_title(columns, column),
                            column.colour_preference, column.show_by_default);
    }
    // Stops the test on a length mismatch, since the loop below indexes `actual` with positions of
    // `expected`.
    ASSERT_EQ(actual.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const auto& [title, group, type, parent, colour, summary] = expected[i];
        const auto& [a_title, a_group, a_type, a_parent, a_colour, a_summary] = actual[i];
        SCOPED_TRACE(title);
        EXPECT_EQ(a_title, title);
        EXPECT_EQ(a_group, group);
        EXPECT_EQ(a_type, type);
        EXPECT_EQ(a_parent, parent);
        EXPECT_EQ(a_colour, colour);
        EXPECT_EQ(a_summary, summary);
    }
    // This pass covers the whole block, including the bucket and load/store columns that the table
    // leaves out.
    for (const spe_column_properties_t& column : columns) {
        SCOPED_TRACE(column.title);
        EXPECT_EQ(column.hierarchy_group_tag, column_hierarchy_group_tag_t::spe);
        EXPECT_TRUE(column.compatible_with_code_views);
        EXPECT_TRUE(column.aux_text.empty());
        EXPECT_TRUE(column.cpu_name.empty());
        EXPECT_TRUE(static_cast<bool>(column.accessor));
        // Number-percent columns carry their four texts, the others none
        // (histograms their bucket list).
        if (column.type == column_type_t::number_percent) {
            // The extra parentheses are needed because the preprocessor would otherwise split the
            // macro argument at the comma in the template arguments.
            EXPECT_TRUE((std::holds_alternative<std::array<std::string, 4>>(column.source)));
        } else if (column.type == column_type_t::histogram) {
            // The issue and execution histograms must carry equal descriptors, as the expected
            // value does not depend on the column.
            EXPECT_EQ(read_histogram_descriptor(column),
                      (spe_histogram_descriptor_t{make_latency_histogram_buckets(), 14, 1, false}));
        } else {
            EXPECT_TRUE(std::holds_alternative<std::monostate>(column.source));
        }
    }
}

// Shows what `clustered` and the name change. The first column gets the name in its title and
// description and is no longer shown by default; in the other columns only `cpu_name` differs
// among the fields compared.
TEST(SpeClusterColumns, FirstColumnRuleAndOtherwiseEqualForms) {
    const spe_column_list_t plain = spe_block();
    const spe_column_list_t little = block_after(0, 0, "little", true);
    ASSERT_EQ(plain.size(), little.size());
    EXPECT_EQ(plain[0].title, "Samples");
    EXPECT_EQ(plain[0].description, "Number of samples.");
    EXPECT_TRUE(plain[0].show_by_default);
    EXPECT_EQ(little[0].title, "Samples (little)");
    EXPECT_EQ(little[0].description, "Number of samples for CPUs of type little");
    EXPECT_FALSE(little[0].show_by_default);
    EXPECT_EQ(little[0].type, column_type_t::sample_counter);
    // Only counter 0 is set, to 6. The renamed column must still read it, so renaming must not
    // change which counter is used.
    const counters_t row = block_with({{0, 6}});
    EXPECT_EQ(cell_of(little, "Samples (little)", row), integer(6));
    // Starts at 1 because column 0 is the one that is meant to differ. Titles without the cluster
    // name therefore repeat once several clusters are in one list.
    for (std::size_t i = 1; i < plain.size(); ++i) {
        const spe_column_properties_t& a = plain[i];
        const spe_column_properties_t& b = little[i];
        SCOPED_TRACE(a.title);
        EXPECT_EQ(b.cpu_name, "little");
        EXPECT_EQ(a.title, b.title);
        EXPECT_EQ(a.description, b.description);
        EXPECT_EQ(a.group_name, b.group_name);
        EXPECT_EQ(a.source, b.source);
        EXPECT_EQ(a.type, b.type);
        EXPECT_EQ(a.parent_column_index, b.parent_column_index);
        EXPECT_EQ(a.colour_preference, b.colour_preference);
        EXPECT_EQ(a.show_by_default, b.show_by_default);
        EXPECT_EQ(a.counts_for_row_filter, b.counts_for_row_filter);
    }
}

using texts_t = std::array<std::string, 4>;

// The four texts are, in order, the percent title, the percent description, the count title and
// the count description. `std::get` throws for a column that is not of type number-percent. The
// result refers into `columns`, so the list has to outlive it.
const texts_t& texts_of(const spe_column_list_t& columns, std::string_view title) {
    return std::get<texts_t>(by_title(columns, title).source);
}

TEST(SpeClusterColumns, Texts) {
    const spe_column_list_t columns = spe_block();
    // The three bucket checks cover the three wordings: an open-ended bucket says "or more
    // cycles", a range says "between", and a single value says "of 1 cycle".
    const spe_column_properties_t& bucket = by_title(columns, "Execution Latency: 4096+ cycles");
    EXPECT_EQ(bucket.description, "The number of sampled operations with execution latency of 4096 or more cycles");
    EXPECT_EQ(by_title(columns, "Issue Latency: 2-3 cycles").description,
              "The number of sampled operations with issue latency between 2-3 cycles");
    EXPECT_EQ(by_title(columns, "Issue Latency: 1 cycle").description,
              "The number of sampled operations with issue latency of 1 cycle");
    EXPECT_EQ(by_title(columns, "Total Latency").description,
              "The mean \"total latency\" value for all samples where the latency did not overflow. In Cycles.");
    EXPECT_EQ(by_title(columns, "Samples with Latency >= 4096").description,
              "The number of samples where the total latency for the sample is unknown because it is greater than "
              "4095 cycles.");

    // The number-percent rule, and the columns that do not follow it.
    EXPECT_EQ(texts_of(columns, "Indirect Branches: Mispredicted"),
              (texts_t{"% Indirect Branches: Mispredicted",
                       "The percentage of indirect branch operations that were mispredicted",
                       "# Indirect Branches: Mispredicted",
                       "The number of indirect branch operations that were mispredicted"}));
    EXPECT_EQ(texts_of(columns, "Samples with Latency >= 4096")[1],
              "The percentage of samples where the total latency for the sample is unknown because it is greater "
              "than 4095 cycles.");
    EXPECT_EQ(texts_of(columns, "Other Operations")[1],
              "The percentage of samples where the sampled operation was not a branch/load/store/data processing "
              "opteration");
    // The two descriptions count against different wholes: the percentage speaks of data
    // processing operations, the number of all samples. Neither can be derived from the other by
    // swapping the first words, so these texts are spelled out.
    EXPECT_EQ(texts_of(columns, "FP Operations"),
              (texts_t{"% FP Operations",
                       "The percentage of data processing operations that were floating-point operations other than "
                       "ASIMD/SVE/SME operations",
                       "# FP Operations",
                       "The number of samples where the sampled operation was a floating-point data processing "
                       "operation other than ASIMD/SVE/SME operations"}));
    EXPECT_EQ(by_title(columns, "FP Operations").description, texts_of(columns, "FP Operations")[3]);
    EXPECT_EQ(texts_of(columns, "ASIMD Operations")[1],
              "The percentage of data processing operations that were ASIMD operations");
    EXPECT_EQ(texts_of(columns, "SVE Operations")[1],
              "The percentage of data processing operations that were SVE operations");
    EXPECT_EQ(texts_of(columns, "SME Operations")[1],
              "The percentage of data processing operations that were SME operations");
    EXPECT_EQ(texts_of(columns, "SME Operations")[3],
              "The number of samples where the sampled operation was an SME data processing operation");
    // The general description starts with "Samples where", unlike the count description in the
    // fourth text, so this column has to be left out of the loop below.
    EXPECT_EQ(by_title(columns, "TLB: Walk").description, "Samples where the sampled operation caused a TLB walk");
    EXPECT_EQ(texts_of(columns, "TLB: Walk"),
              (texts_t{"% TLB: Walk", "The percentage of TLB accesses that caused a TLB walk", "# TLB: Walk",
                       "The number of TLB accesses that caused a TLB walk"}));
    // Every rule-following number-percent column of the block: the count
    // description is the description, the percent description swaps its
    // start.
    for (const spe_column_properties_t& column : columns) {
        // Leaves out the columns whose texts are checked one by one. The prefix test is on the
        // group name, so "Load/Store Operations", whose group is "Operation Mix", still goes
        // through the rule.
        if (column.type != column_type_t::number_percent || column.group_name == "Data Processsing" ||
            column.title == "TLB: Walk" || column.group_name.starts_with("Load")) {
            continue;
        }
        SCOPED_TRACE(column.title);
        const texts_t& texts = std::get<texts_t>(column.source);
        // Has to be an ASSERT, because `substr(14)` below throws on a description shorter than 14
        // characters.
        ASSERT_TRUE(column.description.starts_with("The number of "));
        EXPECT_EQ(texts[0], "% " + column.title);
        // "The number of " is 14 characters long, so `substr(14)` keeps what follows it. "The
        // number of samples." would become "The percentage of samples.".
        EXPECT_EQ(texts[1], "The percentage of " + column.description.substr(14));
        EXPECT_EQ(texts[2], "# " + column.title);
        EXPECT_EQ(texts[3], column.description);
    }
}

// Tests the group builder on its own, with a parent index chosen by the caller. The group starts
// at 10, while its top-level columns must point to 7.
TEST(SpeLoadStoreGroup, LayoutAfterTenColumns) {
    spe_column_list_t columns;
    for (int i = 0; i < 10; ++i) {
        columns.push_back(make_simple_column_accessor(0, 0, "", "g", "lead", "d", column_type_t::number, none, true,
                                                      std::nullopt));
    }
    // The parent 7 is neither the first nor the last placeholder, so a builder that assumed the
    // parent to be the column just before the group would fail.
    add_load_store_group_columns(0, "big", columns, 7);
    ASSERT_EQ(columns.size(), 10 + spe_load_store_column_count);
    EXPECT_EQ(columns[10].title, "Load Operations");
    EXPECT_EQ(columns[10].parent_column_index, 7U);
    // These columns come from different parts of the load section but all hang directly below
    // "Load Operations" at 10, not below the caller's parent.
    for (const char* child : {"L1D Cache MPKI", "Loads: L1C Miss Slowdown", "Load Cost: L1C Misses",
                              "Load Cost: Late Prefetches", "Loads: Data Snooped", "Loads: Hit Modified",
                              "Load Cost: L1C", "Load Cost: DRAM", "Load Cost: Aligned", "Load Cost: Poorly Aligned"}) {
        EXPECT_EQ(by_title(columns, child).parent_column_index, 10U) << child;
    }
    const std::size_t k3 = index_of(columns, "Loads: L1C Miss Slowdown");
    // Third column of the group: 10 for "Load Operations", 11 for "L1D Cache MPKI", 12 for this
    // one.
    EXPECT_EQ(k3, 12U);
    EXPECT_EQ(by_title(columns, "Loads: L1C Miss Slowdown (Multiplier)").parent_column_index, k3);
    EXPECT_EQ(by_title(columns, "Loads: L1C Miss Slowdown (Theoretical peak)").parent_column_index, k3);
    // The cost column is the parent of the matching count column, not the other way round.
    EXPECT_EQ(by_title(columns, "Loads: L1C Misses").parent_column_index, index_of(columns, "Load Cost: L1C Misses"));
    EXPECT_EQ(by_title(columns, "Load Cost: Late Prefetches [Cumulative]").parent_column_index,
              index_of(columns, "Load Cost: Late Prefetches"));
    // The source builders come after the eleven load summary columns.
    EXPECT_EQ(columns[21].title, "Load Cost: L1C");
    // Stores open a second subtree: "Store Operations" points back to the caller's parent, and the
    // store cost columns point to "Store Operations".
    const std::size_t stores = index_of(columns, "Store Operations");
    EXPECT_EQ(columns[stores].parent_column_index, 7U);
    EXPECT_EQ(columns[stores - 1].title, "Loads: Hit Modified");
    EXPECT_EQ(columns[stores + 1].title, "Store Cost: L1C");
    EXPECT_EQ(columns[stores + 1].parent_column_index, stores);
    EXPECT_EQ(by_title(columns, "Store Cost: Poorly Aligned").parent_column_index, stores);

    // The second field names the parent. "-7" is a marker for the caller's parent index 7, whose
    // title is not unique because the placeholders share the title "lead".
    const std::vector<std::pair<const char*, const char*>> classes{
        {"Load/Store: General Purpose", "-7"},
        {"Load/Store: ASIMD/FP", "-7"},
        {"Load/Store: SME/SVE", "-7"},
        {"Load/Store: SME/SVE Scatter/Gather", "Load/Store: SME/SVE"},
        {"Load/Store: SSVE", "Load/Store: SME/SVE"},
        {"Load/Store: Atomic/Exclusive", "-7"},
        {"Load/Store: Atomic", "Load/Store: Atomic/Exclusive"},
        {"Load/Store: Acquire/Release", "Load/Store: Atomic/Exclusive"},
        {"Load/Store: Exclusive", "Load/Store: Atomic/Exclusive"},
        {"Load/Store: Other", "-7"},
        {"Load/Store: GCS memory access", "Load/Store: Other"},
        {"Load/Store: MTE Allocation Tag access", "Load/Store: Other"},
        {"Load/Store: NVE2 virtual MRS/MSR access", "Load/Store: Other"},
        {"Load/Store: memset", "Load/Store: Other"},
        {"Load/Store: memcpy", "Load/Store: Other"},
        {"Load/Store: Unspecified", "Load/Store: Other"},
    };
    // The class columns close the group, so their start is found by counting back from the end of
    // the list.
    const std::size_t first_class = columns.size() - classes.size();
    // Between "Store Operations" and the first class column lie exactly 18 store columns. With the
    // 43 load columns, "Store Operations" itself and the 16 classes, the group has 43 + 1 + 18 +
    // 16 = 78 columns.
    EXPECT_EQ(first_class, stores + 1 + 18);
    for (std::size_t i = 0; i < classes.size(); ++i) {
        const spe_column_properties_t& column = columns[first_class + i];
        EXPECT_EQ(column.title, classes[i].first);
        EXPECT_EQ(column.group_name, "Load/Store");
        EXPECT_EQ(column.colour_preference, none);
        // Translates the marker into the placeholder title. This shows that the parent is some
        // placeholder; the exact index 7 is checked only for the load and store columns above.
        const std::string parent = std::string(classes[i].second) == "-7" ? "lead" : classes[i].second;
        EXPECT_EQ(parent_title(columns, column), parent) << column.title;
    }
    for (std::size_t i = 10; i < columns.size(); ++i) {
        SCOPED_TRACE(columns[i].title);
        EXPECT_EQ(columns[i].cpu_name, "big");
        EXPECT_EQ(columns[i].hierarchy_group_tag, column_hierarchy_group_tag_t::spe);
        EXPECT_TRUE(columns[i].compatible_with_code_views);
        // One column of the group is hidden by default, the theoretical peak; the comparison
        // requires true for the others and false for it.
        EXPECT_EQ(columns[i].show_by_default, columns[i].title != "Loads: L1C Miss Slowdown (Theoretical peak)");
    }
}

TEST(SpeLoadStoreGroup, GroupsColoursAndTexts) {
    spe_column_list_t columns;
    // The list is empty, so the parent index 0 is only a number to pass on. This test does not
    // look at parents.
    add_load_store_group_columns(0, "", columns, 0);
    // Holds the eleven load summary columns, the two columns that close the load section and
    // "Store Operations". They are looked up by title, so order does not matter here.
    const std::vector<std::tuple<const char*, const char*, column_type_t, column_colour_preference_t>> summary{
        {"Load Operations", "Load/Store", column_type_t::number_percent, none},
        {"L1D Cache MPKI", "Load Source", column_type_t::mpki, none},
        {"Loads: L1C Miss Slowdown", "Load Source", column_type_t::number_percent, lower},
        {"Loads: L1C Miss Slowdown (Multiplier)", "Load Source", column_type_t::number, lower},
        {"Loads: L1C Miss Slowdown (Theoretical peak)", "Load Source", column_type_t::number, none},
        {"Load Cost: L1C Misses", "Load Source", column_type_t::number, lower},
        {"Loads: L1C Misses", "Load Source", column_type_t::number_percent, lower},
        {"Load Cost: L1C Misses [Cumulative]", "Load Source", column_type_t::number_percent, lower},
        {"Load Cost: Late Prefetches", "Load Source", column_type_t::number, lower},
        {"Loads: Late Prefetches", "Load Source", column_type_t::number_percent, lower},
        {"Load Cost: Late Prefetches [Cumulative]", "Load Source", column_type_t::number_percent, lower},
        {"Loads: Data Snooped", "Load Other", column_type_t::number_percent, none},
        {"Loads: Hit Modified", "Load Other", column_type_t::number_percent, none},
        {"Store Operations", "Load/Store", column_type_t::number_percent, none},
    };
    for (const auto& [title, group, type, colour] : summary) {
        SCOPED_TRACE(title);
        EXPECT_EQ(by_title(columns, title).group_name, group);
        EXPECT_EQ(by_title(columns, title).type, type);
        EXPECT_EQ(by_title(columns, title).colour_preference, colour);
    }
    EXPECT_EQ(texts_of(columns, "Loads: Late Prefetches"),
              (texts_t{"% Loads: Late Prefetches",
                       "The percentage of load operations where the load was stalled having to wait for an "
                       "outstanding prefetch operation to complete",
                       "# Loads: Late Prefetches",
                       "The number of load operations where the load was stalled having to wait for an outstanding "
                       "prefetch operation to complete"}));
    // For this column the general description and the count description are the same text, unlike
    // the slowdown column below.
    EXPECT_EQ(by_title(columns, "Loads: Late Prefetches").description, texts_of(columns, "Loads: Late Prefetches")[3]);
    EXPECT_EQ(by_title(columns, "Loads: L1C Miss Slowdown").description,
              "The estimated number of cycles wasted by loads that miss accessing the L1C cache compared to the "
              "theoretical peak performance (where all loads hit in the L1 cache).");
    // The count description ends without the explanation in parentheses that the column's general
    // description carries, so both are pinned separately.
    EXPECT_EQ(texts_of(columns, "Loads: L1C Miss Slowdown")[3],
              "The estimated number of cycles wasted by loads that miss accessing the L1C cache compared to the "
              "theoretical peak performance.");
    // The percent title drops the "[Cumulative]" suffix of the column title, so it is not simply
    // "% " followed by the title.
    EXPECT_EQ(texts_of(columns, "Load Cost: Late Prefetches [Cumulative]")[0], "% Load Cost: Late Prefetches");
    // The wording names the denominator, which also includes memcpy operations. The "loads and
    // stores" case of the calculator test shows this in numbers.
    EXPECT_EQ(texts_of(columns, "Load Operations")[1],
              "The percentage of sample load/store/memcpy operations where the sampled operation was a load "
              "operation");
    EXPECT_EQ(texts_of(columns, "Load/Store: NVE2 virtual MRS/MSR access"),
              (texts_t{"% Load/Store: NVE2 virtual MRS/MSR access",
                       "The percentage of sample load/store/memcpy operations where the sampled operation was a "
                       "virtualized MRS/MSR that was converted to a load/store operation",
                       "# Load/Store: NVE2 virtual MRS/MSR access",
                       "The number of samples where the sampled operation was a virtualized MRS/MSR that was "
                       "converted to a load/store operation"}));
    EXPECT_EQ(by_title(columns, "Load/Store: Other").description,
              "The number of samples where the sampled operation was any other load/store operation");
    // A nested class is measured against its parent class, here SME/SVE operations, and not
    // against all load/store operations.
    EXPECT_EQ(texts_of(columns, "Load/Store: SSVE")[1],
              "The percentage of SME/SVE load/store operations that used Streaming SVE");
    EXPECT_EQ(by_title(columns, "Loads: Data Snooped").description,
              "The number of loads that snooped data from a cache outside the cache hierarchy of the sampled CPU");
}

// One row of counters with the cells it must produce. Cells that are not listed are not checked
// for that row.
struct cell_case_t {
    const char* what;
    // Pairs of counter index and value within the block of a single cluster.
    assignments_t row;
    std::vector<std::pair<const char*, cell_value_t>> expected;
};

// Separates "no value" from zero. A rate per thousand needs at least ten samples, a share with
// nothing to count is empty even if its denominator is not zero, and a mean is empty when its
// divisor is zero or negative. Cumulative columns give plain integers.
TEST(SpeClusterCells, Calculators) {
    const spe_column_list_t columns = spe_block();
    // Examples: "Branch MPKI" is 1000 * 3 / 10 = 300. Overflowed samples are counter 0 minus
    // counter 3, so 100 - 90 = 10 of 100. "Execution Latency" is (50 + 20) / 4 = 17.5, while the
    // non-SME mean divides by 4 - 4 = 0 and is empty. With 2 samples and 3 SME samples the divisor
    // is -1, again empty. In "latencies" it is 9 / (4 - 1) = 3. The sample rate is 2 timed samples
    // over 2,000,000 nanoseconds, which is 1000 per second.
    const std::vector<cell_case_t> cases{
        {"9 samples", {{0, 9}, {50, 3}, {136, 2}}, {{"Branch MPKI", empty()}, {"TLB Walk PKI", empty()}}},
        {"10 samples",
         {{0, 10}, {50, 3}, {136, 2}},
         {{"Branch MPKI", floating(300.0)}, {"TLB Walk PKI", floating(200.0)}}},
        {"no overflow", {{0, 100}, {3, 100}}, {{"Samples with Latency >= 4096", empty()}}},
        {"ten overflows", {{0, 100}, {3, 90}}, {{"Samples with Latency >= 4096", share(10, 100)}}},
        {"all SME", {{3, 4}, {4, 4}, {8, 50}, {9, 20}},
         {{"Execution Latency (non-SME Operations)", empty()},
          {"Execution Latency (SME Operations)", floating(5.0)},
          {"Execution Latency", floating(17.5)},
          {"Execution Latency [Cumulative]", integer(70)},
          {"Execution Latency (non-SME Operations) [Cumulative]", integer(50)},
          {"Execution Latency (SME Operations) [Cumulative]", integer(20)}}},
        {"more SME samples than samples",
         {{3, 2}, {4, 3}, {8, 50}},
         {{"Execution Latency (non-SME Operations)", empty()}}},
        {"latencies", {{3, 4}, {4, 1}, {5, 40}, {6, 10}, {7, 6}, {8, 9}},
         {{"Total Latency", floating(10.0)},
          {"Issue Latency", floating(2.5)},
          {"Translation Latency", floating(1.5)},
          {"Execution Latency (non-SME Operations)", floating(3.0)},
          {"Total Latency [Cumulative]", integer(40)},
          {"Issue Latency [Cumulative]", integer(10)},
          {"Translation Latency [Cumulative]", integer(6)}}},
        {"sample rate", {{1, 2'000'000}, {2, 2}}, {{"Samples/Sec", floating(1000.0)}}},
        {"sample rate without timed samples", {{1, 2'000'000}}, {{"Samples/Sec", empty()}}},
        {"sample rate without time", {{2, 5}}, {{"Samples/Sec", empty()}}},
        {"damaged time", {{1, -5}, {2, 5}}, {{"Samples/Sec", empty()}}},
        {"branches",
         {{0, 20}, {41, 10}, {42, 2}, {43, 3}, {44, 5}, {45, 4}, {46, 1}, {47, 2}, {48, 2}, {49, 1}, {50, 4}},
         {{"Branch Operations", share(10, 20)},
          {"Mispredicted Branches", share(4, 10)},
          {"Calls", share(2, 10)},
          {"Returns", share(3, 10)},
          {"Other Branches", share(5, 10)},
          {"Conditional Branches", share(4, 10)},
          {"Conditional Branches: Not Taken", share(1, 4)},
          {"Conditional Branches: Mispredicted", share(2, 4)},
          {"Indirect Branches", share(2, 10)},
          {"Indirect Branches: Mispredicted", share(1, 2)},
          {"Branch MPKI", floating(200.0)}}},
        {"data processing", {{0, 40}, {51, 1}, {52, 4}, {53, 2}, {54, 3}, {55, 1}, {56, 3}, {57, 2}, {58, 1}},
         {{"Data Processing Operations", share(10, 40)},
          {"FP Operations", share(1, 10)},
          {"ASIMD Operations", share(4, 10)},
          {"ASIMD Operations: FP", share(2, 4)},
          {"SVE Operations", share(3, 10)},
          {"SVE Operations: FP", share(1, 3)},
          {"SVE Operations: Streaming", share(3, 3)},
          {"SME Operations", share(2, 10)},
          {"SME Operations: FP", share(1, 2)}}},
        {"loads and stores", {{0, 20}, {62, 6}, {63, 3}, {78, 1}},
         {{"Load/Store Operations", share(9, 20)},
          {"Load Operations", share(6, 10)},
          {"Store Operations", share(3, 10)}}},
        {"no loads", {{0, 20}, {63, 3}, {82, 0}},
         {{"Load Operations", empty()}, {"Load Cost: L1C Misses", empty()}, {"Load Cost: Late Prefetches", empty()}}},
        {"retirement and others", {{0, 10}, {38, 7}, {39, 1}, {40, 2}, {59, 5}, {60, 2}, {61, 1}},
         {{"Retired Normally", share(7, 10)},
          {"Retired with Exception", share(1, 10)},
          {"Not Retired", share(2, 10)},
          {"Other Operations", share(5, 10)},
          {"Other Operations: Conditionals", share(2, 5)},
          {"Other Conditionals: Not Taken", share(1, 2)}}},
        {"predicates, TLB, transactions",
         {{132, 8}, {133, 2}, {134, 1}, {135, 3}, {136, 1}, {137, 1}, {138, 30}, {139, 4}},
         {{"Predicated Operations", integer(8)},
          {"Predicated Operations: Partial Predicate", share(2, 8)},
          {"Predicated Operations: Empty Predicate", share(1, 8)},
          {"TLB: Access", integer(4)},
          {"TLB: Walk", share(1, 4)},
          {"TLB: Walk Cost", floating(30.0)},
          {"In Transaction", integer(4)}}},
        {"snooped and modified", {{62, 8}, {112, 2}, {113, 8}},
         {{"Loads: Data Snooped", share(2, 8)}, {"Loads: Hit Modified", share(8, 8)}}},
        {"histogram buckets", {{10, 1}, {23, 9}, {24, 4}, {37, 2}},
         {{"Issue Latency: 0 cycles", integer(1)},
          {"Issue Latency: 4096+ cycles", integer(9)},
          {"Execution Latency: 0 cycles", integer(4)},
          {"Execution Latency: 4096+ cycles", integer(2)}}},
    };
    // The shares nest. Data processing adds 1 + 4 + 3 + 2 = 10 of 40 samples, its children divide
    // by 10, and "SVE Operations: FP" divides by the 3 SVE operations. For loads and stores,
    // counter 78 enters only the lower denominator: "Load/Store Operations" is (6 + 3) / 20, but
    // "Load Operations" is 6 / (6 + 3 + 1).
    for (const cell_case_t& test : cases) {
        SCOPED_TRACE(test.what);
        const counters_t row = block_with(test.row);
        for (const auto& [title, expected] : test.expected) {
            EXPECT_EQ(cell_of(columns, title, row), expected) << title;
        }
    }
    // Execution buckets occupy counters 24 to 37, so counter 30 is bucket 30 - 24 = 6. The issue
    // buckets lie just before them, at 10 to 23.
    const counters_t row = block_with({{24, 4}, {30, 7}, {37, 2}});
    // The second argument is the largest bucket, 7, and not the sum, which would be 13.
    EXPECT_EQ(cell_of(columns, "Execution Latency Distribution", row),
              cell_value_t::make_histogram({4, 0, 0, 0, 0, 0, 7, 0, 0, 0, 0, 0, 0, 2}, 7));
}

// Runs every column, including the load/store ones, on a cluster without any samples. No accessor
// may fail or divide by zero here.
TEST(SpeClusterCells, AllZeroBlock) {
    const spe_column_list_t columns = spe_block();
    const counters_t zeros(num_raw_spe_columns, 0);
    for (const spe_column_properties_t& column : columns) {
        SCOPED_TRACE(column.title);
        // The arguments are the number of clusters, the totals and the row, in that order.
        const cell_value_t cell = column.accessor(1, zeros, zeros);
        switch (column.type) {
            case column_type_t::number_percent:
                EXPECT_EQ(cell, empty());
                break;
            case column_type_t::histogram:
                // A histogram without samples is not empty: it keeps its 14 zero buckets and a
                // maximum of 0.
                EXPECT_EQ(cell, cell_value_t::make_histogram(std::vector<std::int64_t>(14, 0), 0));
                break;
            default:
                // The multiplier of the ideal cost is 1 when nothing was
                // lost; every other double is empty and every integer 0.
                if (column.title == "Loads: L1C Miss Slowdown (Multiplier)") {
                    EXPECT_EQ(cell, floating(1.0));
                } else if (cell.get_type() != cell_value_t::type_t::empty) {
                    // Accepts an empty cell or integer 0 and does not pin which column gives
                    // which.
                    EXPECT_EQ(cell, integer(0));
                }
                break;
        }
    }
}

// Guards the offset arithmetic for more than one cluster: where parents point, which counters are
// read, and which assertion fires when the counters are not there.
TEST(SpeClusterCells, SecondClusterReadsItsOwnBlock) {
    spe_column_list_t columns;
    add_spe_cluster_columns(0, "little", columns, true);
    // Start of the second block in the column list, used below as the border between the two
    // clusters.
    const std::size_t second = columns.size();
    add_spe_cluster_columns(1, "big", columns, true);
    ASSERT_EQ(columns.size(), 2 * spe_cluster_column_count);
    EXPECT_EQ(columns[second].title, "Samples (big)");
    // Parents of the second block point into it.
    for (std::size_t i = second; i < columns.size(); ++i) {
        if (columns[i].parent_column_index) {
            EXPECT_GE(*columns[i].parent_column_index, second) << columns[i].title;
            // A parent must come before its child, so the index has to lie in the range from
            // `second` to i - 1.
            EXPECT_LT(*columns[i].parent_column_index, i) << columns[i].title;
        }
    }

    // The fixed seed gives the same counters on every run, so a failure can be repeated.
    std::mt19937_64 random(87);
    counters_t row(2 * num_raw_spe_columns);
    for (counter_value_t& value : row) {
        value = static_cast<counter_value_t>(random() % 200);
    }
    const counters_t totals(2 * num_raw_spe_columns, 0);
    // The second cluster's cells for the untouched row. They stay valid as a reference because
    // only the first half of `row` is rewritten below.
    std::vector<cell_value_t> before;
    for (std::size_t i = second; i < columns.size(); ++i) {
        before.push_back(columns[i].accessor(2, totals, row));
    }
    // Counts changed cells of the first block over all rounds. Without it, the test would also
    // pass if accessors ignored their input. The limit at the end asks for more than 158 of the 10
    // * 158 = 1580 comparisons, since many columns may keep their value by chance or stay empty.
    std::size_t changed_in_first = 0;
    for (int round = 0; round < 10; ++round) {
        // Has to be taken before the counters are replaced. The lambda runs at once, which allows
        // the result to be const.
        const std::vector<cell_value_t> first_before = [&] {
            std::vector<cell_value_t> cells;
            for (std::size_t i = 0; i < second; ++i) {
                cells.push_back(columns[i].accessor(2, totals, row));
            }
            return cells;
        }();
        // Only the first `num_raw_spe_columns` entries change, which is the block of cluster 0.
        for (std::size_t i = 0; i < num_raw_spe_columns; ++i) {
            row[i] = static_cast<counter_value_t>(random() % 200);
        }
        for (std::size_t i = second; i < columns.size(); ++i) {
            EXPECT_EQ(columns[i].accessor(2, totals, row), before[i - second]) << columns[i].title;
        }
        for (std::size_t i = 0; i < second; ++i) {
            changed_in_first += columns[i].accessor(2, totals, row) != first_before[i] ? 1 : 0;
        }
    }
    // The first block does follow its counters.
    EXPECT_GT(changed_in_first, spe_cluster_column_count);

    // A row without the second block is refused by every column of that
    // block, by the check of its accessor kind. (A counter accessor checks
    // only the counter it reads; a formula accessor the whole block, below.)
    const counters_t short_row(num_raw_spe_columns, 0);
    // The row ends exactly where the second block would begin, while the cluster count of 2 is
    // valid, so only the size checks can stop the access.
    for (std::size_t i = second; i < columns.size(); ++i) {
        SCOPED_TRACE(columns[i].title);
        try {
            (void)columns[i].accessor(2, totals, short_row);
            // Records a failure without leaving the test, so the remaining columns are still
            // tried.
            ADD_FAILURE() << "no failure";
        } catch (const assertion_failure_t& failure) {
            const std::string text = failure.what();
            // `what()` is the text of the asserted expression, so renaming a variable in one of
            // those assertions requires a change here too.
            EXPECT_TRUE(text == "(base_index + num_raw_spe_columns) <= row_values.size()" ||
                        text == "real_index < row_values.size()" || text == "real_index_value < row_values.size()" ||
                        text == "real_index_total < row_values.size()")
                << text;
        }
        // The reverse case: the row is long enough for both blocks, but the caller announces one
        // cluster. The columns of cluster 1 must refuse on the count alone.
        try {
            (void)columns[i].accessor(1, totals, row);
            ADD_FAILURE() << "no failure";
        } catch (const assertion_failure_t& failure) {
            EXPECT_STREQ(failure.what(), "cluster_index < num_clusters");
        }
    }
    // The formula accessors need the whole block.
    for (const char* title : {"Samples/Sec", "Branch MPKI", "Load Operations", "TLB: Walk"}) {
        try {
            (void)columns[second + index_of(columns, title)].accessor(2, totals,
                                                                     counters_t(2 * num_raw_spe_columns - 1, 0));
            ADD_FAILURE() << title << ": no failure";
        } catch (const assertion_failure_t& failure) {
            EXPECT_STREQ(failure.what(), "(base_index + num_raw_spe_columns) <= row_values.size()") << title;
        }
    }
    // This column belongs to cluster 0, so one whole block is enough. Only the totals are one
    // counter short here, so the message shows that they are checked as well as the row.
    try {
        (void)by_title(columns, "TLB: Walk Cost").accessor(1, counters_t(num_raw_spe_columns - 1, 0), totals);
        ADD_FAILURE() << "no failure";
    } catch (const assertion_failure_t& failure) {
        EXPECT_STREQ(failure.what(), "(base_index + num_raw_spe_columns) <= totals.size()");
    }
    const counters_t full(num_raw_spe_columns, 0);
    // Now the totals are complete and the row is one short, so the other check has to fire.
    try {
        (void)by_title(columns, "TLB: Walk Cost").accessor(1, full, counters_t(num_raw_spe_columns - 1, 0));
        ADD_FAILURE() << "no failure";
    } catch (const assertion_failure_t& failure) {
        EXPECT_STREQ(failure.what(), "(base_index + num_raw_spe_columns) <= row_values.size()");
    }
}

// Follows both blocks from the column table through the writers and back through a JSON parser. It
// shows that columns and cells stay in step and that empty cells arrive as null.
TEST(SpeClusterColumns, ThroughTheCallPathExport) {
    spe_column_list_t columns;
    add_spe_cluster_columns(0, "little", columns, true);
    add_spe_cluster_columns(1, "big", columns, true);
    // The second argument is the number of clusters, which must match the two blocks above and the
    // two blocks of counters in `totals` and `row`.
    const spe_column_table_t table(columns, 2);
    const std::vector<column_properties_t> plain = copy_group_columns(table);

    counters_t totals(2 * num_raw_spe_columns, 0);
    counters_t row(2 * num_raw_spe_columns, 0);
    // Offset of the second cluster's counters in the row. This is the raw counter count, not
    // `spe_cluster_column_count`, which is the distance between the blocks in the column list.
    const std::size_t big = num_raw_spe_columns;
    row[big + 0] = 10;
    row[big + 50] = 3;
    row[big + 3] = 8;
    row[big + 5] = 80;
    row[big + 24] = 5;
    row[big + 26] = 3;
    row[0] = 4;

    callpath_json_files_t files{table, plain, totals, nullptr, nullptr, {}, 0};
    std::ostringstream out;
    // The writers produce only fragments, so the test adds the outer braces, the comma and the
    // "rows" array to get one document that can be parsed.
    out << "{\n";
    write_callpath_columns(files, out, plain);
    out << ",\n  \"rows\": [";
    write_callpath_row(files, out, true, 1, row);
    out << "]\n}";
    const nlohmann::json json = nlohmann::json::parse(out.str());
    // The loop below reads the parsed array by the positions of `columns`, so the sizes have to
    // agree first.
    ASSERT_EQ(json["columns"].size(), columns.size());
    for (std::size_t i = 0; i < columns.size(); ++i) {
        EXPECT_EQ(json["columns"][i]["name"], columns[i].title);
        EXPECT_EQ(json["columns"][i]["units"], column_type_unit_text(columns[i].type));
        // The descriptions, several with inner quotes, survive the writers'
        // string escaping.
        const nlohmann::json description =
            nlohmann::json::parse("\"" + json_escape_string(columns[i].description) + "\"");
        // The check calls `json_escape_string` directly and parses the quoted result. It does not
        // read a description from the exported document.
        EXPECT_EQ(description, columns[i].description);
    }
    const nlohmann::json& cells = json["rows"][0]["column_data"];
    // Stops here on a mismatch, because indexing a const JSON array past its end is undefined.
    ASSERT_EQ(cells.size(), columns.size());
    const std::size_t second = spe_cluster_column_count;
    // Finds a cell by block number and column title. The remainder turns the position in the whole
    // list into a position within a block, so a title from either block can be used.
    const auto at = [&](std::size_t block, std::string_view title) {
        return cells[block * second + index_of(columns, title) % second];
    };
    // The title serves only as a position: the first column of block 1 is really named "Samples
    // (big)", and it must hold that cluster's 10 samples.
    EXPECT_EQ(at(1, "Samples (little)"), 10);
    EXPECT_EQ(at(0, "Samples (little)"), 4);
    EXPECT_DOUBLE_EQ(at(1, "Branch MPKI").get<double>(), 300.0);
    // The first cluster has 4 samples, fewer than the ten needed for a rate, so the cell is null
    // and not 0.
    EXPECT_TRUE(at(0, "Branch MPKI").is_null());
    EXPECT_DOUBLE_EQ(at(1, "Total Latency").get<double>(), 10.0);
    // A share is exported as a percentage: (10 - 8) / 10 is 20. The tolerance allows for rounding
    // in the floating-point calculation.
    EXPECT_NEAR(at(1, "Samples with Latency >= 4096").get<double>(), 20.0, 1e-9);
    // A histogram is exported as an array of its buckets. Counters 24 and 26 of the block land at
    // positions 0 and 2.
    EXPECT_EQ(at(1, "Execution Latency Distribution"),
              nlohmann::json::parse("[5,0,3,0,0,0,0,0,0,0,0,0,0,0]"));
    // The separate bucket column reads the same counter as position 2 of the array above, so both
    // must show 3.
    EXPECT_EQ(at(1, "Execution Latency: 2-3 cycles"), 3);
    EXPECT_TRUE(at(1, "Load Operations").is_null());
}

}  // namespace
}  // namespace corlith::analysis::report
