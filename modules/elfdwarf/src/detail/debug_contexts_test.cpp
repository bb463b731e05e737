/*
 * Checks how line entries, inline contexts, unit lookup and section inflation behave on ELF images
 * that are built, compressed or damaged during the run. Most tests follow one path: a file is
 * opened with open_image_file, create_debug_contexts makes the readers and their error collector,
 * an extraction runs, and errors->check() then shows whether the reader stored an error. Expected
 * values come from hand-written tables, from llvm-symbolizer, from LLVM's own decompressor, or
 * from a single-worker run that the parallel runs must equal. Helpers in between compile many-unit
 * images, overwrite bytes at computed file offsets and build compression headers, so that one kind
 * of damage is present at a time.
 */
#include "elfdwarf/detail/debug_contexts.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <set>
#include <tuple>
#include <sstream>
#include <string>
#include <vector>

#include <llvm/BinaryFormat/ELF.h>
#include <llvm/Object/Decompressor.h>
#include <llvm/Object/ELFObjectFile.h>
#include <llvm/Support/Compression.h>
#include <llvm/Support/Endian.h>

#include "elfdwarf/detail/executable_sections.h"
#include "elfdwarf/exception.h"
#include "modules/elfdwarf/src/testing/dwarf_outline.h"
#include "modules/elfdwarf/src/testing/elf_fixtures.h"
#include "modules/elfdwarf/src/testing/yaml_images.h"

namespace corlith::elfdwarf::detail {
namespace {

using testing::fixtures_t;
using testing::run_command;

// The end of an entry whose sequence has no end row. make_on_demand also uses it as the line unit
// offset of a pending unit that has no line unit, so that such units still compare as plain
// numbers.
constexpr std::uint64_t open_end = std::numeric_limits<std::uint64_t>::max();

// Builds an entry as it stands before compaction: start and end are the same address, and it is
// compaction that stretches the end to the next row. The expected lists are written with braces
// instead because their start and end differ.
line_entry_t row(std::uint64_t address, std::uint64_t file, std::uint32_t line, bool end_sequence = false) {
    return {address, address, file, line, end_sequence};
}

// The cancellation callback for runs that must finish. The cancellation tests pass a lambda
// returning true in its place and expect cancel_exception_t.
const std::function<bool()> never = [] { return false; };

TEST(LineList, CompactionCases) {
    struct case_t {
        const char* name;
        std::vector<line_entry_t> rows;
        std::vector<line_entry_t> expected;
    };
    const std::vector<case_t> cases = {
        {"ranges grow until the line changes; the end row stays as an empty entry",
         {row(0x10, 1, 5), row(0x14, 1, 5), row(0x18, 1, 6), row(0x20, 1, 6, true)},
         {{0x10, 0x18, 1, 5, false}, {0x18, 0x20, 1, 6, false}, {0x20, 0x20, 1, 6, true}}},
        {"the empty end entry is overwritten by the next sequence",
         {row(0x10, 1, 5), row(0x20, 1, 5, true), row(0x20, 2, 9), row(0x28, 2, 9, true)},
         {{0x10, 0x20, 1, 5, false}, {0x20, 0x28, 2, 9, false}, {0x28, 0x28, 2, 9, true}}},
        {"two rows at one address keep the second",
         {row(0x10, 1, 5), row(0x10, 1, 8), row(0x18, 1, 9, true)},
         {{0x10, 0x18, 1, 8, false}, {0x18, 0x18, 1, 9, true}}},
        {"a line-0 row splits a range",
         {row(0x10, 1, 7), row(0x14, 1, 0), row(0x18, 1, 7), row(0x20, 1, 7, true)},
         {{0x10, 0x14, 1, 7, false}, {0x18, 0x20, 1, 7, false}, {0x20, 0x20, 1, 7, true}}},
        {"a row without a source file is dropped", {row(0x10, 0, 3), row(0x14, 1, 3)}, {{0x14, open_end, 1, 3, false}}},
        {"an open last sequence ends at the largest address",
         {row(0x30, 1, 2), row(0x10, 1, 1)},
         {{0x10, 0x30, 1, 1, false}, {0x30, open_end, 1, 2, false}}},
        {"nothing", {}, {}},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.name);
        // Compaction rewrites the vector it is given, so it works on a copy and the case table
        // stays const.
        std::vector<line_entry_t> entries = c.rows;
        compact_line_entries(entries, never);
        EXPECT_EQ(entries, c.expected);
    }
}

TEST(LineList, CancellationEndsCompaction) {
    std::vector<line_entry_t> entries = {row(0x10, 1, 5)};
    // A single row is enough to get the exception, so the callback has to be asked even for the
    // shortest non-empty list.
    EXPECT_THROW(compact_line_entries(entries, [] { return true; }), cancel_exception_t);
}

TEST(LineList, FindLineEntryMovesForward) {
    line_entry_source_t source;
    // The gap between 0x20 and 0x30 is deliberate: an address in it must give null without
    // spoiling the lookups that follow. The addresses below are asked in ascending order, since
    // the source keeps a cursor between calls; asking for 0x12 twice shows that repeating an
    // address is allowed.
    source.entries = {{0x10, 0x18, 1, 5, false}, {0x18, 0x20, 1, 6, false}, {0x30, 0x40, 2, 1, false}};
    EXPECT_EQ(find_line_entry(source, 0x8), nullptr);
    ASSERT_NE(find_line_entry(source, 0x12), nullptr);
    EXPECT_EQ(find_line_entry(source, 0x12)->line, 5U);
    EXPECT_EQ(find_line_entry(source, 0x18)->line, 6U);
    EXPECT_EQ(source.cursor, 1U);
    EXPECT_EQ(find_line_entry(source, 0x24), nullptr);
    EXPECT_EQ(find_line_entry(source, 0x30)->source_file_uid, 2U);
}

/// The covering entry of `address` by a search over the whole list.
const line_entry_t* covering(const std::vector<line_entry_t>& entries, std::uint64_t address) {
    // Needs entries sorted by start. The search finds the first entry starting after the address,
    // so any entry that covers the address lies before that point and the loop walks back from
    // there. The result points into the caller's vector.
    auto it = std::upper_bound(entries.begin(), entries.end(), address,
                               [](std::uint64_t a, const line_entry_t& e) { return a < e.start; });
    const line_entry_t* found = nullptr;
    while (it != entries.begin()) {
        --it;
        if (it->start <= address && address < it->end) {
            found = &*it;
            break;
        }
        // Empty end rows are stepped over, because a real range may lie just before them. A
        // non-empty entry that ends at or before the address stops the walk. With 0x10-0x20 and
        // 0x20-0x20, address 0x20 skips the empty entry, stops at the first one and gives null.
        if (it->end <= address && it->start != it->end) {
            break;
        }
    }
    return found;
}

// Compares the extracted lines with llvm-symbolizer's answers for addresses sampled over the valid
// sections. The ASSERT macros return from this function alone, not from the calling test, so a
// caller that adds steps after it would still run them after a fatal failure.
void expect_lines_match_symbolizer(const std::filesystem::path& image_path) {
    mapped_image_file_t file = open_image_file(image_path);
    analysis::images::warning_tracker_t tracker;
    debug_contexts_t contexts = create_debug_contexts(file.image, nullptr, tracker);
    source_file_table_t sources;
    const std::vector<line_entry_t> entries = extract_line_entries(*contexts.debug, sources, never);
    // Reader errors are stored while extraction runs and thrown here, so a damaged image fails
    // with its own message before the comparison starts.
    contexts.errors->check();
    ASSERT_FALSE(entries.empty());
    // Inverts the path-to-uid table so that an entry's uid gives its path. The extra slot is there
    // because uids count from 1: uid 0 stands for a row without a source file, and slot 0 stays an
    // empty string.
    std::vector<std::string> paths(sources.size() + 1);
    for (const auto& [path, uid] : sources) {
        paths[uid] = path;
    }

    std::vector<std::uint64_t> addresses;
    const valid_sections_t sections = get_valid_sections(file.image, false);
    std::uint64_t total = 0;
    for (const auto& [index, section] : sections) {
        total += section.section.getSize();
    }
    ASSERT_GT(total, 0U);
    for (const auto& [index, section] : sections) {
        const std::uint64_t size = section.section.getSize();
        // Shares about 10000 samples among the sections by size: a section with a quarter of the
        // bytes gets 2500. The lower limit of 1 keeps small sections in the sample and keeps
        // count, a divisor below, from being zero. When the total is under 10000 bytes some
        // addresses repeat, which does no harm as each is looked up on its own.
        const std::uint64_t count = std::max<std::uint64_t>(1, 10000 * size / total);
        for (std::uint64_t i = 0; i < count; ++i) {
            // Multiplying before dividing spreads the samples evenly up to the end of the section:
            // 3 samples of 100 bytes fall at offsets 0, 33 and 66. A sample may lie in the middle
            // of an instruction; both sides answer by the range that covers it.
            addresses.push_back(section.section.getAddress() + i * size / count);
        }
    }
    const auto list = fixtures_t::get().path(image_path.filename().string() + ".addresses");
    {
        // The inner scope closes the stream, so the whole list is on disk before the symbolizer
        // reads it.
        std::ofstream out(list);
        for (const std::uint64_t address : addresses) {
            out << "0x" << std::hex << address << "\n";
        }
    }
    // Without inlined frames and function names the symbolizer prints one location line per
    // address, in input order. The loop below depends on this to pair output lines with addresses
    // by position alone.
    const std::string output = run_command("llvm-symbolizer-22 --obj=" + image_path.string() +
                                           " --no-inlines --functions=none < " + list.string());
    std::istringstream lines(output);
    std::string line;
    std::size_t index = 0;
    std::size_t compared = 0;
    while (std::getline(lines, line)) {
        if (line.empty()) {
            continue;
        }
        ASSERT_LT(index, addresses.size());
        // The index advances before any line is skipped for having no line number; otherwise every
        // later answer would be compared with the wrong address.
        const std::uint64_t address = addresses[index++];
        // The location is split from the right, so colons inside the path do no harm. For
        // "/src/a.c:12:5" last is the colon before 5, middle the one before 12, which gives the
        // path "/src/a.c" and the number 12.
        const auto last = line.rfind(':');
        const auto middle = line.rfind(':', last - 1);
        const std::string path = line.substr(0, middle);
        const unsigned long number = std::stoul(line.substr(middle + 1, last - middle - 1));
        if (number == 0) {
            continue;
        }
        const line_entry_t* entry = covering(entries, address);
        ASSERT_NE(entry, nullptr) << std::hex << address;
        EXPECT_EQ(entry->line, number) << std::hex << address;
        EXPECT_EQ(paths.at(entry->source_file_uid), path) << std::hex << address;
        ++compared;
    }
    // Fewer answers than addresses would otherwise pass unseen, as the loop just ends with the
    // output.
    EXPECT_EQ(index, addresses.size());
    // Most sampled addresses lie in code with line information.
    EXPECT_GT(compared, addresses.size() / 4);
}

TEST(LineList, MatchesSymbolizerOnX86_64) {
    expect_lines_match_symbolizer(fixtures_t::get().shared_object("lines-x86", "x86_64-linux-gnu"));
}

TEST(LineList, MatchesSymbolizerOnAarch64) {
    expect_lines_match_symbolizer(fixtures_t::get().shared_object("lines-a64", "aarch64-linux-gnu"));
}

TEST(DebugContexts, SeparateDebugFileIsTheDebugContext) {
    fixtures_t& fixtures = fixtures_t::get();
    const auto image = fixtures.shared_object("lines-x86", "x86_64-linux-gnu");
    const auto stripped = fixtures.stripped(image);
    mapped_image_file_t primary = open_image_file(stripped);
    mapped_image_file_t debug = open_image_file(image);
    analysis::images::warning_tracker_t tracker;
    // The stripped copy is the image and the unstripped original its debug file. Lines must come
    // from the second context alone, which the two extractions below show by one being empty and
    // the other not.
    debug_contexts_t contexts = create_debug_contexts(primary.image, &debug.image, tracker);
    ASSERT_NE(contexts.image, contexts.debug);
    source_file_table_t sources;
    EXPECT_TRUE(extract_line_entries(*contexts.image, sources, never).empty());
    EXPECT_FALSE(extract_line_entries(*contexts.debug, sources, never).empty());
    debug_contexts_t single = create_debug_contexts(primary.image, nullptr, tracker);
    // Without a debug file both members point to the same context, so code that reads through
    // contexts.debug works in either setup.
    EXPECT_EQ(single.image, single.debug);
}

TEST(DebugContexts, InlineContextIndexesSubprograms) {
    mapped_image_file_t file = open_image_file(fixtures_t::get().shared_object("lines-x86", "x86_64-linux-gnu"));
    analysis::images::warning_tracker_t tracker;
    debug_contexts_t contexts = create_debug_contexts(file.image, nullptr, tracker);
    source_file_table_t sources;
    inline_name_table_t names;
    // Called without a search, an on-demand flag or a worker count, so the subprograms are in the
    // index as soon as the call returns. Compare make_on_demand, where units are left pending.
    const inline_context_t inlines = make_inline_context(contexts.debug.get(), sources, names, never);
    EXPECT_TRUE(inlines.has_debug_info);
    // exported, helper and weak_fn have code and DWARF.
    EXPECT_EQ(inlines.subprograms.size(), 3U);
    for (const auto& [address, entry] : inlines.subprograms) {
        EXPECT_NE(entry.unit, nullptr);
        EXPECT_NE(address, 0U);
    }
    // Cancelling must work on a context that has been read before and with tables that are already
    // filled, and must end in the same exception as compaction does.
    EXPECT_THROW((void)make_inline_context(contexts.debug.get(), sources, names, [] { return true; }),
                 cancel_exception_t);
}

// A unit whose line table has a reserved unit length.
constexpr const char* broken_line_table = R"(--- !ELF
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
  - Name: .debug_line
    Type: SHT_PROGBITS
    Content: "f0ffffff0400000000000000"
DWARF:
  debug_abbrev:
    - Table:
        - {Code: 1, Tag: DW_TAG_compile_unit, Children: DW_CHILDREN_no, Attributes: [{Attribute: DW_AT_name, Form: DW_FORM_string}, {Attribute: DW_AT_stmt_list, Form: DW_FORM_sec_offset}, {Attribute: DW_AT_low_pc, Form: DW_FORM_addr}, {Attribute: DW_AT_high_pc, Form: DW_FORM_data4}]}
  debug_info:
    - Version: 4
      AddrSize: 8
      Entries:
        - {AbbrCode: 1, Values: [{CStr: bad.c}, {Value: 0}, {Value: 0x1000}, {Value: 0x100}]}
)";

TEST(DebugContexts, ReaderWarningsGoToTheTrackerAndErrorsEndTheImage) {
    const auto path = testing::yaml_image("broken-lines.so", broken_line_table);
    mapped_image_file_t file = open_image_file(path);
    analysis::images::warning_tracker_t tracker;
    debug_contexts_t contexts = create_debug_contexts(file.image, nullptr, tracker);
    source_file_table_t sources;
    // The broken line table is a warning of the reader: the stage goes on.
    EXPECT_TRUE(extract_line_entries(*contexts.debug, sources, never).empty());
    EXPECT_NO_THROW(contexts.errors->check());
    // One broken table gives one warning, even though the extraction ran to its end and returned
    // an empty list.
    ASSERT_EQ(tracker.warnings.size(), 1U);
    const warning_t& warning = *tracker.warnings.begin();
    EXPECT_EQ(warning.title, "Program Image Processing");
    EXPECT_NE(warning.description.find("unsupported reserved unit length"), std::string::npos) << warning.description;
    EXPECT_EQ(warning.severity, warning_severity_t::medium);
    EXPECT_EQ(warning.category, warning_category_t::elf_dwarf);

    // A recoverable error of the reader ends the image with the image's path.
    contexts.debug->getRecoverableErrorHandler()(
        llvm::createStringError(std::errc::invalid_argument, "bad attribute form"));
    // The second error must not replace the first: the check below expects "bad attribute form".
    // The handlers return normally, and the throw comes from check().
    contexts.debug->getRecoverableErrorHandler()(llvm::createStringError(std::errc::invalid_argument, "second"));
    // Caught by hand because the path, the message and the combined text are all checked. FAIL()
    // returns from the test if nothing is thrown.
    try {
        contexts.errors->check();
        FAIL() << "no error";
    } catch (const exception_t& e) {
        EXPECT_EQ(e.path(), path);
        EXPECT_EQ(e.message(), "bad attribute form");
        EXPECT_EQ(std::string(e.what()), path.string() + ": bad attribute form");
    }
}

// Three units without ".debug_aranges": one with code at 0x1000-0x1100, one
// with code at 0x3000-0x3010 and 0x4000-0x4010 (a range list), one whose
// code is described nowhere.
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
    Size: 0x4000
DWARF:
  debug_ranges:
    - Offset: 0
      AddrSize: 8
      Entries:
        - {LowOffset: 0x3000, HighOffset: 0x3010}
        - {LowOffset: 0x4000, HighOffset: 0x4010}
  debug_abbrev:
    - Table:
        - {Code: 1, Tag: DW_TAG_compile_unit, Children: DW_CHILDREN_no, Attributes: [{Attribute: DW_AT_name, Form: DW_FORM_string}, {Attribute: DW_AT_low_pc, Form: DW_FORM_addr}, {Attribute: DW_AT_high_pc, Form: DW_FORM_data4}]}
        - {Code: 2, Tag: DW_TAG_compile_unit, Children: DW_CHILDREN_no, Attributes: [{Attribute: DW_AT_name, Form: DW_FORM_string}, {Attribute: DW_AT_low_pc, Form: DW_FORM_addr}, {Attribute: DW_AT_ranges, Form: DW_FORM_sec_offset}]}
        - {Code: 3, Tag: DW_TAG_compile_unit, Children: DW_CHILDREN_no, Attributes: [{Attribute: DW_AT_name, Form: DW_FORM_string}]}
  debug_info:
    - Version: 4
      AddrSize: 8
      AbbrevTableID: 0
      Entries:
        - {AbbrCode: 1, Values: [{CStr: first.c}, {Value: 0x1000}, {Value: 0x100}]}
    - Version: 4
      AddrSize: 8
      AbbrevTableID: 0
      Entries:
        - {AbbrCode: 2, Values: [{CStr: ranged.c}, {Value: 0}, {Value: 0}]}
    - Version: 4
      AddrSize: 8
      AbbrevTableID: 0
      Entries:
        - {AbbrCode: 3, Values: [{CStr: nowhere.c}]}
)";

TEST(DebugContexts, UnitsMeetingRangesByTheUnitsOwnRanges) {
    mapped_image_file_t file = open_image_file(testing::yaml_image("units-meeting-ranges.so", three_units));
    analysis::images::warning_tracker_t tracker;
    debug_contexts_t contexts = create_debug_contexts(file.image, nullptr, tracker);
    // Returns the names of the chosen units in the order units_meeting_ranges gives them. The
    // comparison below is between vectors, so a changed order or a unit listed twice fails as
    // well.
    const auto names_of = [&](std::vector<address_range_t> ranges) {
        std::vector<std::string> names;
        for (llvm::DWARFUnit* unit : units_meeting_ranges(*contexts.debug, ranges)) {
            names.emplace_back(llvm::dwarf::toStringRef(unit->getUnitDIE().find(llvm::dwarf::DW_AT_name)).str());
        }
        return names;
    };
    struct case_t {
        const char* what;
        std::vector<address_range_t> ranges;
        std::vector<std::string> units;
    };
    // Ranges are half-open on both sides. The first unit covers 0x1000 up to but not including
    // 0x1100, so 0x10ff-0x1100 meets it, while 0x1100-0x1200 and 0x0f00-0x1000 only touch it and
    // do not. A range of 0x1080-0x3001 overlaps the first unit and a single byte of the ranged
    // one. The unit without any described code is expected in every case, even for an empty list,
    // since nothing rules it out.
    const std::vector<case_t> cases = {
        {"nothing reached", {}, {"nowhere.c"}},
        {"the first byte", {{0x1000, 0x1001}}, {"first.c", "nowhere.c"}},
        {"the last byte", {{0x10ff, 0x1100}}, {"first.c", "nowhere.c"}},
        {"just past the end", {{0x1100, 0x1200}}, {"nowhere.c"}},
        {"just before the start", {{0x0f00, 0x1000}}, {"nowhere.c"}},
        {"a range list's second range", {{0x4008, 0x4009}}, {"ranged.c", "nowhere.c"}},
        {"between a range list's ranges", {{0x3010, 0x4000}}, {"nowhere.c"}},
        {"a range over two units", {{0x1080, 0x3001}}, {"first.c", "ranged.c", "nowhere.c"}},
        {"two ranges", {{0x1000, 0x1010}, {0x3000, 0x3001}}, {"first.c", "ranged.c", "nowhere.c"}},
    };
    for (const case_t& c : cases) {
        EXPECT_EQ(names_of(c.ranges), c.units) << c.what;
    }
    EXPECT_NO_THROW(contexts.errors->check());
}

/// A copy of `image` whose compressed section `section` holds garbage
/// after its compression header.
std::filesystem::path with_garbled_section(const std::filesystem::path& image, const std::string& section) {
    // The section name is part of the file name, so each damaged section gets a copy of its own.
    // The name starts with a dot and therefore ends up as the file's extension.
    const std::filesystem::path out = fixtures_t::get().path(image.stem().string() + "-garbled" + section);
    std::filesystem::copy_file(image, out, std::filesystem::copy_options::overwrite_existing);
    std::uint64_t offset = 0;
    std::uint64_t size = 0;
    {
        mapped_image_file_t file = open_image_file(image);
        for (const llvm::object::SectionRef& ref : file.image.object->sections()) {
            llvm::Expected<llvm::StringRef> name = ref.getName();
            if (name && *name == section) {
                EXPECT_TRUE(ref.isCompressed()) << section;
                offset = llvm::object::ELFSectionRef(ref).getOffset();
                // For a compressed section this is the size stored in the file, compression header
                // included, and not the inflated size. The offset and this size together mark the
                // bytes to overwrite.
                size = ref.getSize();
            } else if (!name) {
                // An llvm::Expected that holds an error must have that error consumed; in builds
                // with LLVM's error checks, dropping it aborts the process.
                llvm::consumeError(name.takeError());
            }
        }
    }
    // The compression header is left as it was, so the section still counts as compressed with its
    // original inflated size, and the damage shows when the stream is inflated.
    const std::uint64_t header = sizeof(llvm::ELF::Elf64_Chdr);
    EXPECT_GT(size, header) << section << " is missing or empty";
    // Opening for both input and output keeps the existing contents; output alone would truncate
    // the copy to nothing.
    std::fstream file(out, std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(static_cast<std::streamoff>(offset + header));
    // An EXPECT failure does not leave this helper, so a missing section arrives here with size 0.
    // The condition keeps the unsigned subtraction from wrapping to a huge length.
    const std::string garbage(size > header ? size - header : 0, '\xa5');
    file.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
    return out;
}

// Compressed debug sections count when the reader reads them: a section
// the extraction never reads (macros) may be damaged without ending the
// image, one it reads (with the units or their lines) ends it with the
// reader's error.
TEST(DebugContexts, CompressedSectionsAreInflatedWhenRead) {
    const std::filesystem::path plain =
        fixtures_t::get().shared_object("compressed-x86", "x86_64-linux-gnu", "-fdebug-macro");
    const std::filesystem::path image = fixtures_t::get().path("libcompressed-x86-zlib.so");
    run_command("llvm-objcopy-22 --compress-debug-sections=zlib " + plain.string() + " " + image.string());
    struct case_t {
        const char* section;
        bool read;
    };
    // The flag tells whether line extraction is expected to read the section. ".debug_macro" gets
    // into the image through -fdebug-macro above and is the one the extraction must leave alone.
    for (const case_t& c : {case_t{".debug_macro", false}, case_t{".debug_loclists", true},
                            case_t{".debug_line", true}, case_t{".debug_info", true}}) {
        SCOPED_TRACE(c.section);
        mapped_image_file_t whole = open_image_file(image);
        mapped_image_file_t garbled = open_image_file(with_garbled_section(image, c.section));
        analysis::images::warning_tracker_t tracker;
        debug_contexts_t expected = create_debug_contexts(whole.image, nullptr, tracker);
        debug_contexts_t contexts = create_debug_contexts(garbled.image, nullptr, tracker);
        // Checked before any extraction: creating the contexts must not inflate the damaged
        // section by itself.
        EXPECT_NO_THROW(contexts.errors->check()) << "a section was read before the reader asked for it";
        // Each image gets a source table of its own. Entries carry file uids, so the comparison at
        // the end holds only if both runs number their files alike.
        source_file_table_t expected_sources;
        source_file_table_t sources;
        const std::vector<line_entry_t> expected_lines = extract_line_entries(*expected.debug, expected_sources, never);
        const std::vector<line_entry_t> lines = extract_line_entries(*contexts.debug, sources, never);
        ASSERT_FALSE(expected_lines.empty());
        if (c.read) {
            try {
                contexts.errors->check();
                ADD_FAILURE() << "the damaged section was not reported";
            } catch (const exception_t& e) {
                EXPECT_NE(std::string(e.message()).find(std::string("failed to decompress '") + c.section + "'"),
                          std::string::npos)
                    << e.message();
            }
        } else {
            EXPECT_NO_THROW(contexts.errors->check());
            EXPECT_EQ(lines, expected_lines);
        }
    }
}

/// A shared object of `units` compile units built with `flags`, each with a
/// function and an inline of its own; with `split` (-gsplit-dwarf), the
/// split units of the units listed in `without_split` are deleted.
std::filesystem::path many_units_image(const std::string& name, std::size_t units, const std::string& flags,
                                       bool split, const std::set<std::size_t>& without_split = {}) {
    const std::filesystem::path folder = fixtures_t::get().path(name);
    std::filesystem::create_directories(folder);
    std::string sources;
    // The unit number goes into every name and constant, so no two units share a function, struct
    // or inline. Each function calls its inline twice, and always_inline makes sure there are
    // inlined ranges to find.
    for (std::size_t i = 0; i < units; ++i) {
        const std::string n = std::to_string(i);
        // The structure of each unit is a type unit of its own when built
        // as C++ with -fdebug-types-section.
        testing::write_text(folder / ("unit" + n + ".c"),
                            "int sink(int);\nstruct pair" + n + " { int a; int b; };\nstruct pair" + n + " kept" + n +
                                " = {" + n + ", 1};\nstatic inline __attribute__((always_inline)) int twice" + n +
                                "(int x) { return sink(x) * 2 + " + n + "; }\nint function" + n +
                                "(int x) { return twice" + n + "(x) + twice" + n + "(x ^ " + n + "); }\n");
        sources += " unit" + n + ".c";
    }
    const std::filesystem::path image = folder / ("lib" + name + ".so");
    // Compiling from inside the folder puts the object files there, and with -gsplit-dwarf the
    // .dwo files beside them. That is the folder make_on_demand names as the search directory, and
    // where the removal below looks.
    run_command("cd " + folder.string() + " && clang-22 --target=x86_64-linux-gnu -O2 -fPIC " + flags +
                (split ? " -gsplit-dwarf" : "") + " -c" + sources);
    std::string objects;
    for (std::size_t i = 0; i < units; ++i) {
        objects += " " + (folder / ("unit" + std::to_string(i) + ".o")).string();
    }
    // The objects are passed in ascending order, so a unit's number is also its position in the
    // image when there are no type units. The function sink is defined nowhere, which a shared
    // object may leave unresolved.
    run_command("clang-22 --target=x86_64-linux-gnu -nostdlib -shared -fuse-ld=lld -o " + image.string() + objects);
    // Deleting after the link leaves an image that still names these split units, so the reader
    // has to find them missing.
    for (const std::size_t i : without_split) {
        std::filesystem::remove(folder / ("unit" + std::to_string(i) + ".dwo"));
    }
    return image;
}

/// What an inline context made on demand holds, by unit offsets.
struct on_demand_outcome_t {
    // Offsets are stored and not unit pointers, because each run maps the image and makes its
    // contexts anew: pointers from two runs could not be compared. The second number is the line
    // unit's offset, or open_end without one.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> units;
    std::vector<std::tuple<std::uint64_t, std::uint64_t, std::size_t>> ranges;
    std::vector<std::uint64_t> indexed_at_once;
    // One list per pending range, in the order of ranges, so a difference can be traced to the
    // function it belongs to.
    std::vector<std::vector<inline_range_t>> inlines;
    std::set<corlith::warning_t> warnings;
    split_inputs_t consulted;
    std::optional<std::string> error;
};

// Runs the whole on-demand path with the given number of workers and copies out whatever can be
// compared. The pending lists and the index are recorded before the first extract_inlines call, so
// that they show the state right after the context was made.
on_demand_outcome_t make_on_demand(const std::filesystem::path& image, std::size_t workers) {
    mapped_image_file_t file = open_image_file(image);
    analysis::images::warning_tracker_t tracker;
    debug_contexts_t contexts = create_debug_contexts(file.image, nullptr, tracker);
    source_file_table_t sources;
    inline_name_table_t names;
    on_demand_outcome_t outcome;
    split_unit_search_t search;
    search.directories = {image.parent_path()};
    search.tracker = &tracker;
    search.consulted = &outcome.consulted;
    inline_context_t context =
        make_inline_context(contexts.debug.get(), sources, names, never, search, true, workers);
    for (const pending_unit_t& unit : context.pending_units) {
        outcome.units.emplace_back(unit.unit->getOffset(),
                                   unit.line_unit != nullptr ? unit.line_unit->getOffset() : open_end);
    }
    for (const pending_unit_range_t& range : context.pending_ranges) {
        outcome.ranges.emplace_back(range.low, range.high, range.unit);
    }
    for (const auto& [address, entry] : context.subprograms) {
        outcome.indexed_at_once.push_back(address);
    }
    // The index is put in address order here, so that the comparison does not depend on how the
    // subprogram table orders its elements.
    std::sort(outcome.indexed_at_once.begin(), outcome.indexed_at_once.end());
    // extract_inlines receives the very context that owns these ranges, so the loop runs over a
    // copy whose iterators stay valid whatever happens to that list.
    for (const pending_unit_range_t& range : std::vector<pending_unit_range_t>(context.pending_ranges)) {
        outcome.inlines.push_back(extract_inlines(context, range.low, image));
    }
    outcome.warnings = tracker.warnings;
    // The stored error is read and not thrown through check(), so a damaged image still gives a
    // full outcome. Like the warnings, it is taken last and thus covers the extraction of inlines
    // as well.
    outcome.error = contexts.errors->first_error;
    return outcome;
}

/// A copy of `image` whose units at `units` (their order in the image)
/// name an abbreviation their tables do not have for their unit entry.
std::filesystem::path with_bad_unit_entries(const std::filesystem::path& image, const std::set<std::size_t>& units) {
    const std::filesystem::path out = image.parent_path() / (image.stem().string() + "-bad-entries.so");
    std::filesystem::copy_file(image, out, std::filesystem::copy_options::overwrite_existing);
    std::vector<std::uint64_t> offsets;
    {
        mapped_image_file_t file = open_image_file(image);
        std::unique_ptr<llvm::DWARFContext> context = llvm::DWARFContext::create(*file.image.object);
        std::uint64_t section_offset = 0;
        for (const llvm::object::SectionRef& ref : file.image.object->sections()) {
            llvm::Expected<llvm::StringRef> name = ref.getName();
            if (name && *name == ".debug_info") {
                section_offset = llvm::object::ELFSectionRef(ref).getOffset();
            } else if (!name) {
                llvm::consumeError(name.takeError());
            }
        }
        std::size_t index = 0;
        for (const std::unique_ptr<llvm::DWARFUnit>& unit : context->info_section_units()) {
            // The counter must advance for units that are not chosen too, as it is the unit's
            // position among all units in the section.
            if (units.contains(index++)) {
                // A unit's entry starts right after its header. With the section at file offset
                // 0x400, a unit at 0x50 and a header of 12 bytes, the byte to change lies at
                // 0x45c. This addresses the file directly, so it needs an uncompressed
                // ".debug_info".
                offsets.push_back(section_offset + unit->getOffset() + unit->getHeaderSize());
            }
        }
    }
    // A number past the last unit would be skipped silently; this makes it a failure.
    EXPECT_EQ(offsets.size(), units.size());
    std::fstream file(out, std::ios::in | std::ios::out | std::ios::binary);
    for (const std::uint64_t offset : offsets) {
        file.seekp(static_cast<std::streamoff>(offset));
        // The abbreviation code is a ULEB128 number. The high bit of this byte is clear, so it is
        // a complete one-byte code and the bytes after it keep their meaning.
        file.put('\x7e');
    }
    return out;
}

// The unit entries of an image with many units are read on several
// threads: what the context registers, indexes, finds and reports (split
// units found and missing, warnings, the first error) is what reading them
// one after another gives.
TEST(DebugContexts, UnitEntriesReadSideBySideGiveTheSerialOutcome) {
    struct case_t {
        const char* name;
        const char* flags;
        bool split;
        std::set<std::size_t> without_split;
        std::set<std::size_t> bad_entries;
    };
    // The sets hold unit numbers below the 100 units built for each case. Units 40 and 41 are
    // neighbours and 90 lies far from them, so which error counts as the first must not depend on
    // which worker gets there sooner.
    const std::vector<case_t> cases = {
        {"many-units-dwarf5", "-g -gdwarf-5", false, {}, {}},
        {"many-units-dwarf4", "-g -gdwarf-4", false, {}, {}},
        {"many-units-dwarf64", "-g -gdwarf-5 -gdwarf64", false, {}, {}},
        // Type units between the compile units.
        {"many-units-type-units", "-g -gdwarf-5 -x c++ -fdebug-types-section", false, {}, {}},
        {"many-units-split5", "-g -gdwarf-5", true, {3, 70}, {}},
        {"many-units-split4", "-g -gdwarf-4", true, {5}, {}},
        {"many-units-bad-entries", "-g -gdwarf-5", false, {}, {40, 41, 90}},
    };
    constexpr std::size_t units = 100;
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::path image = many_units_image(c.name, units, c.flags, c.split, c.without_split);
        if (!c.bad_entries.empty()) {
            image = with_bad_unit_entries(image, c.bad_entries);
        }
        // One worker gives the reference outcome. It is checked by itself first, since equal but
        // wrong runs would otherwise pass. For "many-units-split5" the sum below is 98 pending
        // units plus 2 missing split ones, and for "many-units-bad-entries" it is 97 plus 3.
        const on_demand_outcome_t serial = make_on_demand(image, 1);
        // Every unit with code is left for later, or read at once when it
        // cannot be (a damaged entry, a missing split unit).
        EXPECT_EQ(serial.units.size() + c.without_split.size() + c.bad_entries.size(), units);
        // Damage has to show as a warning or an error, and an undamaged image must give neither.
        EXPECT_EQ(!serial.warnings.empty() || serial.error, !c.without_split.empty() || !c.bad_entries.empty());
        // 100 units do not divide evenly by 3 or 8, so uneven shares are covered along with the
        // even halves.
        for (const std::size_t workers : {2, 3, 8}) {
            SCOPED_TRACE(workers);
            const on_demand_outcome_t parallel = make_on_demand(image, workers);
            EXPECT_EQ(parallel.units, serial.units);
            EXPECT_EQ(parallel.ranges, serial.ranges);
            EXPECT_EQ(parallel.indexed_at_once, serial.indexed_at_once);
            EXPECT_EQ(parallel.inlines, serial.inlines);
            EXPECT_TRUE(parallel.warnings == serial.warnings);
            EXPECT_EQ(parallel.consulted, serial.consulted);
            EXPECT_EQ(parallel.error, serial.error);
        }
        // With damaged entries the inlines are held to the serial outcome alone. In the other
        // cases every pending function must also have its inlined calls, which rules out two
        // equally empty results.
        if (c.bad_entries.empty()) {
            for (const std::vector<inline_range_t>& inlines : serial.inlines) {
                EXPECT_FALSE(inlines.empty()) << "a function lost its inline";
            }
        }
    }
}

// The compressed sections inflated ahead of their reads are each read as
// its own: the lines and functions of a compressed copy are the plain
// image's.
TEST(SectionInflation, CompressedCopiesReadAsThePlainImage) {
    const std::filesystem::path plain =
        fixtures_t::get().shared_object("compressed-x86", "x86_64-linux-gnu", "-fdebug-macro");
    const auto read = testing::read_dwarf_outline;
    const auto expected = read(plain);
    // Two empty outlines would be equal, so the plain image must give something in both parts
    // before copies are compared with it.
    ASSERT_FALSE(std::get<0>(expected).empty());
    ASSERT_FALSE(std::get<1>(expected).empty());
    for (const char* compression : {"zlib", "zstd"}) {
        SCOPED_TRACE(compression);
        // zstd is an optional part of an LLVM build. Without it this round is skipped and the zlib
        // round still counts.
        if (std::string(compression) == "zstd" && !llvm::compression::zstd::isAvailable()) {
            continue;
        }
        const std::filesystem::path image =
            fixtures_t::get().path(std::string("libcompressed-x86-copy-") + compression + ".so");
        run_command(std::string("llvm-objcopy-22 --compress-debug-sections=") + compression + " " + plain.string() +
                    " " + image.string());
        EXPECT_EQ(read(image), expected);
    }
}

// Inflates the same bytes with the reader's decompressor and with inflate_section, and expects the
// same error text, size and contents. Failing in the same way counts as agreement, so callers that
// need success must check it themselves.
void expect_same_inflation(llvm::StringRef name, llvm::StringRef contents, bool little_endian, bool wide,
                           const std::string& what) {
    const inflated_section_t expected = inflate_with_reader(name, contents, little_endian, wide);
    {
        // Memory freed just before is likely where the inflation's buffer
        // lands: bytes it leaves unwritten show as these, not as zeros.
        auto* dirt = static_cast<char*>(std::malloc(expected.bytes.size() + 1));
        // The extra byte keeps the allocation non-empty when the reader gave no bytes. Otherwise
        // the block has the size of the expected result, which makes it likely to be handed out
        // again for it.
        std::memset(dirt, 0x5a, expected.bytes.size() + 1);
        std::free(dirt);
    }
    const inflated_section_t inflated = inflate_section(name, contents, little_endian, wide);
    EXPECT_EQ(inflated.error, expected.error) << what;
    EXPECT_EQ(inflated.bytes.size(), expected.bytes.size()) << what;
    // Compared inside EXPECT_TRUE so that a mismatch reports the case and does not print both
    // buffers.
    EXPECT_TRUE(inflated.bytes.str() == expected.bytes.str()) << what << ": the bytes differ";
}

/// A compression header for an image of the given order and word size.
std::string compression_header(std::uint32_t type, std::uint64_t size, bool little_endian, bool wide) {
    const llvm::endianness order = little_endian ? llvm::endianness::little : llvm::endianness::big;
    // The 64-bit header is 24 bytes: type at 0, a reserved word at 4, size at 8 and alignment at
    // 16. The 32-bit one is 12 bytes, with size at 4 and alignment at 8 and nothing reserved.
    // Filling with zeros sets the reserved word, which is not written below.
    std::string header(wide ? sizeof(llvm::ELF::Elf64_Chdr) : sizeof(llvm::ELF::Elf32_Chdr), '\0');
    auto* bytes = reinterpret_cast<std::uint8_t*>(header.data());
    llvm::support::endian::write32(bytes, type, order);
    if (wide) {
        llvm::support::endian::write64(bytes + 8, size, order);
        llvm::support::endian::write64(bytes + 16, 1, order);
    } else {
        // Sizes above 0xffffffff lose their upper bits here, so callers must not ask for them in a
        // 32-bit header.
        llvm::support::endian::write32(bytes + 4, static_cast<std::uint32_t>(size), order);
        llvm::support::endian::write32(bytes + 8, 1, order);
    }
    return header;
}

// Every compressed debug section of real images inflates to the bytes the
// reader's decompressor gives, zlib and zstd alike.
TEST(SectionInflation, RealImagesGiveTheReadersBytes) {
    const std::filesystem::path plain =
        fixtures_t::get().shared_object("compressed-x86", "x86_64-linux-gnu", "-fdebug-macro");
    for (const char* compression : {"zlib", "zstd"}) {
        SCOPED_TRACE(compression);
        if (std::string(compression) == "zstd" && !llvm::compression::zstd::isAvailable()) {
            continue;
        }
        const std::filesystem::path image =
            fixtures_t::get().path(std::string("libcompressed-x86-inflated-") + compression + ".so");
        run_command(std::string("llvm-objcopy-22 --compress-debug-sections=") + compression + " " + plain.string() +
                    " " + image.string());
        mapped_image_file_t file = open_image_file(image);
        std::size_t compressed = 0;
        for (const llvm::object::SectionRef& section : file.image.object->sections()) {
            if (!section.isCompressed()) {
                continue;
            }
            llvm::Expected<llvm::StringRef> name = section.getName();
            // These are the raw section bytes with the compression header in front, the form in
            // which inflate_section expects its input.
            llvm::Expected<llvm::StringRef> contents = section.getContents();
            ASSERT_TRUE(name && contents);
            ++compressed;
            // Success is checked before the comparison, because both decompressors refusing a
            // section in the same words would count as equal. The image is x86-64, hence
            // little-endian and 64-bit.
            const inflated_section_t inflated = inflate_section(*name, *contents, true, true);
            EXPECT_FALSE(inflated.error) << name->str() << ": " << inflated.error.value_or("");
            EXPECT_FALSE(inflated.bytes.empty()) << name->str();
            expect_same_inflation(*name, *contents, true, true, name->str());
        }
        // Lines, units, abbreviations and strings at least.
        EXPECT_GE(compressed, 4u);
    }
}

// Streams that are not whole, exact zlib streams inflate (or fail) as the
// reader's decompressor has them, in both byte orders and word sizes.
TEST(SectionInflation, DamagedAndUnusualStreamsAreTheReaders) {
    if (!llvm::compression::zlib::isAvailable()) {
        GTEST_SKIP() << "this LLVM has no zlib";
    }
    std::string text;
    // The numbers jump about below 10007 (0, 7919, 5831, ...), so neighbouring lines differ and
    // the stream is more than one long repeat. The largest product, 19999 * 7919, still fits an
    // int.
    for (int i = 0; i < 20000; ++i) {
        text += "line " + std::to_string(i * 7919 % 10007) + "\n";
    }
    llvm::SmallVector<std::uint8_t, 0> stream;
    llvm::compression::zlib::compress(llvm::arrayRefFromStringRef(text), stream);
    const std::string zlib(stream.begin(), stream.end());
    // Short enough that a checking allocator fills the whole of a buffer
    // sized from its header.
    const std::string short_text = text.substr(0, 600);
    llvm::SmallVector<std::uint8_t, 0> short_stream;
    llvm::compression::zlib::compress(llvm::arrayRefFromStringRef(short_text), short_stream);
    const std::string short_zlib(short_stream.begin(), short_stream.end());
    struct case_t {
        const char* what;
        std::uint32_t type;
        std::uint64_t size;
        std::string payload;
        // True where the result must also equal the original text. False does not say that the
        // stream has to fail, only that the reader's outcome decides.
        bool whole;
    };
    // Header size and payload vary separately. In the checksum case the lowest bit of the last
    // byte is flipped: a zlib stream ends with its checksum, so the data itself inflates correctly
    // and only the final check can object.
    const std::vector<case_t> cases = {
        {"an exact stream", llvm::ELF::ELFCOMPRESS_ZLIB, text.size(), zlib, true},
        {"a header giving more bytes than the stream has", llvm::ELF::ELFCOMPRESS_ZLIB, text.size() + 4096, zlib,
         false},
        {"a header giving more bytes than a short stream has", llvm::ELF::ELFCOMPRESS_ZLIB, short_text.size() + 1000,
         short_zlib, false},
        {"a header giving fewer bytes than the stream has", llvm::ELF::ELFCOMPRESS_ZLIB, text.size() - 1, zlib, false},
        {"a header giving no bytes", llvm::ELF::ELFCOMPRESS_ZLIB, 0, zlib, false},
        {"a truncated stream", llvm::ELF::ELFCOMPRESS_ZLIB, text.size(), zlib.substr(0, zlib.size() / 2), false},
        {"a stream with a damaged checksum", llvm::ELF::ELFCOMPRESS_ZLIB, text.size(),
         zlib.substr(0, zlib.size() - 1) + static_cast<char>(zlib.back() ^ 1), false},
        {"garbage", llvm::ELF::ELFCOMPRESS_ZLIB, text.size(), std::string(512, '\xa5'), false},
        {"trailing bytes after the stream", llvm::ELF::ELFCOMPRESS_ZLIB, text.size(), zlib + "tail", false},
        {"an unknown compression", 77, text.size(), zlib, false},
    };
    for (const case_t& c : cases) {
        for (const bool little_endian : {true, false}) {
            for (const bool wide : {true, false}) {
                const std::string what = std::string(c.what) + (little_endian ? ", little" : ", big") +
                                         (wide ? " endian, 64-bit" : " endian, 32-bit");
                const std::string contents = compression_header(c.type, c.size, little_endian, wide) + c.payload;
                expect_same_inflation(".debug_info", contents, little_endian, wide, what);
                // Agreement with the reader does not show that the bytes are right, so the exact
                // stream is also compared with the text it was made from.
                if (c.whole) {
                    const inflated_section_t inflated =
                        inflate_section(".debug_info", contents, little_endian, wide);
                    EXPECT_FALSE(inflated.error) << what;
                    EXPECT_TRUE(inflated.bytes.str() == text) << what;
                }
            }
        }
    }
    // A section shorter than its compression header.
    expect_same_inflation(".debug_info", "\x01\x00\x00", true, true, "a cut header");
}

// A header giving more bytes than any stream of the section's length
// inflates to is refused before anything is reserved for them (the reader
// reserves the whole size first: a few damaged bytes would take gigabytes).
TEST(SectionInflation, SizesNoStreamReachesAreRefused) {
    const std::string stream(300, '\x5a');
    struct case_t {
        const char* what;
        std::uint32_t type;
        std::uint64_t size;
        bool refused;
    };
    // The bound is the compressed length times 1032 for zlib and times 32768 for zstd. For 300
    // bytes that is 309600 and 9830400. The sizes past the bound add one more factor, which is
    // what a 301-byte stream could reach: 310632 and 9863168.
    const std::vector<case_t> cases = {
        {"zlib, one byte past its bound", llvm::ELF::ELFCOMPRESS_ZLIB, stream.size() * 1032 + 1032, true},
        {"zlib, a terabyte", llvm::ELF::ELFCOMPRESS_ZLIB, std::uint64_t{1} << 40, true},
        {"zlib, its bound", llvm::ELF::ELFCOMPRESS_ZLIB, stream.size() * 1032, false},
        {"zstd, one byte past its bound", llvm::ELF::ELFCOMPRESS_ZSTD, stream.size() * 32768 + 32768, true},
        {"zstd, a terabyte", llvm::ELF::ELFCOMPRESS_ZSTD, std::uint64_t{1} << 40, true},
    };
    for (const case_t& c : cases) {
        for (const bool little_endian : {true, false}) {
            for (const bool wide : {true, false}) {
                // A 32-bit header cannot hold such a size. A terabyte, 1 << 40, would be cut to 0
                // and test something else.
                if (!wide && c.size > 0xffffffffU) {
                    continue;
                }
                const std::string what = std::string(c.what) + (little_endian ? ", little" : ", big") +
                                         (wide ? " endian, 64-bit" : " endian, 32-bit");
                const std::string contents = compression_header(c.type, c.size, little_endian, wide) + stream;
                const inflated_section_t inflated = inflate_section(".debug_info", contents, little_endian, wide);
                // All cases must fail, refused or not, since the payload is no valid stream. The
                // assertion stops the test before the error is dereferenced below.
                ASSERT_TRUE(inflated.error) << what;
                EXPECT_TRUE(inflated.bytes.empty()) << what;
                // Within the bound the stream is read, and fails as the
                // reader's: this one is no stream at all.
                EXPECT_EQ(inflated.error->find("more than its") != std::string::npos, c.refused)
                    << what << ": " << *inflated.error;
                // Both kinds of failure name the section in the same words, so a message can be
                // traced to its section whether or not the stream was read.
                EXPECT_NE(inflated.error->find("failed to decompress '.debug_info'"), std::string::npos)
                    << *inflated.error;
            }
        }
    }
    // A header with no stream after it holds nothing.
    const inflated_section_t empty = inflate_section(
        ".debug_info", compression_header(llvm::ELF::ELFCOMPRESS_ZLIB, 4096, true, true), true, true);
    // Zero compressed bytes make the bound zero, so the 4096 bytes promised by the header are
    // already too many.
    ASSERT_TRUE(empty.error);
    EXPECT_NE(empty.error->find("more than its 0 compressed bytes"), std::string::npos) << *empty.error;
}

}  // namespace
}  // namespace corlith::elfdwarf::detail
