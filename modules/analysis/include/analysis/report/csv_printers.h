#pragma once

// The printers of the hot-functions table (terminal and CSV) and of the
// call-path CSV, with the shared CSV field writer and the tree drawing in
// front of call-path symbols.

#include <cstdint>
#include <functional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "analysis/report/call_stack.h"
#include "analysis/report/cell_value.h"
#include "analysis/report/raw_profile_metadata.h"
#include "analysis/report/sorted_functions_table.h"
#include "core/assertion.h"
#include "core/progress/percent_progress_monitor.h"

namespace corlith::analysis::report {

/// Which columns a printer writes, by column index.
using column_filter_t = std::function<bool(std::uint64_t)>;
/// The names of a symbol by its global uid (all empty for unknown).
using symbol_lookup_t = std::function<symbol_info_t(profile::global_symbol_uid_t)>;
/// The cell of a function's row in a column.
using function_cell_lookup_t = std::function<cell_value_t(profile::global_symbol_uid_t, std::uint64_t)>;

/// What a functions printer prints: the ranked rows, the columns, and where
/// the cells and the row descriptions come from. Refers to the caller's data.
struct functions_table_t {
    std::span<const profile::global_symbol_uid_t> ordered_uids;
    std::span<const column_properties_t> columns;
    function_cell_lookup_t cell;
    symbol_lookup_t symbol;
};

/// Writes a CSV text field: nothing for an empty text, otherwise the text in
/// double quotes with inner double quotes doubled. A carriage return or line
/// feed is written as a space, so a record never spans lines.
void write_csv_field(std::ostream& out, std::string_view text);

/// "<Unknown code in <image>>", or "<Unknown code>" without an image name.
[[nodiscard]] std::string unknown_code_name(std::string_view image_name);

/// A global symbol uid in decimal, or "unknown" for 0.
void write_symbol_uid(std::ostream& out, profile::global_symbol_uid_t uid);
[[nodiscard]] std::string symbol_uid_text(profile::global_symbol_uid_t uid);

class functions_printer_t {
public:
    virtual void print(const functions_table_t& table) = 0;
    virtual ~functions_printer_t();
};

/// The aligned console table of `--print-results`.
class terminal_functions_printer_t final : public functions_printer_t {
public:
    terminal_functions_printer_t(std::ostream& out, column_filter_t column_filter, bool include_device_name)
        : out_(out), column_filter_(std::move(column_filter)), include_device_name_(include_device_name) {}

    void print(const functions_table_t& table) override;

private:
    std::ostream& out_;
    column_filter_t column_filter_;
    bool include_device_name_;
};

/// The functions CSV file.
class csv_functions_printer_t final : public functions_printer_t, construct_in_place_t {
public:
    csv_functions_printer_t(std::ostream& out, column_filter_t column_filter, bool include_device_name)
        : out_(out), column_filter_(std::move(column_filter)), include_device_name_(include_device_name) {}

    void print(const functions_table_t& table) override;

private:
    std::ostream& out_;
    column_filter_t column_filter_;
    bool include_device_name_;
};

// ---------------------------------------------------------------------------
// Call paths

/// The drawing state of one tree printout. The continuation glyphs of the
/// open levels are kept as one text, `continuations`, with the end of each
/// level's part in `level_ends` (level 1 first): the text in front of a node
/// at level n + 1 is the first `level_ends[n - 1]` bytes, so every level's
/// continuation is built once and the memory grows with the depth only.
struct tree_prefix_builder_t {
    std::string continuations;
    std::vector<std::size_t> level_ends;
    std::uint64_t cached_nesting_level = 0;
    bool cached_is_last = false;
    std::string cached_prefix;
};

/// The drawing in front of a node at `nesting_level` (0: none): the
/// continuations of its ancestors, then " ├ " or, for a last child, " └ ".
/// The text stays valid until the next call.
[[nodiscard]] const std::string& tree_prefix(tree_prefix_builder_t& builder, std::uint64_t nesting_level,
                                             bool is_last_child);

/// How the call-path CSV is written.
struct call_paths_csv_settings_t {
    call_paths_csv_settings_t(std::ostream& out, column_filter_t column_filter, bool include_device_name,
                              bool print_totals, bool print_self)
        : out(out),
          column_filter(std::move(column_filter)),
          include_device_name(include_device_name),
          print_total(print_totals),
          print_self(print_self) {
        CORLITH_CHECK(print_totals || print_self);
    }

    std::ostream& out;
    column_filter_t column_filter;
    bool include_device_name;
    bool print_total;
    bool print_self;
};

/// What one call-path printout works with; ids count across its groups.
struct call_path_print_state_t {
    const call_paths_csv_settings_t& settings;
    const row_col_value_provider_t& provider;
    std::span<const column_properties_t> columns;
    const symbol_lookup_t& symbols;
    std::span<const std::int64_t> totals;
    tree_prefix_builder_t prefixes;
    std::unordered_map<const call_tree_node_view_t*, std::uint64_t> node_id_allocator;
    std::uint64_t next_node_id = 1;
};

/// Writes the whole call-path CSV: the header, then per group its key lines
/// and its tree, depth first. `totals` goes to the provider with every cell.
void print_call_paths_csv(const call_paths_csv_settings_t& settings, const row_col_value_provider_t& provider,
                          std::span<const column_properties_t> columns, std::span<const call_tree_group_t> groups,
                          const symbol_lookup_t& symbols, std::span<const std::int64_t> totals);

/// Writes the lines of every node below `node` (its children at
/// `nesting_level`), depth first in child order. Walks with its own stack,
/// so the depth of a tree is not limited by the thread's stack.
void print_call_path_children(call_path_print_state_t& state, const call_tree_node_view_t& node,
                              std::uint64_t nesting_level);

}  // namespace corlith::analysis::report
