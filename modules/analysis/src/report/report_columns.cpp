/*
 * Picks the columns a report shows, turns sample counts into cells, and orders functions and call
 * trees for printing. The column helpers share one index space: a position in the vector from
 * copy_group_columns is the number given to the filters and the value provider. Filters are
 * layered, with console_column_filter choosing between the full and the default filter and
 * csv_column_filter wrapping the result. Both orderings put larger values first and settle ties
 * with global_symbol_less. The returned closures keep spans and references, so the data behind
 * them has to outlive the closures.
 */
#include "analysis/report/report_columns.h"

#include <algorithm>
#include <sstream>
#include <utility>

#include "core/assertion.h"

namespace corlith::analysis::report {

group_value_source_t::group_value_source_t(const report_group_value_provider_t& group, bool clamp_percentages)
    : group_(group) {
    // The wrapper is allocated over the same group only when clamping is requested; otherwise
    // clamping_ is left without one.
    if (clamp_percentages) {
        clamping_ = std::make_unique<clamping_row_col_value_provider_t>(group);
    }
}

// Element i of the result describes the group's column i. The filters look up
// columns[column_index] and pass the same index to the provider, so skipping or reordering entries
// here would pair titles with the wrong values.
std::vector<column_properties_t> copy_group_columns(const report_group_value_provider_t& group) {
    std::vector<column_properties_t> columns;
    const std::uint64_t count = group.column_count();
    columns.reserve(count);
    for (std::uint64_t index = 0; index < count; ++index) {
        columns.push_back(group.column_properties(index));
    }
    return columns;
}

// The first sample_counter column wins if there are several. Without one the result is 0, which is
// also what an empty span gives, so 0 alone does not prove that a sample counter exists.
std::uint64_t sort_column(std::span<const column_properties_t> columns) {
    for (std::uint64_t index = 0; index < columns.size(); ++index) {
        if (columns[index].type == column_type_t::sample_counter) {
            return index;
        }
    }
    return 0;
}

// Looks up the function's raw counters and lets the provider derive the cell from them and the
// overall totals. A uid with no entry, or with an empty value list, gives a default-constructed
// cell and the provider is not called.
cell_value_t report_table_value_calculator_t::operator()(profile::global_symbol_uid_t uid,
                                                         std::uint64_t column_index) const {
    const auto it = samples_.per_function_values.find(uid);
    if (it == samples_.per_function_values.end() || it->second.empty()) {
        return {};
    }
    return provider_.get_value(column_index, samples_.totals, it->second);
}

// Computes each function's sort cell once, sorts indices into those entries, then reads the uids
// out in sorted order. The result can be shorter than the sample map, because the unknown uid is
// left out.
std::vector<profile::global_symbol_uid_t> order_hot_functions(const samples_data_t& samples,
                                                              const report_table_value_calculator_t& calculator,
                                                              std::uint64_t sort_column_index,
                                                              const uid_to_symbol_names_wrapper_t& names) {
    struct entry_t {
        symbol_sort_key_t symbol;
        cell_value_t cell;
    };
    std::vector<entry_t> entries;
    entries.reserve(samples.per_function_values.size());
    for (const auto& [uid, values] : samples.per_function_values) {
        if (uid != profile::global_symbol_uid_t::unknown) {
            entries.push_back(entry_t{symbol_sort_key_t(uid), calculator(uid, sort_column_index)});
        }
    }
    // The entries stay in place; their indices are what moves.
    std::vector<std::size_t> order(entries.size());
    for (std::size_t i = 0; i < order.size(); ++i) {
        order[i] = i;
    }
    std::stable_sort(order.begin(), order.end(), [&names, &entries](std::size_t i, std::size_t j) {
        const entry_t& a = entries[i];
        const entry_t& b = entries[j];
        // The operands are swapped to get descending order: with a = 5 and b = 3, compare(3, 5) is
        // less, so a goes first. When neither side is ahead, the symbol comparison below decides.
        const std::partial_ordering cells = compare(b.cell, a.cell);
        if (cells == std::partial_ordering::less) {
            return true;
        }
        if (cells == std::partial_ordering::greater) {
            return false;
        }
        return global_symbol_less(names, a.symbol, b.symbol);
    });
    std::vector<profile::global_symbol_uid_t> ordered;
    ordered.reserve(entries.size());
    for (const std::size_t i : order) {
        ordered.push_back(entries[i].symbol.uid());
    }
    return ordered;
}

namespace {

// A node may hold fewer totals than the column index asks for; such a node sorts as if its total
// were 0.
std::uint64_t sort_value(const callpath_tree_node_t& node, std::uint64_t index) {
    return index < node.total.size() ? static_cast<std::uint64_t>(node.total[index]) : 0;
}

struct child_sort_entry_t {
    std::uint64_t value;
    symbol_sort_key_t symbol;
};

// Largest total first, then the symbol order. The values are read and each
// child's names looked up once, not at every comparison.
void sort_children(callpath_tree_node_t& node, std::uint64_t sort_column_index,
                   const uid_to_symbol_names_wrapper_t& names, std::vector<child_sort_entry_t>& entries,
                   std::vector<std::size_t>& order) {
    // Zero or one child is already in order, so no names are looked up for it.
    if (node.child_order.size() < 2) {
        return;
    }
    // Both buffers belong to the caller and are reused from node to node to save allocations, so
    // leftovers of the previous node are cleared here and order is fully rewritten below.
    entries.clear();
    entries.reserve(node.child_order.size());
    for (const profile::global_symbol_uid_t uid : node.child_order) {
        // at() throws for a uid that is missing from the map, so child_order has to list existing
        // keys. A key with a null child is allowed and sorts with value 0.
        const callpath_tree_node_t* child = node.children.at(uid).get();
        entries.push_back(
            child_sort_entry_t{child != nullptr ? sort_value(*child, sort_column_index) : 0, symbol_sort_key_t(uid)});
    }
    // The entries stay in place; their indices are what moves.
    order.resize(entries.size());
    for (std::size_t i = 0; i < order.size(); ++i) {
        order[i] = i;
    }
    std::stable_sort(order.begin(), order.end(), [&names, &entries](std::size_t i, std::size_t j) {
        const child_sort_entry_t& a = entries[i];
        const child_sort_entry_t& b = entries[j];
        if (a.value != b.value) {
            return a.value > b.value;
        }
        return global_symbol_less(names, a.symbol, b.symbol);
    });
    // Overwriting child_order in place loses nothing, since the uids are read from entries. Values
    // 5, 9, 7 give the order 1, 2, 0, so the second child is written first.
    for (std::size_t i = 0; i < order.size(); ++i) {
        node.child_order[i] = entries[order[i]].symbol.uid();
    }
}

}  // namespace

// Walks each tree with an explicit stack instead of recursion, so deep call paths do not use up
// the thread's stack. Any earlier child_order is discarded, and a null root fails the check.
void sort_call_trees(call_path_roots_t& roots, std::uint64_t sort_column_index,
                     const uid_to_symbol_names_wrapper_t& names) {
    std::vector<child_sort_entry_t> entries;
    std::vector<std::size_t> order;
    for (auto& [key, root] : roots) {
        callpath_tree_node_t* node = root.get();
        CORLITH_CHECK(node != nullptr);
        // Each node's child list is rebuilt from its map on the way down and
        // sorted once all of its subtrees are done (post order).
        struct frame_t {
            callpath_tree_node_t* node;
            bool expanded;
        };
        std::vector<frame_t> stack;
        stack.push_back(frame_t{node, false});
        while (!stack.empty()) {
            frame_t& top = stack.back();
            callpath_tree_node_t* current = top.node;
            // A node is met here twice: first to list and push its children, then, once they have
            // been popped, to be sorted.
            if (top.expanded) {
                stack.pop_back();
                sort_children(*current, sort_column_index, names, entries, order);
                continue;
            }
            // The flag has to be set before the pushes below. They may reallocate the stack and
            // leave top dangling, which is why the loop uses the copied pointer current.
            top.expanded = true;
            current->child_order.clear();
            current->child_order.reserve(current->children.size());
            for (auto& [uid, child] : current->children) {
                current->child_order.push_back(uid);
                // A null child keeps its place in child_order but has no subtree to visit.
                if (child) {
                    stack.push_back(frame_t{child.get(), false});
                }
            }
        }
    }
}

// For an SPE group, or without backtraces, the answer is totals only, even if just self columns
// were requested. The check comes first, so a request for neither fails for those groups too.
total_self_columns_t decide_total_self_columns(const summary_options_t& options, profiling_report_group_t group,
                                               bool backtraces_enabled) {
    const bool request_totals = options.output_total_columns;
    const bool request_self = options.output_self_columns;
    CORLITH_CHECK(request_totals || request_self);
    if (is_spe_report_group(group) || !backtraces_enabled) {
        return total_self_columns_t{true, false};
    }
    return total_self_columns_t{request_totals, request_self};
}

bool is_zero_cell(const cell_value_t& cell) {
    switch (cell.get_type()) {
        case cell_value_t::type_t::empty:
            return true;
        case cell_value_t::type_t::integer:
            return cell.get<std::int64_t>() == 0;
        case cell_value_t::type_t::floating:
            return cell.get<double>() == 0.0;
        case cell_value_t::type_t::number_percent: {
            const number_percent_value_t& value = cell.get<number_percent_value_t>();
            // A share counts as zero when either part is below 1: 0 of 200 is zero, and so is any
            // value with a total of 0.
            return value.value < 1 || value.total < 1;
        }
        case cell_value_t::type_t::histogram: {
            const histogram_value_t& value = cell.get<histogram_value_t>();
            // A histogram without buckets is zero as well, because none_of is true for an empty
            // range.
            return std::none_of(value.buckets.begin(), value.buckets.end(),
                                [](std::int64_t count) { return count > 0; });
        }
    }
    CORLITH_FAIL("Unexpected cell_value_t::type_t");
}

// Accepts the five listed column types and rejects other types and out-of-range indices. The
// closure copies the span, not the columns.
column_filter_t all_columns_filter(std::span<const column_properties_t> columns) {
    return [columns](std::uint64_t column_index) {
        if (column_index >= columns.size()) {
            return false;
        }
        switch (columns[column_index].type) {
            case column_type_t::number:
            case column_type_t::percent:
            case column_type_t::mpki:
            case column_type_t::number_percent:
            case column_type_t::sample_counter:
                return true;
            default:
                return false;
        }
    };
}

column_filter_t default_column_filter(std::span<const column_properties_t> columns,
                                      const row_col_value_provider_t& provider, std::span<const std::int64_t> totals,
                                      bool include_empty_columns) {
    return [columns, &provider, totals, include_empty_columns, all = all_columns_filter(columns)](
               std::uint64_t column_index) {
        if (!all(column_index)) {
            return false;
        }
        // The totals are passed as the row too, so the column is judged by its value over the
        // whole report, not by a single function.
        if (!include_empty_columns && is_zero_cell(provider.get_value(column_index, totals, totals))) {
            return false;
        }
        CORLITH_CHECK(column_index < columns.size());
        const column_properties_t& column = columns[column_index];
        return column.show_by_default && column.hierarchy_group_tag != column_hierarchy_group_tag_t::raw_counters;
    };
}

column_filter_t console_column_filter(std::span<const column_properties_t> columns,
                                      const row_col_value_provider_t& provider, std::span<const std::int64_t> totals,
                                      const summary_options_t& options) {
    if (options.all_columns) {
        return all_columns_filter(columns);
    }
    return default_column_filter(columns, provider, totals, options.include_empty_columns);
}

// Widens the console choice only for the metrics group with raw counters requested; in other cases
// the console filter is returned unchanged.
column_filter_t csv_column_filter(std::span<const column_properties_t> columns, column_filter_t console_filter,
                                  profiling_report_group_t group, const summary_options_t& options) {
    if (group != profiling_report_group_t::metrics || !options.include_raw_counter) {
        return console_filter;
    }
    return [columns, console = std::move(console_filter)](std::uint64_t column_index) {
        // The group is recognised by its exact text, so renaming it would send these columns back
        // to the console filter, whose default form rejects the raw_counters tag.
        if (column_index < columns.size() && columns[column_index].group_name == "Raw Counters") {
            return true;
        }
        return console(column_index);
    };
}

std::vector<std::string> code_view_column_labels(std::span<const column_properties_t> columns,
                                                 const column_filter_t& console_filter, bool include_device_name) {
    std::vector<std::string> labels;
    labels.reserve(columns.size());
    for (std::uint64_t index = 0; index < columns.size(); ++index) {
        if (columns[index].compatible_with_code_views && console_filter(index)) {
            std::ostringstream label;
            write_column_title(columns[index], label, include_device_name, ": ", 20);
            labels.push_back(std::move(label).str());
        } else {
            // An empty label holds the place of a hidden column, so labels[i] still belongs to
            // columns[i].
            labels.emplace_back();
        }
    }
    return labels;
}

// The two closures hold calculator and names by reference, so both must stay alive for as long as
// the table is used.
functions_table_t make_functions_table(std::span<const profile::global_symbol_uid_t> ordered_uids,
                                       std::span<const column_properties_t> columns,
                                       const report_table_value_calculator_t& calculator,
                                       const uid_to_symbol_names_wrapper_t& names) {
    return functions_table_t{
        ordered_uids,
        columns,
        [&calculator](profile::global_symbol_uid_t uid, std::uint64_t column) { return calculator(uid, column); },
        [&names](profile::global_symbol_uid_t uid) { return names(uid); },
    };
}

}  // namespace corlith::analysis::report
