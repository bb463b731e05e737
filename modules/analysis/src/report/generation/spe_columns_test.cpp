/*
 * Checks the column accessors, their formulas and the column table against small hand-computed
 * counter rows. formula_columns and all_columns build the columns under test, and run_cases feeds
 * them sparse rows and compares the cells by title. Other tests cover the index checks, the
 * isolation of clusters, wrapping sums and random rows, and the last one follows cells through the
 * JSON export. Counters appear as bare indexes into a block of num_raw_spe_columns values, so a
 * change of that layout means changing the numbers here as well.
 */
#include "analysis/report/generation/spe_columns.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <exception>
#include <functional>
#include <limits>
#include <map>
#include <random>
#include <span>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "analysis/report/engine_export.h"
#include "analysis/report/report_columns.h"
#include "analysis/report/generation/spe_source_columns.h"
#include "spe_columns_test_support.h"
#include "core/assertion.h"

namespace corlith::analysis::report {
namespace {

constexpr auto spe_tag = column_hierarchy_group_tag_t::spe;
constexpr column_colour_preference_t colour{2};

using namespace testing;

// Gives run_cases a readable form of a cell. Doubles are printed with the stream's default six
// digits, so two cells that differ further down can look the same in a failure message.
std::string describe(const cell_value_t& cell) {
    std::ostringstream out;
    out << "kind " << static_cast<int>(cell.get_type()) << " [";
    switch (cell.get_type()) {
        case cell_value_t::type_t::number_percent:
            out << cell.get_number_percent().value << "/" << cell.get_number_percent().total;
            break;
        case cell_value_t::type_t::floating:
            out << cell.get<double>();
            break;
        case cell_value_t::type_t::integer:
            out << cell.get<std::int64_t>();
            break;
        // The empty cell has no value to fetch, so it prints its kind number and empty brackets.
        default:
            break;
    }
    out << "]";
    return out.str();
}

/// The load summary, load/store and TLB columns of one cluster, made from
/// their formulas the way the column set-up makes them; the titles are
/// those of the report.
spe_column_list_t formula_columns(std::uint64_t cluster_index, const std::string& cluster_name) {
    const std::optional<std::uint64_t> no_parent;
    spe_column_list_t columns;
    // The formula is taken by value with a deduced type, since each formula is an object of its
    // own type.
    const auto typed = [&](std::string title, column_type_t type, auto formula) {
        columns.push_back(make_processor_column_accessor(cluster_index, cluster_name, "Load Source", std::move(title),
                                                         "d", type, spe_tag, colour, true, formula, no_parent));
    };
    // The title is copied, not moved: the same call builds two more texts from it, and the order
    // in which arguments are evaluated is not fixed, so a move could leave those texts without
    // their title.
    const auto np = [&](std::string title, auto formula) {
        columns.push_back(make_processor_column_accessor(cluster_index, cluster_name, "Load/Store", title, "d",
                                                         spe_tag, colour,
                                                         {"% " + title, "pd", "# " + title, "nd"}, true, formula,
                                                         no_parent));
    };
    typed("L1D Cache MPKI", column_type_t::mpki, l1d_miss_mpki);
    np("Loads: L1C Miss Slowdown", l1c_miss_slowdown);
    typed("Loads: L1C Miss Slowdown (Multiplier)", column_type_t::number, l1c_miss_slowdown_multiplier);
    typed("Loads: L1C Miss Slowdown (Theoretical peak)", column_type_t::number, l1c_theoretical_peak);
    typed("Load Cost: L1C Misses", column_type_t::number, mean_cost_l1c_misses);
    np("Loads: L1C Misses", loads_l1c_misses);
    np("Load Cost: L1C Misses [Cumulative]", cost_l1c_misses);
    typed("Load Cost: Late Prefetches", column_type_t::number, mean_cost_late_prefetches);
    np("Loads: Late Prefetches", loads_late_prefetches);
    np("Load Cost: Late Prefetches [Cumulative]", cost_late_prefetches);
    // The template argument is the index of the counter that forms the value, so <62> divides
    // counter 62 by the common total of load/store operations.
    np("Load Operations", compute_np_of_ldst_ops<62>());
    np("Store Operations", compute_np_of_ldst_ops<63>());
    np("Load/Store: General Purpose", compute_np_of_ldst_ops<64>());
    np("Load/Store: ASIMD/FP", compute_np_of_ldst_ops<65>());
    np("Load/Store: SME/SVE", compute_np_of_ldst_ops<66>());
    np("Load/Store: Atomic/Exclusive", compute_np_of_ldst_ops<69>());
    np("Load/Store: Other", other_load_store_ops);
    np("Load/Store: GCS memory access", compute_np_of_ldst_ops<73>());
    np("Load/Store: MTE Allocation Tag access", compute_np_of_ldst_ops<74>());
    np("Load/Store: NVE2 virtual MRS/MSR access", compute_np_of_ldst_ops<75>());
    np("Load/Store: memset", compute_np_of_ldst_ops<77>());
    np("Load/Store: memcpy", compute_np_of_ldst_ops<78>());
    np("Load/Store: Unspecified", compute_np_of_ldst_ops<76>());
    typed("TLB: Access", column_type_t::number, tlb_accesses);
    np("TLB: Walk", tlb_walks);
    typed("TLB: Walk Cost", column_type_t::number, mean_tlb_walk_cost);
    typed("TLB Walk PKI", column_type_t::mpki, tlb_walk_pki);
    return columns;
}

/// Every column of one cluster: the formula columns above and the 48
/// source and alignment columns.
spe_column_list_t all_columns(std::uint64_t cluster_index, const std::string& cluster_name) {
    // The formula columns go in first and the other three calls append to the same list. Tests
    // look columns up by title, so they do not depend on these positions.
    spe_column_list_t columns = formula_columns(cluster_index, cluster_name);
    add_load_source_columns(cluster_index, cluster_name, columns, 0);
    add_load_alignment_columns(cluster_index, cluster_name, columns, 0);
    add_store_group_columns(cluster_index, cluster_name, columns, 1);
    return columns;
}

// Runs the call and returns the text of the assertion it raised, or "no failure", which then shows
// up in the caller's comparison. It also checks that the assertion was raised in one of the
// spe_columns sources and not deeper in a helper. Exceptions of another type pass through to the
// test framework.
std::string failure_text(const std::function<void()>& call) {
    try {
        call();
    } catch (const assertion_failure_t& failure) {
        EXPECT_NE(failure.location().file_name().find("modules/analysis/src/report/generation/spe_columns"),
                  std::string_view::npos)
            << failure.location();
        return failure.what();
    }
    return "no failure";
}

TEST(SpeColumnAccessor, IndexChecksInOrder) {
    // The columns belong to cluster 1, so the smallest valid cluster count is 2 and the smallest
    // valid array holds 280 counters. Each failing call below breaks one of these conditions and
    // leaves the others intact, so the text names the check that caught it.
    const spe_column_list_t columns = all_columns(1, "big");
    const counters_t block(num_raw_spe_columns, 0);
    const counters_t two_blocks(2 * num_raw_spe_columns, 0);
    for (const spe_column_properties_t& column : columns) {
        SCOPED_TRACE(column.title);
        EXPECT_EQ(failure_text([&] { (void)column.accessor(1, two_blocks, two_blocks); }),
                  "cluster_index < num_clusters");
        EXPECT_EQ(failure_text([&] { (void)column.accessor(0, two_blocks, two_blocks); }),
                  "cluster_index < num_clusters");
        // The totals are checked although no formula reads them.
        EXPECT_EQ(failure_text([&] { (void)column.accessor(2, block, two_blocks); }),
                  "(base_index + num_raw_spe_columns) <= totals.size()");
        EXPECT_EQ(failure_text([&] { (void)column.accessor(2, two_blocks, block); }),
                  "(base_index + num_raw_spe_columns) <= row_values.size()");
        // One counter short of two blocks: 279 / 140 is 1, and cluster 1 is not below 1. A test
        // that looked just at the start of the block would let this row through.
        const counters_t short_row(2 * num_raw_spe_columns - 1, 0);
        EXPECT_EQ(failure_text([&] { (void)column.accessor(2, two_blocks, short_row); }),
                  "(base_index + num_raw_spe_columns) <= row_values.size()");
        EXPECT_NO_THROW((void)column.accessor(2, two_blocks, two_blocks));
        // More clusters than the row holds: the row check, not a read past it.
        EXPECT_NO_THROW((void)column.accessor(5, two_blocks, two_blocks));
    }
}

TEST(SpeColumnAccessor, HugeClusterIndexDoesNotWrapPastTheChecks) {
    // 140 × index wraps to a small base; the checks must still refuse it.
    const std::uint64_t wrapping = (std::numeric_limits<std::uint64_t>::max() / num_raw_spe_columns) + 1;
    const spe_column_properties_t column = make_processor_column_accessor(
        wrapping, "x", "g", "t", "d", column_type_t::number, spe_tag, colour, true, tlb_accesses, std::nullopt);
    const counters_t two_blocks(2 * num_raw_spe_columns, 1);
    // The cluster count is one above the index, so the first check passes and the refusal has to
    // come from the size of the totals.
    EXPECT_EQ(failure_text([&] { (void)column.accessor(wrapping + 1, two_blocks, two_blocks); }),
              "(base_index + num_raw_spe_columns) <= totals.size()");
}

TEST(SpeColumnAccessor, ReadsOnlyItsClusterBlock) {
    const spe_column_list_t columns = all_columns(1, "big");
    // A fixed seed repeats the same rows on each run. Values from 0 to 49 keep the sums small, so
    // no cell depends on wrapping.
    std::mt19937_64 random(7);
    counters_t row(2 * num_raw_spe_columns);
    counters_t totals(2 * num_raw_spe_columns);
    for (std::size_t i = 0; i < row.size(); ++i) {
        row[i] = static_cast<counter_value_t>(random() % 50);
        totals[i] = static_cast<counter_value_t>(random() % 50);
    }
    // These reference cells are taken once, before anything changes, and all later rounds compare
    // against them.
    std::vector<cell_value_t> before;
    for (const spe_column_properties_t& column : columns) {
        before.push_back(column.accessor(2, totals, row));
    }
    for (int round = 0; round < 20; ++round) {
        // Just the first 140 counters change, which are cluster 0's block; cluster 1's block keeps
        // the values behind the reference cells.
        for (std::size_t i = 0; i < num_raw_spe_columns; ++i) {
            row[i] = static_cast<counter_value_t>(random() % 50);
        }
        // The totals of both clusters are never read.
        for (counter_value_t& total : totals) {
            total = static_cast<counter_value_t>(random());
        }
        for (std::size_t c = 0; c < columns.size(); ++c) {
            EXPECT_EQ(columns[c].accessor(2, totals, row), before[c]) << columns[c].title;
        }
    }
    // Cluster 1's block itself does matter.
    const std::size_t loads_l1c = index_of(columns, "Loads: L1C");
    // Counter 82 holds the L1C loads, so this raises the value of the share. Without this step the
    // test would also pass if the accessors ignored the row altogether.
    row[num_raw_spe_columns + 82] += 1000;
    EXPECT_NE(columns[loads_l1c].accessor(2, totals, row), before[loads_l1c]);
}

TEST(SpeColumnAccessor, CopiesKeepTheirCluster) {
    counters_t row(2 * num_raw_spe_columns, 0);
    row[135] = 1;                        // cluster 0: one TLB access
    row[num_raw_spe_columns + 135] = 5;  // cluster 1: five
    spe_cell_accessor_t copy;
    spe_column_properties_t column_copy;
    {
        const spe_column_list_t columns = formula_columns(1, "big");
        const spe_column_properties_t& original = by_title(columns, "TLB: Access");
        copy = original.accessor;
        column_copy = original;
    }
    // The result 5 comes from cluster 1; a copy that had lost its index and fallen back to cluster
    // 0 would give 1.
    EXPECT_EQ(copy(2, row, row), integer(5));
    EXPECT_EQ(column_copy.accessor(2, row, row), integer(5));
    // Moving must carry the cluster index along as well, since the column lists are filled by
    // moving columns into them.
    spe_column_list_t moved;
    moved.push_back(std::move(column_copy));
    EXPECT_EQ(moved[0].accessor(2, row, row), integer(5));
}

TEST(SpeColumnAccessor, ColumnProperties) {
    const spe_column_list_t columns = formula_columns(0, "little");
    // These properties are the same for typed and number/percent columns, although two different
    // functions build the two kinds and set the flags in opposite directions.
    for (const spe_column_properties_t& column : columns) {
        SCOPED_TRACE(column.title);
        EXPECT_EQ(column.hierarchy_group_tag, spe_tag);
        EXPECT_TRUE(column.compatible_with_code_views);
        EXPECT_TRUE(column.aux_text.empty());
        EXPECT_TRUE(column.counts_for_row_filter);
        EXPECT_TRUE(column.show_by_default);
        EXPECT_EQ(column.cpu_name, "little");
        EXPECT_EQ(column.colour_preference, colour);
        EXPECT_FALSE(column.parent_column_index.has_value());
    }
    const auto& mpki = by_title(columns, "L1D Cache MPKI");
    EXPECT_EQ(mpki.type, column_type_t::mpki);
    // A typed column carries no value and percent texts, so its source holds the empty
    // alternative.
    EXPECT_TRUE(std::holds_alternative<std::monostate>(mpki.source));
    EXPECT_EQ(mpki.group_name, "Load Source");
    EXPECT_EQ(mpki.description, "d");
    EXPECT_EQ(by_title(columns, "TLB: Walk Cost").type, column_type_t::number);

    const auto& loads = by_title(columns, "Load Operations");
    EXPECT_EQ(loads.type, column_type_t::number_percent);
    // This must be an ASSERT: std::get below throws when the variant holds something else. The
    // extra parentheses keep the comma in the template arguments from splitting the macro's
    // argument.
    ASSERT_TRUE((std::holds_alternative<std::array<std::string, 4>>(loads.source)));
    EXPECT_EQ(std::get<1>(loads.source),
              (std::array<std::string, 4>{"% Load Operations", "pd", "# Load Operations", "nd"}));
}

TEST(SpeColumnAccessor, FlagsAndParent) {
    // Passing false for selectable has to clear both flags, while the column stays usable in code
    // views. The parents 7 and 3 differ, so a mix-up between the two overloads would show.
    const auto typed = make_processor_column_accessor(0, "c", "g", "t", "d", column_type_t::number, spe_tag, colour,
                                                      false, tlb_accesses, 7);
    const auto np = make_processor_column_accessor(0, "c", "g", "t", "d", spe_tag, colour, {"a", "b", "c", "d"},
                                                   false, tlb_walks, 3);
    for (const spe_column_properties_t* column : {&typed, &np}) {
        EXPECT_FALSE(column->counts_for_row_filter);
        EXPECT_FALSE(column->show_by_default);
        EXPECT_TRUE(column->compatible_with_code_views);
    }
    EXPECT_EQ(typed.parent_column_index, 7U);
    EXPECT_EQ(np.parent_column_index, 3U);
    // A raw counter column never counts for the row filter.
    const auto raw = make_processor_column_accessor(0, "c", "g", "t", "d", column_type_t::sample_counter,
                                                    column_hierarchy_group_tag_t::raw_counters, colour, true,
                                                    tlb_accesses, std::nullopt);
    EXPECT_FALSE(raw.counts_for_row_filter);
    EXPECT_FALSE(raw.show_by_default);
    // A typed column cannot claim the number_percent type.
    EXPECT_THROW((void)make_processor_column_accessor(0, "c", "g", "t", "d", column_type_t::number_percent, spe_tag,
                                                      colour, true, tlb_accesses, std::nullopt),
                 assertion_failure_t);
}

// One row of counters with the cells it must give. The row lists pairs of counter index and value,
// and the cases count on the counters left out reading as 0. A case names just the columns it is
// about, by title.
struct formula_case_t {
    const char* what;
    assignments_t row;
    std::vector<std::pair<const char*, cell_value_t>> expected;
};

void run_cases(const std::vector<formula_case_t>& cases) {
    // The formula columns are built once for cluster 0 and shared by the cases, while each case
    // gets a fresh row, so no counter leaks from one case into the next.
    const spe_column_list_t columns = formula_columns(0, "c");
    for (const formula_case_t& test : cases) {
        SCOPED_TRACE(test.what);
        const counters_t row = block_with(test.row);
        for (const auto& [title, expected] : test.expected) {
            const cell_value_t cell = cell_of(columns, title, row);
            // EXPECT lets the remaining cells and cases run after a mismatch, so one run reports
            // all wrong formulas. SCOPED_TRACE adds the case's name.
            EXPECT_EQ(cell, expected) << title << ": got " << describe(cell) << ", want " << describe(expected);
        }
    }
}

// The load sources lie in triples from counter 82 on: loads, loads with a valid latency, and their
// cost. The first triple is L1C and the seven after it count as misses; 79 to 81 are the same
// triple for late prefetches. Counter 0 holds the samples and counter 8 the execution cycles.
TEST(SpeLoadSummaryFormulas, Table) {
    // The peak is 4 cycles for each load with a valid latency. In the two-source case 2 + 3 loads
    // give a peak of 20 and the cost is 40 + 60 = 100, hence 80 wasted cycles of 400, a multiplier
    // of 5.0 and a mean miss cost of 60 / 3 = 20.0. With cost equal to the peak nothing is wasted,
    // so the share is empty while the multiplier stays 1.0. Without execution cycles the share is
    // empty too, but the multiplier does not need them.
    run_cases({
        {"9 samples", {{0, 9}, {85, 2}, {103, 3}}, {{"L1D Cache MPKI", empty()}}},
        {"10 samples, 5 misses; L1C loads are no misses",
         {{0, 10}, {82, 100}, {85, 2}, {103, 3}},
         {{"L1D Cache MPKI", floating(500.0)}}},
        {"no loads with a latency",
         {{0, 50}, {8, 100}},
         {{"Loads: L1C Miss Slowdown", empty()},
          {"Loads: L1C Miss Slowdown (Multiplier)", floating(1.0)},
          {"Loads: L1C Miss Slowdown (Theoretical peak)", integer(0)},
          {"Load Cost: L1C Misses", empty()},
          {"Loads: L1C Misses", empty()},
          {"Load Cost: L1C Misses [Cumulative]", empty()},
          {"Load Cost: Late Prefetches", empty()},
          {"Loads: Late Prefetches", empty()},
          {"Load Cost: Late Prefetches [Cumulative]", empty()}}},
        {"cost equal to the peak",
         {{8, 100}, {83, 5}, {84, 20}},
         {{"Loads: L1C Miss Slowdown", empty()},
          {"Loads: L1C Miss Slowdown (Multiplier)", floating(1.0)},
          {"Loads: L1C Miss Slowdown (Theoretical peak)", integer(20)}}},
        {"cost below the peak",
         {{8, 100}, {83, 5}, {84, 10}},
         {{"Loads: L1C Miss Slowdown", empty()}, {"Loads: L1C Miss Slowdown (Multiplier)", floating(1.0)}}},
        {"no execution cycles",
         {{8, 0}, {83, 5}, {84, 100}},
         {{"Loads: L1C Miss Slowdown", empty()}, {"Loads: L1C Miss Slowdown (Multiplier)", floating(5.0)}}},
        {"C = 100 over N = 5 in two sources",
         {{8, 400}, {83, 2}, {84, 40}, {86, 3}, {87, 60}},
         {{"Loads: L1C Miss Slowdown", share(80, 400)},
          {"Loads: L1C Miss Slowdown (Multiplier)", floating(5.0)},
          {"Loads: L1C Miss Slowdown (Theoretical peak)", integer(20)},
          {"Load Cost: L1C Misses", floating(20.0)},
          {"Load Cost: L1C Misses [Cumulative]", share(60, 100)}}},
        {"cost without loads with a latency",
         {{8, 400}, {84, 7}},
         {{"Loads: L1C Miss Slowdown (Multiplier)", floating(1.0)},
          {"Loads: L1C Miss Slowdown (Theoretical peak)", integer(0)},
          {"Loads: L1C Miss Slowdown", share(7, 400)}}},
        {"3 of 4 loads miss L1C",
         {{82, 1}, {88, 2}, {103, 1}},
         {{"Loads: L1C Misses", share(3, 4)}, {"Load Cost: L1C Misses", empty()}}},
        {"every load hits L1C",
         {{82, 4}, {83, 4}, {84, 16}},
         {{"Loads: L1C Misses", empty()},
          {"Load Cost: L1C Misses", empty()},
          {"Load Cost: L1C Misses [Cumulative]", empty()}}},
        {"misses over all seven outer sources",
         {{86, 1}, {89, 1}, {92, 1}, {95, 1}, {98, 1}, {101, 1}, {104, 1},
          {87, 7}, {90, 7}, {93, 7}, {96, 7}, {99, 7}, {102, 7}, {105, 7}, {83, 100}, {84, 100}},
         {{"Load Cost: L1C Misses", floating(7.0)}, {"Load Cost: L1C Misses [Cumulative]", share(49, 149)}}},
        {"late prefetches",
         {{79, 2}, {80, 3}, {81, 30}, {82, 6}, {84, 50}, {85, 100}, {87, 20}},
         {{"Loads: Late Prefetches", share(2, 8)},
          {"Load Cost: Late Prefetches", floating(10.0)},
          {"Load Cost: Late Prefetches [Cumulative]", share(30, 100)}}},
        {"late prefetches without a latency",
         {{79, 2}, {80, 0}, {81, 30}},
         {{"Loads: Late Prefetches", share(2, 2)},
          {"Load Cost: Late Prefetches", empty()},
          {"Load Cost: Late Prefetches [Cumulative]", share(30, 30)}}},
    });
}

TEST(SpeLoadStoreFormulas, Table) {
    // These titles must match the ones in formula_columns exactly, because cells are looked up by
    // title.
    const std::vector<const char*> kinds{
        "Load Operations",        "Store Operations",          "Load/Store: General Purpose",
        "Load/Store: ASIMD/FP",   "Load/Store: SME/SVE",       "Load/Store: Atomic/Exclusive",
        "Load/Store: Other",      "Load/Store: GCS memory access", "Load/Store: MTE Allocation Tag access",
        "Load/Store: NVE2 virtual MRS/MSR access", "Load/Store: memset", "Load/Store: memcpy",
        "Load/Store: Unspecified"};
    // The total D is counters 62 + 63 + 78, which this row leaves at 0 while setting the counters
    // of other kinds. A share over no operations must be empty even though its value is positive.
    formula_case_t no_operations{
        "D = 0", {{64, 5}, {65, 1}, {66, 1}, {69, 1}, {73, 1}, {74, 1}, {75, 1}, {76, 1}, {77, 1}}, {}};
    for (const char* kind : kinds) {
        no_operations.expected.emplace_back(kind, empty());
    }
    // In the case with every kind D is 60 + 30 + 10 = 100, and Other is 1 + 2 + 3 + 4 + 5 + 10 =
    // 25, with memset and memcpy included. For the TLB, 3 accesses without and 1 with a walk give
    // 4 accesses, and cost 40 over 1 valid walk gives 40.0. Two walks give no rate at 9 samples
    // and 200.0 at 10, which pins the limit from both sides.
    run_cases({
        {"6 loads, 3 stores, 1 memcpy",
         {{62, 6}, {63, 3}, {78, 1}},
         {{"Load Operations", share(6, 10)},
          {"Store Operations", share(3, 10)},
          {"Load/Store: memcpy", share(1, 10)},
          {"Load/Store: Other", share(1, 10)},
          {"Load/Store: memset", empty()}}},
        {"memset counts in Other but not in D",
         {{62, 6}, {63, 3}, {78, 1}, {77, 2}},
         {{"Load/Store: Other", share(3, 10)}, {"Load/Store: memset", share(2, 10)}}},
        {"every kind",
         {{62, 60}, {63, 30}, {78, 10}, {64, 11}, {65, 12}, {66, 13}, {69, 14}, {73, 1}, {74, 2}, {75, 3}, {76, 4},
          {77, 5}},
         {{"Load/Store: General Purpose", share(11, 100)},
          {"Load/Store: ASIMD/FP", share(12, 100)},
          {"Load/Store: SME/SVE", share(13, 100)},
          {"Load/Store: Atomic/Exclusive", share(14, 100)},
          {"Load/Store: GCS memory access", share(1, 100)},
          {"Load/Store: MTE Allocation Tag access", share(2, 100)},
          {"Load/Store: NVE2 virtual MRS/MSR access", share(3, 100)},
          {"Load/Store: Unspecified", share(4, 100)},
          {"Load/Store: memset", share(5, 100)},
          {"Load/Store: memcpy", share(10, 100)},
          {"Load/Store: Other", share(25, 100)}}},
        no_operations,
        {"a kind without operations",
         {{62, 0}, {63, 5}},
         {{"Load Operations", empty()}, {"Store Operations", share(5, 5)}}},
        {"no TLB access",
         {{0, 100}},
         {{"TLB: Access", integer(0)}, {"TLB: Walk", empty()}, {"TLB: Walk Cost", empty()},
          {"TLB Walk PKI", floating(0.0)}}},
        {"TLB accesses and a walk",
         {{135, 3}, {136, 1}, {137, 1}, {138, 40}},
         {{"TLB: Access", integer(4)}, {"TLB: Walk", share(1, 4)}, {"TLB: Walk Cost", floating(40.0)}}},
        {"9 samples", {{0, 9}, {136, 2}}, {{"TLB Walk PKI", empty()}}},
        {"10 samples", {{0, 10}, {136, 2}}, {{"TLB Walk PKI", floating(200.0)}}},
        {"walk cost without a valid walk", {{136, 1}, {137, 0}, {138, 50}}, {{"TLB: Walk Cost", empty()}}},
    });
}

// Adding 1 to the highest value gives the lowest one, so the access count shows that number while
// the walk share, whose total is now negative, is empty. A peak of 4 × 2^62 is 2^64 and wraps to
// 0; the whole cost of 7 then counts as wasted, 7 of 10 cycles. The formulas have to do these sums
// in unsigned arithmetic, as signed overflow is undefined and a sanitizer can report it.
TEST(SpeFormulas, DamagedCountersWrapInsteadOfOverflowing) {
    constexpr counter_value_t max = std::numeric_limits<counter_value_t>::max();
    constexpr counter_value_t min = std::numeric_limits<counter_value_t>::min();
    run_cases({
        // D wraps to a negative total: no share.
        {"D wraps", {{62, max}, {63, 1}, {78, 1}}, {{"Load Operations", empty()}, {"Load/Store: memcpy", empty()}}},
        {"TLB access count wraps", {{135, max}, {136, 1}}, {{"TLB: Access", integer(min)}, {"TLB: Walk", empty()}}},
        // 4 × N wraps to 0 while C is positive: the multiplier stays 1.0.
        {"peak wraps to 0",
         {{83, std::int64_t{1} << 62}, {84, 7}, {8, 10}},
         {{"Loads: L1C Miss Slowdown (Multiplier)", floating(1.0)},
          {"Loads: L1C Miss Slowdown (Theoretical peak)", integer(0)},
          {"Loads: L1C Miss Slowdown", share(7, 10)}}},
        {"negative peak",
         {{83, -1}, {84, 7}},
         {{"Loads: L1C Miss Slowdown (Multiplier)", floating(1.0)},
          {"Loads: L1C Miss Slowdown (Theoretical peak)", integer(-4)}}},
        {"negative sample count",
         {{0, min}, {85, 3}, {136, 3}},
         {{"L1D Cache MPKI", empty()}, {"TLB Walk PKI", empty()}}},
    });
}

/// 10^5 random rows in ten shards of 10^4, so that each test stays short
/// in the sanitizer build.
constexpr int random_shards = 10;
constexpr int rows_per_shard = 10000;

// The parameter is the shard number, which shifts the random seed so that the shards test
// different rows.
class SpeRandomRows : public ::testing::TestWithParam<int> {};

TEST_P(SpeRandomRows, GiveFiniteCellsWithoutFailures) {
    const spe_column_list_t columns = all_columns(0, "little");
    // Guards the count of 27 formula columns plus 48 source and alignment columns; a column added
    // to either group has to be counted here too.
    ASSERT_EQ(columns.size(), 27U + 48U);
    std::mt19937_64 random(20241218U + static_cast<std::uint64_t>(GetParam()));
    // Values at which the formulas change course: 0 for empty divisors, 9 and 10 around the sample
    // limit, and both ends of the range for wrapping sums.
    const std::array<counter_value_t, 6> special{0, 1, 9, 10, std::numeric_limits<counter_value_t>::max(),
                                                 std::numeric_limits<counter_value_t>::min()};
    counters_t row(num_raw_spe_columns);
    const counters_t totals(num_raw_spe_columns, 0);
    std::uint64_t cells = 0;
    std::uint64_t doubles = 0;
    std::uint64_t shares = 0;
    for (int round = 0; round < rows_per_shard; ++round) {
        for (counter_value_t& value : row) {
            // Picks 0 to 5 take a special value and 6 a full random 64-bit number, so about six
            // counters in seven sit on an edge. Uniform numbers alone would almost never hit 0, 9
            // or 10.
            const std::uint64_t pick = random() % 7;
            value = pick < special.size() ? special[pick] : static_cast<counter_value_t>(random());
        }
        for (const spe_column_properties_t& column : columns) {
            cell_value_t cell;
            // The exception is caught here so that the message can name the column; FAIL then ends
            // this shard at its first broken cell.
            try {
                cell = column.accessor(1, totals, row);
            } catch (const std::exception& failure) {
                FAIL() << column.title << ": " << failure.what();
            }
            ++cells;
            if (cell.get_type() == cell_value_t::type_t::floating) {
                ++doubles;
                // A division by zero that slipped past a guard would show up here as infinity or
                // NaN.
                ASSERT_TRUE(std::isfinite(cell.get<double>())) << column.title;
            } else if (cell.get_type() == cell_value_t::type_t::number_percent) {
                ++shares;
                // Shares must have both sides positive, because spe_share_cell turns anything else
                // into the empty cell.
                ASSERT_GE(cell.get_number_percent().value, 1) << column.title;
                ASSERT_GE(cell.get_number_percent().total, 1) << column.title;
            }
        }
    }
    // Each shard makes 10000 × 75 = 750000 cells, and this total confirms that no row or column
    // was skipped.
    EXPECT_EQ(cells, static_cast<std::uint64_t>(rows_per_shard) * columns.size());
    // The rows reach the computing branches, not only the empty cells.
    EXPECT_GT(doubles, static_cast<std::uint64_t>(rows_per_shard));
    EXPECT_GT(shares, static_cast<std::uint64_t>(rows_per_shard));
}

// The end of Range is exclusive, so the shards are numbered 0 to 9.
INSTANTIATE_TEST_SUITE_P(Shards, SpeRandomRows, ::testing::Range(0, random_shards));

TEST(SpeColumnTable, ProvidesColumnsAndCells) {
    const spe_column_list_t columns = formula_columns(1, "big");
    const spe_column_table_t table(columns, 2);
    EXPECT_EQ(table.column_count(), columns.size());
    // Comparing addresses shows that the table hands out the caller's own column and not a copy,
    // which is why the list has to outlive the table.
    EXPECT_EQ(&table.column_properties(3), &columns[3]);
    // The table is told of two clusters, so the row needs both blocks, though the columns read
    // just the second.
    counters_t row(2 * num_raw_spe_columns, 0);
    row[num_raw_spe_columns + 135] = 2;
    const std::uint64_t access = index_of(columns, "TLB: Access");
    EXPECT_EQ(table.get_value(access, row, row), integer(2));
    // No values: the empty cell, the accessor is not called (it would fail
    // its row check).
    EXPECT_EQ(table.get_value(access, row, {}), empty());
    // An index equal to the column count is the first invalid one, so it would expose a check that
    // is off by one. Both lookups must refuse it with the same text.
    EXPECT_EQ(failure_text([&] { (void)table.get_value(columns.size(), row, row); }), "Invalid column index");
    EXPECT_EQ(failure_text([&] { (void)table.column_properties(columns.size()); }), "Invalid column index");
}

// Follows cells from the counters through the table and the call path export to parsed JSON, so it
// covers how empty cells and percentages are written as well as how they are computed.
TEST(SpeColumnTable, SourceColumnsThroughTheCallPathExport) {
    spe_column_list_t columns;
    add_load_source_columns(1, "big", columns, 0);
    add_load_alignment_columns(1, "big", columns, 0);
    add_store_group_columns(1, "big", columns, 0);
    ASSERT_EQ(columns.size(), 48U);
    const spe_column_table_t table(columns, 2);
    const std::vector<column_properties_t> plain = copy_group_columns(table);

    counters_t totals(2 * num_raw_spe_columns, 0);
    counters_t row(2 * num_raw_spe_columns, 0);
    row[num_raw_spe_columns + 82] = 1;   // cluster 1: one L1C load of three
    row[num_raw_spe_columns + 85] = 2;
    row[num_raw_spe_columns + 126] = 4;  // four aligned stores
    // If this block leaked in, the L1C share would no longer be 1 of 3 and the checks below would
    // fail.
    row[82] = 50;                        // cluster 0 is not this table's

    callpath_json_files_t files{table, plain, totals, nullptr, nullptr, {}, 0};
    std::ostringstream out;
    // The test writes the enclosing braces and the "rows" array itself; the export functions add
    // the column list and a single row in between. Parsing the result also proves that the pieces
    // join into valid JSON.
    out << "{\n";
    write_callpath_columns(files, out, plain);
    out << ",\n  \"rows\": [";
    write_callpath_row(files, out, true, 9, row);
    out << "]\n}";
    const nlohmann::json json = nlohmann::json::parse(out.str());
    ASSERT_EQ(json["columns"].size(), 48U);
    for (std::size_t i = 0; i < columns.size(); ++i) {
        EXPECT_EQ(json["columns"][i]["name"], columns[i].title);
        // These 48 columns have just two types, so anything that is not a plain number must be
        // exported as number_percent.
        EXPECT_EQ(json["columns"][i]["units"], columns[i].type == column_type_t::number ? "number" : "number_percent");
    }
    const nlohmann::json& cells = json["rows"][0]["column_data"];
    ASSERT_EQ(cells.size(), 48U);
    EXPECT_NEAR(cells[index_of(columns, "Loads: L1C")].get<double>(), 33.33, 1e-9);
    // Two of three loads are 66.666... %, and the expected 66.66 shows that the export cuts after
    // two decimals and does not round up to 66.67. The tolerance is far too small to hide the
    // difference.
    EXPECT_NEAR(cells[index_of(columns, "Loads: L2C")].get<double>(), 66.66, 1e-9);
    EXPECT_TRUE(cells[index_of(columns, "Loads: Peer")].is_null());
    // Counter 83 is 0, so there is no load with a valid latency to average over. The cell is empty
    // and must arrive as null, not as 0, just like the sources without loads.
    EXPECT_TRUE(cells[index_of(columns, "Load Cost: L1C")].is_null());
    EXPECT_NEAR(cells[index_of(columns, "Stores: Aligned")].get<double>(), 100.0, 1e-9);
    EXPECT_TRUE(cells[index_of(columns, "Stores: Poorly Aligned")].is_null());
}

}  // namespace
}  // namespace corlith::analysis::report
