#pragma once

// Which columns each output of a report group shows, in which order functions
// and call-tree children appear, and how the cell of a function is computed.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "analysis/report/cell_value.h"
#include "analysis/report/csv_printers.h"
#include "analysis/report/generated_reports.h"
#include "analysis/report/profile_report.h"
#include "analysis/report/raw_profile_metadata.h"

namespace corlith::analysis::report {

/// The command-line settings that steer the summary of a report group.
struct summary_options_t {
    /// Directory of the report files; empty for no files.
    std::filesystem::path csv_path;
    bool print_results = false;
    bool disassemble = false;
    bool annotate_source = false;
    bool all_columns = false;
    bool include_empty_columns = false;
    bool include_raw_counter = false;
    bool output_total_columns = true;
    bool output_self_columns = true;
    bool clamp_percentages = true;
    /// Every disassembled instruction must map to a known symbol.
    bool analyze_all_symbols = true;
};

/// The cell source of a group: the group itself, or the group behind a
/// clamping provider unless percentages are left unclamped.
class group_value_source_t {
public:
    group_value_source_t(const report_group_value_provider_t& group, bool clamp_percentages);
    group_value_source_t(const group_value_source_t&) = delete;
    group_value_source_t& operator=(const group_value_source_t&) = delete;

    [[nodiscard]] const row_col_value_provider_t& provider() const noexcept {
        return clamping_ ? static_cast<const row_col_value_provider_t&>(*clamping_) : group_;
    }

private:
    const report_group_value_provider_t& group_;
    std::unique_ptr<clamping_row_col_value_provider_t> clamping_;
};

/// The columns of a group, copied in index order.
[[nodiscard]] std::vector<column_properties_t> copy_group_columns(const report_group_value_provider_t& group);

/// The index of the first sample-counter column; 0 when there is none.
[[nodiscard]] std::uint64_t sort_column(std::span<const column_properties_t> columns);

/// The cell of a function in a column: the provider's cell for the group
/// totals and the function's values; empty for a function without values.
class report_table_value_calculator_t {
public:
    report_table_value_calculator_t(const row_col_value_provider_t& provider, const samples_data_t& samples) noexcept
        : provider_(provider), samples_(samples) {}

    [[nodiscard]] cell_value_t operator()(profile::global_symbol_uid_t uid, std::uint64_t column_index) const;

private:
    const row_col_value_provider_t& provider_;
    const samples_data_t& samples_;
};

/// The functions of the samples (uid 0 left out), larger sort cells first;
/// equal or unordered cells in symbol order. Stable.
[[nodiscard]] std::vector<profile::global_symbol_uid_t> order_hot_functions(
    const samples_data_t& samples, const report_table_value_calculator_t& calculator, std::uint64_t sort_column_index,
    const uid_to_symbol_names_wrapper_t& names);

/// Orders the children of every node of every call-path tree: larger total
/// value at `sort_column_index` first (an index beyond a node's values counts
/// as 0), ties in symbol order. A root without a node fails "node !=
/// nullptr". Walks with its own stack.
void sort_call_trees(call_path_roots_t& roots, std::uint64_t sort_column_index,
                     const uid_to_symbol_names_wrapper_t& names);

struct total_self_columns_t {
    bool print_totals = true;
    bool print_self = true;
};

/// SPE groups, and captures made without backtraces, show totals only;
/// otherwise the options decide. Neither requested fails "request_totals ||
/// request_self".
[[nodiscard]] total_self_columns_t decide_total_self_columns(const summary_options_t& options,
                                                             profiling_report_group_t group, bool backtraces_enabled);

/// Zero in the sense of the column filters: empty, integer 0, double 0, a
/// number_percent cell whose count or total is below 1, a histogram without a
/// count above 0.
[[nodiscard]] bool is_zero_cell(const cell_value_t& cell);

/// Columns of the kinds number, percent, mpki, number_percent and
/// sample_counter that are inside the list.
[[nodiscard]] column_filter_t all_columns_filter(std::span<const column_properties_t> columns);

/// `all_columns_filter`, and a non-zero total cell unless
/// `include_empty_columns`, and shown by default outside the raw counters.
/// The spans must outlive the filter.
[[nodiscard]] column_filter_t default_column_filter(std::span<const column_properties_t> columns,
                                                    const row_col_value_provider_t& provider,
                                                    std::span<const std::int64_t> totals, bool include_empty_columns);

/// The filter of the console tables and the code views.
[[nodiscard]] column_filter_t console_column_filter(std::span<const column_properties_t> columns,
                                                    const row_col_value_provider_t& provider,
                                                    std::span<const std::int64_t> totals,
                                                    const summary_options_t& options);

/// The filter of the CSV files: in the metrics group with raw counters asked
/// for, every "Raw Counters" column; otherwise as the console.
[[nodiscard]] column_filter_t csv_column_filter(std::span<const column_properties_t> columns,
                                                column_filter_t console_filter, profiling_report_group_t group,
                                                const summary_options_t& options);

/// One label per column for the disassembly and source-line listings: the
/// heading (at least 20 characters) of a code-view column the console shows,
/// else empty.
[[nodiscard]] std::vector<std::string> code_view_column_labels(std::span<const column_properties_t> columns,
                                                               const column_filter_t& console_filter,
                                                               bool include_device_name);

/// The table of the function printers over `ordered_uids` and `columns`; the
/// calculator and the names must outlive it.
[[nodiscard]] functions_table_t make_functions_table(std::span<const profile::global_symbol_uid_t> ordered_uids,
                                                     std::span<const column_properties_t> columns,
                                                     const report_table_value_calculator_t& calculator,
                                                     const uid_to_symbol_names_wrapper_t& names);

}  // namespace corlith::analysis::report
