// The jitted-code image metadata writer, read back with the image metadata
// reader.

#include "analysis/images/jitdump_metadata_writer/jitdump_metadata_writer.h"

#include <gtest/gtest.h>

#include <tinyxml2.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <deque>
#include <random>
#include <thread>

#include "analysis/images/image_metadata_locations.h"
#include "analysis/images/image_metadata_reader.h"
#include "analysis/images/image_metadata_staging.h"
#include "analysis/images/inline_source_stores.h"
#include "core/logging/recording_log_sink.h"
#include "modules/analysis/src/images/image_metadata_test_support.h"
#include "modules/analysis/src/utils/child_process_test_support.h"

namespace corlith::analysis::images {
namespace {

namespace fs = std::filesystem;

// ELF e_machine numbers, the same kind of value that a jitdump entry carries in elf_mach.
constexpr std::uint32_t machine_x86_64 = 62;
constexpr std::uint32_t machine_arm = 40;
constexpr std::uint32_t machine_aarch64 = 183;

/// What one opcode of a region was read back as.
struct opcode_view_t {
    // Both locations are pairs of source file uid and line; {0, 0} stands for no location.
    source_line_t source;
    source_line_t inline_location;
    // Uid of the inlined subroutine that covers the opcode, 0 when none does.
    std::uint64_t inlined = 0;
    friend bool operator==(const opcode_view_t&, const opcode_view_t&) = default;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// opcode_view_t; a failed EXPECT_EQ then prints uids and lines instead of raw bytes.
void PrintTo(const opcode_view_t& v, std::ostream* out) {
    *out << "{ " << v.source << ", " << v.inline_location << ", " << v.inlined << " }";
}

// `pos` is a byte offset from the start of the region, not an address: the third instruction of
// A64 code is at 8. Line spans and inline spans are looked up separately and joined into one view.
opcode_view_t opcode_at(const function_region_t& region, std::uint64_t pos) {
    opcode_view_t view;
    bool found = false;
    for (const auto& s : region.source_line_spans) {
        // Spans are half-open: one with pos 4 and size 4 covers bytes 4 to 7, and 8 belongs to the
        // next.
        if (s.pos <= pos && pos < s.pos + s.size) {
            view.source = s.source;
            view.inline_location = s.inline_location;
            found = true;
        }
    }
    // ASSERT_TRUE needs a void function, so a missing span is recorded as a non-fatal failure and
    // the default view goes back to the caller.
    EXPECT_TRUE(found) << "no opcode at " << pos;
    if (const auto* span = function_record_map_t::find_inline_span(region, pos)) {
        view.inlined = span->inlined_subroutine_uid;
    }
    return view;
}

/// The source file uid of `name` in the read-back map.
std::uint64_t uid_of_file(const function_record_map_t& map, const std::string& name) {
    for (const auto& [uid, record] : map.source_files()) {
        // Uid 0 is the jitdump file itself, so it is passed over and cannot be taken for a source
        // file of the code.
        if (uid != 0 && record.path == name) {
            return uid;
        }
    }
    // The test goes on after this failure with 0, the uid that also means no source.
    ADD_FAILURE() << "no source file " << name;
    return 0;
}

// Gives each test its own scratch directory with a small origin file and a target directory for
// the metadata. Tests build symbols with symbol(), adjust their line tables, and pass them through
// write_and_read(), so that checks are made on what the reader gives back and not on the written
// XML, apart from a few looks at single files.
class JitdumpMetadataWriter : public ::testing::Test {
protected:
    // The origin has to exist before a write, but its content is not parsed here: the symbols come
    // from the tests. The target directory and its parent `db` are left for the writer to create.
    JitdumpMetadataWriter() {
        origin_ = scratch_.path() / "capture" / "jit-1.dump";
        fs::create_directories(origin_.parent_path());
        test::write_text(origin_, "jitdump");
        dir_ = scratch_.path() / "capture" / "db" / "jitted-code";
    }

    // Writes to the same dir_ on every call, so a second call in one test replaces the result of
    // the first. The map may be null when reading fails.
    std::unique_ptr<function_record_map_t> write_and_read(const std::vector<resolved_jit_symbol_t>& symbols,
                                                          const inlined_subroutines_t& inlines = {}) {
        write_jitdump_image_metadata(dir_, origin_, symbols, inlines, header());
        std::atomic<bool> cancel{false};
        warning_tracker_t warnings;
        return read_image_metadata(image_instance_uid_t::jitdump, {dir_, "<jitted-code>", ""}, cancel, warnings);
    }

    // Values other than the defaults, so that NoSymbols can tell a header that was read back from
    // one that was left untouched.
    static image_metadata_header_t header() {
        image_metadata_header_t h;
        h.image_hash = 0xfeedbeef;
        h.absolute_addresses = true;
        return h;
    }

    // Makes a symbol without line tables. The address differs from the file offset by 8, so
    // swapping the two would show: uid 2 gets offset 0x200 and address 0x208.
    resolved_jit_symbol_t symbol(std::uint64_t uid, std::uint32_t machine, std::size_t size) {
        // The symbol refers to these bytes instead of owning them. They stay in the fixture until
        // the test body is over, and a deque keeps references to earlier elements valid while it
        // grows.
        auto& code = code_.emplace_back(size);
        for (std::size_t i = 0; i < size; ++i) {
            // The bytes depend on the uid, so code stored under the wrong symbol is noticed: uid 2
            // starts with 0x20, 0x21, uid 3 with 0x30. The cast keeps the low eight bits.
            code[i] = static_cast<std::uint8_t>(uid * 16 + i);
        }
        resolved_jit_symbol_t s;
        s.uid = uid;
        s.file_offset = uid * 0x100;
        s.address = uid * 0x100 + 8;
        s.machine = machine;
        s.name = "fn" + std::to_string(uid);
        s.code = code;
        return s;
    }

    test::scratch_t scratch_;
    fs::path origin_;
    fs::path dir_;
    std::deque<std::vector<std::uint8_t>> code_;
};

TEST_F(JitdumpMetadataWriter, NoSymbols) {
    // An inlined subroutine is stored even though no symbol refers to it.
    inlined_subroutines_t inlines{{2, {"_Z3foov", "foo()"}}};
    const auto map = write_and_read({}, inlines);
    ASSERT_NE(map, nullptr);
    EXPECT_TRUE(map->symbols().empty());
    EXPECT_EQ(map->header(), header());
    // The opcode file exists and is four bytes long even when there is no code to put into it.
    EXPECT_EQ(test::read_bytes(dir_ / "opcodes.bin").size(), 4U);
    // The root of sources.xml names the origin and has no children.
    tinyxml2::XMLDocument sources;
    ASSERT_EQ(sources.LoadFile((dir_ / "sources.xml").c_str()), tinyxml2::XML_SUCCESS);
    ASSERT_NE(sources.RootElement(), nullptr);
    EXPECT_EQ(sources.RootElement()->FirstChildElement(), nullptr);
    // The one source file comes from the root element: it has uid 0 and the canonical path of the
    // origin. Files named by line tables therefore start at uid 1.
    ASSERT_EQ(map->source_files().size(), 1U);
    EXPECT_EQ(map->source_files().at(0).path, fs::canonical(origin_).string());
    ASSERT_EQ(map->inlined_subroutines().size(), 1U);
    EXPECT_EQ(map->inlined_subroutines().at(2).name, "_Z3foov");
    EXPECT_EQ(map->inlined_subroutines().at(2).unmangled_name, "foo()");
}

TEST_F(JitdumpMetadataWriter, SymbolRecordsAndFamilies) {
    struct case_t {
        std::uint32_t machine;
        std::size_t size;
        instruction_family_t family;
        std::uint64_t opcodes;
    };
    // A32 and A64 instructions are four bytes long, so 8 bytes give 2 opcodes and 12 give 3. The
    // x86-64 code is kept as one region of unknown family with no opcodes, which also lets its
    // size be 13. The last case is a function without code.
    const std::vector<case_t> cases{
        {machine_x86_64, 13, instruction_family_t::unknown, 0},
        {machine_arm, 8, instruction_family_t::a32, 2},
        {machine_aarch64, 12, instruction_family_t::a64, 3},
        {machine_aarch64, 0, instruction_family_t::a64, 0},
    };
    std::vector<resolved_jit_symbol_t> symbols;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        symbols.push_back(symbol(i + 1, cases[i].machine, cases[i].size));
    }
    const auto map = write_and_read(symbols);
    ASSERT_NE(map, nullptr);
    ASSERT_EQ(map->symbols().size(), cases.size());
    const auto opcodes = test::read_bytes(dir_ / "opcodes.bin");
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(i);
        const function_record_t& record = map->symbols()[i];
        EXPECT_EQ(record.uid, symbol_uid_t{i + 1});
        EXPECT_EQ(record.name, symbols[i].name);
        EXPECT_EQ(record.file_offset, symbols[i].file_offset);
        EXPECT_EQ(record.address, symbols[i].address);
        EXPECT_EQ(record.size, cases[i].size);
        EXPECT_EQ(record.stack_frame_size, 0U);
        EXPECT_TRUE(record.aliases.empty());
        EXPECT_EQ(record.source_line_mapping, (source_line_t{0, 0}));
        // The offset in the record leads to the code bytes in opcodes.bin. With four iterators
        // std::equal compares the lengths too, so a short span fails instead of being read past
        // its end.
        const auto code = opcode_span_at(opcodes, record.opcodes_offset, record.size);
        EXPECT_TRUE(std::equal(code.begin(), code.end(), symbols[i].code.begin(), symbols[i].code.end()));
        // A function without code is not required to have a region, so first_region must not be
        // used as an index for it.
        if (cases[i].size == 0) {
            continue;
        }
        ASSERT_EQ(record.region_count, 1U);
        const function_region_t& region = map->regions()[record.first_region];
        EXPECT_EQ(region.family, cases[i].family);
        EXPECT_EQ(region.size, cases[i].size);
        EXPECT_EQ(region.opcode_count, cases[i].opcodes);
    }
}

TEST_F(JitdumpMetadataWriter, UnsortedUidsFailAndLeaveNoDirectory) {
    // The uids 1 and 3 do ascend, but the gap is enough to be refused: uids have to count up from
    // 1 without holes.
    const std::vector<resolved_jit_symbol_t> symbols{symbol(1, machine_aarch64, 4), symbol(3, machine_aarch64, 4)};
    try {
        write_jitdump_image_metadata(dir_, origin_, symbols, {}, header());
        FAIL() << "no assertion failure";
    } catch (const assertion_failure_t& e) {
        // An exception of another type is not caught here and fails the test through GoogleTest.
        EXPECT_NE(std::string(e.what()).find("The vector of resolved jit symbols is not sorted"), std::string::npos)
            << e.what();
    }
    EXPECT_FALSE(fs::exists(dir_));
    // Looks for leftovers under other names next to dir_. The iterator throws if `db` does not
    // exist, so the test also relies on the failed write having created that parent.
    for (const auto& entry : fs::directory_iterator(dir_.parent_path())) {
        ADD_FAILURE() << "left behind: " << entry.path();
    }
}

TEST_F(JitdumpMetadataWriter, AnEarlierDirectoryIsReplacedWhole) {
    write_and_read({symbol(1, machine_aarch64, 8), symbol(2, machine_aarch64, 8)});
    // A file the writer knows nothing about: it would survive if the second write put its files
    // into the existing directory instead of replacing the directory.
    test::write_text(dir_ / "stale.txt", "x");
    const auto map = write_and_read({symbol(1, machine_x86_64, 4)});
    ASSERT_EQ(map->symbols().size(), 1U);
    EXPECT_FALSE(fs::exists(dir_ / "stale.txt"));
}

TEST_F(JitdumpMetadataWriter, WithoutLineTable) {
    const auto map = write_and_read({symbol(1, machine_aarch64, 8)});
    const function_record_t& record = map->symbols().at(0);
    EXPECT_EQ(record.source_line_mapping, (source_line_t{0, 0}));
    const function_region_t& region = map->regions()[record.first_region];
    // Offsets of the two instructions. Each still needs a line span with empty locations, because
    // opcode_at fails when no span covers the offset.
    for (std::uint64_t pos : {0, 4}) {
        EXPECT_EQ(opcode_at(region, pos), (opcode_view_t{{0, 0}, {0, 0}, 0}));
    }
}

TEST_F(JitdumpMetadataWriter, OpcodesOfTheLineTable) {
    // The uid of an inlined subroutine is the discrim plus one. The large key belongs to discrim
    // 4294967295 and checks that the sum is made in 64 bits; in 32 bits it would wrap to 0, which
    // means not inlined.
    const inlined_subroutines_t inlines{{2, {"inl", "inl"}}, {4294967296ULL, {"last", "last"}}};
    std::vector<resolved_jit_symbol_t> symbols;

    // 1: no outer table. The first two opcodes lie before the first entry
    // but take its discrim (1, so inlined subroutine 2).
    auto s1 = symbol(1, machine_aarch64, 16);
    // Entry addresses count from the code address: 0x1008 - 0x1000 = 8 is the third opcode and
    // 0x100c the fourth.
    s1.line_table = jit_line_table_t{0x1000, {{0x1008, 10, 1, "a.c"}, {0x100c, 11, 0, "b.c"}}};
    symbols.push_back(s1);

    // 2: an outer table: a found outer entry becomes the source and the
    // inlined line the inline location; without one both are the inlined
    // line. A discrim whose subroutine is unknown gives no inline data.
    auto s2 = symbol(2, machine_arm, 20);
    // Offsets 0, 8, 12 and 16. Offset 4 has no entry of its own and continues the one at 0.
    // Discrim 5 would need subroutine 6, which is not in `inlines`.
    s2.line_table = jit_line_table_t{0x2000, {{0x2000, 7, 1, "a.c"},
                                              {0x2008, 8, 5, "a.c"},
                                              {0x200c, 9, 4294967295U, "c.c"},
                                              {0x2010, 3, 0, "m.c"}}};
    s2.outer_line_table = jit_line_table_t{0x2000, {{0x2004, 40, 0, "m.c"}}};
    symbols.push_back(s2);

    const auto map = write_and_read(symbols, inlines);
    ASSERT_EQ(map->symbols().size(), 2U);
    const std::uint64_t a = uid_of_file(*map, "a.c");
    const std::uint64_t b = uid_of_file(*map, "b.c");
    const std::uint64_t c = uid_of_file(*map, "c.c");
    const std::uint64_t m = uid_of_file(*map, "m.c");
    // Uids follow first registration: a.c and b.c by symbol 1's
    // declaration pass, then c.c and m.c by symbol 2's.
    EXPECT_EQ((std::vector<std::uint64_t>{a, b, c, m}), (std::vector<std::uint64_t>{1, 2, 3, 4}));

    const auto& r1 = map->regions()[map->symbols()[0].first_region];
    // The source stays empty before the first entry although the inlined subroutine is already
    // set.
    EXPECT_EQ(opcode_at(r1, 0), (opcode_view_t{{0, 0}, {0, 0}, 2}));
    EXPECT_EQ(opcode_at(r1, 4), (opcode_view_t{{0, 0}, {0, 0}, 2}));
    EXPECT_EQ(opcode_at(r1, 8), (opcode_view_t{{a, 10}, {0, 0}, 2}));
    EXPECT_EQ(opcode_at(r1, 12), (opcode_view_t{{b, 11}, {0, 0}, 0}));

    const auto& r2 = map->regions()[map->symbols()[1].first_region];
    EXPECT_EQ(opcode_at(r2, 0), (opcode_view_t{{a, 7}, {a, 7}, 2}));
    EXPECT_EQ(opcode_at(r2, 4), (opcode_view_t{{m, 40}, {a, 7}, 2}));
    // Discrim 5 has no known subroutine: the outer line is still the source, but the inlined line
    // b is dropped together with the uid.
    EXPECT_EQ(opcode_at(r2, 8), (opcode_view_t{{m, 40}, {0, 0}, 0}));
    EXPECT_EQ(opcode_at(r2, 12), (opcode_view_t{{m, 40}, {c, 9}, 4294967296ULL}));
    EXPECT_EQ(opcode_at(r2, 16), (opcode_view_t{{m, 3}, {0, 0}, 0}));
}

TEST_F(JitdumpMetadataWriter, DeclarationLines) {
    struct case_t {
        std::string what;
        std::vector<jit_line_entry_t> entries;
        bool outer;
        std::string file;
        std::uint32_t line;
    };
    const std::vector<case_t> cases{
        {"the smallest line of the first entry's file",
         {{0, 30, 0, "m.c"}, {4, 12, 0, "o.c"}, {8, 20, 0, "m.c"}, {12, 25, 0, "m.c"}}, false, "m.c", 20},
        {"inlined entries are skipped when there is an outer table",
         {{0, 30, 2, "i.c"}, {4, 30, 0, "m.c"}, {8, 5, 3, "m.c"}, {12, 21, 0, "m.c"}}, true, "m.c", 21},
        {"inlined entries count without an outer table",
         {{0, 30, 2, "i.c"}, {4, 30, 0, "m.c"}, {8, 5, 3, "i.c"}}, false, "i.c", 5},
        {"only inlined entries with an outer table", {{0, 30, 2, "i.c"}}, true, "", 0},
    };
    std::vector<resolved_jit_symbol_t> symbols;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        auto s = symbol(i + 1, machine_aarch64, 16);
        s.line_table = jit_line_table_t{0, cases[i].entries};
        // The presence of an outer table switches the rule, not its content: an empty one is
        // enough to leave inlined entries out.
        if (cases[i].outer) {
            s.outer_line_table = jit_line_table_t{0, {}};
        }
        symbols.push_back(s);
    }
    const auto map = write_and_read(symbols);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].what);
        // An empty file name stands for no declaration. It must not go to uid_of_file, which would
        // record a failure for a name that is not there.
        const source_line_t expected{cases[i].file.empty() ? 0 : uid_of_file(*map, cases[i].file), cases[i].line};
        EXPECT_EQ(map->symbols()[i].source_line_mapping, expected);
    }
}

TEST_F(JitdumpMetadataWriter, FilesAreSharedByExactName) {
    auto s1 = symbol(1, machine_aarch64, 4);
    s1.line_table = jit_line_table_t{0, {{0, 1, 0, "Hot.java"}}};
    auto s2 = symbol(2, machine_aarch64, 4);
    s2.line_table = jit_line_table_t{0, {{0, 2, 0, "Hot.java"}}};
    auto s3 = symbol(3, machine_aarch64, 4);
    // A prefix of the earlier name here and a different case in the next symbol: both have to get
    // uids of their own.
    s3.line_table = jit_line_table_t{0, {{0, 3, 0, "Hot.jav"}}};
    auto s4 = symbol(4, machine_aarch64, 4);
    s4.line_table = jit_line_table_t{0, {{0, 4, 0, "hot.java"}}};
    const auto map = write_and_read({s1, s2, s3, s4});
    EXPECT_EQ(map->source_files().size(), 4U);  // the origin and three names
    const std::uint64_t hot = uid_of_file(*map, "Hot.java");
    EXPECT_EQ(map->symbols()[0].source_line_mapping, (source_line_t{hot, 1}));
    EXPECT_EQ(map->symbols()[1].source_line_mapping, (source_line_t{hot, 2}));
    EXPECT_NE(uid_of_file(*map, "Hot.jav"), hot);
    EXPECT_NE(uid_of_file(*map, "hot.java"), hot);
}

TEST_F(JitdumpMetadataWriter, EmptyAndNulCutFileNamesStillGiveAReadableDirectory) {
    // Runtimes write file names as C strings; an empty one, or one whose
    // first byte is NUL, has no source, and one with a NUL inside is the
    // text before it.
    auto s1 = symbol(1, machine_aarch64, 8);
    // The explicit length keeps the NUL in the string; without it the constructor would stop at
    // the first byte and give a plain empty name.
    s1.line_table = jit_line_table_t{0, {{0, 5, 0, ""}, {4, 6, 0, std::string("\0x", 2)}}};
    auto s2 = symbol(2, machine_aarch64, 4);
    // 11 is six bytes of "Cut.js", the NUL and four bytes of "tail".
    s2.line_table = jit_line_table_t{0, {{0, 7, 0, std::string("Cut.js\0tail", 11)}}};
    auto s3 = symbol(3, machine_aarch64, 4);
    s3.line_table = jit_line_table_t{0, {{0, 8, 0, "Cut.js"}}};
    const auto map = write_and_read({s1, s2, s3});
    EXPECT_EQ(map->source_files().size(), 2U);  // the origin and "Cut.js"
    // The line survives without a source: both entries have an empty name, and 5 is the smaller of
    // 5 and 6.
    EXPECT_EQ(map->symbols()[0].source_line_mapping, (source_line_t{0, 5}));
    const std::uint64_t cut = uid_of_file(*map, "Cut.js");
    EXPECT_EQ(map->symbols()[1].source_line_mapping, (source_line_t{cut, 7}));
    EXPECT_EQ(map->symbols()[2].source_line_mapping, (source_line_t{cut, 8}));
}

TEST_F(JitdumpMetadataWriter, CodeOfAWrongSizeKeepsTheFunctionWithoutInstructions) {
    // The sink is declared before the scope that installs it, so it is destroyed after it, and
    // both are in place before the write that logs.
    logging::recording_log_sink_t sink;
    logging::scoped_log_sink_t scoped(&sink);
    // Six bytes are not a whole number of four-byte A64 instructions.
    auto bad = symbol(1, machine_aarch64, 6);
    bad.name = "odd_size";
    bad.line_table = jit_line_table_t{0, {{0, 9, 0, "x.c"}}};
    const auto map = write_and_read({bad, symbol(2, machine_aarch64, 8)});
    ASSERT_EQ(map->symbols().size(), 2U);
    const function_record_t& record = map->symbols()[0];
    EXPECT_EQ(record.size, 6U);
    // The declaration comes from the line table and does not depend on the code being split into
    // instructions.
    EXPECT_EQ(record.source_line_mapping, (source_line_t{uid_of_file(*map, "x.c"), 9}));
    const function_region_t& region = map->regions()[record.first_region];
    // The family falls back to unknown for this region, which still spans all six bytes; the next
    // symbol keeps its 8 / 4 = 2 opcodes.
    EXPECT_EQ(region.family, instruction_family_t::unknown);
    EXPECT_EQ(region.size, 6U);
    EXPECT_EQ(region.opcode_count, 0U);
    EXPECT_EQ(map->regions()[map->symbols()[1].first_region].opcode_count, 2U);
    const auto logged = sink.entries();
    // One warning for the odd symbol and none for the well-formed one; its text has to name the
    // function.
    ASSERT_EQ(logged.size(), 1U);
    EXPECT_EQ(logged[0].level, logging::log_level_t::warn);
    EXPECT_NE(logged[0].text.find("odd_size"), std::string::npos) << logged[0].text;
}

TEST_F(JitdumpMetadataWriter, MissingOriginFailsWithoutADirectory) {
    origin_ = scratch_.path() / "missing.dump";
    // The origin has to exist at the time of the write. A path to no file makes the writer throw,
    // and the target directory must not appear.
    EXPECT_ANY_THROW(write_jitdump_image_metadata(dir_, origin_, {symbol(1, machine_aarch64, 4)}, {}, header()));
    EXPECT_FALSE(fs::exists(dir_));
}

// Large enough for a write to take a while, so that kills can land in the middle of it.
constexpr std::size_t crash_symbol_count = 100000;
// Environment variable that carries the scratch directory from the parent test to its child;
// unset, the child test skips itself.
constexpr const char* crash_root_setting = "CORLITH_JITDUMP_CRASH_ROOT";

/// The symbols the crash test writes: `crash_symbol_count` of them, each with
/// its line table, the same in the test and in its child. Their code is a
/// view of bytes that live as long as the program.
std::vector<resolved_jit_symbol_t> crash_symbols() {
    static const std::vector<std::uint8_t> code{0x1f, 0x20, 0x03, 0xd5, 0xc0, 0x03, 0x5f, 0xd6};
    std::vector<resolved_jit_symbol_t> symbols(crash_symbol_count);
    for (std::size_t i = 0; i < crash_symbol_count; ++i) {
        resolved_jit_symbol_t& s = symbols[i];
        s.uid = i + 1;
        // The functions lie end to end, 8 bytes each, with the address equal to the file offset.
        s.file_offset = s.address = i * code.size();
        s.machine = machine_aarch64;
        s.name = "jitted_" + std::to_string(i);
        s.line_table = jit_line_table_t{0, {{0, static_cast<std::uint32_t>(i % 500 + 1), 0, "f" + std::to_string(i % 7)}}};
        s.code = code;
    }
    return symbols;
}

// Used by both processes: the child writes this header and the parent compares it with the one it
// reads back.
image_metadata_header_t crash_header() {
    image_metadata_header_t header;
    header.image_hash = 0x1234;
    return header;
}

/// Runs only as the child of AKilledWriterLeavesNothingOrEverything: writes
/// the whole image once and exits.
TEST(JitdumpMetadataWriterCrashChild, WritesTheImage) {
    const char* scratch = std::getenv(crash_root_setting);
    if (scratch == nullptr) {
        GTEST_SKIP() << "only run by JitdumpMetadataWriterCrash.AKilledWriterLeavesNothingOrEverything";
    }
    const fs::path root(scratch);
    // These paths must match the ones the parent test builds from its scratch directory. The
    // parent has already created jit-1.dump there.
    write_jitdump_image_metadata(root / "image-metadata" / "jitted-code", root / "jit-1.dump", crash_symbols(), {},
                                 crash_header());
}

// Kills writers at random moments with SIGKILL, which a process cannot handle, so no cleanup code
// runs in them. After each kill the target directory must be either absent or complete; a last
// undisturbed write must then succeed among whatever was left.
TEST(JitdumpMetadataWriterCrash, AKilledWriterLeavesNothingOrEverything) {
    test::scratch_t scratch;
    const fs::path origin = scratch.path() / "jit-1.dump";
    test::write_text(origin, "jitdump");
    const fs::path root = scratch.path() / "image-metadata";
    const fs::path dir = root / "jitted-code";
    constexpr std::size_t count = crash_symbol_count;
    const image_metadata_header_t header = crash_header();

    // A child that writes the whole image and exits.
    const auto start_writer = [&] {
        return ::corlith::analysis::testing::spawn_test_case(
            "JitdumpMetadataWriterCrashChild.WritesTheImage",
            {std::string(crash_root_setting) + "=" + scratch.path().string()});
    };
    // Reaps the child and returns the raw wait status: 0 means a normal exit with code 0, while a
    // killed child gives a value other than 0.
    const auto wait_for = [](pid_t pid) {
        int status = 0;
        EXPECT_GT(pid, 0);
        EXPECT_EQ(::waitpid(pid, &status, 0), pid);
        return status;
    };
    // Returns true for a complete image and false for none; anything in between fails an
    // expectation. Must run after the child has been reaped, or it would look at a write in
    // progress.
    const auto check_state = [&] {
        const auto locations = list_image_metadata_locations(root);
        if (!fs::exists(dir)) {
            // Leftovers of a killed writer may lie under the root, but the listing must not offer
            // them as metadata.
            EXPECT_TRUE(locations.empty());
            return false;
        }
        EXPECT_EQ(locations.size(), 1U);
        if (!locations.empty()) {
            EXPECT_EQ(locations[0].metadata_dir, dir);
        }
        std::atomic<bool> cancel{false};
        warning_tracker_t warnings;
        const auto map = read_image_metadata(image_instance_uid_t::jitdump, {dir, "<jitted-code>", ""}, cancel, warnings);
        EXPECT_NE(map, nullptr);
        if (map != nullptr) {
            EXPECT_EQ(map->symbols().size(), count);
            // Seven names from the line tables and the origin.
            EXPECT_EQ(map->source_files().size(), 8U);
            EXPECT_EQ(map->header(), header);
        }
        return true;
    };

    // One uninterrupted write tells how long a write takes here, so that the
    // kills below spread over the whole of it.
    const auto begin = std::chrono::steady_clock::now();
    ASSERT_EQ(wait_for(start_writer()), 0);
    const auto duration = std::chrono::steady_clock::now() - begin;
    EXPECT_TRUE(check_state());
    // Starts the kill runs without a finished image. Once one of them completes a write, its
    // directory stays and later runs replace it; the content is the same, so check_state fits both
    // cases.
    fs::remove_all(dir);

    // The fixed seed repeats the sequence of draws, though the delays still scale with the
    // measured duration.
    std::mt19937_64 random(0x5eed);
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(duration).count();
    // Reaches a fifth past the measured time: a write of 1000000 microseconds gives delays up to
    // 1200000, so some children may finish before the signal.
    std::uniform_int_distribution<std::int64_t> delay(0, micros + micros / 5);
    for (int run = 0; run < 20; ++run) {
        SCOPED_TRACE(run);
        const pid_t pid = start_writer();
        // Signalling a child that has already exited does no harm: its pid is not reused until
        // wait_for reaps it.
        std::this_thread::sleep_for(std::chrono::microseconds(delay(random)));
        ::kill(pid, SIGKILL);
        // The status is ignored because the child may have been killed or have finished, and so is
        // the result of check_state below.
        wait_for(pid);
        check_state();
    }
    // A later write cleans up after the killed ones and leaves just the
    // finished directory.
    ASSERT_EQ(wait_for(start_writer()), 0);
    EXPECT_TRUE(check_state());
    std::vector<std::string> names;
    // Reads the directory itself, since list_image_metadata_locations is expected to stay silent
    // about leftovers.
    for (const auto& entry : fs::directory_iterator(root)) {
        names.push_back(entry.path().filename().string());
    }
    EXPECT_EQ(names, std::vector<std::string>{"jitted-code"});
}

TEST(ResolvedJitSymbol, MadeFromAJitdumpCodeEntry) {
    const std::vector<std::uint8_t> code{1, 2, 3, 4};
    // The entries hold views into this string, so it has to outlive them.
    const std::string file_bytes = "Hot.java";
    jitdump::jitted_code_entry_t entry;
    entry.name = "Hot::run";
    entry.code = code;
    entry.elf_mach = machine_aarch64;
    entry.debug_info = jitdump::jit_code_debug_info_t{0x4000, {{0x4000, 12, 0, std::string_view(file_bytes)}}};
    entry.extra_debug_info = jitdump::jit_code_debug_info_t{0x4000, {{0x4004, 3, 1, std::string_view(file_bytes)}}};
    // Uid, file offset and address have different values, so arguments taken in the wrong order
    // would show.
    const auto symbol = make_resolved_jit_symbol(5, 0x40, 0x80, entry);
    EXPECT_EQ(symbol.uid, 5U);
    EXPECT_EQ(symbol.file_offset, 0x40U);
    EXPECT_EQ(symbol.address, 0x80U);
    EXPECT_EQ(symbol.machine, machine_aarch64);
    EXPECT_EQ(symbol.name, "Hot::run");
    // The same pointer, not just equal bytes: the symbol refers to the code of the entry, whose
    // owner has to stay alive as long as the symbol is used.
    EXPECT_EQ(symbol.code.data(), code.data());
    EXPECT_EQ(symbol.code.size(), 4U);
    ASSERT_TRUE(symbol.line_table.has_value());
    EXPECT_EQ(symbol.line_table->code_address, 0x4000U);
    EXPECT_EQ(symbol.line_table->entries, (std::vector<jit_line_entry_t>{{0x4000, 12, 0, "Hot.java"}}));
    ASSERT_TRUE(symbol.outer_line_table.has_value());
    // The extra debug info becomes the outer table, with address, line and discrim taken over
    // unchanged.
    EXPECT_EQ(symbol.outer_line_table->entries, (std::vector<jit_line_entry_t>{{0x4004, 3, 1, "Hot.java"}}));

    // Missing debug info has to give no table rather than an empty one, because even an empty
    // outer table changes how declarations are chosen.
    entry.debug_info.reset();
    entry.extra_debug_info.reset();
    const auto bare = make_resolved_jit_symbol(1, 0, 0, entry);
    EXPECT_FALSE(bare.line_table.has_value());
    EXPECT_FALSE(bare.outer_line_table.has_value());
}

}  // namespace
}  // namespace corlith::analysis::images
