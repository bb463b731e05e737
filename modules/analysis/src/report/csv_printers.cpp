/*
 * Writes function tables and call trees as CSV, writes function tables for a terminal, and
 * supplies the text helpers that both formats use. A call tree is walked in pre-order, and each
 * line passes through a shared print state that holds the prefix builder, the ids given to nodes
 * so far and the next free id. Parents must be printed before their children, since a child's line
 * looks up its parent's id and the prefix builder relies on the ancestors having been seen.
 * Columns rejected by the filter are skipped in headings and rows alike.
 */
#include "analysis/report/csv_printers.h"

#include <iomanip>
#include <sstream>
#include <utility>

namespace corlith::analysis::report {

namespace {

// The drawing character takes three bytes in UTF-8, so a glyph is 5 bytes but 3 columns wide. The
// blank continuation is 3 bytes and 3 columns, which is why prefix lengths are tracked in bytes
// per level instead of being multiplied out.
constexpr std::string_view branch_glyph = " \xE2\x94\x9C ";       // " ├ "
constexpr std::string_view last_branch_glyph = " \xE2\x94\x94 ";  // " └ "
constexpr std::string_view continuation_glyph = " \xE2\x94\x82 ";  // " │ "
constexpr std::string_view last_continuation_glyph = "   ";

/// Keeps a stream's formatting state for the length of a scope.
class stream_format_guard_t {
public:
    explicit stream_format_guard_t(std::ostream& out) : out_(out), flags_(out.flags()), fill_(out.fill()) {}
    stream_format_guard_t(const stream_format_guard_t&) = delete;
    stream_format_guard_t& operator=(const stream_format_guard_t&) = delete;
    // Also runs when printing throws, so the caller's stream does not stay left-aligned or padded.
    ~stream_format_guard_t() {
        out_.flags(flags_);
        out_.fill(fill_);
        out_.width(0);
    }

private:
    std::ostream& out_;
    std::ios_base::fmtflags flags_;
    char fill_;
};

// Renders the title to a string of its own because it still has to be escaped, or given a suffix,
// before it reaches the CSV stream.
std::string column_title_text(const column_properties_t& column, bool include_device_name) {
    std::ostringstream title;
    write_column_title(column, title, include_device_name, ": ", 0);
    return std::move(title).str();
}

/// Writes `width`-padded text in one piece (a std::string_view insertion
/// honours the field width and the adjustment).
void write_padded(std::ostream& out, std::string_view text, std::streamsize width, std::ios_base::fmtflags adjust) {
    // The mask clears the previous adjustment, so left and right are never set together.
    out.setf(adjust, std::ios_base::adjustfield);
    out.width(width);
    out << text;
    out.width(0);
}

}  // namespace

// An empty text gives a bare empty field without quotes. Otherwise the field is quoted, quotes are
// doubled, and CR and LF become blanks so that a record keeps to one line.
void write_csv_field(std::ostream& out, std::string_view text) {
    if (text.empty()) {
        return;
    }
    out.put('"');
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c != '"' && c != '\r' && c != '\n') {
            continue;
        }
        // Copies the run of ordinary characters before the special one in a single write. For
        // `a"b` it writes `a`, then two quotes, and leaves `b` for the write after the loop.
        out.write(text.data() + start, static_cast<std::streamsize>(i - start));
        if (c == '"') {
            out.write("\"\"", 2);
        } else {
            out.put(' ');
        }
        start = i + 1;
    }
    out.write(text.data() + start, static_cast<std::streamsize>(text.size() - start));
    out.put('"');
}

std::string unknown_code_name(std::string_view image_name) {
    if (image_name.empty()) {
        return "<Unknown code>";
    }
    std::string text = "<Unknown code in ";
    text.append(image_name);
    text.push_back('>');
    return text;
}

void write_symbol_uid(std::ostream& out, profile::global_symbol_uid_t uid) {
    if (uid == profile::global_symbol_uid_t::unknown) {
        out << "unknown";
    } else {
        out << static_cast<std::uint64_t>(uid);
    }
}

// Returns a string so that callers can pad the id as one piece of text.
std::string symbol_uid_text(profile::global_symbol_uid_t uid) {
    if (uid == profile::global_symbol_uid_t::unknown) {
        return "unknown";
    }
    return std::to_string(static_cast<std::uint64_t>(uid));
}

functions_printer_t::~functions_printer_t() = default;

void terminal_functions_printer_t::print(const functions_table_t& table) {
    // The rows below change fill and alignment, and the stream belongs to the caller, so its
    // settings are restored on leaving.
    const stream_format_guard_t guard(out_);
    std::vector<std::uint64_t> widths(table.columns.size(), 0);
    for (std::uint64_t i = 0; i < table.columns.size(); ++i) {
        if (column_filter_(i)) {
            // The width reported for the title is reused for the cells beneath it. Filtered
            // columns keep 0, which the row loop takes as "skip".
            widths[i] = write_column_title(table.columns[i], out_, include_device_name_, ": ", 20);
            out_ << " | ";
        }
    }
    out_ << std::endl;

    out_.fill(' ');
    for (const profile::global_symbol_uid_t uid : table.ordered_uids) {
        for (std::uint64_t i = 0; i < widths.size(); ++i) {
            if (widths[i] == 0) {
                continue;
            }
            const cell_value_t cell = table.cell(uid, i);
            out_.setf(std::ios_base::right, std::ios_base::adjustfield);
            out_.width(static_cast<std::streamsize>(widths[i]));
            // A single blank is still padded to the column's width, so an empty cell keeps the
            // columns aligned.
            if (cell.is_empty()) {
                out_ << ' ';
            } else {
                out_ << cell;
            }
            out_.width(0);
            out_ << " | ";
        }

        const symbol_info_t info = table.symbol(uid);
        write_padded(out_, symbol_uid_text(uid), 20, std::ios_base::right);
        out_ << " | ";
        write_padded(out_, info.image_name.empty() ? std::string_view("<Unknown Image>") : info.image_name, 20,
                     std::ios_base::left);
        out_ << " | ";
        // Must outlive the call below, which only receives a view of it.
        const std::string unknown = info.name.empty() ? unknown_code_name(info.image_name) : std::string();
        write_padded(out_, info.name.empty() ? std::string_view(unknown) : info.name,
                     info.inlined_into_symbol_name.empty() ? 0 : 100, std::ios_base::left);
        if (!info.inlined_into_symbol_name.empty()) {
            out_ << " | " << info.inlined_into_symbol_name;
        }
        out_ << std::endl;
    }
}

void csv_functions_printer_t::print(const functions_table_t& table) {
    for (std::uint64_t i = 0; i < table.columns.size(); ++i) {
        if (column_filter_(i)) {
            write_csv_field(out_, column_title_text(table.columns[i], include_device_name_));
            // Each value column brings its own trailing comma, so the fixed columns can follow
            // directly even when the filter rejects everything.
            out_ << ',';
        }
    }
    write_csv_field(out_, "uid");
    out_ << ',';
    write_csv_field(out_, "image");
    out_ << ',';
    write_csv_field(out_, "symbol");
    out_ << ',';
    write_csv_field(out_, "inlined from");
    out_ << '\n';

    for (const profile::global_symbol_uid_t uid : table.ordered_uids) {
        for (std::uint64_t i = 0; i < table.columns.size(); ++i) {
            if (column_filter_(i)) {
                write_csv_cell(out_, table.cell(uid, i));
                out_ << ',';
            }
        }
        const symbol_info_t info = table.symbol(uid);
        write_symbol_uid(out_, uid);
        out_ << ',';
        write_csv_field(out_, info.image_name.empty() ? std::string_view("<Unknown image>") : info.image_name);
        out_ << ',';
        if (info.name.empty()) {
            write_csv_field(out_, unknown_code_name(info.image_name));
        } else {
            write_csv_field(out_, info.name);
        }
        out_ << ',';
        // An empty name leaves the last field empty, so the row keeps its full number of fields.
        write_csv_field(out_, info.inlined_into_symbol_name);
        out_ << '\n';
    }
}

// Returns the line drawing for a node, building on the ancestors recorded by earlier calls. Calls
// must come in pre-order. Except at level 0, the reference is to the builder's own string, and a
// later call may overwrite it.
const std::string& tree_prefix(tree_prefix_builder_t& builder, std::uint64_t nesting_level, bool is_last_child) {
    static const std::string none;
    if (nesting_level == 0) {
        // Top-level lines carry no drawing and leave the builder untouched.
        return none;
    }
    // Consecutive siblings share a prefix. A different parent at level 1 or deeper would have had
    // its own line in between and replaced the cached level, and a level 1 prefix contains no
    // ancestors, so the hit cannot be stale.
    if (nesting_level == builder.cached_nesting_level && is_last_child == builder.cached_is_last &&
        !builder.cached_prefix.empty()) {
        return builder.cached_prefix;
    }
    const std::vector<std::size_t>& prefixes = builder.level_ends;
    // A line may go at most one level deeper than those recorded; skipping a level would leave an
    // ancestor's part undefined.
    CORLITH_CHECK((nesting_level - 1) <= prefixes.size());

    // Keep the continuations of the node's ancestors (levels 1 .. n - 1).
    builder.level_ends.resize(static_cast<std::size_t>(nesting_level - 1));
    // Cuts the text back to the end of the parent's part. For level 3 this keeps two entries of
    // level_ends and the bytes up to the second one.
    builder.continuations.resize(builder.level_ends.empty() ? 0 : builder.level_ends.back());

    builder.cached_prefix.assign(builder.continuations);
    builder.cached_prefix.append(is_last_child ? last_branch_glyph : branch_glyph);
    // The node's own continuation is stored for its descendants, not for its own line. After a
    // level 1 node with later siblings (5 bytes) and a last child at level 2 (3 bytes), level_ends
    // is {5, 8}.
    builder.continuations.append(is_last_child ? last_continuation_glyph : continuation_glyph);
    builder.level_ends.push_back(builder.continuations.size());

    builder.cached_nesting_level = nesting_level;
    builder.cached_is_last = is_last_child;
    return builder.cached_prefix;
}

void print_call_paths_csv(const call_paths_csv_settings_t& settings, const row_col_value_provider_t& provider,
                          std::span<const column_properties_t> columns, std::span<const call_tree_group_t> groups,
                          const symbol_lookup_t& symbols, std::span<const std::int64_t> totals) {
    const bool print_total = settings.print_total;
    const bool print_self = settings.print_self;
    // With both switched off there would be no value cells to print, so at least one is required.
    CORLITH_CHECK(print_total || print_self);
    std::ostream& out = settings.out;

    for (std::uint64_t i = 0; i < columns.size(); ++i) {
        if (!settings.column_filter(i)) {
            continue;
        }
        const std::string title = column_title_text(columns[i], settings.include_device_name);
        // The suffixes are added only when both kinds are printed and the two columns have to be
        // told apart.
        if (print_total && print_self) {
            write_csv_field(out, title + " (Total)");
            out << ',';
            write_csv_field(out, title + " (Self)");
            out << ',';
        } else {
            write_csv_field(out, title);
            out << ',';
        }
    }
    bool first = true;
    static constexpr std::string_view trailing_columns[] = {"uid",   "image",   "symbol",        "inlined from",
                                                            "depth", "node id", "parent node id"};
    for (const std::string_view name : trailing_columns) {
        if (!first) {
            out << ',';
        }
        first = false;
        write_csv_field(out, name);
    }
    out << '\n';

    // Node ids start at 1 because 0 denotes "no parent". The state is created once for all groups,
    // so ids keep counting and stay unique across them.
    call_path_print_state_t state{settings, provider, columns, symbols, totals, {}, {}, 1};
    for (const call_tree_group_t& group : groups) {
        const call_tree_node_view_t& root = call_tree_root(group);
        // Group keys are written as plain lines between the records, not as CSV fields.
        if (group.key.core.has_value()) {
            out << "Core: " << to_underlying_type(*group.key.core) << '\n';
        }
        if (group.key.process_id.has_value()) {
            out << "Process ID: " << *group.key.process_id << '\n';
        }
        if (group.key.thread_uid.has_value()) {
            out << "Thread UID: " << *group.key.thread_uid << '\n';
        }
        print_call_path_children(state, root, 0);
    }
}

namespace {

// Prints the line of `child` and gives it an id. `node` is its parent and serves only to look up
// the parent id.
void print_call_path_line(call_path_print_state_t& state, const call_tree_node_view_t& node,
                          const call_tree_node_view_t& child, profile::global_symbol_uid_t key,
                          std::uint64_t nesting_level, bool is_last_child) {
    std::ostream& out = state.settings.out;
    const symbol_info_t info = state.symbols(key);
    const std::string& prefix = tree_prefix(state.prefixes, nesting_level, is_last_child);

    for (std::uint64_t i = 0; i < state.columns.size(); ++i) {
        if (!state.settings.column_filter(i)) {
            continue;
        }
        if (state.settings.print_total) {
            write_csv_cell(out, state.provider.get_value(i, state.totals, child.total_values()));
            out << ',';
        }
        if (state.settings.print_self) {
            write_csv_cell(out, state.provider.get_value(i, state.totals, child.self_values()));
            out << ',';
        }
    }
    write_symbol_uid(out, key);
    out << ',';
    write_csv_field(out, info.image_name.empty() ? std::string_view("<Unknown image>") : info.image_name);
    out << ',';
    // The drawing and the name form a single field, so they are joined before escaping.
    std::string symbol = prefix;
    if (info.name.empty()) {
        symbol.append(unknown_code_name(info.image_name));
    } else {
        symbol.append(info.name);
    }
    write_csv_field(out, symbol);
    out << ',';
    write_csv_field(out, info.inlined_into_symbol_name);

    auto& node_id_allocator = state.node_id_allocator;
    const std::uint64_t child_id = state.next_node_id;
    // Ids are keyed by the node's address, so the nodes must stay in place during the walk.
    // Meeting the same node twice fails the check.
    const bool inserted = node_id_allocator.emplace(&child, child_id).second;
    CORLITH_CHECK(inserted);
    ++state.next_node_id;
    const auto pit = node_id_allocator.find(&node);
    // The group's root has no line and hence no id, so a failed lookup is valid at level 0 only.
    // There the iterator is not dereferenced and the parent id is 0.
    CORLITH_CHECK((pit != node_id_allocator.end()) || (nesting_level == 0));
    const std::uint64_t parent_id = nesting_level == 0 ? 0 : pit->second;

    out << ',' << nesting_level << ',' << child_id << ',' << parent_id << '\n';
}

}  // namespace

// Prints everything below `node`, but not `node` itself; `nesting_level` is the level given to its
// direct children. Open nodes are kept in a vector, so a deep tree does not use up the call stack.
void print_call_path_children(call_path_print_state_t& state, const call_tree_node_view_t& node,
                              std::uint64_t nesting_level) {
    // One frame per open node: the node and the next of its children to
    // print. The order of the lines is that of a recursive pre-order walk.
    struct frame_t {
        const call_tree_node_view_t* node;
        std::span<const profile::global_symbol_uid_t> keys;
        std::size_t next;
        std::uint64_t nesting_level;
    };
    std::vector<frame_t> stack;
    stack.push_back(frame_t{&node, node.child_keys(), 0, nesting_level});
    while (!stack.empty()) {
        frame_t& top = stack.back();
        // All children are done, or the node is a leaf: the walk resumes with the parent's frame.
        if (top.next == top.keys.size()) {
            stack.pop_back();
            continue;
        }
        const profile::global_symbol_uid_t key = top.keys[top.next];
        ++top.next;
        const bool is_last_child = top.next == top.keys.size();
        // Binds to the node and not to the frame, so it does not depend on the stack's storage.
        const call_tree_node_view_t& parent = *top.node;
        const std::uint64_t level = top.nesting_level;
        const call_tree_node_view_t& child = call_tree_child(parent, key);
        // The line is printed before the child's frame is pushed, so the child has its id by the
        // time its own children ask for it.
        print_call_path_line(state, parent, child, key, level, is_last_child);
        // `top` may dangle after this push.
        stack.push_back(frame_t{&child, child.child_keys(), 0, level + 1});
    }
}

}  // namespace corlith::analysis::report
