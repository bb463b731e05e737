/*
 * Checks how the source line instruction model builds its line entries and looks up symbols, down
 * to the exact condition text and source file of the assertions it raises. A small helper turns a
 * failed assertion into a string, so a refused call can be compared like any other value.
 */
#include "analysis/images/source_line_instruction_model.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/assertion.h"

namespace corlith::analysis::images {
namespace {

// A failed assertion comes back as "condition @ file", and a call that returns normally gives "<no
// assertion>", so a check that stops firing shows up as a text mismatch. Other exception types
// pass through and fail the test.
template <typename F>
std::string assertion_text(F&& f) {
    try {
        f();
    } catch (const assertion_failure_t& e) {
        return std::string(e.what()) + " @ " + std::string(e.location().file_name());
    }
    return "<no assertion>";
}

// Both get_symbol and find_symbol are expected to fail with this same text, so a change to the
// condition in either one breaks the comparisons below.
const std::string lookup_failure =
    "(it != global_symbol_map.end()) && (uid != source_line_unique_symbol_uid_t::unknown) @ "
    "modules/analysis/src/images/source_line_instruction_model.cpp";

TEST(source_line_instruction_model, line_entries) {
    std::vector<source_line_instruction_t> records(2);
    records[1].instruction_index = 9;
    const source_line_entry_t entry = make_source_line_entry(std::move(records), 1);
    EXPECT_TRUE(records.empty());
    EXPECT_EQ(entry.line_no, 1U);
    ASSERT_EQ(entry.instructions.size(), 2U);
    EXPECT_EQ(entry.instructions[1].instruction_index, 9U);

    std::vector<source_line_instruction_t> more(3);
    // Line number 0 is refused, yet the caller's vector is still emptied: the records are consumed
    // even when the call fails.
    EXPECT_EQ(assertion_text([&] { (void)make_source_line_entry(std::move(more), 0); }),
              "line_no > 0 @ modules/analysis/src/images/source_line_instruction_model.cpp");
    EXPECT_TRUE(more.empty());
}

TEST(source_line_instruction_model, symbol_lookups) {
    source_line_instruction_model_t model;
    model.global_symbol_map[source_line_unique_symbol_uid_t{1}] =
        source_line_symbol_t{{42, source_line_symbol_kind_t::function}, {1, 2}};
    model.global_symbol_map[source_line_unique_symbol_uid_t{2}] =
        source_line_symbol_t{{42, source_line_symbol_kind_t::inlined_subroutine}, {3}};

    EXPECT_EQ(model.get_symbol(source_line_unique_symbol_uid_t{2}).key.kind,
              source_line_symbol_kind_t::inlined_subroutine);
    const source_line_symbol_t* found = model.find_symbol(source_line_unique_symbol_uid_t{1});
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->instruction_indices, (std::vector<std::uint64_t>{1, 2}));
    // Both keys hold 42, so the kind alone has to tell them apart.
    EXPECT_FALSE(model.get_symbol(source_line_unique_symbol_uid_t{1}).key ==
                 model.get_symbol(source_line_unique_symbol_uid_t{2}).key);

    // The two lookups differ for the unknown uid: find_symbol answers with null while get_symbol
    // asserts. A uid that is merely absent, such as 3, asserts in both.
    EXPECT_EQ(model.find_symbol(source_line_unique_symbol_uid_t::unknown), nullptr);
    EXPECT_EQ(assertion_text([&] { (void)model.get_symbol(source_line_unique_symbol_uid_t::unknown); }),
              lookup_failure);
    EXPECT_EQ(assertion_text([&] { (void)model.get_symbol(source_line_unique_symbol_uid_t{3}); }), lookup_failure);
    EXPECT_EQ(assertion_text([&] { (void)model.find_symbol(source_line_unique_symbol_uid_t{3}); }), lookup_failure);

    // Even a map that holds uid 0 does not answer for it.
    model.global_symbol_map[source_line_unique_symbol_uid_t::unknown] = source_line_symbol_t{};
    EXPECT_EQ(assertion_text([&] { (void)model.get_symbol(source_line_unique_symbol_uid_t::unknown); }),
              lookup_failure);
    EXPECT_EQ(model.find_symbol(source_line_unique_symbol_uid_t::unknown), nullptr);
}

}  // namespace
}  // namespace corlith::analysis::images
