/*
 * Prints the reports meant for a terminal: the hot functions table, which it hands to the
 * functions printer, and the call path trees, which it lays out itself. For the trees, the heading
 * is written first and the width of every printed title is recorded, so that the value cells below
 * can be aligned to it. Each tree is then walked in pre-order with an explicit stack, one line per
 * node, and the indentation comes from the shared tree prefix builder.
 */
#include "analysis/report/console_report.h"

#include <iomanip>
#include <limits>
#include <stdexcept>
#include <vector>

#include "core/assertion.h"

namespace corlith::analysis::report {

// An empty cell writes nothing, not even padding. The final reset stops a width that the cell did
// not use up from padding the text that follows.
void print_cell_to_console(std::ostream& out, const cell_value_t& cell, std::streamsize width) {
    if (!cell.is_empty()) {
        out.width(width);
        out << cell;
    }
    out.width(0);
}

void print_hot_functions(std::ostream& out, std::string_view group_name, const functions_table_t& table,
                         const column_filter_t& console_filter, bool include_device_name) {
    out << "[" << group_name << "]: Hot functions" << std::endl;
    terminal_functions_printer_t printer(out, console_filter, include_device_name);
    printer.print(table);
}

namespace {

// The two ends of the value range are markers: 0 is shown as "idle" and the largest 64-bit value
// as "system_wide".
void write_thread_uid(std::ostream& out, unique_thread_id_t uid) {
    const auto value = static_cast<std::uint64_t>(uid);
    if (value == 0) {
        out << "idle";
    } else if (value == std::numeric_limits<std::uint64_t>::max()) {
        out << "system_wide";
    } else {
        out << value;
    }
}

// Widths of one column's cells; 0 means that the cell is not printed, either because of the filter
// or because that kind of value is switched off.
struct column_widths_t {
    std::uint64_t total = 0;
    std::uint64_t self = 0;
};

// Prints the cells in the heading's order, total before self for each column. The prefix goes
// directly before the symbol name, so the tree is drawn inside the last column.
void print_tree_line(std::ostream& out, const console_call_paths_t& table, std::span<const column_widths_t> widths,
                     const callpath_tree_node_t& child, profile::global_symbol_uid_t uid, const std::string& prefix) {
    const symbol_info_t info = table.symbols(uid);
    for (std::uint64_t i = 0; i < widths.size(); ++i) {
        if (widths[i].total != 0) {
            print_cell_to_console(out, table.provider.get_value(i, table.totals, child.total),
                                  static_cast<std::streamsize>(widths[i].total));
            out << " | ";
            if (widths[i].self != 0) {
                print_cell_to_console(out, table.provider.get_value(i, table.totals, child.self),
                                      static_cast<std::streamsize>(widths[i].self));
                out << " | ";
            }
        } else if (widths[i].self != 0) {
            print_cell_to_console(out, table.provider.get_value(i, table.totals, child.self),
                                  static_cast<std::streamsize>(widths[i].self));
            out << " | ";
        }
    }
    // symbol_uid_text returns one string, so the width applies to the complete id, including the
    // word "unknown".
    out << std::right << std::setw(20) << symbol_uid_text(uid) << std::setw(0) << " | ";
    // Left alignment is for the image name only; it is switched back to right at the end because
    // the value cells of the next line rely on it.
    out << std::left << std::setw(22)
        << (info.image_name.empty() ? std::string_view("<Unknown Image>") : info.image_name) << std::setw(0)
        << std::right << " | ";
    out << prefix;
    if (info.name.empty()) {
        out << unknown_code_name(info.image_name);
    } else {
        out << info.name;
    }
    if (!info.inlined_into_symbol_name.empty()) {
        out << " [[ " << info.inlined_into_symbol_name << " ]]";
    }
    out << std::endl;
}

}  // namespace

void print_call_paths_console(std::ostream& out, const console_call_paths_t& table) {
    out << "[" << table.group_name << "]: Callpaths" << std::endl;

    std::vector<column_widths_t> widths(table.columns.size());
    for (std::uint64_t i = 0; i < table.columns.size(); ++i) {
        if (!table.console_filter(i)) {
            continue;
        }
        if (table.print_totals) {
            const std::uint64_t written =
                write_column_title(table.columns[i], out, table.include_device_name, ": ", 12);
            out << " (Total)" << " | ";
            // 8 is the length of " (Total)" and 7 below that of " (Self)". A title reported as 12
            // characters thus gives cells of width 20.
            widths[i].total = written + 8;
        }
        if (table.print_self) {
            const std::uint64_t written =
                write_column_title(table.columns[i], out, table.include_device_name, ": ", 13);
            out << " (Self)" << " | ";
            widths[i].self = written + 7;
        }
    }
    out << std::endl;

    // One builder serves all roots. That works because a line at depth 1 drops whatever
    // continuations an earlier tree left behind.
    tree_prefix_builder_t prefixes;
    for (const auto& [key, root_ptr] : table.roots) {
        if (key.core.has_value()) {
            out << "Core: " << static_cast<std::uint32_t>(*key.core) << '\n';
        }
        if (key.process_id.has_value()) {
            out << "Process ID: " << static_cast<std::uint64_t>(*key.process_id) << '\n';
        }
        if (key.thread_uid.has_value()) {
            out << "Thread UID # ";
            write_thread_uid(out, *key.thread_uid);
            out << '\n';
        }
        const callpath_tree_node_t* root = root_ptr.get();
        CORLITH_CHECK(root != nullptr);

        // Pre-order walk with one frame per open node.
        struct frame_t {
            const callpath_tree_node_t* node;
            std::size_t next;
            std::uint64_t depth;
        };
        std::vector<frame_t> stack;
        // The root gets no line of its own; its children are printed at depth 0.
        stack.push_back(frame_t{root, 0, 0});
        while (!stack.empty()) {
            frame_t& top = stack.back();
            if (top.next == top.node->child_order.size()) {
                stack.pop_back();
                continue;
            }
            const profile::global_symbol_uid_t uid = top.node->child_order[top.next];
            ++top.next;
            // Read after the increment, so it is true exactly when the child just taken was the
            // final one.
            const bool is_last = top.next == top.node->child_order.size();
            // Copied out of the frame because the push below may reallocate the stack and
            // invalidate `top`.
            const std::uint64_t depth = top.depth;
            const auto found = top.node->children.find(uid);
            // Every uid in child_order must have an entry in children; a mismatch ends the report
            // with an exception.
            if (found == top.node->children.end()) {
                throw std::out_of_range("invalid unordered_map<K, T> key");
            }
            const callpath_tree_node_t* child = found->second.get();
            CORLITH_CHECK(child != nullptr);
            const std::string& prefix = tree_prefix(prefixes, depth, is_last);
            print_tree_line(out, table, widths, *child, uid, prefix);
            stack.push_back(frame_t{child, 0, depth + 1});
        }
    }
    out << std::endl;
}

}  // namespace corlith::analysis::report
