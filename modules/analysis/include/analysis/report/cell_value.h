#pragma once

// The unit of a report column, the three written forms of a report table cell
// (terminal text, CSV, JSON), the ordering by which rows are ranked, and the
// value providers through which report groups hand out their cells. The cell
// itself is analysis/cells/cell.h.

#include <compare>
#include <cstddef>
#include <cstdint>
#include <ostream>
#include <span>
#include <string_view>

#include "analysis/cells/cell.h"

namespace corlith::analysis::report {

/// The unit of a report column's cells.
enum class column_type_t : std::uint32_t {
    number = 0,
    percent = 1,
    mpki = 2,
    number_percent = 3,
    ratio = 4,
    histogram = 5,
    sample_counter = 6,
};

/// The unit text of the JSON column lists ("number" ... "sample_counter"); a
/// value above 6 raises std::invalid_argument "unknown column type".
[[nodiscard]] std::string_view column_type_unit_text(column_type_t type);

/// The share of `value` in `total` in hundredths of a percent, truncated
/// toward zero: value × 10000 / total, computed without overflow. `total`
/// must not be 0.
[[nodiscard]] std::int64_t number_percent_basis_points(std::int64_t value, std::int64_t total) noexcept;

/// The share as a percentage with two truncated decimals (2 of 3 → 66.66);
/// `total` must be positive.
[[nodiscard]] double number_percent_share(std::int64_t value, std::int64_t total) noexcept;

/// Text form (terminal tables): nothing for an empty cell, integers in
/// decimal, doubles with the stream's formatting (nothing for NaN and the
/// infinities), "value (share%)" for a
/// number_percent cell with a positive total (nothing otherwise), histogram
/// counts joined by ":".
std::ostream& operator<<(std::ostream& out, const cell_value_t& cell);

/// CSV form: never quoted. number_percent writes its value only; doubles are
/// fixed with three decimals, trailing zeros and a trailing "." removed; NaN
/// and the infinities write nothing, like an empty cell.
void write_csv_cell(std::ostream& out, const cell_value_t& cell);

/// JSON form: "null" for an empty cell, a double that is not finite and a
/// number_percent cell without a positive total; a histogram as "[a,b,c]".
void write_json_cell(std::ostream& out, const cell_value_t& cell);

/// Three-way comparison of two cells of one column (empty is the least).
[[nodiscard]] std::partial_ordering compare(const cell_value_t& a, const cell_value_t& b);

struct column_properties_t;

/// What hands out the cells of a report: the cell of a column for one row,
/// given the group's totals and the row's values (one 64-bit value per
/// counter, in the group's counter order).
class row_col_value_provider_t {
public:
    row_col_value_provider_t() = default;
    row_col_value_provider_t(const row_col_value_provider_t&) = delete;
    row_col_value_provider_t& operator=(const row_col_value_provider_t&) = delete;

    [[nodiscard]] virtual cell_value_t get_value(std::uint64_t column_index, std::span<const std::int64_t> totals,
                                                 std::span<const std::int64_t> row_values) const = 0;
    virtual ~row_col_value_provider_t();
};

/// A report group as the printers see it: a cell provider that also tells
/// its column count and each column's properties.
class report_group_value_provider_t : public row_col_value_provider_t {
public:
    [[nodiscard]] virtual std::uint64_t column_count() const = 0;
    [[nodiscard]] virtual const column_properties_t& column_properties(std::uint64_t column_index) const = 0;
};

/// Wraps a report group and clamps its percentage cells: percent cells to
/// 0..100, number_percent cells to a count no larger than a positive total
/// (a negative count, or a count above a total below 1, gives an empty
/// cell). Other columns pass unchanged.
class clamping_row_col_value_provider_t final : public row_col_value_provider_t {
public:
    explicit clamping_row_col_value_provider_t(const report_group_value_provider_t& group) noexcept : group_(group) {}

    [[nodiscard]] cell_value_t get_value(std::uint64_t column_index, std::span<const std::int64_t> totals,
                                         std::span<const std::int64_t> row_values) const override;

private:
    const report_group_value_provider_t& group_;
};

/// The clamping of one cell for a column of `type`.
[[nodiscard]] cell_value_t clamp_cell_value(cell_value_t cell, column_type_t type);

}  // namespace corlith::analysis::report
