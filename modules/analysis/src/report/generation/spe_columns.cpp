/*
 * Turns flat counter arrays into report cells, where each cluster owns a run of
 * num_raw_spe_columns values. select_spe_cluster_blocks checks the sizes and cuts out one
 * cluster's block, the formula objects compute a cell or a value/total pair from it, and
 * spe_share_cell decides whether a pair yields a cell at all. The formulas here receive the totals
 * block too but do not read it. spe_column_table_t then serves a finished list of columns by
 * index.
 */
#include "analysis/report/generation/spe_columns.h"

#include "core/assertion.h"
#include "core/span_utils.h"

namespace corlith::analysis::report {

spe_cluster_blocks_t select_spe_cluster_blocks(std::uint64_t cluster_index, std::uint64_t num_clusters,
                                               std::span<const counter_value_t> totals,
                                               std::span<const counter_value_t> row_values) {
    // The announced cluster count is checked apart from the array sizes, as neither implies the
    // other. With 5 clusters and 280 counters, index 1 passes all three checks and index 2 stops
    // at the totals.
    CORLITH_CHECK(cluster_index < num_clusters);
    // base_index + 140 <= size holds exactly when the cluster index is below
    // size / 140; tested that way, a huge index cannot wrap past the test.
    if (cluster_index >= totals.size() / num_raw_spe_columns) {
        CORLITH_FAIL("(base_index + num_raw_spe_columns) <= totals.size()");
    }
    if (cluster_index >= row_values.size() / num_raw_spe_columns) {
        CORLITH_FAIL("(base_index + num_raw_spe_columns) <= row_values.size()");
    }
    // This product cannot overflow: the checks above have shown that a whole block from this base
    // lies inside both arrays. Index 1 gives base 140 and the counters 140 to 279.
    const std::uint64_t base_index = cluster_index * num_raw_spe_columns;
    const auto block = [base_index](std::span<const counter_value_t> values) {
        return spe_block_t(span_first(span_skip(values, base_index), num_raw_spe_columns).data(),
                           num_raw_spe_columns);
    };
    return {block(totals), block(row_values)};
}

// A zero or negative side gives the empty cell, so a share of 0 is never shown as 0 % and a total
// that wrapped below zero never divides.
cell_value_t spe_share_cell(number_percent_value_t share) noexcept {
    if (share.value >= 1 && share.total >= 1) {
        return cell_value_t::make_number_percent(share.value, share.total);
    }
    return {};
}

column_properties_t make_spe_typed_column(std::string&& cluster_name, std::string&& group_name, std::string&& title,
                                          std::string&& description, column_type_t type,
                                          column_hierarchy_group_tag_t hierarchy_group_tag,
                                          column_colour_preference_t colour_preference, bool selectable,
                                          std::optional<std::uint64_t> parent_column) {
    column_properties_t column =
        make_raw_profile_column(std::move(cluster_name), std::move(group_name), std::move(title),
                                std::move(description), parent_column, type, hierarchy_group_tag, colour_preference,
                                selectable, true);
    // Visibility follows the row filter flag that make_raw_profile_column worked out, which can be
    // false even for a selectable column, as with raw counters.
    column.show_by_default = column.counts_for_row_filter;
    return column;
}

column_properties_t make_spe_number_percent_column(std::string&& cluster_name, std::string&& group_name,
                                                   std::string&& title, std::string&& description,
                                                   column_hierarchy_group_tag_t hierarchy_group_tag,
                                                   column_colour_preference_t colour_preference,
                                                   column_properties_number_percent_t&& texts, bool selectable,
                                                   std::optional<std::uint64_t> parent_column) {
    column_properties_t column =
        make_report_column(std::move(texts), std::move(cluster_name), std::move(group_name), std::move(title),
                           std::move(description), parent_column, hierarchy_group_tag, colour_preference, selectable,
                           true);
    // The copy runs the other way from the typed columns: here the helper's visibility decides the
    // row filter flag. Both kinds end with two equal flags.
    column.counts_for_row_filter = column.show_by_default;
    return column;
}

namespace spe_formula {

// The operands become doubles before the division, which keeps the fraction and avoids the
// overflow that the lowest integer divided by -1 would cause.
cell_value_t mean(std::int64_t value, std::int64_t divisor) noexcept {
    if (divisor == 0) {
        return {};
    }
    return cell_value_t::make_floating(static_cast<double>(value) / static_cast<double>(divisor));
}

// Nine samples or fewer, negative counts included, give the empty cell. From ten on, 5 events in
// 10 samples give 500.0; multiplying as double keeps a large count from overflowing.
cell_value_t per_thousand_samples(std::int64_t value, std::int64_t samples) noexcept {
    if (samples <= 9) {
        return {};
    }
    return cell_value_t::make_floating(static_cast<double>(value) * 1000.0 / static_cast<double>(samples));
}

}  // namespace spe_formula

using namespace spe_formula;

cell_value_t l1d_miss_mpki_t::operator()(spe_block_t, spe_block_t r) const noexcept {
    return per_thousand_samples(l1c_miss_loads(r), sum<spe_raw::samples>(r));
}

// Cost above the theoretical peak, as a share of all execution cycles: cost 100 and peak 20 give
// 80 of 400 cycles. The subtraction is unsigned because signed overflow is undefined, while
// unsigned values wrap. A cost below the peak leaves a negative value.
number_percent_value_t l1c_miss_slowdown_t::operator()(spe_block_t, spe_block_t r) const noexcept {
    const auto wasted = static_cast<std::int64_t>(static_cast<std::uint64_t>(sourced_loads_cost(r)) -
                                                  static_cast<std::uint64_t>(l1c_peak_cycles(r)));
    return {wasted, sum<spe_raw::execution_cycles>(r)};
}

cell_value_t l1c_miss_slowdown_multiplier_t::operator()(spe_block_t, spe_block_t r) const noexcept {
    const std::int64_t peak = l1c_peak_cycles(r);
    const std::int64_t cost = sourced_loads_cost(r);
    // Only a positive peak divides: without loads of a valid latency the
    // classification leaves the cost at 0, and damaged counters must not
    // make a division by zero.
    if (peak >= 1 && peak < cost) {
        return cell_value_t::make_floating(static_cast<double>(cost) / static_cast<double>(peak));
    }
    // A cost at or below the peak also ends here, so the multiplier never drops under 1.0.
    return cell_value_t::make_floating(1.0);
}

cell_value_t l1c_theoretical_peak_t::operator()(spe_block_t, spe_block_t r) const noexcept {
    return plain(l1c_peak_cycles(r));
}

cell_value_t mean_cost_l1c_misses_t::operator()(spe_block_t, spe_block_t r) const noexcept {
    return mean(l1c_miss_loads_cost(r), l1c_miss_loads_valid(r));
}

number_percent_value_t loads_l1c_misses_t::operator()(spe_block_t, spe_block_t r) const noexcept {
    return {l1c_miss_loads(r), sourced_loads(r)};
}

number_percent_value_t cost_l1c_misses_t::operator()(spe_block_t, spe_block_t r) const noexcept {
    return {l1c_miss_loads_cost(r), sourced_loads_cost(r)};
}

// The three late prefetch counters lie side by side: the count, then the loads with a valid
// latency, then their cost. Cost 30 over 3 valid loads gives 10.0.
cell_value_t mean_cost_late_prefetches_t::operator()(spe_block_t, spe_block_t r) const noexcept {
    return mean(sum<spe_raw::late_prefetch + 2>(r), sum<spe_raw::late_prefetch + 1>(r));
}

// The total adds just the first load source to the late prefetches: counts of 2 and 6 give 2 of 8,
// whatever the other sources hold.
number_percent_value_t loads_late_prefetches_t::operator()(spe_block_t, spe_block_t r) const noexcept {
    return {sum<spe_raw::late_prefetch>(r), sum<spe_raw::late_prefetch, spe_raw::first_load_source>(r)};
}

// Unlike the load share above, this total takes in the cost of all load sources. Late prefetch
// cost 30 beside source costs 50 and 20 gives 30 of 100.
number_percent_value_t cost_late_prefetches_t::operator()(spe_block_t, spe_block_t r) const noexcept {
    const std::int64_t cost = sum<spe_raw::late_prefetch + 2>(r);
    return {cost, static_cast<std::int64_t>(static_cast<std::uint64_t>(cost) +
                                            static_cast<std::uint64_t>(sourced_loads_cost(r)))};
}

// memset_ops counts in the value but is not part of load_store_ops: 6 loads, 3 stores, 1 memcpy
// and 2 memsets give 3 of 10.
number_percent_value_t other_load_store_ops_t::operator()(spe_block_t, spe_block_t r) const noexcept {
    return {sum<spe_raw::ldst_gcs, spe_raw::ldst_mte_tag, spe_raw::ldst_virtual_msr, spe_raw::ldst_unspecified,
                spe_raw::memset_ops, spe_raw::memcpy_ops>(r),
            load_store_ops(r)};
}

cell_value_t tlb_accesses_t::operator()(spe_block_t, spe_block_t r) const noexcept {
    return plain(sum<spe_raw::tlb_access_no_walk, spe_raw::tlb_walk>(r));
}

// Accesses with and without a walk are separate counters, so the total needs both: 3 without and 1
// with a walk give 1 of 4.
number_percent_value_t tlb_walks_t::operator()(spe_block_t, spe_block_t r) const noexcept {
    return {sum<spe_raw::tlb_walk>(r), sum<spe_raw::tlb_access_no_walk, spe_raw::tlb_walk>(r)};
}

cell_value_t mean_tlb_walk_cost_t::operator()(spe_block_t, spe_block_t r) const noexcept {
    return mean(sum<spe_raw::tlb_walk_cycles>(r), sum<spe_raw::tlb_walk_valid>(r));
}

cell_value_t tlb_walk_pki_t::operator()(spe_block_t, spe_block_t r) const noexcept {
    return per_thousand_samples(sum<spe_raw::tlb_walk>(r), sum<spe_raw::samples>(r));
}

// The table keeps a view of the columns, not a copy, so the caller's list must outlive it and must
// not reallocate meanwhile.
spe_column_table_t::spe_column_table_t(std::span<const spe_column_properties_t> columns, std::uint64_t num_clusters)
    : columns_(columns), num_clusters_(num_clusters) {}

cell_value_t spe_column_table_t::get_value(std::uint64_t column_index, std::span<const std::int64_t> totals,
                                           std::span<const std::int64_t> row_values) const {
    if (column_index >= columns_.size()) {
        CORLITH_FAIL("Invalid column index");
    }
    // An empty row means no values and is answered before the accessor runs, since its size check
    // would fail. A bad column index still fails first, even for an empty row.
    if (row_values.empty()) {
        return {};
    }
    return columns_[column_index].accessor(num_clusters_, totals, row_values);
}

std::uint64_t spe_column_table_t::column_count() const {
    return columns_.size();
}

const column_properties_t& spe_column_table_t::column_properties(std::uint64_t column_index) const {
    if (column_index >= columns_.size()) {
        CORLITH_FAIL("Invalid column index");
    }
    return columns_[column_index];
}

}  // namespace corlith::analysis::report
