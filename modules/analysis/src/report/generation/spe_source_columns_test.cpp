/*
 * Checks the columns that break load and store cost down by data source and by alignment. The
 * layout tests append sections to a list and check titles, positions and parent indices, while the
 * golden test compares 48 columns with a JSON file. The formula tests fill a few raw counters,
 * read a cell by its title and compare it with a share, an average or an empty cell. Columns come
 * in triples of cost, count and cumulative cost, and the counters behind them come in triples too,
 * so index arithmetic in steps of three runs through the tests.
 */
#include "analysis/report/generation/spe_source_columns.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "spe_columns_test_support.h"

namespace corlith::analysis::report {
namespace {

using namespace testing;

/// The 48 columns of one cluster, in the order the column set-up appends
/// them: load sources, load alignment, then the store group.
spe_column_list_t source_columns(std::uint64_t cluster_index, std::string_view cluster_name) {
    // The parent index is 0 for every section, and the list starts empty. The load sources take
    // indices 0 to 23, the load alignment 24 to 29 and the stores 30 to 47; other tests rely on
    // these positions.
    spe_column_list_t columns;
    add_load_source_columns(cluster_index, cluster_name, columns, 0);
    add_load_alignment_columns(cluster_index, cluster_name, columns, 0);
    add_store_group_columns(cluster_index, cluster_name, columns, 0);
    return columns;
}

/// Columns that stand before the section in a list.
spe_column_list_t leading_columns(std::size_t count) {
    spe_column_list_t columns;
    // Column 0 has no parent and every later one names its predecessor, so column 3 has parent 2.
    // The differing titles and parents let a later comparison notice a leading column that was
    // moved or rewritten.
    for (std::size_t i = 0; i < count; ++i) {
        columns.push_back(make_processor_column_accessor(
            0, "pre", "g", "Leading " + std::to_string(i), "d", column_type_t::number,
            column_hierarchy_group_tag_t::spe, column_colour_preference_t{2}, true, tlb_accesses,
            i == 0 ? std::nullopt : std::optional<std::uint64_t>(i - 1)));
    }
    return columns;
}

// Compares the start of the list with a copy taken before the sections were appended. The size
// check comes first because the loop indexes both lists; as a fatal assertion it leaves only this
// helper, and the calling test goes on.
void expect_unchanged_prefix(const spe_column_list_t& columns, const spe_column_list_t& before) {
    ASSERT_GE(columns.size(), before.size());
    for (std::size_t i = 0; i < before.size(); ++i) {
        EXPECT_EQ(columns[i].title, before[i].title);
        EXPECT_EQ(columns[i].parent_column_index, before[i].parent_column_index);
        EXPECT_EQ(columns[i].cpu_name, before[i].cpu_name);
    }
}

// The bounds check stops the helper before it reads past the end. The expected parent is wrapped
// in an optional, so a column without a parent fails even when the expected index is 0.
void expect_column(const spe_column_list_t& columns, std::size_t index, std::string_view title,
                   std::uint64_t parent) {
    ASSERT_LT(index, columns.size());
    EXPECT_EQ(columns[index].title, title) << "at " << index;
    EXPECT_EQ(columns[index].parent_column_index, std::optional<std::uint64_t>(parent)) << title;
}

TEST(SpeSourceColumns, LoadSectionsIndicesAndParents) {
    const spe_column_list_t before = leading_columns(10);
    // The sections are appended to a copy, which leaves the original list for the prefix check at
    // the end.
    spe_column_list_t columns = before;
    add_load_source_columns(3, "big", columns, 0);
    // Eight sources with three columns each follow the ten leading columns: 10 + 24 = 34.
    ASSERT_EQ(columns.size(), 34U);
    // The cost column of a triple hangs under the parent passed in, here 0. The other two hang
    // under that cost column, so their parents are absolute list indices (10 for the first triple,
    // 13 for the second) and shift with whatever stands before the section.
    expect_column(columns, 10, "Load Cost: L1C", 0);
    expect_column(columns, 11, "Loads: L1C", 10);
    expect_column(columns, 12, "Load Cost: L1C [Cumulative]", 10);
    expect_column(columns, 13, "Load Cost: L2C", 0);
    expect_column(columns, 14, "Loads: L2C", 13);
    expect_column(columns, 31, "Load Cost: DRAM", 0);
    expect_column(columns, 33, "Load Cost: DRAM [Cumulative]", 31);

    add_load_alignment_columns(3, "big", columns, 0);
    // Two alignment classes add six columns. Their parents continue from the current list size,
    // not from the start of the load section.
    ASSERT_EQ(columns.size(), 40U);
    expect_column(columns, 34, "Load Cost: Aligned", 0);
    expect_column(columns, 35, "Loads: Aligned", 34);
    expect_column(columns, 36, "Load Cost: Aligned [Cumulative]", 34);
    expect_column(columns, 37, "Load Cost: Poorly Aligned", 0);
    expect_column(columns, 38, "Loads: Poorly Aligned", 37);
    expect_column(columns, 39, "Load Cost: Poorly Aligned [Cumulative]", 37);
    expect_unchanged_prefix(columns, before);
}

TEST(SpeSourceColumns, StoreGroupIndicesAndParents) {
    const spe_column_list_t before = leading_columns(40);
    spe_column_list_t columns = before;
    // The parent passed in is 39, the last leading column, so a section that ignored the argument
    // and used 0 would fail here.
    add_store_group_columns(0, "little", columns, 39);
    // Four sources give 12 columns at 40 to 51, and two alignment classes give 6 at 52 to 57.
    ASSERT_EQ(columns.size(), 58U);
    expect_column(columns, 40, "Store Cost: L1C", 39);
    expect_column(columns, 41, "Stores: L1C", 40);
    expect_column(columns, 42, "Store Cost: L1C [Cumulative]", 40);
    expect_column(columns, 43, "Store Cost: L2C", 39);
    expect_column(columns, 49, "Store Cost: DRAM", 39);
    expect_column(columns, 51, "Store Cost: DRAM [Cumulative]", 49);
    expect_column(columns, 52, "Store Cost: Aligned", 39);
    expect_column(columns, 53, "Stores: Aligned", 52);
    expect_column(columns, 54, "Store Cost: Aligned [Cumulative]", 52);
    expect_column(columns, 55, "Store Cost: Poorly Aligned", 39);
    expect_column(columns, 57, "Store Cost: Poorly Aligned [Cumulative]", 55);
    expect_unchanged_prefix(columns, before);

    // The group is the two sections in that order.
    spe_column_list_t separate = before;
    add_store_source_columns(0, "little", separate, 39);
    add_store_alignment_columns(0, "little", separate, 39);
    ASSERT_EQ(separate.size(), columns.size());
    for (std::size_t i = 0; i < columns.size(); ++i) {
        EXPECT_EQ(separate[i].title, columns[i].title);
        EXPECT_EQ(separate[i].parent_column_index, columns[i].parent_column_index);
    }
}

// The key is looked up first because the const subscript of a JSON object must not be used with a
// missing key. A key that is present but holds something other than a string, null included, makes
// the conversion throw.
std::optional<std::string> optional_text(const nlohmann::json& entry, const char* key) {
    if (!entry.contains(key)) {
        return std::nullopt;
    }
    return entry[key].get<std::string>();
}

TEST(SpeSourceColumns, TextsMatchTheGoldenList) {
    std::ifstream file(LUMETRA_SOURCE_DIR "/modules/analysis/src/report/testdata/spe_source_columns.json");
    ASSERT_TRUE(file.good());
    const nlohmann::json golden = nlohmann::json::parse(file);
    const spe_column_list_t columns = source_columns(0, "little");
    // Both sizes are fatal checks, since the loop uses one index for the golden entries and the
    // columns. The order of the golden file is therefore part of what is tested.
    ASSERT_EQ(golden.size(), 48U);
    ASSERT_EQ(columns.size(), golden.size());
    for (std::size_t i = 0; i < columns.size(); ++i) {
        const nlohmann::json& want = golden[i];
        const spe_column_properties_t& column = columns[i];
        SCOPED_TRACE(want["title"].get<std::string>());
        EXPECT_EQ(column.title, want["title"].get<std::string>());
        EXPECT_EQ(column.description, want["description"].get<std::string>());
        EXPECT_EQ(column.group_name, want["group"].get<std::string>());
        EXPECT_EQ(column_type_unit_text(column.type), want["type"].get<std::string>());
        // The golden file stores the preference as a plain number, so the column's value is cast
        // before the comparison.
        EXPECT_EQ(static_cast<std::uint32_t>(column.colour_preference), want["colour"].get<std::uint32_t>());
        EXPECT_EQ(column.counts_for_row_filter, want["selectable"].get<bool>());
        EXPECT_EQ(column.cpu_name, "little");
        EXPECT_TRUE(column.aux_text.empty());
        EXPECT_EQ(column.hierarchy_group_tag, column_hierarchy_group_tag_t::spe);
        EXPECT_TRUE(column.compatible_with_code_views);
        // The presence of this key decides which alternative the column's source must hold: four
        // texts when it is there, and the empty monostate when it is not.
        const std::optional<std::string> percent_title = optional_text(want, "percent_title");
        if (percent_title) {
            // The extra parentheses keep the comma in the template arguments from splitting the
            // macro argument. The assertion is fatal because the std::get below would throw on the
            // wrong alternative.
            ASSERT_TRUE((std::holds_alternative<std::array<std::string, 4>>(column.source)));
            const auto& texts = std::get<std::array<std::string, 4>>(column.source);
            // The four texts have a fixed order: percent title, percent description, number title,
            // number description.
            EXPECT_EQ(texts[0], *percent_title);
            EXPECT_EQ(texts[1], want["percent_description"].get<std::string>());
            EXPECT_EQ(texts[2], want["number_title"].get<std::string>());
            EXPECT_EQ(texts[3], want["number_description"].get<std::string>());
        } else {
            EXPECT_TRUE(std::holds_alternative<std::monostate>(column.source));
        }
    }
}

TEST(SpeSourceColumns, ColoursAndDistinctStoreTitles) {
    const spe_column_list_t columns = source_columns(0, "little");
    for (const spe_column_properties_t& column : columns) {
        // The colon in the suffix matters. "Loads: Poorly Aligned" ends with " Aligned" but not
        // with ": Aligned", so it counts as not preferred and must have preference 1, while
        // "Loads: Aligned" must have 0.
        const bool preferred =
            column.title.ends_with(": L1C") || column.title.ends_with(": L1C [Cumulative]") ||
            column.title.ends_with(": Aligned") || column.title.ends_with(": Aligned [Cumulative]");
        EXPECT_EQ(column.colour_preference, column_colour_preference_t{preferred ? 0U : 1U}) << column.title;
    }
    std::set<std::string> store_titles;
    // The store columns start at 30, after 24 load source and 6 load alignment columns. The set
    // drops duplicates, so a size of 18 proves that all the store titles differ.
    for (std::size_t i = 30; i < columns.size(); ++i) {
        store_titles.insert(columns[i].title);
    }
    EXPECT_EQ(store_titles.size(), 18U);
}

TEST(SpeSourceColumns, ClustersDifferOnlyInIndexNameAndParents) {
    const spe_column_list_t little = source_columns(0, "little");
    spe_column_list_t big = leading_columns(5);
    // The loads hang under 2 and the stores under 4, while the "little" list uses 0 for both.
    // Together with the five leading columns this makes every parent differ between the lists: a
    // child at parent 0 in one has parent 5 in the other.
    add_load_source_columns(1, "big", big, 2);
    add_load_alignment_columns(1, "big", big, 2);
    add_store_group_columns(1, "big", big, 4);
    ASSERT_EQ(big.size(), little.size() + 5);

    // Cluster 0's counters in block 0 and the same counters in block 1 of a
    // second row: each "big" cell over the second row equals the "little"
    // cell over the first.
    std::vector<counter_value_t> block(num_raw_spe_columns);
    // The pattern gives values from 0 to 12 with a zero at every 13th counter. Counters 82, 83 and
    // 84 get 2, 9 and 3, while counter 91, the first of the fourth load source, gets 0, so empty
    // cells are compared as well as filled ones.
    for (std::size_t i = 0; i < block.size(); ++i) {
        block[i] = static_cast<counter_value_t>((i * 7) % 13);
    }
    counters_t first_row(2 * num_raw_spe_columns, 0);
    counters_t second_row(2 * num_raw_spe_columns, 0);
    std::copy(block.begin(), block.end(), first_row.begin());
    // The same values sit one block further on, where cluster 1 reads its counters. Block 0 of
    // this row stays zero.
    std::copy(block.begin(), block.end(), second_row.begin() + num_raw_spe_columns);
    const counters_t totals(2 * num_raw_spe_columns, 0);

    for (std::size_t i = 0; i < little.size(); ++i) {
        const spe_column_properties_t& a = little[i];
        // The five leading columns shift every "big" column by 5.
        const spe_column_properties_t& b = big[i + 5];
        SCOPED_TRACE(a.title);
        EXPECT_EQ(a.title, b.title);
        EXPECT_EQ(a.description, b.description);
        EXPECT_EQ(a.group_name, b.group_name);
        EXPECT_EQ(a.source, b.source);
        EXPECT_EQ(a.type, b.type);
        EXPECT_EQ(a.colour_preference, b.colour_preference);
        EXPECT_EQ(a.counts_for_row_filter, b.counts_for_row_filter);
        EXPECT_EQ(a.show_by_default, b.show_by_default);
        EXPECT_EQ(a.aux_text, b.aux_text);
        EXPECT_EQ(a.cpu_name, "little");
        EXPECT_EQ(b.cpu_name, "big");
        EXPECT_NE(a.parent_column_index, b.parent_column_index);
        EXPECT_EQ(a.accessor(2, totals, first_row), b.accessor(2, totals, second_row));
        // The first row has values for cluster 0 only, so a "big" accessor that read the wrong
        // block would give a filled cell here.
        EXPECT_EQ(b.accessor(2, totals, first_row), cell_value_t()) << "cluster 1 of the first row is all zero";
    }
}

// One row of a class table as the formula tests use it. The counter k holds the number of
// accesses, k + 1 the number that the cost is averaged over, and k + 2 the summed cost.
struct source_case_t {
    std::string short_name;
    spe_raw_column_t k;
};

// Keeps the order of the table, which the checks on the counter numbers depend on. The short name
// is turned into an owned string so that the tests can build column titles from it with +.
std::vector<source_case_t> cases_of(std::span<const spe_triple_class_t> table) {
    std::vector<source_case_t> cases;
    for (const spe_triple_class_t& entry : table) {
        cases.push_back({std::string(entry.short_name), entry.first_counter});
    }
    return cases;
}

TEST(SpeSourceFormulas, EveryLoadSource) {
    const spe_column_list_t columns = source_columns(0, "c");
    const std::vector<source_case_t> sources = cases_of(load_data_sources);
    ASSERT_EQ(sources.size(), 8U);
    for (std::size_t s = 0; s < sources.size(); ++s) {
        const auto& [name, k] = sources[s];
        SCOPED_TRACE(name);
        // The triples lie next to each other: the first source starts at 82 and the eighth at 103,
        // so the last one ends at 105, just before the alignment counters at 106.
        EXPECT_EQ(k, 82 + 3 * s);
        // Another source with loads: the source's own loads decide the cell.
        const spe_raw_column_t other = sources[(s + 1) % sources.size()].k;
        // The neighbour has counts and cost but the source itself has none, so all three cells
        // must be empty and not a share of zero. The neighbour index wraps, which pairs the last
        // source with the first.
        const counters_t none = block_with({{other, 5}, {other + 1, 5}, {other + 2, 50}});
        EXPECT_EQ(cell_of(columns, "Loads: " + name, none), empty());
        EXPECT_EQ(cell_of(columns, "Load Cost: " + name, none), empty());
        EXPECT_EQ(cell_of(columns, "Load Cost: " + name + " [Cumulative]", none), empty());

        // With k + 1 at zero there is nothing to average over, so the cost cell is empty although
        // 50 is recorded. The count share is 2 of 2 + 2 and the cumulative share is 50 of 50.
        const counters_t no_cost = block_with({{k, 2}, {k + 1, 0}, {k + 2, 50}, {other, 2}});
        EXPECT_EQ(cell_of(columns, "Load Cost: " + name, no_cost), empty());
        EXPECT_EQ(cell_of(columns, "Loads: " + name, no_cost), share(2, 4));
        EXPECT_EQ(cell_of(columns, "Load Cost: " + name + " [Cumulative]", no_cost), share(50, 50));

        // The average is 50 / 2 = 25, divided by k + 1 and not by the 3 loads in k. The shares are
        // 3 of 3 + 1 and 50 of 50 + 150. Counters 62 and 79 are filled to show that they do not
        // enter any of the three.
        const counters_t both = block_with(
            {{k, 3}, {k + 1, 2}, {k + 2, 50}, {other, 1}, {other + 1, 1}, {other + 2, 150}, {62, 1000}, {79, 9}});
        EXPECT_EQ(cell_of(columns, "Load Cost: " + name, both), cell_value_t::make_floating(25.0));
        EXPECT_EQ(cell_of(columns, "Loads: " + name, both), share(3, 4));
        EXPECT_EQ(cell_of(columns, "Load Cost: " + name + " [Cumulative]", both), share(50, 200));
    }
}

TEST(SpeSourceFormulas, EveryStoreSource) {
    const spe_column_list_t columns = source_columns(0, "c");
    const std::vector<source_case_t> sources = cases_of(store_data_sources);
    ASSERT_EQ(sources.size(), 4U);
    for (std::size_t s = 0; s < sources.size(); ++s) {
        const auto& [name, k] = sources[s];
        SCOPED_TRACE(name);
        // The store triples start at 114 and the fourth one starts at 123, which leaves 126 as the
        // first store alignment counter.
        EXPECT_EQ(k, 114 + 3 * s);
        const spe_raw_column_t other = sources[(s + 1) % sources.size()].k;
        const counters_t no_cost = block_with({{k, 2}, {k + 1, 0}, {k + 2, 50}, {other, 6}});
        EXPECT_EQ(cell_of(columns, "Store Cost: " + name, no_cost), empty());
        // Shares over T, the stores with a source; r[63] plays no part.
        EXPECT_EQ(cell_of(columns, "Stores: " + name, no_cost), share(2, 8));
        counters_t with_store_count = no_cost;
        with_store_count[63] = 100;
        EXPECT_EQ(cell_of(columns, "Stores: " + name, with_store_count), share(2, 8));
        EXPECT_EQ(cell_of(columns, "Store Cost: " + name + " [Cumulative]", with_store_count), share(50, 50));

        // The neighbour has cost but no count. Its 90 still enters the cumulative total, giving 30
        // of 120, and leaves the average of 30 / 3 untouched.
        const counters_t both = block_with({{k, 3}, {k + 1, 3}, {k + 2, 30}, {other + 2, 90}});
        EXPECT_EQ(cell_of(columns, "Store Cost: " + name, both), cell_value_t::make_floating(10.0));
        EXPECT_EQ(cell_of(columns, "Store Cost: " + name + " [Cumulative]", both), share(30, 120));
    }
    // Both present sources share one total of 4. A source without stores, here LLC, shows an empty
    // cell and not 0 of 4.
    const counters_t l1c_and_l2c = block_with({{114, 3}, {117, 1}});
    EXPECT_EQ(cell_of(columns, "Stores: L1C", l1c_and_l2c), share(3, 4));
    EXPECT_EQ(cell_of(columns, "Stores: L2C", l1c_and_l2c), share(1, 4));
    EXPECT_EQ(cell_of(columns, "Stores: LLC", l1c_and_l2c), empty());
}

TEST(SpeSourceFormulas, AlignmentClasses) {
    const spe_column_list_t columns = source_columns(0, "c");
    // Load sources and store counters do not enter the alignment shares.
    const counters_t loads = block_with({{106, 3}, {107, 2}, {108, 30}, {109, 1}, {110, 1}, {111, 70}, {82, 100},
                                         {84, 1000}, {126, 50}, {128, 500}});
    // Aligned loads use counters 106 to 108 and poorly aligned ones 109 to 111. The count shares
    // are 3 and 1 of 4, the averages 30 / 2 = 15 and 70 / 1 = 70, and the cost shares 30 and 70 of
    // 100.
    EXPECT_EQ(cell_of(columns, "Loads: Aligned", loads), share(3, 4));
    EXPECT_EQ(cell_of(columns, "Loads: Poorly Aligned", loads), share(1, 4));
    EXPECT_EQ(cell_of(columns, "Load Cost: Aligned", loads), cell_value_t::make_floating(15.0));
    EXPECT_EQ(cell_of(columns, "Load Cost: Poorly Aligned", loads), cell_value_t::make_floating(70.0));
    EXPECT_EQ(cell_of(columns, "Load Cost: Aligned [Cumulative]", loads), share(30, 100));
    EXPECT_EQ(cell_of(columns, "Load Cost: Poorly Aligned [Cumulative]", loads), share(70, 100));

    // The three counters of the second class are all zero, so its cells are empty even though the
    // totals they would be divided by are not.
    const counters_t all_aligned = block_with({{106, 3}, {107, 3}, {108, 9}});
    EXPECT_EQ(cell_of(columns, "Loads: Poorly Aligned", all_aligned), empty());
    EXPECT_EQ(cell_of(columns, "Load Cost: Poorly Aligned", all_aligned), empty());
    EXPECT_EQ(cell_of(columns, "Load Cost: Poorly Aligned [Cumulative]", all_aligned), empty());

    // Counter 130 is left out and so stays zero: the poorly aligned class has no average cost, yet
    // its cost of 2 still gives a cumulative share of 2 in 8 + 2. The load counters 106 and 108
    // are filled to show that they do not mix with the stores.
    const counters_t stores =
        block_with({{126, 3}, {127, 1}, {128, 8}, {129, 1}, {131, 2}, {114, 40}, {106, 9}, {108, 9}});
    EXPECT_EQ(cell_of(columns, "Stores: Aligned", stores), share(3, 4));
    EXPECT_EQ(cell_of(columns, "Stores: Poorly Aligned", stores), share(1, 4));
    EXPECT_EQ(cell_of(columns, "Store Cost: Aligned", stores), cell_value_t::make_floating(8.0));
    EXPECT_EQ(cell_of(columns, "Store Cost: Poorly Aligned", stores), empty());
    EXPECT_EQ(cell_of(columns, "Store Cost: Aligned [Cumulative]", stores), share(8, 10));
    EXPECT_EQ(cell_of(columns, "Store Cost: Poorly Aligned [Cumulative]", stores), share(2, 10));
    EXPECT_EQ(cell_of(columns, "Stores: Poorly Aligned", block_with({{126, 5}})), empty());
}

}  // namespace
}  // namespace corlith::analysis::report
