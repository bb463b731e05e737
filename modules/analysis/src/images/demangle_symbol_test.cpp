/*
 * Checks demangle_symbol one name at a time: each row pairs a symbol name with the exact text
 * expected, and the parameterised test compares the two and prints the input on failure, so a new
 * rule needs a new row and no new test.
 */
#include "analysis/images/demangle_symbol.h"

#include <gtest/gtest.h>

#include <string>

namespace corlith::analysis::images {
namespace {

struct demangle_case_t {
    const char* name;
    const char* expected;
};

class demangle_symbol_test : public ::testing::TestWithParam<demangle_case_t> {};

TEST_P(demangle_symbol_test, gives_the_readable_form) {
    EXPECT_EQ(demangle_symbol(GetParam().name), GetParam().expected) << GetParam().name;
}

// The number before each part of a _ZN name is its length, so an edited part needs its number
// changed too: _$LT$b$GT$ has 10 characters, and h with 16 digits has 17. $u110000$ is one above
// the last Unicode code point, 0x10FFFF, and stays as written, like the zero of $u0$.
INSTANTIATE_TEST_SUITE_P(
    names, demangle_symbol_test,
    ::testing::Values(
        demangle_case_t{"_ZN3foo3barEv", "foo::bar()"},
        // Not recognised: unchanged even with "$" or "..".
        demangle_case_t{"main", "main"}, demangle_case_t{"a$LT$b", "a$LT$b"}, demangle_case_t{"a..b", "a..b"},
        demangle_case_t{"", ""},
        // Legacy Rust: no escapes, only the hash goes.
        demangle_case_t{"_ZN4core3ptr13drop_in_place17h0123456789abcdefE", "core::ptr::drop_in_place"},
        // Legacy Rust with escapes.
        demangle_case_t{"_ZN1a10_$LT$b$GT$1c17h0123456789abcdefE", "a::<b>::c"},
        demangle_case_t{"_ZN1a6$u7e$b1c17h0123456789abcdefE", "a::~b::c"},
        demangle_case_t{"_ZN1a4$u0$1c17h0123456789abcdefE", "a::$u0$::c"},
        demangle_case_t{"_ZN1a9$u110000$1c17h0123456789abcdefE", "a::$u110000$::c"},
        demangle_case_t{"_ZN1a5$uzz$1c17h0123456789abcdefE", "a::$uzz$::c"},
        demangle_case_t{"_ZN1a3$C$1c17h0123456789abcdefE", "a::,::c"},
        // Dots: two become "::", three stay.
        demangle_case_t{"_ZN4a..b1c17h0123456789abcdefE", "a::b::c"},
        demangle_case_t{"_ZN5a...b1c17h0123456789abcdefE", "a...b::c"},
        // Hashes that are not exactly 16 lower-case digits stay.
        demangle_case_t{"_ZN1a1c17h0123456789ABCDEFE", "a::c::h0123456789ABCDEF"},
        demangle_case_t{"_ZN1a1c16h0123456789abcdeE", "a::c::h0123456789abcde"},
        demangle_case_t{"_ZN1a1c18h0123456789abcdef0E", "a::c::h0123456789abcdef0"},
        // Rust v0.
        demangle_case_t{"_RNvCs1234_7mycrate3foo", "mycrate::foo"}));

}  // namespace
}  // namespace corlith::analysis::images
