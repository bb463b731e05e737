/*
 * Checks how path text is cleaned, classified and stored, using a fresh pool in each test so that
 * ids and pool sizes are predictable. A table of inputs covers the built-in entries, the refused
 * texts and the shortened Android paths, with one shared test body judging them all. Two further
 * tests look at what the table cannot show: that equal texts share one entry, and that a build id
 * reaches the stored entry.
 */
#include "jubrelformat/pass_two/executable_path_interning/executable_path_interning.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace corlith::jubrelformat::pass_two {
namespace {

using analysis::executable_path_id_t;
using analysis::db::write::executable_path_pool_t;

struct interning_case_t {
    // Becomes part of the generated test name, so it must be unique in the table and hold nothing
    // but letters, digits and underscores.
    const char* name;
    std::string input;
    bool allow_empty;
    /// Null: the result must be null.
    std::optional<std::string> expected_text;
    /// Set for built-in results.
    std::optional<executable_path_id_t> expected_builtin;
};

class InterningCases : public ::testing::TestWithParam<interning_case_t> {};

TEST_P(InterningCases, GivesTheExpectedEntry) {
    const interning_case_t& c = GetParam();
    executable_path_pool_t pool;
    std::string path = c.input;
    // No build id is passed here, which exercises the fallback to a default one for the pooled
    // results.
    const analysis::executable_path_t* result = intern_executable_path(pool, path, nullptr, c.allow_empty);
    EXPECT_TRUE(path.empty()) << "the caller's string is consumed";
    if (!c.expected_text) {
        EXPECT_EQ(result, nullptr);
        // A refused path must leave no trace in the pool.
        EXPECT_EQ(pool.size(), 0u);
        return;
    }
    ASSERT_NE(result, nullptr);
    EXPECT_EQ(result->path, *c.expected_text);
    if (c.expected_builtin) {
        EXPECT_EQ(result->id, *c.expected_builtin);
        EXPECT_EQ(pool.size(), 0u) << "built-in entries are never added to the pool";
    }
    else {
        // The pool is new, so the one entry added has to take the first id that is not built in.
        EXPECT_EQ(result->id, executable_path_id_t::first_interned);
        EXPECT_EQ(pool.size(), 1u);
    }
}

// Cases come in pairs on both sides of a rule, such as "/memfd:" against a longer memfd name, or
// two components under data against three. The control byte case passes a length of 11 because the
// text holds a zero byte, at which a plain C string would stop; the count takes in the literal's
// own terminator as well. A directory is refused even with allow_empty set, as that flag concerns
// empty text alone.
INSTANTIATE_TEST_SUITE_P(
    Paths, InterningCases,
    ::testing::Values(
        interning_case_t{"TrailingNewline", "/usr/bin/top\n", false, "/usr/bin/top", std::nullopt},
        interning_case_t{"TrailingControlBytes", std::string("/bin/sh\r\x01\0", 11), false, "/bin/sh", std::nullopt},
        interning_case_t{"ControlOnlyNotAllowed", "\n\t\x1f", false, std::nullopt, std::nullopt},
        interning_case_t{"ControlOnlyAllowed", "\n\t\x1f", true, "<none>", executable_path_id_t::none},
        interning_case_t{"EmptyNotAllowed", "", false, std::nullopt, std::nullopt},
        interning_case_t{"EmptyAllowed", "", true, "<none>", executable_path_id_t::none},
        interning_case_t{"Anon", "//anon", false, "<anon>", executable_path_id_t::anon},
        interning_case_t{"MemfdFile", "/memfd:jit-cache (deleted)", false, "<anon>", executable_path_id_t::anon},
        interning_case_t{"MemfdColonOnly", "/memfd:", false, "/memfd:", std::nullopt},
        interning_case_t{"MemfdWithoutColon", "/memfd", false, "/memfd", std::nullopt},
        interning_case_t{"KernelText", "[kernel.kallsyms]_text", false, "<kernel>", executable_path_id_t::kernel},
        interning_case_t{"KernelWithoutText", "[kernel.kallsyms]", false, "[kernel.kallsyms]", std::nullopt},
        interning_case_t{"Directory", "/system/lib64/", false, std::nullopt, std::nullopt},
        interning_case_t{"DirectoryAllowedEmpty", "/system/lib64/", true, std::nullopt, std::nullopt},
        interning_case_t{"AndroidPreInitialized", "/data/app/name/<pre-initialized>", false, "name", std::nullopt},
        interning_case_t{"AndroidRepeatedName", "/data/name/name", false, "name", std::nullopt},
        interning_case_t{"AndroidDoubleSlashes", "//data//app//name//name", false, "name", std::nullopt},
        interning_case_t{"AndroidTwoComponents", "/data/name", false, "/data/name", std::nullopt},
        interning_case_t{"NotUnderData", "/system/name/name", false, "/system/name/name", std::nullopt},
        interning_case_t{"DataDifferentNames", "/data/app/one/two", false, "/data/app/one/two", std::nullopt},
        interning_case_t{"RelativeNoSlash", "name", false, "name", std::nullopt}),
    [](const ::testing::TestParamInfo<interning_case_t>& info) { return std::string(info.param.name); });

TEST(ExecutablePathInterning, SecondInterningGivesTheSameEntryAndFirstId) {
    executable_path_pool_t pool;
    const auto* first = intern_executable_path(pool, std::string("/usr/bin/top"), nullptr, false);
    const auto* other = intern_executable_path(pool, std::string("/usr/lib/libc.so"), nullptr, false);
    const auto* again = intern_executable_path(pool, std::string("/usr/bin/top\n"), nullptr, false);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(other, nullptr);
    // Pointer equality is the point: the newline is cut before the lookup, so both texts reach the
    // pool as "/usr/bin/top".
    EXPECT_EQ(first, again);
    // Ids rise in order of first interning, starting from 4 in a new pool.
    EXPECT_EQ(first->id, executable_path_id_t{4});
    EXPECT_EQ(other->id, executable_path_id_t{5});
    EXPECT_EQ(executable_base_name(*first), "top");
    // The path is stored as the bare text "name", so the base name of an entry without a slash
    // must be the whole text.
    EXPECT_EQ(executable_base_name(*intern_executable_path(pool, std::string("/data/name/name"), nullptr, false)),
              "name");
}

TEST(ExecutablePathInterning, BuildIdGoesToThePool) {
    executable_path_pool_t pool;
    const build_id_t id = build_id_from_hex("01020304");
    const auto* entry = intern_executable_path(pool, std::string("/lib/a.so"), &id, false);
    ASSERT_NE(entry, nullptr);
    // The pointer is tested first because the next check reads through it.
    ASSERT_NE(entry->build_id, nullptr);
    EXPECT_EQ(*entry->build_id, id);
}

}  // namespace
}  // namespace corlith::jubrelformat::pass_two
