#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "analysis/report/sorted_functions_table.h"
#include "core/assertion.h"

namespace corlith::analysis::report {
namespace {

using profile::global_symbol_uid_t;

global_symbol_uid_t uid(std::uint64_t v) {
    return static_cast<global_symbol_uid_t>(v);
}

TEST(global_symbol_order, rules) {
    profile::global_symbol_table_t table;
    table[uid(1)] = {5, global_symbol_uid_t::unknown, "img", "abc", ""};
    table[uid(2)] = {5, global_symbol_uid_t::unknown, "img", "abcd", ""};
    table[uid(3)] = {5, global_symbol_uid_t::unknown, "img", "abd", ""};
    table[uid(4)] = {1, global_symbol_uid_t::unknown, "img", "same", ""};
    table[uid(5)] = {9, global_symbol_uid_t::unknown, "img", "same", ""};
    table[uid(6)] = {9, global_symbol_uid_t::unknown, "img", "same", ""};
    table[uid(7)] = {0, global_symbol_uid_t::unknown, "", "zzz", ""};
    table[uid(8)] = {0, uid(1), "img", "abc", "outer"};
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
    EXPECT_EQ(info.uid, uid(8));
    EXPECT_EQ(info.inlined_into_symbol_name, "outer");
    const symbol_info_t unknown = names(global_symbol_uid_t::unknown);
    EXPECT_EQ(unknown.order_key, 0U);
    EXPECT_TRUE(unknown.name.empty());
    try {
        (void)names(uid(42));
        FAIL() << "accepted";
    } catch (const assertion_failure_t& e) {
        EXPECT_THAT(e.what(), ::testing::HasSubstr("uid == profile::global_symbol_uid_t::unknown"));
    }
}

}  // namespace
}  // namespace corlith::analysis::report
