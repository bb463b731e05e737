/*
 * Checks the symbol order and the name lookup behind it. The first test compares hand-picked pairs
 * over a table of records, each pair isolating one rule of the order. The second builds the same
 * symbols both as report metadata and as records, then requires equal lookups and equal sorted
 * lists from the two. Both tests also cover the unknown uid, which gives an empty result, and a
 * uid in no table, which must throw.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "analysis/report/profile_report.h"
#include "analysis/report/sorted_functions_table.h"
#include "core/assertion.h"
#include "modules/analysis/src/report/report_test_support.h"

namespace corlith::analysis::report {
namespace {

using profile::global_symbol_uid_t;

global_symbol_uid_t uid(std::uint64_t v) {
    return static_cast<global_symbol_uid_t>(v);
}

// Each record lists the order key first and the image name, name and inlined-into name last. The
// lookup does not read the second field.
TEST(global_symbol_order, rules) {
    profile::global_symbol_table_t table;
    table[uid(1)] = {5, global_symbol_uid_t::unknown, "img", "abc", ""};
    table[uid(2)] = {5, global_symbol_uid_t::unknown, "img", "abcd", ""};
    table[uid(3)] = {5, global_symbol_uid_t::unknown, "img", "abd", ""};
    // Uids 4, 5 and 6 share all their names, so only the order key (1 against 9) separates 4 from
    // 5, and only the uid separates 5 from 6.
    table[uid(4)] = {1, global_symbol_uid_t::unknown, "img", "same", ""};
    table[uid(5)] = {9, global_symbol_uid_t::unknown, "img", "same", ""};
    table[uid(6)] = {9, global_symbol_uid_t::unknown, "img", "same", ""};
    table[uid(7)] = {0, global_symbol_uid_t::unknown, "", "zzz", ""};
    // Its order key 0 is below uid 1's 5, yet it must sort after uid 1: the inlined-into name is
    // compared before the order key.
    table[uid(8)] = {0, uid(1), "img", "abc", "outer"};
    // The byte 0xE9 is 233 unsigned but -23 as a signed char; a signed comparison would put it
    // before "abd", whose first byte is 97.
    table[uid(9)] = {0, global_symbol_uid_t::unknown, "img", "\xE9", ""};
    const uid_to_symbol_names_wrapper_t names(table);

    EXPECT_TRUE(global_symbol_less(names, global_symbol_uid_t::unknown, uid(1)));
    EXPECT_FALSE(global_symbol_less(names, uid(1), global_symbol_uid_t::unknown));
    EXPECT_FALSE(global_symbol_less(names, uid(1), uid(1)));
    EXPECT_TRUE(global_symbol_less(names, uid(1), uid(2)));  // abc < abcd
    EXPECT_TRUE(global_symbol_less(names, uid(2), uid(3)));  // abcd < abd
    EXPECT_FALSE(global_symbol_less(names, uid(3), uid(2)));
    EXPECT_TRUE(global_symbol_less(names, uid(4), uid(5)));  // order key
    EXPECT_TRUE(global_symbol_less(names, uid(5), uid(6)));  // then uid
    EXPECT_FALSE(global_symbol_less(names, uid(6), uid(5)));
    EXPECT_TRUE(global_symbol_less(names, uid(7), uid(1)));  // empty image name first
    EXPECT_TRUE(global_symbol_less(names, uid(1), uid(8)));  // inlined-into name decides
    EXPECT_TRUE(global_symbol_less(names, uid(3), uid(9)));  // bytes compare unsigned

    const symbol_info_t info = names(uid(8));
    // The result carries the uid asked for, not uid 1 from the record's second field.
    EXPECT_EQ(info.uid, uid(8));
    EXPECT_EQ(info.inlined_into_symbol_name, "outer");
    const symbol_info_t unknown = names(global_symbol_uid_t::unknown);
    EXPECT_EQ(unknown.order_key, 0U);
    EXPECT_TRUE(unknown.name.empty());
    // The message must quote the failed condition, so a different assertion would not satisfy the
    // test.
    try {
        (void)names(uid(42));
        FAIL() << "accepted";
    } catch (const assertion_failure_t& e) {
        EXPECT_THAT(e.what(), ::testing::HasSubstr("uid == profile::global_symbol_uid_t::unknown"));
    }
}


// The names read in place from a report's symbol table are the ones a table
// of copied records held: the inlined subroutine's name with the function's
// as the inlined-into name for inlined code, else the function's name; the
// same order follows from either.
TEST(global_symbol_order, NamesReadInPlaceAreTheCopiedRecords) {
    struct case_t {
        std::uint64_t id;
        std::uint64_t parent;
        const char* image;
        const char* symbol;
        const char* inlined;
        bool inlined_code;
        std::uint64_t order_key;
    };
    const std::vector<case_t> cases{
        {1, 0, "img", "abc", "", false, 5},
        {2, 0, "img", "abcd", "", false, 5},
        {3, 1, "img", "abc", "inner", true, 0},
        // An inlined name equal to a function's: the inlined-into name
        // still orders it after the function.
        {4, 1, "img", "abc", "abc", true, 0},
        {5, 0, "", "zzz", "", false, 0},
        {6, 0, "img", "", "", false, 0},
        {7, 0, "img", "same", "", false, 9},
        {8, 0, "img", "same", "", false, 9},
        // Text given as the inlined name of code that is not inlined is not
        // its name.
        {9, 0, "img", "outer", "stale", false, 3},
        {10, 0, "other", "\xE9", "", false, 0},
    };
    report_profile_metadata_t metadata;
    profile::global_symbol_table_t records;
    // Fills both tables from the same case. A parent of 0 stands for no parent, and the non-null
    // inline record is passed only for inlined code, so case 9 has inlined text but no record.
    for (const case_t& c : cases) {
        (void)add_report_symbol(metadata, uid(c.id), c.parent == 0 ? global_symbol_uid_t::unknown : uid(c.parent),
                                c.image, c.symbol, c.inlined,
                                c.inlined_code ? &testing::test_inline_record() : nullptr, c.order_key);
        // For inlined code the subroutine's name becomes the record's name and the function's
        // moves to the inlined-into field. Case 3 thus becomes "inner" inlined into "abc".
        records[uid(c.id)] = {c.order_key, c.inlined_code ? uid(c.parent) : uid(c.id), c.image,
                              c.inlined_code ? c.inlined : c.symbol, c.inlined_code ? c.symbol : ""};
    }
    const uid_to_symbol_names_wrapper_t in_place(metadata.symbols);
    const uid_to_symbol_names_wrapper_t copied(records);
    std::vector<global_symbol_uid_t> uids{global_symbol_uid_t::unknown};
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.id);
        const symbol_info_t a = in_place(uid(c.id));
        const symbol_info_t b = copied(uid(c.id));
        EXPECT_EQ(a.uid, uid(c.id));
        EXPECT_EQ(a.uid, b.uid);
        EXPECT_EQ(a.order_key, b.order_key);
        EXPECT_EQ(a.image_name, b.image_name);
        EXPECT_EQ(a.name, b.name);
        EXPECT_EQ(a.inlined_into_symbol_name, b.inlined_into_symbol_name);
        uids.push_back(uid(c.id));
    }
    // No case adds the unknown uid, so this takes the path for a missing entry.
    const symbol_info_t unknown = in_place(global_symbol_uid_t::unknown);
    EXPECT_EQ(unknown.uid, global_symbol_uid_t::unknown);
    EXPECT_TRUE(unknown.name.empty());
    EXPECT_THROW((void)in_place(uid(42)), assertion_failure_t);

    std::vector<global_symbol_uid_t> by_in_place = uids;
    std::vector<global_symbol_uid_t> by_copied = uids;
    // The two sorts start from opposite orders, so equal results also show that the starting order
    // has no influence.
    std::reverse(by_in_place.begin(), by_in_place.end());
    std::sort(by_in_place.begin(), by_in_place.end(),
              [&](auto x, auto y) { return global_symbol_less(in_place, x, y); });
    std::sort(by_copied.begin(), by_copied.end(), [&](auto x, auto y) { return global_symbol_less(copied, x, y); });
    EXPECT_EQ(by_in_place, by_copied);
    // Uid 5 leads the known symbols with its empty image name and uid 10 ends the list because
    // "other" follows "img". Within "img" the names run "", "abc", "abc" inlined into "abc",
    // "abcd", "inner", "outer", "same", "same". The last two, uids 7 and 8, share order key 9 and
    // fall back to the uid.
    const std::vector<global_symbol_uid_t> expected{global_symbol_uid_t::unknown, uid(5), uid(6), uid(1), uid(4),
                                                    uid(2), uid(3), uid(9), uid(7), uid(8), uid(10)};
    EXPECT_EQ(by_in_place, expected);
}

}  // namespace
}  // namespace corlith::analysis::report
