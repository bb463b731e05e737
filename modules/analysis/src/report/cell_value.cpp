/*
 * Writes report cells as text, CSV and JSON, orders them, and limits percentages to their valid
 * range. The three writers switch on the kind of the cell and share the histogram and percentage
 * helpers, but differ in what they keep of a count with a total. Clamping is a separate step: the
 * clamping provider asks its group for a cell and adjusts it by the column type, so the writers
 * and compare take cells as they come.
 */
#include "analysis/report/cell_value.h"

#include <cmath>
#include <cstdio>
#include <limits>
#include <stdexcept>
#include <string>

#include "analysis/report/raw_profile_metadata.h"
#include "core/assertion.h"

namespace corlith::analysis::report {

namespace {

// Raised when a kind does not fit the place it is used in, such as a histogram in a percent
// column. Being noreturn, it can end a switch branch without a return value.
[[noreturn]] void unexpected_type() { CORLITH_FAIL("Unexpected cell_value_t::type_t"); }

[[noreturn]] void invalid_type() { CORLITH_FAIL("Invalid cell_value_t::type_t"); }

// The separator goes between counts only, so no buckets write nothing and {3, 0, 7} gives 3:0:7
// with a colon. The histogram's maximum is not written.
void write_histogram_counts(std::ostream& out, const histogram_value_t& histogram, char separator) {
    bool first = true;
    for (const std::int64_t count : histogram.buckets) {
        if (!first) {
            out << separator;
        }
        first = false;
        out << count;
    }
}

// The result is unordered as soon as one side is NaN, which is why compare returns a partial
// ordering.
std::partial_ordering compare_doubles(double a, double b) noexcept { return a <=> b; }

/// The ratio by which equal number_percent counts are ranked; a total of 0 or
/// less ranks as the largest finite double.
double ranking_ratio(const number_percent_value_t& v) noexcept {
    // This also keeps a zero total out of the division. For equal counts of 5, a total of 0 ranks
    // above 5 of 10, and totals of 0 and -3 tie because both end here.
    if (v.total <= 0) {
        return std::numeric_limits<double>::max();
    }
    return static_cast<double>(v.value) / static_cast<double>(v.total);
}

}  // namespace

std::string_view column_type_unit_text(column_type_t type) {
    switch (type) {
        case column_type_t::number:
            return "number";
        case column_type_t::percent:
            return "percent";
        case column_type_t::mpki:
            return "mpki";
        case column_type_t::number_percent:
            return "number_percent";
        case column_type_t::ratio:
            return "ratio";
        case column_type_t::histogram:
            return "histogram";
        case column_type_t::sample_counter:
            return "sample_counter";
    }
    // Reached only by a value outside the listed enumerators, for example one cast from an
    // integer.
    throw std::invalid_argument("unknown column type");
}

// Gives the share in hundredths of a percent, cut toward zero: 2 of 3 is 20000 / 3 = 6666, and -1
// of 3 is -3333. The total must not be zero; the writers below call this only for totals of at
// least 1.
std::int64_t number_percent_basis_points(std::int64_t value, std::int64_t total) noexcept {
    // 128-bit intermediate: value × 10000 overflows 64 bits for counts above
    // 2^63 / 10000. The quotient fits 64 bits unless the count exceeds the
    // total by more than that factor; it is then saturated.
    const __int128 p = static_cast<__int128>(value) * 10000 / static_cast<__int128>(total);
    if (p > std::numeric_limits<std::int64_t>::max()) {
        return std::numeric_limits<std::int64_t>::max();
    }
    if (p < std::numeric_limits<std::int64_t>::min()) {
        return std::numeric_limits<std::int64_t>::min();
    }
    return static_cast<std::int64_t>(p);
}

// The cut to whole basis points happens before the division by 100.0, so a share is never rounded
// up: 99999 of 100000 gives 9999 basis points and 99.99, not 100.
double number_percent_share(std::int64_t value, std::int64_t total) noexcept {
    return static_cast<double>(number_percent_basis_points(value, total)) / 100.0;
}

// The text form. Doubles go through the stream's own formatting, so the precision set by the
// caller decides how many digits appear.
std::ostream& operator<<(std::ostream& out, const cell_value_t& cell) {
    switch (cell.get_type()) {
        case cell_value_t::type_t::empty:
            break;
        case cell_value_t::type_t::integer:
            out << cell.get<std::int64_t>();
            break;
        case cell_value_t::type_t::floating:
            // NaN and the infinities are no numbers a reader could use: they
            // print as the empty cell, as in the CSV form.
            if (std::isfinite(cell.get<double>())) {
                out << cell.get<double>();
            }
            break;
        case cell_value_t::type_t::number_percent: {
            const auto& v = cell.get<number_percent_value_t>();
            // Without a positive total there is no share to show, and the count is left out with
            // it: 5 of -1 prints nothing.
            if (v.total >= 1) {
                out << v.value << " (" << number_percent_share(v.value, v.total) << "%)";
            }
            break;
        }
        case cell_value_t::type_t::histogram:
            write_histogram_counts(out, cell.get<histogram_value_t>(), ':');
            break;
        default:
            unexpected_type();
    }
    return out;
}

// The CSV form. It ignores the stream's precision for doubles and writes just the count of a
// number_percent, even when the total is 0.
void write_csv_cell(std::ostream& out, const cell_value_t& cell) {
    switch (cell.get_type()) {
        case cell_value_t::type_t::empty:
            return;
        case cell_value_t::type_t::integer:
            out << cell.get<std::int64_t>();
            return;
        case cell_value_t::type_t::number_percent:
            out << cell.get<number_percent_value_t>().value;
            return;
        case cell_value_t::type_t::floating: {
            // An empty field, which CSV readers take as NULL, rather than
            // "nan" or "inf".
            if (!std::isfinite(cell.get<double>())) {
                return;
            }
            // The longest result fits: the largest finite double has 309 digits before the point,
            // and sign, point, three decimals and the terminator bring that to 315 characters.
            char buffer[400];
            const int length = std::snprintf(buffer, sizeof(buffer), "%.3f", cell.get<double>());
            std::string text(buffer, length > 0 ? static_cast<std::size_t>(length) : 0);
            // Zeros are stripped only behind a decimal point, so 100.000 becomes 100 and not 1. A
            // small negative such as -0.0004 is first rounded to -0.000 and ends as -0.
            if (text.find('.') != std::string::npos) {
                while (!text.empty() && text.back() == '0') {
                    text.pop_back();
                }
                if (!text.empty() && text.back() == '.') {
                    text.pop_back();
                }
            }
            out << text;
            return;
        }
        case cell_value_t::type_t::histogram:
            write_histogram_counts(out, cell.get<histogram_value_t>(), ':');
            return;
    }
    throw std::bad_variant_access();
}

// The JSON form. A number_percent is reduced to its share, so 1 of 3 gives 33.33 and the count is
// lost; the text form keeps both.
void write_json_cell(std::ostream& out, const cell_value_t& cell) {
    switch (cell.get_type()) {
        case cell_value_t::type_t::empty:
            out << "null";
            return;
        case cell_value_t::type_t::integer:
            out << cell.get<std::int64_t>();
            return;
        case cell_value_t::type_t::floating: {
            const double value = cell.get<double>();
            // JSON has no words for NaN and the infinities.
            if (std::isfinite(value)) {
                out << value;
            } else {
                out << "null";
            }
            return;
        }
        case cell_value_t::type_t::number_percent: {
            const auto& v = cell.get<number_percent_value_t>();
            if (v.total >= 1) {
                out << number_percent_share(v.value, v.total);
            } else {
                out << "null";
            }
            return;
        }
        case cell_value_t::type_t::histogram:
            // The brackets are written here and not in the helper, so a histogram without buckets
            // still gives a valid empty array.
            out << '[';
            write_histogram_counts(out, cell.get<histogram_value_t>(), ',');
            out << ']';
            return;
    }
    // A kind that no case handles becomes null here, where the text form asserts and the CSV form
    // throws.
    out << "null";
}

// Empty cells rank below all other kinds, integers and doubles compare by numeric value, and two
// cells of one remaining kind compare by content.
std::partial_ordering compare(const cell_value_t& a, const cell_value_t& b) {
    using type_t = cell_value_t::type_t;
    const type_t ta = a.get_type();
    const type_t tb = b.get_type();
    // Relies on histogram having the highest tag. A kind added behind it would be rejected here
    // until this bound is moved.
    const auto check_b = [&] {
        if (static_cast<std::uint8_t>(tb) > static_cast<std::uint8_t>(type_t::histogram)) {
            invalid_type();
        }
    };
    switch (ta) {
        case type_t::empty:
            return tb == type_t::empty ? std::partial_ordering::equivalent : std::partial_ordering::less;
        case type_t::integer:
        case type_t::floating:
            check_b();
            if (tb == type_t::empty) {
                return std::partial_ordering::greater;
            }
            // Two integers are compared as integers because a double cannot tell large neighbours
            // apart: 2^53 and 2^53 + 1 would come out equal.
            if (ta == type_t::integer && tb == type_t::integer) {
                return a.get<std::int64_t>() <=> b.get<std::int64_t>();
            }
            if (tb == type_t::integer || tb == type_t::floating) {
                return compare_doubles(a.get_double_or(0.0), b.get_double_or(0.0));
            }
            break;
        case type_t::number_percent:
            check_b();
            if (tb == type_t::empty) {
                return std::partial_ordering::greater;
            }
            if (tb == type_t::number_percent) {
                const auto& va = a.get<number_percent_value_t>();
                const auto& vb = b.get<number_percent_value_t>();
                // The count decides before the share does, so 6 of 100 ranks above 5 of 10.
                if (va.value != vb.value) {
                    return va.value <=> vb.value;
                }
                return compare_doubles(ranking_ratio(va), ranking_ratio(vb));
            }
            break;
        case type_t::histogram:
            check_b();
            if (tb == type_t::empty) {
                return std::partial_ordering::greater;
            }
            if (tb == type_t::histogram) {
                const auto& ha = a.get<histogram_value_t>();
                const auto& hb = b.get<histogram_value_t>();
                // The shorter list is read as if padded with zeros: {1, 2} ties with {1, 2, 0} but
                // ranks below {1, 2, 1}. The maximum decides only when all buckets agree.
                const std::size_t n = std::max(ha.buckets.size(), hb.buckets.size());
                for (std::size_t i = 0; i < n; ++i) {
                    const std::int64_t x = i < ha.buckets.size() ? ha.buckets[i] : 0;
                    const std::int64_t y = i < hb.buckets.size() ? hb.buckets[i] : 0;
                    if (x != y) {
                        return x <=> y;
                    }
                }
                return ha.maximum <=> hb.maximum;
            }
            break;
        default:
            invalid_type();
    }
    // Kinds that never share a column: ranked by their tags.
    return static_cast<std::uint8_t>(ta) <=> static_cast<std::uint8_t>(tb);
}

row_col_value_provider_t::~row_col_value_provider_t() = default;

// Limits only percent and number_percent columns; cells of other column types come back unchanged.
// A kind that does not belong in the column fails the assertion, except that an empty cell is
// accepted.
cell_value_t clamp_cell_value(cell_value_t cell, column_type_t type) {
    using kind_t = cell_value_t::type_t;
    switch (type) {
        case column_type_t::percent: {
            const kind_t kind = cell.get_type();
            if (kind == kind_t::empty) {
                return cell;
            }
            if (kind != kind_t::integer && kind != kind_t::floating) {
                unexpected_type();
            }
            // The fallback is never used, as only numeric kinds get this far. NaN fails both
            // comparisons below and is returned as it came.
            const double x = cell.get_double_or(0.0);
            if (x < 0) {
                // The limits are integer cells even when the input was a double: -0.5 becomes
                // integer 0 and 250.5 becomes integer 100.
                return cell_value_t::make_integer(0);
            }
            if (x > 100) {
                return cell_value_t::make_integer(100);
            }
            return cell;
        }
        case column_type_t::number_percent: {
            const kind_t kind = cell.get_type();
            if (kind == kind_t::empty) {
                return cell;
            }
            if (kind != kind_t::number_percent) {
                unexpected_type();
            }
            const auto v = cell.get<number_percent_value_t>();
            // A count above its total is cut to the total, so 12 of 10 becomes 10 of 10. With a
            // total below 1 there is nothing to cut to, and 12 of 0 becomes empty.
            if (v.value > v.total) {
                return v.total >= 1 ? cell_value_t::make_number_percent(v.total, v.total) : cell_value_t{};
            }
            // A negative count becomes empty rather than 0; 0 of 0 passes through unchanged.
            return v.value >= 0 ? cell : cell_value_t{};
        }
        default:
            return cell;
    }
}

// Cell and column type are fetched with the same index, so the limits applied are those of the
// column the value came from. Totals and row values go to the group untouched.
cell_value_t clamping_row_col_value_provider_t::get_value(std::uint64_t column_index,
                                                          std::span<const std::int64_t> totals,
                                                          std::span<const std::int64_t> row_values) const {
    cell_value_t cell = group_.get_value(column_index, totals, row_values);
    const column_properties_t& column = group_.column_properties(column_index);
    return clamp_cell_value(std::move(cell), column.type);
}

}  // namespace corlith::analysis::report
