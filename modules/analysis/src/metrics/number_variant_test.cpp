/*
 * Pins down the arithmetic of number_variant_t: integers give integers, wrapping on overflow,
 * until a division leaves a remainder; a double operand makes the result double; an empty operand
 * or a zero divisor makes it empty. The table cases go through apply, then to_cell_value and
 * describe, into text, so a wrong kind fails just like a wrong value. The separate tests cover
 * what one table row does not show: chained operations, promoted operand pairs, rounding of large
 * integers, non-finite doubles and raised assertions.
 */
#include "analysis/cells/number_variant.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include "core/assertion.h"
#include "metric_test_support.h"

namespace corlith::analysis::report {
namespace {

using metrics::testing::describe;
using type_t = number_variant_t::type_t;

constexpr std::int64_t int64_min = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t int64_max = std::numeric_limits<std::int64_t>::max();

const number_variant_t empty_value{};
// Built with from_raw because the ordinary constructors take the tag from the type of their
// argument. The operators must reject this tag unless an empty left operand has already settled
// the result.
const number_variant_t invalid_value = number_variant_t::from_raw(static_cast<type_t>(3), 0);

// Overloads the imported describe for cells. The detour through to_cell_value means an invalid tag
// raises there instead of being rendered as text.
std::string describe(number_variant_t value) { return describe(to_cell_value(value)); }

enum class op_t { add, subtract, multiply, divide };

struct arithmetic_case_t {
    // Becomes the suffix of the generated test name, so it must be unique in the table and hold
    // just letters, digits and underscores.
    const char* name;
    // The literal in the table picks the tag: 5 makes an integer, 5.0 a floating value.
    number_variant_t left;
    op_t op;
    number_variant_t right;
    // Compared character for character with the output of describe, so "integer 2" and "double 2"
    // are different results.
    std::string expected;
};

number_variant_t apply(op_t op, number_variant_t left, number_variant_t right) {
    switch (op) {
        case op_t::add:
            return left + right;
        case op_t::subtract:
            return left - right;
        case op_t::multiply:
            return left * right;
        case op_t::divide:
            return left / right;
    }
    // Reached just for a value outside the enumerators, since each case above returns.
    return {};
}

class number_variant_arithmetic_test : public ::testing::TestWithParam<arithmetic_case_t> {};

TEST_P(number_variant_arithmetic_test, gives_the_kind_and_value_of_the_exact_rules) {
    const arithmetic_case_t& c = GetParam();
    EXPECT_EQ(describe(apply(c.op, c.left, c.right)), c.expected);
}

// The wrapping rows follow arithmetic modulo 2^64: 2^62 * 4 is 2^64, which leaves 0, and the
// largest integer plus 1 becomes the smallest. The smallest over -1 would be 2^63, which does not
// fit and wraps back to itself; a plain C++ division would be undefined there. Over 3 it leaves a
// remainder and turns into a double. The last row shows that an empty left operand wins before the
// right tag is checked.
INSTANTIATE_TEST_SUITE_P(
    table, number_variant_arithmetic_test,
    ::testing::Values(
        arithmetic_case_t{"exact_division", 6, op_t::divide, 3, "integer 2"},
        arithmetic_case_t{"inexact_division", 7, op_t::divide, 2, "double 3.5"},
        arithmetic_case_t{"negative_inexact_division", -7, op_t::divide, 2, "double -3.5"},
        arithmetic_case_t{"zero_dividend", 0, op_t::divide, 5, "integer 0"},
        arithmetic_case_t{"integer_zero_divisor", 5, op_t::divide, 0, "empty"},
        arithmetic_case_t{"double_zero_divisor", 5.0, op_t::divide, 0.0, "empty"},
        arithmetic_case_t{"double_negative_zero_divisor", 5.0, op_t::divide, -0.0, "empty"},
        arithmetic_case_t{"integer_over_double_zero", 5, op_t::divide, 0.0, "empty"},
        arithmetic_case_t{"negative_difference", 3, op_t::subtract, 5, "integer -2"},
        arithmetic_case_t{"integer_times_double", 100, op_t::multiply, 0.25, "double 25"},
        arithmetic_case_t{"double_times_integer", 0.25, op_t::multiply, 100, "double 25"},
        arithmetic_case_t{"integer_times_integer", 100, op_t::multiply, 3, "integer 300"},
        arithmetic_case_t{"multiplication_wraps", std::int64_t{1} << 62, op_t::multiply, 4, "integer 0"},
        arithmetic_case_t{"addition_wraps", int64_max, op_t::add, 1, "integer -9223372036854775808"},
        arithmetic_case_t{"subtraction_wraps", int64_min, op_t::subtract, 1, "integer 9223372036854775807"},
        arithmetic_case_t{"most_negative_over_minus_one", int64_min, op_t::divide, -1,
                          "integer -9223372036854775808"},
        arithmetic_case_t{"most_negative_over_minus_two", int64_min, op_t::divide, -2,
                          "integer 4611686018427387904"},
        arithmetic_case_t{"most_negative_over_three", int64_min, op_t::divide, 3, "double -3.0744573456182584e+18"},
        arithmetic_case_t{"negative_exact_division", -9, op_t::divide, -3, "integer 3"},
        arithmetic_case_t{"integer_plus_double", 1, op_t::add, 0.5, "double 1.5"},
        arithmetic_case_t{"double_minus_integer", 0.5, op_t::subtract, 1, "double -0.5"},
        arithmetic_case_t{"double_division", 1.0, op_t::divide, 4, "double 0.25"},
        arithmetic_case_t{"exact_integer_division_of_doubles_stays_double", 4.0, op_t::divide, 2.0, "double 2"},
        arithmetic_case_t{"empty_left_add", empty_value, op_t::add, 1, "empty"},
        arithmetic_case_t{"empty_right_add", 1, op_t::add, empty_value, "empty"},
        arithmetic_case_t{"empty_left_subtract", empty_value, op_t::subtract, 1.5, "empty"},
        arithmetic_case_t{"empty_right_multiply", 1.5, op_t::multiply, empty_value, "empty"},
        arithmetic_case_t{"empty_left_divide", empty_value, op_t::divide, 3, "empty"},
        arithmetic_case_t{"empty_right_divide", 3, op_t::divide, empty_value, "empty"},
        arithmetic_case_t{"both_empty", empty_value, op_t::multiply, empty_value, "empty"},
        arithmetic_case_t{"empty_left_invalid_right", empty_value, op_t::divide, invalid_value, "empty"}),
    [](const ::testing::TestParamInfo<arithmetic_case_t>& info) { return std::string(info.param.name); });

// 5 / 0 starts the chain as empty, and neither the integer steps nor the double operand at the end
// may bring a value back.
TEST(number_variant_test, empty_stays_empty_through_a_chain) {
    const number_variant_t missing = number_variant_t{5} / number_variant_t{0};
    EXPECT_TRUE(missing.is_empty());
    EXPECT_EQ(describe(((missing * 100) + 1) - 2.5), "empty");
}

// 12 / 4 is exact, so 3 * 100 + 7 stays the integer 307. 1 / 4 becomes 0.25, and the later integer
// operands are promoted: 25 + 7 gives 32.0. These doubles are exact, so plain equality is enough.
TEST(number_variant_test, exact_chain_stays_integer_until_the_first_inexact_division) {
    const number_variant_t exact = ((number_variant_t{12} / 4) * 100) + 7;
    EXPECT_EQ(exact.type(), type_t::integer);
    EXPECT_EQ(exact.integer_value(), 307);
    const number_variant_t inexact = ((number_variant_t{1} / 4) * 100) + 7;
    EXPECT_EQ(inexact.type(), type_t::floating);
    EXPECT_EQ(inexact.floating_value(), 32.0);
}

TEST(number_variant_test, large_integer_is_promoted_to_the_nearest_double) {
    const std::int64_t big = (std::int64_t{1} << 53) + 1;
    // Adding 0.0 forces the promotion without changing the value. 9007199254740993 lies midway
    // between two doubles and rounds to the even one, 9007199254740992.
    const number_variant_t sum = number_variant_t{big} + 0.0;
    ASSERT_EQ(sum.type(), type_t::floating);
    EXPECT_EQ(sum.floating_value(), 9007199254740992.0);

    const number_variant_pair_t pair = number_variant_promote_pair(number_variant_t{big}, number_variant_t{1.0});
    EXPECT_EQ(pair.type, type_t::floating);
    EXPECT_EQ(pair.left_floating, static_cast<double>(big));
    EXPECT_EQ(pair.right_floating, 1.0);
}

TEST(number_variant_test, inexact_division_converts_each_operand_before_dividing) {
    // 2^53 + 1 is not a double; the quotient is that of the rounded operands.
    const std::int64_t big = (std::int64_t{1} << 53) + 1;
    // The dividend is odd, so dividing by 2 leaves a remainder and takes the double path:
    // 9007199254740992.0 / 2.0 is 4503599627370496.0.
    const number_variant_t quotient = number_variant_t{big} / 2;
    ASSERT_EQ(quotient.type(), type_t::floating);
    EXPECT_EQ(quotient.floating_value(), static_cast<double>(big) / 2.0);
}

// An empty operand on either side empties the whole pair, even beside a double. Otherwise the
// sides keep their places, which subtraction and division depend on, and in a mixed pair the
// integer is widened, as 2 is to 2.0.
TEST(number_variant_test, promotion_follows_the_left_tag_first) {
    EXPECT_EQ(number_variant_promote_pair(empty_value, 3).type, type_t::empty);
    EXPECT_EQ(number_variant_promote_pair(3, empty_value).type, type_t::empty);
    EXPECT_EQ(number_variant_promote_pair(2.0, empty_value).type, type_t::empty);
    const number_variant_pair_t integers = number_variant_promote_pair(-4, 9);
    EXPECT_EQ(integers.type, type_t::integer);
    EXPECT_EQ(integers.left_integer, -4);
    EXPECT_EQ(integers.right_integer, 9);
    const number_variant_pair_t mixed = number_variant_promote_pair(1.5, 2);
    EXPECT_EQ(mixed.type, type_t::floating);
    EXPECT_EQ(mixed.left_floating, 1.5);
    EXPECT_EQ(mixed.right_floating, 2.0);
}

// Empty marks a missing value, not a non-finite one, so infinity survives. Infinity minus infinity
// is NaN, which compares unequal even to itself, hence the isnan check.
TEST(number_variant_test, non_finite_doubles_pass_through) {
    const double infinity = std::numeric_limits<double>::infinity();
    EXPECT_EQ(describe(number_variant_t{infinity} / 2), "double inf");
    EXPECT_TRUE(std::isnan((number_variant_t{infinity} - infinity).floating_value()));
}

// Matches on a part of the message, so the assertion may put other text around it.
const auto raises_invalid_type = ::testing::ThrowsMessage<assertion_failure_t>(::testing::HasSubstr("Invalid type_t"));

TEST(number_variant_test, invalid_tags_raise_the_assertion) {
    for (const number_variant_t valid : {number_variant_t{1}, number_variant_t{1.5}}) {
        EXPECT_THAT([&] { (void)(valid + invalid_value); }, raises_invalid_type);
        EXPECT_THAT([&] { (void)(valid - invalid_value); }, raises_invalid_type);
        EXPECT_THAT([&] { (void)(valid * invalid_value); }, raises_invalid_type);
        EXPECT_THAT([&] { (void)(valid / invalid_value); }, raises_invalid_type);
    }
    // With the invalid tag on the left, even an empty right operand does not prevent the
    // assertion, the reverse of the last table row.
    EXPECT_THAT([&] { (void)(invalid_value + 1); }, raises_invalid_type);
    EXPECT_THAT([&] { (void)(invalid_value / empty_value); }, raises_invalid_type);
    EXPECT_THAT([&] { (void)number_variant_promote_pair(1, invalid_value); }, raises_invalid_type);
}

// The conversion makes its own check with its own message, so the shared matcher above would not
// fit here.
TEST(number_variant_test, invalid_tag_into_a_cell_raises_the_assertion) {
    EXPECT_THAT([&] { (void)to_cell_value(invalid_value); },
                ::testing::ThrowsMessage<assertion_failure_t>(
                    ::testing::HasSubstr("Unexpected number_variant_t::type_t")));
}

TEST(number_variant_test, conversion_into_a_cell_keeps_kind_and_value) {
    EXPECT_TRUE(to_cell_value(empty_value).is_empty());
    const cell_value_t integer = to_cell_value(number_variant_t{-42});
    ASSERT_EQ(integer.get_type(), cell_value_t::type_t::integer);
    EXPECT_EQ(integer.get<std::int64_t>(), -42);
    // Negative zero equals 0.0 in a comparison, so just the sign bit can show that the conversion
    // kept it.
    const cell_value_t floating = to_cell_value(number_variant_t{-0.0});
    ASSERT_EQ(floating.get_type(), cell_value_t::type_t::floating);
    EXPECT_TRUE(std::signbit(floating.get<double>()));
}

}  // namespace
}  // namespace corlith::analysis::report
