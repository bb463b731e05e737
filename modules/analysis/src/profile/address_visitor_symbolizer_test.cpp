// The address visitor over image metadata that the ELF front end extracted
// from a real x86-64 shared object, checked against llvm-symbolizer.

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <sstream>

#include "analysis/db/executable_path_pool_storage.h"
#include "analysis/profile/address_visitor.h"
#include "jitdump/jitted_code_map.h"
#include "modules/analysis/src/profile/profile_test_support.h"
#include "modules/elfdwarf/src/testing/elf_fixtures.h"
#include "modules/elfdwarf/src/testing/extraction_support.h"

namespace corlith::analysis::profile {
namespace {

using elfdwarf::testing::fixtures_t;
using elfdwarf::testing::run_command;
using elfdwarf::testing::write_text;

// Plain functions, a function with one level of inlining and one with two.
constexpr const char* source_text = R"(volatile int sink;
extern int ext_one(int);
static int __attribute__((noinline)) helper(int x) { return ext_one(x) + 1; }
int exported(int x) { return helper(x) * 3 + 1; }
static inline __attribute__((always_inline)) int square(int x) { sink = x; return x * x; }
int compute(int x) { int s = 0; for (int i = 0; i < x; ++i) { s += square(i); sink = s; } return s; }
static inline __attribute__((always_inline)) void B(int x) { sink = x; sink = x + 1; }
static inline __attribute__((always_inline)) void A(int x) { sink = x * 2; B(x); sink = x * 5; }
void f(int x) { sink = 1; A(x); sink = 3; }
)";

// Builds the library once and reuses an existing file without comparing it to source_text, so an
// edit to the source takes effect only after the old library is gone.
std::filesystem::path build_fixture() {
    const std::filesystem::path out = fixtures_t::get().path("libvisitor.so");
    if (!std::filesystem::exists(out)) {
        const std::filesystem::path source = fixtures_t::get().path("visitor.c");
        write_text(source, source_text);
        // -g supplies the debug information that describes inlined calls, -shared lets the library
        // link although ext_one is defined nowhere, and -nostdlib avoids the need for a C library
        // of the target.
        run_command("clang-22 --target=x86_64-linux-gnu -g -O2 -nostdlib -shared -fPIC -fuse-ld=lld -o " +
                    out.string() + " " + source.string());
    }
    return out;
}

/// Per address, the function names llvm-symbolizer prints, innermost first.
std::vector<std::vector<std::string>> symbolize(const std::filesystem::path& image,
                                                const std::vector<std::uint64_t>& addresses, bool inlines) {
    const std::filesystem::path input = fixtures_t::get().path(inlines ? "addresses-inlines.txt" : "addresses.txt");
    std::ostringstream text;
    for (const std::uint64_t address : addresses) {
        text << "0x" << std::hex << address << "\n";
    }
    write_text(input, text.str());
    std::istringstream output(run_command("llvm-symbolizer-22 --obj=" + image.string() + " --no-demangle " +
                                          (inlines ? "--inlines" : "--no-inlines") + " < " + input.string()));
    std::vector<std::vector<std::string>> result;
    std::vector<std::string> frames;
    std::string line;
    // Each frame takes two lines, a name and a source position, and an empty line ends an address.
    // Code of square inlined into compute prints square, a position, compute, a position and an
    // empty line, which gives {square, compute}.
    bool name_line = true;
    while (std::getline(output, line)) {
        if (line.empty()) {
            result.push_back(std::move(frames));
            // A moved-from vector has an unspecified state, so it is cleared before the next
            // address.
            frames.clear();
            name_line = true;
            continue;
        }
        if (name_line) {
            frames.push_back(line);
        }
        name_line = !name_line;
    }
    return result;
}

/// The names of the functions of the image's symbol table (llvm-objdump).
std::set<std::string> function_symbols(const std::filesystem::path& image) {
    std::set<std::string> names;
    std::istringstream lines(run_command("llvm-objdump-22 -t " + image.string()));
    std::string line;
    while (std::getline(lines, line)) {
        // The flag F with section .text picks functions defined in the library, which leaves out
        // the undefined ext_one. In a line ending in "000000000000001a exported" the text after
        // the last space is the name.
        if (line.find(" F .text") != std::string::npos) {
            names.insert(line.substr(line.rfind(' ') + 1));
        }
    }
    return names;
}

// Draws random addresses from the fixture's functions, resolves each through the visitor and
// compares the names with those llvm-symbolizer gives for the same address.
TEST(AddressVisitorPeer, FunctionsAndInlinedSubroutinesAgreeWithLlvmSymbolizer) {
    const auto path = build_fixture();
    const auto metadata_dir = fixtures_t::get().path("metadata") / "visitor";
    // Metadata left by an earlier run is removed, so that only the new extraction is read.
    std::filesystem::remove_all(metadata_dir);
    const auto extracted = elfdwarf::testing::extract_image(path, metadata_dir);
    const images::function_record_map_t& image = *extracted->map;

    auto const_map = std::make_shared<test::test_const_image_map_t>();
    const_map->add(&image);
    images::warning_tracker_t warnings;
    images::image_map_t image_map(warnings, const_map, std::make_shared<images::image_map_mutable_state_t>());
    executable_path_pool_storage<hashed_executable_path_records_t> paths;
    const executable_path_t& entry = paths.add_executable_path("/data/app/libvisitor.so", build_id_t{});
    // Jitted code and kernel symbols are both empty, so the names checked below must come from the
    // image metadata.
    const jitdump::jitted_code_map_t no_code;
    const generic_process_model_t no_processes;
    const jitted_code_map_wrapper_t wrapper{no_code, no_processes, {}};
    jitted_resolver_t jitted(jitted_image_description_t{}, wrapper);
    const db_kernel_symbols_metadata_t no_kernel;
    global_symbol_tracker_t tracker;
    auto symbols = tracker.acquire_handle();

    const std::set<std::string> functions = function_symbols(path);
    std::vector<const images::function_record_t*> records;
    for (const images::function_record_t& record : image.symbols()) {
        // An empty record cannot be sampled, as the offset below is taken modulo its size; the
        // name filter limits the choice to functions of .text.
        if (record.size > 0 && functions.contains(record.name)) {
            records.push_back(&record);
        }
    }
    ASSERT_GE(records.size(), 4U) << "exported, helper, compute and f";

    // The fixed seed makes each run draw the same sequence of numbers.
    std::mt19937_64 random(1218);
    std::vector<std::uint64_t> addresses;
    std::vector<resolved_location_t> resolved;
    for (int i = 0; i < 10000; ++i) {
        const images::function_record_t& record = *records[random() % records.size()];
        const std::uint64_t offset = random() % record.size;
        // One place is named in two ways: by virtual address for llvm-symbolizer and by file
        // offset for the visitor. With address 0x1340, file_offset 0x340 and offset 5 these are
        // 0x1345 and 0x345.
        addresses.push_back(record.address + offset);
        resolved.push_back(visit_sample_addresses(no_kernel, image_map, jitted, vm_uid_t{0}, unique_thread_id_t{1}, 0,
                                                  frame_address_t{record.file_offset + offset, &entry}, symbols));
        EXPECT_EQ(resolved.back().address, offset);
    }

    // The tracker maps keys to uids and the checks need the reverse. The map is built after the
    // sampling because the visits are what add the symbols.
    std::map<global_symbol_uid_t, image_symbol_key_t> keys;
    for (const auto& [key, value] : tracker.image_symbols()) {
        keys.emplace(value.uid, key);
    }
    const auto plain = symbolize(path, addresses, false);
    const auto nested = symbolize(path, addresses, true);
    // Answers are matched to addresses by position, so a missing block would shift the ones after
    // it.
    ASSERT_EQ(plain.size(), addresses.size());
    ASSERT_EQ(nested.size(), addresses.size());
    std::size_t inlined = 0;
    std::size_t single_level = 0;
    for (std::size_t i = 0; i < addresses.size(); ++i) {
        SCOPED_TRACE(addresses[i]);
        const resolved_location_t& location = resolved[i];
        ASSERT_TRUE(location.has_symbol);
        ASSERT_TRUE(location.is_mapped);
        EXPECT_FALSE(location.in_kernel);
        const image_symbol_key_t key = keys.at(location.symbol_uid);
        EXPECT_EQ(key.image, 3U);
        const images::function_record_t* function = image.find_symbol_by_uid(static_cast<images::symbol_uid_t>(key.symbol));
        ASSERT_NE(function, nullptr);
        ASSERT_EQ(plain[i].size(), 1U);
        EXPECT_EQ(function->name, plain[i][0]);
        // With no inlined call recorded for the address, only the function name is compared.
        if (key.inlined == 0) {
            continue;
        }
        ++inlined;
        const images::inlined_subroutine_record_t* subroutine = image.find_inlined_subroutine(key.inlined);
        ASSERT_NE(subroutine, nullptr);
        const auto& frames = nested[i];
        // Frames run from innermost to outermost, so the last is the function itself and the one
        // before it the outermost inlined call. For B inside A inside f they are {B, A, f}, and
        // index 3 - 2 = 1 gives A. Requiring two frames keeps that index from wrapping.
        ASSERT_GE(frames.size(), 2U);
        EXPECT_EQ(frames.back(), function->name);
        // The metadata keeps the outermost inlined call of an address; with
        // one level of inlining that is the innermost frame too.
        EXPECT_EQ(subroutine->name, frames[frames.size() - 2]);
        if (frames.size() == 2) {
            ++single_level;
            EXPECT_EQ(subroutine->name, frames.front());
        }
    }
    // Without these counts the test could pass with no inlined address sampled at all. The second
    // one holds only if some address has three or more frames.
    EXPECT_GT(single_level, 100U);
    EXPECT_GT(inlined, single_level) << "the two-level chain is sampled too";
}

}  // namespace
}  // namespace corlith::analysis::profile
