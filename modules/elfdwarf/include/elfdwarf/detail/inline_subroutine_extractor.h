#pragma once

// Inlined subroutines of one function: the tree of what the compiler inlined
// into it, read from the DWARF debug information, and its flattening into
// sorted offset ranges; and the source file and inline name tables that the
// whole extraction of an image shares.

#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <llvm/DebugInfo/DWARF/DWARFCompileUnit.h>
#include <llvm/DebugInfo/DWARF/DWARFContext.h>
#include <llvm/DebugInfo/DWARF/DWARFDebugLine.h>
#include <llvm/DebugInfo/DWARF/DWARFDie.h>
#include <llvm/DebugInfo/DWARF/DWARFUnit.h>

#include "analysis/images/warning_tracker.h"

namespace corlith::elfdwarf::detail {

/// Source path to uid (1, 2, 3 ... in first-seen order); becomes "sources.xml".
using source_file_table_t = std::unordered_map<std::string, std::uint64_t>;
/// Inlined subroutine name to uid; becomes "inlines.xml". Unlike source
/// files, a name's uid follows from the name (see inline_name_uid).
struct inline_name_table_t : std::unordered_map<std::string, std::uint64_t> {
    /// The uids given so far.
    std::unordered_set<std::uint64_t> taken;
};

/// The name given to an inlined subroutine without one.
inline constexpr std::string_view missing_inline_name = "<missing-inline-name>";

/// The uid of `path`, entered when new; 0 for "" and "<invalid>".
std::uint64_t source_file_uid(source_file_table_t& sources, std::string path);
/// The uid of `name`, entered when new: the name's XXH64 digest in 63 bits
/// (never 0), so that every extraction of an image gives a name the same uid
/// whichever of its functions it reads, and what was kept of an earlier one
/// (a report's symbols) still names the right inline. Two names of one
/// image with the same digest, which 63 bits make all but impossible, are
/// told apart by taking the next free value for the later one.
std::uint64_t inline_name_uid(inline_name_table_t& names, std::string_view name);

/// The subprogram with a given low PC; a null unit marks an address shared by
/// two subprograms.
struct subprogram_entry_t {
    llvm::DWARFUnit* unit = nullptr;
    std::uint64_t die_offset = 0;
    /// The unit whose line table the call files index: the skeleton unit of
    /// a split unit, else `unit` (null: `unit`).
    llvm::DWARFUnit* line_unit = nullptr;
};
using subprogram_map_t = std::unordered_map<std::uint64_t, subprogram_entry_t>;

/// Indexes the subprograms below `die` (not those nested in subprograms);
/// `line_unit` is the skeleton unit when `unit` is a split unit.
void index_subprograms(subprogram_map_t& map, llvm::DWARFUnit& unit, llvm::DWARFDie die,
                       llvm::DWARFUnit* line_unit = nullptr);

/// The line table of the unit the current function lies in, and the call
/// files already resolved through it.
struct call_file_adapter_t {
    llvm::DWARFContext* context = nullptr;
    llvm::DWARFUnit* unit = nullptr;
    const llvm::DWARFDebugLine::LineTable* last_line_table = nullptr;
    std::unordered_map<std::uint32_t, std::uint64_t> file_index_map;
};

/// What one walk sees of the adapter.
struct call_file_view_t {
    call_file_adapter_t* parent = nullptr;
    const llvm::DWARFDebugLine::LineTable* last_line_table = nullptr;
};

/// Binds the adapter to (context, unit), fetching the unit's line table only
/// when either changed.
[[nodiscard]] call_file_view_t bind_call_file_adapter(call_file_adapter_t& adapter, llvm::DWARFContext& context,
                                                      llvm::DWARFUnit& unit);

struct inline_node_t {
    std::vector<inline_node_t> children;
    /// Offsets from the function's start address, start < end.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
    std::uint64_t depth = 0;
    std::uint64_t inlined_subroutine_uid = 0;
    std::uint64_t parent_uid = 0;
    std::uint64_t call_file = 0;
    std::uint32_t call_line = 0;
};

/// Frees a tree level by level instead of through nested destructors, so
/// that no depth of nesting can exhaust the stack.
void release_inline_tree(std::vector<inline_node_t>& nodes) noexcept;

struct inline_tree_consumer_t {
    inline_tree_consumer_t() = default;
    inline_tree_consumer_t(const inline_tree_consumer_t&) = delete;
    inline_tree_consumer_t& operator=(const inline_tree_consumer_t&) = delete;
    ~inline_tree_consumer_t() { release_inline_tree(nodes); }

    std::vector<inline_node_t> nodes;
    std::deque<inline_node_t*> parent_nodes;
};

/// One flattened range of a function's inline tree.
struct inline_range_t {
    std::uint64_t nested = 0;
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    std::uint64_t anchor_uid = 0;
    std::uint64_t anchor_parent_uid = 0;
    std::uint64_t anchor_call_file = 0;
    std::uint64_t anchor_call_line = 0;
    std::uint64_t top_call_file = 0;
    std::uint64_t top_call_line = 0;

    friend bool operator==(const inline_range_t&, const inline_range_t&) = default;
};

/// The names and files the walk enters, and where its errors point.
struct inline_tables_t {
    source_file_table_t& sources;
    inline_name_table_t& names;
    /// The file that holds the debug information, for error texts.
    const std::filesystem::path& debug_path;
};

/// Adds the inlined subroutines below `die` to the consumer, with offsets from
/// `function_address`. Nesting is followed with an explicit stack. LLVM's
/// range errors raise exception_t with the debug path.
void build_inline_tree(const call_file_view_t& view, inline_tables_t tables, std::uint64_t function_address,
                       inline_tree_consumer_t& consumer, llvm::DWARFDie die);

/// Sorts ranges within nodes and sibling lists by (first start, last end).
void sort_inline_tree(std::vector<inline_node_t>& nodes);

/// One record per covered offset range, attributed to the deepest node, sorted
/// by (start, end).
[[nodiscard]] std::vector<inline_range_t> flatten_inline_tree(const std::vector<inline_node_t>& nodes);

/// A unit whose subprograms are indexed only once a function its address
/// ranges hold is read: the debug information of code nothing reaches is
/// never parsed.
struct pending_unit_t {
    /// The unit that describes the functions: a skeleton's split unit.
    llvm::DWARFUnit* unit = nullptr;
    /// The skeleton of a split unit, else null.
    llvm::DWARFUnit* line_unit = nullptr;
    bool indexed = false;
};

/// One address range of a pending unit.
struct pending_unit_range_t {
    std::uint64_t low = 0;
    std::uint64_t high = 0;
    std::size_t unit = 0;
};

/// The units whose entries were checked before anything walks them, and
/// what was found: a damaged unit (an entry its abbreviations do not
/// describe, entries outside the unit or out of order, a tree that does not
/// close) is never walked, by this extraction or by the reader's own
/// lookups, which do not survive such a unit.
struct unit_checks_t {
    std::unordered_map<const llvm::DWARFUnit*, bool> sound;
    /// Receives one warning per file with damaged units, when set.
    analysis::images::warning_tracker_t* tracker = nullptr;
    /// The damaged units by file (unit offsets), each warned about once.
    std::map<std::string, std::set<std::uint64_t>> damaged;
};

/// Whether the entries of `unit` can be walked: checks them once (reading
/// them all) and warns of a damaged unit, naming its file.
[[nodiscard]] bool unit_is_sound(unit_checks_t& checks, llvm::DWARFUnit& unit);

/// Whether `unit` and, for a skeleton, the split unit the reader finds for
/// it (where it found one) can both be walked.
[[nodiscard]] bool unit_and_split_unit_are_sound(unit_checks_t& checks, llvm::DWARFUnit& unit);

/// What the inline extraction of an image keeps between functions.
struct inline_context_t {
    source_file_table_t* sources = nullptr;
    inline_name_table_t* names = nullptr;
    llvm::DWARFContext* context = nullptr;
    subprogram_map_t subprograms;
    call_file_adapter_t adapter;
    bool has_debug_info = false;
    /// The units not indexed yet, and their ranges sorted by low address
    /// with the highest end of each prefix (see add_pending_unit).
    std::vector<pending_unit_t> pending_units;
    std::vector<pending_unit_range_t> pending_ranges;
    std::vector<std::uint64_t> pending_reach;
    unit_checks_t checks;
};

/// Leaves `unit` (a split unit with its skeleton `line_unit`, or a unit and
/// null) to be indexed when a function in `ranges` is read; an empty
/// `ranges` is not allowed (such a unit is indexed at once).
void add_pending_unit(inline_context_t& context, llvm::DWARFUnit& unit, llvm::DWARFUnit* line_unit,
                      const std::vector<std::pair<std::uint64_t, std::uint64_t>>& ranges);
/// Orders the pending ranges for lookups; after the last add_pending_unit.
void sort_pending_units(inline_context_t& context);
/// Indexes the subprograms of every pending unit whose ranges hold `address`:
/// all units that could describe a function starting there, so that the
/// index finds it, or sees it shared, as the index of every unit does.
void index_pending_units_at(inline_context_t& context, std::uint64_t address);

/// The inline ranges of the function at `function_address`, sorted by
/// (start, end).
[[nodiscard]] std::vector<inline_range_t> extract_inlines(inline_context_t& context, std::uint64_t function_address,
                                                          const std::filesystem::path& debug_path);

}  // namespace corlith::elfdwarf::detail
