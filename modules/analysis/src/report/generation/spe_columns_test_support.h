#pragma once

// Rows, expected cells and column lookups for the SPE column tests.

#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "analysis/report/generation/spe_columns.h"

namespace corlith::analysis::report::testing {

using counters_t = std::vector<counter_value_t>;
using assignments_t = std::vector<std::pair<spe_raw_column_t, counter_value_t>>;

/// The counters of one cluster with the given counters set, the rest 0.
inline counters_t block_with(const assignments_t& values) {
    counters_t row(num_raw_spe_columns, 0);
    for (const auto& [index, value] : values) {
        row.at(index) = value;
    }
    return row;
}

inline cell_value_t empty() {
    return {};
}
inline cell_value_t integer(std::int64_t value) {
    return cell_value_t::make_integer(value);
}
inline cell_value_t floating(double value) {
    return cell_value_t::make_floating(value);
}
inline cell_value_t share(std::int64_t value, std::int64_t total) {
    return cell_value_t::make_number_percent(value, total);
}

/// The column titled `title`; a missing title throws std::out_of_range.
inline const spe_column_properties_t& by_title(const spe_column_list_t& columns, std::string_view title) {
    for (const spe_column_properties_t& column : columns) {
        if (column.title == title) {
            return column;
        }
    }
    throw std::out_of_range(std::string(title));
}

/// The index of the column titled `title`.
inline std::size_t index_of(const spe_column_list_t& columns, std::string_view title) {
    return static_cast<std::size_t>(&by_title(columns, title) - columns.data());
}

/// The cell of the column titled `title` over the row of a one-cluster
/// report (totals all 0).
inline cell_value_t cell_of(const spe_column_list_t& columns, std::string_view title, const counters_t& row) {
    const counters_t totals(num_raw_spe_columns, 0);
    return by_title(columns, title).accessor(1, totals, row);
}

}  // namespace corlith::analysis::report::testing
