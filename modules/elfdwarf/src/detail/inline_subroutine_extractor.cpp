/*
 * Turns the DWARF description of one function into a flat, sorted list of inline ranges, given as
 * offsets from the function's start. extract_inlines first indexes the pending units that hold the
 * address, then finds the function's entry in the subprogram map or, failing that, through LLVM's
 * own address lookup. The entry's subtree becomes a tree of nodes, which is sorted and then
 * flattened so that inner inlines take precedence over those around them. The context keeps the
 * map, the pending units, the unit verdicts and the bound line table from call to call, and the
 * source and name tables keep uids stable between functions. Pending units have to be added and
 * then sorted before the first extraction.
 */
#include "elfdwarf/detail/inline_subroutine_extractor.h"

#include <algorithm>
#include <cstdio>
#include <optional>

#include <llvm/BinaryFormat/Dwarf.h>
#include <llvm/DebugInfo/DIContext.h>
#include <llvm/Support/Error.h>

#include "core/assertion.h"
#include "elfdwarf/exception.h"
#include "elfdwarf/image_hash.h"

namespace corlith::elfdwarf::detail {

namespace {

using interval_t = std::pair<std::uint64_t, std::uint64_t>;
using interval_set_t = std::vector<interval_t>;

/// Merges `other` into the sorted, disjoint `set`.
void merge_intervals(interval_set_t& set, const interval_set_t& other) {
    if (other.empty()) {
        return;
    }
    interval_set_t merged;
    merged.reserve(set.size() + other.size());
    std::merge(set.begin(), set.end(), other.begin(), other.end(), std::back_inserter(merged));
    set.clear();
    for (const interval_t& interval : merged) {
        if (!set.empty() && interval.first <= set.back().second) {
            set.back().second = std::max(set.back().second, interval.second);
        } else {
            set.push_back(interval);
        }
    }
}

/// The parts of [start, end) not in `covered`, ascending.
interval_set_t uncovered_parts(const interval_set_t& covered, std::uint64_t start, std::uint64_t end) {
    interval_set_t parts;
    std::uint64_t at = start;
    for (const interval_t& interval : covered) {
        if (interval.second <= at) {
            continue;
        }
        if (interval.first >= end) {
            break;
        }
        if (interval.first > at) {
            parts.emplace_back(at, interval.first);
        }
        at = std::max(at, interval.second);
        if (at >= end) {
            break;
        }
    }
    if (at < end) {
        parts.emplace_back(at, end);
    }
    return parts;
}

// Unreadable ranges throw and so end the extraction for the function. An entry without ranges
// gives an empty list, which callers can tell apart from that failure. The order is the one in the
// debug information, not sorted.
std::vector<interval_t> address_ranges(const llvm::DWARFDie& die, const std::filesystem::path& debug_path) {
    llvm::Expected<llvm::DWARFAddressRangesVector> ranges = die.getAddressRanges();
    if (!ranges) {
        throw exception_t(llvm::toString(ranges.takeError()), debug_path);
    }
    std::vector<interval_t> result;
    result.reserve(ranges->size());
    for (const llvm::DWARFAddressRange& range : *ranges) {
        result.emplace_back(range.LowPC, range.HighPC);
    }
    return result;
}

// Building a string_view from a null pointer is undefined, so an absent name becomes an empty
// view.
std::string_view non_empty(const char* text) {
    return text != nullptr ? std::string_view(text) : std::string_view();
}

}  // namespace

// Uids start at 1; 0 means that no file is known.
std::uint64_t source_file_uid(source_file_table_t& sources, std::string path) {
    if (path.empty()) {
        return 0;
    }
    const auto slash = path.find('/');
    const auto backslash = path.find('\\');
    // The separator that comes first decides the style for the whole path, so mixed spellings of
    // one file share a uid: "C:\a/b" becomes "C:\a\b", and "/a\b" becomes "/a/b".
    if (slash == std::string::npos || (backslash != std::string::npos && backslash < slash)) {
        std::replace(path.begin(), path.end(), '/', '\\');
    } else {
        std::replace(path.begin(), path.end(), '\\', '/');
    }
    // LLVM's placeholder for an unknown file name, which must not get a uid of its own.
    if (path == "<invalid>") {
        return 0;
    }
    // Taken before the insertion, so the first path gets 1. A path already in the table keeps its
    // old uid, and numbers stay unique as long as no entry is removed.
    const std::uint64_t next = sources.size() + 1;
    return sources.try_emplace(std::move(path), next).first->second;
}

// Gives a name the same uid on each call. The entry is first added with 0 and filled in once a
// free uid is found.
std::uint64_t inline_name_uid(inline_name_table_t& names, std::string_view name) {
    const auto [it, inserted] = names.try_emplace(std::string(name), 0);
    if (!inserted) {
        return it->second;
    }
    // Bit 63 stays clear: readers mark inline uids with it in keys they
    // share with function uids.
    constexpr std::uint64_t mask = (std::uint64_t{1} << 63) - 1;
    std::uint64_t uid = hash_image_bytes({reinterpret_cast<const std::uint8_t*>(name.data()), name.size()}) & mask;
    // Steps past 0 and past uids held by other names. The test for 0 comes first, so 0 is never
    // entered as taken; after the highest value the mask wraps to 0, which is skipped in turn, and
    // the search goes on at 1.
    while (uid == 0 || !names.taken.insert(uid).second) {
        uid = (uid + 1) & mask;
    }
    it->second = uid;
    return uid;
}

// Maps the start address of each function found below `die` to its unit and entry offset. The walk
// keeps its own stack instead of recursing, so deeply nested namespaces or types cannot exhaust
// the call stack.
void index_subprograms(subprogram_map_t& map, llvm::DWARFUnit& unit, llvm::DWARFDie die,
                       llvm::DWARFUnit* line_unit) {
    std::vector<llvm::DWARFDie> pending;
    for (llvm::DWARFDie child = die.getFirstChild(); child.isValid() && !child.isNULL();
         child = child.getSibling()) {
        pending.push_back(child);
    }
    // The stack is read from its back, so reversing makes the first child come out first and keeps
    // the order of the debug information.
    std::reverse(pending.begin(), pending.end());
    while (!pending.empty()) {
        const llvm::DWARFDie current = pending.back();
        pending.pop_back();
        if (current.getTag() == llvm::dwarf::DW_TAG_subprogram) {
            std::uint64_t low = 0;
            std::uint64_t high = 0;
            std::uint64_t section_index = 0;
            // Declarations and functions described only by a range list yield no low and high
            // pair, so they are not indexed here; extract_inlines can still find the latter by
            // address lookup. Linkers often leave 0 as the address of dropped code, hence the test
            // for 0.
            if (current.getLowAndHighPC(low, high, section_index) && low != 0 && low < high) {
                const subprogram_entry_t entry{&unit, current.getOffset(), line_unit != nullptr ? line_unit : &unit};
                const auto [it, inserted] = map.try_emplace(low, entry);
                if (!inserted && (it->second.unit != entry.unit || it->second.die_offset != entry.die_offset)) {
                    // Two different entries claim this address. The null unit marks it as
                    // ambiguous, and extract_inlines then asks the reader's lookup instead.
                    // Meeting the same entry twice changes nothing.
                    it->second.unit = nullptr;
                }
            }
            // The children of a function are not searched, so a function nested in another one is
            // not in the map.
            continue;
        }
        // Only the children added from here on are reversed; the siblings still waiting below keep
        // their order.
        const std::size_t mark = pending.size();
        for (llvm::DWARFDie child = current.getFirstChild(); child.isValid() && !child.isNULL();
             child = child.getSibling()) {
            pending.push_back(child);
        }
        std::reverse(pending.begin() + static_cast<std::ptrdiff_t>(mark), pending.end());
    }
}

namespace {

/// Why the entries of `unit` cannot be walked safely, or empty.
std::string unit_fault(llvm::DWARFUnit& unit) {
    // Passing false loads all entries of the unit, not just the first, which the loop over dies()
    // below relies on.
    const llvm::DWARFDie unit_die = unit.getUnitDIE(false);
    if (!unit_die.isValid()) {
        return "its unit entry cannot be read";
    }
    const llvm::dwarf::Tag tag = unit_die.getTag();
    if (tag != llvm::dwarf::DW_TAG_compile_unit && tag != llvm::dwarf::DW_TAG_partial_unit &&
        tag != llvm::dwarf::DW_TAG_skeleton_unit && tag != llvm::dwarf::DW_TAG_type_unit) {
        return "its first entry is no unit entry";
    }
    const std::uint64_t begin = unit.getOffset() + unit.getHeaderSize();
    const std::uint64_t end = unit.getNextUnitOffset();
    std::uint64_t previous = 0;
    bool first = true;
    // Counts the entries whose children are still open. A unit entry with children makes it 1, a
    // childless function leaves it at 1, and the closing null entry brings it to 0, after which no
    // further entry may come.
    std::size_t depth = 0;
    for (const llvm::DWARFDebugInfoEntry& entry : unit.dies()) {
        const std::uint64_t offset = entry.getOffset();
        // Offsets must rise strictly and stay between the end of the unit's header and the next
        // unit.
        if (offset < begin || offset >= end || (!first && offset <= previous)) {
            return "an entry lies outside the unit";
        }
        if (!first && depth == 0) {
            return "entries follow the end of the unit entry";
        }
        first = false;
        previous = offset;
        if (entry.getAbbreviationDeclarationPtr() == nullptr) {
            // A null entry ends the children of the entry above it.
            if (depth == 0) {
                return "a null entry stands outside any entry's children";
            }
            --depth;
        } else if (entry.hasChildren()) {
            ++depth;
        }
    }
    if (depth != 0) {
        // The reader stops at an entry its abbreviations do not describe,
        // which leaves the tree open.
        return "its entries end before their tree closes";
    }
    return {};
}

}  // namespace

// Remembers the verdict by unit, so the entries are scanned once. A damaged unit is recorded under
// its file name, and later calls return false without another scan or warning.
bool unit_is_sound(unit_checks_t& checks, llvm::DWARFUnit& unit) {
    // Entered as sound before the scan and changed below if a fault turns up.
    const auto [it, inserted] = checks.sound.try_emplace(&unit, true);
    if (!inserted) {
        return it->second;
    }
    const std::string fault = unit_fault(unit);
    if (fault.empty()) {
        return true;
    }
    it->second = false;
    std::string file = unit.getContext().getDWARFObj().getFileName().str();
    if (file.empty()) {
        file = "(the program's debug information)";
    }
    std::set<std::uint64_t>& units = checks.damaged[file];
    units.insert(unit.getOffset());
    // Warns only while the file's set holds a single offset, so further damaged units of the file
    // are recorded without a message. Without a tracker the damage is still recorded.
    if (checks.tracker != nullptr && units.size() == 1) {
        // Room enough: "0x", at most 16 hex digits and the terminator take 19 characters.
        char offset[32];
        std::snprintf(offset, sizeof offset, "0x%llx", static_cast<unsigned long long>(unit.getOffset()));
        analysis::images::add_warning(
            *checks.tracker, "Program Image Processing",
            "The debug information in " + file + " is damaged: the compilation unit at offset " + offset +
                " cannot be read (" + fault +
                "), so the functions it describes are shown without its inlines and source lines. Other damaged "
                "units of the file are left out the same way. Rebuild the file or remove it.",
            warning_severity_t::medium, warning_category_t::elf_dwarf);
    }
    return false;
}

bool unit_and_split_unit_are_sound(unit_checks_t& checks, llvm::DWARFUnit& unit) {
    if (!unit_is_sound(checks, unit)) {
        return false;
    }
    // Only a skeleton needs the second step: it has a DWO id but is not itself a split unit.
    if (unit.isDWOUnit() || !unit.getDWOId()) {
        return true;
    }
    // The skeleton's own entry when the reader found no split unit; none
    // when it found one whose unit entry cannot be read.
    const llvm::DWARFDie split = unit.getNonSkeletonUnitDIE(true);
    if (!split.isValid()) {
        // Overrides the skeleton's own good verdict, so that later calls stop at the first check.
        checks.sound[&unit] = false;
        return false;
    }
    // No split unit was found. The skeleton itself passed its check, so this counts as sound,
    // although extract_inlines will find no function in it.
    if (split.getDwarfUnit() == &unit) {
        return true;
    }
    // The split unit gets a verdict of its own, and its damage is reported under its own file
    // name.
    return unit_is_sound(checks, *split.getDwarfUnit());
}

// Registers a unit whose functions are indexed only once an address inside its ranges is asked
// for. The ranges refer to the unit by index and so share one indexed flag. Empty or reversed
// ranges are dropped, so a unit with no others is never indexed this way. sort_pending_units must
// run after the last addition, as the lookup needs both the order and the reach.
void add_pending_unit(inline_context_t& context, llvm::DWARFUnit& unit, llvm::DWARFUnit* line_unit,
                      const std::vector<std::pair<std::uint64_t, std::uint64_t>>& ranges) {
    CORLITH_CHECK(!ranges.empty());
    const std::size_t index = context.pending_units.size();
    context.pending_units.push_back({&unit, line_unit, false});
    for (const auto& [low, high] : ranges) {
        if (low < high) {
            context.pending_ranges.push_back({low, high, index});
        }
    }
}

void sort_pending_units(inline_context_t& context) {
    std::sort(context.pending_ranges.begin(), context.pending_ranges.end(),
              [](const pending_unit_range_t& a, const pending_unit_range_t& b) { return a.low < b.low; });
    context.pending_reach.resize(context.pending_ranges.size());
    // The reach at i is the highest end among ranges 0 to i. For [0x10,0x90), [0x20,0x30) and
    // [0x40,0x50) it is 0x90 throughout, which tells a search for 0x60 to go on back to the first
    // range.
    std::uint64_t reach = 0;
    for (std::size_t i = 0; i < context.pending_ranges.size(); ++i) {
        reach = std::max(reach, context.pending_ranges[i].high);
        context.pending_reach[i] = reach;
    }
}

void index_pending_units_at(inline_context_t& context, std::uint64_t address) {
    const auto& ranges = context.pending_ranges;
    // The ranges starting at or below the address, back to where no earlier
    // one reaches past it.
    std::size_t i = static_cast<std::size_t>(
        std::upper_bound(ranges.begin(), ranges.end(), address,
                         [](std::uint64_t a, const pending_unit_range_t& r) { return a < r.low; }) -
        ranges.begin());
    while (i > 0 && context.pending_reach[i - 1] > address) {
        --i;
        const pending_unit_range_t& range = ranges[i];
        pending_unit_t& pending = context.pending_units[range.unit];
        // A range that ends before the address is passed over, not taken as the end of the search,
        // because a longer one may start further back.
        if (pending.indexed || address >= range.high) {
            continue;
        }
        // Set before the check, so a damaged unit is not tried again for the next address.
        pending.indexed = true;
        llvm::DWARFUnit& unit = *pending.unit;
        if (unit_is_sound(context.checks, unit)) {
            index_subprograms(context.subprograms, unit, unit.getUnitDIE(false), pending.line_unit);
        }
    }
}

call_file_view_t bind_call_file_adapter(call_file_adapter_t& adapter, llvm::DWARFContext& context,
                                        llvm::DWARFUnit& unit) {
    if (adapter.context != &context || adapter.unit != &unit) {
        adapter.context = &context;
        adapter.unit = &unit;
        adapter.last_line_table = context.getLineTableForUnit(&unit);
        adapter.file_index_map.clear();
    }
    return {&adapter, adapter.last_line_table};
}

// Walks the entries below `die` depth first and hangs a node for each inlined call with a usable
// range under the node around it. `die` itself gets no node. parent_nodes holds the path of open
// nodes and must be empty at the start; it is empty again when the walk ends.
void build_inline_tree(const call_file_view_t& view, inline_tables_t tables, std::uint64_t function_address,
                       inline_tree_consumer_t& consumer, llvm::DWARFDie die) {
    struct frame_t {
        llvm::DWARFDie next;
        std::uint64_t parent_uid;
        // True for a frame opened for a node, whose end must also close that node in parent_nodes.
        bool pops_node;
    };
    std::vector<frame_t> stack;
    stack.push_back({die.getFirstChild(), 0, false});
    while (!stack.empty()) {
        frame_t& top = stack.back();
        if (!top.next.isValid() || top.next.isNULL()) {
            if (top.pops_node) {
                CORLITH_CHECK(!consumer.parent_nodes.empty());
                consumer.parent_nodes.pop_back();
            }
            stack.pop_back();
            continue;
        }
        // Child and parent uid are copied and the frame moved on before anything is pushed, since
        // a push may relocate the frames and leave `top` dangling.
        const llvm::DWARFDie child = top.next;
        const std::uint64_t parent_uid = top.parent_uid;
        top.next = child.getSibling();
        if (child.getTag() != llvm::dwarf::DW_TAG_inlined_subroutine) {
            // Other entries, such as lexical blocks, add no level: inlined calls inside them keep
            // the enclosing uid.
            stack.push_back({child.getFirstChild(), parent_uid, false});
            continue;
        }

        std::uint64_t call_file = 0;
        std::uint32_t call_line = 0;
        if (view.last_line_table != nullptr) {
            const std::uint64_t file_index =
                llvm::dwarf::toUnsigned(child.find(llvm::dwarf::DW_AT_call_file)).value_or(0);
            const std::uint64_t line = llvm::dwarf::toUnsigned(child.find(llvm::dwarf::DW_AT_call_line)).value_or(0);
            // File index 0 names no file before DWARF 5; from version 5 on it
            // is the unit's primary source file, where most call sites lie.
            const bool has_file = file_index != 0 || view.last_line_table->Prologue.getVersion() >= 5;
            if (has_file && line != 0) {
                CORLITH_CHECK(view.last_line_table == view.parent->last_line_table);
                std::string name;
                std::uint64_t uid = 0;
                // The unit of the line table: a split unit's skeleton holds
                // the compilation directory.
                llvm::DWARFUnit* line_unit =
                    view.parent->unit != nullptr ? view.parent->unit : child.getDwarfUnit();
                const char* compilation_dir = line_unit->getCompilationDir();
                if (view.last_line_table->getFileNameByIndex(
                        file_index, compilation_dir != nullptr ? compilation_dir : "",
                        llvm::DILineInfoSpecifier::FileLineInfoKind::AbsoluteFilePath, name)) {
                    // Done before the table is asked, so names from here are stored with forward
                    // slashes whichever separator comes first.
                    std::replace(name.begin(), name.end(), '\\', '/');
                    uid = source_file_uid(tables.sources, std::move(name));
                }
                const auto [it, inserted] =
                    view.parent->file_index_map.try_emplace(static_cast<std::uint32_t>(file_index), uid);
                // Within one line table an index must resolve to the same file each time. A map
                // left over from another unit would fail here.
                CORLITH_CHECK(it->second == uid);
                call_file = uid;
                call_line = static_cast<std::uint32_t>(line);
            }
        }

        std::vector<interval_t> ranges = address_ranges(child, tables.debug_path);
        // Without ranges of its own, the entry takes those of its specification; the abstract
        // origin is asked only if that specification exists and has none either.
        if (ranges.empty()) {
            const llvm::DWARFDie specification =
                child.getAttributeValueAsReferencedDie(llvm::dwarf::DW_AT_specification);
            if (specification.isValid()) {
                ranges = address_ranges(specification, tables.debug_path);
                if (ranges.empty()) {
                    const llvm::DWARFDie origin =
                        child.getAttributeValueAsReferencedDie(llvm::dwarf::DW_AT_abstract_origin);
                    if (origin.isValid()) {
                        ranges = address_ranges(origin, tables.debug_path);
                    }
                }
            }
        }

        // The linkage name comes first because it tells overloads apart. Calls with neither name
        // share the uid of missing_inline_name.
        std::string_view name = non_empty(child.getLinkageName());
        if (name.empty()) {
            name = non_empty(child.getShortName());
        }
        const std::uint64_t uid = inline_name_uid(tables.names, name.empty() ? missing_inline_name : name);

        inline_node_t node;
        for (const auto& [low, high] : ranges) {
            if (low < high) {
                // Stored relative to the function: with the function at 0x1000, 0x1010 to 0x1018
                // becomes 0x10 to 0x18.
                node.ranges.emplace_back(low - function_address, high - function_address);
            }
        }
        if (node.ranges.empty()) {
            // No frame is pushed, so inlined calls nested in this one are left out too.
            continue;
        }
        inline_node_t* parent_node = consumer.parent_nodes.empty() ? nullptr : consumer.parent_nodes.back();
        // A uid from inline_name_uid is never 0, so a parent uid of 0 can only mean that no node
        // is open.
        if (parent_uid == 0) {
            CORLITH_CHECK((parent_node == nullptr) || (parent_node->inlined_subroutine_uid == 0));
        } else {
            CORLITH_CHECK((parent_node != nullptr) && (parent_node->inlined_subroutine_uid == parent_uid));
        }
        // The number of open nodes around this one: 0 for a call made directly by the function.
        node.depth = consumer.parent_nodes.size();
        node.inlined_subroutine_uid = uid;
        node.parent_uid = parent_uid;
        node.call_file = call_file;
        node.call_line = call_line;
        std::vector<inline_node_t>& siblings = parent_node != nullptr ? parent_node->children : consumer.nodes;
        siblings.push_back(std::move(node));
        // The pointer into the sibling list stays good while the node is open: the next sibling,
        // whose insertion may move the list, is added only after this node has been popped.
        consumer.parent_nodes.push_back(&siblings.back());
        stack.push_back({child.getFirstChild(), uid, true});
    }
}

// Empties the tree without recursion. Nodes are moved into one flat list, so each is destroyed
// after its children have been taken out, and the depth of the tree does not add to the call
// stack.
void release_inline_tree(std::vector<inline_node_t>& nodes) noexcept {
    std::vector<inline_node_t> pending = std::move(nodes);
    nodes.clear();
    while (!pending.empty()) {
        inline_node_t last = std::move(pending.back());
        pending.pop_back();
        for (inline_node_t& child : last.children) {
            pending.push_back(std::move(child));
        }
    }
}

void sort_inline_tree(std::vector<inline_node_t>& nodes) {
    // Parents come before their children in `order`; walking it backwards
    // sorts every subtree before the list that holds it is reordered.
    std::vector<std::vector<inline_node_t>*> order;
    order.push_back(&nodes);
    // Goes by index because `order` grows inside the loop, which would invalidate iterators.
    for (std::size_t i = 0; i < order.size(); ++i) {
        for (inline_node_t& node : *order[i]) {
            order.push_back(&node.children);
        }
    }
    const auto by_extent = [](const inline_node_t& a, const inline_node_t& b) {
        const auto key = [](const inline_node_t& n) {
            // Runs from the start of the first range to the end of the last one, so the node's
            // ranges must be sorted before nodes are compared.
            return n.ranges.empty() ? interval_t{0, 0} : interval_t{n.ranges.front().first, n.ranges.back().second};
        };
        return key(a) < key(b);
    };
    // `order` points at lists inside the nodes. Reordering a list moves its nodes, so the pointers
    // to their child lists must have been used by then.
    for (auto it = order.rbegin(); it != order.rend(); ++it) {
        for (inline_node_t& node : **it) {
            std::sort(node.ranges.begin(), node.ranges.end());
        }
        std::stable_sort((*it)->begin(), (*it)->end(), by_extent);
    }
}

// Visits children before their parent, and a node adds records only for the parts its descendants
// left uncovered. A top inline over [0,20) with a child over [4,8) gives [4,8) for the child and
// [0,4) and [8,20) for the top one.
std::vector<inline_range_t> flatten_inline_tree(const std::vector<inline_node_t>& nodes) {
    std::vector<inline_range_t> records;
    struct frame_t {
        const inline_node_t* node;
        const inline_node_t* anchor;
        std::size_t next_child;
        interval_set_t covered;
    };
    for (const inline_node_t& top : nodes) {
        std::vector<frame_t> stack;
        stack.push_back({&top, nullptr, 0, {}});
        while (true) {
            frame_t& frame = stack.back();
            if (frame.next_child < frame.node->children.size()) {
                const inline_node_t* child = &frame.node->children[frame.next_child++];
                // The anchor is the call directly below the top inline, and deeper ones inherit
                // it. With C inside B inside A, the bytes of C are recorded with B's uid and call
                // site, A as parent and A's call site as the top one.
                const inline_node_t* anchor = frame.anchor != nullptr ? frame.anchor : child;
                stack.push_back({child, anchor, 0, {}});
                continue;
            }
            const inline_node_t& node = *frame.node;
            const inline_node_t& anchor = frame.anchor != nullptr ? *frame.anchor : node;
            for (const auto& [start, end] : node.ranges) {
                for (const auto& [part_start, part_end] : uncovered_parts(frame.covered, start, end)) {
                    records.push_back({node.depth != 0 ? 1U : 0U, part_start, part_end,
                                       anchor.inlined_subroutine_uid, anchor.parent_uid, anchor.call_file,
                                       anchor.call_line, top.call_file, top.call_line});
                }
                // Marks the range as covered, both for the node's own later ranges, should they
                // overlap, and for the parent.
                merge_intervals(frame.covered, interval_set_t{{start, end}});
            }
            if (stack.size() == 1) {
                break;
            }
            // Moved out first, because pop_back destroys the frame that holds it.
            interval_set_t covered = std::move(frame.covered);
            stack.pop_back();
            merge_intervals(stack.back().covered, covered);
        }
    }
    std::stable_sort(records.begin(), records.end(), [](const inline_range_t& a, const inline_range_t& b) {
        return a.start != b.start ? a.start < b.start : a.end < b.end;
    });
    return records;
}

// Returns an empty list when there is no debug context, no usable unit or no matching function;
// unreadable address ranges throw instead. With a context set, the source and name tables must be
// set too, as both are dereferenced.
std::vector<inline_range_t> extract_inlines(inline_context_t& context, std::uint64_t function_address,
                                            const std::filesystem::path& debug_path) {
    if (context.context == nullptr) {
        return {};
    }
    inline_tree_consumer_t consumer;
    const inline_tables_t tables{*context.sources, *context.names, debug_path};
    // Comes before the map lookup, which can then find the functions this call has just added.
    if (!context.pending_ranges.empty()) {
        index_pending_units_at(context, function_address);
    }
    const auto found = context.subprograms.find(function_address);
    if (found != context.subprograms.end() && found->second.unit != nullptr) {
        llvm::DWARFUnit& unit = *found->second.unit;
        // For a split unit this can be another unit, whose line table names the call files.
        llvm::DWARFUnit& line_unit = found->second.line_unit != nullptr ? *found->second.line_unit : unit;
        const call_file_view_t view = bind_call_file_adapter(context.adapter, *context.context, line_unit);
        (void)unit.getUnitDIE(false);
        const llvm::DWARFDie die = unit.getDIEForOffset(found->second.die_offset);
        if (die.isValid()) {
            build_inline_tree(view, tables, function_address, consumer, die);
        }
    } else {
        // The reader's lookup walks the unit holding the address (and its
        // split unit): only a sound one.
        llvm::DWARFCompileUnit* holder = context.context->getCompileUnitForCodeAddress(function_address);
        if (holder == nullptr || !unit_and_split_unit_are_sound(context.checks, *holder)) {
            return {};
        }
        const llvm::DWARFContext::DIEsForAddress dies = context.context->getDIEsForAddress(function_address);
        if (dies.CompileUnit == nullptr) {
            return {};
        }
        llvm::DWARFDie die = dies.FunctionDIE;
        if (!dies.CompileUnit->isDWOUnit() && dies.CompileUnit->getDWOId()) {
            // A skeleton describes no function: they are in its split unit
            // (found, if anywhere, when the context was made), whose call
            // files the skeleton's line table names.
            die = {};
            const llvm::DWARFDie split = dies.CompileUnit->getNonSkeletonUnitDIE(false);
            if (split.isValid() && split.getDwarfUnit() != dies.CompileUnit) {
                die = split.getDwarfUnit()->getSubroutineForAddress(function_address);
            }
        }
        if (!die.isValid()) {
            return {};
        }
        // The lookup can return an entry inside the function, such as an inlined call, so this
        // climbs to the function around it.
        while (die.isValid() && die.getTag() != llvm::dwarf::DW_TAG_subprogram) {
            die = die.getParent();
        }
        if (!die.isValid() || !die.hasChildren() || die.getTag() != llvm::dwarf::DW_TAG_subprogram ||
            !die.addressRangeContainsAddress(function_address)) {
            return {};
        }
        // Binds the unit the address lookup returned, which for split debug information is the
        // skeleton and not the unit that holds the function's entry.
        const call_file_view_t view = bind_call_file_adapter(context.adapter, *context.context, *dies.CompileUnit);
        build_inline_tree(view, tables, function_address, consumer, die);
    }
    CORLITH_CHECK(consumer.parent_nodes.empty());
    // Comes before flattening, whose final sort is stable: records with equal start and end keep
    // the order set here.
    sort_inline_tree(consumer.nodes);
    return flatten_inline_tree(consumer.nodes);
}

}  // namespace corlith::elfdwarf::detail
