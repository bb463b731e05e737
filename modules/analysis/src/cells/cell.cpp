/*
 * Reads a cell's variant as the kind the caller expects. Each getter switches on the tag: an empty
 * cell gives the fallback or a shared empty value, a matching kind gives the stored value, and
 * other kinds end in an assertion failure. Integer and floating cells convert into each other,
 * number-percent and histogram cells do not.
 */
#include "analysis/cells/cell.h"

#include "core/assertion.h"

namespace corlith::analysis::report {

namespace {

[[noreturn]] void unexpected_type() { CORLITH_FAIL("Unexpected cell_value_t::type_t"); }

}  // namespace

// Built once on first use and kept until the program ends, so a reference to it can be returned
// for an empty cell.
const number_percent_value_t& empty_number_percent() noexcept {
    static const number_percent_value_t value{};
    return value;
}

const histogram_value_t& empty_histogram() noexcept {
    static const histogram_value_t value{};
    return value;
}

// The tag is the variant's index, so enumerators and alternatives must keep the same order, with 1
// for integer and 4 for histogram.
cell_value_t::type_t cell_value_t::get_type() const noexcept {
    // A valueless variant (a throwing move) has no kind of its own; it is
    // reported as a tag outside 0..4, which every operation rejects.
    return static_cast<type_t>(value_.valueless_by_exception() ? 0xFF : value_.index());
}

std::int64_t cell_value_t::get_integer_or(std::int64_t fallback) const {
    switch (get_type()) {
        case type_t::empty:
            return fallback;
        case type_t::integer:
            return std::get<1>(value_);
        case type_t::floating:
            // The cast drops the fraction: 2.9 reads as 2 and -2.9 as -2.
            return static_cast<std::int64_t>(std::get<2>(value_));
        default:
            unexpected_type();
    }
}

double cell_value_t::get_double_or(double fallback) const {
    switch (get_type()) {
        case type_t::empty:
            return fallback;
        case type_t::integer:
            return static_cast<double>(std::get<1>(value_));
        case type_t::floating:
            return std::get<2>(value_);
        default:
            unexpected_type();
    }
}

const number_percent_value_t& cell_value_t::get_number_percent() const {
    switch (get_type()) {
        case type_t::empty:
            return empty_number_percent();
        case type_t::number_percent:
            return std::get<3>(value_);
        default:
            unexpected_type();
    }
}

const histogram_value_t& cell_value_t::get_histogram() const {
    switch (get_type()) {
        case type_t::empty:
            return empty_histogram();
        case type_t::histogram:
            return std::get<4>(value_);
        default:
            unexpected_type();
    }
}

}  // namespace corlith::analysis::report
