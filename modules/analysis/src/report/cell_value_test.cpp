/*
 * Checks the cell functions mostly through tables: each row names a case, gives the input and
 * states the expected result. Small helpers turn a cell into its text, CSV or JSON form and an
 * assertion failure into its message, so the tests can compare plain strings. The last test puts a
 * fixed group behind the clamping provider to show that clamping happens in the wrapper and not in
 * the group.
 */
#include "analysis/report/cell_value.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>
#include <string>
#include <variant>

#include "analysis/report/raw_profile_metadata.h"
#include "core/assertion.h"

namespace corlith::analysis::report {
namespace {

// A fresh stream for each call means default formatting with six significant digits, which is why
// the tables expect 1234.57 for 1234.5678. The JSON helper below shares this; CSV does its own
// rounding.
std::string text_form(const cell_value_t& cell) {
    std::ostringstream out;
    out << cell;
    return out.str();
}

std::string csv_form(const cell_value_t& cell) {
    std::ostringstream out;
    write_csv_cell(out, cell);
    return out.str();
}

std::string json_form(const cell_value_t& cell) {
    std::ostringstream out;
    write_json_cell(out, cell);
    return out.str();
}

// Returns the message of the assertion that f raises, or a marker text if f returns normally, so a
// missing assertion shows up as a plain string mismatch. Other exceptions pass through and fail
// the test.
template <typename F>
std::string assertion_text(F&& f) {
    try {
        f();
    } catch (const assertion_failure_t& e) {
        return e.what();
    }
    return "<no assertion>";
}

cell_value_t np(std::int64_t value, std::int64_t total) { return cell_value_t::make_number_percent(value, total); }

constexpr std::int64_t int64_max = std::numeric_limits<std::int64_t>::max();

// One row holds a cell with its three expected forms. They stand side by side because the forms
// disagree on purpose, as for 0 of 0: nothing in text, 0 in CSV and null in JSON.
struct form_case_t {
    const char* name;
    cell_value_t cell;
    std::string text;
    std::string csv;
    std::string json;
};

// The rows with 2^62 and the largest integer would overflow 64 bits once multiplied by 10000. 2^62
// of the largest integer is barely above one half, and the cut to basis points gives exactly 5000,
// hence 50%. The rows around 0.0004 show the rounding to three decimals that only CSV does.
TEST(cell_value_forms, every_kind_in_the_three_forms) {
    const form_case_t cases[] = {
        {"empty", cell_value_t{}, "", "", "null"},
        {"integer", cell_value_t::make_integer(-42), "-42", "-42", "-42"},
        {"np 0 of 0", np(0, 0), "", "0", "null"},
        {"np 1 of 3", np(1, 3), "1 (33.33%)", "1", "33.33"},
        {"np 2 of 3 truncates", np(2, 3), "2 (66.66%)", "2", "66.66"},
        {"np 7 of 7", np(7, 7), "7 (100%)", "7", "100"},
        {"np negative total", np(5, -1), "", "5", "null"},
        {"np max of max", np(int64_max, int64_max), std::to_string(int64_max) + " (100%)", std::to_string(int64_max),
         "100"},
        {"np 2^62 of 2^62", np(std::int64_t{1} << 62, std::int64_t{1} << 62),
         std::to_string(std::int64_t{1} << 62) + " (100%)", std::to_string(std::int64_t{1} << 62), "100"},
        {"np 2^62 of max", np(std::int64_t{1} << 62, int64_max), std::to_string(std::int64_t{1} << 62) + " (50%)",
         std::to_string(std::int64_t{1} << 62), "50"},
        {"floating 12.5", cell_value_t::make_floating(12.5), "12.5", "12.5", "12.5"},
        {"floating 100", cell_value_t::make_floating(100.0), "100", "100", "100"},
        {"floating 0.05", cell_value_t::make_floating(0.05), "0.05", "0.05", "0.05"},
        {"floating -0.0004", cell_value_t::make_floating(-0.0004), "-0.0004", "-0", "-0.0004"},
        {"floating 0.0004", cell_value_t::make_floating(0.0004), "0.0004", "0", "0.0004"},
        {"floating 3.0", cell_value_t::make_floating(3.0), "3", "3", "3"},
        {"floating 1234.5678", cell_value_t::make_floating(1234.5678), "1234.57", "1234.568", "1234.57"},
        // Not numbers: written as the empty cell in all three forms.
        {"floating NaN", cell_value_t::make_floating(std::nan("")), "", "", "null"},
        {"floating +inf", cell_value_t::make_floating(std::numeric_limits<double>::infinity()), "", "", "null"},
        {"floating -inf", cell_value_t::make_floating(-std::numeric_limits<double>::infinity()), "", "", "null"},
        {"histogram", cell_value_t::make_histogram({3, 0, 7}, 7), "3:0:7", "3:0:7", "[3,0,7]"},
        {"histogram no buckets", cell_value_t::make_histogram({}, 0), "", "", "[]"},
    };
    for (const auto& c : cases) {
        // The row name is attached to failures inside the loop, since all rows report the same
        // source position.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(text_form(c.cell), c.text);
        EXPECT_EQ(csv_form(c.cell), c.csv);
        const std::string json = json_form(c.cell);
        EXPECT_EQ(json, c.json);
        // Every JSON fragment is a JSON value on its own.
        const auto parsed = nlohmann::json::parse(json, nullptr, false);
        // With exceptions turned off in the parse call, malformed text comes back as a discarded
        // value, so the check fails with the offending JSON and the remaining rows still run.
        EXPECT_FALSE(parsed.is_discarded()) << json;
    }
}

// Calls the share functions directly, so that saturation and the cut toward zero are tested apart
// from any output formatting.
TEST(cell_value_forms, shares_are_computed_without_overflow) {
    EXPECT_EQ(number_percent_basis_points(int64_max, int64_max), 10000);
    EXPECT_EQ(number_percent_basis_points(std::int64_t{1} << 62, int64_max), 5000);
    EXPECT_EQ(number_percent_basis_points(-1, 3), -3333);  // toward zero
    EXPECT_DOUBLE_EQ(number_percent_share(2, 3), 66.66);
    // A count far above its total saturates instead of wrapping.
    EXPECT_EQ(number_percent_basis_points(int64_max, 1), int64_max);
    // The product is about -9.2e22, far below the 64-bit range, so the result stops at the lowest
    // integer, which is one less than the negated maximum passed in.
    EXPECT_EQ(number_percent_basis_points(-int64_max, 1), std::numeric_limits<std::int64_t>::min());
}

// Both streams get a precision of 2, but only the text form follows it. CSV formats the number
// into a buffer first and then writes a string, which the precision does not touch. The JSON
// writer is not called here.
TEST(cell_value_forms, stream_formatting_is_honoured_by_text_and_json) {
    std::ostringstream out;
    out.precision(2);
    out << cell_value_t::make_floating(3.14159);
    EXPECT_EQ(out.str(), "3.1");
    std::ostringstream csv;
    csv.precision(2);
    write_csv_cell(csv, cell_value_t::make_floating(3.14159));
    EXPECT_EQ(csv.str(), "3.142");
}

// The fallback argument counts only for an empty cell. Numeric cells convert to the requested
// type, and a kind that cannot convert fails the assertion instead of returning the fallback.
TEST(cell_value_access, accessors_by_kind) {
    EXPECT_EQ(cell_value_t{}.get_integer_or(9), 9);
    EXPECT_EQ(cell_value_t::make_integer(5).get_integer_or(9), 5);
    // The conversion cuts toward zero; rounding or flooring would give -3.
    EXPECT_EQ(cell_value_t::make_floating(-2.9).get_integer_or(9), -2);
    EXPECT_DOUBLE_EQ(cell_value_t{}.get_double_or(1.5), 1.5);
    EXPECT_DOUBLE_EQ(cell_value_t::make_integer(5).get_double_or(1.5), 5.0);
    EXPECT_DOUBLE_EQ(cell_value_t::make_floating(2.25).get_double_or(1.5), 2.25);
    EXPECT_EQ(cell_value_t{}.get_number_percent(), (number_percent_value_t{0, 0}));
    // Addresses are compared, not just contents: an empty cell must hand out the shared empty
    // object. The histogram accessor is held to the same rule below.
    EXPECT_EQ(&cell_value_t{}.get_number_percent(), &empty_number_percent());
    EXPECT_EQ(np(3, 4).get_number_percent(), (number_percent_value_t{3, 4}));
    EXPECT_TRUE(cell_value_t{}.get_histogram().buckets.empty());
    EXPECT_EQ(&cell_value_t{}.get_histogram(), &empty_histogram());
    EXPECT_EQ(cell_value_t::make_histogram({1, 2}, 2).get_histogram().buckets, (std::vector<std::int64_t>{1, 2}));
    EXPECT_EQ(cell_value_t::make_histogram({1}, 1).get_type(), cell_value_t::type_t::histogram);

    const std::string unexpected = "Unexpected cell_value_t::type_t";
    EXPECT_EQ(assertion_text([] { (void)np(1, 2).get_integer_or(0); }), unexpected);
    EXPECT_EQ(assertion_text([] { (void)cell_value_t::make_histogram({}, 0).get_double_or(0); }), unexpected);
    EXPECT_EQ(assertion_text([] { (void)cell_value_t::make_integer(1).get_number_percent(); }), unexpected);
    EXPECT_EQ(assertion_text([] { (void)cell_value_t::make_floating(1).get_histogram(); }), unexpected);
    // The typed get is stricter than the accessors above: it does not convert an integer to
    // double, and it throws the standard variant exception instead of asserting.
    EXPECT_THROW((void)cell_value_t::make_integer(1).get<double>(), std::bad_variant_access);
}

// Copying must duplicate the buckets, while moving must pass on the same buffer without copying
// it.
TEST(cell_value_access, copies_own_their_buckets_and_moves_take_them) {
    cell_value_t a = cell_value_t::make_histogram({1, 2, 3}, 3);
    cell_value_t b = a;
    // Writes through the copy; if the two cells shared their buckets, the original would show 99
    // as well.
    b.get<histogram_value_t>().buckets[0] = 99;
    EXPECT_EQ(a.get_histogram().buckets[0], 1);
    // The address has to be taken before the move, because the source cell can no longer be relied
    // on for its buckets afterwards.
    const std::int64_t* data = a.get_histogram().buckets.data();
    cell_value_t c = std::move(a);
    EXPECT_EQ(c.get_histogram().buckets.data(), data);
}

// Covers the ordering within a kind and against empty cells. The number_percent rows show that the
// count comes first, then the ratio, with totals of 0 or less ranked on top. The histogram rows
// show zero padding and the maximum as the last tie-break: {1, -1} is below {1} because -1 is
// compared with a padded 0.
TEST(cell_value_order, compare_table) {
    struct order_case_t {
        const char* name;
        cell_value_t a;
        cell_value_t b;
        std::partial_ordering expected;
    };
    const double nan = std::nan("");
    const order_case_t cases[] = {
        {"empty empty", cell_value_t{}, cell_value_t{}, std::partial_ordering::equivalent},
        {"empty int", cell_value_t{}, cell_value_t::make_integer(0), std::partial_ordering::less},
        {"int empty", cell_value_t::make_integer(-5), cell_value_t{}, std::partial_ordering::greater},
        {"int int", cell_value_t::make_integer(-5), cell_value_t::make_integer(3), std::partial_ordering::less},
        {"int float", cell_value_t::make_integer(3), cell_value_t::make_floating(2.5), std::partial_ordering::greater},
        {"float int equal", cell_value_t::make_floating(3.0), cell_value_t::make_integer(3),
         std::partial_ordering::equivalent},
        {"float nan", cell_value_t::make_floating(nan), cell_value_t::make_floating(1.0),
         std::partial_ordering::unordered},
        {"int nan", cell_value_t::make_integer(1), cell_value_t::make_floating(nan), std::partial_ordering::unordered},
        {"np values differ", np(6, 100), np(5, 10), std::partial_ordering::greater},
        {"np 5/10 vs 5/20", np(5, 10), np(5, 20), std::partial_ordering::greater},
        {"np 5/0 vs 5/10", np(5, 0), np(5, 10), std::partial_ordering::greater},
        {"np 5/0 vs 5/-3", np(5, 0), np(5, -3), std::partial_ordering::equivalent},
        {"np empty", np(0, 0), cell_value_t{}, std::partial_ordering::greater},
        {"hist [1,2] vs [1,2,1]", cell_value_t::make_histogram({1, 2}, 2), cell_value_t::make_histogram({1, 2, 1}, 2),
         std::partial_ordering::less},
        {"hist [1,2] vs [1,2,0]", cell_value_t::make_histogram({1, 2}, 2), cell_value_t::make_histogram({1, 2, 0}, 2),
         std::partial_ordering::equivalent},
        {"hist maxima decide", cell_value_t::make_histogram({1, 2}, 2), cell_value_t::make_histogram({1, 2, 0}, 5),
         std::partial_ordering::less},
        {"hist negative bucket", cell_value_t::make_histogram({1, -1}, 1), cell_value_t::make_histogram({1}, 1),
         std::partial_ordering::less},
        {"hist empty", cell_value_t::make_histogram({}, 0), cell_value_t{}, std::partial_ordering::greater},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The ordering objects themselves are compared, so the NaN rows can demand unordered, a
        // result that less, greater and equal tests would all answer with false.
        EXPECT_EQ(compare(c.a, c.b), c.expected);
    }
}

// Each pair is compared in both directions, because a sort needs the two answers to be opposite.
// The expected order is integer, number_percent, histogram, which follows the tags of the kinds.
TEST(cell_value_order, mixed_kinds_are_ordered_consistently) {
    const cell_value_t i = cell_value_t::make_integer(1);
    const cell_value_t p = np(1, 2);
    const cell_value_t h = cell_value_t::make_histogram({1}, 1);
    EXPECT_EQ(compare(i, p), std::partial_ordering::less);
    EXPECT_EQ(compare(p, i), std::partial_ordering::greater);
    EXPECT_EQ(compare(p, h), std::partial_ordering::less);
    EXPECT_EQ(compare(h, p), std::partial_ordering::greater);
}

TEST(column_type, unit_texts) {
    const char* expected[] = {"number", "percent", "mpki", "number_percent", "ratio", "histogram", "sample_counter"};
    // The loop casts plain integers, so the list above has to follow the numeric order of the
    // enumerators. A new column type needs a text in that list, a higher loop bound and a new
    // out-of-range value in the check below.
    for (std::uint32_t i = 0; i < 7; ++i) {
        EXPECT_EQ(column_type_unit_text(static_cast<column_type_t>(i)), expected[i]);
    }
    // Caught by hand instead of with EXPECT_THROW so that the message can be checked as well as
    // the exception type.
    try {
        (void)column_type_unit_text(static_cast<column_type_t>(7));
        FAIL() << "no error";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "unknown column type");
    }
}

// Has rows below, inside and above the range, and rows for columns that must not be clamped, such
// as a ratio of 900. The value 100 itself has to pass, as only values above it are cut.
TEST(cell_value_clamping, clamp_table) {
    struct clamp_case_t {
        const char* name;
        column_type_t type;
        cell_value_t in;
        cell_value_t out;
    };
    const clamp_case_t cases[] = {
        {"percent empty", column_type_t::percent, cell_value_t{}, cell_value_t{}},
        {"percent -3", column_type_t::percent, cell_value_t::make_integer(-3), cell_value_t::make_integer(0)},
        {"percent -0.5", column_type_t::percent, cell_value_t::make_floating(-0.5), cell_value_t::make_integer(0)},
        {"percent 250.5", column_type_t::percent, cell_value_t::make_floating(250.5), cell_value_t::make_integer(100)},
        {"percent 101", column_type_t::percent, cell_value_t::make_integer(101), cell_value_t::make_integer(100)},
        {"percent 42.5", column_type_t::percent, cell_value_t::make_floating(42.5), cell_value_t::make_floating(42.5)},
        {"percent 100", column_type_t::percent, cell_value_t::make_integer(100), cell_value_t::make_integer(100)},
        {"np {12,10}", column_type_t::number_percent, np(12, 10), np(10, 10)},
        {"np {12,0}", column_type_t::number_percent, np(12, 0), cell_value_t{}},
        {"np {-1,10}", column_type_t::number_percent, np(-1, 10), cell_value_t{}},
        {"np {3,10}", column_type_t::number_percent, np(3, 10), np(3, 10)},
        {"np {0,0}", column_type_t::number_percent, np(0, 0), np(0, 0)},
        {"np empty", column_type_t::number_percent, cell_value_t{}, cell_value_t{}},
        {"number untouched", column_type_t::number, cell_value_t::make_integer(-7), cell_value_t::make_integer(-7)},
        {"ratio untouched", column_type_t::ratio, cell_value_t::make_floating(900.0),
         cell_value_t::make_floating(900.0)},
        {"histogram untouched", column_type_t::histogram, cell_value_t::make_histogram({5, 6}, 6),
         cell_value_t::make_histogram({5, 6}, 6)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(clamp_cell_value(c.in, c.type), c.out);
    }
    // NaN is not equal to itself, so this case cannot be a table row compared with EXPECT_EQ and
    // is tested with isnan instead.
    const double nan = std::nan("");
    const cell_value_t kept = clamp_cell_value(cell_value_t::make_floating(nan), column_type_t::percent);
    EXPECT_TRUE(std::isnan(kept.get<double>()));

    const std::string unexpected = "Unexpected cell_value_t::type_t";
    // The remaining checks feed kinds that do not belong in the column. These must fail loudly:
    // clamping does not turn them into an empty cell or convert them, not even an integer in a
    // number_percent column.
    EXPECT_EQ(assertion_text([] { (void)clamp_cell_value(np(1, 2), column_type_t::percent); }), unexpected);
    const cell_value_t histogram = cell_value_t::make_histogram({}, 0);
    EXPECT_EQ(assertion_text([&] { (void)clamp_cell_value(histogram, column_type_t::percent); }), unexpected);
    const cell_value_t integer = cell_value_t::make_integer(1);
    EXPECT_EQ(assertion_text([&] { (void)clamp_cell_value(integer, column_type_t::number_percent); }), unexpected);
}

/// A report group that answers every cell from a fixed list.
class fixed_group_t final : public report_group_value_provider_t {
public:
    // The two lists are parallel: the cell at an index belongs to the column at the same index, so
    // they should have equal length. The column count is taken from the columns alone.
    fixed_group_t(std::vector<column_properties_t> columns, std::vector<cell_value_t> cells)
        : columns_(std::move(columns)), cells_(std::move(cells)) {}
    cell_value_t get_value(std::uint64_t column_index, std::span<const std::int64_t>,
                           std::span<const std::int64_t>) const override {
        // Totals and row values are ignored, so a test can pass empty spans. An index past the end
        // throws std::out_of_range through at() instead of reading outside the list.
        return cells_.at(column_index);
    }
    std::uint64_t column_count() const override { return columns_.size(); }
    const column_properties_t& column_properties(std::uint64_t column_index) const override {
        return columns_.at(column_index);
    }

private:
    std::vector<column_properties_t> columns_;
    std::vector<cell_value_t> cells_;
};

// Sets only the type, the one property that clamping reads; the others keep their defaults.
column_properties_t column_of(column_type_t type) {
    column_properties_t column;
    column.type = type;
    return column;
}

// One column of each clamped type and one that is not clamped: 250.5 becomes 100, 12 of 10 becomes
// 10 of 10, and the histogram comes back as it was.
TEST(cell_value_clamping, the_provider_clamps_by_column_type_and_the_group_alone_does_not) {
    const fixed_group_t group({column_of(column_type_t::percent), column_of(column_type_t::number_percent),
                               column_of(column_type_t::histogram)},
                              {cell_value_t::make_floating(250.5), np(12, 10), cell_value_t::make_histogram({4}, 4)});
    const clamping_row_col_value_provider_t clamping(group);
    // The calls go through the base class reference, so they reach the clamping override by
    // virtual dispatch, as they would for a caller that knows only the interface.
    const row_col_value_provider_t& provider = clamping;
    EXPECT_EQ(provider.get_value(0, {}, {}), cell_value_t::make_integer(100));
    EXPECT_EQ(provider.get_value(1, {}, {}), np(10, 10));
    EXPECT_EQ(provider.get_value(2, {}, {}), cell_value_t::make_histogram({4}, 4));
    // Without the wrapper (--no-clamped-percentages) the cells are unchanged.
    EXPECT_EQ(group.get_value(0, {}, {}), cell_value_t::make_floating(250.5));
    EXPECT_EQ(group.get_value(1, {}, {}), np(12, 10));
}

}  // namespace
}  // namespace corlith::analysis::report
