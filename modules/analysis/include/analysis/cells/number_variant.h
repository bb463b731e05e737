#pragma once

// The number type of derived-metric arithmetic: empty, a signed 64-bit integer
// or a double. Results stay exact integers for as long as the inputs allow and
// become doubles at the first inexact division or double operand; a value that
// cannot be computed (a missing counter, a zero divisor) stays empty through
// every later operation instead of raising an error.

#include <bit>
#include <cstdint>

#include "analysis/cells/cell.h"
#include "core/assertion.h"

namespace corlith::analysis::report {

class number_variant_t {
public:
    enum class type_t : std::uint32_t {
        empty = 0,
        integer = 1,
        floating = 2,
    };

    constexpr number_variant_t() noexcept = default;
    constexpr number_variant_t(std::int64_t value) noexcept  // NOLINT(google-explicit-constructor)
        : bits_(static_cast<std::uint64_t>(value)), type_(type_t::integer) {}
    /// Integer literals such as 100 are integers, never doubles.
    constexpr number_variant_t(int value) noexcept  // NOLINT(google-explicit-constructor)
        : number_variant_t(static_cast<std::int64_t>(value)) {}
    constexpr number_variant_t(double value) noexcept  // NOLINT(google-explicit-constructor)
        : bits_(std::bit_cast<std::uint64_t>(value)), type_(type_t::floating) {}

    /// A value from its raw parts: the 64 value bits (two's complement for
    /// an integer, IEEE 754 binary64 for a double) and the tag. A tag other
    /// than the three is invalid and every operation rejects it.
    [[nodiscard]] static constexpr number_variant_t from_raw(type_t type, std::uint64_t bits) noexcept {
        number_variant_t result;
        result.bits_ = bits;
        result.type_ = type;
        return result;
    }

    [[nodiscard]] constexpr type_t type() const noexcept { return type_; }
    [[nodiscard]] constexpr bool is_empty() const noexcept { return type_ == type_t::empty; }
    [[nodiscard]] constexpr std::uint64_t raw_bits() const noexcept { return bits_; }
    /// The value as an integer; meaningful when the tag is `integer`.
    [[nodiscard]] constexpr std::int64_t integer_value() const noexcept { return static_cast<std::int64_t>(bits_); }
    /// The value as a double; meaningful when the tag is `floating`.
    [[nodiscard]] constexpr double floating_value() const noexcept { return std::bit_cast<double>(bits_); }

private:
    std::uint64_t bits_ = 0;
    type_t type_ = type_t::empty;
};

/// A pair of number variants brought to one common tag.
struct number_variant_pair_t {
    number_variant_t::type_t type = number_variant_t::type_t::empty;
    std::int64_t left_integer = 0;
    std::int64_t right_integer = 0;
    double left_floating = 0.0;
    double right_floating = 0.0;
};

namespace number_variant_detail {

[[noreturn]] inline void invalid_type() { CORLITH_FAIL("Invalid type_t"); }

// Wrapping arithmetic goes through unsigned 64-bit, where overflow is defined.
[[nodiscard]] constexpr std::int64_t wrapping_add(std::int64_t a, std::int64_t b) noexcept {
    return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) + static_cast<std::uint64_t>(b));
}
[[nodiscard]] constexpr std::int64_t wrapping_subtract(std::int64_t a, std::int64_t b) noexcept {
    return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) - static_cast<std::uint64_t>(b));
}
[[nodiscard]] constexpr std::int64_t wrapping_multiply(std::int64_t a, std::int64_t b) noexcept {
    return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) * static_cast<std::uint64_t>(b));
}

}  // namespace number_variant_detail

/// Promotion of (left, right): the left tag decides first, the right tag is
/// examined only when the left one is not empty. Empty on either side gives
/// empty; two integers stay integers; an integer beside a double becomes the
/// nearest double. An invalid tag raises assertion_failure_t "Invalid type_t".
[[nodiscard]] constexpr number_variant_pair_t number_variant_promote_pair(number_variant_t left,
                                                                          number_variant_t right) {
    using type_t = number_variant_t::type_t;
    number_variant_pair_t pair;
    switch (left.type()) {
        case type_t::empty:
            return pair;
        case type_t::integer:
            switch (right.type()) {
                case type_t::empty:
                    return pair;
                case type_t::integer:
                    pair.type = type_t::integer;
                    pair.left_integer = left.integer_value();
                    pair.right_integer = right.integer_value();
                    return pair;
                case type_t::floating:
                    pair.type = type_t::floating;
                    pair.left_floating = static_cast<double>(left.integer_value());
                    pair.right_floating = right.floating_value();
                    return pair;
            }
            number_variant_detail::invalid_type();
        case type_t::floating:
            switch (right.type()) {
                case type_t::empty:
                    return pair;
                case type_t::floating:
                    pair.type = type_t::floating;
                    pair.left_floating = left.floating_value();
                    pair.right_floating = right.floating_value();
                    return pair;
                case type_t::integer:
                    pair.type = type_t::floating;
                    pair.left_floating = left.floating_value();
                    pair.right_floating = static_cast<double>(right.integer_value());
                    return pair;
            }
            number_variant_detail::invalid_type();
    }
    number_variant_detail::invalid_type();
}

/// left + right; integers wrap on overflow.
[[nodiscard]] constexpr number_variant_t operator+(number_variant_t left, number_variant_t right) {
    const number_variant_pair_t pair = number_variant_promote_pair(left, right);
    switch (pair.type) {
        case number_variant_t::type_t::empty:
            return {};
        case number_variant_t::type_t::integer:
            return number_variant_detail::wrapping_add(pair.left_integer, pair.right_integer);
        case number_variant_t::type_t::floating:
            return pair.left_floating + pair.right_floating;
    }
    number_variant_detail::invalid_type();
}

/// left − right; integers wrap on overflow.
[[nodiscard]] constexpr number_variant_t operator-(number_variant_t left, number_variant_t right) {
    const number_variant_pair_t pair = number_variant_promote_pair(left, right);
    switch (pair.type) {
        case number_variant_t::type_t::empty:
            return {};
        case number_variant_t::type_t::integer:
            return number_variant_detail::wrapping_subtract(pair.left_integer, pair.right_integer);
        case number_variant_t::type_t::floating:
            return pair.left_floating - pair.right_floating;
    }
    number_variant_detail::invalid_type();
}

/// left × right; integers wrap on overflow.
[[nodiscard]] constexpr number_variant_t operator*(number_variant_t left, number_variant_t right) {
    const number_variant_pair_t pair = number_variant_promote_pair(left, right);
    switch (pair.type) {
        case number_variant_t::type_t::empty:
            return {};
        case number_variant_t::type_t::integer:
            return number_variant_detail::wrapping_multiply(pair.left_integer, pair.right_integer);
        case number_variant_t::type_t::floating:
            return pair.left_floating * pair.right_floating;
    }
    number_variant_detail::invalid_type();
}

/// left ÷ right. A zero divisor (integer 0, or a double equal to 0.0 of
/// either sign) gives empty. Two integers give the truncated quotient when
/// the remainder is 0, otherwise the quotient of the two values as doubles.
/// The most negative integer ÷ −1 gives the most negative integer (the
/// wrapped quotient, whose wrapped remainder is 0) without executing the
/// trapping machine division.
[[nodiscard]] constexpr number_variant_t number_variant_divide(number_variant_t left, number_variant_t right) {
    const number_variant_pair_t pair = number_variant_promote_pair(left, right);
    switch (pair.type) {
        case number_variant_t::type_t::empty:
            return {};
        case number_variant_t::type_t::integer: {
            const std::int64_t dividend = pair.left_integer;
            const std::int64_t divisor = pair.right_integer;
            if (divisor == 0) {
                return {};
            }
            if (divisor == -1) {
                // Every integer divides exactly by −1; negation wraps, so the
                // most negative integer stays itself.
                return number_variant_detail::wrapping_subtract(0, dividend);
            }
            const std::int64_t quotient = dividend / divisor;
            const std::int64_t remainder = number_variant_detail::wrapping_subtract(
                dividend, number_variant_detail::wrapping_multiply(quotient, divisor));
            if (remainder == 0) {
                return quotient;
            }
            return static_cast<double>(dividend) / static_cast<double>(divisor);
        }
        case number_variant_t::type_t::floating:
            if (pair.right_floating == 0.0) {
                return {};
            }
            return pair.left_floating / pair.right_floating;
    }
    number_variant_detail::invalid_type();
}

[[nodiscard]] constexpr number_variant_t operator/(number_variant_t left, number_variant_t right) {
    return number_variant_divide(left, right);
}

/// The report cell of a number variant: empty, integer or double, with the
/// same value. An invalid tag raises assertion_failure_t
/// "Unexpected number_variant_t::type_t".
[[nodiscard]] inline cell_value_t to_cell_value(number_variant_t value) {
    switch (value.type()) {
        case number_variant_t::type_t::empty:
            return cell_value_t{};
        case number_variant_t::type_t::integer:
            return cell_value_t{value.integer_value()};
        case number_variant_t::type_t::floating:
            return cell_value_t{value.floating_value()};
    }
    CORLITH_FAIL("Unexpected number_variant_t::type_t");
}

}  // namespace corlith::analysis::report
