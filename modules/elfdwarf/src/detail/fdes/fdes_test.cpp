#include "elfdwarf/detail/fdes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>
#include <regex>
#include <sstream>

#include <llvm/Object/ELFObjectFile.h>

#include "analysis/images/reached_image_offsets.h"
#include "elfdwarf/detail/debug_contexts.h"
#include "elfdwarf/detail/elf_dwarf_metadata_extractor.h"
#include "elfdwarf/detail/executable_sections.h"
#include "elfdwarf/image_file.h"
#include "modules/elfdwarf/src/testing/elf_fixtures.h"

namespace corlith::elfdwarf::detail {
namespace {

using testing::fixtures_t;
using testing::run_command;
using testing::write_text;
using type_t = frame_location_t::type_t;

// A frame record pushed as a pair below the stack pointer, then the stack
// pointer copied into the frame pointer; described in both frame sections.
constexpr const char* aarch64_prologue = R"(
.cfi_sections .eh_frame, .debug_frame
.text
.globl f
.type f,@function
f:
.cfi_startproc
stp x29, x30, [sp, #-16]!
.cfi_def_cfa_offset 16
.cfi_offset w30, -8
.cfi_offset w29, -16
mov x29, sp
.cfi_def_cfa w29, 16
ldp x29, x30, [sp], #16
ret
.cfi_endproc
.size f, .-f
)";

constexpr const char* frame_source = R"(
int leaf(int x) { return x * 2; }
int busy(int *p) { volatile int a[40]; for (int i = 0; i < 40; i++) a[i] = p[i]; return leaf(a[3]) + a[p[0] & 31]; }
int recurse(int n) { return n <= 0 ? 0 : recurse(n - 1) + leaf(n); }
)";

std::filesystem::path assemble(const std::string& name, const std::string& target, const char* text) {
    fixtures_t& fixtures = fixtures_t::get();
    const auto out = fixtures.path(name);
    if (!std::filesystem::exists(out)) {
        const auto source = fixtures.path(name + ".s");
        write_text(source, text);
        run_command("clang-22 --target=" + target + " -nostdlib -shared -fuse-ld=lld -o " + out.string() + " " +
                    source.string());
    }
    return out;
}

std::filesystem::path compile(const std::string& name, const std::string& target, const std::string& flags) {
    fixtures_t& fixtures = fixtures_t::get();
    const auto out = fixtures.path(name);
    if (!std::filesystem::exists(out)) {
        const auto source = fixtures.path(name + ".c");
        write_text(source, frame_source);
        run_command("clang-22 --target=" + target + " " + flags + " -nostdlib -shared -fPIC -fuse-ld=lld -o " +
                    out.string() + " " + source.string());
    }
    return out;
}

std::vector<fde_record_t> read_table(const std::filesystem::path& path) {
    mapped_image_file_t file = open_image_file(path);
    analysis::images::warning_tracker_t tracker;
    debug_contexts_t contexts = create_debug_contexts(file.image, nullptr, tracker);
    return read_fde_table(*contexts.image, nullptr, get_basic_architecture(*file.image.object),
                          file.image.display_path());
}

TEST(FdeTable, Aarch64FrameRecordRows) {
    const auto records = read_table(assemble("prologue.so", "aarch64-linux-gnu", aarch64_prologue));
    // The same entry in ".debug_frame" and ".eh_frame" is kept once.
    ASSERT_EQ(records.size(), 1U);
    const fde_record_t& record = records[0];
    EXPECT_EQ(record.size, 16U);
    EXPECT_EQ(record.stack_frame_size, 16U);
    ASSERT_EQ(record.rows.size(), 3U);
    EXPECT_EQ(record.rows[0].offset, 0U);
    EXPECT_EQ(record.rows[0].cfa, (frame_location_t{0, 31, type_t::register_plus_offset}));
    EXPECT_EQ(record.rows[0].frame_pointer, (frame_location_t{0, 0, type_t::same_value}));
    EXPECT_EQ(record.rows[0].return_address, (frame_location_t{0, 0, type_t::same_value}));
    EXPECT_FALSE(record.rows[0].alternate_frame_pointer);
    EXPECT_EQ(record.rows[2].offset, 8U);
    EXPECT_EQ(record.rows[2].cfa, (frame_location_t{16, 29, type_t::register_plus_offset}));
    EXPECT_EQ(record.rows[2].frame_pointer, (frame_location_t{-16, 0, type_t::saved_in_frame_record}));
    EXPECT_EQ(record.rows[2].return_address, (frame_location_t{-8, 0, type_t::saved_in_frame_record}));
}

struct dumped_fde_t {
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    std::vector<std::pair<std::uint64_t, frame_location_t>> rows;
};

std::uint32_t dwarf_register(const std::string& name) {
    static const std::map<std::string, std::uint32_t> names = {{"RSP", 7}, {"RBP", 6}, {"WSP", 31}, {"SP", 31}};
    if (const auto it = names.find(name); it != names.end()) {
        return it->second;
    }
    if (name.size() > 1 && (name[0] == 'W' || name[0] == 'X')) {
        return static_cast<std::uint32_t>(std::stoul(name.substr(1)));
    }
    ADD_FAILURE() << "unknown register " << name;
    return 0;
}

/// The FDEs of one frame section as llvm-dwarfdump prints them.
std::vector<dumped_fde_t> dump_frames(const std::filesystem::path& path, const std::string& option) {
    const std::string text = run_command("/usr/lib/llvm-22/bin/llvm-dwarfdump " + option + " " + path.string());
    const std::regex fde_line(R"(FDE cie=[0-9a-f]+ pc=([0-9a-f]+)\.\.\.([0-9a-f]+))");
    const std::regex row_line(R"(^  0x([0-9a-f]+): CFA=([A-Z0-9]+)([+-][0-9]+)?)");
    std::vector<dumped_fde_t> fdes;
    std::istringstream lines(text);
    std::string line;
    bool in_fde = false;
    while (std::getline(lines, line)) {
        std::smatch match;
        if (std::regex_search(line, match, fde_line)) {
            fdes.push_back({std::stoull(match[1], nullptr, 16), std::stoull(match[2], nullptr, 16), {}});
            in_fde = true;
        } else if (line.find("CIE") != std::string::npos) {
            in_fde = false;
        } else if (in_fde && std::regex_search(line, match, row_line)) {
            const std::int64_t offset = match[3].matched ? std::stoll(match[3]) : 0;
            fdes.back().rows.emplace_back(
                std::stoull(match[1], nullptr, 16) - fdes.back().start,
                frame_location_t{offset, dwarf_register(match[2]), type_t::register_plus_offset});
        }
    }
    return fdes;
}

void expect_same_as_dwarfdump(const std::filesystem::path& path, const std::string& option) {
    const auto dumped = dump_frames(path, option);
    const auto records = read_table(path);
    ASSERT_FALSE(dumped.empty()) << path;
    ASSERT_EQ(records.size(), dumped.size()) << path;
    for (std::size_t i = 0; i < dumped.size(); ++i) {
        SCOPED_TRACE(path.string() + " FDE " + std::to_string(i));
        EXPECT_EQ(records[i].start_address, dumped[i].start);
        EXPECT_EQ(records[i].size, dumped[i].end - dumped[i].start);
        ASSERT_EQ(records[i].rows.size(), dumped[i].rows.size());
        for (std::size_t r = 0; r < dumped[i].rows.size(); ++r) {
            EXPECT_EQ(records[i].rows[r].offset, dumped[i].rows[r].first);
            EXPECT_EQ(records[i].rows[r].cfa, dumped[i].rows[r].second);
        }
    }
}

TEST(FdeTable, RowsAndCfaRulesMatchDwarfdump) {
    expect_same_as_dwarfdump(compile("frames-x86.so", "x86_64-linux-gnu", "-O0 -g"), "--eh-frame");
    expect_same_as_dwarfdump(compile("frames-a64.so", "aarch64-linux-gnu", "-O0 -g"), "--eh-frame");
    expect_same_as_dwarfdump(compile("frames-x86-O2.so", "x86_64-linux-gnu", "-O2 -g"), "--eh-frame");
    expect_same_as_dwarfdump(compile("frames-debug.so", "x86_64-linux-gnu", "-O0 -g -fno-asynchronous-unwind-tables"),
                             "--debug-frame");
}

TEST(FdeTable, X86ReturnAddressSlotFollowsFramePointerRule) {
    const auto records = read_table(compile("frames-x86.so", "x86_64-linux-gnu", "-O0 -g"));
    ASSERT_FALSE(records.empty());
    const auto& rows = records[0].rows;
    ASSERT_GE(rows.size(), 3U);
    // At entry the return address sits at CFA - 8 with no frame pointer rule.
    EXPECT_EQ(rows[0].return_address, (frame_location_t{-8, 0, type_t::saved_in_frame_record}));
    EXPECT_EQ(rows[0].frame_pointer, (frame_location_t{0, 0, type_t::same_value}));
    // After "push rbp" both are in the frame record.
    EXPECT_EQ(rows[1].frame_pointer, (frame_location_t{-16, 0, type_t::saved_in_frame_record}));
    EXPECT_EQ(rows[1].return_address, (frame_location_t{-8, 0, type_t::saved_in_frame_record}));
}

fde_record_t record(std::uint64_t start, std::uint64_t size, std::uint32_t frame = 0) {
    fde_record_t r;
    r.start_address = start;
    r.size = size;
    r.stack_frame_size = frame;
    r.rows.push_back({});
    return r;
}

TEST(FdeTable, NormaliseDropsRepeatsAndEmptiesOverlaps) {
    std::vector<fde_record_t> records;
    records.push_back(record(0x3000, 0x10));
    records.push_back(record(0x1000, 0x100, 16));
    records.push_back(record(0x1000, 0x100, 16));
    records.push_back(record(0x1040, 0x20));
    records.push_back(record(0x1000, 0x100, 32));
    records.push_back(record(0x1100, 0x10));
    normalise_fde_table(records);
    ASSERT_EQ(records.size(), 5U);
    EXPECT_EQ(records[0].stack_frame_size, 16U);
    EXPECT_EQ(records[0].size, 0x100U);
    // The same start with another frame size starts inside the first: empty.
    EXPECT_EQ(records[1].size, 0U);
    EXPECT_TRUE(records[1].rows.empty());
    EXPECT_EQ(records[2].start_address, 0x1040U);
    EXPECT_EQ(records[2].size, 0U);
    EXPECT_EQ(records[3].start_address, 0x1100U);
    EXPECT_EQ(records[3].size, 0x10U);
    EXPECT_EQ(records[3].rows.size(), 1U);
    EXPECT_EQ(records[4].size, 0x10U);
}

TEST(FdeTable, SplitAtSymbol) {
    const std::vector<fde_record_t> records = {record(0x100, 0x10), record(0x200, 0x10), record(0x300, 0),
                                               record(0x300, 0x40), record(0x400, 0x10)};
    struct case_t {
        std::uint64_t from;
        std::uint64_t symbol;
        std::size_t rest_begin;
        std::optional<std::size_t> holder;
        std::size_t between_begin;
        std::size_t between_size;
    };
    const case_t cases[] = {
        {0, 0x300, 4, 3, 0, 2},      // holder starts at the symbol; two records before it
        {0, 0x320, 4, 3, 0, 2},      // symbol inside the holder
        {0x150, 0x320, 4, 3, 1, 1},  // the record below the from address is dropped
        {0, 0x380, 4, std::nullopt, 0, 4},
        {0x310, 0x320, 4, std::nullopt, 4, 0},  // holder starts below from: neither holder nor between
        {0, 0x50, 0, std::nullopt, 0, 0},
        {0x500, 0x600, 5, std::nullopt, 5, 0},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(std::to_string(c.from) + " " + std::to_string(c.symbol));
        const fde_split_t split = split_fdes_at_symbol(records, c.from, c.symbol);
        EXPECT_EQ(split.rest.data(), records.data() + c.rest_begin);
        EXPECT_EQ(split.rest.size(), records.size() - c.rest_begin);
        EXPECT_EQ(split.holder, c.holder ? &records[*c.holder] : nullptr);
        EXPECT_EQ(split.between.data(), records.data() + c.between_begin);
        EXPECT_EQ(split.between.size(), c.between_size);
    }
    EXPECT_THROW((void)split_fdes_at_symbol(records, 0x20, 0x10), std::exception);
}

TEST(FdeTable, RowAtOffsetWalksForward) {
    std::vector<fde_row_t> rows(3);
    rows[0].offset = 0;
    rows[1].offset = 4;
    rows[2].offset = 12;
    std::span<const fde_row_t> cursor(rows);
    struct step_t {
        std::uint64_t offset;
        std::optional<std::size_t> row;
        std::size_t cursor_begin;
    };
    const step_t steps[] = {{0, 0, 0}, {2, 0, 0}, {4, 1, 1}, {8, 1, 1}, {12, 2, 2}, {15, 2, 2}, {16, std::nullopt, 2}};
    for (const step_t& step : steps) {
        SCOPED_TRACE(step.offset);
        const fde_row_t* row = row_at_offset(step.offset, 16, cursor);
        EXPECT_EQ(row, step.row ? &rows[*step.row] : nullptr);
        EXPECT_EQ(cursor.data(), rows.data() + step.cursor_begin);
    }
    // A cursor whose first row lies beyond the offset gives nothing.
    std::span<const fde_row_t> late(rows.data() + 1, 2);
    EXPECT_EQ(row_at_offset(2, 16, late), nullptr);
    std::span<const fde_row_t> empty;
    EXPECT_EQ(row_at_offset(0, 16, empty), nullptr);
}

}  // namespace
}  // namespace corlith::elfdwarf::detail

namespace corlith::elfdwarf::detail {
namespace {

/// Functions of two kinds, alternating, so that ".eh_frame" holds two common
/// information entries (one for signal frames) and entries of both kinds
/// refer back to them from anywhere in the section.
std::string two_cie_assembly(int pairs) {
    std::string text = ".text\n";
    for (int i = 0; i < pairs; ++i) {
        const std::string n = std::to_string(i);
        text += ".globl f" + n + "\n.type f" + n + ",@function\nf" + n +
                ":\n.cfi_startproc\npush %rbp\n.cfi_def_cfa_offset 16\n.cfi_offset %rbp, -16\nmov %rsp, %rbp\n"
                ".cfi_def_cfa_register %rbp\npop %rbp\n.cfi_def_cfa %rsp, 8\nret\n.cfi_endproc\n.size f" +
                n + ", .-f" + n + "\n";
        text += ".globl g" + n + "\n.type g" + n + ",@function\ng" + n +
                ":\n.cfi_startproc\n.cfi_signal_frame\nsub $" + std::to_string(8 * (i + 1)) +
                ", %rsp\n.cfi_adjust_cfa_offset " + std::to_string(8 * (i + 1)) + "\nadd $" +
                std::to_string(8 * (i + 1)) + ", %rsp\n.cfi_adjust_cfa_offset -" + std::to_string(8 * (i + 1)) +
                "\nret\n.cfi_endproc\n.size g" + n + ", .-g" + n + "\n";
    }
    return text;
}

void expect_same_tables(const std::vector<fde_record_t>& actual, const std::vector<fde_record_t>& expected) {
    ASSERT_EQ(actual.size(), expected.size());
    for (std::size_t i = 0; i < actual.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(actual[i].start_address, expected[i].start_address);
        EXPECT_EQ(actual[i].size, expected[i].size);
        EXPECT_EQ(actual[i].stack_frame_size, expected[i].stack_frame_size);
        EXPECT_EQ(actual[i].rows, expected[i].rows);
    }
}

/// The table as the whole-section reader gives it, and as the slice reader
/// gives it with `slice_records` records per slice on `workers` threads.
void expect_slices_read_like_the_whole_section(const std::filesystem::path& path, std::size_t slice_records,
                                               std::size_t workers) {
    mapped_image_file_t file = open_image_file(path);
    analysis::images::warning_tracker_t tracker;
    const basic_architecture_t architecture = get_basic_architecture(*file.image.object);
    const std::vector<fde_record_t> whole = [&] {
        debug_contexts_t contexts = create_debug_contexts(file.image, nullptr, tracker);
        return read_fde_table(*contexts.image, nullptr, architecture, file.image.display_path());
    }();
    ASSERT_FALSE(whole.empty());
    const auto* elf = llvm::cast<llvm::object::ELFObjectFileBase>(file.image.object.get());
    const std::optional<eh_frame_section_t> eh_frame = find_eh_frame_section(file.image, elf->getEType());
    ASSERT_TRUE(eh_frame.has_value());
    // The slices alone, then through the table reader.
    const std::optional<std::vector<fde_record_t>> sliced =
        read_eh_frame_records(*eh_frame, architecture, workers, slice_records);
    ASSERT_TRUE(sliced.has_value());
    std::vector<fde_record_t> normalised = *sliced;
    normalise_fde_table(normalised);
    expect_same_tables(normalised, whole);
    debug_contexts_t contexts = create_debug_contexts(file.image, nullptr, tracker);
    expect_same_tables(read_fde_table(*contexts.image, nullptr, architecture, file.image.display_path(), eh_frame,
                                      workers),
                       whole);
}

TEST(EhFrameSlices, EntriesReferringToEntriesOfEarlierSlicesReadAsTheWholeSection) {
    const auto path = assemble("two-cies.so", "x86_64-linux-gnu", two_cie_assembly(7).c_str());
    // One record per slice puts every common information entry in an
    // earlier slice than the entries that use it.
    for (const std::size_t slice_records : {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{256}}) {
        for (const std::size_t workers : {std::size_t{1}, std::size_t{4}}) {
            SCOPED_TRACE(std::to_string(slice_records) + " per slice, " + std::to_string(workers) + " workers");
            expect_slices_read_like_the_whole_section(path, slice_records, workers);
        }
    }
}

TEST(EhFrameSlices, CompiledCodeOfEachArchitecture) {
    for (const char* target : {"x86_64-linux-gnu", "aarch64-linux-gnu"}) {
        SCOPED_TRACE(target);
        const auto path = compile(std::string("slices-") + target + ".so", target, "-O1 -fasynchronous-unwind-tables");
        expect_slices_read_like_the_whole_section(path, 1, 3);
    }
}

TEST(EhFrameSlices, HostLibraryReadsAsTheWholeSection) {
    const std::filesystem::path libc = "/lib/x86_64-linux-gnu/libc.so.6";
    std::error_code error;
    if (!std::filesystem::exists(libc, error)) {
        GTEST_SKIP() << libc << " is not on this host";
    }
    expect_slices_read_like_the_whole_section(std::filesystem::canonical(libc), eh_frame_slice_records, 4);
}

/// The section's records with `reached` as LLVM's parser of the whole
/// section gives them: the entries holding a reached address with their
/// rows (none where LLVM cannot compute them), every other one its extent.
void expect_reached_entries_read_like_the_whole_section(const std::filesystem::path& path) {
    mapped_image_file_t file = open_image_file(path);
    const basic_architecture_t architecture = get_basic_architecture(*file.image.object);
    const auto* elf = llvm::cast<llvm::object::ELFObjectFileBase>(file.image.object.get());
    const std::optional<eh_frame_section_t> eh_frame = find_eh_frame_section(file.image, elf->getEType());
    ASSERT_TRUE(eh_frame.has_value());
    const llvm::DWARFDataExtractor data(
        llvm::StringRef(reinterpret_cast<const char*>(eh_frame->contents.data()), eh_frame->contents.size()), true,
        eh_frame->address_size);
    llvm::DWARFDebugFrame frame(eh_frame->arch, true, eh_frame->address);
    ASSERT_FALSE(static_cast<bool>(frame.parse(data)));
    struct entry_t {
        std::uint64_t start;
        std::uint64_t size;
        std::optional<fde_record_t> record;
    };
    std::vector<entry_t> entries;
    for (const llvm::dwarf::FrameEntry& entry : frame.entries()) {
        const auto* fde = llvm::dyn_cast<llvm::dwarf::FDE>(&entry);
        if (fde != nullptr && fde->getInitialLocation() != 0 && fde->getAddressRange() != 0) {
            entries.push_back({fde->getInitialLocation(), fde->getAddressRange(), frame_entry_record(entry, architecture)});
        }
    }
    ASSERT_FALSE(entries.empty());
    // Address sets that reach no entry, every entry at its first and at its
    // last byte, every other entry, and each entry's end (the next one's
    // start, or a gap).
    std::map<std::string, std::vector<std::uint64_t>> sets;
    sets["none"] = {};
    for (std::size_t i = 0; i < entries.size(); ++i) {
        sets["starts"].push_back(entries[i].start);
        sets["last bytes"].push_back(entries[i].start + entries[i].size - 1);
        sets["ends"].push_back(entries[i].start + entries[i].size);
        if (i % 2 == 1) {
            sets["every other"].push_back(entries[i].start + entries[i].size / 2);
        }
    }
    for (auto& [name, addresses] : sets) {
        std::sort(addresses.begin(), addresses.end());
        addresses.erase(std::unique(addresses.begin(), addresses.end()), addresses.end());
        std::vector<fde_record_t> expected;
        std::size_t reached = 0;
        for (const entry_t& entry : entries) {
            if (analysis::images::reaches_range(addresses, entry.start, entry.size)) {
                ++reached;
                if (entry.record) {
                    expected.push_back(*entry.record);
                }
            } else {
                fde_record_t extent;
                extent.start_address = entry.start;
                extent.size = entry.size;
                expected.push_back(extent);
            }
        }
        if (name == "none") {
            EXPECT_EQ(reached, 0U);
        } else if (name == "starts" || name == "last bytes") {
            EXPECT_EQ(reached, entries.size()) << name;
        }
        for (const std::size_t workers : {std::size_t{1}, std::size_t{4}}) {
            SCOPED_TRACE(name + ", " + std::to_string(workers) + " workers");
            const std::optional<std::vector<fde_record_t>> restricted =
                read_eh_frame_records(*eh_frame, architecture, workers, eh_frame_slice_records, &addresses);
            ASSERT_TRUE(restricted.has_value());
            expect_same_tables(*restricted, expected);
        }
    }
}

TEST(EhFrameReached, ReachedEntriesReadAsTheWholeSectionAndTheRestAsExtents) {
    expect_reached_entries_read_like_the_whole_section(
        assemble("two-cies-reached.so", "x86_64-linux-gnu", two_cie_assembly(7).c_str()));
    for (const char* target : {"x86_64-linux-gnu", "aarch64-linux-gnu"}) {
        SCOPED_TRACE(target);
        expect_reached_entries_read_like_the_whole_section(
            compile(std::string("reached-") + target + ".so", target, "-O1 -fasynchronous-unwind-tables"));
    }
}

TEST(EhFrameReached, HostLibrariesWithPersonalityAndLanguageData) {
    // libstdc++'s entries name a personality routine and language-specific
    // data, libc's do not: both header forms are read.
    int found = 0;
    for (const char* name : {"/lib/x86_64-linux-gnu/libc.so.6", "/lib/x86_64-linux-gnu/libstdc++.so.6"}) {
        std::error_code error;
        if (!std::filesystem::exists(name, error)) {
            continue;
        }
        ++found;
        SCOPED_TRACE(name);
        expect_reached_entries_read_like_the_whole_section(std::filesystem::canonical(name));
    }
    if (found == 0) {
        GTEST_SKIP() << "neither libc nor libstdc++ is at its x86-64 path on this host";
    }
}

TEST(EhFrameReached, UnreachedEntriesAreNotParsed) {
    // An entry with an instruction LLVM's parser rejects: the section does not
    // parse as a whole, but a walk that never reaches that entry reads the
    // rows of the others and the bad entry's extent.
    const auto path = assemble("bad-unreached.so", "x86_64-linux-gnu", R"(
.text
.globl good
.type good,@function
good:
.cfi_startproc
push %rbp
.cfi_def_cfa_offset 16
.cfi_offset %rbp, -16
pop %rbp
.cfi_def_cfa_offset 8
ret
.cfi_endproc
.size good, .-good
.globl bad
.type bad,@function
bad:
.cfi_startproc
nop
.cfi_escape 0x3f
ret
.cfi_endproc
.size bad, .-bad
)");
    mapped_image_file_t file = open_image_file(path);
    const auto* elf = llvm::cast<llvm::object::ELFObjectFileBase>(file.image.object.get());
    const std::optional<eh_frame_section_t> eh_frame = find_eh_frame_section(file.image, elf->getEType());
    ASSERT_TRUE(eh_frame.has_value());
    EXPECT_FALSE(read_eh_frame_records(*eh_frame, basic_architecture_t::x86_64, 1).has_value());
    std::map<std::string, std::pair<std::uint64_t, std::uint64_t>> symbols;
    for (const llvm::object::SymbolRef& symbol : file.image.object->symbols()) {
        llvm::Expected<llvm::StringRef> name = symbol.getName();
        llvm::Expected<std::uint64_t> address = symbol.getAddress();
        ASSERT_TRUE(static_cast<bool>(name) && static_cast<bool>(address));
        symbols[name->str()] = {*address, llvm::object::ELFSymbolRef(symbol).getSize()};
    }
    ASSERT_TRUE(symbols.contains("good") && symbols.contains("bad"));
    const std::vector<std::uint64_t> reached = {symbols["good"].first + 1};
    const std::optional<std::vector<fde_record_t>> records =
        read_eh_frame_records(*eh_frame, basic_architecture_t::x86_64, 2, eh_frame_slice_records, &reached);
    ASSERT_TRUE(records.has_value());
    ASSERT_EQ(records->size(), 2U);
    const fde_record_t& good = (*records)[0];
    EXPECT_EQ(good.start_address, symbols["good"].first);
    EXPECT_EQ(good.size, symbols["good"].second);
    ASSERT_EQ(good.rows.size(), 3U);
    EXPECT_EQ(good.stack_frame_size, 16U);
    EXPECT_EQ(good.rows[1].cfa.value, 16);
    const fde_record_t& bad = (*records)[1];
    EXPECT_EQ(bad.start_address, symbols["bad"].first);
    EXPECT_EQ(bad.size, symbols["bad"].second);
    EXPECT_TRUE(bad.rows.empty());
    // Reaching the bad entry leaves the section to the readers that reject it.
    const std::vector<std::uint64_t> both = {symbols["good"].first, symbols["bad"].first};
    EXPECT_FALSE(
        read_eh_frame_records(*eh_frame, basic_architecture_t::x86_64, 2, eh_frame_slice_records, &both).has_value());
}

TEST(EhFrameSlices, SectionsTheSliceReaderDoesNotTakeAreLeftToTheWholeReader) {
    using bytes_t = std::vector<std::uint8_t>;
    struct case_t {
        const char* name;
        bytes_t bytes;
        bool little_endian;
    };
    const std::vector<case_t> cases = {
        // An entry whose common information entry would be before the section.
        {"pointer before the section", {0x0c, 0, 0, 0, 0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, true},
        // An entry pointing at itself, which is no common information entry.
        {"pointer to no entry", {0x08, 0, 0, 0, 0, 0, 0, 0, 0x08, 0, 0, 0, 0x04, 0, 0, 0, 0x04, 0, 0, 0}, true},
        {"length past the end", {0x40, 0, 0, 0, 0, 0, 0, 0}, true},
        {"64-bit length", {0xff, 0xff, 0xff, 0xff, 8, 0, 0, 0, 0, 0, 0, 0}, true},
        {"big-endian", {0, 0, 0, 0}, false},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.name);
        eh_frame_section_t section;
        section.contents = c.bytes;
        section.address = 0x1000;
        section.arch = llvm::Triple::x86_64;
        section.little_endian = c.little_endian;
        EXPECT_FALSE(read_eh_frame_records(section, basic_architecture_t::x86_64, 2).has_value());
        const std::vector<std::uint64_t> reached = {0x1000, 0x2000};
        EXPECT_FALSE(read_eh_frame_records(section, basic_architecture_t::x86_64, 2, eh_frame_slice_records, &reached)
                         .has_value());
    }
}

}  // namespace
}  // namespace corlith::elfdwarf::detail

namespace corlith::elfdwarf::detail {
namespace {

/// Every kind of call frame instruction the evaluation takes, and some it
/// leaves to LLVM: expressions, and a restore_state without its remember
/// and a CFA offset under an expression CFA, which LLVM rejects.
constexpr const char* x86_cfi_assembly = R"(
.cfi_sections .eh_frame, .debug_frame
.text
.globl states
.type states,@function
states:
.cfi_startproc
push %rbp
.cfi_adjust_cfa_offset 8
.cfi_rel_offset %rbp, 0
mov %rsp, %rbp
.cfi_def_cfa_register %rbp
.cfi_remember_state
push %rbx
.cfi_offset %rbx, -24
.cfi_undefined %r12
.cfi_same_value %r13
.cfi_register %r14, %r15
.cfi_val_offset %r10, -32
nop
.cfi_restore_state
.cfi_escape 0x2e, 0x10
nop
.cfi_escape 0x13, 0x7e
.cfi_escape 0x11, 0x06, 0x7d
.cfi_escape 0x00
nop
.cfi_restore %rbp
.cfi_restore %rip
.cfi_def_cfa %rsp, 8
ret
.cfi_endproc
.size states, .-states

.globl many
.type many,@function
many:
.cfi_startproc
.cfi_offset %rbx, -16
.cfi_offset %r12, -24
.cfi_offset %r13, -32
.cfi_offset %r14, -40
.cfi_offset %r15, -48
.cfi_offset %rbp, -56
nop
.cfi_remember_state
.cfi_def_cfa_offset 64
nop
.cfi_remember_state
.cfi_def_cfa_offset 128
nop
.cfi_restore_state
nop
.cfi_restore_state
ret
.cfi_endproc
.size many, .-many

.globl expression
.type expression,@function
expression:
.cfi_startproc
nop
.cfi_escape 0x10, 0x06, 0x02, 0x77, 0x08
nop
.cfi_escape 0x0f, 0x02, 0x77, 0x10
nop
ret
.cfi_endproc
.size expression, .-expression

.globl unmatched
.type unmatched,@function
unmatched:
.cfi_startproc
nop
.cfi_escape 0x0b
ret
.cfi_endproc
.size unmatched, .-unmatched

.globl offset_of_expression
.type offset_of_expression,@function
offset_of_expression:
.cfi_startproc
.cfi_escape 0x0f, 0x02, 0x77, 0x10
nop
.cfi_def_cfa_offset 32
ret
.cfi_endproc
.size offset_of_expression, .-offset_of_expression
)";

constexpr const char* aarch64_signed_return_assembly = R"(
.text
.globl signed_return
.type signed_return,@function
signed_return:
.cfi_startproc
paciasp
.cfi_negate_ra_state
stp x29, x30, [sp, #-16]!
.cfi_def_cfa_offset 16
.cfi_offset w30, -8
.cfi_offset w29, -16
ldp x29, x30, [sp], #16
.cfi_restore w30
.cfi_restore w29
.cfi_def_cfa_offset 0
autiasp
.cfi_negate_ra_state
ret
.cfi_endproc
.size signed_return, .-signed_return
)";

void expect_same_record(const std::optional<fde_record_t>& actual, const std::optional<fde_record_t>& expected) {
    ASSERT_EQ(actual.has_value(), expected.has_value());
    if (actual) {
        EXPECT_EQ(actual->start_address, expected->start_address);
        EXPECT_EQ(actual->size, expected->size);
        EXPECT_EQ(actual->stack_frame_size, expected->stack_frame_size);
        EXPECT_EQ(actual->rows, expected->rows);
    }
}

/// Compares every entry of both frame sections of `path`, evaluated here
/// and through LLVM's unwind table; the number of entries with a record.
std::size_t expect_records_like_the_unwind_table(const std::filesystem::path& path) {
    mapped_image_file_t file = open_image_file(path);
    analysis::images::warning_tracker_t tracker;
    debug_contexts_t contexts = create_debug_contexts(file.image, nullptr, tracker);
    const basic_architecture_t architecture = get_basic_architecture(*file.image.object);
    std::size_t records = 0;
    for (const bool eh : {true, false}) {
        auto section = eh ? contexts.image->getEHFrame() : contexts.image->getDebugFrame();
        if (!section) {
            ADD_FAILURE() << llvm::toString(section.takeError());
            continue;
        }
        if (*section == nullptr) {
            continue;
        }
        for (const llvm::dwarf::FrameEntry& entry : (*section)->entries()) {
            SCOPED_TRACE(entry.getOffset());
            const std::optional<fde_record_t> expected = frame_entry_record(entry, architecture, true);
            expect_same_record(frame_entry_record(entry, architecture), expected);
            records += expected ? 1 : 0;
        }
    }
    return records;
}

TEST(FrameEntryRecord, EvaluatedLikeTheUnwindTable) {
    const auto x86 = assemble("cfi-kinds.so", "x86_64-linux-gnu", x86_cfi_assembly);
    // Both sections: states, many, expression; the two that LLVM rejects
    // have no record.
    EXPECT_EQ(expect_records_like_the_unwind_table(x86), 6U);
    const std::vector<fde_record_t> table = read_table(x86);
    ASSERT_FALSE(table.empty());
    // The restored state ends the CFA on the frame pointer again, and the
    // last rule puts it back on the stack pointer.
    EXPECT_EQ(table.front().rows.back().cfa.reg, 7U);

    const auto aarch64 = assemble("cfi-signed-return.so", "aarch64-linux-gnu", aarch64_signed_return_assembly);
    EXPECT_EQ(expect_records_like_the_unwind_table(aarch64), 1U);
    const auto aarch64_frame = assemble("aarch64-prologue-cfi.so", "aarch64-linux-gnu", aarch64_prologue);
    EXPECT_EQ(expect_records_like_the_unwind_table(aarch64_frame), 2U);
}

TEST(FrameEntryRecord, CompiledCodeIsEvaluatedLikeTheUnwindTable) {
    for (const auto& [target, flags] : std::vector<std::pair<std::string, std::string>>{
             {"x86_64-linux-gnu", "-O2 -fasynchronous-unwind-tables"},
             {"x86_64-linux-gnu", "-O2 -fno-omit-frame-pointer -fasynchronous-unwind-tables"},
             {"aarch64-linux-gnu", "-O2 -fasynchronous-unwind-tables -mbranch-protection=pac-ret"},
             {"armv7a-linux-gnueabihf", "-O2 -marm -g"}}) {
        SCOPED_TRACE(target + " " + flags);
        const auto path = compile("records-" + target + std::to_string(std::hash<std::string>{}(flags)) + ".so",
                                  target, flags);
        EXPECT_GT(expect_records_like_the_unwind_table(path), 0U);
    }
    const std::filesystem::path libc = "/lib/x86_64-linux-gnu/libc.so.6";
    std::error_code error;
    if (std::filesystem::exists(libc, error)) {
        EXPECT_GT(expect_records_like_the_unwind_table(std::filesystem::canonical(libc)), 1000U);
    }
}

TEST(EhFrameReached, ReachedEntriesWithoutRowsHaveNoRecord) {
    // Entries with expressions, with rules LLVM's unwind table rejects (so
    // they have no record at all), and with return address signing.
    for (const auto& [name, target, text] : std::vector<std::tuple<std::string, std::string, const char*>>{
             {"cfi-kinds.so", "x86_64-linux-gnu", x86_cfi_assembly},
             {"cfi-signed-return.so", "aarch64-linux-gnu", aarch64_signed_return_assembly},
             {"aarch64-prologue-cfi.so", "aarch64-linux-gnu", aarch64_prologue}}) {
        SCOPED_TRACE(name);
        expect_reached_entries_read_like_the_whole_section(assemble(name, target, text));
    }
    // Reached, the two entries LLVM rejects are left out; not reached, they
    // keep their extents.
    const auto x86 = assemble("cfi-kinds.so", "x86_64-linux-gnu", x86_cfi_assembly);
    mapped_image_file_t file = open_image_file(x86);
    const auto* elf = llvm::cast<llvm::object::ELFObjectFileBase>(file.image.object.get());
    const std::optional<eh_frame_section_t> eh_frame = find_eh_frame_section(file.image, elf->getEType());
    ASSERT_TRUE(eh_frame.has_value());
    const std::vector<std::uint64_t> none;
    const auto extents = read_eh_frame_records(*eh_frame, basic_architecture_t::x86_64, 1, eh_frame_slice_records, &none);
    ASSERT_TRUE(extents.has_value());
    std::vector<std::uint64_t> all;
    for (const fde_record_t& record : *extents) {
        all.push_back(record.start_address);
    }
    const auto rows = read_eh_frame_records(*eh_frame, basic_architecture_t::x86_64, 1, eh_frame_slice_records, &all);
    ASSERT_TRUE(rows.has_value());
    EXPECT_EQ(rows->size() + 2, extents->size());
}

}  // namespace
}  // namespace corlith::elfdwarf::detail
