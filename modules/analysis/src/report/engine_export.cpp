/*
 * Writes profile data as JSON: a symbol table sorted by id and, for a report group, a call tree
 * with two row files holding self and total values. A tree node and its two rows share one id,
 * which is how a reader joins the three files. `write_group_engine_export` drives the group
 * export: it writes the column lists first, since they fix which cells a row has, then walks the
 * roots depth first, and closes the files last. The tree is streamed, so a node's object stays
 * open until a later node or `close_call_tree` ends it.
 */
#include "analysis/report/engine_export.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <sstream>
#include <stdexcept>
#include <utility>

#include "analysis/report/csv_printers.h"
#include "analysis/report/quarv/dump_symbols_json_helpers.h"
#include "core/assertion.h"

namespace corlith::analysis::report {

namespace {

/// A global symbol uid as a JSON number; the reserved uid 0 has no number
/// and is written null.
void write_json_uid(std::ostream& out, profile::global_symbol_uid_t uid) {
    if (uid == profile::global_symbol_uid_t::unknown) {
        out << "null";
    } else {
        out << static_cast<std::uint64_t>(uid);
    }
}

}  // namespace

// These names become part of the export file names. Groups without a case of their own are
// numbered from 5, so value 7 gives `ebs_group_2`; the subtraction is unsigned, so such a value
// must not be below 5.
std::string engine_export_group_name(profiling_report_group_t group) {
    switch (group) {
        case profiling_report_group_t::off_cpu:
            return "off-cpu";
        case profiling_report_group_t::metrics:
            return "metrics";
        case profiling_report_group_t::periodic_sampling:
            return "samples";
        case profiling_report_group_t::spe:
            return "spe";
        case profiling_report_group_t::spe_multi_cluster:
            return "spe_multi_cluster";
        default:
            return "ebs_group_" + std::to_string(static_cast<std::uint64_t>(group) - 5);
    }
}

// Only the metrics tree goes without a suffix; its row files still carry one, as in
// `callpath_self_metrics.json`. For periodic sampling the name is `call_tree_samples.json`.
std::string call_tree_file_name(profiling_report_group_t group) {
    if (group == profiling_report_group_t::metrics) {
        return "call_tree.json";
    }
    return "call_tree_" + engine_export_group_name(group) + ".json";
}

std::string callpath_self_file_name(profiling_report_group_t group) {
    return "callpath_self_" + engine_export_group_name(group) + ".json";
}

std::string callpath_total_file_name(profiling_report_group_t group) {
    return "callpath_total_" + engine_export_group_name(group) + ".json";
}

void write_symbols_json(const std::filesystem::path& path, const profile_symbols_t& symbols) {
    std::vector<std::uint64_t> ids;
    ids.reserve(symbols.size());
    for (const auto& [uid, symbol] : symbols) {
        ids.push_back(static_cast<std::uint64_t>(uid));
    }
    // Sorting makes the file independent of the map's iteration order. If uid 0 is present it
    // comes first, with its id written as null.
    std::sort(ids.begin(), ids.end());

    output_file_stream_ptr_t file = open_output_stream(path);
    std::ostream& out = *file;
    out << "[";
    bool first = true;
    for (const std::uint64_t id : ids) {
        const profile::global_symbol_uid_t uid{id};
        const profile_symbol_t& symbol = symbols.at(uid);
        // The name is read in place; only code outside any symbol has a
        // name of its own to make.
        std::string unknown;
        std::string_view base = symbol.symbol_name();
        if (base.empty()) {
            unknown = unknown_code_name(symbol.image_name());
            // `base` is only a view, so the generated name lives in a string declared outside this
            // branch and stays valid until the object is written.
            base = unknown;
        }
        const bool inlined = is_inlined_symbol(symbol);
        if (!first) {
            out << ",";
        }
        first = false;
        out << "\n  {";
        out << "\n    \"id\": ";
        write_json_uid(out, uid);
        out << ",";
        // For inlined code the entry is named after the inlined function, and the symbol that
        // contains it moves to the `inlined_into` fields. With `inl()` inlined into `main`, the
        // name is `inl()` and the containing symbol is `main`, identified by `parent_uid`.
        out << "\n    \"name\": \"" << json_escape_string(inlined ? symbol.inlined_name() : base) << "\",";
        out << "\n    \"inlined_into_symbol_name\": ";
        if (inlined) {
            out << "\"" << json_escape_string(base) << "\"";
        } else {
            out << "null";
        }
        out << ",";
        out << "\n    \"inlined_into_symbol_id\": ";
        if (inlined) {
            write_json_uid(out, symbol.parent_uid);
        } else {
            out << "null";
        }
        out << ",";
        out << "\n    \"image_name\": \"" << json_escape_string(symbol.image_name()) << "\",";
        // Written without quotes, so the helper has to return a complete JSON value; the same
        // holds for the source line info below.
        out << "\n    \"image_id\": " << image_id_text(symbol.function_records) << ",";
        out << "\n    \"source_line_info\": "
            << source_line_info_json(uid, symbol.symbol_record, symbol.function_records,
                                     static_cast<std::uint64_t>(symbol.inlined_subroutine_uid));
        out << "\n  }";
    }
    out << "\n]";
    file->close();
}

// Writes the `columns` member and records in `exported_columns` which columns a row will contain.
// Raw counters are left out, but the stored numbers still index the full list: if the second of
// three columns is a raw counter, the result is 0 and 2. Clearing the list first lets the function
// run once for each row file without doubling the entries.
void write_callpath_columns(callpath_json_files_t& files, std::ostream& out,
                            std::span<const column_properties_t> columns) {
    files.exported_columns.clear();
    out << "  \"columns\": [";
    bool written = false;
    for (std::uint64_t index = 0; index < columns.size(); ++index) {
        const column_properties_t& column = columns[index];
        if (column.hierarchy_group_tag == column_hierarchy_group_tag_t::raw_counters) {
            continue;
        }
        const std::string_view units = column_type_unit_text(column.type);
        files.exported_columns.push_back(index);
        if (written) {
            out << ",";
        }
        written = true;
        out << "\n    {";
        out << "\n      \"name\": \"" << json_escape_string(column.title) << "\",";
        out << "\n      \"units\": \"" << units << "\"";
        out << "\n    }";
    }
    out << "\n  ]";
}

namespace {

void append_number(std::string& text, std::uint64_t value) {
    // The longest values need 20 characters, both for the unsigned maximum and for the signed
    // minimum with its sign, so the conversion cannot run out of room. to_chars adds no
    // terminator, hence the append up to `result.ptr`.
    char buffer[24];
    const auto result = std::to_chars(buffer, buffer + sizeof(buffer), value);
    text.append(buffer, result.ptr);
}

void append_number(std::string& text, std::int64_t value) {
    char buffer[24];
    const auto result = std::to_chars(buffer, buffer + sizeof(buffer), value);
    text.append(buffer, result.ptr);
}

/// The JSON form of a cell (see `write_json_cell`), appended; integers and
/// shares, the common cells, without a stream.
void append_json_cell(std::string& text, const cell_value_t& cell) {
    switch (cell.get_type()) {
        case cell_value_t::type_t::integer:
            append_number(text, cell.get<std::int64_t>());
            return;
        case cell_value_t::type_t::number_percent: {
            const number_percent_value_t& value = cell.get<number_percent_value_t>();
            // A total below 1 gives no meaningful share, so the cell becomes null and the share is
            // not computed.
            if (value.total >= 1) {
                // The stream's default floating form is printf's %g.
                char buffer[64];
                const int length = std::snprintf(buffer, sizeof(buffer), "%g",
                                                 number_percent_share(value.value, value.total));
                // snprintf reports an error as a negative number, which would turn into a huge
                // length when cast; the lower bound of 0 appends nothing instead.
                text.append(buffer, static_cast<std::size_t>(std::max(length, 0)));
            } else {
                text.append("null");
            }
            return;
        }
        default: {
            std::ostringstream out;
            write_json_cell(out, cell);
            text.append(std::move(out).str());
            return;
        }
    }
}

}  // namespace

// Requires `write_callpath_columns` to have run, because its list decides the cells and their
// order. The separating comma goes in front of a row, so the caller must say which row is the
// first.
void write_callpath_row(callpath_json_files_t& files, std::ostream& out, bool first, std::uint64_t call_frame_id,
                        std::span<const std::int64_t> values) {
    // The buffer keeps its capacity between calls, so later rows seldom allocate, and a row
    // reaches the stream in a single write.
    thread_local std::string text;
    text.clear();
    if (!first) {
        text.push_back(',');
    }
    text.append("\n    {\n      \"call_frame_id\": ");
    append_number(text, call_frame_id);
    text.append(",\n      \"column_data\": [\n        ");
    bool first_cell = true;
    for (const std::uint64_t column : files.exported_columns) {
        if (!first_cell) {
            text.append(", ");
        }
        first_cell = false;
        append_json_cell(text, files.provider.get_value(column, files.totals, values));
    }
    text.append("\n      ]\n    }");
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

// Ends the `rows` array and the outer object in both files, so no row may be written afterwards.
void close_callpath_files(callpath_json_files_t& files) {
    *files.self_file << "\n  ]\n}";
    *files.total_file << "\n  ]\n}";
    files.exported_columns.clear();
    files.exported_columns.shrink_to_fit();
    files.self_file->close();
    files.total_file->close();
}

namespace {

void grow(call_tree_json_writer_t& writer) { writer.indentation += writer.indentation_unit; }

// Stops at an empty string instead of wrapping around. `close_call_tree` relies on this when it
// trims once more after the root's closing brace.
void trim(call_tree_json_writer_t& writer) {
    const std::size_t unit = writer.indentation_unit.size();
    writer.indentation.resize(writer.indentation.size() >= unit ? writer.indentation.size() - unit : 0);
}

}  // namespace

// On entry the last opened node, at `writer.depth`, still has its `children` array open; a depth
// of -1 means that no node has been opened yet. The new depth decides what is closed first. Going
// deeper must be by one level at a time, because a single object is opened per call.
void open_call_tree_node(call_tree_json_writer_t& writer, std::int64_t depth, std::uint64_t symbol_id,
                         const callpath_tree_node_t& node) {
    std::ostream& out = writer.stream;
    const std::int64_t last = writer.depth;
    if (depth == last) {
        out << "]";
        trim(writer);
        out << "\n" << writer.indentation << "},\n" << writer.indentation << "{\n";
    } else if (depth < last) {
        out << "]\n";
        trim(writer);
        out << writer.indentation << "}";
        // The deepest node is closed above; this closes the array and object of its ancestors down
        // to the new depth. Going from depth 3 to 1, it runs twice and ends the nodes at depths 2
        // and 1, after which the new node follows as a sibling.
        for (std::int64_t k = last - depth; k > 0; --k) {
            out << "\n";
            trim(writer);
            out << writer.indentation << "]\n";
            trim(writer);
            out << writer.indentation << "}";
        }
        out << ",\n" << writer.indentation << "{\n";
    } else {
        if (last != -1) {
            out << "\n";
            // A tree level takes two indentation units, one for the object's fields and one for
            // the array elements. With a unit of two spaces, the root's brace is at column 0, its
            // fields at 2 and a child's brace at 4.
            grow(writer);
        }
        out << writer.indentation << "{\n";
    }
    grow(writer);
    thread_local std::string text;
    text.clear();
    text.append(writer.indentation).append("\"id\": ");
    append_number(text, writer.next_id);
    text.append(",\n").append(writer.indentation).append("\"symbol_id\": ");
    append_number(text, symbol_id);
    text.append(",\n").append(writer.indentation).append("\"children\": [");
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    writer.depth = depth;

    callpath_json_files_t& files = writer.files;
    // Taken from the row count, not from the depth, which starts again at -1 for another root.
    const bool first = files.rows_written == 0;
    write_callpath_row(files, *files.self_file, first, writer.next_id, node.self);
    write_callpath_row(files, *files.total_file, first, writer.next_id, node.total);
    ++files.rows_written;
    // Advanced only after both rows are written, so that they carry the id just given to the tree
    // node.
    ++writer.next_id;
}

// Writes the descendants of `node` in pre-order, with its direct children at `depth`. An explicit
// stack replaces recursion, so long call paths do not use up the thread's stack. If `a` has the
// child `b` and is followed by `c`, the nodes come out as a, b, c at depths 1, 2, 1.
void write_call_tree_children(call_tree_json_writer_t& writer, const callpath_tree_node_t& node, std::int64_t depth) {
    struct frame_t {
        const callpath_tree_node_t* node;
        std::size_t next;
        std::int64_t depth;
    };
    std::vector<frame_t> stack;
    stack.push_back(frame_t{&node, 0, depth});
    while (!stack.empty()) {
        // This reference becomes invalid when the push below reallocates the vector, so `next` is
        // advanced and the depth copied out before that.
        frame_t& top = stack.back();
        if (top.next == top.node->child_order.size()) {
            stack.pop_back();
            continue;
        }
        const profile::global_symbol_uid_t uid = top.node->child_order[top.next];
        ++top.next;
        // `child_order` gives the sequence and `children` owns the nodes, so a uid listed in the
        // first must exist in the second; otherwise the export ends with an exception.
        const auto found = top.node->children.find(uid);
        if (found == top.node->children.end()) {
            throw std::out_of_range("invalid unordered_map<K, T> key");
        }
        const callpath_tree_node_t* child = found->second.get();
        CORLITH_CHECK(child != nullptr);
        const std::int64_t child_depth = top.depth;
        open_call_tree_node(writer, child_depth, static_cast<std::uint64_t>(uid), *child);
        stack.push_back(frame_t{child, 0, child_depth + 1});
    }
}

// Closes the last opened node and then its ancestors. From depth 2, the first step ends that node
// and the loop runs for depths 1 and 0, leaving the depth at -1. A writer that opened nothing
// produces an empty object.
void close_call_tree(call_tree_json_writer_t& writer) {
    std::ostream& out = writer.stream;
    if (writer.depth == -1) {
        out << "{}";
    } else {
        trim(writer);
        out << "]\n" << writer.indentation << "}\n";
        --writer.depth;
        trim(writer);
        while (writer.depth >= 0) {
            out << writer.indentation << "]\n";
            trim(writer);
            out << writer.indentation << "}\n";
            trim(writer);
            --writer.depth;
        }
    }
    writer.indentation.clear();
    writer.indentation_unit.clear();
}

// The flag is set before writing, so further calls add nothing and the stream gets one empty
// object at most.
void write_empty_call_tree_once(empty_call_tree_writer_t& writer) {
    if (writer.done) {
        return;
    }
    writer.done = true;
    call_tree_json_writer_t fresh{writer.stream, writer.files, writer.next_id, {}, {}, -1};
    close_call_tree(fresh);
}

void write_group_engine_export(const std::filesystem::path& call_tree_path, const std::filesystem::path& self_path,
                               const std::filesystem::path& total_path, const row_col_value_provider_t& provider,
                               std::span<const column_properties_t> columns, std::span<const std::int64_t> totals,
                               const call_path_roots_t& roots) {
    output_file_stream_ptr_t call_tree = open_output_stream(call_tree_path);
    // Members are initialised by position and the two streams have the same type, so swapping them
    // would still compile but would exchange the self and total values.
    callpath_json_files_t files{provider, columns, totals, open_output_stream(total_path),
                                open_output_stream(self_path), {}, 0};
    *files.self_file << "{\n";
    *files.total_file << "{\n";
    write_callpath_columns(files, *files.self_file, columns);
    write_callpath_columns(files, *files.total_file, columns);
    *files.self_file << ",\n  \"rows\": [";
    *files.total_file << ",\n  \"rows\": [";
    std::uint64_t next_id = 0;
    if (roots.empty()) {
        empty_call_tree_writer_t empty{*call_tree, files, next_id, false};
        write_empty_call_tree_once(empty);
    }
    for (const auto& [key, root] : roots) {
        const callpath_tree_node_t* node = root.get();
        CORLITH_CHECK(node != nullptr);
        call_tree_json_writer_t writer{*call_tree, files, next_id, {}, {}, -1};
        // The root is written at depth 0 with the reserved symbol id 0, here as a number and not
        // as null, so its children start at depth 1.
        open_call_tree_node(writer, 0, 0, *node);
        write_call_tree_children(writer, *node, 1);
        close_call_tree(writer);
    }
    close_callpath_files(files);
    call_tree->close();
}

}  // namespace corlith::analysis::report
