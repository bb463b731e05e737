#pragma once

// The columns of the SPE report and how their cells are computed. Each
// column carries a cell accessor: a copyable callable that turns the raw
// counters of one report row (see spe_raw_counters.h) into a cell. The
// accessors made here bind one stateless formula to one CPU cluster, check
// that the cluster's block lies inside the totals and the row, and hand the
// formula the 140 counters of that block only.
//
// Formulas come in two kinds. A typed formula returns its cell itself (a
// double, an integer or the empty cell). A share formula returns a (value,
// total) pair; the number-percent accessor turns it into a number-percent
// cell when both are at least 1 and into the empty cell otherwise, so that
// rule lives in one place.
//
// Sums of counters are formed unsigned and read back as signed 64-bit values:
// damaged counters wrap instead of overflowing. No formula yields an infinite
// or NaN double: every division is by a non-zero value of at most 64 bits.

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "analysis/report/cell_value.h"
#include "analysis/report/generation/backtrace_report.h"
#include "analysis/report/generation/spe_raw_counters.h"
#include "analysis/report/raw_profile_metadata.h"

namespace corlith::analysis::report {

/// The counters of one cluster, as a formula sees them.
using spe_block_t = std::span<const counter_value_t, num_raw_spe_columns>;

/// The cell of a column for one row: (number of clusters of the report,
/// report totals, row values); totals and row hold num_clusters × 140
/// counters.
using spe_cell_accessor_t =
    std::function<cell_value_t(std::uint64_t, std::span<const counter_value_t>, std::span<const counter_value_t>)>;

/// One column of an SPE report group: its properties and its cell accessor.
/// A column's index is its position in the group's column list.
struct spe_column_properties_t : column_properties_t {
    spe_cell_accessor_t accessor;
};

using spe_column_list_t = std::vector<spe_column_properties_t>;

/// A typed formula: stateless, (cluster totals, cluster row) -> cell.
template <typename F>
concept spe_typed_formula = std::is_empty_v<F> && std::copy_constructible<F> &&
                            requires(const F formula, spe_block_t block) {
                                { formula(block, block) } -> std::same_as<cell_value_t>;
                            };

/// A share formula: stateless, (cluster totals, cluster row) -> (value, total).
template <typename F>
concept spe_share_formula = std::is_empty_v<F> && std::copy_constructible<F> &&
                            requires(const F formula, spe_block_t block) {
                                { formula(block, block) } -> std::same_as<number_percent_value_t>;
                            };

/// The two blocks of one cluster.
struct spe_cluster_blocks_t {
    spe_block_t totals;
    spe_block_t row;
};

/// Finds the block of `cluster_index` in the totals and the row. Fails with
/// "cluster_index < num_clusters", "(base_index + num_raw_spe_columns) <=
/// totals.size()" or "(base_index + num_raw_spe_columns) <=
/// row_values.size()", in that order; the totals are checked although no
/// formula reads them.
[[nodiscard]] spe_cluster_blocks_t select_spe_cluster_blocks(std::uint64_t cluster_index, std::uint64_t num_clusters,
                                                             std::span<const counter_value_t> totals,
                                                             std::span<const counter_value_t> row_values);

/// The number-percent cell of a share: (value, total) when both are at least
/// 1, else the empty cell.
[[nodiscard]] cell_value_t spe_share_cell(number_percent_value_t share) noexcept;

/// The accessor of a typed formula bound to a cluster.
template <spe_typed_formula Formula>
struct spe_typed_accessor_t {
    std::uint64_t cluster_index = 0;
    [[no_unique_address]] Formula formula{};

    [[nodiscard]] cell_value_t operator()(std::uint64_t num_clusters, std::span<const counter_value_t> totals,
                                          std::span<const counter_value_t> row_values) const {
        const spe_cluster_blocks_t blocks = select_spe_cluster_blocks(cluster_index, num_clusters, totals, row_values);
        return formula(blocks.totals, blocks.row);
    }
};

/// The accessor of a share formula bound to a cluster.
template <spe_share_formula Formula>
struct spe_share_accessor_t {
    std::uint64_t cluster_index = 0;
    [[no_unique_address]] Formula formula{};

    [[nodiscard]] cell_value_t operator()(std::uint64_t num_clusters, std::span<const counter_value_t> totals,
                                          std::span<const counter_value_t> row_values) const {
        const spe_cluster_blocks_t blocks = select_spe_cluster_blocks(cluster_index, num_clusters, totals, row_values);
        return spe_share_cell(formula(blocks.totals, blocks.row));
    }
};

/// The properties of a typed SPE column (see `make_raw_profile_column`):
/// empty extra text, `compatible_with_code_views` set. `selectable` marks a
/// column whose values make a row count as having data and that is shown by
/// default (never for raw counter columns). The texts are moved from.
[[nodiscard]] column_properties_t make_spe_typed_column(std::string&& cluster_name, std::string&& group_name,
                                                        std::string&& title, std::string&& description,
                                                        column_type_t type,
                                                        column_hierarchy_group_tag_t hierarchy_group_tag,
                                                        column_colour_preference_t colour_preference, bool selectable,
                                                        std::optional<std::uint64_t> parent_column);

/// The properties of a number-percent SPE column (see `make_report_column`),
/// with its four texts, the flags as above.
[[nodiscard]] column_properties_t make_spe_number_percent_column(
    std::string&& cluster_name, std::string&& group_name, std::string&& title, std::string&& description,
    column_hierarchy_group_tag_t hierarchy_group_tag, column_colour_preference_t colour_preference,
    column_properties_number_percent_t&& texts, bool selectable, std::optional<std::uint64_t> parent_column);

/// A typed column whose cells are `formula` over the counters of cluster
/// `cluster_index`. The type must be one a plain column may have (number,
/// percent, mpki, sample_counter).
template <spe_typed_formula Formula>
[[nodiscard]] spe_column_properties_t make_processor_column_accessor(
    std::uint64_t cluster_index, std::string cluster_name, std::string group_name, std::string title,
    std::string description, column_type_t type, column_hierarchy_group_tag_t hierarchy_group_tag,
    column_colour_preference_t colour_preference, bool selectable, Formula formula,
    std::optional<std::uint64_t> parent_column) {
    return spe_column_properties_t{
        make_spe_typed_column(std::move(cluster_name), std::move(group_name), std::move(title), std::move(description),
                              type, hierarchy_group_tag, colour_preference, selectable, parent_column),
        spe_typed_accessor_t<Formula>{cluster_index, formula}};
}

/// A number-percent column whose cells are the share `formula` gives over
/// the counters of cluster `cluster_index`.
template <spe_share_formula Formula>
[[nodiscard]] spe_column_properties_t make_processor_column_accessor(
    std::uint64_t cluster_index, std::string cluster_name, std::string group_name, std::string title,
    std::string description, column_hierarchy_group_tag_t hierarchy_group_tag,
    column_colour_preference_t colour_preference, column_properties_number_percent_t texts, bool selectable,
    Formula formula, std::optional<std::uint64_t> parent_column) {
    return spe_column_properties_t{
        make_spe_number_percent_column(std::move(cluster_name), std::move(group_name), std::move(title),
                                       std::move(description), hierarchy_group_tag, colour_preference,
                                       std::move(texts), selectable, parent_column),
        spe_share_accessor_t<Formula>{cluster_index, formula}};
}

// ---------------------------------------------------------------------------
// Formula shapes and counter sums

namespace spe_formula {

/// The sum of the listed counters, formed unsigned and read as signed.
template <spe_raw_column_t... I>
[[nodiscard]] constexpr std::int64_t sum(spe_block_t r) noexcept {
    static_assert(((I < num_raw_spe_columns) && ...), "raw counter index outside the block");
    return static_cast<std::int64_t>((std::uint64_t{0} + ... + static_cast<std::uint64_t>(r[I])));
}

/// The sum of counter `Offset` of `Count` consecutive triples from `First`.
template <spe_raw_column_t First, std::uint32_t Count, std::uint32_t Offset>
[[nodiscard]] constexpr std::int64_t triple_sum(spe_block_t r) noexcept {
    return [r]<std::size_t... S>(std::index_sequence<S...>) {
        return sum<static_cast<spe_raw_column_t>(First + 3 * S + Offset)...>(r);
    }(std::make_index_sequence<Count>{});
}

/// value / divisor as a double; the empty cell when the divisor is 0.
[[nodiscard]] cell_value_t mean(std::int64_t value, std::int64_t divisor) noexcept;
/// The integer cell, always.
[[nodiscard]] inline cell_value_t plain(std::int64_t value) noexcept { return cell_value_t::make_integer(value); }
/// value × 1000 / samples when there are at least 10 samples, else empty.
[[nodiscard]] cell_value_t per_thousand_samples(std::int64_t value, std::int64_t samples) noexcept;

/// Loads with a data source (L), those with a valid latency (N) and their
/// cost (C), over the eight load data sources.
[[nodiscard]] constexpr std::int64_t sourced_loads(spe_block_t r) noexcept {
    return triple_sum<spe_raw::first_load_source, spe_raw::num_load_sources, 0>(r);
}
[[nodiscard]] constexpr std::int64_t sourced_loads_valid(spe_block_t r) noexcept {
    return triple_sum<spe_raw::first_load_source, spe_raw::num_load_sources, 1>(r);
}
[[nodiscard]] constexpr std::int64_t sourced_loads_cost(spe_block_t r) noexcept {
    return triple_sum<spe_raw::first_load_source, spe_raw::num_load_sources, 2>(r);
}
/// The same over the sources outside the level 1 data cache (L', N', C').
[[nodiscard]] constexpr std::int64_t l1c_miss_loads(spe_block_t r) noexcept {
    return triple_sum<spe_raw::first_load_source + 3, spe_raw::num_load_sources - 1, 0>(r);
}
[[nodiscard]] constexpr std::int64_t l1c_miss_loads_valid(spe_block_t r) noexcept {
    return triple_sum<spe_raw::first_load_source + 3, spe_raw::num_load_sources - 1, 1>(r);
}
[[nodiscard]] constexpr std::int64_t l1c_miss_loads_cost(spe_block_t r) noexcept {
    return triple_sum<spe_raw::first_load_source + 3, spe_raw::num_load_sources - 1, 2>(r);
}
/// The cost of the loads with a valid latency had each hit the level 1 data
/// cache: 4 × N.
[[nodiscard]] constexpr std::int64_t l1c_peak_cycles(spe_block_t r) noexcept {
    return static_cast<std::int64_t>(std::uint64_t{4} * static_cast<std::uint64_t>(sourced_loads_valid(r)));
}
/// Loads, stores and memory copies (D), the total of the load/store shares.
[[nodiscard]] constexpr std::int64_t load_store_ops(spe_block_t r) noexcept {
    return sum<spe_raw::loads, spe_raw::stores, spe_raw::memcpy_ops>(r);
}

/// Mean cost of a triple: counter K + 2 over counter K + 1.
template <spe_raw_column_t K>
struct triple_mean_cost_t {
    [[nodiscard]] cell_value_t operator()(spe_block_t, spe_block_t r) const noexcept {
        return mean(sum<K + 2>(r), sum<K + 1>(r));
    }
};

/// Share of counter K + Offset of a triple in the sum of counter Offset of
/// `Count` triples from `First`: the share of a source's (Offset 0) or
/// class's operations, or of their cost (Offset 2).
template <spe_raw_column_t K, spe_raw_column_t First, std::uint32_t Count, std::uint32_t Offset>
struct triple_share_t {
    static_assert(K >= First && K < First + 3 * Count && (K - First) % 3 == 0, "not one of the summed triples");
    [[nodiscard]] number_percent_value_t operator()(spe_block_t, spe_block_t r) const noexcept {
        return {sum<K + Offset>(r), triple_sum<First, Count, Offset>(r)};
    }
};

}  // namespace spe_formula

// ---------------------------------------------------------------------------
// Load summary formulas

/// "L1D Cache MPKI": L' × 1000 / r[0] when r[0] > 9, else empty.
struct l1d_miss_mpki_t {
    [[nodiscard]] cell_value_t operator()(spe_block_t totals, spe_block_t r) const noexcept;
};
/// "Loads: L1C Miss Slowdown": (C − 4 × N, r[8]).
struct l1c_miss_slowdown_t {
    [[nodiscard]] number_percent_value_t operator()(spe_block_t totals, spe_block_t r) const noexcept;
};
/// "Loads: L1C Miss Slowdown (Multiplier)": C / (4 × N) when 4 × N is
/// positive and below C, else 1.0.
struct l1c_miss_slowdown_multiplier_t {
    [[nodiscard]] cell_value_t operator()(spe_block_t totals, spe_block_t r) const noexcept;
};
/// "Loads: L1C Miss Slowdown (Theoretical peak)": the integer 4 × N.
struct l1c_theoretical_peak_t {
    [[nodiscard]] cell_value_t operator()(spe_block_t totals, spe_block_t r) const noexcept;
};
/// "Load Cost: L1C Misses": mean C' / N'.
struct mean_cost_l1c_misses_t {
    [[nodiscard]] cell_value_t operator()(spe_block_t totals, spe_block_t r) const noexcept;
};
/// "Loads: L1C Misses": (L', L).
struct loads_l1c_misses_t {
    [[nodiscard]] number_percent_value_t operator()(spe_block_t totals, spe_block_t r) const noexcept;
};
/// "Load Cost: L1C Misses [Cumulative]": (C', C).
struct cost_l1c_misses_t {
    [[nodiscard]] number_percent_value_t operator()(spe_block_t totals, spe_block_t r) const noexcept;
};
/// "Load Cost: Late Prefetches": mean r[81] / r[80].
struct mean_cost_late_prefetches_t {
    [[nodiscard]] cell_value_t operator()(spe_block_t totals, spe_block_t r) const noexcept;
};
/// "Loads: Late Prefetches": (r[79], r[79] + r[82]).
struct loads_late_prefetches_t {
    [[nodiscard]] number_percent_value_t operator()(spe_block_t totals, spe_block_t r) const noexcept;
};
/// "Load Cost: Late Prefetches [Cumulative]": (r[81], r[81] + C).
struct cost_late_prefetches_t {
    [[nodiscard]] number_percent_value_t operator()(spe_block_t totals, spe_block_t r) const noexcept;
};

inline constexpr l1d_miss_mpki_t l1d_miss_mpki{};
inline constexpr l1c_miss_slowdown_t l1c_miss_slowdown{};
inline constexpr l1c_miss_slowdown_multiplier_t l1c_miss_slowdown_multiplier{};
inline constexpr l1c_theoretical_peak_t l1c_theoretical_peak{};
inline constexpr mean_cost_l1c_misses_t mean_cost_l1c_misses{};
inline constexpr loads_l1c_misses_t loads_l1c_misses{};
inline constexpr cost_l1c_misses_t cost_l1c_misses{};
inline constexpr mean_cost_late_prefetches_t mean_cost_late_prefetches{};
inline constexpr loads_late_prefetches_t loads_late_prefetches{};
inline constexpr cost_late_prefetches_t cost_late_prefetches{};

// ---------------------------------------------------------------------------
// Load/store and TLB formulas

/// The share of load/store kind N among loads, stores and memory copies:
/// (r[N], r[62] + r[63] + r[78]).
template <spe_raw_column_t N>
struct ldst_ops_share_t {
    static_assert(N < num_raw_spe_columns, "raw counter index outside the block");
    [[nodiscard]] number_percent_value_t operator()(spe_block_t, spe_block_t r) const noexcept {
        return {spe_formula::sum<N>(r), spe_formula::load_store_ops(r)};
    }
};

/// The formula of the load/store column of kind N ("Load Operations" is
/// N = 62, "Store Operations" 63, "Load/Store: memcpy" 78, ...).
template <spe_raw_column_t N>
[[nodiscard]] constexpr ldst_ops_share_t<N> compute_np_of_ldst_ops() noexcept {
    return {};
}

/// "Load/Store: Other": GCS, MTE tag, virtual MRS/MSR, unspecified, memset
/// and memcpy operations, (r[73] + ... + r[78], r[62] + r[63] + r[78]).
struct other_load_store_ops_t {
    [[nodiscard]] number_percent_value_t operator()(spe_block_t totals, spe_block_t r) const noexcept;
};
/// "TLB: Access": the integer r[135] + r[136], also when 0.
struct tlb_accesses_t {
    [[nodiscard]] cell_value_t operator()(spe_block_t totals, spe_block_t r) const noexcept;
};
/// "TLB: Walk": (r[136], r[135] + r[136]).
struct tlb_walks_t {
    [[nodiscard]] number_percent_value_t operator()(spe_block_t totals, spe_block_t r) const noexcept;
};
/// "TLB: Walk Cost": mean r[138] / r[137].
struct mean_tlb_walk_cost_t {
    [[nodiscard]] cell_value_t operator()(spe_block_t totals, spe_block_t r) const noexcept;
};
/// "TLB Walk PKI": r[136] × 1000 / r[0] when r[0] > 9, else empty.
struct tlb_walk_pki_t {
    [[nodiscard]] cell_value_t operator()(spe_block_t totals, spe_block_t r) const noexcept;
};

inline constexpr other_load_store_ops_t other_load_store_ops{};
inline constexpr tlb_accesses_t tlb_accesses{};
inline constexpr tlb_walks_t tlb_walks{};
inline constexpr mean_tlb_walk_cost_t mean_tlb_walk_cost{};
inline constexpr tlb_walk_pki_t tlb_walk_pki{};

// ---------------------------------------------------------------------------
// A column list as a report group's cell provider

/// Hands out the columns of an SPE column list and their cells for a report
/// of `num_clusters` clusters (at least 1), so the report printers and
/// exporters can read them. An index beyond the list fails "Invalid column
/// index"; a row without values gives the empty cell without calling the
/// accessor. The list must outlive the provider.
class spe_column_table_t final : public report_group_value_provider_t {
public:
    spe_column_table_t(std::span<const spe_column_properties_t> columns, std::uint64_t num_clusters);

    [[nodiscard]] cell_value_t get_value(std::uint64_t column_index, std::span<const std::int64_t> totals,
                                         std::span<const std::int64_t> row_values) const override;
    [[nodiscard]] std::uint64_t column_count() const override;
    [[nodiscard]] const column_properties_t& column_properties(std::uint64_t column_index) const override;

    [[nodiscard]] std::uint64_t num_clusters() const noexcept { return num_clusters_; }

private:
    std::span<const spe_column_properties_t> columns_;
    std::uint64_t num_clusters_;
};

}  // namespace corlith::analysis::report
