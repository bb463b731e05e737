#pragma once

// The per-function rows and the totals of a report group's loaded samples,
// as one loading task collects them and as the load merges them.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <vector>

#include "core/assertion.h"

namespace corlith::analysis::report {

/// Adds the values of `b` into `a`, element by element and wrapping. An empty
/// `a` takes `b`'s contents over and leaves `b` empty; a shorter `a` is
/// widened with zeros first.
inline void add_values(std::vector<std::int64_t>& a, std::vector<std::int64_t>& b) {
    if (&a == &b) {
        for (std::int64_t& value : a) {
            value = static_cast<std::int64_t>(static_cast<std::uint64_t>(value) * 2U);
        }
        return;
    }
    if (a.empty()) {
        a.swap(b);
        b.clear();
        return;
    }
    if (b.size() > a.size()) {
        a.resize(b.size(), 0);
    }
    for (std::size_t i = 0; i < b.size(); ++i) {
        a[i] = static_cast<std::int64_t>(static_cast<std::uint64_t>(a[i]) + static_cast<std::uint64_t>(b[i]));
    }
}

/// One row of counter values per leaf symbol uid, and the group's totals.
class column_data_accumulator_t {
public:
    /// No rows, `column_count` zeros as totals, at least one column.
    explicit column_data_accumulator_t(std::uint64_t column_count)
        : totals(static_cast<std::size_t>(column_count), 0), n_columns(std::max<std::uint64_t>(column_count, 1)) {}

    /// Merges `to_append` into this one; rows missing here move over. Both
    /// must have the same column count ("n_columns == to_append.n_columns").
    void append(column_data_accumulator_t& to_append) {
        CORLITH_CHECK(n_columns == to_append.n_columns);
        for (auto& [key, row] : to_append.rows) {
            auto [it, inserted] = rows.try_emplace(key);
            if (inserted) {
                it->second = std::move(row);
            } else {
                add_values(it->second, row);
            }
        }
        to_append.rows.clear();
        add_values(totals, to_append.totals);
    }

    std::unordered_map<std::uint64_t, std::vector<std::int64_t>> rows;
    std::vector<std::int64_t> totals;
    std::uint64_t n_columns = 1;
};

}  // namespace corlith::analysis::report
