#pragma once

// The metrics group of the backtrace report: besides one column per counter
// it shows the derived CPU metrics of the capture's metric counters, one
// percent-of-total column per PMU event those metrics read and the share of
// all samples. Cells are computed on demand from a row's counter values;
// samples are accounted with the rules of event-based and strobed sampling.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "analysis/db/read/metadata/db_counters_metadata.h"
#include "analysis/metrics/cpu_metric_table.h"
#include "analysis/metrics/metric_processor.h"
#include "analysis/report/generation/backtrace_report.h"
#include "core/types/known_cpus.h"

namespace corlith::analysis::report {

/// Where a metric sits in its CPU's metric tree: its parent (null at the top
/// level), its pre-order index and its kind (1 main group, 0 additional).
struct metric_hierarchy_record_t {
    const metrics::metric_definition_t* parent = nullptr;
    std::uint64_t index = 0;
    std::uint8_t kind = 0;
};

using metric_hierarchy_map_t = std::unordered_map<const metrics::metric_definition_t*, metric_hierarchy_record_t>;

/// The order of metric set versions: the any-revision key first, then by
/// first and second number as unsigned values.
struct metric_version_less_t {
    [[nodiscard]] bool operator()(const metrics::cpu_revision_key_t& a,
                                  const metrics::cpu_revision_key_t& b) const noexcept;
};

/// Version -> the numbered metric tree of that version, for one CPU.
using version_hierarchy_map_t = std::map<metrics::cpu_revision_key_t, metric_hierarchy_map_t, metric_version_less_t>;

/// The numbered trees of every CPU met, by the CPU's metric table identifier.
using version_to_hroot_t = std::map<std::string, version_hierarchy_map_t, std::less<>>;

/// One metric counter of the capture, resolved against the metric table.
struct metric_entry_t {
    /// The CPU's display name, or its canonical name without a table row.
    std::string cpu_name;
    /// The known-CPU row of the counter's CPU, or null.
    const known_cpu_t* cpu_model = nullptr;
    /// The CPU's identifier in the metric table.
    std::string cpu_id;
    metrics::cpu_revision_key_t version;
    const metrics::metric_definition_t* definition = nullptr;
    const metrics::cpu_model_properties_t* metric_parameter = nullptr;
    const db::read::db_counters_metadata_t::metric_entry_t* counter = nullptr;
};

/// The strict order of metric entries: CPU name byte-wise, the CPU row's
/// position in `cpus` (no row first), the metric's pre-order index in its
/// tree, the definition's group, then the counter's title and name.
/// An entry whose version or definition was not numbered fails
/// "vit != a_version_to_hroot.end()" / "pit != vit->second.end()" (and the
/// b_ forms).
[[nodiscard]] bool metric_entry_less(const metric_entry_t& a, const metric_entry_t& b,
                                     const version_to_hroot_t& version_to_hroot, const known_cpu_catalog_t& cpus);

/// Numbers `items` and their subtrees into `map` in pre-order, the main-group
/// items (with their subtrees) before the additional ones at every level.
/// Returns the next free index. A definition met twice fails "inserted".
std::uint64_t number_hierarchy(std::span<const metrics::metric_tree_node_t> items,
                               const metrics::metric_definition_t* parent, std::uint64_t next,
                               metric_hierarchy_map_t& map);

/// The colour a metric's name asks for: hits and retiring are good, misses,
/// walks, stalls and the bound categories bad, anything else unrated.
[[nodiscard]] column_colour_preference_t classify_metric_colour(std::string_view text);

/// The largest value a strobed sampling counter may show in one sample:
/// min(4 x strobe, (sample + strobe) / 2), in unsigned arithmetic.
[[nodiscard]] std::uint64_t metric_period_limit(std::uint64_t sample_period, std::uint64_t strobe_period) noexcept;

/// The cell of a per-event percent column: the row's sum over `columns` with
/// the totals' sum as its total; empty for an empty set, a non-positive
/// value, a total below 1 or a span too short for the set.
[[nodiscard]] cell_value_t metric_percent_of_total(const std::unordered_set<std::uint64_t>& columns,
                                                   std::span<const std::int64_t> totals,
                                                   std::span<const std::int64_t> row);

/// The share of all samples in percent as a double; empty for a negative
/// count, a total below 1 or a span too short.
[[nodiscard]] cell_value_t samples_percent_of_total(std::uint64_t sample_column, std::span<const std::int64_t> totals,
                                                    std::span<const std::int64_t> row);

/// Before a metric is evaluated, value[scaled] becomes
/// value[scaled] x value[multiplier] / value[divisor].
struct scaling_triple_t {
    std::uint64_t scaled = 0;
    std::uint64_t multiplier = 0;
    std::uint64_t divisor = 0;

    friend bool operator==(const scaling_triple_t&, const scaling_triple_t&) = default;
};

struct metric_column_t {
    column_properties_t column;
    std::unique_ptr<metrics::i_metric_processor_t> processor;
    std::vector<scaling_triple_t> scaling;
};

using percent_cell_function_t =
    std::function<cell_value_t(std::span<const std::int64_t> totals, std::span<const std::int64_t> row)>;

struct percent_column_t {
    column_properties_t column;
    percent_cell_function_t cell;
};

/// Evaluates a metric on `row`, scaling the row's values first. A triple
/// whose index lies beyond the row, whose multiplier is negative or whose
/// divisor is below 1 gives the empty cell. The scaled value is computed in
/// double and saturates to the signed 64-bit range.
[[nodiscard]] cell_value_t evaluate_scaled_metric(const metrics::i_metric_processor_t& processor,
                                                  std::span<const scaling_triple_t> scaling,
                                                  std::span<const std::int64_t> row);

/// What the metrics group is built from besides its counter columns.
struct metric_group_sources_t {
    const db::read::db_counters_metadata_t& counters;
    const known_cpu_catalog_t& cpus;
    const metrics::cpu_metric_table_t& table;
};

/// The metrics group (key 1): counter columns, then metric columns, then
/// percent columns.
class backtrace_report_group_metrics_t final : public backtrace_report_group_base_t {
public:
    /// Built from the capture's metric counters, the built-in CPU table and
    /// the built-in metric table. A gap in the counter column indices fails
    /// "to_underlying_type(max_column_uid) == column_info.get_columns().size()".
    backtrace_report_group_metrics_t(const backtrace_report_contents_t& contents, profiling_report_group_t key,
                                     const per_group_column_info_t& columns);
    backtrace_report_group_metrics_t(const backtrace_report_contents_t& contents, profiling_report_group_t key,
                                     const per_group_column_info_t& columns, const metric_group_sources_t& sources);
    ~backtrace_report_group_metrics_t() override;

    /// Counter cells are the row's integers, metric cells the processor's
    /// answer on the (scaled) row, percent cells their cell function; an
    /// empty row is the empty cell. "Invalid column index" beyond the
    /// columns.
    [[nodiscard]] cell_value_t get_value(std::uint64_t column_index, std::span<const std::int64_t> totals,
                                         std::span<const std::int64_t> row_values) const override;
    [[nodiscard]] std::uint64_t column_count() const override;
    [[nodiscard]] const column_properties_t& column_properties(std::uint64_t column_index) const override;

    /// Event-based samples add their sample count and every value; strobed
    /// samples are dropped when a value is negative or over its period limit
    /// or when only the sample column is present, and keep only the sample
    /// count when the leaf changed or the return counters exceed the nesting
    /// threshold. A sample mixing both kinds adds nothing and is logged.
    bool account_sample(decoded_sample_t sample, const sample_accounting_t& accounting,
                        std::vector<std::int64_t>& totals, std::vector<std::int64_t>& row) const override;

    [[nodiscard]] const std::vector<metric_column_t>& metric_columns() const noexcept { return metric_columns_; }
    [[nodiscard]] const std::unordered_map<std::uint64_t, std::uint64_t>& period_limits() const noexcept {
        return period_limits_;
    }
    [[nodiscard]] const std::unordered_set<std::uint64_t>& ebs_columns() const noexcept { return ebs_columns_; }
    [[nodiscard]] const std::vector<percent_column_t>& percent_columns() const noexcept { return percent_columns_; }

private:
    void build(const metric_group_sources_t& sources);
    void log_mixed_sample(decoded_sample_t sample) const;

    std::vector<metric_column_t> metric_columns_;
    std::unordered_map<std::uint64_t, std::uint64_t> period_limits_;
    std::unordered_set<std::uint64_t> ebs_columns_;
    std::vector<percent_column_t> percent_columns_;
};

}  // namespace corlith::analysis::report
