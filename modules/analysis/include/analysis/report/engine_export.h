#pragma once

// The engine export of a capture: the symbols file of a report and, per
// report group, the call tree and the self and total call-path tables.

#include <cstdint>
#include <filesystem>
#include <ostream>
#include <span>
#include <string>
#include <vector>

#include "analysis/report/cell_value.h"
#include "analysis/report/profile_report.h"
#include "analysis/report/raw_profile_metadata.h"
#include "core/output_stream.h"

namespace corlith::analysis::report {

/// The name of a group in the export file names: "off-cpu", "metrics",
/// "samples", "spe", "spe_multi_cluster", "ebs_group_<k>".
[[nodiscard]] std::string engine_export_group_name(profiling_report_group_t group);
/// "call_tree_<name>.json", for the metrics group "call_tree.json".
[[nodiscard]] std::string call_tree_file_name(profiling_report_group_t group);
/// "callpath_self_<name>.json" and "callpath_total_<name>.json".
[[nodiscard]] std::string callpath_self_file_name(profiling_report_group_t group);
[[nodiscard]] std::string callpath_total_file_name(profiling_report_group_t group);

/// Writes the symbol table as a JSON array ordered by id (unsigned), one
/// object per symbol with "id", "name", "inlined_into_symbol_name",
/// "inlined_into_symbol_id", "image_name", "image_id" and
/// "source_line_info". The file is replaced atomically when complete.
void write_symbols_json(const std::filesystem::path& path, const profile_symbols_t& symbols);

/// The two call-path files of one group and what their rows are made from.
struct callpath_json_files_t {
    const row_col_value_provider_t& provider;
    std::span<const column_properties_t> columns;
    std::span<const std::int64_t> totals;
    output_file_stream_ptr_t total_file;
    output_file_stream_ptr_t self_file;
    /// Rebuilt by each columns write: the columns that are exported.
    std::vector<std::uint64_t> exported_columns;
    /// Call frames written so far (to both files).
    std::uint64_t rows_written = 0;
};

/// Writes the "columns" member: every column outside the raw counters with
/// its title and units. A column type above 6 raises std::invalid_argument
/// "unknown column type".
void write_callpath_columns(callpath_json_files_t& files, std::ostream& out,
                            std::span<const column_properties_t> columns);

/// Writes one element of "rows": the frame id and one cell per exported
/// column (number_percent as its share, no share → null).
void write_callpath_row(callpath_json_files_t& files, std::ostream& out, bool first, std::uint64_t call_frame_id,
                        std::span<const std::int64_t> values);

/// Ends both files and closes them (self first, then total).
void close_callpath_files(callpath_json_files_t& files);

/// Writes a call tree as nested JSON objects and the rows of its nodes.
struct call_tree_json_writer_t {
    std::ostream& stream;
    callpath_json_files_t& files;
    std::uint64_t& next_id;
    std::string indentation;
    std::string indentation_unit;
    std::int64_t depth = -1;
};

void open_call_tree_node(call_tree_json_writer_t& writer, std::int64_t depth, std::uint64_t symbol_id,
                         const callpath_tree_node_t& node);
/// Depth first, pre-order, in child order; walks with its own stack. A
/// child id missing from the map raises std::out_of_range "invalid
/// unordered_map<K, T> key"; a child without a node fails "child !=
/// nullptr".
void write_call_tree_children(call_tree_json_writer_t& writer, const callpath_tree_node_t& node,
                              std::int64_t depth);
/// Closes what is open; "{}" when nothing was written.
void close_call_tree(call_tree_json_writer_t& writer);

/// Writes "{}" on the first call only.
struct empty_call_tree_writer_t {
    std::ostream& stream;
    callpath_json_files_t& files;
    std::uint64_t& next_id;
    bool done = false;
};
void write_empty_call_tree_once(empty_call_tree_writer_t& writer);

/// The whole export of one group: the call tree file and the two call-path
/// files, each replaced atomically when complete; the trees are written in
/// their current child order.
void write_group_engine_export(const std::filesystem::path& call_tree_path, const std::filesystem::path& self_path,
                               const std::filesystem::path& total_path, const row_col_value_provider_t& provider,
                               std::span<const column_properties_t> columns, std::span<const std::int64_t> totals,
                               const call_path_roots_t& roots);

}  // namespace corlith::analysis::report
