#pragma once

// The column block of one CPU cluster of an SPE report group: the column
// factories that read single raw counters, shares of two raw counters and the
// two latency histograms; the calculators of the sample, latency, branch,
// operation-mix and data-processing columns; the load/store group; and the
// whole block in report order (`add_spe_cluster_columns`).
//
// Every accessor made here first checks that the cluster and the counters it
// reads lie inside the totals and the row it is given, then reads the row
// only. A calculator whose inputs are zero or negative yields the empty cell
// (doubles and shares) or the raw value (integers); nothing here divides by
// zero.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "analysis/report/generation/spe_columns.h"

namespace corlith::analysis::report {

// ---------------------------------------------------------------------------
// Accessors of single counters, shares and histograms

/// The integer cell of raw counter `raw_column` of the cluster. Fails
/// "cluster_index < num_clusters", "real_index < totals.size()" or
/// "real_index < row_values.size()".
struct spe_simple_accessor_t {
    std::uint64_t cluster_index = 0;
    spe_raw_column_t raw_column = 0;

    [[nodiscard]] cell_value_t operator()(std::uint64_t num_clusters, std::span<const counter_value_t> totals,
                                          std::span<const counter_value_t> row_values) const;
};

/// The share of raw counter `value_column` in raw counter `total_column`:
/// number-percent when both are at least 1, else empty. Fails
/// "cluster_index < num_clusters", then the value index against the totals
/// and the row ("real_index_value < ..."), then the total index
/// ("real_index_total < ...").
struct spe_simple_percent_accessor_t {
    std::uint64_t cluster_index = 0;
    spe_raw_column_t value_column = 0;
    spe_raw_column_t total_column = 0;

    [[nodiscard]] cell_value_t operator()(std::uint64_t num_clusters, std::span<const counter_value_t> totals,
                                          std::span<const counter_value_t> row_values) const;
};

/// The two latency histograms: issue latency (raw 10 to 23) and execution
/// latency (raw 24 to 37).
enum class spe_latency_kind_t : std::uint32_t {
    issue = 0,
    execution = 1,
};

inline constexpr std::size_t num_latency_buckets = 14;

/// The first raw counter of a latency histogram.
[[nodiscard]] constexpr spe_raw_column_t latency_histogram_first_counter(spe_latency_kind_t kind) noexcept {
    return kind == spe_latency_kind_t::issue ? 10 : 24;
}

/// The histogram cell of the 14 buckets of one latency histogram and their
/// largest count (0 when none is positive). Checks each bucket's index as
/// the simple accessor does.
struct spe_latency_histogram_accessor_t {
    std::uint64_t cluster_index = 0;
    spe_raw_column_t first_counter = 0;

    [[nodiscard]] cell_value_t operator()(std::uint64_t num_clusters, std::span<const counter_value_t> totals,
                                          std::span<const counter_value_t> row_values) const;
};

/// The integer cell of one bucket of a latency histogram; checks as the
/// simple accessor does.
struct spe_latency_bucket_accessor_t {
    std::uint64_t cluster_index = 0;
    spe_raw_column_t first_counter = 0;
    std::uint64_t bucket = 0;

    [[nodiscard]] cell_value_t operator()(std::uint64_t num_clusters, std::span<const counter_value_t> totals,
                                          std::span<const counter_value_t> row_values) const;
};

// ---------------------------------------------------------------------------
// Column factories

/// A column of type `type` (number, mpki or sample_counter) whose cells are
/// raw counter `raw_column` of the cluster; hierarchy tag spe, usable in the
/// code views.
[[nodiscard]] spe_column_properties_t make_simple_column_accessor(
    spe_raw_column_t raw_column, std::uint64_t cluster_index, std::string category, std::string group,
    std::string title, std::string description, column_type_t type, column_colour_preference_t colour_preference,
    bool show_in_summary, std::optional<std::uint64_t> parent_column);

/// A number-percent column whose cells are the share of raw counter
/// `value_column` in `total_column`. From the description fragment d the
/// column's description is "The number of " d and its four texts are
/// "% " title, "The percentage of " d, "# " title and "The number of " d.
[[nodiscard]] spe_column_properties_t make_simple_column_accessor_simple_percent(
    spe_raw_column_t value_column, spe_raw_column_t total_column, std::uint64_t cluster_index, std::string category,
    std::string group, std::string title, std::string_view description_fragment,
    column_colour_preference_t colour_preference, bool show_in_summary, std::optional<std::uint64_t> parent_column);

/// What a histogram column tells the viewers about its buckets: one packed
/// entry per bucket (low 32 bits: the distance from the end of the previous
/// bucket, high 32 bits: the bucket's width) and two values and a flag that
/// are stored with the column for its readers.
struct spe_histogram_descriptor_t {
    std::vector<std::uint64_t> buckets;
    std::uint32_t first_value = 0;
    std::uint32_t second_value = 0;
    bool flag = false;

    friend bool operator==(const spe_histogram_descriptor_t&, const spe_histogram_descriptor_t&) = default;
};

/// The packed bucket entry of (distance, width).
[[nodiscard]] constexpr std::uint64_t pack_histogram_bucket(std::uint32_t distance, std::uint32_t width) noexcept {
    return (static_cast<std::uint64_t>(width) << 32) | distance;
}

/// The 14 latency buckets: bucket 0 holds latency 0, bucket i (1 to 13)
/// the latencies from 2^(i-1) up to 2^i: (0, 1), (0, 1), (0, 2), (0, 4),
/// ..., (0, 4096).
[[nodiscard]] std::vector<std::uint64_t> make_latency_histogram_buckets();

/// A histogram column (type histogram, hierarchy tag spe, colour
/// `lower_is_better`, in the summary, usable in the code views) carrying
/// `descriptor` as its value list (see `read_histogram_descriptor`). The
/// caller attaches the accessor.
[[nodiscard]] column_properties_t make_histogram_column(spe_histogram_descriptor_t&& descriptor, std::string category,
                                                        std::string group, std::string title, std::string description,
                                                        std::optional<std::uint64_t> parent_column);

/// The descriptor a histogram column carries: its value list is the packed
/// buckets, then the two values, then the flag as 0 or 1. Nothing for a
/// column without such a list.
[[nodiscard]] std::optional<spe_histogram_descriptor_t> read_histogram_descriptor(const column_properties_t& column);

// ---------------------------------------------------------------------------
// Calculators of the cluster block (typed and share formulas over the
// counters of one cluster, for `make_processor_column_accessor`)

/// "Samples/Sec": 1e9 / (r[1] / r[2]), the division r[1] / r[2] first;
/// empty unless both are at least 1.
struct sample_rate_t {
    [[nodiscard]] cell_value_t operator()(spe_block_t totals, spe_block_t r) const noexcept;
};
/// "Samples with Latency >= 4096": (r[0] − r[3], r[0]).
struct latency_overflow_count_t {
    [[nodiscard]] number_percent_value_t operator()(spe_block_t totals, spe_block_t r) const noexcept;
};
/// Mean latencies over the samples without overflow: r[5], r[6], r[7] and
/// r[8] + r[9] over r[3]; empty when r[3] is 0.
struct mean_total_latency_t {
    [[nodiscard]] cell_value_t operator()(spe_block_t totals, spe_block_t r) const noexcept;
};
struct mean_issue_latency_t {
    [[nodiscard]] cell_value_t operator()(spe_block_t totals, spe_block_t r) const noexcept;
};
struct mean_translation_latency_t {
    [[nodiscard]] cell_value_t operator()(spe_block_t totals, spe_block_t r) const noexcept;
};
struct mean_execution_latency_t {
    [[nodiscard]] cell_value_t operator()(spe_block_t totals, spe_block_t r) const noexcept;
};
/// The integer r[8] + r[9].
struct cumulative_execution_latency_t {
    [[nodiscard]] cell_value_t operator()(spe_block_t totals, spe_block_t r) const noexcept;
};
/// r[8] / (r[3] − r[4]); empty unless r[3] − r[4] > 0.
struct mean_execution_latency_non_sme_t {
    [[nodiscard]] cell_value_t operator()(spe_block_t totals, spe_block_t r) const noexcept;
};
/// r[9] / r[4]; empty when r[4] is 0.
struct mean_execution_latency_sme_t {
    [[nodiscard]] cell_value_t operator()(spe_block_t totals, spe_block_t r) const noexcept;
};
/// "Branch MPKI": r[50] × 1000 / r[0] with at least 10 samples, else empty.
struct branch_mpki_t {
    [[nodiscard]] cell_value_t operator()(spe_block_t totals, spe_block_t r) const noexcept;
};
/// "Data Processing Operations": (r[51] + r[52] + r[54] + r[57], r[0]).
struct data_processing_ops_t {
    [[nodiscard]] number_percent_value_t operator()(spe_block_t totals, spe_block_t r) const noexcept;
};
/// "Load/Store Operations": (r[62] + r[63], r[0]).
struct load_store_ops_t {
    [[nodiscard]] number_percent_value_t operator()(spe_block_t totals, spe_block_t r) const noexcept;
};
/// The share of data-processing kind K (51 FP, 52 ASIMD, 54 SVE, 57 SME)
/// among all data-processing operations.
template <spe_raw_column_t K>
struct dp_share_t {
    static_assert(K == 51 || K == 52 || K == 54 || K == 57, "not a data-processing kind");
    [[nodiscard]] number_percent_value_t operator()(spe_block_t, spe_block_t r) const noexcept {
        return {spe_formula::sum<K>(r), spe_formula::sum<51, 52, 54, 57>(r)};
    }
};

inline constexpr sample_rate_t sample_rate{};
inline constexpr latency_overflow_count_t latency_overflow_count{};
inline constexpr mean_total_latency_t mean_total_latency{};
inline constexpr mean_issue_latency_t mean_issue_latency{};
inline constexpr mean_translation_latency_t mean_translation_latency{};
inline constexpr mean_execution_latency_t mean_execution_latency{};
inline constexpr cumulative_execution_latency_t cumulative_execution_latency{};
inline constexpr mean_execution_latency_non_sme_t mean_execution_latency_non_sme{};
inline constexpr mean_execution_latency_sme_t mean_execution_latency_sme{};
inline constexpr branch_mpki_t branch_mpki{};
inline constexpr data_processing_ops_t data_processing_ops{};
inline constexpr load_store_ops_t load_store_ops{};

// ---------------------------------------------------------------------------
// The block of one cluster

/// The bucket labels of the latency histogram columns ("Issue Latency: "
/// label) and the phrases of their descriptions ("... with issue latency "
/// phrase).
inline constexpr std::array<std::string_view, num_latency_buckets> latency_bucket_labels{
    "0 cycles",       "1 cycle",         "2-3 cycles",       "4-7 cycles",       "8-15 cycles",
    "16-31 cycles",   "32-63 cycles",    "64-127 cycles",    "128-255 cycles",   "256-511 cycles",
    "512-1023 cycles", "1024-2047 cycles", "2048-4095 cycles", "4096+ cycles"};
inline constexpr std::array<std::string_view, num_latency_buckets> latency_bucket_phrases{
    "of 0 cycles",            "of 1 cycle",             "between 2-3 cycles",     "between 4-7 cycles",
    "between 8-15 cycles",    "between 16-31 cycles",   "between 32-63 cycles",   "between 64-127 cycles",
    "between 128-255 cycles", "between 256-511 cycles", "between 512-1023 cycles", "between 1024-2047 cycles",
    "between 2048-4095 cycles", "of 4096 or more cycles"};

/// The columns `add_load_store_group_columns` appends.
inline constexpr std::uint64_t spe_load_store_column_count = 78;
/// The columns `add_spe_cluster_columns` appends.
inline constexpr std::uint64_t spe_cluster_column_count = 80 + spe_load_store_column_count;

/// The load and store columns of one cluster, under the cluster's "Load/Store
/// Operations" column at `load_store_column`: the load summary, the load
/// sources and alignment, snooped and modified data, the store summary, the
/// store sources and alignment, and the load/store classes.
void add_load_store_group_columns(std::uint64_t cluster_index, std::string_view cluster_name,
                                  spe_column_list_t& columns, std::uint64_t load_store_column);

/// Appends the column block of cluster `cluster_index` to `columns`: basic,
/// latency (with both histograms and their buckets), retirement, branch,
/// operation mix, data processing, the load/store group, other operations,
/// SVE predicates, TLB and transactions. Parents are positions in `columns`.
/// `cluster_name` is the CPU type's name when `clustered` and empty
/// otherwise; only the first column ("Samples" or "Samples (name)") differs
/// between the two forms.
void add_spe_cluster_columns(std::uint64_t cluster_index, std::string_view cluster_name, spe_column_list_t& columns,
                             bool clustered);

}  // namespace corlith::analysis::report
