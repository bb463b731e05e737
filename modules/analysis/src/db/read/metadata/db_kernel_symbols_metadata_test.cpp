/*
 * Checks that kernel symbol lists survive being written to kernel-symbols.xml and read back, and
 * that address lookups and the per-module name index give the expected entries. Most tests build a
 * list with entry(), send it through the writer into a temporary directory, and query what the
 * reader returns. Two linear reference searches stand beside the lookups under test, and random
 * addresses must give the same answer from both. A further path builds the same model straight
 * from the entries, without a file, and has to equal the one loaded from disk. The last group
 * covers the on-disk cache of sort orders: when it is stored, reused or replaced, and which
 * folders it accepts.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>

#include <tinyxml2.h>

#include "analysis/db/read/metadata/db_kernel_symbols_metadata.h"
#include "analysis/db/write/metadata/kernel_symbols_xml.h"
#include "core/codec/codec_exception.h"
#include "quarv-engine/testsupport/testsupport.h"

namespace corlith::analysis {
namespace {

using entries_t = std::vector<kallsyms_entry_t>;

// Opens in binary so the bytes compare exactly with an expected string. A file that cannot be
// opened yields an empty string instead of an error, so a missing file shows up as a failed
// comparison in the caller.
std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The aggregate is filled in the order module, symbol, address, type, which differs from the
// parameter order here. The defaults describe a 'T' symbol of the kernel image, which is marked by
// an empty module name.
kallsyms_entry_t entry(std::uint64_t address, std::string name, char type = 'T', std::string module = {}) {
    return kallsyms_entry_t{std::move(module), std::move(name), address, type};
}

// Writes one machine's entries and reads the file back, so the result has been through the
// code-type filter of the writer and the address ordering of the reader. A second call with the
// same directory replaces the earlier file.
db_kernel_symbols_metadata_t round_trip(const std::filesystem::path& directory, const entries_t& entries,
                                        vm_uid_t vm = vm_uid_t{0}) {
    auto writer = db::write::create_kernel_symbols_xml_document();
    db::write::write_kernel_symbols_element(*writer, vm, entries);
    db::write::save_kernel_symbols_xml(*writer, directory);
    return read_kernel_symbols_metadata(directory);
}

// Pastes its arguments in unescaped, so tests can produce files the writer would not. The root
// attributes need their own leading blank, as in " version=\"1\"", or they would run into the
// element name.
std::string symbols_file(const std::string& root_attributes, const std::string& symbols) {
    return "<?xml version=\"1.0\"?><kallsyms" + root_attributes + "><vm id=\"0\">" + symbols + "</vm></kallsyms>";
}

// The rule written out plainly over the sorted list: the last entry (in
// stable address order) at or below the address, covering up to the next
// higher start when a symbol of its module starts there, else
// min(next higher start - start, 16384) bytes.
const kallsyms_entry_t* linear_covering(const entries_t& sorted, std::uint64_t a) {
    // upper_bound gives the first entry strictly above the address, so the one before it is the
    // last entry at or below. With two entries at 0x1000 and a = 0x1000 that is the second one,
    // which is why the list must be stably sorted.
    const auto above = std::upper_bound(sorted.begin(), sorted.end(), a,
                                        [](std::uint64_t value, const auto& e) { return value < e.start_address; });
    // The address lies below each start, or the list is empty, and there is no entry before this
    // one to step back to.
    if (above == sorted.begin()) {
        return nullptr;
    }
    const kallsyms_entry_t* found = &*(above - 1);
    // With nothing above, 0 stands for the end of the address space. The unsigned subtraction
    // below then wraps to the distance up to 2^64: a last symbol at 0xffffffffffffffff gets 1
    // byte, and one at address 0 gets 0 bytes.
    const std::uint64_t next = above == sorted.end() ? 0 : above->start_address;
    bool same_module = false;
    // Several symbols can share the next start, and one of them belonging to the found symbol's
    // module is enough. At the end of the list the loop does not run, so the last symbol is always
    // held to the 16384 byte limit.
    for (auto at = above; at != sorted.end() && at->start_address == next; ++at) {
        same_module = same_module || at->module == found->module;
    }
    const std::uint64_t distance = next - found->start_address;
    // A start at 0x40000 followed by another module's at 0x50000 has a distance of 0x10000, cut to
    // 0x4000. The same pair within one module keeps the full 0x10000.
    const std::uint64_t limit = same_module ? distance : std::min<std::uint64_t>(distance, 16384);
    // The found start is not above the address, so this subtraction cannot wrap. The comparison is
    // strict: the limit itself is the first byte no longer covered.
    return a - found->start_address < limit ? found : nullptr;
}

const kallsyms_entry_t* linear_exact(const entries_t& sorted, std::uint64_t a) {
    // lower_bound stops at the first entry of a group with equal starts, so an exact search names
    // the first listed symbol where the covering search names the last.
    const auto at = std::lower_bound(sorted.begin(), sorted.end(), a,
                                     [](const auto& e, std::uint64_t value) { return e.start_address < value; });
    return at != sorted.end() && at->start_address == a ? &*at : nullptr;
}

// Compares both searches with the linear rule for addresses near the starts
// and spread over the covered range.
void compare_with_linear_scan(const db_kernel_symbols_metadata_t& metadata, entries_t entries, std::size_t count) {
    // The sort has to be stable because the searches tell equal addresses apart by their order in
    // the list. The entries are taken by value so the caller's list keeps its own order.
    std::stable_sort(entries.begin(), entries.end(),
                     [](const auto& a, const auto& b) { return a.start_address < b.start_address; });
    // A fixed seed repeats the same addresses in each run, so a reported failure can be
    // reproduced.
    std::mt19937_64 random(1234);
    // front() and back() need a non-empty list; callers make sure of that.
    const std::uint64_t low = entries.front().start_address;
    const std::uint64_t high = entries.back().start_address;
    for (std::size_t i = 0; i < count; ++i) {
        std::uint64_t a = 0;
        if (i % 2 == 0) {
            const std::uint64_t base = entries[random() % entries.size()].start_address;
            // Reaches from 20000 bytes below a start to 19999 above it, so both the start and the
            // 16384 byte limit fall inside the range. Near address 0 or the top the sum wraps,
            // which is wanted: those are addresses to search for as well.
            a = base + (random() % 40000) - 20000;
        } else {
            // Spreads evenly from the lowest start to 39999 bytes past the highest, so the gap
            // after the last symbol's 16384 bytes is visited too.
            a = high == low ? low + random() % 40000 : low + random() % (high - low + 40000);
        }
        const kallsyms_entry_t* expected = linear_covering(entries, a);
        const kallsyms_entry_t* found = find_covering_kernel_symbol(metadata, vm_uid_t{0}, a);
        // Whether both found something is settled first, as an ASSERT that leaves this function,
        // so the dereference that follows cannot meet a null pointer on one side only.
        ASSERT_EQ(found == nullptr, expected == nullptr) << std::hex << a;
        if (expected != nullptr) {
            // Compares whole entries, not just names, so a symbol picked from the wrong module or
            // the wrong one of two equal addresses is noticed.
            ASSERT_EQ(*found, *expected) << std::hex << a;
        }
        const kallsyms_entry_t* exact = linear_exact(entries, a);
        const kallsyms_entry_t* found_exact = find_address_range_entry(metadata, vm_uid_t{0}, a);
        ASSERT_EQ(found_exact == nullptr, exact == nullptr) << std::hex << a;
        if (exact != nullptr) {
            ASSERT_EQ(*found_exact, *exact) << std::hex << a;
        }
    }
}

// Pins the exact bytes of the file: entries stay in input order although 0xffff0000 comes before
// 0x1000, the 'D' and 'd' symbols are missing, the module attribute appears only where there is a
// module, and a machine left without code symbols still gets an empty vm element.
TEST(KernelSymbols, WriterGoldenSkipsDataSymbols) {
    const lumetra::testsupport::TempDir dir("kernel-symbols");
    auto writer = db::write::create_kernel_symbols_xml_document();
    db::write::write_kernel_symbols_element(*writer, vm_uid_t{0},
                                            {entry(0xffff0000, "start", 'T'), entry(0x10, "data", 'D'),
                                             entry(0x1000, "f<&>", 't', "mod")});
    db::write::write_kernel_symbols_element(*writer, vm_uid_t{3}, {entry(1, "data", 'd')});
    db::write::save_kernel_symbols_xml(*writer, dir.path());
    EXPECT_EQ(read_text(dir / "kernel-symbols.xml"),
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?><kallsyms version=\"1\"><vm id=\"0\">"
              "<symbol name=\"start\" type=\"T\" address=\"0xffff0000\"/>"
              "<symbol module=\"mod\" name=\"f&lt;&amp;&gt;\" type=\"t\" address=\"0x1000\"/></vm>"
              "<vm id=\"3\"/></kallsyms>");
    const db_kernel_symbols_metadata_t metadata = read_kernel_symbols_metadata(dir.path());
    // Machine 3 had only a data symbol, so it has no symbol map, yet it is listed among the
    // modules with an empty set. Callers cannot take a machine in one map as proof that it is in
    // the other.
    EXPECT_EQ(metadata.symbols.size(), 1U);
    // The kernel image's own empty module name is not counted as a module here, although "start"
    // belongs to it.
    EXPECT_EQ(metadata.modules.at(vm_uid_t{0}), std::set<std::string>{"mod"});
    EXPECT_TRUE(metadata.modules.at(vm_uid_t{3}).empty());
    EXPECT_EQ(find_covering_kernel_symbol(metadata, vm_uid_t{3}, 1), nullptr);
    const kallsyms_entry_t* found = find_address_range_entry(metadata, vm_uid_t{0}, 0x1000);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(*found, entry(0x1000, "f<&>", 't', "mod"));
}

// The file as a document tree of the same elements prints it: declaration,
// root "kallsyms" version 1, a "vm" per machine, a "symbol" per code entry.
std::string printed_tree(const std::vector<std::pair<vm_uid_t, entries_t>>& machines) {
    // Builds the expected text through tinyxml2 itself, so escaping and layout come from the
    // library and not from a second hand-written printer.
    tinyxml2::XMLDocument document;
    document.InsertFirstChild(document.NewDeclaration());
    tinyxml2::XMLElement* root = document.NewElement("kallsyms");
    root->SetAttribute("version", 1);
    document.InsertEndChild(root);
    for (const auto& [vm, entries] : machines) {
        tinyxml2::XMLElement* element = root->InsertNewChildElement("vm");
        element->SetAttribute("id", static_cast<std::uint64_t>(vm));
        for (const kallsyms_entry_t& e : entries) {
            // The four code types, strong and weak, global and local. An entry of another type
            // leaves no trace in the file.
            if (e.type != 'T' && e.type != 't' && e.type != 'W' && e.type != 'w') {
                continue;
            }
            tinyxml2::XMLElement* symbol = element->InsertNewChildElement("symbol");
            // An empty module is expressed by leaving the attribute out, not by an empty value.
            if (!e.module.empty()) {
                symbol->SetAttribute("module", e.module.c_str());
            }
            symbol->SetAttribute("name", e.symbol.c_str());
            symbol->SetAttribute("type", std::string(1, e.type).c_str());
            // Large enough for the longest address: "0x", 16 digits and the terminator take 19
            // bytes.
            char address[24];
            std::snprintf(address, sizeof address, "0x%llx", static_cast<unsigned long long>(e.start_address));
            symbol->SetAttribute("address", address);
        }
    }
    // The second argument selects compact output, without line breaks or indentation, as in the
    // golden text.
    tinyxml2::XMLPrinter printer(nullptr, true);
    document.Print(&printer);
    // CStrSize counts the terminating zero byte, so one is taken off to get the text's length.
    return std::string(printer.CStr(), static_cast<std::size_t>(printer.CStrSize() - 1));
}

// Compares the writer's text byte for byte with the library's own printing. The cases run from a
// document without machines, through machines without code symbols, to a machine id and an address
// with all bits set, and names holding markup characters, text that already looks like entities,
// tabs, line ends, control bytes and UTF-8.
TEST(KernelSymbols, WrittenTextIsTheDocumentTreePrinted) {
    const std::vector<std::vector<std::pair<vm_uid_t, entries_t>>> cases = {
        {},
        {{vm_uid_t{0}, {}}},
        {{vm_uid_t{0}, {entry(0x10, "d", 'D')}}, {vm_uid_t{9}, {entry(0x20, "x", 'w', "m")}}},
        {{vm_uid_t{~std::uint64_t{0}},
          {entry(0x10, "a&b<c>d\"e'f", 'T', "m&<>\"'"), entry(0x20, "&amp;&#65;", 't'), entry(0x0, "tab\tnew\nline"),
           entry(~std::uint64_t{0}, "\xc3\xa9t\xc3\xa9\x01\x7f", 'W', "\xe2\x82\xac"), entry(0x30, "cr\r", 'T')}}},
    };
    for (const auto& machines : cases) {
        const lumetra::testsupport::TempDir dir("kernel-symbols");
        auto writer = db::write::create_kernel_symbols_xml_document();
        for (const auto& [vm, entries] : machines) {
            // The writer is fed once per machine and appends, so the vm elements come out in call
            // order, as printed_tree lays them out.
            db::write::write_kernel_symbols_element(*writer, vm, entries);
        }
        db::write::save_kernel_symbols_xml(*writer, dir.path());
        const std::string expected = printed_tree(machines);
        EXPECT_EQ(read_text(dir / "kernel-symbols.xml"), expected);
        // A second save writes the same file.
        db::write::save_kernel_symbols_xml(*writer, dir.path());
        EXPECT_EQ(read_text(dir / "kernel-symbols.xml"), expected);
    }
}

// A root without any vm element is a valid file. Searching a machine the file does not mention
// gives null and does not throw.
TEST(KernelSymbols, EmptyDocumentReadsAsEmptyModel) {
    const lumetra::testsupport::TempDir dir("kernel-symbols");
    auto writer = db::write::create_kernel_symbols_xml_document();
    db::write::save_kernel_symbols_xml(*writer, dir.path());
    const db_kernel_symbols_metadata_t metadata = read_kernel_symbols_metadata(dir.path());
    EXPECT_TRUE(metadata.symbols.empty());
    EXPECT_TRUE(metadata.modules.empty());
    EXPECT_EQ(find_covering_kernel_symbol(metadata, vm_uid_t{0}, 0), nullptr);
    EXPECT_TRUE(build_kernel_module_index(metadata).empty());
}

TEST(KernelSymbols, CoveringAndExactSearchRules) {
    const lumetra::testsupport::TempDir dir("kernel-symbols");
    // The list is deliberately out of address order, so the searches work only if the reader sorts
    // it. It must also keep first_dup ahead of second_dup, since their shared address says nothing
    // about their order.
    const db_kernel_symbols_metadata_t metadata =
        round_trip(dir.path(), {entry(0x3000, "last"), entry(0x1000, "first_dup"), entry(0x1000, "second_dup"),
                                entry(0x1100, "next", 'W')});
    struct case_t {
        std::uint64_t address;
        const char* covering;  // nullptr: none
        const char* exact;
    };
    // second_dup runs to 0x10ff because "next" starts at 0x1100. "last" has no follower and covers
    // 0x4000 bytes, so 0x3000 + 0x3fff is still inside while 0x3000 + 0x4000 is not. An exact
    // search needs the start itself, so 0x10ff finds nothing there.
    const case_t cases[] = {
        {0xfff, nullptr, nullptr},
        {0x1000, "second_dup", "first_dup"},
        {0x10ff, "second_dup", nullptr},
        {0x1100, "next", "next"},
        {0x3000 + 100, "last", nullptr},
        {0x3000 + 20000, nullptr, nullptr},
        {0x3000 + 0x3fff, "last", nullptr},
        {0x3000 + 0x4000, nullptr, nullptr},
    };
    for (const case_t& c : cases) {
        const kallsyms_entry_t* covering = find_covering_kernel_symbol(metadata, vm_uid_t{0}, c.address);
        const kallsyms_entry_t* exact = find_address_range_entry(metadata, vm_uid_t{0}, c.address);
        // A missing symbol is turned into an empty string on both sides, which cannot be mistaken
        // for a hit because no symbol in the list has an empty name.
        EXPECT_EQ(covering == nullptr ? "" : covering->symbol, c.covering == nullptr ? "" : c.covering) << c.address;
        EXPECT_EQ(exact == nullptr ? "" : exact->symbol, c.exact == nullptr ? "" : c.exact) << c.address;
    }
    // Addresses belong to one machine: the same address under an id the file does not hold finds
    // nothing.
    EXPECT_EQ(find_covering_kernel_symbol(metadata, vm_uid_t{1}, 0x1000), nullptr);
}

TEST(KernelSymbols, SymbolsReachTheNextSymbolOfTheirImage) {
    // A long kernel function runs up to the next symbol; only the last
    // symbol of an image (the kernel's or a module's) stops after 16 KiB.
    const lumetra::testsupport::TempDir dir("kernel-symbols");
    const db_kernel_symbols_metadata_t metadata = round_trip(
        dir.path(), {entry(0x10000, "long_dispatcher"), entry(0x15000, "after_long"), entry(0x40000, "kernel_last"),
                     entry(0x50000, "module_first", 't', "ext4"), entry(0x80000, "module_last", 't', "ext4"),
                     entry(0x90000, "other_module", 't', "xfs"), entry(0x91000, "near_module_end", 't', "xfs"),
                     entry(0x92000, "both", 't', "xfs"), entry(0x92000, "both", 't', "kvm"),
                     entry(0xa0000, "after_both", 't', "kvm")});
    struct case_t {
        std::uint64_t address;
        const char* covering;  // nullptr: none
    };
    // long_dispatcher still covers 0x14000, past 16 KiB, because after_long at 0x15000 is in the
    // same image. kernel_last is followed by an ext4 symbol, so it ends after 0x43fff although the
    // next start is only at 0x50000. Likewise module_last ends after 0x83fff, short of xfs at
    // 0x90000.
    const case_t cases[] = {
        {0x10000 + 0x4000, "long_dispatcher"},
        {0x15000 - 1, "long_dispatcher"},
        {0x15000, "after_long"},
        {0x40000 - 1, "after_long"},
        {0x40000 + 0x3fff, "kernel_last"},
        {0x40000 + 0x4000, nullptr},
        {0x80000 - 1, "module_first"},
        {0x80000 + 0x3fff, "module_last"},
        {0x80000 + 0x4000, nullptr},
        {0x91fff, "near_module_end"},
        // Of two symbols at one address the last listed is found; a symbol
        // of its module starts at the next address, so it reaches it.
        {0x9ffff, "both"},
        {0xa0000 + 0x4000, nullptr},
    };
    for (const case_t& c : cases) {
        const kallsyms_entry_t* covering = find_covering_kernel_symbol(metadata, vm_uid_t{0}, c.address);
        // Both symbols at 0x92000 are named "both", so the name alone does not tell them apart;
        // the reach does. The kvm one extends to 0xa0000, while the xfs one would stop after 16
        // KiB and leave 0x9ffff uncovered.
        EXPECT_EQ(covering == nullptr ? "" : covering->symbol, c.covering == nullptr ? "" : c.covering)
            << std::hex << c.address;
    }
    // The last symbol of an image stops at the next image's start.
    const db_kernel_symbols_metadata_t close =
        round_trip(dir.path(), {entry(0x1000, "kernel_end"), entry(0x2000, "module_start", 't', "ext4")});
    // The distance of 0x1000 to the module's first symbol is smaller than 16 KiB, so the smaller
    // of the two decides and 0x1fff is the last covered byte.
    EXPECT_EQ(find_covering_kernel_symbol(close, vm_uid_t{0}, 0x1fff)->symbol, "kernel_end");
    EXPECT_EQ(find_covering_kernel_symbol(close, vm_uid_t{0}, 0x2000)->symbol, "module_start");
}

// Lists read without the right to see addresses look like this, with zero everywhere. A covering
// search must not attribute every address to the last such symbol; by the linear rule its length
// is 0 - 0 = 0 bytes.
TEST(KernelSymbols, AllZeroAddressesCoverNothing) {
    const lumetra::testsupport::TempDir dir("kernel-symbols");
    const db_kernel_symbols_metadata_t metadata =
        round_trip(dir.path(), {entry(0, "a"), entry(0, "b"), entry(0, "c")});
    for (const std::uint64_t address : {0ULL, 1ULL, 100ULL, 0xffffffffffffffffULL}) {
        EXPECT_EQ(find_covering_kernel_symbol(metadata, vm_uid_t{0}, address), nullptr) << address;
    }
    // An exact search has no length to consider, so address 0 still matches, and the first listed
    // of the three is returned.
    ASSERT_NE(find_address_range_entry(metadata, vm_uid_t{0}, 0), nullptr);
    EXPECT_EQ(find_address_range_entry(metadata, vm_uid_t{0}, 0)->symbol, "a");
}

// Runs the random comparison on lists built to stress one property each: many equal addresses,
// starts at zero, starts at the very top, a single symbol, and mixed modules.
TEST(KernelSymbols, SyntheticListsMatchLinearScan) {
    std::mt19937_64 random(99);
    const std::uint64_t top = 0xffffffffffffffffULL;
    std::vector<entries_t> lists;
    entries_t dense;
    for (int i = 0; i < 3000; ++i) {
        // 3000 symbols share 2000 possible addresses, so equal starts are certain. Their names
        // carry the list position, which shows which one of a group was picked.
        const std::uint64_t address = 0xffffffff80000000ULL + (random() % 2000) * 0x100;
        dense.push_back(entry(address, "s" + std::to_string(i)));
    }
    lists.push_back(dense);
    // Pairs at the lowest addresses. Looking 20000 bytes below such a start wraps to the top of
    // the address space, far beyond the 16384 bytes of z3.
    lists.push_back({entry(0, "z0"), entry(0, "z1"), entry(0x10, "z2"), entry(0x10, "z3")});
    // Here the end of the last symbol is the end of the address space. h3 starts at the highest
    // address and covers that one byte, a length that comes out right only if the subtraction is
    // allowed to wrap.
    lists.push_back({entry(top - 0x3000, "h0"), entry(top - 0x100, "h1"), entry(top - 0x100, "h2"), entry(top, "h3")});
    // A single symbol 10 below the top covers 11 bytes, and sums that go further wrap round to
    // small addresses that nothing covers.
    lists.push_back({entry(top - 10, "only")});
    entries_t images;
    for (int i = 0; i < 2000; ++i) {
        // Starts lie on multiples of 0x1000, so gaps of more than four steps exceed 16 KiB.
        // Together with the random module this exercises both the full reach within a module and
        // the shortened one between modules.
        const std::uint64_t address = 0xffffffff80000000ULL + (random() % 4000) * 0x1000;
        images.push_back(entry(address, "m" + std::to_string(i), 't', random() % 4 == 0 ? "" : "mod"));
    }
    lists.push_back(images);
    for (const entries_t& list : lists) {
        const lumetra::testsupport::TempDir dir("kernel-symbols");
        compare_with_linear_scan(round_trip(dir.path(), list), list, 20000);
    }
}

// Two loaded sets hold the same: modules, symbols in the same order, and
// module index lists naming the same entries in the same order.
void expect_same_loaded(const loaded_kernel_symbols_t& actual, const loaded_kernel_symbols_t& expected) {
    EXPECT_EQ(actual.metadata.modules, expected.metadata.modules);
    // The sizes are equal before the loop runs, so finding each expected machine in the actual map
    // also rules out extra ones.
    ASSERT_EQ(actual.metadata.symbols.size(), expected.metadata.symbols.size());
    for (const auto& [vm, map] : expected.metadata.symbols) {
        ASSERT_TRUE(actual.metadata.symbols.contains(vm));
        // Compares the entries in storage order. Equal addresses therefore have to appear in the
        // same order as well, not just in the same number.
        EXPECT_EQ(actual.metadata.symbols.at(vm).values(), map.values());
    }
    ASSERT_EQ(actual.module_index.size(), expected.module_index.size());
    for (const auto& [module, machines] : expected.module_index) {
        ASSERT_TRUE(actual.module_index.contains(module)) << module;
        ASSERT_EQ(actual.module_index.at(module).size(), machines.size()) << module;
        for (const auto& [vm, listed] : machines) {
            const auto& held = actual.module_index.at(module).at(vm);
            ASSERT_EQ(held.size(), listed.size()) << module;
            for (std::size_t i = 0; i < held.size(); ++i) {
                // The lists hold pointers into two different sets, so the pointers themselves
                // would never match. The entries they point to are compared instead.
                EXPECT_EQ(*held[i], *listed[i]) << module << " " << i;
            }
        }
    }
}

// Repeats the comparison on the running kernel's own list, which is far larger and less regular
// than the made-up ones, and also checks that building from entries equals loading the file.
TEST(KernelSymbols, HostKallsymsMatchLinearScan) {
    std::ifstream kallsyms("/proc/kallsyms");
    entries_t entries;
    std::string line;
    while (std::getline(kallsyms, line)) {
        std::istringstream fields(line);
        std::string address;
        std::string type;
        std::string name;
        std::string module;
        // The module column is absent for symbols of the kernel image. Extraction then fails on
        // the fourth field and leaves it empty, which is just how an entry without a module is
        // marked.
        fields >> address >> type >> name >> module;
        if (type.size() != 1 || name.empty()) {
            continue;
        }
        // Turns "[ext4]" into "ext4" by dropping the first and last character. The length check
        // keeps a bare "[]" from becoming an empty name, which would mean the kernel image.
        if (module.size() > 2 && module.front() == '[') {
            module = module.substr(1, module.size() - 2);
        }
        entries.push_back(entry(std::stoull(address, nullptr, 16), name, type[0], module));
    }
    // Without sufficient rights the kernel prints all addresses as zero, so one address other than
    // zero is enough to know the list is real.
    const bool visible = std::any_of(entries.begin(), entries.end(), [](const auto& e) { return e.start_address != 0; });
    if (::geteuid() != 0 || !visible) {
        GTEST_SKIP() << "/proc/kallsyms shows no addresses here (needs root and kptr_restrict allowing it)";
    }
    const lumetra::testsupport::TempDir dir("kernel-symbols");
    const db_kernel_symbols_metadata_t metadata = round_trip(dir.path(), entries);
    entries_t code;
    // The file holds code symbols only, so the linear scan has to see the same selection. A data
    // symbol left in would end the function before it and make the expected answer differ.
    std::copy_if(entries.begin(), entries.end(), std::back_inserter(code), [](const kallsyms_entry_t& e) {
        return e.type == 'T' || e.type == 't' || e.type == 'W' || e.type == 'w';
    });
    // compare_with_linear_scan takes the first and last entry and cannot be given an empty list.
    ASSERT_FALSE(code.empty());
    compare_with_linear_scan(metadata, code, 100000);
    // Gets the full list, data symbols included, since the filtering has to happen on this path
    // just as it does in the writer.
    const std::shared_ptr<const loaded_kernel_symbols_t> built = kernel_symbols_from_entries(vm_uid_t{0}, entries);
    const std::shared_ptr<const loaded_kernel_symbols_t> read = load_kernel_symbols(dir.path());
    ASSERT_NE(built, nullptr);
    ASSERT_NE(read, nullptr);
    expect_same_loaded(*built, *read);
}

// The index groups by module, then machine, and sorts each group by name and not by address: "alp"
// at 0x40 precedes "alpha" at 0x20 because a prefix sorts first. Kernel image symbols are found
// under the empty module name.
TEST(KernelSymbols, ModuleIndexSortsByName) {
    const lumetra::testsupport::TempDir dir("kernel-symbols");
    const db_kernel_symbols_metadata_t metadata =
        round_trip(dir.path(), {entry(0x10, "zeta", 'T', "m"), entry(0x20, "alpha", 't', "m"), entry(0x30, "k"),
                                entry(0x40, "alp", 'w', "m")});
    const kernel_module_index_t index = build_kernel_module_index(metadata);
    ASSERT_EQ(index.size(), 2U);
    const auto& listed = index.at("m").at(vm_uid_t{0});
    ASSERT_EQ(listed.size(), 3U);
    EXPECT_EQ(listed[0]->symbol, "alp");
    EXPECT_EQ(listed[1]->symbol, "alpha");
    EXPECT_EQ(listed[2]->symbol, "zeta");
    EXPECT_EQ(index.at("").at(vm_uid_t{0}).at(0)->symbol, "k");
}

// Checks load_kernel_symbols against the plain reader, and then that the pointers in its index
// refer to the very entries it returns. An index into a temporary copy would hold equal text at
// first and dangle afterwards.
TEST(KernelSymbols, LoadedSymbolsMatchTheReaderAndIndexTheirOwnEntries) {
    const lumetra::testsupport::TempDir dir("kernel-symbols");
    const entries_t entries = {entry(0x10, "zeta", 'T', "m"), entry(0x20, "alpha", 't', "m"), entry(0x30, "k"),
                               entry(0x30, "k_alias", 'W'), entry(0x40, "alp", 'w', "m"), entry(0x50, "beta", 'T', "n")};
    const db_kernel_symbols_metadata_t expected = round_trip(dir.path(), entries);
    const std::shared_ptr<const loaded_kernel_symbols_t> loaded = load_kernel_symbols(dir.path());
    ASSERT_NE(loaded, nullptr);
    EXPECT_EQ(loaded->metadata.modules, expected.modules);
    ASSERT_EQ(loaded->metadata.symbols.size(), expected.symbols.size());
    const auto& values = loaded->metadata.symbols.at(vm_uid_t{0}).values();
    const auto& expected_values = expected.symbols.at(vm_uid_t{0}).values();
    ASSERT_EQ(values.size(), expected_values.size());
    for (std::size_t i = 0; i < values.size(); ++i) {
        EXPECT_EQ(values[i], expected_values[i]) << i;
    }
    // The index is the one build_kernel_module_index gives, and every entry
    // it lists lives in the loaded metadata itself.
    const kernel_module_index_t rebuilt = build_kernel_module_index(loaded->metadata);
    ASSERT_EQ(loaded->module_index.size(), rebuilt.size());
    for (const auto& [module, machines] : rebuilt) {
        ASSERT_TRUE(loaded->module_index.contains(module)) << module;
        for (const auto& [vm, listed] : machines) {
            const auto& held = loaded->module_index.at(module).at(vm);
            // Compares pointers, not text. That works because both indexes were built over the
            // same loaded metadata, and it also fixes the order within each list.
            ASSERT_EQ(held, listed) << module;
            for (const kallsyms_entry_t* e : held) {
                // The entries lie in one contiguous block, so an address between its start and end
                // belongs to one of them.
                EXPECT_TRUE(e >= values.data() && e < values.data() + values.size()) << e->symbol;
            }
        }
    }
    EXPECT_EQ(loaded->module_index.at("m").at(vm_uid_t{0}).front()->symbol, "alp");
}

// kernel_symbols_from_entries skips the file, so its result must equal what writing and loading
// the same entries gives. Where the file would not preserve the entries it has to return null
// instead of a model that differs from the file.
TEST(KernelSymbols, SymbolsFromEntriesEqualTheirFileReadBack) {
    struct case_t {
        const char* what;
        entries_t entries;
        vm_uid_t vm;
    };
    // The length is given explicitly, since a string made from the literal alone would end at the
    // zero byte and lose what the case is about.
    const std::string nul_name("a\0b", 3);
    const std::string nul_module("m\0", 2);
    // Besides plain lists these hold input for which a shortcut could easily differ from the file:
    // no code symbols at all, a machine id other than 0, ties in the address, and names whose
    // characters are escaped on writing and restored on reading.
    const case_t cases[] = {
        {"no entries", {}, vm_uid_t{0}},
        {"data symbols only", {entry(0x10, "d", 'D'), entry(0x20, "b", 'b')}, vm_uid_t{0}},
        {"mixed, unsorted, equal addresses and modules",
         {entry(0x30, "k"), entry(0x10, "zeta", 'T', "m"), entry(0x30, "k_alias", 'W'), entry(0x20, "alpha", 't', "m"),
          entry(0x25, "data", 'd', "m"), entry(0x0, "zero", 'w'), entry(0x50, "beta", 'T', "n")},
         vm_uid_t{0}},
        {"another machine", {entry(0x40, "x", 'T', "mod"), entry(0x40, "y", 't')}, vm_uid_t{7}},
        {"text the printer escapes",
         {entry(0x10, "a&b<c>d\"e'f", 'T', "m&<>\"'"), entry(0x20, "&amp;&#65;", 't'), entry(0x30, "tab\tnew\nline")},
         vm_uid_t{0}},
        {"bytes outside ASCII", {entry(0x10, "\xc3\xa9t\xc3\xa9", 'T', "\xe2\x82\xac"), entry(0x20, "\x01\x7f", 't')},
         vm_uid_t{0}},
        {"largest address", {entry(~std::uint64_t{0}, "top"), entry(0x1, "low")}, vm_uid_t{0}},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.what);
        const lumetra::testsupport::TempDir dir("kernel-symbols");
        auto writer = db::write::create_kernel_symbols_xml_document();
        db::write::write_kernel_symbols_element(*writer, c.vm, c.entries);
        db::write::save_kernel_symbols_xml(*writer, dir.path());
        const std::shared_ptr<const loaded_kernel_symbols_t> read = load_kernel_symbols(dir.path());
        const std::shared_ptr<const loaded_kernel_symbols_t> built = kernel_symbols_from_entries(c.vm, c.entries);
        ASSERT_NE(read, nullptr);
        ASSERT_NE(built, nullptr);
        expect_same_loaded(*built, *read);
        // The index refers into the built set's own entries.
        if (built->metadata.symbols.contains(c.vm)) {
            // Reached only when the machine has code symbols; the first two cases have none, and
            // at() would throw for them.
            const auto& values = built->metadata.symbols.at(c.vm).values();
            for (const auto& [module, machines] : built->module_index) {
                for (const kallsyms_entry_t* e : machines.at(c.vm)) {
                    EXPECT_TRUE(e >= values.data() && e < values.data() + values.size()) << e->symbol;
                }
            }
        }
    }

    // Entries whose file would not read back as they are: the caller is left
    // to read the file (which rejects, cuts or changes them).
    const entries_t unreadable[] = {
        {entry(0x10, "fine"), entry(0x20, "")},
        {entry(0x10, nul_name)},
        {entry(0x10, "x", 'T', nul_module)},
        {entry(0x10, "cr\rlf")},
        {entry(0x10, "x", 't', "cr\r\n")},
    };
    for (const entries_t& entries : unreadable) {
        SCOPED_TRACE(entries.back().symbol);
        EXPECT_EQ(kernel_symbols_from_entries(vm_uid_t{0}, entries), nullptr);
        const lumetra::testsupport::TempDir dir("kernel-symbols");
        auto writer = db::write::create_kernel_symbols_xml_document();
        db::write::write_kernel_symbols_element(*writer, vm_uid_t{0}, entries);
        db::write::save_kernel_symbols_xml(*writer, dir.path());
        try {
            const db_kernel_symbols_metadata_t read = read_kernel_symbols_metadata(dir.path());
            // back() is the entry with the highest address after reading and the last one listed
            // before writing. The bad entry is placed to be both, so the two sides of the
            // comparison speak of the same symbol.
            EXPECT_NE(read.symbols.at(vm_uid_t{0}).values().back(), entries.back());
        } catch (const codec_exception_t&) {
            // Rejected: as unlike the entries as it gets.
        }
    }
    // The same text in a data symbol is never written, so nothing stops it.
    EXPECT_NE(kernel_symbols_from_entries(vm_uid_t{0}, {entry(0x10, "", 'D'), entry(0x20, "cr\r", 'd')}), nullptr);
}

// The loader must not swallow what the reader throws: a data symbol in the file is an error here,
// although the writer would just have left it out.
TEST(KernelSymbols, LoadingRaisesTheReadersErrors) {
    const lumetra::testsupport::TempDir dir("kernel-symbols");
    std::ofstream(dir / "kernel-symbols.xml") << symbols_file(" version=\"1\"", R"(<symbol name="x" type="D" address="0x1"/>)");
    EXPECT_THROW((void)load_kernel_symbols(dir.path()), codec_exception_t);
}

// Each text breaks one rule: a wrong or missing version, a wrong root, a type that is not code, a
// missing name, a type of two letters, a missing address. All have to end in the same codec error.
TEST(KernelSymbols, ReaderRejectsInvalidFiles) {
    const lumetra::testsupport::TempDir dir("kernel-symbols");
    const char* invalid[] = {
        "<?xml version=\"1.0\"?><kallsyms version=\"2\"/>",
        "<?xml version=\"1.0\"?><kallsyms/>",
        "<?xml version=\"1.0\"?><other version=\"1\"/>",
    };
    std::vector<std::string> files(std::begin(invalid), std::end(invalid));
    files.push_back(symbols_file(" version=\"1\"", "<symbol name=\"d\" type=\"D\" address=\"0x10\"/>"));
    files.push_back(symbols_file(" version=\"1\"", "<symbol type=\"T\" address=\"0x10\"/>"));
    files.push_back(symbols_file(" version=\"1\"", "<symbol name=\"n\" type=\"TT\" address=\"0x10\"/>"));
    files.push_back(symbols_file(" version=\"1\"", "<symbol name=\"n\" type=\"T\"/>"));
    for (const std::string& text : files) {
        dir.Write("kernel-symbols.xml", text);
        try {
            (void)read_kernel_symbols_metadata(dir.path());
            FAIL() << "no failure for " << text;
        } catch (const codec_exception_t& error) {
            EXPECT_EQ(error.code().value(), 9) << text;
            EXPECT_NE(std::string(error.what()).find("invalid kernel symbols metadata"), std::string::npos) << text;
        }
    }
    // A malformed number is reported differently from a malformed file. "16 " has valid digits
    // followed by a blank, and the number parser's own error has to reach the caller unchanged.
    dir.Write("kernel-symbols.xml", symbols_file(" version=\"1\"", "<symbol name=\"n\" type=\"T\" address=\"16 \"/>"));
    try {
        (void)read_kernel_symbols_metadata(dir.path());
        FAIL() << "no failure for a trailing blank";
    } catch (const codec_exception_t&) {
        FAIL() << "address error turned into a codec error";
    } catch (const std::system_error& error) {
        EXPECT_EQ(error.code(), std::make_error_code(std::errc::invalid_argument));
        // Position 0 means the message begins with the rejected text, blank included, so the
        // reader can be seen not to have trimmed it.
        EXPECT_EQ(std::string(error.what()).find("16 "), 0U);
    }
}

// The version and the machine id may be hexadecimal too. Since 4096 and 0x1000 are one address,
// the exact search returns the first listed, "dec", and the covering search at 4097 the last
// listed, "hex".
TEST(KernelSymbols, DecimalAndHexadecimalAddressesAreEqual) {
    const lumetra::testsupport::TempDir dir("kernel-symbols");
    dir.Write("kernel-symbols.xml",
              "<?xml version=\"1.0\"?><kallsyms version=\"0x1\"><vm id=\"0x2\">"
              "<symbol name=\"dec\" type=\"T\" address=\"4096\"/><symbol name=\"hex\" type=\"t\" address=\"0x1000\"/>"
              "</vm></kallsyms>");
    const db_kernel_symbols_metadata_t metadata = read_kernel_symbols_metadata(dir.path());
    EXPECT_EQ(find_address_range_entry(metadata, vm_uid_t{2}, 4096)->symbol, "dec");
    EXPECT_EQ(find_covering_kernel_symbol(metadata, vm_uid_t{2}, 4097)->symbol, "hex");
}

// Adds user and system time of the calling thread alone, so other threads of the test program do
// not count. Differences between two calls are what matters, in seconds with microsecond parts.
double cpu_seconds() {
    rusage usage{};
    ::getrusage(RUSAGE_THREAD, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// The reader waits for a file that may still appear and gives up with a codec error. The test asks
// for at least three seconds of waiting and for little processor time in that span.
TEST(KernelSymbols, MissingFileFailsAfterRetryingWithoutSpinning) {
    const lumetra::testsupport::TempDir dir("kernel-symbols");
    // A steady clock, so a change of the system time during the wait cannot alter the measured
    // span.
    const auto started = std::chrono::steady_clock::now();
    const double cpu_before = cpu_seconds();
    try {
        (void)read_kernel_symbols_metadata(dir.path());
        FAIL() << "no failure";
    } catch (const codec_exception_t& error) {
        EXPECT_EQ(error.code().value(), 9);
        EXPECT_NE(std::string(error.what()).find("Could not load kernel symbols metadata"), std::string::npos);
    }
    const std::chrono::duration<double> waited = std::chrono::steady_clock::now() - started;
    EXPECT_GE(waited, std::chrono::seconds(3));
    // Waiting, not spinning: the thread used a small part of the time it
    // waited, however loaded the machine.
    EXPECT_LT((cpu_seconds() - cpu_before) / waited.count(), 0.25);
}

// The host's kernel symbol list where it shows addresses, else none.
entries_t host_kallsyms() {
    // Parses the list by the same rules as the host test above, but reports hidden addresses by an
    // empty list, so the caller can leave the case out and still run its others.
    std::ifstream kallsyms("/proc/kallsyms");
    entries_t entries;
    std::string line;
    bool visible = false;
    while (std::getline(kallsyms, line)) {
        std::istringstream fields(line);
        std::string address;
        std::string type;
        std::string name;
        std::string module;
        fields >> address >> type >> name >> module;
        if (type.size() != 1 || name.empty()) {
            continue;
        }
        if (module.size() > 2 && module.front() == '[') {
            module = module.substr(1, module.size() - 2);
        }
        entries.push_back(entry(std::stoull(address, nullptr, 16), name, type[0], module));
        // Looks at the entry just appended, so the flag has to be updated after push_back. One
        // address other than zero sets it for good.
        visible = visible || entries.back().start_address != 0;
    }
    return visible ? entries : entries_t{};
}

// Symbols that make both orders depend on more than the sort keys: equal
// addresses, one name in several modules and twice in one, data symbols the
// index leaves out.
entries_t tied_symbols() {
    // Eleven entries, one of them data, which leaves ten code symbols; the damage test below
    // relies on that number and on the positions. Five of the ten lie at 0x30, and "k" occurs
    // twice in the kernel image, so neither address nor name alone decides the order.
    return {entry(0x30, "k"),           entry(0x10, "zeta", 'T', "m"), entry(0x30, "k_alias", 'W'),
            entry(0x20, "alpha", 't', "m"), entry(0x25, "data", 'd', "m"), entry(0x30, "dup", 't', "m"),
            entry(0x40, "dup", 't', "m"),   entry(0x30, "dup", 'T', "n"),  entry(0x0, "zero", 'w'),
            entry(0x50, "beta", 'T', "n"),  entry(0x30, "k", 't')};
}

// Has to name the same folder that open_below creates under its base; the tests use it to reach
// the stored files directly.
std::string cache_folder(const lumetra::testsupport::TempDir& base) {
    return base.path() + "/cr-vavuziz/kernel-symbols";
}

// Follows one list through its first build, which stores the orders, and its second, which reads
// them. Both results have to equal an index sorted without a cache.
TEST(KernelSymbolIndexCache, ASecondBuildReadsTheOrdersTheFirstStoredAndEqualsTheSortedIndex) {
    std::vector<std::pair<const char*, entries_t>> lists = {{"tied symbols", tied_symbols()}};
    if (entries_t host = host_kallsyms(); !host.empty()) {
        lists.emplace_back("the host's /proc/kallsyms", std::move(host));
    }
    for (const auto& [what, entries] : lists) {
        SCOPED_TRACE(what);
        const lumetra::testsupport::TempDir base("kernel-index");
        const auto cache = kernel_symbol_index_cache_t::open_below(base.path());
        ASSERT_NE(cache, nullptr);
        // A null cache forces plain sorting and gives the reference for both cached builds.
        const auto sorted = kernel_symbols_from_entries(vm_uid_t{0}, entries, nullptr);
        // Starts as a value that neither build is expected to report, so a source that was never
        // filled in fails the test.
        kernel_symbol_index_source_t first = kernel_symbol_index_source_t::built;
        kernel_symbol_index_source_t second = kernel_symbol_index_source_t::built;
        const auto stored = kernel_symbols_from_entries(vm_uid_t{0}, entries, cache.get(), &first);
        // The file name is derived from the entries, which lets a later build of the same list
        // find it again.
        const std::filesystem::path file =
            std::filesystem::path(cache_folder(base)) / kernel_symbol_index_file_name(entries);
        ASSERT_TRUE(std::filesystem::is_regular_file(file));
        // Taken between the two builds, so that the second one can be shown not to have touched
        // the file.
        struct stat before {};
        ASSERT_EQ(::stat(file.c_str(), &before), 0);
        const auto cached = kernel_symbols_from_entries(vm_uid_t{0}, entries, cache.get(), &second);
        struct stat after {};
        ASSERT_EQ(::stat(file.c_str(), &after), 0);
        EXPECT_EQ(first, kernel_symbol_index_source_t::stored);
        EXPECT_EQ(second, kernel_symbol_index_source_t::cached);
        // The file read was left as it was, not written again.
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
        // Readable and writable by the owner alone.
        EXPECT_EQ(before.st_mode & 0777, 0600U);
        ASSERT_NE(sorted, nullptr);
        ASSERT_NE(stored, nullptr);
        ASSERT_NE(cached, nullptr);
        expect_same_loaded(*stored, *sorted);
        expect_same_loaded(*cached, *sorted);
        // The index read from the cache is the one the model's own build
        // gives, and points into the set's own entries.
        const kernel_module_index_t rebuilt = build_kernel_module_index(cached->metadata);
        ASSERT_EQ(rebuilt.size(), cached->module_index.size());
        for (const auto& [module, machines] : rebuilt) {
            EXPECT_EQ(cached->module_index.at(module), machines) << module;
        }
        // Another list is another file: the first one's orders are not used.
        entries_t other = entries;
        // One address moved by one byte is already a different list. It has to be stored anew
        // under its own name instead of being served from the first file.
        other.back().start_address += 1;
        kernel_symbol_index_source_t third = kernel_symbol_index_source_t::built;
        const auto changed = kernel_symbols_from_entries(vm_uid_t{0}, other, cache.get(), &third);
        EXPECT_EQ(third, kernel_symbol_index_source_t::stored);
        ASSERT_NE(changed, nullptr);
        expect_same_loaded(*changed, *kernel_symbols_from_entries(vm_uid_t{0}, other, nullptr));
    }
}

// Damages a stored file in one way at a time. Each time the next build must report it as replaced,
// return the correctly sorted model all the same, and leave a file behind that the build after
// that can use.
TEST(KernelSymbolIndexCache, ADamagedOrForeignEntryIsRefusedAndRebuilt) {
    const entries_t entries = tied_symbols();
    const std::size_t count = 10;  // the code symbols of tied_symbols()
    // After these 24 bytes come two tables of 4-byte places, first by address and then by name.
    // With ten symbols the address table takes bytes 24 to 63, the name table 64 to 103, and the
    // file 24 + 8 * 10 = 104.
    const std::size_t header = 24;
    // Returns a reference into the string's own buffer, so it may be used only until the string is
    // resized. The offset must leave four bytes before the end.
    const auto place_at = [](std::string& bytes, std::size_t offset) -> std::uint32_t& {
        return *reinterpret_cast<std::uint32_t*>(bytes.data() + offset);
    };
    const auto by_address = [&](std::size_t i) { return header + i * 4; };
    // The name table begins after all the address places, hence count + i: by_name(0) is 24 + 10 *
    // 4 = 64.
    const auto by_name = [&](std::size_t i) { return header + (count + i) * 4; };
    // apply changes the bytes in memory and the loop writes them back afterwards. The path is
    // there for the case that alters the directory entry itself.
    struct damage_t {
        const char* what;
        std::function<void(std::string& bytes, const std::filesystem::path& file)> apply;
    };
    const damage_t damages[] = {
        {"cut short", [](std::string& bytes, const auto&) { bytes.resize(bytes.size() - 4); }},
        {"one byte more", [](std::string& bytes, const auto&) { bytes.push_back('\0'); }},
        {"empty", [](std::string& bytes, const auto&) { bytes.clear(); }},
        {"another magic", [](std::string& bytes, const auto&) { bytes[7] = '9'; }},
        {"another list's hash", [](std::string& bytes, const auto&) { bytes[8] ^= 1; }},
        {"another count", [](std::string& bytes, const auto&) { bytes[16] ^= 1; }},
        {"address order out of order",
         [&](std::string& bytes, const auto&) { std::swap(place_at(bytes, by_address(0)), place_at(bytes, by_address(9))); }},
        {"equal addresses out of list order",
         [&](std::string& bytes, const auto&) {
             // Third and fourth by address: places 0 and 2 ("k" and
             // "k_alias"), both at 0x30. Swapping them breaks only the tie.
             std::uint32_t& a = place_at(bytes, by_address(3));
             std::uint32_t& b = place_at(bytes, by_address(4));
             // Confirms the positions before the swap. Counted from 0, places 3 and 4 follow zero
             // at 0x0, zeta at 0x10 and alpha at 0x20. Were tied_symbols() reordered, the swap
             // could break the address order itself and no longer test the tie.
             ASSERT_EQ(a, 0U);
             ASSERT_EQ(b, 2U);
             std::swap(a, b);
         }},
        {"a place twice", [&](std::string& bytes, const auto&) { place_at(bytes, by_address(1)) = place_at(bytes, by_address(0)); }},
        {"a place past the list", [&](std::string& bytes, const auto&) { place_at(bytes, by_address(3)) = 1000; }},
        {"name order out of order",
         [&](std::string& bytes, const auto&) { std::swap(place_at(bytes, by_name(0)), place_at(bytes, by_name(9))); }},
        {"equal names out of storage order",
         [&](std::string& bytes, const auto&) {
             // The name order starts with the kernel image's two "k".
             std::swap(place_at(bytes, by_name(0)), place_at(bytes, by_name(1)));
         }},
        {"a name place past the list", [&](std::string& bytes, const auto&) { place_at(bytes, by_name(5)) = 10; }},
        {"another list's file under this name",
         [&](std::string& bytes, const auto&) {
             // Produces an intact file for a list that differs in one name. Its count and size are
             // the same, so length alone cannot reveal that it belongs elsewhere.
             const lumetra::testsupport::TempDir other("kernel-index-other");
             const auto cache = kernel_symbol_index_cache_t::open_below(other.path());
             ASSERT_NE(cache, nullptr);
             entries_t changed = entries;
             changed.front().symbol = "k2";
             (void)kernel_symbols_from_entries(vm_uid_t{0}, changed, cache.get());
             bytes = read_text(std::filesystem::path(cache_folder(other)) / kernel_symbol_index_file_name(changed));
             ASSERT_EQ(bytes.size(), header + 8 * count);
         }},
        {"a link to a good copy",
         [&](std::string& bytes, const std::filesystem::path& file) {
             // The copy keeps the good bytes, so the contents give no reason to refuse the file;
             // being a symbolic link has to be enough.
             const std::filesystem::path copy = file.string() + ".copy";
             std::ofstream(copy, std::ios::binary) << bytes;
             bytes.clear();
             std::filesystem::remove(file);
             std::filesystem::create_symlink(copy, file);
         }},
    };
    for (const damage_t& damage : damages) {
        SCOPED_TRACE(damage.what);
        const lumetra::testsupport::TempDir base("kernel-index");
        const auto cache = kernel_symbol_index_cache_t::open_below(base.path());
        ASSERT_NE(cache, nullptr);
        (void)kernel_symbols_from_entries(vm_uid_t{0}, entries, cache.get());
        const std::filesystem::path file =
            std::filesystem::path(cache_folder(base)) / kernel_symbol_index_file_name(entries);
        std::string bytes = read_text(file);
        // Checks the assumed layout before any offset is used, so a changed format fails here and
        // not in a confusing later step.
        ASSERT_EQ(bytes.size(), header + 8 * count);
        damage.apply(bytes, file);
        // Opening the path for writing would follow the link and truncate the good copy, and the
        // case would then test an empty file instead of a link.
        if (!std::filesystem::is_symlink(file)) {
            std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
        }
        // Reset for each damage, so a value left from an earlier round cannot satisfy the check.
        kernel_symbol_index_source_t source = kernel_symbol_index_source_t::built;
        const auto rebuilt = kernel_symbols_from_entries(vm_uid_t{0}, entries, cache.get(), &source);
        EXPECT_EQ(source, kernel_symbol_index_source_t::replaced);
        ASSERT_NE(rebuilt, nullptr);
        // Compared with a build that uses no cache, so a damaged order that slipped through would
        // show as a different sequence.
        expect_same_loaded(*rebuilt, *kernel_symbols_from_entries(vm_uid_t{0}, entries, nullptr));
        // The entry was put right: the next build reads it.
        EXPECT_FALSE(std::filesystem::is_symlink(file));
        const auto again = kernel_symbols_from_entries(vm_uid_t{0}, entries, cache.get(), &source);
        EXPECT_EQ(source, kernel_symbol_index_source_t::cached);
        ASSERT_NE(again, nullptr);
        expect_same_loaded(*again, *rebuilt);
    }
}

// The cache opens only below an absolute path and only in folders that are real directories, held
// by the user and closed to writing by others. In all other cases open_below returns null, which
// leaves the caller to build without a cache.
TEST(KernelSymbolIndexCache, OnlyPrivateFoldersOfTheUserHoldIt) {
    {
        const lumetra::testsupport::TempDir base("kernel-index");
        ASSERT_NE(kernel_symbol_index_cache_t::open_below(base.path()), nullptr);
        struct stat status {};
        ASSERT_EQ(::stat(cache_folder(base).c_str(), &status), 0);
        // Both levels created by open_below are checked, because a folder that others can write to
        // would let them exchange the one inside it.
        EXPECT_EQ(status.st_mode & 0777, 0700U);
        ASSERT_EQ(::stat((base.path() + "/cr-vavuziz").c_str(), &status), 0);
        EXPECT_EQ(status.st_mode & 0777, 0700U);
    }
    EXPECT_EQ(kernel_symbol_index_cache_t::open_below("relative/folder"), nullptr);
    EXPECT_EQ(kernel_symbol_index_cache_t::open_below(""), nullptr);
    struct case_t {
        const char* what;
        std::function<void(const std::string& base)> arrange;
    };
    // Each case prepares a base by hand before open_below sees it. Links are tried at both levels,
    // and the modes are set with chmod because the permissions given at creation depend on the
    // process's umask.
    const case_t refused[] = {
        {"the tool's folder is a link",
         [](const std::string& base) {
             std::filesystem::create_directory(base + "/elsewhere");
             std::filesystem::create_directory_symlink(base + "/elsewhere", base + "/cr-vavuziz");
         }},
        {"the index folder is a link",
         [](const std::string& base) {
             std::filesystem::create_directories(base + "/elsewhere");
             std::filesystem::create_directory(base + "/cr-vavuziz");
             std::filesystem::create_directory_symlink(base + "/elsewhere", base + "/cr-vavuziz/kernel-symbols");
         }},
        {"the index folder is others' to write",
         [](const std::string& base) {
             std::filesystem::create_directories(base + "/cr-vavuziz/kernel-symbols");
             ::chmod((base + "/cr-vavuziz/kernel-symbols").c_str(), 0777);
         }},
        {"the tool's folder is the group's to write",
         [](const std::string& base) {
             std::filesystem::create_directories(base + "/cr-vavuziz");
             ::chmod((base + "/cr-vavuziz").c_str(), 0770);
         }},
        {"the index is a file",
         [](const std::string& base) {
             std::filesystem::create_directories(base + "/cr-vavuziz");
             std::ofstream(base + "/cr-vavuziz/kernel-symbols") << "x";
         }},
    };
    for (const case_t& c : refused) {
        SCOPED_TRACE(c.what);
        const lumetra::testsupport::TempDir base("kernel-index");
        c.arrange(base.path());
        EXPECT_EQ(kernel_symbol_index_cache_t::open_below(base.path()), nullptr);
    }
    // Giving a folder to another user takes root, so these cases are left out for ordinary users.
    if (::geteuid() == 0) {
        // Root keeps nothing in a folder another user holds.
        const lumetra::testsupport::TempDir base("kernel-index");
        std::filesystem::create_directories(base.path() + "/home");
        ASSERT_EQ(::chown((base.path() + "/home").c_str(), 65534, 65534), 0);
        EXPECT_EQ(kernel_symbol_index_cache_t::open_below(base.path() + "/home"), nullptr);
        // A refusal must also leave no trace: the check on the base comes before anything is
        // created in it.
        EXPECT_FALSE(std::filesystem::exists(base.path() + "/home/cr-vavuziz"));
        // Here the base belongs to root and only the folder inside it is foreign, so checking the
        // base alone would not be enough.
        std::filesystem::create_directories(base.path() + "/mine/cr-vavuziz");
        ASSERT_EQ(::chown((base.path() + "/mine/cr-vavuziz").c_str(), 65534, 65534), 0);
        EXPECT_EQ(kernel_symbol_index_cache_t::open_below(base.path() + "/mine"), nullptr);
    }
}

// open_users looks at XDG_CACHE_HOME first, then at .cache below HOME, and returns null when
// neither is set. Each case has its own block, so its variables go out of scope before the next
// one sets them.
TEST(KernelSymbolIndexCache, TheUsersCacheFolderComesFromTheEnvironment) {
    const lumetra::testsupport::TempDir base("kernel-index");
    std::filesystem::create_directories(base.path() + "/home");
    {
        const lumetra::testsupport::ScopedEnv xdg("XDG_CACHE_HOME", base.path() + "/xdg");
        std::filesystem::create_directories(base.path() + "/xdg");
        ASSERT_NE(kernel_symbol_index_cache_t::open_users(), nullptr);
        EXPECT_TRUE(std::filesystem::is_directory(base.path() + "/xdg/cr-vavuziz/kernel-symbols"));
    }
    {
        // A relative XDG_CACHE_HOME counts as unset, and HOME is used. Only the home folder exists
        // beforehand, so .cache has to be created along with the two folders below it.
        const lumetra::testsupport::ScopedEnv xdg("XDG_CACHE_HOME", "relative");
        const lumetra::testsupport::ScopedEnv home("HOME", base.path() + "/home");
        ASSERT_NE(kernel_symbol_index_cache_t::open_users(), nullptr);
        EXPECT_TRUE(std::filesystem::is_directory(base.path() + "/home/.cache/cr-vavuziz/kernel-symbols"));
    }
    {
        const lumetra::testsupport::ScopedEnv xdg("XDG_CACHE_HOME", std::nullopt);
        const lumetra::testsupport::ScopedEnv home("HOME", std::nullopt);
        EXPECT_EQ(kernel_symbol_index_cache_t::open_users(), nullptr);
    }
}

// The counterpart of the missing file: one that turns up during the wait is read as usual. It
// arrives after one second, well within the three seconds the reader is known to wait.
TEST(KernelSymbols, FileRenamedIntoPlaceWhileRetryingIsRead) {
    const lumetra::testsupport::TempDir dir("kernel-symbols");
    dir.Write("staged.xml", symbols_file(" version=\"1\"", "<symbol name=\"late\" type=\"T\" address=\"0x10\"/>"));
    std::thread writer([&] {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        // The complete text is written under another name first and then renamed within the
        // directory, so the reader sees either no file or the whole of it, never a part.
        std::filesystem::rename(dir / "staged.xml", dir / "kernel-symbols.xml");
    });
    // Declared outside the try block because it is examined after the thread has been joined.
    db_kernel_symbols_metadata_t metadata;
    try {
        metadata = read_kernel_symbols_metadata(dir.path());
    } catch (...) {
        // Destroying a thread that has not been joined ends the whole program, so it is joined
        // before the exception travels on and gtest can report it.
        writer.join();
        throw;
    }
    writer.join();
    ASSERT_NE(find_address_range_entry(metadata, vm_uid_t{0}, 0x10), nullptr);
}

}  // namespace
}  // namespace corlith::analysis
