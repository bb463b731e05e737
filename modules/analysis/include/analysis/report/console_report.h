#pragma once

// The console tables of --print-results: hot functions and call paths.

#include <cstdint>
#include <ostream>
#include <span>
#include <string_view>

#include "analysis/report/cell_value.h"
#include "analysis/report/csv_printers.h"
#include "analysis/report/profile_report.h"

namespace corlith::analysis::report {

/// Writes a cell's text with `width` applied to its first item only (a
/// number_percent cell pads its count); an empty cell writes nothing, not
/// even padding. The width is 0 afterwards.
void print_cell_to_console(std::ostream& out, const cell_value_t& cell, std::streamsize width);

/// "[<group>]: Hot functions" and the terminal functions table.
void print_hot_functions(std::ostream& out, std::string_view group_name, const functions_table_t& table,
                         const column_filter_t& console_filter, bool include_device_name);

/// What the console call-path table is printed from.
struct console_call_paths_t {
    std::string_view group_name;
    std::span<const column_properties_t> columns;
    const column_filter_t& console_filter;
    bool print_totals = true;
    bool print_self = true;
    bool include_device_name = false;
    const row_col_value_provider_t& provider;
    const call_path_roots_t& roots;
    std::span<const std::int64_t> totals;
    const symbol_lookup_t& symbols;
};

/// "[<group>]: Callpaths", the header line, and per root its key lines and
/// its tree. Walks with its own stack.
void print_call_paths_console(std::ostream& out, const console_call_paths_t& table);

}  // namespace corlith::analysis::report
