/*
 * Checks symbol extraction on ELF fixtures, partly against the output of llvm-objdump and llvm-nm
 * and partly against fixed expectations. Most tests build a staged_image_t, which opens an image
 * and derives its kernel-module flag, valid sections, target and PLT in dependency order. They
 * then pass those results to the function under test, so extraction never runs on a half-prepared
 * image. The parameterized suites repeat one body over several targets, and their case structs
 * carry both the inputs and the expected numbers. The fixtures come from one shared fixtures_t,
 * and files made by a test are placed under its paths.
 */
#include "elfdwarf/detail/symbols_extractor.h"

#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <string>

#include "modules/elfdwarf/src/testing/elf_fixtures.h"
#include "utils/capsift_main.h"

namespace corlith::elfdwarf::detail {
namespace {

using testing::fixtures_t;
using testing::run_command;

/// One image run through the first stages, as the pipeline does.
struct staged_image_t {
    // The initializers depend on each other: every later stage reads mapped.image, valid and plt
    // need kernel_module, and plt also needs target.
    explicit staged_image_t(const std::filesystem::path& path)
        : mapped(open_image_file(path)),
          kernel_module(is_relocatable_kernel_module(mapped.image)),
          valid(get_valid_sections(mapped.image, kernel_module)),
          target(get_target_properties(mapped.image)),
          plt(get_plt_section_and_symbols(mapped.image, target, kernel_module)) {}

    // With no symbol_source the image supplies its own symbols. A caller with a separate debug
    // file passes that file here, while the sections and the PLT still come from the image.
    [[nodiscard]] extracted_symbols_t extract(const image_file_t* symbol_source = nullptr) const {
        return extract_symbols(mapped.image, symbol_source != nullptr ? *symbol_source : mapped.image, valid, plt,
                               kernel_module, {});
    }

    // C++ initializes members in the order they are declared here, not in the order of the
    // constructor's list. Moving mapped below the others, or plt above target, would make a stage
    // read an uninitialized member.
    mapped_image_file_t mapped;
    bool kernel_module;
    valid_sections_t valid;
    target_properties_t target;
    plt_section_and_symbols plt;
};

class symbols_extractor_test : public ::testing::Test {
protected:
    // GoogleTest runs this once per suite, not once per test. The parameterized fixtures below
    // inherit it, so it runs again for their suites in the same process, and the registration has
    // to tolerate repeated calls.
    static void SetUpTestSuite() { register_disassembly_targets(); }
};

/// llvm-objdump's "<sym@plt>" labels: address by name.
std::map<std::string, std::uint64_t> objdump_plt_labels(const std::filesystem::path& path) {
    const std::string text = run_command("llvm-objdump-22 -d --no-show-raw-insn " + path.string());
    std::map<std::string, std::uint64_t> labels;
    // The colon after the bracket limits matches to label lines. "0000000000001340 <ext_one@plt>:"
    // matches and yields 0x1340 for ext_one@plt, while the operand of a call, which prints
    // "<ext_one@plt>" without a colon, does not.
    const std::regex label(R"(([0-9a-f]+) <([^>]+@plt)>:)");
    for (auto it = std::sregex_iterator(text.begin(), text.end(), label); it != std::sregex_iterator(); ++it) {
        labels[(*it)[2]] = std::stoull((*it)[1], nullptr, 16);
    }
    return labels;
}

// The name serves twice, as the fixture library's name and as the suffix of the test's name, so it
// must be unique and made only of letters, digits and underscores. The prelude is the expected
// number of bytes before the first stub.
struct plt_case_t {
    const char* name;
    const char* target;
    std::uint64_t prelude;
};

class plt_test : public symbols_extractor_test, public ::testing::WithParamInterface<plt_case_t> {};

TEST_P(plt_test, stub_records_equal_objdump_labels) {
    const auto path = fixtures_t::get().shared_object(GetParam().name, GetParam().target);
    const staged_image_t staged(path);
    // Stops the test here when there is no PLT, since the optional is dereferenced further down.
    ASSERT_TRUE(staged.plt.section.has_value());
    EXPECT_EQ(staged.plt.prelude_size, GetParam().prelude);
    EXPECT_EQ(staged.plt.entries.size(), 3U);

    std::vector<symbol_record_t> records;
    add_plt_symbol_records(staged.mapped.image, staged.plt, {}, records);
    // One record for the prelude plus one for each of the three stubs. The count matters on its
    // own, because the map built below would merge two records of the same name.
    ASSERT_EQ(records.size(), 4U);
    const std::uint64_t plt_start = staged.plt.section->section.getAddress();
    const std::uint64_t plt_end = plt_start + staged.plt.section->section.getSize();
    EXPECT_EQ(records[0].name, ".plt");
    EXPECT_EQ(records[0].unmangled_name, ".plt");
    EXPECT_EQ(records[0].address, plt_start);
    EXPECT_EQ(records[0].size, GetParam().prelude);

    std::map<std::string, std::uint64_t> ours;
    for (std::size_t i = 1; i < records.size(); ++i) {
        const symbol_record_t& record = records[i];
        ours[record.name] = record.address;
        // A stub reaches to the start of the next one, and the last reaches to the end of the
        // section. With stubs at 0x1010, 0x1020 and 0x1030 and an end of 0x1040, each size is
        // 0x10. The check also covers the order: if addresses went down, the unsigned difference
        // would wrap to a huge value.
        const std::uint64_t next = i + 1 < records.size() ? records[i + 1].address : plt_end;
        EXPECT_EQ(record.size, next - record.address) << record.name;
        EXPECT_EQ(record.section_offset, record.address - plt_start);
        EXPECT_EQ(record.type, 2);
        EXPECT_FALSE(record.is_label);
        EXPECT_FALSE(record.is_thumb);
    }
    EXPECT_EQ(ours, objdump_plt_labels(path));

    std::map<std::string, std::string> unmangled;
    for (const auto& record : records) {
        unmangled[record.name] = record.unmangled_name;
    }
    // A C++ name is demangled and marked with " (plt)", while a C name keeps its "@plt" form. A
    // missing name makes operator[] insert an empty string, so the expectation fails instead of
    // crashing.
    EXPECT_EQ(unmangled["_ZN3foo3barEi@plt"], "foo::bar(int) (plt)");
    EXPECT_EQ(unmangled["ext_one@plt"], "ext_one@plt");

    // File offsets agree with the bytes: the prelude record points at the
    // start of .plt in the file.
    const auto contents = llvm::cantFail(staged.plt.section->section.getContents());
    // Sixteen bytes fit inside the prelude of both targets (16 and 32), so the comparison does not
    // depend on the stubs.
    EXPECT_EQ(std::memcmp(staged.mapped.image.data.data() + records[0].file_offset, contents.data(), 16), 0);
}

INSTANTIATE_TEST_SUITE_P(targets, plt_test,
                         ::testing::Values(plt_case_t{"a64", "aarch64-linux-gnu", 32},
                                           plt_case_t{"x64", "x86_64-linux-gnu", 16}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(symbols_extractor_test, the_step_total_becomes_the_record_count_plus_four) {
    struct monitor_t final : percent_progress_monitor_t {
        void set_label(std::string_view) override {}
        void set_percent(std::uint8_t percent) override { last = percent; }
        void complete() override {}
        void write_message(std::string_view) override {}
        // Starts at -1 so that a monitor that was never called differs from one that was told 0
        // percent.
        int last = -1;
    } monitor;
    image_progress_state_t state{monitor, 0, 1, 0};
    image_progress_t progress(state);
    const staged_image_t staged(fixtures_t::get().shared_object("x86", "x86_64-linux-gnu"));
    const auto extracted = extract_symbols(staged.mapped.image, staged.mapped.image, staged.valid, staged.plt,
                                           staged.kernel_module, {}, &progress);
    EXPECT_EQ(progress.step_count(), extracted.symbols.size() + 4);
    EXPECT_EQ(progress.steps_done(), 1U);
    // The division is an integer one: 96 records give 100 steps and 1 percent, while 200 records
    // give 204 steps and 0 percent.
    EXPECT_EQ(monitor.last, static_cast<int>(100 / (extracted.symbols.size() + 4)));
}

// A table of many symbols is read in blocks on several threads: the records
// (names, demangled names, addresses, sizes, offsets, flags) and the mapping
// symbols are those of reading it on one thread, in the same order, for a
// library of C++ and C functions, and of many names of one function, on
// x86-64 and on AArch64, whose mapping symbols cross the blocks too.
TEST_F(symbols_extractor_test, many_symbols_read_on_several_threads_as_on_one) {
    constexpr int functions = 9000;
    std::string source = "namespace many {\n";
    for (int i = 0; i < functions; ++i) {
        // Every third function has C linkage, which gives 3000 plain names and 6000 in the
        // namespace. The namespace is closed before such a function and reopened after it, so it
        // is open again after every pass and the one closing brace after the loop balances the
        // source.
        if (i % 3 == 0) {
            source += "}\nextern \"C\" ";
        }
        // The constants differ for each function, so no two bodies are the same: f0 returns x * 3
        // + 0 and f1 returns x * 4 + 1.
        source += "__attribute__((noinline)) int f" + std::to_string(i) + "(int x) { return x * " +
                  std::to_string(i + 3) + " + " + std::to_string(i) + "; }\n";
        if (i % 3 == 0) {
            source += "namespace many {\n";
        }
    }
    source += "}\n";
    // Names of one address, whose order only the table gives: they span
    // blocks too.
    constexpr int aliases = 6000;
    // The alias attribute takes the symbol name of its target. f0 can be named directly because
    // index 0 is divisible by three and so has C linkage.
    for (int i = 0; i < aliases; ++i) {
        source += "extern \"C\" int alias" + std::to_string(i) + "(int) __attribute__((alias(\"f0\")));\n";
    }
    const std::filesystem::path source_path = fixtures_t::get().path("many.cpp");
    testing::write_text(source_path, source);
    for (const std::string target : {"x86_64-linux-gnu", "aarch64-linux-gnu"}) {
        SCOPED_TRACE(target);
        const std::filesystem::path library = fixtures_t::get().path("libmany-" + target + ".so");
        // A section per function: a mapping symbol per function on AArch64.
        run_command("clang-22 --target=" + target +
                    " -fuse-ld=lld -nostdlib -shared -fPIC -O1 -ffunction-sections -o " + library.string() + " " +
                    source_path.string());
        const staged_image_t staged(library);
        // Both runs share one staged image, so the worker count is the only input that differs
        // between them.
        const auto extract = [&](std::size_t workers) {
            return extract_symbols(staged.mapped.image, staged.mapped.image, staged.valid, staged.plt,
                                   staged.kernel_module, [] { return false; }, nullptr, workers);
        };
        const extracted_symbols_t one = extract(1);
        const extracted_symbols_t several = extract(8);
        // Both tables (static and dynamic) name every function.
        ASSERT_GE(one.symbols.size(), 2U * (functions + aliases));
        // Must hold before the loop, which indexes both lists with the same i.
        ASSERT_EQ(several.symbols.size(), one.symbols.size());
        std::size_t demangled = 0;
        for (std::size_t i = 0; i < one.symbols.size(); ++i) {
            const symbol_record_t& a = one.symbols[i];
            const symbol_record_t& b = several.symbols[i];
            // Fatal assertions end the test at the first difference. One shifted record would
            // otherwise report a failure for nearly every record after it.
            ASSERT_EQ(a.name, b.name) << i;
            ASSERT_EQ(a.unmangled_name, b.unmangled_name) << i;
            ASSERT_EQ(a.address, b.address) << a.name;
            ASSERT_EQ(a.size, b.size) << a.name;
            ASSERT_EQ(a.section_offset, b.section_offset) << a.name;
            ASSERT_EQ(a.file_offset, b.file_offset) << a.name;
            ASSERT_EQ(a.type, b.type) << a.name;
            ASSERT_EQ(a.is_thumb, b.is_thumb) << a.name;
            ASSERT_EQ(a.is_label, b.is_label) << a.name;
            ASSERT_EQ(a.section.section.getIndex(), b.section.section.getIndex()) << a.name;
            demangled += a.unmangled_name.starts_with("many::f") ? 1 : 0;
        }
        // The C functions demangle to bare names such as f3 and are not counted. The bound is 2 *
        // (9000 - 3000 - 1) = 11998, just under the 12000 that two tables with 6000 namespace
        // functions each provide.
        EXPECT_GE(demangled, 2U * (functions - functions / 3 - 1));
        ASSERT_EQ(several.mapping_symbols.size(), one.mapping_symbols.size());
        // Equal map sizes, together with every key of one being found in the other, mean that both
        // runs cover the same sections.
        for (const auto& [index, symbols] : one.mapping_symbols) {
            ASSERT_TRUE(several.mapping_symbols.contains(index)) << index;
            EXPECT_EQ(several.mapping_symbols.at(index).entries, symbols.entries) << index;
        }
        if (target.starts_with("aarch64")) {
            // The entries are grouped by section index, so the total has to be summed over all
            // sections.
            std::size_t entries = 0;
            for (const auto& [index, symbols] : one.mapping_symbols) {
                entries += symbols.entries.size();
            }
            EXPECT_GE(entries, static_cast<std::size_t>(functions));
        }
    }
}

TEST_F(symbols_extractor_test, kernel_module_has_no_plt) {
    const auto module = fixtures_t::get().object("plt.ko", "x86_64-linux-gnu", "-fPIC",
                                                 "extern int ext(int);\nint f(int x) { return ext(x) + 1; }\n");
    const staged_image_t staged(module);
    EXPECT_TRUE(staged.kernel_module);
    EXPECT_FALSE(staged.plt.section.has_value());
    EXPECT_TRUE(staged.plt.entries.empty());
    const auto symbols = staged.extract().symbols;
    // Only f remains: ext is merely declared in the source, so its symbol is undefined and gets no
    // record.
    ASSERT_EQ(symbols.size(), 1U);
    EXPECT_EQ(symbols[0].name, "f");
}

TEST_F(symbols_extractor_test, table_symbols_and_their_filters) {
    const auto path = fixtures_t::get().shared_object("x64", "x86_64-linux-gnu");
    const staged_image_t staged(path);
    const extracted_symbols_t extracted = staged.extract();

    // A multimap, since a name present in both the static and the dynamic table yields two
    // records. It holds pointers into extracted.symbols, so that vector must stay alive and
    // unchanged while the map is used.
    std::multimap<std::string, const symbol_record_t*> by_name;
    for (const auto& record : extracted.symbols) {
        by_name.emplace(record.name, &record);
    }
    // In both tables: two records at one address.
    ASSERT_EQ(by_name.count("exported"), 2U);
    // The count of two asserted above makes both find and the step to the next element valid, and
    // equal keys are adjacent in a multimap.
    EXPECT_EQ(by_name.find("exported")->second->address, std::next(by_name.find("exported"))->second->address);
    EXPECT_EQ(by_name.count("helper"), 1U) << "static table only";
    EXPECT_EQ(by_name.count("weak_fn"), 2U) << "a weak function elsewhere than 0 stays";
    // The untyped label stays with size 0; the hidden one and the one at its
    // section's end are dropped.
    ASSERT_EQ(by_name.count("visible_label"), 2U);
    const symbol_record_t& label = *by_name.find("visible_label")->second;
    EXPECT_TRUE(label.is_label);
    EXPECT_EQ(label.size, 0U);
    EXPECT_EQ(label.type, 0);
    EXPECT_EQ(by_name.count("hidden_label"), 0U);
    EXPECT_EQ(by_name.count("end_label"), 0U);
    // Undefined externals have no section.
    EXPECT_EQ(by_name.count("ext_one"), 0U);

    const symbol_record_t& exported = *by_name.find("exported")->second;
    EXPECT_EQ(exported.type, 5);
    EXPECT_GT(exported.size, 0U);
    EXPECT_EQ(exported.unmangled_name, "exported");
    EXPECT_EQ(exported.section_offset, exported.address - exported.section.section.getAddress());
    const std::string nm = run_command("llvm-nm-22 " + path.string());
    char expected[64];
    // llvm-nm prints a 64-bit address as 16 zero-padded hex digits, with T for a global symbol in
    // a text section. An address of 0x1330 gives "0000000000001330 T exported", 27 characters,
    // which fits the buffer.
    std::snprintf(expected, sizeof(expected), "%016llx T exported", static_cast<unsigned long long>(exported.address));
    EXPECT_NE(nm.find(expected), std::string::npos) << nm;

    // Sorted by address, the PLT records first at equal addresses.
    for (std::size_t i = 1; i < extracted.symbols.size(); ++i) {
        // Less-or-equal, because a function listed in both tables gives neighbours with the same
        // address.
        EXPECT_LE(extracted.symbols[i - 1].address, extracted.symbols[i].address);
    }
    EXPECT_TRUE(extracted.mapping_symbols.empty()) << "x86-64 has no mapping symbols";
}

TEST_F(symbols_extractor_test, debug_file_supplies_the_static_symbols) {
    auto& fixtures = fixtures_t::get();
    const auto image = fixtures.shared_object("x64", "x86_64-linux-gnu");
    const auto stripped = fixtures.stripped(image);
    const auto debug = fixtures.path("libx64-syms.debug");
    run_command("llvm-objcopy-22 --only-keep-debug " + image.string() + " " + debug.string());

    const staged_image_t staged(stripped);
    const auto without = staged.extract().symbols;
    auto debug_file = map_debug_file(debug);
    ASSERT_TRUE(debug_file.has_value());
    // The mapped debug file goes through this separate parsing step before its image is handed
    // over as the symbol source.
    parse_image_object(debug_file->image);
    const auto with = staged.extract(&debug_file->image).symbols;

    const auto count = [](const std::vector<symbol_record_t>& list, const std::string& name) {
        return std::count_if(list.begin(), list.end(), [&](const auto& r) { return r.name == name; });
    };
    EXPECT_EQ(count(without, "helper"), 0);
    // Exactly one, so reading a second file adds the static symbol without doubling it.
    EXPECT_EQ(count(with, "helper"), 1);
    for (const auto& record : with) {
        // Compares addresses, not contents: each record points back at the staged image, which
        // therefore has to outlive the records. A file made with --only-keep-debug keeps section
        // headers but not the code bytes, so its sections could not stand in for the image's.
        EXPECT_EQ(record.section.file, &staged.mapped.image) << "sections come from the image";
    }
}

// The name has to begin with "$" or "__dl_$", followed by a known letter; a suffix such as ".foo"
// changes nothing. "x$a" shows that the prefix is not searched for inside a name, and "$" alone
// that a missing letter gives no family.
TEST(mapping_symbol_test, names_classify_by_the_letter_after_the_prefix) {
    const std::pair<const char*, std::optional<instruction_family_t>> cases[] = {
        {"$a", instruction_family_t::a32},       {"$x", instruction_family_t::a64},
        {"$x.foo", instruction_family_t::a64},   {"$c", instruction_family_t::a64},
        {"$d.42", instruction_family_t::data},   {"$t", instruction_family_t::t32},
        {"__dl_$t", instruction_family_t::t32},  {"__dl_$a.1", instruction_family_t::a32},
        {"$", std::nullopt},                     {"$q", std::nullopt},
        {"__dl_$", std::nullopt},                {"x$a", std::nullopt},
        {"main", std::nullopt},
    };
    for (const auto& [name, family] : cases) {
        EXPECT_EQ(classify_mapping_symbol(name), family) << name;
    }
}

struct mapping_case_t {
    const char* name;
    const char* target;
    const char* flags;
    bool stripped;
    std::size_t warnings;
};

class mapping_warning_test : public symbols_extractor_test,
                             public ::testing::WithParamInterface<mapping_case_t> {};

TEST_P(mapping_warning_test, stripped_aarch32_images_warn_once) {
    const mapping_case_t& param = GetParam();
    auto& fixtures = fixtures_t::get();
    auto path = fixtures.shared_object(param.name, param.target, param.flags);
    if (param.stripped) {
        // The path is replaced, so the file name expected in the warning text below is that of the
        // stripped file.
        path = fixtures.stripped(path);
    }
    const staged_image_t staged(path);
    const extracted_symbols_t extracted = staged.extract();
    // Stripping removes the static table and the mapping symbols with it, on both architectures.
    // Whether this leads to a warning is decided separately below.
    EXPECT_EQ(extracted.mapping_symbols.empty(), param.stripped);
    for (const auto& [index, mapping] : extracted.mapping_symbols) {
        EXPECT_TRUE(staged.valid.contains(index));
        EXPECT_EQ(mapping.cursor, 0U);
        // The order is by the first member of each entry alone; entries with equal first members
        // are accepted.
        EXPECT_TRUE(std::is_sorted(mapping.entries.begin(), mapping.entries.end(),
                                   [](const auto& a, const auto& b) { return a.first < b.first; }));
    }

    analysis::images::warning_tracker_t tracker;
    // The second call repeats the first with the same arguments, and the expected count stays at
    // one or zero, so a repeated warning must not add an entry.
    for (int i = 0; i < 2; ++i) {
        add_mapping_symbol_warning(tracker, staged.mapped.image, staged.valid, extracted.mapping_symbols,
                                   staged.target);
    }
    ASSERT_EQ(tracker.warnings.size(), param.warnings);
    // Guards the dereference of begin(), which would be invalid on the empty set of the other
    // cases.
    if (param.warnings == 1) {
        const warning_t& warning = *tracker.warnings.begin();
        EXPECT_EQ(warning.title, "Program Image Processing");
        EXPECT_EQ(warning.description, "The program file \"" + path.filename().string() +
                                           "\" has been stripped of all orvane mapping symbols and cannot be "
                                           "correctly decoded. Disassembly may be missing or inaccurate.");
        EXPECT_EQ(warning.severity, warning_severity_t::medium);
        EXPECT_EQ(warning.category, warning_category_t::elf_dwarf);
    }
}

// The four cases cross two architectures with stripped and unstripped. Only the stripped 32-bit
// ARM image expects a warning; the stripped AArch64 one has no mapping symbols either, yet expects
// none.
INSTANTIATE_TEST_SUITE_P(
    images, mapping_warning_test,
    ::testing::Values(mapping_case_t{"arm", "armv7a-linux-gnueabihf", "-marm", true, 1},
                      mapping_case_t{"arm_unstripped", "armv7a-linux-gnueabihf", "-marm", false, 0},
                      mapping_case_t{"a64", "aarch64-linux-gnu", "", true, 0},
                      mapping_case_t{"a64_unstripped", "aarch64-linux-gnu", "", false, 0}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace corlith::elfdwarf::detail
