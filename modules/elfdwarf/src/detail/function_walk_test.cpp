/*
 * Runs walk_function over small hand-made byte buffers and over the functions of a built x86-64
 * library, and checks the regions and opcodes it reports. A test fills a function_walk_t with an
 * address, bytes and a default family, adds mapping symbols, inlines, frame rows, line entries or
 * a disassembler as its case needs, and passes it on with a recording sink. The sink stores the
 * callbacks, so the checks read plain data once the walk has returned. The walk holds pointers to
 * the test's local objects, so these have to outlive the call. The last test takes its expected
 * values from llvm-objdump, which must be installed for it to pass.
 */
#include "elfdwarf/detail/function_walk.h"

#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <sstream>

#include <llvm/Object/ELFObjectFile.h>

#include "modules/elfdwarf/src/testing/elf_fixtures.h"
#include "utils/capsift_main.h"

namespace corlith::elfdwarf::detail {
namespace {

using family_t = instruction_family_t;
using testing::fixtures_t;
using testing::run_command;

// The size is the one announced by begin_region, not a sum over the opcodes, so a region that gets
// no opcodes, such as a literal pool, can still be checked for its length.
struct region_t {
    family_t family;
    std::uint64_t size;
    std::vector<opcode_properties_t> opcodes;
};

class recording_sink_t final : public region_sink_t {
public:
    void begin_region(family_t family, std::uint64_t size) override { regions.push_back({family, size, {}}); }
    void add_opcode(const opcode_properties_t& opcode) override {
        // A fatal assertion returns from this void method, so back() is not reached on an empty
        // vector when an opcode arrives before its region.
        ASSERT_FALSE(regions.empty());
        regions.back().opcodes.push_back(opcode);
    }
    std::vector<region_t> regions;
};

// Reduces a region to its opcode widths, so that one comparison checks their number, order and
// size.
std::vector<std::uint64_t> sizes(const region_t& region) {
    std::vector<std::uint64_t> out;
    for (const auto& opcode : region.opcodes) {
        out.push_back(opcode.size);
    }
    return out;
}

TEST(FunctionWalk, A64CodeFollowedByLiteralPool) {
    const std::vector<std::uint8_t> bytes(12, 0);
    // The 12 bytes end at 0x100c: the code stretch is 0x1000 to 0x1008, two opcodes of 4, and the
    // data stretch is the last 4 bytes. The trailing 0 is the cursor's starting value.
    mapping_symbols_t mapping{{{0x1000, family_t::a64}, {0x1008, family_t::data}}, 0};
    function_walk_t walk;
    walk.address = 0x1000;
    walk.bytes = bytes;
    walk.mapping_symbols = &mapping;
    walk.default_family = family_t::a64;
    recording_sink_t sink;
    walk_function(walk, sink);
    ASSERT_EQ(sink.regions.size(), 2U);
    EXPECT_EQ(sink.regions[0].family, family_t::a64);
    EXPECT_EQ(sizes(sink.regions[0]), (std::vector<std::uint64_t>{4, 4}));
    EXPECT_EQ(sink.regions[0].opcodes[1].pos, 4U);
    EXPECT_EQ(sink.regions[1].family, family_t::data);
    EXPECT_EQ(sink.regions[1].size, 4U);
    EXPECT_TRUE(sink.regions[1].opcodes.empty());
    // The cursor stays on the last mapping symbol reached.
    EXPECT_EQ(mapping.cursor, 1U);
}

TEST(FunctionWalk, FixedWidthChecks) {
    struct case_t {
        const char* name;
        std::uint64_t address;
        std::vector<std::uint8_t> bytes;
        // Serves both as the family of the single mapping symbol and as the default family, so a
        // case without mapping differs only in the null pointer the walk gets.
        family_t family;
        bool is_thumb;
        bool with_mapping;
        std::vector<std::pair<family_t, std::vector<std::uint64_t>>> expected;
    };
    // Halfwords are little-endian. In the first case 0x4770 is a 2-byte opcode, while 0xF000 has
    // the top five bits 11110 and so starts a 4-byte one: 2 + 4 fills the 6 bytes. In the second,
    // 0xF800 at offset 4 also needs 4 bytes but only 2 are left, and the two good opcodes before
    // it are not reported either.
    const std::vector<case_t> cases = {
        {"t32 halfwords 0x47, 0xF0 and 0x00 make opcodes of 2 and 4",
         0x2000, {0x70, 0x47, 0x00, 0xF0, 0x00, 0x00}, family_t::t32, false, true,
         {{family_t::t32, {2, 4}}}},
        {"a wide t32 instruction running past the end makes the region unknown",
         0x2000, {0x00, 0x20, 0x00, 0x21, 0x00, 0xF8}, family_t::t32, false, true,
         {{family_t::unknown, {}}}},
        {"an a32 stretch at an address of 2 mod 4 is unknown",
         0x2002, {0, 0, 0, 0, 0, 0, 0, 0}, family_t::a32, false, true,
         {{family_t::unknown, {}}}},
        {"an a32 stretch whose length is no multiple of 4 is unknown",
         0x2000, {0, 0, 0, 0, 0, 0}, family_t::a32, false, true,
         {{family_t::unknown, {}}}},
        {"without mapping symbols a thumb record of an a32 image is t32",
         0x2000, {0x70, 0x47, 0x00, 0xF0, 0x00, 0x00}, family_t::a32, true, false,
         {{family_t::t32, {2, 4}}}},
        {"without mapping symbols the default family applies",
         0x2000, {0, 0, 0, 0, 0, 0, 0, 0}, family_t::a32, false, false,
         {{family_t::a32, {4, 4}}}},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.name);
        // Built anew for each case, so the cursor starts at 0, and kept in the loop body so that
        // it outlives the walk that points to it.
        mapping_symbols_t mapping{{{c.address, c.family}}, 0};
        function_walk_t walk;
        walk.address = c.address;
        walk.bytes = c.bytes;
        walk.mapping_symbols = c.with_mapping ? &mapping : nullptr;
        walk.default_family = c.family;
        walk.is_thumb = c.is_thumb;
        recording_sink_t sink;
        walk_function(walk, sink);
        ASSERT_EQ(sink.regions.size(), c.expected.size());
        for (std::size_t i = 0; i < c.expected.size(); ++i) {
            EXPECT_EQ(sink.regions[i].family, c.expected[i].first);
            // The one expected region spans the whole buffer even when its family falls back to
            // unknown: the cut-off t32 case still reports 6 bytes.
            EXPECT_EQ(sink.regions[i].size, c.bytes.size());
            EXPECT_EQ(sizes(sink.regions[i]), c.expected[i].second);
        }
    }
}

TEST(FunctionWalk, T32AfterLiteralPoolUsesOffsetsFromTheFunctionStart) {
    // t32 [0x3000, 0x3004), data [0x3004, 0x3008), t32 [0x3008, 0x300c).
    const std::vector<std::uint8_t> bytes(12, 0);
    mapping_symbols_t mapping{{{0x3000, family_t::t32}, {0x3004, family_t::data}, {0x3008, family_t::t32}}, 0};
    // Inline offsets count from the function start. [0x8, 0xa) covers the halfword at 0x3008 and
    // ends before the one at 0x300a; measured from the start of the last region, which is 4 bytes
    // long, it would match neither.
    const std::vector<inline_range_t> inlines = {{0, 0x8, 0xa, 7, 0, 0, 0, 1, 9}};
    fde_record_t fde;
    fde.start_address = 0x3000;
    fde.size = 12;
    // Row 0 keeps its default values and row 1 starts at 0xa, so the frame location changes
    // between the two opcodes of the last region.
    fde.rows.resize(2);
    fde.rows[1].offset = 0xa;
    fde.rows[1].cfa = {8, 13, frame_location_t::type_t::register_plus_offset};
    function_walk_t walk;
    walk.address = 0x3000;
    walk.bytes = bytes;
    walk.mapping_symbols = &mapping;
    walk.default_family = family_t::t32;
    walk.inlines = &inlines;
    walk.fde = &fde;
    recording_sink_t sink;
    walk_function(walk, sink);
    ASSERT_EQ(sink.regions.size(), 3U);
    ASSERT_EQ(sink.regions[2].opcodes.size(), 2U);
    const auto& first = sink.regions[2].opcodes[0];
    const auto& second = sink.regions[2].opcodes[1];
    // The position counts from the start of the region, unlike the offsets used to look up inlines
    // and frame rows: this opcode has position 0 at function offset 8.
    EXPECT_EQ(first.pos, 0U);
    EXPECT_EQ(first.inlined_subroutine_uid, 7U);
    EXPECT_EQ(first.source, (source_line_t{1, 9}));
    EXPECT_EQ(first.frame_locations.cfa, frame_location_t{});
    // This opcode starts at offset 0xa, the exclusive end of the inline range, so it belongs to no
    // inline.
    EXPECT_EQ(second.inlined_subroutine_uid, 0U);
    EXPECT_EQ(second.frame_locations.cfa, (frame_location_t{8, 13, frame_location_t::type_t::register_plus_offset}));
}

TEST(FunctionWalk, OpcodePropertiesFromInlinesAndLines) {
    // Offsets 0-3: nested inline (top inline 5 called at file 3 line 44, the
    // nested one at file 4 line 60); 4-7: the top inline itself; 8-11 and
    // 12-15: outside inlines, with line entries of file 5 and of file 3 line
    // 12, which lie outside the function's own source (file 3, line 40).
    const std::vector<std::uint8_t> bytes(20, 0);
    // The fields are a nesting flag, start and end offset, uid, parent uid, call file and line,
    // and the file and line of the top call. The first record has uid 6 and parent uid 5, and 5 is
    // what its opcode must show.
    const std::vector<inline_range_t> inlines = {{1, 0, 4, 6, 5, 4, 60, 3, 44}, {0, 4, 8, 5, 0, 3, 44, 3, 44}};
    line_entry_source_t lines;
    lines.prepared = true;
    // Line entries use absolute addresses, where inlines use offsets. The first entry covers both
    // inlined opcodes, but only the second takes its location, 4:61, from it; the nested one keeps
    // its call site, 4:60.
    lines.entries = {{0x4000, 0x4008, 4, 61, false}, {0x4008, 0x400c, 5, 50, false},
                     {0x400c, 0x4010, 3, 12, false}, {0x4010, 0x4014, 3, 41, false}};
    function_walk_t walk;
    walk.address = 0x4000;
    walk.bytes = bytes;
    walk.default_family = family_t::a64;
    walk.inlines = &inlines;
    walk.lines = &lines;
    walk.function_source = source_line_t{3, 40};
    recording_sink_t sink;
    walk_function(walk, sink);
    ASSERT_EQ(sink.regions.size(), 1U);
    const auto& ops = sink.regions[0].opcodes;
    ASSERT_EQ(ops.size(), 5U);
    // Nested: the top-level inline's uid, the nested call site, the top call site.
    EXPECT_EQ(ops[0].inlined_subroutine_uid, 5U);
    EXPECT_EQ(ops[0].inline_location, (source_line_t{4, 60}));
    EXPECT_EQ(ops[0].source, (source_line_t{3, 44}));
    // The top-level inline itself: the line entry inside it.
    EXPECT_EQ(ops[1].inlined_subroutine_uid, 5U);
    EXPECT_EQ(ops[1].inline_location, (source_line_t{4, 61}));
    EXPECT_EQ(ops[1].source, (source_line_t{3, 44}));
    // Another file, and a line before the function's own: no source.
    EXPECT_EQ(ops[2].source, (source_line_t{}));
    EXPECT_EQ(ops[3].source, (source_line_t{}));
    EXPECT_EQ(ops[4].source, (source_line_t{3, 41}));
    EXPECT_EQ(ops[4].inlined_subroutine_uid, 0U);
    for (const auto& op : ops) {
        EXPECT_TRUE(op.has_properties);
        EXPECT_EQ(op.frame_locations, analysis::images::frame_locations_t{});
    }
}

/// The x86-64 disassembler of the fixture image, with the image kept open.
struct x86_image_t {
    explicit x86_image_t(const std::filesystem::path& path) : file(open_image_file(path)) {
        register_disassembly_targets();
        target = get_target_properties(file.image);
    }
    // Members are destroyed in reverse order, so the target properties go before the image they
    // were made from.
    mapped_image_file_t file;
    target_properties_t target;
};

TEST(FunctionWalk, LoneTrailingPrefixByteEndsTheWalk) {
    x86_image_t image(fixtures_t::get().shared_object("walk-x86", "x86_64-linux-gnu"));
    // nop; ret; then a lone 0x0F (the start of a two-byte opcode).
    const std::vector<std::uint8_t> bytes = {0x90, 0xC3, 0x0F};
    function_walk_t walk;
    walk.address = 0x1000;
    walk.bytes = bytes;
    // With a disassembler set, a region of unknown family still gets opcodes; without one, as in
    // the prefix test, it has none.
    walk.default_family = family_t::unknown;
    walk.disassembler = image.target.disassemblers[0].get();
    recording_sink_t sink;
    walk_function(walk, sink);
    ASSERT_EQ(sink.regions.size(), 1U);
    EXPECT_EQ(sink.regions[0].family, family_t::unknown);
    // The last opcode stands for the single byte left over and carries no properties, so the sizes
    // still add up to the 3 bytes of the buffer.
    EXPECT_EQ(sizes(sink.regions[0]), (std::vector<std::uint64_t>{1, 1, 1}));
    EXPECT_TRUE(sink.regions[0].opcodes[0].has_properties);
    EXPECT_FALSE(sink.regions[0].opcodes[2].has_properties);
}

TEST(FunctionWalk, SymbolStartClaimBecomesAnUnknownPrefix) {
    const std::vector<std::uint8_t> bytes(12, 0);
    function_walk_t walk;
    walk.address = 0x1000;
    walk.bytes = bytes;
    walk.default_family = family_t::a64;
    // Takes the first 4 of the 12 bytes out of the a64 code, which leaves 8 bytes for two opcodes.
    walk.prefix = 4;
    recording_sink_t sink;
    walk_function(walk, sink);
    ASSERT_EQ(sink.regions.size(), 2U);
    EXPECT_EQ(sink.regions[0].family, family_t::unknown);
    EXPECT_EQ(sink.regions[0].size, 4U);
    EXPECT_TRUE(sink.regions[0].opcodes.empty());
    EXPECT_EQ(sizes(sink.regions[1]), (std::vector<std::uint64_t>{4, 4}));
}

TEST(FunctionWalk, X86OpcodeSizesMatchObjdump) {
    const auto path = fixtures_t::get().shared_object("walk-x86", "x86_64-linux-gnu");
    x86_image_t image(path);
    // Instruction addresses per function as llvm-objdump prints them.
    const std::string listing = run_command("llvm-objdump-22 -d --no-show-raw-insn " + path.string());
    const std::regex function_line(R"(^([0-9a-f]+) <([^>]+)>:$)");
    const std::regex instruction_line(R"(^ *([0-9a-f]+):\s)");
    std::map<std::string, std::vector<std::uint64_t>> objdump;
    std::istringstream lines(listing);
    std::string line;
    std::string current;
    while (std::getline(lines, line)) {
        std::smatch match;
        if (std::regex_match(line, match, function_line)) {
            // Later instruction lines are filed under this name. Lines ahead of the first function
            // header are ignored, as the name is still empty then.
            current = match[2];
        } else if (!current.empty() && std::regex_search(line, match, instruction_line)) {
            objdump[current].push_back(std::stoull(match[1], nullptr, 16));
        }
    }
    std::size_t functions = 0;
    for (const llvm::object::ELFSymbolRef symbol : image.file.image.object->symbols()) {
        if (symbol.getELFType() != llvm::ELF::STT_FUNC || symbol.getSize() == 0) {
            continue;
        }
        const std::string name = llvm::cantFail(symbol.getName()).str();
        const std::uint64_t address = llvm::cantFail(symbol.getAddress());
        const llvm::object::SectionRef section = *llvm::cantFail(symbol.getSection());
        const llvm::StringRef contents = llvm::cantFail(section.getContents());
        // Turns the symbol's address into a place in the section's contents: with a section at
        // 0x1000, a symbol at 0x1130 starts 0x130 bytes in.
        const auto* data = reinterpret_cast<const std::uint8_t*>(contents.data()) + (address - section.getAddress());
        function_walk_t walk;
        walk.address = address;
        walk.bytes = std::span<const std::uint8_t>(data, symbol.getSize());
        walk.default_family = family_t::unknown;
        walk.disassembler = image.target.disassemblers[0].get();
        recording_sink_t sink;
        walk_function(walk, sink);
        ASSERT_EQ(sink.regions.size(), 1U) << name;
        std::vector<std::uint64_t> starts;
        for (const auto& opcode : sink.regions[0].opcodes) {
            starts.push_back(address + opcode.pos);
            EXPECT_TRUE(opcode.has_properties) << name;
        }
        // Checked first because the map's operator[] below would add an empty list for a name the
        // listing lacks.
        ASSERT_TRUE(objdump.count(name)) << name;
        // The listing runs on into the padding up to the next symbol.
        std::vector<std::uint64_t> expected;
        for (const std::uint64_t start : objdump[name]) {
            if (start < address + symbol.getSize()) {
                expected.push_back(start);
            }
        }
        // Equal start addresses also fix the size of each opcode except the last.
        EXPECT_EQ(starts, expected) << name;
        ++functions;
    }
    // Without a minimum the test would pass even if the loop had skipped all symbols.
    EXPECT_GE(functions, 3U);
}

}  // namespace
}  // namespace corlith::elfdwarf::detail
