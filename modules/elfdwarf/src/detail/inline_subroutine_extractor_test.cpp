/*
 * Checks how inlined calls recorded in DWARF become a flat, address-ordered list of records per
 * function. The first tests work on the parts alone: the two uid tables, and the sorting,
 * flattening and releasing of hand-built trees. The later ones open an ELF image, build debug
 * contexts and an inline context over them, then call extract_inlines for a function address. The
 * source and name tables are filled during that call, so a test reads its expected uids from them
 * afterwards. Images come from compiled fixtures, with llvm-symbolizer as a second opinion, or
 * from YAML whose addresses are chosen to reach one case.
 */
#include "elfdwarf/detail/inline_subroutine_extractor.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "elfdwarf/detail/debug_contexts.h"
#include "modules/elfdwarf/src/testing/elf_fixtures.h"
#include "modules/elfdwarf/src/testing/yaml_images.h"

namespace corlith::elfdwarf::detail {
namespace {

using testing::fixtures_t;
using testing::run_command;
using testing::write_text;

// The predicate handed to the inline contexts below, which answers false. It lives at namespace
// scope, so a context can refer to it for as long as the test runs.
const std::function<bool()> never = [] { return false; };

TEST(SourceFileTable, UidsInFirstSeenOrder) {
    source_file_table_t sources;
    // Uid 0 stands for no known file. Neither the empty path nor "<invalid>" uses up a number,
    // which is why the first real path below gets 1.
    EXPECT_EQ(source_file_uid(sources, ""), 0U);
    EXPECT_EQ(source_file_uid(sources, "<invalid>"), 0U);
    EXPECT_EQ(source_file_uid(sources, "/src/a.c"), 1U);
    EXPECT_EQ(source_file_uid(sources, "/src/b.c"), 2U);
    EXPECT_EQ(source_file_uid(sources, "/src/a.c"), 1U);
    // A path whose first backslash comes before its first slash keeps backslashes.
    EXPECT_EQ(source_file_uid(sources, "C:\\src/c.c"), 3U);
    // The table is keyed by the normalised path, so the lookup uses the spelling with one kind of
    // separator: the slash before c.c has become a backslash.
    EXPECT_EQ(sources.count("C:\\src\\c.c"), 1U);
    // Here the slash comes first, so the backslash is turned into a slash and the key becomes
    // /src/d.c.
    EXPECT_EQ(source_file_uid(sources, "/src\\d.c"), 4U);
    EXPECT_EQ(sources.count("/src/d.c"), 1U);
    // Four entries for uids 1 to 4: the two unknown paths added nothing, and the second lookup of
    // /src/a.c found the entry already there.
    EXPECT_EQ(sources.size(), 4U);

}

// A name's uid does not depend on which names an extraction met before it:
// the inlines of some functions of an image get the uids the extraction of
// all of them gives.
TEST(InlineNameTable, UidsFollowTheNameWhateverWasEnteredBefore) {
    inline_name_table_t all;
    const std::vector<std::string> names{std::string(missing_inline_name), "f", "_ZN1a1bEv", "g", "f2"};
    std::map<std::string, std::uint64_t> uids;
    std::set<std::uint64_t> distinct;
    for (const std::string& name : names) {
        const std::uint64_t uid = inline_name_uid(all, name);
        // Zero must stay free, because a record uses it as the parent uid of a top-level inline.
        EXPECT_NE(uid, 0U) << name;
        // The top bit stays clear, so a uid keeps its value when it is stored as a signed 64-bit
        // integer.
        EXPECT_EQ(uid >> 63, 0U) << name;
        EXPECT_EQ(inline_name_uid(all, name), uid) << name;
        uids[name] = uid;
        distinct.insert(uid);
    }
    EXPECT_EQ(distinct.size(), names.size());
    // Each name was looked up twice, so an equal size shows that the second lookup added no entry.
    EXPECT_EQ(all.size(), names.size());

    // None of these orders matches the one above, and each leaves names out. A uid handed out by
    // counting would differ here, while one derived from the name itself does not.
    const std::vector<std::vector<std::string>> orders{{"g"}, {"f2", "f"}, {"_ZN1a1bEv", "g", "f"}};
    for (const auto& order : orders) {
        inline_name_table_t some;
        for (const std::string& name : order) {
            EXPECT_EQ(inline_name_uid(some, name), uids[name]) << name;
        }
        EXPECT_EQ(some.size(), order.size());
    }

    // A name whose digest another name holds already takes the next free
    // value; the names after it are not moved.
    inline_name_table_t taken;
    // Occupying the value without entering a name stands in for a digest collision, which would be
    // hard to produce with real names.
    taken.taken.insert(uids["f"]);
    const std::uint64_t moved = inline_name_uid(taken, "f");
    EXPECT_NE(moved, uids["f"]);
    EXPECT_NE(moved, 0U);
    // The moved uid is stored under the name. A repeated lookup must return it and not search for
    // a free value again, or one name would end up with two uids.
    EXPECT_EQ(inline_name_uid(taken, "f"), moved);
    EXPECT_EQ(inline_name_uid(taken, "g"), uids["g"]);
}

// Builds a tree node by hand. Ranges are half-open [start, end) pairs and may be given unsorted;
// parent and depth are not derived from the nesting, so the caller must keep them in step with the
// children it passes.
inline_node_t node(std::uint64_t uid, std::uint64_t parent, std::uint64_t depth,
                   std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges, std::uint32_t call_line,
                   std::vector<inline_node_t> children = {}) {
    inline_node_t n;
    n.inlined_subroutine_uid = uid;
    n.parent_uid = parent;
    n.depth = depth;
    n.ranges = std::move(ranges);
    // The call file is the same for each node, which is where the 1s in the file columns of the
    // expected records come from.
    n.call_file = 1;
    n.call_line = call_line;
    n.children = std::move(children);
    return n;
}

TEST(InlineTree, SortAndFlattenNestedInlines) {
    // A (uid 1, called at line 10) over [0x10, 0x40) holds B (uid 2, called at
    // line 20) over [0x18, 0x20), which holds C (uid 3, line 30) over
    // [0x1a, 0x1c); a second top-level inline D (uid 4) comes first by address.
    std::vector<inline_node_t> nodes;
    // A's ranges are given in descending order on purpose, so the sort has to order the ranges
    // inside a node as well as the nodes.
    nodes.push_back(node(1, 0, 0, {{0x30, 0x40}, {0x10, 0x30}}, 10,
                         {node(2, 1, 1, {{0x18, 0x20}}, 20, {node(3, 2, 2, {{0x1a, 0x1c}}, 30)})}));
    nodes.push_back(node(4, 0, 0, {{0x0, 0x8}}, 40));
    // The tree is sorted before it is flattened, here and in the tests below; flattening is only
    // exercised on sorted input.
    sort_inline_tree(nodes);
    ASSERT_EQ(nodes[0].inlined_subroutine_uid, 4U);
    EXPECT_EQ(nodes[1].ranges.front().first, 0x10U);
    const std::vector<inline_range_t> records = flatten_inline_tree(nodes);
    // The columns are nested, start, end, the anchor's uid and parent uid, the anchor's call file
    // and line, then the call file and line of the top-level inline. C does not show up as an
    // anchor: its range [0x1a, 0x1c) is credited to B, yet it still cuts B's range into three
    // records. Neighbours with equal attributes are not merged, so A keeps both [0x20, 0x30) and
    // [0x30, 0x40).
    const std::vector<inline_range_t> expected = {
        {0, 0x0, 0x8, 4, 0, 1, 40, 1, 40},   {0, 0x10, 0x18, 1, 0, 1, 10, 1, 10},
        {1, 0x18, 0x1a, 2, 1, 1, 20, 1, 10}, {1, 0x1a, 0x1c, 2, 1, 1, 20, 1, 10},
        {1, 0x1c, 0x20, 2, 1, 1, 20, 1, 10}, {0, 0x20, 0x30, 1, 0, 1, 10, 1, 10},
        {0, 0x30, 0x40, 1, 0, 1, 10, 1, 10},
    };
    EXPECT_EQ(records, expected);
}

TEST(InlineTree, OverlappingRangesOfOneNodeAreEmittedOnce) {
    std::vector<inline_node_t> nodes;
    // The two ranges share [0x8, 0x10). The first is emitted whole and the second is clipped to
    // begin where the first ended, giving [0x0, 0x10) and [0x10, 0x18).
    nodes.push_back(node(1, 0, 0, {{0x0, 0x10}, {0x8, 0x18}}, 3));
    sort_inline_tree(nodes);
    const auto records = flatten_inline_tree(nodes);
    ASSERT_EQ(records.size(), 2U);
    EXPECT_EQ(records[0].end, 0x10U);
    EXPECT_EQ(records[1].start, 0x10U);
    EXPECT_EQ(records[1].end, 0x18U);
}

TEST(InlineTree, DeepTreesNeedNoRecursion) {
    // A chain far deeper than the stack would allow with one frame per level.
    std::vector<inline_node_t> nodes;
    // The node at depth d covers [d, 200000 - d), so each level is one address narrower at both
    // ends than its parent. The deepest one, at depth 99999, covers [99999, 100001).
    nodes.push_back(node(1, 0, 0, {{0, 200000}}, 1));
    inline_node_t* at = &nodes.back();
    for (std::uint64_t depth = 1; depth < 100000; ++depth) {
        at->children.push_back(node(depth + 1, depth, depth, {{depth, 200000 - depth}}, 1));
        // The pointer stays valid because each children vector receives a single element, so no
        // later push_back moves the node it points to.
        at = &at->children.back();
    }
    sort_inline_tree(nodes);
    const auto records = flatten_inline_tree(nodes);
    // Each of the 99999 nodes that have a child leaves one piece before it and one after it, and
    // the deepest node leaves a single piece: 199999 records in all.
    EXPECT_EQ(records.size(), 2 * 99999 + 1U);
    // The tree has to be taken apart before the vector goes out of scope. The default destructors
    // of nested vectors call each other once per level and would run out of stack on this chain.
    release_inline_tree(nodes);
    EXPECT_TRUE(nodes.empty());
}

std::filesystem::path inline_fixture(const std::string& target) {
    return fixtures_t::get().inline_chain(target);
}

// Scans the symbol table for the first symbol of that name. A missing one is reported as a
// non-fatal failure and 0 is returned, so the calling test runs on with an address that matches
// nothing useful.
std::uint64_t symbol_address(const image_file_t& image, std::string_view name) {
    for (const llvm::object::SymbolRef& symbol : image.object->symbols()) {
        auto symbol_name = symbol.getName();
        if (symbol_name && std::string_view(*symbol_name) == name) {
            return llvm::cantFail(symbol.getAddress());
        }
        // An llvm::Expected that holds an error must have that error consumed before it is
        // destroyed, or LLVM builds with error checking abort. For a symbol whose name was read
        // but differs, there is no error to take and this does nothing.
        llvm::consumeError(symbol_name.takeError());
    }
    ADD_FAILURE() << "no symbol " << name;
    return 0;
}

/// The line of the outermost frame that llvm-symbolizer prints for `address`.
unsigned long outer_frame_line(const std::filesystem::path& image, std::uint64_t address) {
    std::ostringstream command;
    // The 0x is written by hand because std::hex alone prints no prefix.
    command << "llvm-symbolizer-22 --obj=" << image.string() << " --inlines 0x" << std::hex << address;
    std::istringstream lines(run_command(command.str()));
    std::string line;
    std::string last_location;
    while (std::getline(lines, line)) {
        // The symbolizer prints a function name and then a path:line:column for each frame,
        // innermost first. The fixture's C function names hold no colon, so a line with one is a
        // location, and the last one kept belongs to the outermost frame.
        if (line.find(':') != std::string::npos) {
            last_location = line;
        }
    }
    // The fields are split off from the right, so a colon within the path does no harm: for
    // /x/inlines.c:13:5 the text between the last two colons is 13. If no location was printed,
    // the substring is empty and std::stoul throws, which fails the test.
    const auto last = last_location.rfind(':');
    const auto middle = last_location.rfind(':', last - 1);
    return std::stoul(last_location.substr(middle + 1, last - middle - 1));
}

// The parameter is the target triple the fixture is compiled for.
class InlineExtraction : public ::testing::TestWithParam<std::string> {};

TEST_P(InlineExtraction, NestedAlwaysInlineFunctions) {
    const auto path = inline_fixture(GetParam());
    mapped_image_file_t file = open_image_file(path);
    analysis::images::warning_tracker_t tracker;
    debug_contexts_t contexts = create_debug_contexts(file.image, nullptr, tracker);
    source_file_table_t sources;
    inline_name_table_t names;
    inline_context_t context = make_inline_context(contexts.debug.get(), sources, names, never);
    const std::uint64_t f = symbol_address(file.image, "f");
    const std::vector<inline_range_t> records = extract_inlines(context, f, path);
    contexts.errors->check();
    // These are assertions and not expectations because the at() calls below would throw on a
    // missing name.
    ASSERT_EQ(names.count("A"), 1U);
    ASSERT_EQ(names.count("B"), 1U);
    const std::uint64_t a = names.at("A");
    const std::uint64_t b = names.at("B");
    std::size_t nested = 0;
    std::size_t outer = 0;
    for (const inline_range_t& record : records) {
        SCOPED_TRACE(record.start);
        // No record may be empty. Its bounds are offsets from the start of f, hence the addition
        // of f before the symbolizer is asked.
        ASSERT_LT(record.start, record.end);
        // f's frame line is the line where A is called.
        EXPECT_EQ(record.top_call_line, outer_frame_line(path, f + record.start));
        // Pins the line to the fixture's source as well, so that an error shared by the extractor
        // and the symbolizer would still be noticed.
        EXPECT_EQ(record.top_call_line, 13U);
        if (record.nested == 1) {
            ++nested;
            EXPECT_EQ(record.anchor_uid, b);
            EXPECT_EQ(record.anchor_parent_uid, a);
            EXPECT_EQ(record.anchor_call_line, 8U);
        } else {
            ++outer;
            EXPECT_EQ(record.anchor_uid, a);
            EXPECT_EQ(record.anchor_parent_uid, 0U);
            EXPECT_EQ(record.anchor_call_line, 13U);
        }
        EXPECT_EQ(record.top_call_file, sources.at(fixtures_t::get().path("inlines.c").string()));
    }
    // Without these two checks an empty result, or one that lacks a level, would pass the loop
    // above unnoticed.
    EXPECT_GE(nested, 1U);
    EXPECT_GE(outer, 1U);
    // Records come in address order and do not overlap; one may begin exactly where the previous
    // one ends.
    for (std::size_t i = 1; i < records.size(); ++i) {
        EXPECT_LE(records[i - 1].end, records[i].start);
    }
    // The same function found through LLVM's address search gives the same.
    context.subprograms.clear();
    EXPECT_EQ(extract_inlines(context, f, path), records);
    // An address outside every subprogram gives none.
    EXPECT_TRUE(extract_inlines(context, 1, path).empty());
}

INSTANTIATE_TEST_SUITE_P(Targets, InlineExtraction, ::testing::Values("x86_64-linux-gnu", "aarch64-linux-gnu"));

// Two units whose subprograms share a low PC; the first unit's subprogram
// holds a named inline, an inline without name, one without ranges and an
// inline inside a lexical block of another inline.
constexpr const char* shared_low_pc = R"(--- !ELF
FileHeader:
  Class: ELFCLASS64
  Data: ELFDATA2LSB
  Type: ET_DYN
  Machine: EM_X86_64
Sections:
  - Name: .text
    Type: SHT_PROGBITS
    Flags: [ SHF_ALLOC, SHF_EXECINSTR ]
    Address: 0x1000
    AddressAlign: 0x10
    Size: 0x100
DWARF:
  debug_abbrev:
    - Table:
        - {Code: 1, Tag: DW_TAG_compile_unit, Children: DW_CHILDREN_yes, Attributes: [{Attribute: DW_AT_name, Form: DW_FORM_string}, {Attribute: DW_AT_low_pc, Form: DW_FORM_addr}, {Attribute: DW_AT_high_pc, Form: DW_FORM_data4}]}
        - {Code: 2, Tag: DW_TAG_subprogram, Children: DW_CHILDREN_yes, Attributes: [{Attribute: DW_AT_name, Form: DW_FORM_string}, {Attribute: DW_AT_low_pc, Form: DW_FORM_addr}, {Attribute: DW_AT_high_pc, Form: DW_FORM_data4}]}
        - {Code: 3, Tag: DW_TAG_inlined_subroutine, Children: DW_CHILDREN_yes, Attributes: [{Attribute: DW_AT_name, Form: DW_FORM_string}, {Attribute: DW_AT_low_pc, Form: DW_FORM_addr}, {Attribute: DW_AT_high_pc, Form: DW_FORM_data4}]}
        - {Code: 4, Tag: DW_TAG_inlined_subroutine, Children: DW_CHILDREN_no, Attributes: [{Attribute: DW_AT_low_pc, Form: DW_FORM_addr}, {Attribute: DW_AT_high_pc, Form: DW_FORM_data4}]}
        - {Code: 5, Tag: DW_TAG_inlined_subroutine, Children: DW_CHILDREN_no, Attributes: [{Attribute: DW_AT_name, Form: DW_FORM_string}]}
        - {Code: 6, Tag: DW_TAG_lexical_block, Children: DW_CHILDREN_yes, Attributes: [{Attribute: DW_AT_low_pc, Form: DW_FORM_addr}, {Attribute: DW_AT_high_pc, Form: DW_FORM_data4}]}
  debug_info:
    - Version: 4
      AbbrevTableID: 0
      AbbrOffset: 0
      AddrSize: 8
      Entries:
        - {AbbrCode: 1, Values: [{CStr: one.c}, {Value: 0x1000}, {Value: 0x100}]}
        - {AbbrCode: 2, Values: [{CStr: f}, {Value: 0x1000}, {Value: 0x100}]}
        - {AbbrCode: 3, Values: [{CStr: outer}, {Value: 0x1010}, {Value: 0x30}]}
        - {AbbrCode: 6, Values: [{Value: 0x1018}, {Value: 0x10}]}
        - {AbbrCode: 4, Values: [{Value: 0x1020}, {Value: 0x4}]}
        - {AbbrCode: 0}
        - {AbbrCode: 0}
        - {AbbrCode: 5, Values: [{CStr: rangeless}]}
        - {AbbrCode: 0}
        - {AbbrCode: 0}
    - Version: 4
      AbbrevTableID: 0
      AbbrOffset: 0
      AddrSize: 8
      Entries:
        - {AbbrCode: 1, Values: [{CStr: two.c}, {Value: 0x1000}, {Value: 0x100}]}
        - {AbbrCode: 2, Values: [{CStr: g}, {Value: 0x1000}, {Value: 0x100}]}
        - {AbbrCode: 0}
        - {AbbrCode: 0}
)";

TEST(InlineExtractionFallback, SharedLowPcUsesTheAddressSearch) {
    const auto path = testing::yaml_image("shared-low-pc.so", shared_low_pc);
    mapped_image_file_t file = open_image_file(path);
    analysis::images::warning_tracker_t tracker;
    debug_contexts_t contexts = create_debug_contexts(file.image, nullptr, tracker);
    source_file_table_t sources;
    inline_name_table_t names;
    inline_context_t context = make_inline_context(contexts.debug.get(), sources, names, never);
    // Both f and g start at 0x1000, but the index has one slot per address. A null unit marks that
    // slot as ambiguous, so neither function is picked by the order in which the units were read.
    ASSERT_EQ(context.subprograms.count(0x1000), 1U);
    EXPECT_EQ(context.subprograms.at(0x1000).unit, nullptr);
    const std::vector<inline_range_t> records = extract_inlines(context, 0x1000, path);
    contexts.errors->check();
    ASSERT_EQ(names.count("outer"), 1U);
    ASSERT_EQ(names.count(std::string(missing_inline_name)), 1U);
    // The inline without ranges is dropped, but its name has a uid.
    EXPECT_EQ(names.count("rangeless"), 1U);
    const std::uint64_t outer = names.at("outer");
    const std::uint64_t nameless = names.at(std::string(missing_inline_name));
    // The nameless inline inside the lexical block is a child of "outer".
    const std::vector<inline_range_t> expected = {
        {0, 0x10, 0x20, outer, 0, 0, 0, 0, 0},
        {1, 0x20, 0x24, nameless, outer, 0, 0, 0, 0},
        {0, 0x24, 0x40, outer, 0, 0, 0, 0, 0},
    };
    // Offsets are relative to 0x1000: outer spans 0x1010 plus 0x30 bytes, so [0x10, 0x40), and the
    // nameless inline cuts out [0x20, 0x24). The lexical block adds no level and no cut of its
    // own. The call columns are 0 because the abbreviations carry no call file or line.
    EXPECT_EQ(records, expected);
}

// Three units: one.c over [0x1000, 0x1100) with f, two.c over
// [0x1100, 0x1200) with g, and three.c, which gives no address ranges, with
// h at 0x1200; each function inlines one subroutine of its own.
constexpr const char* three_units = R"(--- !ELF
FileHeader:
  Class: ELFCLASS64
  Data: ELFDATA2LSB
  Type: ET_DYN
  Machine: EM_X86_64
Sections:
  - Name: .text
    Type: SHT_PROGBITS
    Flags: [ SHF_ALLOC, SHF_EXECINSTR ]
    Address: 0x1000
    AddressAlign: 0x10
    Size: 0x300
DWARF:
  debug_abbrev:
    - Table:
        - {Code: 1, Tag: DW_TAG_compile_unit, Children: DW_CHILDREN_yes, Attributes: [{Attribute: DW_AT_name, Form: DW_FORM_string}, {Attribute: DW_AT_low_pc, Form: DW_FORM_addr}, {Attribute: DW_AT_high_pc, Form: DW_FORM_data4}]}
        - {Code: 2, Tag: DW_TAG_subprogram, Children: DW_CHILDREN_yes, Attributes: [{Attribute: DW_AT_name, Form: DW_FORM_string}, {Attribute: DW_AT_low_pc, Form: DW_FORM_addr}, {Attribute: DW_AT_high_pc, Form: DW_FORM_data4}]}
        - {Code: 3, Tag: DW_TAG_inlined_subroutine, Children: DW_CHILDREN_no, Attributes: [{Attribute: DW_AT_name, Form: DW_FORM_string}, {Attribute: DW_AT_low_pc, Form: DW_FORM_addr}, {Attribute: DW_AT_high_pc, Form: DW_FORM_data4}]}
        - {Code: 4, Tag: DW_TAG_compile_unit, Children: DW_CHILDREN_yes, Attributes: [{Attribute: DW_AT_name, Form: DW_FORM_string}]}
  debug_info:
    - Version: 4
      AddrSize: 8
      Entries:
        - {AbbrCode: 1, Values: [{CStr: one.c}, {Value: 0x1000}, {Value: 0x100}]}
        - {AbbrCode: 2, Values: [{CStr: f}, {Value: 0x1000}, {Value: 0x100}]}
        - {AbbrCode: 3, Values: [{CStr: in_f}, {Value: 0x1010}, {Value: 0x10}]}
        - {AbbrCode: 0}
        - {AbbrCode: 0}
    - Version: 4
      AbbrevTableID: 0
      AbbrOffset: 0
      AddrSize: 8
      Entries:
        - {AbbrCode: 1, Values: [{CStr: two.c}, {Value: 0x1100}, {Value: 0x100}]}
        - {AbbrCode: 2, Values: [{CStr: g}, {Value: 0x1100}, {Value: 0x100}]}
        - {AbbrCode: 3, Values: [{CStr: in_g}, {Value: 0x1120}, {Value: 0x8}]}
        - {AbbrCode: 0}
        - {AbbrCode: 0}
    - Version: 4
      AbbrevTableID: 0
      AbbrOffset: 0
      AddrSize: 8
      Entries:
        - {AbbrCode: 4, Values: [{CStr: three.c}]}
        - {AbbrCode: 2, Values: [{CStr: h}, {Value: 0x1200}, {Value: 0x10}]}
        - {AbbrCode: 3, Values: [{CStr: in_h}, {Value: 0x1204}, {Value: 0x4}]}
        - {AbbrCode: 0}
        - {AbbrCode: 0}
)";

// Indexed on demand, a unit is read when a function in its ranges is, and
// a unit without ranges at once; what each function gets is what the index
// of every unit gives it, also where two units share a function's address.
TEST(InlineExtraction, UnitsIndexedOnDemandGiveWhatTheWholeIndexGives) {
    struct case_t {
        const char* image;
        const char* yaml;
        std::vector<std::uint64_t> functions;
    };
    // The functions of the first image are asked for out of address order, so a later unit is read
    // before an earlier one.
    const std::vector<case_t> cases{{"three-units.so", three_units, {0x1100, 0x1200, 0x1000}},
                                    {"shared-low-pc-on-demand.so", shared_low_pc, {0x1000}}};
    for (const case_t& test : cases) {
        SCOPED_TRACE(test.image);
        const auto path = testing::yaml_image(test.image, test.yaml);
        mapped_image_file_t file = open_image_file(path);
        analysis::images::warning_tracker_t tracker;
        // Each side gets its own contexts and tables, so that neither can profit from units or
        // names the other has already read.
        debug_contexts_t whole_contexts = create_debug_contexts(file.image, nullptr, tracker);
        debug_contexts_t some_contexts = create_debug_contexts(file.image, nullptr, tracker);
        source_file_table_t whole_sources;
        source_file_table_t some_sources;
        inline_name_table_t whole_names;
        inline_name_table_t some_names;
        inline_context_t whole = make_inline_context(whole_contexts.debug.get(), whole_sources, whole_names, never);
        // The final true asks for indexing on demand. Units that state their ranges then wait in
        // pending_units, which stays empty for the context built without it.
        inline_context_t some =
            make_inline_context(some_contexts.debug.get(), some_sources, some_names, never, {}, true);
        EXPECT_TRUE(whole.pending_units.empty());
        EXPECT_FALSE(some.pending_units.empty());
        for (const std::uint64_t function : test.functions) {
            SCOPED_TRACE(function);
            // Records can be compared whole, uids included, because a name's uid does not depend
            // on the order of reading. File uids do depend on it, but these images have no call
            // files, so those columns are 0 on both sides.
            EXPECT_EQ(extract_inlines(some, function, path), extract_inlines(whole, function, path));
        }
        whole_contexts.errors->check();
        some_contexts.errors->check();
        // The check goes one way only: reading on demand may enter fewer names than the whole
        // index, but none that the whole index lacks.
        for (const auto& [name, uid] : some_names) {
            EXPECT_EQ(whole_names.count(name), 1U) << name;
        }
    }

    // Only the unit of the function read, and the one without ranges.
    const auto path = testing::yaml_image("three-units.so", three_units);
    mapped_image_file_t file = open_image_file(path);
    analysis::images::warning_tracker_t tracker;
    debug_contexts_t contexts = create_debug_contexts(file.image, nullptr, tracker);
    source_file_table_t sources;
    inline_name_table_t names;
    inline_context_t context = make_inline_context(contexts.debug.get(), sources, names, never, {}, true);
    // one.c and two.c wait for a function in their ranges. three.c states none, so nothing could
    // tell when it is needed; it was read at once, which is why h at 0x1200 is already indexed.
    ASSERT_EQ(context.pending_units.size(), 2U);
    EXPECT_EQ(context.subprograms.count(0x1200), 1U);
    EXPECT_EQ(context.subprograms.count(0x1000), 0U);
    const std::vector<inline_range_t> records = extract_inlines(context, 0x1000, path);
    ASSERT_EQ(records.size(), 1U);
    EXPECT_EQ(records[0].anchor_uid, names.at("in_f"));
    EXPECT_EQ(context.subprograms.count(0x1000), 1U);
    EXPECT_EQ(context.subprograms.count(0x1100), 0U);
    // A unit that has been read stays in the list and is only flagged, so the positions keep their
    // meaning: 0 is one.c and 1 is two.c.
    EXPECT_TRUE(context.pending_units[0].indexed);
    EXPECT_FALSE(context.pending_units[1].indexed);
    EXPECT_EQ(names.count("in_g"), 0U);
    // An address no unit covers reads nothing more.
    EXPECT_TRUE(extract_inlines(context, 0x2000, path).empty());
    EXPECT_FALSE(context.pending_units[1].indexed);
}

// DWARF 4 call sites: file index 1 with line 9, file index 0 with line 7 and
// file index 2 with line 0.
constexpr const char* call_sites = R"(--- !ELF
FileHeader:
  Class: ELFCLASS64
  Data: ELFDATA2LSB
  Type: ET_DYN
  Machine: EM_X86_64
Sections:
  - Name: .text
    Type: SHT_PROGBITS
    Flags: [ SHF_ALLOC, SHF_EXECINSTR ]
    Address: 0x1000
    AddressAlign: 0x10
    Size: 0x100
DWARF:
  debug_abbrev:
    - Table:
        - {Code: 1, Tag: DW_TAG_compile_unit, Children: DW_CHILDREN_yes, Attributes: [{Attribute: DW_AT_name, Form: DW_FORM_string}, {Attribute: DW_AT_comp_dir, Form: DW_FORM_string}, {Attribute: DW_AT_stmt_list, Form: DW_FORM_sec_offset}, {Attribute: DW_AT_low_pc, Form: DW_FORM_addr}, {Attribute: DW_AT_high_pc, Form: DW_FORM_data4}]}
        - {Code: 2, Tag: DW_TAG_subprogram, Children: DW_CHILDREN_yes, Attributes: [{Attribute: DW_AT_name, Form: DW_FORM_string}, {Attribute: DW_AT_low_pc, Form: DW_FORM_addr}, {Attribute: DW_AT_high_pc, Form: DW_FORM_data4}]}
        - {Code: 3, Tag: DW_TAG_inlined_subroutine, Children: DW_CHILDREN_no, Attributes: [{Attribute: DW_AT_name, Form: DW_FORM_string}, {Attribute: DW_AT_low_pc, Form: DW_FORM_addr}, {Attribute: DW_AT_high_pc, Form: DW_FORM_data4}, {Attribute: DW_AT_call_file, Form: DW_FORM_data1}, {Attribute: DW_AT_call_line, Form: DW_FORM_data1}]}
  debug_info:
    - Version: 4
      AddrSize: 8
      Entries:
        - {AbbrCode: 1, Values: [{CStr: a.c}, {CStr: /build}, {Value: 0}, {Value: 0x1000}, {Value: 0x100}]}
        - {AbbrCode: 2, Values: [{CStr: f}, {Value: 0x1000}, {Value: 0x100}]}
        - {AbbrCode: 3, Values: [{CStr: first}, {Value: 0x1010}, {Value: 0x10}, {Value: 1}, {Value: 9}]}
        - {AbbrCode: 3, Values: [{CStr: second}, {Value: 0x1020}, {Value: 0x10}, {Value: 0}, {Value: 7}]}
        - {AbbrCode: 3, Values: [{CStr: third}, {Value: 0x1030}, {Value: 0x10}, {Value: 2}, {Value: 0}]}
        - {AbbrCode: 0}
        - {AbbrCode: 0}
  debug_line:
    - Version: 4
      MinInstLength: 1
      MaxOpsPerInst: 1
      DefaultIsStmt: 1
      LineBase: 251
      LineRange: 14
      OpcodeBase: 13
      StandardOpcodeLengths: [0, 1, 1, 1, 1, 0, 0, 0, 1, 0, 0, 1]
      IncludeDirs: [/src]
      Files:
        - {Name: a.c, DirIdx: 1, ModTime: 0, Length: 0}
        - {Name: b.h, DirIdx: 0, ModTime: 0, Length: 0}
      Opcodes: []
)";

TEST(InlineExtraction, CallSitesNeedAFileIndexAndALine) {
    const auto path = testing::yaml_image("call-sites.so", call_sites);
    mapped_image_file_t file = open_image_file(path);
    analysis::images::warning_tracker_t tracker;
    debug_contexts_t contexts = create_debug_contexts(file.image, nullptr, tracker);
    source_file_table_t sources;
    inline_name_table_t names;
    inline_context_t context = make_inline_context(contexts.debug.get(), sources, names, never);
    const std::vector<inline_range_t> records = extract_inlines(context, 0x1000, path);
    contexts.errors->check();
    // File index 1 is the first entry of the version 4 file table, a.c, whose directory index 1
    // names /src. The path is built from that include directory and not from the compilation
    // directory /build.
    ASSERT_EQ(sources.count("/src/a.c"), 1U);
    const std::uint64_t a = sources.at("/src/a.c");
    const std::vector<inline_range_t> expected = {
        {0, 0x10, 0x20, names.at("first"), 0, a, 9, a, 9},
        {0, 0x20, 0x30, names.at("second"), 0, 0, 0, 0, 0},
        {0, 0x30, 0x40, names.at("third"), 0, 0, 0, 0, 0},
    };
    EXPECT_EQ(records, expected);
    // The adapter remembers the resolved call file of its unit.
    EXPECT_EQ(context.adapter.file_index_map.at(1), a);
    EXPECT_NE(context.adapter.last_line_table, nullptr);
}

}  // namespace
}  // namespace corlith::elfdwarf::detail
