/*
 * Checks the report's column rules, sort orders, file names, console text and raw-counter titles
 * against small inputs built in memory. The ordering tests run the sort under test and then
 * compare it with a plain stable sort over uids, which the helpers here provide. Fixtures with
 * many ties supply the symbols, so that the symbol order and not just the value is put to the
 * test. Failed checks are turned into text and compared as strings, and very deep trees are
 * handled on a thread with a small stack. One fixture works on disk, inside a temporary directory
 * that it removes afterwards.
 */
#include <gtest/gtest.h>

#include <pthread.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <streambuf>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "analysis/report/console_report.h"
#include "analysis/report/raw_counter_titles.h"
#include "analysis/report/report_columns.h"
#include "analysis/report/report_files.h"
#include "core/assertion.h"
#include "report_test_support.h"

namespace corlith::analysis::report {
namespace {

using testing::test_column;
using testing::test_group_t;
using testing::add_test_symbol;
using testing::uid;

// Gives the message of a failed check, or "(no failure)" when the action returns normally, so one
// string comparison covers both outcomes. Another exception type is not caught here and reaches
// the test framework.
std::string assertion_text(const std::function<void()>& action) {
    try {
        action();
    } catch (const assertion_failure_t& failure) {
        return failure.what();
    }
    return "(no failure)";
}

// ---------------------------------------------------------------------------
// Column rules

TEST(ReportColumns, SortColumnIsFirstSampleCounterElseZero) {
    // The first sample_counter wins, so of the two at 1 and 2 the answer is 1. With none, and even
    // with no columns, the answer is 0, so a caller cannot tell "not found" from "the first
    // column".
    EXPECT_EQ(sort_column(std::vector{test_column("a", column_type_t::number), test_column("b", column_type_t::percent)}),
              0u);
    EXPECT_EQ(sort_column(std::vector{test_column("a", column_type_t::number),
                                      test_column("b", column_type_t::sample_counter),
                                      test_column("c", column_type_t::sample_counter)}),
              1u);
    EXPECT_EQ(sort_column(std::vector<column_properties_t>{}), 0u);
}

// A cell can be zero without holding a zero: 3 out of a total of 0 counts as zero because it has
// no percentage, and so does the histogram with a -3 bucket whose second argument is 0. A plain -1
// is not zero.
TEST(ReportColumns, ZeroCells) {
    struct case_t {
        cell_value_t cell;
        bool zero;
    };
    const std::vector<case_t> cases = {
        {cell_value_t(), true},
        {cell_value_t(std::int64_t{0}), true},
        {cell_value_t(std::int64_t{-1}), false},
        {cell_value_t(0.0), true},
        {cell_value_t(0.25), false},
        {cell_value_t::make_number_percent(0, 5), true},
        {cell_value_t::make_number_percent(3, 0), true},
        {cell_value_t::make_number_percent(1, 1), false},
        {cell_value_t::make_histogram({0, 0, -3}, 0), true},
        {cell_value_t::make_histogram({0, 2}, 2), false},
    };
    // The loop index goes into the message because the cells carry no name of their own.
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(is_zero_cell(cases[i].cell), cases[i].zero) << "case " << i;
    }
}

// Holds one column for each kind that the filters treat differently, with a total for each at the
// same index. Tests may change `columns` without touching `group`, since the former is a copy.
struct filter_fixture_t {
    filter_fixture_t()
        : group({
              test_column("Samples", column_type_t::sample_counter),                                  // 0
              test_column("Share", column_type_t::percent),                                           // 1
              test_column("Ratio", column_type_t::ratio),                                             // 2
              test_column("Hist", column_type_t::histogram),                                          // 3
              test_column("Cache", column_type_t::number, column_hierarchy_group_tag_t::raw_counters,  // 4
                          "Raw Counters"),
              test_column("Misc", column_type_t::number_percent),                                     // 5
          }),
          columns(copy_group_columns(group)) {}

    // Must stay declared before `columns`, which is initialised from it; members are built in the
    // order of declaration.
    test_group_t group;
    std::vector<column_properties_t> columns;
    // Column 1 (percent) has total 0; the raw counter has total 0 too.
    std::vector<std::int64_t> totals{10, 0, 4, 3, 0, 7};

    // Asks for one index past the last column as well, so six columns give seven answers. The last
    // answer must be false: a filter has to refuse an index out of range instead of reading beyond
    // its columns.
    std::vector<bool> shown(const column_filter_t& filter) const {
        std::vector<bool> result;
        for (std::uint64_t i = 0; i < columns.size() + 1; ++i) {
            result.push_back(filter(i));
        }
        return result;
    }
};

// The CSV filter takes the console filter as its input, so the two are built and checked in pairs.
// They differ in one case here, raw counters in the metrics group.
TEST(ReportColumns, ConsoleAndCsvFilters) {
    filter_fixture_t f;
    struct case_t {
        summary_options_t options;
        profiling_report_group_t group;
        std::vector<bool> console;
        std::vector<bool> csv;
    };
    // Each option set below turns on one switch, so a change in the expected lists can be traced
    // to that switch alone.
    summary_options_t plain;
    summary_options_t empty_too;
    empty_too.include_empty_columns = true;
    summary_options_t all;
    // This also brings in the percent column whose total is 0, with no need for
    // include_empty_columns.
    all.all_columns = true;
    summary_options_t raw;
    // Raw counters skip the test for emptiness: column 4 has a total of 0 and is still expected in
    // the CSV list for the metrics group.
    raw.include_raw_counter = true;
    const std::vector<case_t> cases = {
        // Empty percent column hidden, ratio/histogram/raw counters hidden.
        {plain, profiling_report_group_t::periodic_sampling, {true, false, false, false, false, true, false},
         {true, false, false, false, false, true, false}},
        {empty_too, profiling_report_group_t::periodic_sampling, {true, true, false, false, false, true, false},
         {true, true, false, false, false, true, false}},
        // --all-columns: ratio and histogram still hidden, tag 1 shown.
        {all, profiling_report_group_t::periodic_sampling, {true, true, false, false, true, true, false},
         {true, true, false, false, true, true, false}},
        // Raw counters go to the CSV files of the metrics group only.
        {raw, profiling_report_group_t::metrics, {true, false, false, false, false, true, false},
         {true, false, false, false, true, true, false}},
        {raw, profiling_report_group_t::periodic_sampling, {true, false, false, false, false, true, false},
         {true, false, false, false, false, true, false}},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const column_filter_t console = console_column_filter(f.columns, f.group, f.totals, cases[i].options);
        const column_filter_t csv = csv_column_filter(f.columns, console, cases[i].group, cases[i].options);
        EXPECT_EQ(f.shown(console), cases[i].console) << "case " << i;
        EXPECT_EQ(f.shown(csv), cases[i].csv) << "case " << i;
    }
}

// Column 0 has a total of 10, so emptiness cannot be what hides it. The flag is changed in the
// copied columns alone, which shows that the filter reads it there and not from the group. The
// option for all columns overrides it.
TEST(ReportColumns, ColumnNotShownByDefaultIsHidden) {
    filter_fixture_t f;
    f.columns[0].show_by_default = false;
    const column_filter_t console = console_column_filter(f.columns, f.group, f.totals, summary_options_t{});
    EXPECT_FALSE(console(0));
    summary_options_t all;
    all.all_columns = true;
    EXPECT_TRUE(console_column_filter(f.columns, f.group, f.totals, all)(0));
}

// Self values need call stacks and a group that supports them. For both SPE groups, and whenever
// there are no backtraces, a request for self columns alone is answered with total columns
// instead, so the table is never left without values. Elsewhere the request is followed as given.
TEST(ReportColumns, TotalAndSelfColumns) {
    struct case_t {
        bool request_totals;
        bool request_self;
        profiling_report_group_t group;
        bool backtraces;
        bool totals;
        bool self;
    };
    const std::vector<case_t> cases = {
        {true, true, profiling_report_group_t::periodic_sampling, true, true, true},
        {false, true, profiling_report_group_t::periodic_sampling, true, false, true},
        {true, false, profiling_report_group_t::metrics, true, true, false},
        {false, true, profiling_report_group_t::spe, true, true, false},
        {false, true, profiling_report_group_t::spe_multi_cluster, true, true, false},
        {false, true, profiling_report_group_t::periodic_sampling, false, true, false},
    };
    for (const case_t& c : cases) {
        summary_options_t options;
        options.output_total_columns = c.request_totals;
        options.output_self_columns = c.request_self;
        const total_self_columns_t result = decide_total_self_columns(options, c.group, c.backtraces);
        EXPECT_EQ(result.print_totals, c.totals);
        EXPECT_EQ(result.print_self, c.self);
    }
    // Asking for neither kind is a caller's error and is rejected by a check, not replaced by a
    // default.
    summary_options_t none;
    none.output_total_columns = false;
    none.output_self_columns = false;
    EXPECT_EQ(assertion_text([&] {
                  static_cast<void>(decide_total_self_columns(none, profiling_report_group_t::spe, true));
              }),
              "request_totals || request_self");
}

// The result has one label per column, and a column that is hidden or does not fit code views gets
// an empty one, so labels can be looked up by column index. Shown labels are padded on the left to
// 20 characters: 13 spaces and "Samples", 16 spaces and "Misc".
TEST(ReportColumns, CodeViewLabels) {
    filter_fixture_t f;
    f.columns[0].compatible_with_code_views = true;
    f.columns[5].compatible_with_code_views = true;
    f.columns[1].compatible_with_code_views = true;  // hidden: empty
    const column_filter_t console = console_column_filter(f.columns, f.group, f.totals, summary_options_t{});
    const std::vector<std::string> labels = code_view_column_labels(f.columns, console, false);
    ASSERT_EQ(labels.size(), f.columns.size());
    EXPECT_EQ(labels[0], std::string(13, ' ') + "Samples");
    EXPECT_EQ(labels[1], "");
    EXPECT_EQ(labels[2], "");
    EXPECT_EQ(labels[5], std::string(16, ' ') + "Misc");
}

// Functions 1 to 3 tie in both columns, so their order comes from the symbols alone. Function 4
// leads in column 0 with 9 and trails in column 1 with 1, which tells the two columns apart. Uid 0
// has the largest values, yet it must not turn up among the hot functions.
struct ordering_fixture_t {
    ordering_fixture_t() {
        add_test_symbol(metadata, 1, "libz.so", "a");
        add_test_symbol(metadata, 2, "liba.so", "zeta");
        add_test_symbol(metadata, 3, "liba.so", "alpha");
        add_test_symbol(metadata, 4, "libm.so", "big");
        samples.totals = {100, 100};
        samples.per_function_values[uid(1)] = {5, 10};
        samples.per_function_values[uid(2)] = {5, 10};
        samples.per_function_values[uid(3)] = {5, 10};
        samples.per_function_values[uid(4)] = {9, 1};
        samples.per_function_values[uid(0)] = {50, 50};
    }
    report_profile_metadata_t metadata;
    samples_data_t samples;
};

TEST(ReportColumns, HotFunctionsLargestFirstThenSymbolOrder) {
    ordering_fixture_t f;
    test_group_t group({test_column("Number", column_type_t::number), test_column("Count", column_type_t::number)});
    const uid_to_symbol_names_wrapper_t names(f.metadata.symbols);
    const report_table_value_calculator_t calculator(group, f.samples);
    // No sample_counter column: column 0 sorts.
    const std::uint64_t column = sort_column(copy_group_columns(group));
    // Asserted and not merely expected, because the order checked next is for column 0.
    ASSERT_EQ(column, 0u);
    // After function 4 come the three that tie: liba.so before libz.so, and within liba.so "alpha"
    // before "zeta". The image is compared before the name, or else function 1, named "a", would
    // come first.
    EXPECT_EQ(order_hot_functions(f.samples, calculator, column, names),
              (std::vector{uid(4), uid(3), uid(2), uid(1)}));
    // By column 1 function 4 is last.
    EXPECT_EQ(order_hot_functions(f.samples, calculator, 1, names), (std::vector{uid(3), uid(2), uid(1), uid(4)}));
    // A function without values has an empty cell.
    EXPECT_TRUE(calculator(uid(77), 0).is_empty());
    EXPECT_EQ(calculator(uid(4), 0), cell_value_t(std::int64_t{9}));
}

// Children are sorted at each level, not just below the root. Totals 3, 7, 3 and none give 2
// first, then 3 before 1 because liba.so comes before libz.so, and 4 last with a value of 0.
TEST(ReportColumns, CallTreeChildrenByTotalThenSymbol) {
    ordering_fixture_t f;
    const uid_to_symbol_names_wrapper_t names(f.metadata.symbols);
    call_path_roots_t roots;
    auto root = std::make_unique<callpath_tree_node_t>();
    root->child(uid(1)).total = {3};
    root->child(uid(2)).total = {7};
    root->child(uid(3)).total = {3};
    callpath_tree_node_t& deep = root->child(uid(4));
    deep.total = {};  // beyond the list: counts as 0
    deep.child(uid(1)).total = {1};
    deep.child(uid(3)).total = {2};
    root->child_order = {uid(4)};  // stale order is rebuilt
    roots.emplace(call_path_root_key_t{}, std::move(root));
    sort_call_trees(roots, 0, names);
    const callpath_tree_node_t& sorted = *roots.begin()->second;
    EXPECT_EQ(sorted.child_order, (std::vector{uid(2), uid(3), uid(1), uid(4)}));
    EXPECT_EQ(sorted.children.at(uid(4))->child_order, (std::vector{uid(3), uid(1)}));

    // A root without a node is an error, unlike a child without one, which a later test expects to
    // be sorted as 0.
    call_path_roots_t missing;
    missing.emplace(call_path_root_key_t{}, nullptr);
    EXPECT_EQ(assertion_text([&] { sort_call_trees(missing, 0, names); }), "node != nullptr");
}

// Symbols that tie in every way the order looks at but one: equal values,
// equal names in one image and in two, the same name as a function and as
// inlined code, an empty image, the order key and the uid last.
struct tie_symbols_t {
    // The comments at the ends of the lines name the one thing that decides each symbol's place.
    // Changing a name, image or order key here changes the order spelled out in
    // CallTreeChildrenTiesFollowTheSymbolOrder and HotFunctionTiesFollowTheSymbolOrder.
    tie_symbols_t() {
        add_test_symbol(metadata, 1, "libx.so", "same", 2);
        add_test_symbol(metadata, 2, "libx.so", "same", 2);       // uid decides against 1
        add_test_symbol(metadata, 3, "libx.so", "same", 1);       // order key decides
        add_test_symbol(metadata, 4, "liby.so", "same", 0);       // image decides
        add_test_symbol(metadata, 5, "", "same", 0);              // no image: first
        add_test_symbol(metadata, 6, "libx.so", "samf", 0);       // name decides
        add_test_symbol(metadata, 7, "libx.so", "sam", 0);        // a prefix first
        add_test_symbol(metadata, 8, "libx.so", "\xE9", 0);       // bytes unsigned
        (void)add_report_symbol(metadata, uid(9), uid(1), "libx.so", "same", "same",
                                &testing::test_inline_record());  // inlined into same
        (void)add_report_symbol(metadata, uid(10), uid(6), "libx.so", "samf", "same",
                                &testing::test_inline_record());
        (void)add_report_symbol(metadata, uid(11), uid(1), "liby.so", "same", "inner",
                                &testing::test_inline_record());
        add_test_symbol(metadata, 12, "libx.so", "", 0);          // unnamed code
        for (std::uint64_t id = 1; id <= 12; ++id) {
            ids.push_back(uid(id));
        }
        // Goes in last, so uids 1 to 12 are at positions 0 to 11 and the unknown uid is at
        // position 12. The lists of totals and values in the tests are matched to symbols by these
        // positions.
        ids.push_back(profile::global_symbol_uid_t::unknown);
    }
    report_profile_metadata_t metadata;
    std::vector<profile::global_symbol_uid_t> ids;
};

// The order of a node's children as the comparison over uids gives it:
// largest total of the column first, then the symbol order.
std::vector<profile::global_symbol_uid_t> expected_child_order(const callpath_tree_node_t& node, std::uint64_t column,
                                                               const uid_to_symbol_names_wrapper_t& names) {
    // Works from the child map and never looks at child_order, so it stays independent of the sort
    // being checked.
    std::vector<profile::global_symbol_uid_t> order;
    for (const auto& [key, child] : node.children) {
        order.push_back(key);
    }
    // A null child and a total list too short for the column are both worth 0, and so they tie
    // with a real 0.
    const auto value = [&](profile::global_symbol_uid_t key) -> std::uint64_t {
        const callpath_tree_node_t* child = node.children.at(key).get();
        return child != nullptr && column < child->total.size() ? static_cast<std::uint64_t>(child->total[column])
                                                                : 0;
    };
    std::stable_sort(order.begin(), order.end(), [&](profile::global_symbol_uid_t a, profile::global_symbol_uid_t b) {
        if (value(a) != value(b)) {
            return value(a) > value(b);
        }
        return global_symbol_less(names, a, b);
    });
    return order;
}

// Every node of every tree: its child list holds each child of its map once,
// in the expected order. Returns the nodes seen.
std::size_t expect_sorted_trees(const call_path_roots_t& roots, std::uint64_t column,
                                const uid_to_symbol_names_wrapper_t& names) {
    // Walks with its own stack instead of recursion, so the depth of a tree does not matter. Roots
    // must not be null, since they are used without a test. A null child still has to appear in
    // its parent's order but is neither visited nor counted. Callers compare the count with the
    // number of nodes they made, which shows that no subtree was skipped.
    std::size_t nodes = 0;
    std::vector<const callpath_tree_node_t*> stack;
    for (const auto& [key, root] : roots) {
        stack.push_back(root.get());
    }
    while (!stack.empty()) {
        const callpath_tree_node_t* node = stack.back();
        stack.pop_back();
        ++nodes;
        EXPECT_EQ(node->child_order, expected_child_order(*node, column, names)) << "node " << nodes;
        for (const auto& [key, child] : node->children) {
            if (child) {
                stack.push_back(child.get());
            }
        }
    }
    return nodes;
}

// Runs the same 13 symbols through several patterns of equal and different totals, at two levels
// of the tree, and checks both levels against the reference order.
TEST(ReportColumns, CallTreeChildrenTiesFollowTheSymbolOrder) {
    tie_symbols_t symbols;
    const uid_to_symbol_names_wrapper_t names(symbols.metadata.symbols);
    struct case_t {
        const char* name;
        std::vector<std::int64_t> totals;  // per child, in the order of `ids`; -1: no total
        bool null_child = false;           // the last child has no node
    };
    // Each list needs 13 totals, one per entry of `ids`; a shorter one makes the at() below throw.
    const std::vector<case_t> cases{
        {"all tied", std::vector<std::int64_t>(13, 4)},
        {"tied in pairs", {1, 1, 2, 2, 3, 3, 1, 2, 3, 1, 2, 3, 1}},
        {"by value alone", {13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1}},
        {"zero and missing totals tie", {0, -1, 0, -1, 5, 5, 0, -1, 0, -1, 0, -1, 0}},
        {"a null child is worth 0", {0, 3, 0, 3, 0, 3, 0, 3, 0, 3, 0, 3, 0}, true},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.name);
        call_path_roots_t roots;
        auto root = std::make_unique<callpath_tree_node_t>();
        // The same children below the first child again, with the totals
        // the other way round.
        for (int level = 0; level < 2; ++level) {
            // The second pass relies on the first, which has made the child that it now uses as
            // parent.
            callpath_tree_node_t& parent = level == 0 ? *root : *root->children.at(symbols.ids.front());
            for (std::size_t i = 0; i < symbols.ids.size(); ++i) {
                // On the second level the first child gets the last total, and so on, so the two
                // levels need different orders and a result carried over from one to the other
                // would show.
                const std::size_t at = level == 0 ? i : symbols.ids.size() - 1 - i;
                const std::int64_t total = c.totals.at(at);
                parent.child(symbols.ids[i]).total = total < 0 ? std::vector<std::int64_t>{}
                                                               : std::vector<std::int64_t>{total};
            }
            // Clears the node but keeps its key in the map, so the sort must still list that
            // child. It is the last child, not the first, because the first one holds the second
            // level.
            if (c.null_child) {
                parent.children.at(symbols.ids.back()).reset();
            }
        }
        roots.emplace(call_path_root_key_t{}, std::move(root));
        sort_call_trees(roots, 0, names);
        // One root, 13 children and 13 grandchildren make 27. With a null child, one node is gone
        // on both levels, which leaves 25.
        EXPECT_EQ(expect_sorted_trees(roots, 0, names), c.null_child ? 25u : 27u);
    }

    // All tied: the order is the symbol order alone, unknown code first.
    call_path_roots_t roots;
    auto root = std::make_unique<callpath_tree_node_t>();
    for (const profile::global_symbol_uid_t id : symbols.ids) {
        root->child(id).total = {1};
    }
    roots.emplace(call_path_root_key_t{}, std::move(root));
    sort_call_trees(roots, 0, names);
    // Uid 5 has no image and follows the unknown code. In libx.so come the unnamed 12, "sam", then
    // "same" by order key and uid: 3, 1, 2. Inlined 9 and 10 follow the functions of the same
    // name; 10 goes by its own name "same" and not by "samf", the function around it. Then come
    // "samf" and the byte 0xE9, and liby.so closes with "inner" before "same".
    EXPECT_EQ(roots.begin()->second->child_order,
              (std::vector{profile::global_symbol_uid_t::unknown, uid(5), uid(12), uid(7), uid(3), uid(1), uid(2),
                           uid(9), uid(10), uid(6), uid(8), uid(11), uid(4)}));
}

// Covers the sizes at which there is nothing to order: no trees, a root with no children, and
// nodes with one child each. A sort that passes over such nodes must still fill in the list of an
// only child and go on below it.
TEST(ReportColumns, EmptyTreesAndOneChainSort) {
    tie_symbols_t symbols;
    const uid_to_symbol_names_wrapper_t names(symbols.metadata.symbols);
    call_path_roots_t roots;
    roots.emplace(call_path_root_key_t{}, std::make_unique<callpath_tree_node_t>());
    call_path_root_key_t second;
    second.thread_uid = unique_thread_id_t{7};
    auto chain_root = std::make_unique<callpath_tree_node_t>();
    callpath_tree_node_t* node = chain_root.get();
    for (int i = 0; i < 100; ++i) {
        // The index wraps at 13, so the chain of 100 nodes uses each symbol several times. The
        // same uid may occur again further down a path, as in recursion.
        node = &node->child(symbols.ids[static_cast<std::size_t>(i) % symbols.ids.size()]);
        node->total = {100 - i};
    }
    roots.emplace(second, std::move(chain_root));
    sort_call_trees(roots, 0, names);
    // Relies on the default key coming before the one for thread 7, so that the first tree is the
    // empty one.
    EXPECT_TRUE(roots.begin()->second->child_order.empty());
    // The empty root, the root of the chain and its 100 nodes make 102.
    EXPECT_EQ(expect_sorted_trees(roots, 0, names), 102u);

    call_path_roots_t none;
    sort_call_trees(none, 0, names);
    EXPECT_TRUE(none.empty());
}

// Tens of thousands of nodes with several children, the sort's scratch
// space reused from one to the next: no node may be left unsorted, lose a
// child or take another node's order.
TEST(ReportColumns, ManyNodesAllSorted) {
    tie_symbols_t symbols;
    const uid_to_symbol_names_wrapper_t names(symbols.metadata.symbols);
    // A fixed seed makes each run build the same trees, so a failure can be repeated.
    std::uint64_t state = 12345;
    const auto next = [&state](std::uint64_t bound) {
        // A linear congruential step that wraps at 64 bits. The low bits of such a generator
        // repeat after few steps, so the result is taken from the upper ones.
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        return (state >> 33) % bound;
    };
    call_path_roots_t roots;
    std::size_t made = 0;
    for (std::uint64_t thread = 0; thread < 3; ++thread) {
        call_path_root_key_t key;
        key.thread_uid = unique_thread_id_t{thread};
        auto root = std::make_unique<callpath_tree_node_t>();
        // Serves as the queue for the breadth-first walk. The pointers stay good while it grows,
        // since each node is owned by its parent's map and not by this vector.
        std::vector<callpath_tree_node_t*> open{root.get()};
        ++made;
        // Breadth first to about 20,000 nodes a tree, 1 to 13 children each.
        for (std::size_t i = 0; i < open.size() && open.size() < 20'000; ++i) {
            const std::size_t count = 1 + next(symbols.ids.size());
            for (std::size_t c = 0; c < count; ++c) {
                const profile::global_symbol_uid_t id = symbols.ids[next(symbols.ids.size())];
                // Drawing an id again would find the existing child, queue it twice and spoil the
                // count in `made`.
                if (open[i]->children.contains(id)) {
                    continue;
                }
                callpath_tree_node_t& child = open[i]->child(id);
                // Just four values, 0 to 3, for up to 13 children, so ties are common and the
                // symbol order is used often.
                child.total = {static_cast<std::int64_t>(next(4))};
                open.push_back(&child);
                ++made;
            }
        }
        roots.emplace(key, std::move(root));
    }
    // Guards the test itself: if the generator made small trees, the checks below would pass
    // without proving much.
    ASSERT_GT(made, 50'000u);
    sort_call_trees(roots, 0, names);
    EXPECT_EQ(expect_sorted_trees(roots, 0, names), made);
}

// The names of a child are asked for only when its value ties another's, as
// the comparison over uids asks: a uid missing from the table sorts by its
// value alone, and fails as before once a tie needs its names.
TEST(ReportColumns, NamesAreAskedForOnlyOnATie) {
    tie_symbols_t symbols;
    const uid_to_symbol_names_wrapper_t names(symbols.metadata.symbols);
    // Uid 99 has no symbol in the table. Its total alone decides whether the sort has to ask for
    // its names.
    const auto tree = [](std::int64_t missing_total) {
        call_path_roots_t roots;
        auto root = std::make_unique<callpath_tree_node_t>();
        root->child(uid(1)).total = {5};
        root->child(uid(2)).total = {3};
        root->child(uid(99)).total = {missing_total};
        roots.emplace(call_path_root_key_t{}, std::move(root));
        return roots;
    };
    // A total of 4 fits between 5 and 3, so no names are needed and the missing symbol goes
    // unnoticed.
    call_path_roots_t unique = tree(4);
    sort_call_trees(unique, 0, names);
    EXPECT_EQ(unique.begin()->second->child_order, (std::vector{uid(1), uid(99), uid(2)}));
    // A total of 3 ties with uid 2, so the names of uid 99 are looked up and the check in the
    // lookup fails.
    call_path_roots_t tied = tree(3);
    EXPECT_EQ(assertion_text([&] { sort_call_trees(tied, 0, names); }),
              "uid == profile::global_symbol_uid_t::unknown");

    test_group_t group({test_column("Count", column_type_t::number)});
    samples_data_t samples;
    samples.totals = {10};
    samples.per_function_values[uid(1)] = {5};
    samples.per_function_values[uid(99)] = {4};
    const report_table_value_calculator_t calculator(group, samples);
    EXPECT_EQ(order_hot_functions(samples, calculator, 0, names), (std::vector{uid(1), uid(99)}));
    // The functions table follows the same rule: uid 99 sorted well with its 4 until this second 4
    // makes a tie.
    samples.per_function_values[uid(2)] = {4};
    EXPECT_EQ(assertion_text([&] { (void)order_hot_functions(samples, calculator, 0, names); }),
              "uid == profile::global_symbol_uid_t::unknown");
}

/// The function table's order as the comparison over uids gives it: by the
/// column's value, largest first, ties in the symbol order.
std::vector<profile::global_symbol_uid_t> hot_functions_by_uid_comparison(
    const samples_data_t& samples, const report_table_value_calculator_t& calculator, std::uint64_t column,
    const uid_to_symbol_names_wrapper_t& names) {
    // Starts from the sample rows and leaves out the unknown uid, which the functions table does
    // not list either.
    std::vector<profile::global_symbol_uid_t> expected;
    for (const auto& [id, row] : samples.per_function_values) {
        if (id != profile::global_symbol_uid_t::unknown) {
            expected.push_back(id);
        }
    }
    std::stable_sort(expected.begin(), expected.end(),
                     [&](profile::global_symbol_uid_t a, profile::global_symbol_uid_t b) {
                         // The arguments are swapped to put the largest value first. Cells that
                         // have no order between them count as a tie and fall through to the
                         // symbol order, just as equal ones do.
                         const std::partial_ordering order = compare(calculator(b, column), calculator(a, column));
                         if (order != std::partial_ordering::equivalent && order != std::partial_ordering::unordered) {
                             return order == std::partial_ordering::less;
                         }
                         return global_symbol_less(names, a, b);
                     });
    return expected;
}

// The functions table against the comparison over uids, on cells of every
// kind with ties by value.
TEST(ReportColumns, HotFunctionTiesFollowTheSymbolOrder) {
    tie_symbols_t symbols;
    const uid_to_symbol_names_wrapper_t names(symbols.metadata.symbols);
    // One column per kind of cell, because each kind is compared in its own way, while each row
    // below repeats one number in all five.
    test_group_t group({test_column("Count", column_type_t::number), test_column("Share", column_type_t::percent),
                        test_column("Ratio", column_type_t::ratio),
                        test_column("Both", column_type_t::number_percent),
                        test_column("Spread", column_type_t::histogram)});
    samples_data_t samples;
    samples.totals = {20, 20, 20, 20, 20};
    const std::vector<std::int64_t> values{3, 1, 3, 2, 1, 3, 2, 2, 1, 3, 0, 3};
    for (std::size_t i = 0; i < values.size(); ++i) {
        samples.per_function_values[symbols.ids[i]] = std::vector<std::int64_t>(5, values[i]);
    }
    // The unknown uid gets 9, the largest value, so it would come first if it were not left out.
    samples.per_function_values[profile::global_symbol_uid_t::unknown] = std::vector<std::int64_t>(5, 9);
    const report_table_value_calculator_t calculator(group, samples);
    for (std::uint64_t column = 0; column < 5; ++column) {
        SCOPED_TRACE(column);
        const std::vector<profile::global_symbol_uid_t> expected =
            hot_functions_by_uid_comparison(samples, calculator, column, names);
        EXPECT_EQ(order_hot_functions(samples, calculator, column, names), expected);
    }
    // Written out by hand for one column, so that an error shared by the sort and the reference
    // cannot hide. Value 3 belongs to uids 12, 3, 1, 10 and 6, value 2 to 7, 8 and 4, value 1 to
    // 5, 2 and 9, and value 0 to 11.
    EXPECT_EQ(order_hot_functions(samples, calculator, 0, names),
              (std::vector{uid(12), uid(3), uid(1), uid(10), uid(6), uid(7), uid(8), uid(4), uid(5), uid(2),
                           uid(9), uid(11)}));
}

// Thousands of symbols that tie often: few names and images, inlined code
// among them, order keys that repeat.
struct many_symbols_t {
    // Everything follows from the id, so no random source is needed. Id 14, for instance, has no
    // image, the function name "f", order key 4 and, being a multiple of 7, counts as inlined code
    // with an empty name of its own.
    explicit many_symbols_t(std::uint64_t count) {
        static const char* const images[] = {"liba.so", "libb.so", ""};
        static const char* const names[] = {"f", "g", "", "f2"};
        for (std::uint64_t id = 1; id <= count; ++id) {
            const std::string image = images[id % 3];
            const std::string name = names[(id / 3) % 4];
            // Uid 1 is named as the function around the inlined code. It is not a multiple of 7,
            // so it is an ordinary function, and it has been added before the first inlined id, 7,
            // comes up.
            if (id % 7 == 0) {
                (void)add_report_symbol(metadata, uid(id), uid(1), image, name, names[id % 4],
                                        &testing::test_inline_record(), id % 5);
            } else {
                add_test_symbol(metadata, id, image, name, id % 5);
            }
            ids.push_back(uid(id));
        }
        ids.push_back(profile::global_symbol_uid_t::unknown);
    }
    report_profile_metadata_t metadata;
    std::vector<profile::global_symbol_uid_t> ids;
};

// A node with twenty thousand children, and a functions table as long: the
// order is the one the comparison over uids gives, for counts and for cells
// of other kinds.
TEST(ReportColumns, LargeNodesAndTablesFollowTheComparisonOverUids) {
    // With the unknown uid this makes 20,001 ids.
    const many_symbols_t symbols(20'000);
    const uid_to_symbol_names_wrapper_t names(symbols.metadata.symbols);
    // The spread sets how many different totals there are. With 1 each total is 0 and the symbols
    // decide everything; with 3 there are large groups of ties; with 1000 each value is shared by
    // about 20 children.
    for (const std::uint64_t spread : {1u, 3u, 1000u}) {
        SCOPED_TRACE(spread);
        call_path_roots_t roots;
        auto root = std::make_unique<callpath_tree_node_t>();
        // This reference stays valid while the root gains thousands of children, because the map
        // holds its nodes by pointer. The loop sets the total of the same node when it reaches uid
        // 1.
        callpath_tree_node_t& middle = root->child(uid(1));
        for (std::size_t i = 0; i < symbols.ids.size(); ++i) {
            const auto total = static_cast<std::int64_t>((i * 7919) % spread);
            root->child(symbols.ids[i]).total = {total};
            // Each third id also goes below uid 1, so a second long list is sorted after the
            // first. Halving the totals makes still more of them equal.
            if (i % 3 == 0) {
                middle.child(symbols.ids[i]).total = {total / 2};
            }
        }
        roots.emplace(call_path_root_key_t{}, std::move(root));
        sort_call_trees(roots, 0, names);
        const callpath_tree_node_t& sorted = *roots.begin()->second;
        ASSERT_EQ(sorted.child_order.size(), symbols.ids.size());
        // The root, its 20,001 children and the third of them that is repeated, rounded up to
        // 6,667, come to 26,669 nodes.
        EXPECT_EQ(expect_sorted_trees(roots, 0, names), 1 + symbols.ids.size() + (symbols.ids.size() + 2) / 3);
    }

    test_group_t group({test_column("Count", column_type_t::sample_counter),
                        test_column("Share", column_type_t::percent), test_column("Ratio", column_type_t::ratio)});
    samples_data_t samples;
    samples.totals = {50, 50, 50};
    for (std::size_t i = 0; i < symbols.ids.size(); ++i) {
        // Every fifth function has no value in the columns after the first.
        const auto value = static_cast<std::int64_t>((i * 31) % 4);
        // The short rows have empty cells in columns 1 and 2. At i = 5 the value is 155 % 4 = 3,
        // which column 0 alone receives.
        samples.per_function_values[symbols.ids[i]] =
            i % 5 == 0 ? std::vector<std::int64_t>{value} : std::vector<std::int64_t>{value, value, value};
    }
    samples.per_function_values[uid(1)] = {};  // no value at all: an empty cell
    const report_table_value_calculator_t calculator(group, samples);
    for (std::uint64_t column = 0; column < 3; ++column) {
        SCOPED_TRACE(column);
        const std::vector<profile::global_symbol_uid_t> expected =
            hot_functions_by_uid_comparison(samples, calculator, column, names);
        const std::vector<profile::global_symbol_uid_t> ordered = order_hot_functions(samples, calculator, column, names);
        // One fewer than the ids, since the unknown uid has a row of samples but no place in the
        // table.
        ASSERT_EQ(ordered.size(), symbols.ids.size() - 1);
        EXPECT_EQ(ordered, expected);
    }
}

/// Counts line feeds; the bytes go nowhere else.
class line_count_buffer_t final : public std::streambuf {
public:
    std::uint64_t lines = 0;

protected:
    // No put area is ever set, so single characters arrive here while longer text goes through
    // xsputn. Both have to count, or lines ended by a lone '\n' would be missed. not_eof keeps the
    // return value from looking like a failure.
    int_type overflow(int_type c) override {
        if (c == '\n') {
            ++lines;
        }
        return traits_type::not_eof(c);
    }
    // Must report the full length as taken; a smaller number would put the stream into a failed
    // state and stop the output.
    std::streamsize xsputn(const char* s, std::streamsize n) override {
        lines += static_cast<std::uint64_t>(std::count(s, s + n, '\n'));
        return n;
    }
};

/// Runs `job` on a thread with a 256 KiB stack, so that a walk that recursed
/// per tree level would overflow; returns the text of an escaping exception.
std::string run_on_small_stack(std::function<void()> job) {
    // Lives on the caller's stack and is shared with the thread by pointer. That works because the
    // caller joins the thread before it returns.
    struct state_t {
        std::function<void()> job;
        std::string error;
    } state{std::move(job), {}};
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, testing::small_stack_bytes);
    pthread_t thread;
    const int created = pthread_create(
        &thread, &attributes,
        [](void* arg) -> void* {
            auto* s = static_cast<state_t*>(arg);
            // An exception that left the thread's function would end the whole process, so it is
            // kept as text for the caller. Only types derived from std::exception are caught.
            try {
                s->job();
            } catch (const std::exception& e) {
                s->error = e.what();
            }
            return nullptr;
        },
        &state);
    pthread_attr_destroy(&attributes);
    // Without a thread there is nothing to join. The text is not empty, so a caller that expects
    // "" fails instead of passing without having run the job.
    if (created != 0) {
        return "thread not created";
    }
    pthread_join(thread, nullptr);
    return state.error;
}

// Builds a tree in which each node has one child, with uids 1 and 2 taking turns. The totals fall
// by one per level and the deepest node alone has a self value: chain(3) has totals 3, 2, 1 and
// self values 0, 0, 1.
call_path_roots_t chain(int depth) {
    call_path_roots_t roots;
    auto root = std::make_unique<callpath_tree_node_t>();
    callpath_tree_node_t* node = root.get();
    for (int i = 0; i < depth; ++i) {
        node = &node->child(uid(1 + static_cast<std::uint64_t>(i % 2)));
        node->total = {depth - i};
        node->self = {i + 1 == depth ? 1 : 0};
    }
    roots.emplace(call_path_root_key_t{}, std::move(root));
    return roots;
}

TEST(ReportColumns, MillionDeepCallChainSortsAndIsReleasedOnASmallStack) {
    report_profile_metadata_t metadata;
    add_test_symbol(metadata, 1, "libdeep.so", "recurse");
    add_test_symbol(metadata, 2, "libdeep.so", "step");
    const uid_to_symbol_names_wrapper_t names(metadata.symbols);
    constexpr int depth = 1'000'000;
    // Declared outside the job so that the count can be checked after the thread has ended.
    std::size_t levels = 0;
    EXPECT_EQ(run_on_small_stack([&] {
                  // The trees belong to the job, so building, sorting and destroying them all
                  // happen on the small stack. The release matters as much as the sort:
                  // destructors that called each other once per level would overflow here.
                  call_path_roots_t roots = chain(depth);
                  sort_call_trees(roots, 0, names);
                  // Follows the sorted order down to the node without children, so a level that
                  // was left unsorted would end the walk early and show in the count.
                  for (const callpath_tree_node_t* node = roots.begin()->second.get(); !node->child_order.empty();
                       node = node->children.at(node->child_order.front()).get()) {
                      ++levels;
                  }
              }),
              "");
    EXPECT_EQ(levels, static_cast<std::size_t>(depth));
}

TEST(ConsoleReport, DeepCallChainPrintsOnASmallStack) {
    // Every line carries its depth's drawing, so the console text grows with
    // the square of the depth; 10000 levels keep it to ~150 MB of writes.
    report_profile_metadata_t metadata;
    add_test_symbol(metadata, 1, "libdeep.so", "recurse");
    add_test_symbol(metadata, 2, "libdeep.so", "step");
    const uid_to_symbol_names_wrapper_t names(metadata.symbols);
    constexpr int depth = 10'000;
    // Here the tree is built and released on the test's own stack, and just the printing runs on
    // the small one.
    call_path_roots_t roots = chain(depth);
    test_group_t group({test_column("Samples", column_type_t::sample_counter)});
    const std::vector<column_properties_t> columns = copy_group_columns(group);
    // Equal to the total of the topmost node, which is the depth itself.
    const std::vector<std::int64_t> totals{depth};
    const column_filter_t filter = all_columns_filter(columns);
    const symbol_lookup_t symbols = [&names](profile::global_symbol_uid_t id) { return names(id); };
    line_count_buffer_t buffer;
    EXPECT_EQ(run_on_small_stack([&] {
                  std::ostream out(&buffer);
                  print_call_paths_console(out, console_call_paths_t{"periodic_sampling", columns, filter, true, false,
                                                                     false, group, roots, totals, symbols});
              }),
              "");
    // Heading, header, one line per node, the closing blank line.
    EXPECT_EQ(buffer.lines, static_cast<std::uint64_t>(depth) + 3);
}

// ---------------------------------------------------------------------------
// Names and files

TEST(ReportFiles, GroupNames) {
    // The names contain capitals, spaces and brackets on purpose, to show how each is turned into
    // part of a file name.
    counter_basic_properties_t cache;
    cache.title = "Cache";
    cache.name = "L2 Refill (data)";
    counter_basic_properties_t cycles;
    cycles.title = "CPU Cycles";
    cycles.name = "Cycles";
    counter_basic_properties_t other;
    other.title = "x";
    other.name = "y";
    ebs_counter_map_t ebs;
    ebs[0] = {&cache};
    ebs[1] = {&cycles};
    // Two different counters under one key cannot be named, so this entry is kept for the failing
    // check at the end. Key 3 exists but has no counters, which must read the same as a key that
    // is missing.
    ebs[2] = {&cycles, &other};
    ebs[3] = {};
    struct case_t {
        std::uint64_t group;
        std::string name;
    };
    // From 5 on the key is the number less 5, so 8 asks for key 3, which is empty, and 5 + 4096
    // for key 4096, which is not in the map.
    const std::vector<case_t> cases = {
        {0, "off_cpu"},
        {1, "metrics"},
        {2, "periodic_sampling"},
        {3, "spe"},
        {4, "spe_multi_cluster"},
        {5, "ebs-cache-l2-refill--data-"},
        {6, "ebs-cpu-cycles-cycles"},
        {8, "unknown_ebs_counter-3"},
        {5 + 4096, "unknown_ebs_counter-4096"},
    };
    for (const case_t& c : cases) {
        EXPECT_EQ(report_group_name(static_cast<profiling_report_group_t>(c.group), ebs), c.name);
    }
    EXPECT_EQ(assertion_text([&] { static_cast<void>(report_group_name(ebs_report_group(2), ebs)); }),
              "map.size() <= 1");
}

TEST(ReportFiles, EbsCountersFromCounterMetadata) {
    db::read::db_counters_metadata_t counters;
    // The same record is entered for two VMs below. It must come out as one counter, or naming the
    // group would fail the check for more than one.
    auto sampled = std::make_shared<counter_record_t>();
    sampled->common.basic_properties.title = "Cache";
    sampled->common.basic_properties.name = "Refill";
    sampled->ebs_count = 1;
    // ebs_count is left at its default, so this counter is skipped and its key gets no entry at
    // all.
    auto plain = std::make_shared<counter_record_t>();
    plain->common.basic_properties.title = "Plain";
    counters.static_counters[mostek_key_t{7}][vm_uid_t{0}] = {sampled, 0};
    counters.static_counters[mostek_key_t{7}][vm_uid_t{1}] = {sampled, 0};
    counters.static_counters[mostek_key_t{8}][vm_uid_t{0}] = {plain, 0};
    // The map points into the records owned by `counters`, which therefore has to outlive it.
    const ebs_counter_map_t ebs = ebs_counters_by_key(counters);
    EXPECT_EQ(report_group_name(ebs_report_group(7), ebs), "ebs-cache-refill");
    EXPECT_EQ(report_group_name(ebs_report_group(8), ebs), "unknown_ebs_counter-8");
}

// All the spellings of one directory must lead to the same name: a trailing "/." or "/", and a
// step down and back up. The extension is dropped, and a name without one is kept whole.
TEST(ReportFiles, CaptureNames) {
    EXPECT_EQ(capture_name("/data/run1/capture.jubrel"), "capture");
    EXPECT_EQ(capture_name("/data/run1/capture.jubrel/."), "capture");
    EXPECT_EQ(capture_name("/data/run1/capture.jubrel/"), "capture");
    EXPECT_EQ(capture_name("/data/run1/capture.jubrel/sub/.."), "capture");
    EXPECT_EQ(capture_name("/data/run1/plain"), "plain");
}

// Slashes in image and entry names become underscores while dots are kept, so "lib/../../x.so"
// turns into the single name "lib_.._.._x.so" and no longer climbs out of a directory.
TEST(ReportFiles, FileNames) {
    EXPECT_EQ(functions_file_name("capture", "periodic_sampling"), "functions-capture-periodic_sampling.csv");
    EXPECT_EQ(callpaths_file_name("capture", "periodic_sampling"), "callpaths-capture-periodic_sampling.csv");
    EXPECT_EQ(image_file_name("disassembly", "c", "spe", "/usr/lib/libx.so", ""), "disassembly-c-spe-_usr_lib_libx.so.csv");
    EXPECT_EQ(image_file_name("sources", "c", "spe", "app.apk", "lib/../../x.so"), "sources-c-spe-app.apk-lib_.._.._x.so.csv");
}

class ReportFilesOnDisk : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the final name over the X characters, so it needs a string that it can
        // change. Each test gets a directory of its own.
        std::string pattern = (std::filesystem::temp_directory_path() / "report-files-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    std::filesystem::path dir_;
};

TEST_F(ReportFilesOnDisk, CsvDirectoryIsCreatedOneLevel) {
    const std::filesystem::path csv = dir_ / "out";
    ensure_csv_directory(csv);
    EXPECT_TRUE(std::filesystem::is_directory(csv));
    // The second call finds the directory and must not treat that as an error.
    ensure_csv_directory(csv);  // existing: fine
    EXPECT_EQ(assertion_text([&] { ensure_csv_directory(dir_ / "missing" / "out"); }),
              "boost::filesystem::is_directory(options.csv_path) || "
              "boost::filesystem::create_directory(options.csv_path)");
    // The unnamed stream is closed at the end of the statement, so the file exists before the
    // call. Its name is taken by something that is not a directory, and neither creating it nor
    // checking again can help.
    std::ofstream(dir_ / "file") << "x";
    EXPECT_NE(assertion_text([&] { ensure_csv_directory(dir_ / "file"); }), "(no failure)");
}

TEST_F(ReportFilesOnDisk, ReportFileStaysInsideTheDirectory) {
    const std::string name = image_file_name("sources", "c", "g", "img", "lib/../../x.so");
    {
        // The inner block ends the stream's life before the file is read. It is also closed by
        // hand, so that the row is on disk by then.
        output_file_stream_ptr_t file = open_report_file(dir_, name);
        *file << "row\n";
        file_buffer_close(*file);
    }
    std::ifstream in(dir_ / name);
    std::string line;
    std::getline(in, line);
    EXPECT_EQ(line, "row");
    // Exactly one entry in the directory: the ".." parts of the name have led to neither a
    // subdirectory nor a second file.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_), std::filesystem::directory_iterator()), 1);
}

// ---------------------------------------------------------------------------
// Console tables

TEST(ConsoleReport, CellText) {
    struct case_t {
        cell_value_t cell;
        std::streamsize width;
        std::string text;
    };
    // Percentages are cut off and not rounded, so 2 of 3 gives 66.66. The width applies to the
    // first number alone, as in "   2 (66.66%)" and "  1:0:5", and an empty cell prints nothing,
    // not even padding. In the last case the value times 100 would not fit into 64 bits, yet the
    // share must be right.
    const std::vector<case_t> cases = {
        {cell_value_t::make_number_percent(1, 3), 0, "1 (33.33%)"},
        {cell_value_t::make_number_percent(2, 3), 4, "   2 (66.66%)"},
        {cell_value_t::make_number_percent(1, 0), 6, ""},
        {cell_value_t(), 6, ""},
        {cell_value_t(std::int64_t{-12}), 5, "  -12"},
        {cell_value_t(1234567.0), 0, "1.23457e+06"},
        {cell_value_t::make_histogram({1, 0, 5}, 5), 3, "  1:0:5"},
        {cell_value_t::make_number_percent(std::numeric_limits<std::int64_t>::max() / 3,
                                           std::numeric_limits<std::int64_t>::max()),
         0, "3074457345618258602 (33.33%)"},
    };
    for (const case_t& c : cases) {
        std::ostringstream out;
        print_cell_to_console(out, c.cell, c.width);
        // A plain number after the cell shows that no width or number format stays set on the
        // stream.
        out << 7;
        EXPECT_EQ(out.str(), c.text + "7");
    }
}

// The first tree has "main" with a total of 3 and 1 of its own, the inlined "helper" with the
// other 2, and an unnamed symbol with 0. The second tree has no nodes below its root, so just its
// headings can appear.
struct console_fixture_t {
    console_fixture_t()
        : group({test_column("Samples", column_type_t::sample_counter),
                 test_column("Share", column_type_t::number_percent)}),
          columns(copy_group_columns(group)),
          names(metadata.symbols) {
        // `names` was made while the symbol table was still empty, so it must see symbols that are
        // added afterwards. For the same reason `metadata` has to stay declared before it.
        add_test_symbol(metadata, 10, "libapp.so", "main");
        add_test_symbol(metadata, 11, "", "");
        add_report_symbol(metadata, uid(12), uid(10), "libapp.so", "main", "helper", &testing::test_inline_record());
        totals = {3, 3};
        auto root = std::make_unique<callpath_tree_node_t>();
        callpath_tree_node_t& main_node = root->child(uid(10));
        main_node.total = {3, 3};
        main_node.self = {1, 1};
        callpath_tree_node_t& helper = main_node.child(uid(12));
        helper.total = {2, 2};
        helper.self = {2, 2};
        callpath_tree_node_t& unknown = root->child(uid(11));
        unknown.total = {0, 0};
        unknown.self = {0, 0};
        // The first key has neither core nor process, and its thread 0 is the idle one. The second
        // key has all three parts.
        roots.emplace(call_path_root_key_t{std::nullopt, std::nullopt, unique_thread_id_t{0}}, std::move(root));
        auto second = std::make_unique<callpath_tree_node_t>();
        roots.emplace(call_path_root_key_t{core_no_t{2}, unique_process_id_t{40}, unique_thread_id_t{41}},
                      std::move(second));
    }
    test_group_t group;
    std::vector<column_properties_t> columns;
    report_profile_metadata_t metadata;
    uid_to_symbol_names_wrapper_t names;
    std::vector<std::int64_t> totals;
    call_path_roots_t roots;
};

TEST(ConsoleReport, CallPathsGolden) {
    console_fixture_t f;
    const column_filter_t filter = all_columns_filter(f.columns);
    const symbol_lookup_t symbols = [&f](profile::global_symbol_uid_t id) { return f.names(id); };
    std::ostringstream out;
    print_call_paths_console(out, console_call_paths_t{"periodic_sampling", f.columns, filter, true, true, false,
                                                       f.group, f.roots, f.totals, symbols});
    // Thread 0 is printed as "idle", and parts that a key lacks get no heading line. An empty
    // image and an empty name are replaced by texts for unknown ones. Inlined code stands one
    // level deeper, with the function around it in double brackets.
    const std::string expected =
        "[periodic_sampling]: Callpaths\n"
        "     Samples (Total) |       Samples (Self) |        Share (Total) |         Share (Self) | \n"
        "Thread UID # idle\n"
        "                   3 |                    1 |                    3 (100%) |                    1 (33.33%) | "
        "                  10 | libapp.so              | main\n"
        "                   2 |                    2 |                    2 (66.66%) |                    2 (66.66%) | "
        "                  12 | libapp.so              |  └ helper [[ main ]]\n"
        "                   0 |                    0 |                    0 (0%) |                    0 (0%) | "
        "                  11 | <Unknown Image>        | <Unknown code>\n"
        "Core: 2\n"
        "Process ID: 40\n"
        "Thread UID # 41\n"
        "\n";
    EXPECT_EQ(out.str(), expected);
}

TEST(ConsoleReport, TotalsOnlyOneCellPerColumn) {
    console_fixture_t f;
    // Has to be set before the report is printed, since the shares are worked out from these
    // totals.
    f.totals = {3, 0};
    const column_filter_t filter = all_columns_filter(f.columns);
    const symbol_lookup_t symbols = [&f](profile::global_symbol_uid_t id) { return f.names(id); };
    std::ostringstream out;
    print_call_paths_console(out, console_call_paths_t{"g", f.columns, filter, true, false, false, f.group, f.roots,
                                                       f.totals, symbols});
    // Reads the lines one by one, as only the header and the first row matter here.
    std::istringstream lines(out.str());
    std::string heading, header, thread, first;
    std::getline(lines, heading);
    std::getline(lines, header);
    std::getline(lines, thread);
    std::getline(lines, first);
    EXPECT_EQ(header, "     Samples (Total) |        Share (Total) | ");
    // Total 0: the share cell is empty and the line goes on with " | ".
    EXPECT_EQ(first, "                   3 |  |                   10 | libapp.so              | main");
}

TEST(ConsoleReport, HotFunctionsHeading) {
    console_fixture_t f;
    const column_filter_t filter = all_columns_filter(f.columns);
    samples_data_t samples;
    samples.totals = f.totals;
    samples.per_function_values[uid(10)] = {3, 3};
    const report_table_value_calculator_t calculator(f.group, samples);
    // Samples is a sample_counter in column 0, so the table is ordered by it. The single function
    // holds 3 of 3, which is the 100% looked for below.
    const std::vector<profile::global_symbol_uid_t> ordered =
        order_hot_functions(samples, calculator, sort_column(f.columns), f.names);
    std::ostringstream out;
    print_hot_functions(out, "metrics", make_functions_table(ordered, f.columns, calculator, f.names), filter, false);
    const std::string text = out.str();
    // rfind with position 0 can match at the start alone, so this checks that the text begins with
    // the heading.
    EXPECT_EQ(text.rfind("[metrics]: Hot functions\n", 0), 0u) << text;
    EXPECT_NE(text.find("main"), std::string::npos);
    EXPECT_NE(text.find("3 (100%)"), std::string::npos);
}

// ---------------------------------------------------------------------------
// Raw-counter titles

known_cpu_catalog_t test_cpus() {
    // Two events share code 0x1, and the first one must win. The last event has no code, so a
    // search by code cannot find it.
    known_cpu_t row;
    row.counter_set_name = "TestCore";
    row.display_name = "Test Core";
    row.pmu_name = "test-core";
    row.event_table.events = {
        known_cpu_event_t{"TestCore_cnt0", "Cache", "Inst miss", "", "", 0x1, 1.0},
        known_cpu_event_t{"TestCore_cnt0", "Cache", "Inst miss again", "", "", 0x1, 1.0},
        known_cpu_event_t{"TestCore_ccnt", "Clock", "Cycles", "", "", 0x11, 1.0},
        known_cpu_event_t{"TestCore_cnt0", "Misc", "No code", "", "", std::nullopt, 1.0},
    };
    return known_cpu_catalog_t({row});
}

db::read::db_counters_metadata_t::metric_entry_t test_metric(std::string title, std::string name,
                                                            std::int32_t instance_key) {
    db::read::db_counters_metadata_t::metric_entry_t metric;
    metric.counter_record.common.basic_properties.title = std::move(title);
    metric.counter_record.common.basic_properties.name = std::move(name);
    // The start of this name matches the counter set "TestCore", which is how a metric's events
    // find their descriptions in the table above. The instance key is the number shown in hex
    // after the metric's name in a title.
    metric.counter_record.common.counter_name = "TestCore_cnt0";
    metric.per_vm[vm_uid_t{0}].key = mostek_key_t{instance_key};
    return metric;
}

TEST(RawCounterTitles, EventDescription) {
    const known_cpu_catalog_t cpus = test_cpus();
    // Code and counter name must both fit: an unknown code in a known set and a known code in an
    // unknown set each give no description.
    EXPECT_EQ(pmu_event_description(0x1, "TestCore_cnt0", cpus), "Cache: Inst miss");
    EXPECT_EQ(pmu_event_description(0x2, "TestCore_cnt0", cpus), std::nullopt);
    EXPECT_EQ(pmu_event_description(0x1, "Unknown_cnt0", cpus), std::nullopt);
}

TEST(RawCounterTitles, TitlesNamesMetricsAndKeys) {
    using metric_event_t = db::read::db_counters_metadata_t::metric_event_t;
    db::read::db_counters_metadata_t counters;
    // IPC uses three events: 0x11 counts cycles, and 0x1 and 0x99 are normalised by it through the
    // key in their last field. Miss rate shares event 0x1 but has no such key.
    auto ipc = test_metric("Core", "IPC", 0x2a);
    ipc.per_vm[vm_uid_t{0}].events[0x11] =
        metric_event_t{"", metric_event_mostek_key_t{0x11}, metric_event_type_t::cycle_counter, std::nullopt};
    ipc.per_vm[vm_uid_t{0}].events[0x1] =
        metric_event_t{"", metric_event_mostek_key_t{0x3}, metric_event_type_t::event, 0x11u};
    ipc.per_vm[vm_uid_t{0}].events[0x99] =
        metric_event_t{"", metric_event_mostek_key_t{0x5}, metric_event_type_t::event, 0x11u};
    auto miss = test_metric("Cache", "Miss rate", 0x7);
    miss.per_vm[vm_uid_t{0}].events[0x1] =
        metric_event_t{"", metric_event_mostek_key_t{0x3}, metric_event_type_t::event, std::nullopt};
    counters.metrics = {ipc, miss};

    std::vector<column_properties_t> columns = {
        test_column("Samples", column_type_t::sample_counter),
        test_column("a", column_type_t::number, column_hierarchy_group_tag_t::raw_counters, "Raw Counters"),
        test_column("b", column_type_t::number, column_hierarchy_group_tag_t::raw_counters, "Raw Counters"),
        test_column("c", column_type_t::number, column_hierarchy_group_tag_t::raw_counters, "Raw Counters"),
        test_column("untouched", column_type_t::number, column_hierarchy_group_tag_t::raw_counters, "Raw Counters"),
    };
    // Maps an event key to a column and an event code: key 0x3 belongs to column 1 and code 0x1.
    // No metric uses key 0x40, so column 4 must keep its title.
    const raw_counter_index_t index = {
        {0x3, {1, 0x1}}, {0x11, {2, 0x11}}, {0x5, {3, 0x99}}, {0x40, {4, 0x40}}};
    describe_raw_counter_columns(columns, index, counters, test_cpus());
    EXPECT_EQ(columns[0].title, "Samples");
    // Both metrics are listed, Cache before Core although IPC was added first. The cycle key comes
    // from IPC alone, as Miss rate has none.
    EXPECT_EQ(columns[1].title,
              "Cache: Inst miss (Event 0x1): Metrics Cache: Miss rate (0x7), Core: IPC (0x2a): "
              "normalization_cycle_keys=[0x11]: normalized_event_keys=[]");
    // The cycle column shows the reverse relation: the keys of the events that are normalised by
    // it.
    EXPECT_EQ(columns[2].title,
              "Clock: Cycles (Event 0x11): Metrics Core: IPC (0x2a): normalization_cycle_keys=[]: "
              "normalized_event_keys=[0x3; 0x5]");
    // Code 0x99 is not in the CPU table, so the title starts with the bare event code.
    EXPECT_EQ(columns[3].title,
              "Event 0x99: Metrics Core: IPC (0x2a): normalization_cycle_keys=[0x11]: normalized_event_keys=[]");
    EXPECT_EQ(columns[4].title, "untouched");
}

TEST(RawCounterTitles, CodeClash) {
    using metric_event_t = db::read::db_counters_metadata_t::metric_event_t;
    db::read::db_counters_metadata_t counters;
    auto metric = test_metric("Core", "IPC", 1);
    metric.per_vm[vm_uid_t{0}].events[0x1] =
        metric_event_t{"", metric_event_mostek_key_t{0x3}, metric_event_type_t::event, std::nullopt};
    counters.metrics = {metric};
    std::vector<column_properties_t> columns = {
        test_column("a", column_type_t::number, column_hierarchy_group_tag_t::raw_counters, "Raw Counters")};
    // Both metrics use event key 0x3, so both lead to column 0, but they list it under the codes
    // 0x1 and 0x2. One title cannot name two codes, and the check has to fail.
    const raw_counter_index_t index = {{0x3, {0, 0x2}}};
    // The record is made with the event's code; a second event of another
    // code on the same column clashes.
    auto other = test_metric("Core", "Other", 2);
    other.per_vm[vm_uid_t{0}].events[0x2] =
        metric_event_t{"", metric_event_mostek_key_t{0x3}, metric_event_type_t::event, std::nullopt};
    counters.metrics.push_back(other);
    EXPECT_EQ(assertion_text([&] { describe_raw_counter_columns(columns, index, counters, test_cpus()); }),
              "raw_counter.event_code == event_code");
}

}  // namespace
}  // namespace corlith::analysis::report
