// The accumulators of a group's sample load, its call trees, the
// per-instruction store, the per-frame helpers and the choice of each
// sample's call path and leaf.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "analysis/report/generation/backtrace_sample_loading.h"
#include "core/assertion.h"

namespace corlith::analysis::report {
namespace {

using profile::global_symbol_uid_t;

// Passes only if `call` throws `assertion_failure_t` with `text` somewhere in its message. The
// tests pass the source text of the failed condition, so rewording a check in the code under test
// breaks them. An exception of another type is not caught here and fails the test through the
// framework.
void expect_assertion(const std::function<void()>& call, const std::string& text) {
    try {
        call();
        ADD_FAILURE() << "no assertion failure, expected " << text;
    } catch (const assertion_failure_t& error) {
        EXPECT_NE(std::string(error.what()).find(text), std::string::npos) << error.what();
    }
}

global_symbol_uid_t uid(std::uint64_t value) { return static_cast<global_symbol_uid_t>(value); }

// ---------------------------------------------------------------------------
// Column data

TEST(ColumnDataAccumulator, StartsWithOneZeroPerColumnAndAtLeastOneColumn) {
    const column_data_accumulator_t three(3);
    EXPECT_EQ(three.totals, (std::vector<std::int64_t>{0, 0, 0}));
    EXPECT_EQ(three.n_columns, 3U);
    // With zero columns the two members disagree on purpose of the check: the count is raised to 1
    // while the totals stay empty.
    const column_data_accumulator_t none(0);
    EXPECT_TRUE(none.totals.empty());
    EXPECT_EQ(none.n_columns, 1U);
}

// Row 7 exists on both sides but is one value short here, so the missing column counts as 0 and
// ends up as 0 + 30 = 30. Row 8 exists only in `other` and arrives unchanged.
TEST(ColumnDataAccumulator, AppendAddsRowsWidensShortRowsAndMovesNewOnes) {
    column_data_accumulator_t here(3);
    here.rows[7] = {1, 2};
    here.totals = {1, 2, 0};
    column_data_accumulator_t other(3);
    other.rows[7] = {10, 20, 30};
    other.rows[8] = {5, 0, 0};
    other.totals = {15, 20, 30};
    here.append(other);
    EXPECT_EQ(here.rows.at(7), (std::vector<std::int64_t>{11, 22, 30}));
    EXPECT_EQ(here.rows.at(8), (std::vector<std::int64_t>{5, 0, 0}));
    EXPECT_EQ(here.totals, (std::vector<std::int64_t>{16, 22, 30}));
}

// Both sides were built with 0 columns and so agree on a count of 1, which lets the width check
// pass although the other totals hold four values. An empty target takes the array as it is,
// without cutting it to the count.
TEST(ColumnDataAccumulator, EmptyTotalsTakeTheOtherArrayOverWhateverItsLength) {
    column_data_accumulator_t here(0);
    column_data_accumulator_t other(0);
    other.totals = {4, 5, 6, 7};
    here.append(other);
    EXPECT_EQ(here.totals, (std::vector<std::int64_t>{4, 5, 6, 7}));
}

// The widths are compared as column counts, before the length of individual rows could matter.
TEST(ColumnDataAccumulator, DifferentWidthsCannotBeAppended) {
    column_data_accumulator_t here(2);
    column_data_accumulator_t other(3);
    expect_assertion([&] { here.append(other); }, "n_columns == to_append.n_columns");
}

// The largest value plus 1 must come out as the smallest one. A plain signed addition would be
// undefined here.
TEST(AddValues, WrapsInsteadOfOverflowing) {
    std::vector<std::int64_t> a{std::numeric_limits<std::int64_t>::max()};
    std::vector<std::int64_t> b{1};
    add_values(a, b);
    EXPECT_EQ(a[0], std::numeric_limits<std::int64_t>::min());
}

// ---------------------------------------------------------------------------
// Call stacks

TEST(CallStack, GroupKeysOrderPartByPartWithAbsentFirst) {
    // The first part decides: `second` has no core and therefore sorts before core 2. The thread
    // ids, 7 and 3, are never reached.
    const call_stack_group_key_t first{core_no_t{2}, std::nullopt, unique_thread_id_t{7}};
    const call_stack_group_key_t second{std::nullopt, unique_process_id_t{1}, unique_thread_id_t{3}};
    EXPECT_LT(second, first);
    call_stack_t stack(grouping_set_t{true, true, true});
    // The larger key goes in first, so finding `second` at the front shows that the order comes
    // from the comparison and not from insertion.
    stack.get_root(first);
    stack.get_root(second);
    ASSERT_EQ(stack.roots.size(), 2U);
    EXPECT_EQ(stack.roots.begin()->first, second);
    // Present values compare as unsigned numbers.
    EXPECT_LT((call_stack_group_key_t{core_no_t{1}, {}, {}}), (call_stack_group_key_t{core_no_t{0xFFFFFFFF}, {}, {}}));
}

// The same address on the second call shows that the root is found again and not replaced, which
// callers rely on when they hold a reference across lookups.
TEST(CallStack, GetRootMakesOneEmptyRootPerKey) {
    call_stack_t stack;
    call_stack_node_t& root = stack.get_root({});
    EXPECT_EQ(&stack.get_root({}), &root);
    EXPECT_EQ(root.parent, nullptr);
    EXPECT_TRUE(root.values.empty());
    EXPECT_EQ(stack.roots.size(), 1U);
}

// Keys made under different groupings do not describe the same kind of group, so merging has to
// fail instead of mixing them.
TEST(CallStack, DifferentGroupingsCannotBeAppended) {
    call_stack_t by_thread(grouping_set_t{false, false, true});
    call_stack_t plain(grouping_set_t{false, false, false});
    expect_assertion([&] { by_thread.append(plain); }, "group_by_values == to_append.group_by_values");
}

// Both stacks hold the path 1 -> 2 under `key`. Stack `b` adds a second child, 9, below node 1 and
// a second root under the empty key, so one append covers both merging nodes and moving them.
TEST(CallStack, ARootInBothStacksMergesNodeByNode) {
    const call_stack_group_key_t key{std::nullopt, std::nullopt, unique_thread_id_t{5}};
    call_stack_t a;
    call_stack_t b;
    {
        call_stack_node_t& root = a.get_root(key);
        call_stack_node_t& main = find_or_add_child(root, uid(1));
        call_stack_node_t& hot = find_or_add_child(main, uid(2));
        hot.values = {3, 1};
        // Heights are set by hand and do not match the tree. That makes it visible that `append`
        // takes the larger of the two, 4 over 1, and measures nothing.
        hot.height = 4;
        a.max_height = 2;
    }
    {
        call_stack_node_t& root = b.get_root(key);
        call_stack_node_t& main = find_or_add_child(root, uid(1));
        call_stack_node_t& hot = find_or_add_child(main, uid(2));
        hot.values = {10, 20, 30};
        hot.height = 1;
        call_stack_node_t& cold = find_or_add_child(main, uid(9));
        cold.values = {1, 1, 1};
        b.max_height = 5;
        // This key is missing from `a`, so the whole root moves over and the merged stack ends up
        // with two roots.
        b.get_root(call_stack_group_key_t{});
    }
    a.append(b);
    EXPECT_EQ(a.max_height, 5U);
    ASSERT_EQ(a.roots.size(), 2U);
    call_stack_node_t& root = a.get_root(key);
    ASSERT_EQ(root.children.size(), 1U);
    call_stack_node_t& main = *root.children.at(uid(1));
    ASSERT_EQ(main.children.size(), 2U);
    const call_stack_node_t& hot = *main.children.at(uid(2));
    // Node 2 has two values here and three in `b`: 3 + 10, 1 + 20 and, for the missing third
    // column, 0 + 30.
    EXPECT_EQ(hot.values, (std::vector<std::int64_t>{13, 21, 30}));
    EXPECT_EQ(hot.height, 4U);
    // A node that moved over hangs under this tree's node now.
    EXPECT_EQ(main.children.at(uid(9))->parent, &main);
    EXPECT_EQ(main.children.at(uid(9))->values, (std::vector<std::int64_t>{1, 1, 1}));
}

// The tree is root -> 1 -> 2 -> 3 with a side branch root -> 4. The root's height has to follow
// the longer branch, 2 + 1 = 3, and not the side branch, 0 + 1.
TEST(CallStack, FinaliseSumsTotalsAndMeasuresHeights) {
    call_stack_node_t root;
    call_stack_node_t& a = find_or_add_child(root, uid(1));
    call_stack_node_t& b = find_or_add_child(a, uid(2));
    call_stack_node_t& c = find_or_add_child(b, uid(3));
    call_stack_node_t& side = find_or_add_child(root, uid(4));
    // Five values against the three columns passed to `finalise`; node 3 below has just one.
    // Together they cover cutting and padding. Node 2 has none, so its totals come entirely from
    // its child.
    a.values = {1, 0, 0, 0, 9};
    c.values = {5};
    side.values = {0, 2};
    root.finalise(3);
    EXPECT_EQ(root.height, 3U);
    EXPECT_EQ(a.height, 2U);
    EXPECT_EQ(c.height, 0U);
    EXPECT_EQ(side.height, 0U);
    // Padded for c, cut for a (its fifth value is dropped).
    EXPECT_EQ(c.totals, (std::vector<std::int64_t>{5, 0, 0}));
    EXPECT_EQ(a.totals, (std::vector<std::int64_t>{6, 0, 0}));
    // First column: 1 from node 1 plus 5 from node 3. Second column: 2 from the side branch.
    EXPECT_EQ(root.totals, (std::vector<std::int64_t>{6, 2, 0}));
    // The sums go to `totals` only. The root's own values stay empty, so self load and inclusive
    // load remain apart.
    EXPECT_TRUE(root.values.empty());
}

TEST(CallStack, DeepChainsMergeFinaliseAndFreeWithoutRecursion) {
    // Deep enough that a recursive walk, with one stack frame per level, would be expected to
    // overrun a usual thread stack.
    constexpr std::uint64_t depth = 200000;
    auto build = [&](std::int64_t value) {
        auto root = std::make_unique<call_stack_node_t>();
        call_stack_node_t* node = root.get();
        for (std::uint64_t i = 0; i < depth; ++i) {
            node = &find_or_add_child(*node, uid(i + 1));
        }
        node->values = {value};
        return root;
    };
    auto a = build(1);
    auto b = build(2);
    // Both chains have the same uids, so every node is merged in place and none moves. `b`
    // therefore still owns its full chain, and the reset below exercises the destructor at full
    // depth.
    a->append(*b);
    b.reset();
    a->finalise(1);
    // The height counts edges, so 200000 nodes below the root give 200000. The only values sit at
    // the far end, 1 + 2, and have to travel up the whole chain to reach the root.
    EXPECT_EQ(a->height, depth);
    EXPECT_EQ(a->totals, (std::vector<std::int64_t>{3}));
}

// ---------------------------------------------------------------------------
// Per-instruction store

struct annotation_fixture_t {
    // Builds one image with three symbols over a shared list of four regions. Symbol 0 has a
    // 4-byte and a 2-byte region, symbol 1 a region too short for one instruction, and symbol 2 a
    // region of an invalid family.
    annotation_fixture_t() {
        images::function_region_t a64;
        a64.start = 0;
        a64.size = 16;
        a64.family = images::instruction_family_t::a64;
        a64.first_slot = 0;
        images::function_region_t t32;
        t32.start = 16;
        t32.size = 16;
        t32.family = images::instruction_family_t::t32;
        // The region before it holds 16 / 4 = 4 instructions in slots 0 to 3, so this one starts
        // at slot 4.
        t32.first_slot = 4;
        images::function_region_t short_a64;
        short_a64.start = 0;
        short_a64.size = 3;
        short_a64.family = images::instruction_family_t::a64;
        images::function_region_t bad;
        bad.start = 0;
        bad.size = 8;
        // A number outside the families that the slot size lookup accepts, used to provoke its
        // failure.
        bad.family = static_cast<images::instruction_family_t>(5);
        std::vector<images::function_record_t> symbols(3);
        symbols[0].uid = static_cast<images::symbol_uid_t>(40);
        symbols[0].size = 32;
        // `first_region` indexes the region list passed to the map below, so the order there
        // matters: symbol 0 uses entries 0 and 1, symbol 1 entry 2 and symbol 2 entry 3.
        symbols[0].first_region = 0;
        symbols[0].region_count = 2;
        // A base well away from zero, so a slot computed without the symbol's own base would show
        // up at once.
        symbols[0].first_slot = 100;
        symbols[1].uid = static_cast<images::symbol_uid_t>(41);
        symbols[1].size = 3;
        symbols[1].first_region = 2;
        symbols[1].region_count = 1;
        symbols[2].uid = static_cast<images::symbol_uid_t>(42);
        symbols[2].size = 8;
        symbols[2].first_region = 3;
        symbols[2].region_count = 1;
        map = std::make_unique<images::function_record_map_t>(
            static_cast<images::image_instance_uid_t>(3), images::image_description_t{"/m", "prog", ""},
            images::image_metadata_header_t{}, std::move(symbols),
            std::vector<images::function_region_t>{a64, t32, short_a64, bad}, images::inlined_subroutines_t{},
            images::source_files_t{}, 0, 0, 0, 0);
    }
    // The pointer leads into the map's symbol list, so it is usable only while the fixture lives.
    const images::function_record_t* symbol(std::size_t index) const { return &map->symbols()[index]; }

    std::unique_ptr<images::function_record_map_t> map;
    // Three columns, so valid column indexes run from 0 to 2.
    annotated_function_data_t store{3};
};

// Both offsets lie in symbol 0. Offset 10 falls in the first region, while 26 lies past its 16
// bytes and must select the second, whose unit size and slot base are different.
TEST(AnnotatedFunctionData, OffsetsBecomeInstructionSlotsByFamily) {
    annotation_fixture_t f;
    // Byte 10 of a 4-byte region that starts at 0: base + 2.
    const auto four = find_annotation_region(f.store, f.map.get(), f.symbol(0), 10);
    EXPECT_EQ(four.parent, &f.store);
    EXPECT_EQ(four.instruction_index, 100U + 0 + 2);
    EXPECT_EQ(four.symbol_uid, 40U);
    EXPECT_EQ(four.image_uid, 3U);
    // Byte 10 of a 2-byte region (starting at 16): region base 4 + 5.
    const auto two = find_annotation_region(f.store, f.map.get(), f.symbol(0), 26);
    EXPECT_EQ(two.instruction_index, 100U + 4 + 5);
}

// Each case has to yield a handle without a parent, and accumulating through such a handle must be
// a silent no-op, so callers need not test it first. Offset 32 equals the symbol's size and is
// thus the first byte outside it.
TEST(AnnotatedFunctionData, HandlesThatRecordNothing) {
    annotation_fixture_t f;
    struct case_t {
        const char* name;
        annotated_function_data_accumulator_t handle;
    };
    const case_t cases[] = {
        {"no image", find_annotation_region(f.store, nullptr, f.symbol(0), 0)},
        {"no symbol", find_annotation_region(f.store, f.map.get(), nullptr, 0)},
        {"offset at the end", find_annotation_region(f.store, f.map.get(), f.symbol(0), 32)},
        {"3-byte region of a 4-byte family", find_annotation_region(f.store, f.map.get(), f.symbol(1), 1)},
    };
    // Copied on purpose: accumulating takes the handle by non-const reference, and the table is
    // const.
    for (case_t c : cases) {
        EXPECT_EQ(c.handle.parent, nullptr) << c.name;
        accumulate_annotated_function_data(c.handle, 0, 5);
    }
    EXPECT_TRUE(f.store.images.empty());
}

// Offset 0 does lie inside the region of symbol 2, so the lookup succeeds and the failure comes
// from the family, not from a missing region.
TEST(AnnotatedFunctionData, AnUnknownFamilyFails) {
    annotation_fixture_t f;
    expect_assertion([&] { (void)find_annotation_region(f.store, f.map.get(), f.symbol(2), 0); }, "Invalid family");
}

// Offsets 0 and 4 are neighbouring 4-byte instructions, slots 100 and 101 of the same function.
TEST(AnnotatedFunctionData, ZeroCreatesNothingAndTwoInstructionsShareOneFunctionRow) {
    annotation_fixture_t f;
    auto first = find_annotation_region(f.store, f.map.get(), f.symbol(0), 0);
    accumulate_annotated_function_data(first, 1, 0);
    EXPECT_TRUE(f.store.images.empty());
    accumulate_annotated_function_data(first, 1, 2);
    // The second non-zero value goes through the spans that the previous call cached in `first`;
    // it must land in the same row and not start a new one.
    accumulate_annotated_function_data(first, 2, 1);
    auto second = find_annotation_region(f.store, f.map.get(), f.symbol(0), 4);
    accumulate_annotated_function_data(second, 1, 5);
    const annotated_image_data_t& image = f.store.images.at(3);
    ASSERT_EQ(image.instructions.size(), 2U);
    EXPECT_EQ(image.instructions.at(100), (std::vector<std::uint64_t>{0, 2, 1}));
    EXPECT_EQ(image.instructions.at(101), (std::vector<std::uint64_t>{0, 5, 0}));
    ASSERT_EQ(image.functions.size(), 1U);
    // The function row sums both instructions: 2 + 5 = 7 in column 1, and 1 in column 2 from the
    // first instruction alone.
    EXPECT_EQ(image.functions.at(40), (std::vector<std::uint64_t>{0, 7, 1}));
}

// Column 3 is one past the last of three. The check comes after row creation, so the instruction
// row is there even though nothing was added to it.
TEST(AnnotatedFunctionData, AColumnAtTheWidthFailsAfterTheRowsExist) {
    annotation_fixture_t f;
    auto handle = find_annotation_region(f.store, f.map.get(), f.symbol(0), 0);
    expect_assertion([&] { accumulate_annotated_function_data(handle, 3, 1); }, "index < parent->num_columns");
    EXPECT_EQ(f.store.images.at(3).instructions.size(), 1U);
}

// Covers the three levels at which data can meet: image 1 with rows on both sides, row 6 that is
// new within a known image, and image 2 that is new altogether.
TEST(AnnotatedFunctionData, AppendMergesRowsAndMovesNewImages) {
    annotated_function_data_t here(2);
    here.images[1].instructions[5] = {1, 1};
    here.images[1].functions[9] = {1, 1};
    annotated_function_data_t other(2);
    other.images[1].instructions[5] = {2, 3};
    other.images[1].instructions[6] = {4, 4};
    other.images[1].functions[9] = {2, 3};
    other.images[2].functions[8] = {7, 7};
    // Remembers where the row's storage lives before the merge. Finding the same address
    // afterwards proves that the row was moved and not copied.
    const std::uint64_t* moved = other.images[2].functions[8].data();
    here.append(other);
    EXPECT_EQ(here.images.at(1).instructions.at(5), (std::vector<std::uint64_t>{3, 4}));
    EXPECT_EQ(here.images.at(1).instructions.at(6), (std::vector<std::uint64_t>{4, 4}));
    EXPECT_EQ(here.images.at(1).functions.at(9), (std::vector<std::uint64_t>{3, 4}));
    EXPECT_EQ(here.images.at(2).functions.at(8).data(), moved);
    // Two columns against three: the stores must refuse to merge, since their rows would not line
    // up.
    annotated_function_data_t wide(3);
    expect_assertion([&] { here.append(wide); }, "num_columns == to_append.num_columns");
}

// ---------------------------------------------------------------------------
// Helpers

TEST(FindOrAddChild, TheSecondCallFindsTheFirstNode) {
    // The parent link is set when the child is made, and a repeated uid returns the same node
    // instead of a second one. The tree builders in the tests above depend on both.
    call_stack_node_t root;
    call_stack_node_t& child = find_or_add_child(root, uid(4));
    EXPECT_EQ(child.parent, &root);
    EXPECT_EQ(child.height, 0U);
    EXPECT_EQ(&find_or_add_child(root, uid(4)), &child);
    EXPECT_EQ(root.children.size(), 1U);
}

// One call is expected to update four places: the overall totals, the row, the node and the
// annotated region. The steps below reuse the same arrays, so the expected numbers build on one
// another.
TEST(AddColumnValue, AddsToTotalsRowNodeAndRegion) {
    annotation_fixture_t f;
    call_stack_node_t root;
    call_stack_node_t& node = find_or_add_child(root, uid(1));
    node.values = {0, 0, 0};
    root.values = {0, 0, 0};
    std::vector<std::int64_t> totals(3, 0);
    std::vector<std::int64_t> row(3, 0);
    auto region = find_annotation_region(f.store, f.map.get(), f.symbol(0), 0);

    // A column index of all ones is skipped quietly instead of running into the bounds checks used
    // further down: the totals stay at zero and no annotation row is created.
    add_column_value(node, totals, row, region, ~std::uint64_t{0}, 5);
    EXPECT_EQ(totals, (std::vector<std::int64_t>{0, 0, 0}));
    EXPECT_TRUE(f.store.images.empty());

    add_column_value(node, totals, row, region, 1, 5);
    EXPECT_EQ(totals, (std::vector<std::int64_t>{0, 5, 0}));
    EXPECT_EQ(row, (std::vector<std::int64_t>{0, 5, 0}));
    EXPECT_EQ(node.values, (std::vector<std::int64_t>{0, 5, 0}));
    EXPECT_EQ(f.store.images.at(3).instructions.at(100)[1], 5U);

    // A default handle has no parent, so nothing is annotated. The node passed here is the tree's
    // root, and its values stay zero although the totals and the row both gain 4.
    annotated_function_data_accumulator_t none;
    add_column_value(root, totals, row, none, 2, 4);
    EXPECT_EQ(totals, (std::vector<std::int64_t>{0, 5, 4}));
    EXPECT_EQ(row, (std::vector<std::int64_t>{0, 5, 4}));
    EXPECT_EQ(root.values, (std::vector<std::int64_t>{0, 0, 0}));

    // The two output arrays are checked separately. First the totals are too short for index 2;
    // then they have the full width, so that the check on the row is the one that fails.
    std::vector<std::int64_t> short_totals(1, 0);
    expect_assertion([&] { add_column_value(node, short_totals, row, none, 2, 1); },
                     "index < output_total_values.size()");
    std::vector<std::int64_t> short_row(1, 0);
    expect_assertion([&] { add_column_value(node, totals, short_row, none, 2, 1); },
                     "index < output_row_values.size()");
}

// Distinguishes two kinds of absence: the `unknown` uid is an expected input and gives a null
// pointer, whereas a real uid without an entry means inconsistent data and fails an assertion that
// names the uid.
TEST(LookupReportSymbol, UnknownAndMissingUids) {
    profile_symbols_t symbols;
    add_profile_symbol(symbols, 0, uid(5), global_symbol_uid_t::unknown, "prog", "f", "", false);
    EXPECT_EQ(lookup_report_symbol(symbols, global_symbol_uid_t::unknown), nullptr);
    ASSERT_NE(lookup_report_symbol(symbols, uid(5)), nullptr);
    EXPECT_EQ(lookup_report_symbol(symbols, uid(5))->symbol_name(), "f");
    expect_assertion([&] { (void)lookup_report_symbol(symbols, uid(42)); },
                     "Missing symbol definition in report metadata for uid 42");
}

// Makes a symbol with just an image and a name, all that these classification tests set. The
// default name "f" is not one that ends the search.
profile_symbol_t image_symbol(std::string image, std::string name = "f") {
    profile_symbol_t symbol;
    keep_profile_symbol_names(symbol, std::move(image), std::move(name), {});
    return symbol;
}

// The state starts with distinct indexes, so that each outcome can be told apart: an index that is
// replaced, one that is kept and one that is cleared.
TEST(ClassifyRootFrame, ImagesOnTheMainThread) {
    struct case_t {
        std::string image;
        bool executable;
        bool libc;
    };
    // The C library is recognised as `libc.so` or `libc-` with an `.so` in the name; "libc-2.31"
    // lacks it and "libcrypto.so" merely shares the prefix.
    const case_t cases[] = {
        {"prog", true, false},         {"libc.so.6", false, true},   {"libc-2.31.so", false, true},
        {"libc-2.31", false, false},   {"libcrypto.so", false, false}, {"libpthread.so.0", false, false},
    };
    for (const case_t& c : cases) {
        root_search_state_t state;
        state.executable_index = 1;
        state.earlier_executable_index = 0;
        state.libc_index = 2;
        EXPECT_FALSE(classify_root_frame(state, "prog", 7, image_symbol(c.image), true, false)) << c.image;
        if (c.executable) {
            // The executable's former index, 1, moves to the earlier slot before 7 is stored,
            // which keeps the last two sightings.
            EXPECT_EQ(state.earlier_executable_index, 1U) << c.image;
            EXPECT_EQ(state.executable_index, 7U) << c.image;
            EXPECT_EQ(state.libc_index, 2U) << c.image;
        } else if (c.libc) {
            EXPECT_EQ(state.executable_index, 1U) << c.image;
            EXPECT_EQ(state.libc_index, 7U) << c.image;
        } else {
            // A foreign image breaks the run of executable and C library frames, so what was
            // gathered so far no longer counts.
            EXPECT_FALSE(state.earlier_executable_index) << c.image;
            EXPECT_FALSE(state.executable_index) << c.image;
            EXPECT_FALSE(state.libc_index) << c.image;
        }
        EXPECT_FALSE(state.root_symbol_found);
    }
}

// Away from the main thread just the threads library index is followed. It starts at 3, so a
// result of 3 means kept, 7 means set to this frame, and 6 means set to the frame before it
// because the last argument is true.
TEST(ClassifyRootFrame, ImagesOnOtherThreads) {
    struct case_t {
        std::string image;
        bool second_entry;
        std::optional<std::uint64_t> pthread_index;
    };
    const case_t cases[] = {
        {"libpthread.so.0", false, 7},   {"libpthread-2.31.so", true, 6}, {"libpthread-2.31", false, std::nullopt},
        {"libc.so.6", false, 3},         {"libc-2.31.so", false, 3},      {"libc-2.31", false, std::nullopt},
        {"prog", false, std::nullopt},
    };
    for (const case_t& c : cases) {
        root_search_state_t state;
        state.pthread_index = 3;
        EXPECT_FALSE(classify_root_frame(state, "prog", 7, image_symbol(c.image), false, c.second_entry)) << c.image;
        EXPECT_EQ(state.pthread_index, c.pthread_index) << c.image;
    }
}

// Which name ends the search depends on the thread: "main" does not count off the main thread,
// while "start_thread" does.
TEST(ClassifyRootFrame, RootSymbolsAndNamelessImages) {
    root_search_state_t state;
    EXPECT_FALSE(classify_root_frame(state, "prog", 0, image_symbol("prog", "main"), false, false));
    EXPECT_FALSE(state.root_symbol_found);
    EXPECT_TRUE(classify_root_frame(state, "prog", 1, image_symbol("prog", "start_thread"), false, false));
    EXPECT_TRUE(state.root_symbol_found);

    root_search_state_t main_state;
    main_state.executable_index = 4;
    // A symbol without an image name says nothing about where the frame belongs, so the state is
    // left as it was and not cleared.
    EXPECT_FALSE(classify_root_frame(main_state, "prog", 5, image_symbol("", "x"), true, false));
    EXPECT_EQ(main_state.executable_index, 4U);
    // The name alone is decisive: "main" ends the search even in an image other than the
    // executable, and the recorded index stays 4.
    EXPECT_TRUE(classify_root_frame(main_state, "prog", 6, image_symbol("other", "main"), true, false));
    EXPECT_EQ(main_state.executable_index, 4U);
}

// Walks one state through three frames. The executable at 2 pushes the earlier sighting at 0
// aside, and the C library at 1 lies between them.
TEST(ClassifyRootFrame, ExecutableLibcExecutableOnTheMainThread) {
    root_search_state_t state;
    EXPECT_FALSE(classify_root_frame(state, "prog", 0, image_symbol("prog"), true, false));
    EXPECT_FALSE(classify_root_frame(state, "prog", 1, image_symbol("libc.so.6"), true, false));
    EXPECT_FALSE(classify_root_frame(state, "prog", 2, image_symbol("prog"), true, false));
    EXPECT_EQ(state.executable_index, 2U);
    EXPECT_EQ(state.earlier_executable_index, 0U);
    EXPECT_EQ(state.libc_index, 1U);
}

// ---------------------------------------------------------------------------
// Path filtering

class FilterBacktrace : public ::testing::Test {
protected:
    /// A symbol with a function record when `record`.
    void add(std::uint64_t id, std::string image, std::string name, bool record = true, bool kernel = false,
             std::uint64_t parent = 0) {
        profile_symbol_t& symbol = add_profile_symbol(symbols, 0, uid(id), uid(parent), std::move(image),
                                                      std::move(name), "", kernel);
        // Every such symbol shares one record, so these tests depend on whether a record is
        // present and not on its contents.
        if (record) {
            symbol.symbol_record = &function_record;
        }
    }

    // Starts from a fresh result each time, but takes `options` from the fixture, so options
    // changed within a test carry over to its later runs.
    backtrace_filter_result_t run(std::vector<backtrace_frame_t> frames, bool main_thread = true) {
        backtrace_filter_result_t result;
        filter_backtrace(symbols, frames, options, main_thread, "prog", result);
        return result;
    }

    static std::vector<std::uint64_t> uids(const backtrace_filter_result_t& result) {
        std::vector<std::uint64_t> out;
        for (const backtrace_frame_t& frame : result.modified_backtrace) {
            out.push_back(static_cast<std::uint64_t>(frame.symbol_uid));
        }
        return out;
    }

    // Id 0 is used in the tests for a frame without a known symbol; other ids must have been added
    // first, or the lookup fails.
    static backtrace_frame_t frame(std::uint64_t id, std::uint64_t pos = 0, bool kernel = false) {
        return backtrace_frame_t{uid(id), pos, kernel};
    }

    // Symbols keep a pointer to this record. Declared before them, it is destroyed after them.
    images::function_record_t function_record;
    profile_symbols_t symbols;
    sample_load_options_t options;
};

// Frames run from the innermost outwards. "main" at index 1 is itself kept and everything beyond
// it is cut, including a later frame of the executable. The leaf carries the position of the first
// frame, 8.
TEST_F(FilterBacktrace, TheMainThreadStopsAtMain) {
    add(1, "prog", "f");
    add(2, "prog", "main");
    add(3, "libc.so.6", "g");
    add(4, "prog", "h");
    const auto result = run({frame(1, 8), frame(2), frame(3), frame(4)});
    EXPECT_EQ(uids(result), (std::vector<std::uint64_t>{1, 2}));
    ASSERT_TRUE(result.leaf_properties);
    EXPECT_EQ(result.leaf_properties->symbol_uid, uid(1));
    EXPECT_EQ(result.leaf_properties->pos, 8U);
}

// No name ends the search, so the images decide. After four frames the executable was last seen at
// 3 and before that at 1, with the C library at 2; the path is kept up to index 1.
TEST_F(FilterBacktrace, WithoutMainTheCutFollowsTheExecutableAndLibcFrames) {
    add(1, "prog", "f");
    add(2, "prog", "start");
    add(3, "libc.so.6", "g");
    add(4, "prog", "h");
    const auto result = run({frame(1), frame(2), frame(3), frame(4)});
    EXPECT_EQ(uids(result), (std::vector<std::uint64_t>{1, 2}));
}

// With the threads library at index 1 the path keeps just the frame before it. The C library frame
// further out does not reset that index.
TEST_F(FilterBacktrace, OtherThreadsCutBeforeTheThreadsLibrary) {
    add(1, "prog", "work");
    add(2, "libpthread.so.0", "x");
    add(3, "libc.so.6", "y");
    EXPECT_EQ(uids(run({frame(1), frame(2), frame(3)}, false)), (std::vector<std::uint64_t>{1}));
    // The threads library frame sampled itself: nothing is cut.
    EXPECT_EQ(uids(run({frame(2), frame(3)}, false)), (std::vector<std::uint64_t>{2, 3}));
}

// The kernel frame is passed over as leaf but stays in the path, which is why the leaf's index is
// 1. Symbol 2 has neither a name nor a record and is still chosen over the named function that
// called it.
TEST_F(FilterBacktrace, AnUnsymbolisedUserFrameBeforeAFunctionBecomesTheLeafOnceKernelFramesAreDropped) {
    add(1, "[kernel]", "k1", false, true);
    add(2, "prog", "", false);
    add(3, "prog", "u1");
    options.filter_kernel_addresses = true;
    const auto result = run({frame(1, 0, true), frame(2), frame(3)});
    ASSERT_TRUE(result.leaf_properties);
    EXPECT_EQ(result.leaf_properties->symbol_uid, uid(2));
    EXPECT_EQ(result.leaf_properties->modified_index, 1U);
}

TEST_F(FilterBacktrace, WithKernelFramesKeptTheFirstFrameNotPassedOverIsTheLeafInBothPathModes) {
    // perf charges a sample taken in the kernel to the kernel function,
    // whatever user code lies above it.
    add(1, "[kernel]", "do_syscall_64", false, true);
    add(2, "libc.so.6", "", false);
    add(3, "libc.so.6", "read");
    add(4, "prog", "main");
    add(5, "prog", "", false);
    struct case_t {
        const char* name;
        std::vector<backtrace_frame_t> frames;
        std::uint64_t leaf;
        std::uint64_t leaf_index;
        std::uint64_t pos;
    };
    // After the name and the frames come the expected leaf uid, its index in the path and its
    // position. In the third case the frame with id 0 is passed over, so the leaf moves to index 1
    // and takes position 5 from that frame.
    const case_t cases[] = {
        {"kernel function over a named user function", {frame(1, 3, true), frame(3), frame(4)}, 1, 0, 3},
        {"kernel function over unnamed user code", {frame(1, 3, true), frame(2), frame(3), frame(4)}, 1, 0, 3},
        {"unknown kernel address passed over", {frame(0, 9, true), frame(3, 5), frame(4)}, 3, 1, 5},
        {"unnamed user code", {frame(5, 3), frame(4)}, 5, 0, 3},
        {"named user function", {frame(3, 3), frame(4)}, 3, 0, 3},
    };
    for (const bool filter_callpaths : {true, false}) {
        for (const case_t& c : cases) {
            SCOPED_TRACE(::testing::Message() << c.name << ", filter " << filter_callpaths);
            options.filter_callpaths = filter_callpaths;
            options.filter_kernel_addresses = false;
            const auto result = run(c.frames);
            ASSERT_TRUE(result.leaf_properties);
            EXPECT_EQ(result.leaf_properties->symbol_uid, uid(c.leaf));
            EXPECT_EQ(result.leaf_properties->modified_index, c.leaf_index);
            EXPECT_EQ(result.leaf_properties->pos, c.pos);
            // Each case ends with "main" as its outermost frame, so path filtering has nothing to
            // cut and both modes keep the full length.
            EXPECT_EQ(result.modified_backtrace.size(), c.frames.size());
        }
    }
}

TEST_F(FilterBacktrace, UnnamedCodeStaysTheLeafWithAndWithoutPathFiltering) {
    // Code of a stripped library that no symbol covers, called from the
    // program; perf counts the sample on that code, not on its caller.
    add(1, "[kernel]", "k1", false, true);
    add(2, "libburn.so", "", false);
    add(3, "prog", "caller");
    add(4, "prog", "main");
    add(5, "libc.so.6", "__libc_start_call_main");
    struct case_t {
        bool filter_callpaths;
        bool filter_kernel_addresses;
        std::vector<backtrace_frame_t> frames;
        std::uint64_t leaf;
        std::uint64_t leaf_index;
        std::uint64_t pos;
        std::vector<std::uint64_t> path;
    };
    // Each row gives the two options, the frames, then the expected leaf, its index, its position
    // and the path. Path filtering decides only whether frame 5, beyond "main", is kept; the leaf
    // is the same either way.
    const case_t cases[] = {
        {true, false, {frame(2, 7), frame(3), frame(4), frame(5)}, 2, 0, 7, {2, 3, 4}},
        {false, false, {frame(2, 7), frame(3), frame(4), frame(5)}, 2, 0, 7, {2, 3, 4, 5}},
        {true, true, {frame(2, 7), frame(3), frame(4), frame(5)}, 2, 0, 7, {2, 3, 4}},
        // With kernel frames dropped, a kernel frame on top gives way to the
        // user code it interrupted; kept, it is the leaf.
        {true, true, {frame(1, 0, true), frame(2, 7), frame(3), frame(4), frame(5)}, 2, 1, 7, {1, 2, 3, 4}},
        {false, true, {frame(1, 0, true), frame(2, 7), frame(3), frame(4), frame(5)}, 2, 1, 7, {1, 2, 3, 4, 5}},
        {true, false, {frame(1, 0, true), frame(2, 7), frame(3), frame(4), frame(5)}, 1, 0, 0, {1, 2, 3, 4}},
        {false, false, {frame(1, 0, true), frame(2, 7), frame(3), frame(4), frame(5)}, 1, 0, 0, {1, 2, 3, 4, 5}},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(::testing::Message() << "filter " << c.filter_callpaths << ", kernel filter "
                                          << c.filter_kernel_addresses << ", " << c.frames.size() << " frames");
        options.filter_callpaths = c.filter_callpaths;
        options.filter_kernel_addresses = c.filter_kernel_addresses;
        const auto result = run(c.frames);
        // The path still includes kernel frame 1 when kernel addresses are filtered, since that
        // option affects the choice of leaf and not the path.
        EXPECT_EQ(uids(result), c.path);
        ASSERT_TRUE(result.leaf_properties);
        EXPECT_EQ(result.leaf_properties->symbol_uid, uid(c.leaf));
        EXPECT_EQ(result.leaf_properties->modified_index, c.leaf_index);
        EXPECT_EQ(result.leaf_properties->pos, c.pos);
    }
}

TEST_F(FilterBacktrace, KernelFramesAndKernelAddresses) {
    add(1, "[kernel]", "k1", false, true);
    add(2, "[kernel]", "k2", false, true);
    auto result = run({frame(1, 0, true), frame(2, 0, true)});
    ASSERT_TRUE(result.leaf_properties);
    EXPECT_EQ(result.leaf_properties->symbol_uid, uid(1));
    // Now neither frame may be the leaf by the usual rule, and the choice falls back to the
    // outermost frame instead of leaving the sample without one.
    options.filter_kernel_addresses = true;
    result = run({frame(1, 0, true), frame(2, 0, true)});
    ASSERT_TRUE(result.leaf_properties);
    EXPECT_EQ(result.leaf_properties->symbol_uid, uid(2));
    EXPECT_EQ(result.leaf_properties->modified_index, 1U);
    // Without path filtering no frame qualifies either: the outermost one.
    options.filter_callpaths = false;
    result = run({frame(1, 0, true), frame(2, 0, true)});
    ASSERT_TRUE(result.leaf_properties);
    EXPECT_EQ(result.leaf_properties->symbol_uid, uid(2));
    EXPECT_EQ(uids(result), (std::vector<std::uint64_t>{1, 2}));
}

// Unknown frames at the outer end carry no information for the tree. If nothing else is left, the
// path is empty and there is no leaf, so callers have to test `leaf_properties` before using it.
TEST_F(FilterBacktrace, FramesOfUnknownSymbolsAreStrippedFromTheEnd) {
    add(1, "prog", "f");
    EXPECT_EQ(uids(run({frame(1), frame(0), frame(0)})), (std::vector<std::uint64_t>{1}));
    const auto none = run({frame(0), frame(0)});
    EXPECT_TRUE(none.modified_backtrace.empty());
    EXPECT_FALSE(none.leaf_properties);
}

// Symbol 11 is inlined code whose parent is 10. Without inlines the frame is shown as 10, and
// `original_uid` still remembers 11.
TEST_F(FilterBacktrace, InlinedFramesExpandOnlyWithInlines) {
    add(10, "prog", "outer");
    add(11, "prog", "outer", true, false, 10);
    add(2, "prog", "main");
    auto result = run({frame(11, 12), frame(2)});
    EXPECT_EQ(uids(result), (std::vector<std::uint64_t>{10, 2}));
    ASSERT_TRUE(result.leaf_properties);
    EXPECT_EQ(result.leaf_properties->symbol_uid, uid(10));
    EXPECT_EQ(result.leaf_properties->disasm_symbol_uid, uid(10));
    EXPECT_EQ(result.leaf_properties->original_uid, uid(11));

    // With inlines the one frame becomes two, the inlined symbol first and the function around it
    // next. `modified_to_original` maps both back to input frame 0 and "main" to frame 1.
    // Disassembly still refers to 10, as the instructions lie in that function.
    options.use_inlines = true;
    result = run({frame(11, 12), frame(2)});
    EXPECT_EQ(uids(result), (std::vector<std::uint64_t>{11, 10, 2}));
    EXPECT_EQ(result.modified_to_original, (std::vector<std::uint64_t>{0, 0, 1}));
    ASSERT_TRUE(result.leaf_properties);
    EXPECT_EQ(result.leaf_properties->symbol_uid, uid(11));
    EXPECT_EQ(result.leaf_properties->disasm_symbol_uid, uid(10));
    EXPECT_EQ(result.leaf_properties->pos, 12U);
}

// No symbol was added, so the failed lookup must surface as an assertion and not as a frame that
// quietly disappears.
TEST_F(FilterBacktrace, AnUnknownFrameUidFails) {
    expect_assertion([&] { (void)run({frame(42)}); }, "Missing symbol definition in report metadata for uid 42");
}

// The original uid tells inlined callees within one function apart, so it matters only when
// inlines are shown. Changing it from 6 to 7 under the same symbol 5 is a new leaf with inlines
// and the same leaf without.
TEST(LeafChanged, SameSymbolWithAndWithoutInlines) {
    leaf_properties_t previous;
    leaf_properties_t leaf;
    leaf.symbol_uid = uid(5);
    leaf.original_uid = uid(6);
    // A default `previous` has to differ from a real leaf, so that the first sample is treated as
    // a change.
    EXPECT_TRUE(is_leaf_changed(previous, leaf, false));
    previous = leaf;
    EXPECT_FALSE(is_leaf_changed(previous, leaf, false));
    EXPECT_FALSE(is_leaf_changed(previous, leaf, true));
    leaf.original_uid = uid(7);
    EXPECT_FALSE(is_leaf_changed(previous, leaf, false));
    EXPECT_TRUE(is_leaf_changed(previous, leaf, true));
}

}  // namespace
}  // namespace corlith::analysis::report
