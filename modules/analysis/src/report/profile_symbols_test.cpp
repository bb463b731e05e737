// Naming the symbols of a profile: bare, kernel, image and JIT symbols
// resolved through a real image map over a constant image map of the test's
// own, and the images handed from the raw metadata to the image map.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "analysis/db/read/metadata/db_counters_metadata.h"
#include "analysis/images/function_record_map.h"
#include "analysis/images/image_map.h"
#include "analysis/report/profile_report.h"
#include "analysis/report/raw_profile_metadata.h"
#include "core/assertion.h"
#include "core/codec/pack_int.h"
#include "modules/analysis/src/images/image_metadata_test_support.h"
#include "modules/analysis/src/utils/child_process_test_support.h"

namespace corlith::analysis::report {
namespace {

using images::function_record_map_t;
using images::function_record_t;
using images::image_instance_uid_t;
using profile::global_symbol_uid_t;

constexpr global_symbol_uid_t g(std::uint64_t uid) { return static_cast<global_symbol_uid_t>(uid); }

// Compared as a whole with the file name in the assertion's location, so a duplicate or
// missing-image check that moves to another source file makes these tests fail.
constexpr std::string_view resolution_source = "modules/analysis/src/report/raw_profile_metadata.cpp";

/// The text and source file of the assertion failure `f` raises ("" when
/// none).
template <typename F>
std::pair<std::string, std::string> failure_of(F&& f) {
    // Only assertion failures are caught. An exception of another type leaves the helper and fails
    // the calling test instead of passing for "no failure".
    try {
        f();
    } catch (const assertion_failure_t& e) {
        return {e.what(), std::string(e.location().file_name())};
    }
    return {};
}

// Each record covers 0x10 bytes, so callers space their addresses by 0x10 to get functions that
// adjoin without overlapping. The file offset simply equals the address.
function_record_t symbol_record(std::uint64_t uid, std::uint64_t address, std::string name,
                                std::string unmangled_name) {
    function_record_t record;
    record.uid = static_cast<images::symbol_uid_t>(uid);
    record.file_offset = address;
    record.address = address;
    record.size = 0x10;
    record.name = std::move(name);
    record.unmangled_name = std::move(unmangled_name);
    return record;
}

/// An image with three symbols (one without a demangled name) and two inlined
/// subroutines (one without a demangled name).
std::unique_ptr<function_record_map_t> make_image(std::uint64_t uid, std::string image_name,
                                                  std::string entry_name = "", std::uint64_t image_hash = 0) {
    images::image_metadata_header_t header;
    header.image_hash = image_hash;
    // Braced initialisers are evaluated from left to right, so the path is built from image_name
    // before the second one moves it away. In a plain function call that order would not be
    // guaranteed.
    images::image_description_t description{"/capture/db/image-metadata/" + image_name, std::move(image_name),
                                            std::move(entry_name)};
    std::vector<function_record_t> symbols;
    // The uids 1, 2 and 7 have a gap, so a lookup that took a uid for a position in the vector
    // would not find the third symbol.
    symbols.push_back(symbol_record(1, 0x1000, "_Z4mainv", "main()"));
    symbols.push_back(symbol_record(2, 0x1010, "helper", ""));
    symbols.push_back(symbol_record(7, 0x1020, "_Z3sumPKii", "sum(int const*, int)"));
    images::inlined_subroutines_t inlines;
    // Inlined subroutines are numbered apart from the symbols, here 4 and 5. The tests pass 0
    // where a symbol has no inlined part.
    inlines.emplace(4, images::inlined_subroutine_record_t{"_Z3addii", "add(int, int)"});
    inlines.emplace(5, images::inlined_subroutine_record_t{"square", ""});
    return std::make_unique<function_record_map_t>(static_cast<image_instance_uid_t>(uid), std::move(description),
                                                   std::move(header), std::move(symbols),
                                                   std::vector<images::function_region_t>{}, std::move(inlines),
                                                   images::source_files_t{}, 0, 0, 0x1000, 0x1030);
}

// The capture's constant image map as the test fills it; it records every
// uid it is asked for.
class test_const_image_map_t final : public images::const_image_map_interface_t {
public:
    // Hands the image to the map and returns a borrowed pointer for later comparisons. Uids must
    // differ: emplace keeps the image already stored under a uid, and the returned pointer would
    // then refer to one the map does not hold.
    const function_record_map_t* add(std::unique_ptr<function_record_map_t> image) {
        const function_record_map_t* raw = image.get();
        images_.emplace(static_cast<std::uint64_t>(raw->image_uid()), std::move(image));
        return raw;
    }

    // The uid is noted before the search, so lookups that find nothing are recorded too. Tests use
    // this to show which images were asked for and which were not.
    const function_record_map_t* find_function_record_map(image_instance_uid_t uid) const override {
        asked.insert(static_cast<std::uint64_t>(uid));
        const auto it = images_.find(static_cast<std::uint64_t>(uid));
        return it == images_.end() ? nullptr : it->second.get();
    }
    // Lookups by path and by kernel address find nothing here, so an image from this map can only
    // be reached through its uid.
    const function_record_map_t* find_function_record_map_for_path(images::warning_tracker_t&,
                                                                   const executable_path_t&) const override {
        return nullptr;
    }
    std::optional<kernel_address_t> map_kernel_address(std::uint64_t, std::uint64_t) const override {
        return std::nullopt;
    }
    // Lies above the uids 3, 4 and 6 that the tests give their images, so a uid handed out from
    // here does not meet one of theirs.
    image_instance_uid_t next_free_uid() const override { return static_cast<image_instance_uid_t>(100); }
    bool single_container() const override { return false; }
    const images::container_map_t& containers() const override { return containers_; }
    const std::vector<const function_record_map_t*>& container_images_without_offset() const override {
        return without_offset_;
    }

    // Mutable because the lookup that records into it is const in the interface.
    mutable std::set<std::uint64_t> asked;

private:
    std::unordered_map<std::uint64_t, std::unique_ptr<function_record_map_t>> images_;
    images::container_map_t containers_;
    std::vector<const function_record_map_t*> without_offset_;
};

class profile_symbols_test : public ::testing::Test {
protected:
    // Image 3 has a plain name. Image 4 also has an entry name, the library inside a package,
    // which its symbols must show in place of the package's name.
    profile_symbols_test() {
        app = const_map->add(make_image(3, "app"));
        packaged = const_map->add(make_image(4, "com.example.apk", "lib/arm64-v8a/libgame.so"));
    }

    // Built on the first call and kept, so a test can still add images to const_map and state
    // before it. Later calls in the same test resolve against the same map.
    images::image_map_t& image_map() {
        if (map_ == nullptr) {
            map_ = std::make_unique<images::image_map_t>(warnings, const_map, state);
        }
        return *map_;
    }

    /// Puts a JIT code image where the image map build leaves it.
    const function_record_map_t* add_jitted_code_image() {
        // Stored directly in the mutable state and not in const_map, so finding it shows that the
        // image map looks at the state's own records. Call this before the symbols are resolved.
        auto jitted = make_image(jit_code_image_uid, std::string(images::jitted_code_image_name));
        const function_record_map_t* raw = jitted.get();
        state->function_record_maps.emplace(jit_code_image_uid, std::move(jitted));
        return raw;
    }

    images::warning_tracker_t warnings;
    std::shared_ptr<test_const_image_map_t> const_map = std::make_shared<test_const_image_map_t>();
    std::shared_ptr<images::image_map_mutable_state_t> state = std::make_shared<images::image_map_mutable_state_t>();
    const function_record_map_t* app = nullptr;
    const function_record_map_t* packaged = nullptr;
    raw_profile_metadata_t raw;

private:
    // Declared last and therefore destroyed first, while the warnings, the constant map and the
    // state it was built from still exist.
    std::unique_ptr<images::image_map_t> map_;
};

TEST(add_profile_symbol, parent_defaults_to_self_texts_are_taken_and_uids_are_unique) {
    profile_symbols_t symbols;
    std::string image = "libc.so.6";
    std::string name = "memcpy";
    std::string inlined = "copy_words";
    // An unknown parent stands for "none given", and the symbol then becomes its own parent, here
    // uid 9. The add with parent 9 further down shows that a given parent is kept.
    profile_symbol_t& added =
        add_profile_symbol(symbols, 0x42, g(9), global_symbol_uid_t::unknown, std::move(image), std::move(name),
                           std::move(inlined), false);
    EXPECT_EQ(added.parent_uid, g(9));
    EXPECT_EQ(added.order_key, 0x42U);
    EXPECT_EQ(added.image_name(), "libc.so.6");
    EXPECT_EQ(added.symbol_name(), "memcpy");
    EXPECT_EQ(added.inlined_name(), "copy_words");
    EXPECT_FALSE(added.is_kernel);
    EXPECT_EQ(added.function_records, nullptr);
    EXPECT_EQ(added.symbol_record, nullptr);
    EXPECT_EQ(added.inlined_subroutine_record, nullptr);
    EXPECT_EQ(added.inlined_subroutine_uid, images::inlined_subroutine_uid_t::unknown_name);
    // Empty sources show that the texts were moved into the table and not copied.
    EXPECT_TRUE(image.empty());
    EXPECT_TRUE(name.empty());
    EXPECT_TRUE(inlined.empty());

    EXPECT_EQ(add_profile_symbol(symbols, 0, g(10), g(9), {}, {}, {}, true).parent_uid, g(9));
    // The reference from the first add must still be good after another symbol went in, because
    // callers such as add_report_symbol write through it after the insertion.
    EXPECT_EQ(&symbols.at(g(9)), &added);

    // The add with a uid already in use has to fail without touching the table. It passes false
    // for the kernel flag, and the entry made earlier for uid 10 still says true afterwards.
    const auto [text, file] =
        failure_of([&] { (void)add_profile_symbol(symbols, 1, g(10), g(10), {}, {}, {}, false); });
    EXPECT_EQ(text, "Duplicate symbol uid detected");
    EXPECT_EQ(file, resolution_source);
    EXPECT_EQ(symbols.size(), 2U);
    EXPECT_TRUE(symbols.at(g(10)).is_kernel);
}

// Names no image map holds are kept by the symbol: they stay readable in
// a copy of the table and in a moved one once the first table is gone,
// short (kept inside the string) and long alike, and the empty names of a
// bare symbol keep nothing.
TEST(add_profile_symbol, kept_names_outlive_the_table_they_were_added_to) {
    struct case_t {
        std::string image;
        std::string symbol;
        std::string inlined;
    };
    const std::string long_name(300, 'x');
    const std::vector<case_t> cases{
        {"kernel", "schedule", ""},
        {"ext4.ko", long_name + "_write_iter", ""},
        {long_name, "f", long_name + "_inlined"},
        {"", "\"quoted\"\n", ""},
    };
    profile_symbols_t copied;
    profile_symbols_t moved;
    {
        profile_symbols_t first;
        for (std::size_t i = 0; i < cases.size(); ++i) {
            // A working copy, because the call below moves the texts out and the originals are
            // compared again after the tables have been copied.
            case_t texts = cases[i];
            (void)add_profile_symbol(first, i, g(100 + i), global_symbol_uid_t::unknown, std::move(texts.image),
                                     std::move(texts.symbol), std::move(texts.inlined), true);
        }
        (void)add_profile_symbol(first, 0, g(99), global_symbol_uid_t::unknown, {}, {}, {}, false);
        // One table is copied straight from the first, the other is moved from a second copy. Both
        // sources are gone at the end of this scope, so a name that still viewed their storage
        // would dangle in the checks that follow.
        copied = first;
        profile_symbols_t second = first;
        moved = std::move(second);
    }
    for (const profile_symbols_t* table : {&copied, &moved}) {
        ASSERT_EQ(table->size(), cases.size() + 1);
        for (std::size_t i = 0; i < cases.size(); ++i) {
            const profile_symbol_t& s = table->at(g(100 + i));
            EXPECT_EQ(s.image_name(), cases[i].image) << i;
            EXPECT_EQ(s.symbol_name(), cases[i].symbol) << i;
            EXPECT_EQ(s.inlined_name(), cases[i].inlined) << i;
            ASSERT_NE(s.owned_names, nullptr) << i;
            // Equal text alone could also come from storage elsewhere. The address shows that the
            // view points into the texts this symbol keeps, where slot 1 is the symbol name.
            EXPECT_EQ(s.symbol_name().data(), (*s.owned_names)[1].data()) << i;
        }
        const profile_symbol_t& bare = table->at(g(99));
        EXPECT_EQ(bare.owned_names, nullptr);
        EXPECT_TRUE(bare.image_name().empty() && bare.symbol_name().empty() && bare.inlined_name().empty());
    }
    // Setting new names replaces the kept ones; empty ones keep nothing.
    profile_symbol_t& s = copied.at(g(101));
    keep_profile_symbol_names(s, "vmlinux", "do_idle", "");
    EXPECT_EQ(s.image_name(), "vmlinux");
    EXPECT_EQ(s.symbol_name(), "do_idle");
    keep_profile_symbol_names(s, "", "", "");
    EXPECT_EQ(s.owned_names, nullptr);
    EXPECT_TRUE(s.symbol_name().empty());
}

// Environment variable that carries the path of the figures file. Its presence is also what tells
// the measuring test that it runs as the child.
constexpr const char* child_figures = "CORLITH_PROFILE_SYMBOLS_FIGURES";
// 20,000 names of 2,000 bytes make 40,000,000 bytes, or 39,062 KiB, large enough for a copy to
// stand out from the noise of the allocator and of page granularity.
constexpr std::size_t long_named_symbols = 20000;
constexpr std::size_t long_name_size = 2000;

/// An image of `long_named_symbols` functions whose demangled names are
/// `long_name_size` bytes long, each its own.
std::unique_ptr<function_record_map_t> make_image_of_long_names(std::uint64_t uid) {
    images::image_description_t description{"/capture/db/image-metadata/libwide.so", "libwide.so", ""};
    std::vector<function_record_t> symbols;
    symbols.reserve(long_named_symbols);
    for (std::size_t i = 0; i < long_named_symbols; ++i) {
        std::string name = std::to_string(i);
        // The index comes first and padding fills the rest, so the names differ and all have the
        // same size: index 7 gives "7" followed by 1,999 times "n".
        std::string unmangled = name + std::string(long_name_size - name.size(), 'n');
        // Symbol uids start at 1, since 0 means code outside any symbol.
        symbols.push_back(symbol_record(i + 1, 0x1000 + (0x10 * i), "f" + name, std::move(unmangled)));
    }
    return std::make_unique<function_record_map_t>(
        static_cast<image_instance_uid_t>(uid), std::move(description), images::image_metadata_header_t{},
        std::move(symbols), std::vector<images::function_region_t>{}, images::inlined_subroutines_t{},
        images::source_files_t{}, 0, 0, 0x1000, 0x1000 + (0x10 * long_named_symbols));
}

/// Runs only as the child of profile_symbols_memory: names every symbol of
/// an image of long names and writes how far its resident size rose above
/// what it held with the image map built, the size of the names, and how
/// far it rose making one copy of the names, KiB. The copy is measured in the
/// same process, so that it costs what a copy costs under this build's
/// allocator and sanitizer.
TEST_F(profile_symbols_test, child_names_the_symbols_of_long_names) {
    // In a normal run the variable is not set and the test skips itself, so the expensive image is
    // built only for the measurement.
    const char* figures_file = std::getenv(child_figures);
    if (figures_file == nullptr) {
        GTEST_SKIP() << "only run by profile_symbols_memory";
    }
    // Has to come before image_map(), which builds the map on its first call.
    const_map->add(make_image_of_long_names(6));
    for (std::size_t i = 0; i < long_named_symbols; ++i) {
        // The fields are uid, parent, image, symbol and inlined subroutine. Profile uid 1000 + i
        // refers to symbol i + 1 of image 6, and nothing is inlined.
        raw.image_symbols.push_back({g(1000 + i), g(0), 6, i + 1, 0});
    }
    images::image_map_t& map = image_map();
    // The order matters: the map is already built, the peak is reset, and then the current size is
    // read. What the image itself occupies therefore counts towards the baseline and not towards
    // the rise.
    ASSERT_TRUE(testing::reset_peak_rss()) << "the peak RSS cannot be reset here";
    const long before = testing::resident_kib().current;
    const resolved_profile_metadata_t resolved = resolve_profile_symbols(raw, map);
    // Read right after the resolution, before anything else in the test can raise the peak. It
    // also catches memory that was used for a moment and freed again.
    const long peak = testing::resident_kib().peak;
    ASSERT_EQ(resolved.symbols.size(), long_named_symbols);
    EXPECT_EQ(resolved.symbols.at(g(1007)).symbol_name().size(), long_name_size);

    // What one copy of the names costs here: each symbol's name as a
    // string of its own.
    ASSERT_TRUE(testing::reset_peak_rss()) << "the peak RSS cannot be reset here";
    // A second baseline, taken with the resolved table still alive, so the table is not counted as
    // part of what the copy costs.
    const long before_copy = testing::resident_kib().current;
    std::vector<std::string> copies;
    // Reserved up front so that a growing vector does not hold its old and new storage at once and
    // raise the measured peak.
    copies.reserve(long_named_symbols);
    for (std::size_t i = 0; i < long_named_symbols; ++i) {
        // symbol_name() gives a view, and building a string from it makes the real copy that the
        // parent test takes as its yardstick.
        copies.emplace_back(resolved.symbols.at(g(1000 + i)).symbol_name());
    }
    const long copy_peak = testing::resident_kib().peak;
    ASSERT_EQ(copies.back().size(), long_name_size);
    // Rise, size of the names and cost of one copy, in KiB and separated by blanks. The parent
    // reads them in this same order.
    std::ofstream(figures_file) << (peak - before) << " " << (long_named_symbols * long_name_size / 1024) << " "
                                << (copy_peak - before_copy) << "\n";
}

// The table of a profile's symbols views the names the image's records hold:
// naming 20,000 symbols of 2,000-byte names adds their table, not a second
// copy of the 39 MiB of names.
TEST(profile_symbols_memory, naming_symbols_adds_no_copy_of_their_names) {
    // Checked in the parent as well, so a system without these figures gives a skip here and not a
    // failure reported by the child.
    if (!testing::reset_peak_rss() || testing::resident_kib().peak < 0) {
        GTEST_SKIP() << "this kernel lets no process reset or read its peak RSS";
    }
    // The measurement needs a process in which other tests have not already grown the heap. The
    // process id in the file name keeps test runs at the same time from sharing a figures file.
    const testing::child_figures_t told = testing::figures_of_measuring_child(
        "profile_symbols_test.child_names_the_symbols_of_long_names", child_figures,
        std::filesystem::temp_directory_path() / ("profile-symbols-figures-" + std::to_string(::getpid())), {});
    ASSERT_TRUE(told.failure.empty()) << "the child " << told.failure;
    std::istringstream in(told.figures);
    long rise = -1;
    long names = -1;
    long copy = -1;
    ASSERT_TRUE(in >> rise >> names >> copy) << "the child told no figures";
    // A copy holds about the names themselves, whatever the build adds (some
    // of it may land in pages freed earlier).
    ASSERT_GE(copy, names / 2) << "one copy of " << names << " KiB of names raised the resident size " << copy
                               << " KiB";
    // With a copy of about 39,062 KiB the limit is near 9,765 KiB. A table of 20,000 symbols at 72
    // bytes each takes about 1,406 KiB, so there is room for overhead but not for the names.
    EXPECT_LT(rise, copy / 4) << "resident size rose " << rise << " KiB naming symbols with " << names
                              << " KiB of names; one copy of them raised it " << copy << " KiB";
}

// A profile lists every symbol of every image in --analyze-all-symbols
// mode, hundreds of thousands of them: a symbol holds its records and at
// most one pointer to texts of its own, no names.
TEST(profile_symbols_memory, a_symbol_holds_records_not_names) {
    // Nine pointers are 72 bytes on a 64-bit platform. A few std::string members in the symbol
    // would already go past that.
    EXPECT_LE(sizeof(profile_symbol_t), 9 * sizeof(void*));
}

TEST_F(profile_symbols_test, bare_and_kernel_symbols) {
    raw.bare_symbol_uids = {g(11), g(12)};
    // A module name gets ".ko" appended, so "ext4" becomes "ext4.ko". The entry below has no
    // module name and is shown under the image name "kernel".
    raw.kernel_symbols.push_back({g(20), "ext4", "ext4_file_write_iter", 0xffff800010a00000});
    raw.kernel_symbols.push_back({g(21), "", "schedule", 0xffff800008100000});
    const resolved_profile_metadata_t resolved = resolve_profile_symbols(raw, image_map());
    ASSERT_EQ(resolved.symbols.size(), 4U);
    for (const std::uint64_t uid : {11U, 12U}) {
        const profile_symbol_t& s = resolved.symbols.at(g(uid));
        // A bare symbol has neither an address nor a record to order by, so it takes the largest
        // 64-bit value and sorts behind the others in ascending order.
        EXPECT_EQ(s.order_key, ~std::uint64_t{0});
        EXPECT_EQ(s.parent_uid, g(uid));
        EXPECT_TRUE(s.image_name().empty());
        EXPECT_TRUE(s.symbol_name().empty());
        EXPECT_TRUE(s.inlined_name().empty());
        EXPECT_FALSE(s.is_kernel);
        EXPECT_EQ(s.function_records, nullptr);
    }
    const profile_symbol_t& module = resolved.symbols.at(g(20));
    EXPECT_EQ(module.image_name(), "ext4.ko");
    EXPECT_EQ(module.symbol_name(), "ext4_file_write_iter");
    // A kernel symbol is ordered by its address, not by a uid within an image.
    EXPECT_EQ(module.order_key, 0xffff800010a00000U);
    EXPECT_EQ(module.parent_uid, g(20));
    EXPECT_TRUE(module.is_kernel);
    EXPECT_TRUE(module.inlined_name().empty());
    EXPECT_EQ(module.function_records, nullptr);
    const profile_symbol_t& kernel = resolved.symbols.at(g(21));
    EXPECT_EQ(kernel.image_name(), "kernel");
    EXPECT_EQ(kernel.symbol_name(), "schedule");
    EXPECT_TRUE(kernel.is_kernel);
    // The kernel symbols' texts were moved out of the raw metadata.
    for (const raw_kernel_symbol_t& k : raw.kernel_symbols) {
        EXPECT_TRUE(k.module_name.empty());
        EXPECT_TRUE(k.symbol_name.empty());
    }
    // No image was looked up at all.
    EXPECT_TRUE(const_map->asked.empty());
}

// Each case brings one uid in twice through a different pair of sources. All of them must end in
// the same assertion, whichever source was processed first.
TEST_F(profile_symbols_test, duplicate_uids_fail) {
    struct case_t {
        const char* what;
        std::function<void(raw_profile_metadata_t&)> fill;
    };
    const std::vector<case_t> cases{
        {"bare and kernel",
         [](raw_profile_metadata_t& m) {
             m.bare_symbol_uids.insert(g(5));
             m.kernel_symbols.push_back({g(5), "", "start_kernel", 0x1000});
         }},
        {"two kernel symbols",
         [](raw_profile_metadata_t& m) {
             m.kernel_symbols.push_back({g(6), "nfs", "a", 1});
             m.kernel_symbols.push_back({g(6), "nfs", "b", 2});
         }},
        {"two image symbols",
         [](raw_profile_metadata_t& m) {
             // The two entries name different functions, 1 and 2, of the same image. It is the
             // profile uid alone that must not repeat.
             m.image_symbols.push_back({g(7), g(0), 3, 1, 0});
             m.image_symbols.push_back({g(7), g(0), 3, 2, 0});
         }},
        {"kernel and image symbol",
         [](raw_profile_metadata_t& m) {
             m.kernel_symbols.push_back({g(8), "", "a", 1});
             m.image_symbols.push_back({g(8), g(0), 3, 1, 0});
         }},
        {"image and JIT symbol",
         [](raw_profile_metadata_t& m) {
             m.image_symbols.push_back({g(9), g(0), 3, 1, 0});
             m.jit_symbols.push_back({g(9), g(0), 1, 0, 0x7000});
         }},
        // The image symbols are made in blocks of 4096: a uid met again in
        // a later block, in the last one, or in a block and a kernel symbol.
        {"image symbols in two blocks",
         [](raw_profile_metadata_t& m) {
             // The first block takes indices 0 to 4095, with uids 1000 to 5095. The extra entry
             // with uid 1010 has index 5000, so it falls into the second and last block while its
             // twin is in the first.
             for (std::uint64_t i = 0; i < 5000; ++i) {
                 m.image_symbols.push_back({g(1000 + i), g(0), 3, 1, 0});
             }
             m.image_symbols.push_back({g(1010), g(0), 3, 2, 0});
         }},
        {"image symbols in the first and the third block",
         [](raw_profile_metadata_t& m) {
             // Index 8999 lies in the third block, which starts at 8192, and repeats uid 1000 of
             // index 0. The whole second block lies between them.
             for (std::uint64_t i = 0; i < 9000; ++i) {
                 m.image_symbols.push_back({g(i == 8999 ? 1000 : 1000 + i), g(0), 3, 1, 0});
             }
         }},
        {"kernel symbol and an image symbol of a later block",
         [](raw_profile_metadata_t& m) {
             // Uid 6500 is met again at i = 4500, since 2000 + 4500 = 6500, and that index is in
             // the second block.
             m.kernel_symbols.push_back({g(6500), "", "a", 1});
             for (std::uint64_t i = 0; i < 5000; ++i) {
                 m.image_symbols.push_back({g(2000 + i), g(0), 3, 1, 0});
             }
         }},
    };
    // Without this image the JIT case would stop at the missing image and never reach the
    // duplicate check.
    add_jitted_code_image();
    for (const case_t& c : cases) {
        // Fresh for each case, because resolving moves texts out of the metadata and entries of
        // one case must not meet those of the next.
        raw_profile_metadata_t metadata;
        c.fill(metadata);
        const auto [text, file] = failure_of([&] { (void)resolve_profile_symbols(metadata, image_map()); });
        EXPECT_EQ(text, "Duplicate symbol uid detected") << c.what;
        EXPECT_EQ(file, resolution_source) << c.what;
    }
}

TEST_F(profile_symbols_test, image_symbols_take_names_order_and_records_from_the_image) {
    // The entries cover each choice once: demangled or plain name, inlined or not, symbol known or
    // 0, and image with or without an entry name.
    raw.image_symbols.push_back({g(30), g(0), 3, 1, 0});   // main(), not inlined
    raw.image_symbols.push_back({g(31), g(30), 3, 1, 4});  // add() inlined into main()
    raw.image_symbols.push_back({g(32), g(0), 3, 2, 5});   // names without demangled forms
    raw.image_symbols.push_back({g(33), g(0), 3, 0, 0});   // code of app outside any symbol
    raw.image_symbols.push_back({g(34), g(0), 4, 7, 0});   // a library inside a package
    raw.image_symbols.push_back({g(35), g(0), 4, 0, 0});
    const resolved_profile_metadata_t resolved = resolve_profile_symbols(raw, image_map());
    ASSERT_EQ(resolved.symbols.size(), 6U);

    struct expected_t {
        std::uint64_t uid;
        std::uint64_t parent;
        std::uint64_t order_key;
        std::string image;
        std::string symbol;
        std::string inlined;
        const function_record_map_t* map;
        std::uint64_t symbol_uid;
        std::uint64_t inlined_uid;
    };
    // Code outside any symbol is ordered by the negated image id, which wraps around: 0 - 3 is
    // 18446744073709551613. That is far above the small symbol uids, so such code sorts behind the
    // named functions.
    const std::vector<expected_t> expected{
        {30, 30, 1, "app", "main()", "", app, 1, 0},
        {31, 30, 1, "app", "main()", "add(int, int)", app, 1, 4},
        {32, 32, 2, "app", "helper", "square", app, 2, 5},
        {33, 33, std::uint64_t{0} - 3, "app", "", "", app, 0, 0},
        {34, 34, 7, "lib/arm64-v8a/libgame.so", "sum(int const*, int)", "", packaged, 7, 0},
        {35, 35, std::uint64_t{0} - 4, "lib/arm64-v8a/libgame.so", "", "", packaged, 0, 0},
    };
    for (const expected_t& e : expected) {
        const profile_symbol_t& s = resolved.symbols.at(g(e.uid));
        // Parent 0 in the raw entry means none, so all but the inlined symbol 31 are expected to
        // be their own parent.
        EXPECT_EQ(s.parent_uid, g(e.parent)) << e.uid;
        EXPECT_EQ(s.order_key, e.order_key) << e.uid;
        EXPECT_EQ(s.image_name(), e.image) << e.uid;
        EXPECT_EQ(s.symbol_name(), e.symbol) << e.uid;
        EXPECT_EQ(s.inlined_name(), e.inlined) << e.uid;
        EXPECT_FALSE(s.is_kernel) << e.uid;
        EXPECT_EQ(s.function_records, e.map) << e.uid;
        // Uid 0 goes through the image's lookups here without an assertion, unlike a uid the image
        // does not know, such as 99 in lookups_that_fail.
        EXPECT_EQ(s.symbol_record, e.map->find_symbol_by_uid(static_cast<images::symbol_uid_t>(e.symbol_uid)))
            << e.uid;
        EXPECT_EQ(s.inlined_subroutine_record, e.map->find_inlined_subroutine(e.inlined_uid)) << e.uid;
        EXPECT_EQ(s.inlined_subroutine_uid, static_cast<images::inlined_subroutine_uid_t>(e.inlined_uid)) << e.uid;
        // The names are those of the image's description and records, read
        // in place: no symbol holds a copy of its own.
        const images::image_description_t& description = e.map->description();
        // Addresses are compared, not texts. Both arms of the conditional are strings of the
        // description itself, so it yields one of them and no temporary whose data() would differ.
        EXPECT_EQ(s.image_name().data(),
                  (description.entry_name.empty() ? description.image_name : description.entry_name).data())
            << e.uid;
        // Guarded because symbols outside any function have no name in a record to compare with.
        if (s.symbol_record != nullptr) {
            const function_record_t& record = *s.symbol_record;
            EXPECT_EQ(s.symbol_name().data(),
                      (record.unmangled_name.empty() ? record.name : record.unmangled_name).data())
                << e.uid;
        }
        if (s.inlined_subroutine_record != nullptr) {
            const images::inlined_subroutine_record_t& record = *s.inlined_subroutine_record;
            EXPECT_EQ(s.inlined_name().data(),
                      (record.unmangled_name.empty() ? record.name : record.unmangled_name).data())
                << e.uid;
        }
        EXPECT_EQ(s.owned_names, nullptr) << e.uid;
    }
    // The JIT code image is never asked for without JIT symbols.
    EXPECT_EQ(const_map->asked.count(jit_code_image_uid), 0U);
    // Exactly the two images that the entries refer to were asked for, so resolving does not walk
    // through images the profile has no symbols for.
    EXPECT_EQ(const_map->asked, (std::set<std::uint64_t>{3, 4}));
}

// Many symbols (those of large images no sample reached) are named on
// several threads in blocks: runs of one image that cross the blocks still
// take their image's records and name, every symbol is as when named alone,
// the index of names agrees, and a uid met twice far apart still fails.
TEST_F(profile_symbols_test, many_image_symbols_in_runs_across_blocks) {
    struct kind_t {
        std::uint64_t symbol_uid;
        std::uint64_t inlined_uid;
        const char* symbol;
        const char* inlined;
    };
    // The kind follows from the uid modulo 5: uid 1000 is a plain main(), 1001 is add() inlined
    // into it, and 1004 is code outside any symbol.
    const std::vector<kind_t> kinds{
        {1, 0, "main()", ""},
        {1, 4, "main()", "add(int, int)"},
        {2, 5, "helper", "square"},
        {7, 0, "sum(int const*, int)", ""},
        {0, 0, "", ""},
    };
    // Image runs of lengths that are not multiples of any block size.
    const std::vector<std::pair<std::uint64_t, std::size_t>> runs{{3, 6001}, {4, 2999}, {3, 4097}, {4, 1}, {3, 5003}};
    std::uint64_t uid = 1000;
    // The runs add up to 18,101 symbols. With blocks of 4096, the boundaries at indices 4096,
    // 8192, 12288 and 16384 each fall inside a run, so a block has to pick up an image in the
    // middle of one.
    for (const auto& [image, length] : runs) {
        for (std::size_t i = 0; i < length; ++i, ++uid) {
            const kind_t& kind = kinds[uid % kinds.size()];
            // An inlined symbol takes the uid before it as parent. Uid 1000 is not inlined, so
            // that parent is always in the list. It may belong to the previous run's image, and
            // just its uid is checked.
            raw.image_symbols.push_back(
                {g(uid), kind.inlined_uid != 0 ? g(uid - 1) : g(0), image, kind.symbol_uid, kind.inlined_uid});
        }
    }
    report_profile_metadata_t metadata;
    metadata.symbols = resolve_profile_symbols(raw, image_map()).symbols;
    ASSERT_EQ(metadata.symbols.size(), raw.image_symbols.size());
    // Built after the table is complete, because it indexes the names of the symbols it is given.
    const uid_to_symbol_names_wrapper_t names_of(metadata.symbols);
    std::size_t wrong = 0;
    for (const raw_image_symbol_t& sym : raw.image_symbols) {
        const kind_t& kind = kinds[static_cast<std::uint64_t>(sym.uid) % kinds.size()];
        const function_record_map_t* map = sym.image_uid == 3 ? app : packaged;
        const std::string image = sym.image_uid == 3 ? "app" : "lib/arm64-v8a/libgame.so";
        const profile_symbol_t& s = metadata.symbols.at(sym.uid);
        // For an inlined symbol the index turns the names around: the name is the inlined
        // function, and the enclosing symbol becomes the one it is inlined into. Uid 1001 gives
        // "add(int, int)" inlined into "main()".
        const symbol_info_t names = names_of(sym.uid);
        const std::uint64_t order_key = kind.symbol_uid != 0 ? kind.symbol_uid : std::uint64_t{0} - sym.image_uid;
        const bool inlined = kind.inlined_uid != 0;
        // All conditions go into one flag, so a symbol reports at most one failure. Together with
        // the stop after five, this keeps a general mistake from printing thousands of lines.
        const bool right =
            s.image_name() == image && s.symbol_name() == kind.symbol && s.inlined_name() == kind.inlined &&
            s.order_key == order_key && s.parent_uid == (inlined ? sym.parent_uid : sym.uid) &&
            s.function_records == map &&
            s.symbol_record == map->find_symbol_by_uid(static_cast<images::symbol_uid_t>(kind.symbol_uid)) &&
            s.inlined_subroutine_record == map->find_inlined_subroutine(kind.inlined_uid) &&
            names.image_name == image && names.name == (inlined ? kind.inlined : kind.symbol) &&
            names.inlined_into_symbol_name == (inlined ? kind.symbol : "") && names.order_key == order_key &&
            names.uid == sym.uid;
        if (!right) {
            ADD_FAILURE() << "symbol " << static_cast<std::uint64_t>(sym.uid);
            if (++wrong == 5) {
                break;
            }
        }
    }

    // Works because resolving leaves the image symbols in the raw metadata, unlike the kernel
    // symbols' texts and the column groups. The loop above depends on that too.
    raw_profile_metadata_t twice = raw;
    // Index 12000 is in the third block (8192 to 12287) and index 3 in the first.
    twice.image_symbols[12000].uid = twice.image_symbols[3].uid;
    const auto [text, file] = failure_of([&] { (void)resolve_profile_symbols(twice, image_map()); });
    EXPECT_EQ(text, "Duplicate symbol uid detected");
    EXPECT_EQ(file, resolution_source);
}

TEST_F(profile_symbols_test, lookups_that_fail) {
    struct case_t {
        raw_image_symbol_t symbol;
        std::string text;
        std::string file;
    };
    // The file tells the two kinds of failure apart: an image that cannot be found is noticed by
    // the resolution itself, an unknown symbol or inlined uid by the image's own lookup. Image 0
    // counts as not found, although symbol 0 is allowed.
    const std::vector<case_t> cases{
        // An image the map did not load.
        {{g(40), g(0), 9, 1, 0}, "functions_record_map != nullptr", std::string(resolution_source)},
        {{g(41), g(0), 0, 0, 0}, "functions_record_map != nullptr", std::string(resolution_source)},
        // Uids the image does not hold fail inside its lookups.
        {{g(42), g(0), 3, 99, 0}, "it != symbols_by_uid.end()", "modules/analysis/src/images/function_record_map.cpp"},
        {{g(43), g(0), 3, 1, 99},
         "it != inlined_subroutines.end()",
         "modules/analysis/src/images/function_record_map.cpp"},
    };
    for (const case_t& c : cases) {
        raw_profile_metadata_t metadata;
        metadata.image_symbols.push_back(c.symbol);
        const auto [text, file] = failure_of([&] { (void)resolve_profile_symbols(metadata, image_map()); });
        // The uid identifies the case in a failure message, since each case uses a different one.
        EXPECT_EQ(text, c.text) << static_cast<std::uint64_t>(c.symbol.uid);
        EXPECT_EQ(file, c.file) << static_cast<std::uint64_t>(c.symbol.uid);
    }
}

TEST_F(profile_symbols_test, jit_symbols_use_the_jitted_code_image_and_their_own_order_key) {
    const function_record_map_t* jitted = add_jitted_code_image();
    // A JIT entry has no image field. Its fields are uid, parent, symbol, inlined subroutine and
    // order key, and the image is always the one for JIT code.
    raw.jit_symbols.push_back({g(50), g(0), 2, 0, 0x7f00'0000'1000});
    raw.jit_symbols.push_back({g(51), g(50), 1, 4, 0x7f00'0000'2000});
    raw.jit_symbols.push_back({g(52), g(0), 0, 0, 0x7f00'0000'3000});
    const resolved_profile_metadata_t resolved = resolve_profile_symbols(raw, image_map());
    ASSERT_EQ(resolved.symbols.size(), 3U);
    const profile_symbol_t& plain = resolved.symbols.at(g(50));
    // The entry's own key is used and not the uid of its symbol, which is 2. An image symbol with
    // the same record would get 2, as uid 32 does in the test of image symbols.
    EXPECT_EQ(plain.order_key, 0x7f00'0000'1000U);
    EXPECT_EQ(plain.parent_uid, g(50));
    EXPECT_EQ(plain.image_name(), "<jitted-code>");
    EXPECT_EQ(plain.symbol_name(), "helper");
    EXPECT_EQ(plain.function_records, jitted);
    EXPECT_EQ(plain.symbol_record, jitted->find_symbol_by_uid(static_cast<images::symbol_uid_t>(2)));
    const profile_symbol_t& inlined = resolved.symbols.at(g(51));
    EXPECT_EQ(inlined.order_key, 0x7f00'0000'2000U);
    EXPECT_EQ(inlined.parent_uid, g(50));
    EXPECT_EQ(inlined.symbol_name(), "main()");
    EXPECT_EQ(inlined.inlined_name(), "add(int, int)");
    EXPECT_EQ(inlined.inlined_subroutine_record, jitted->find_inlined_subroutine(4));
    EXPECT_EQ(inlined.inlined_subroutine_uid, static_cast<images::inlined_subroutine_uid_t>(4));
    // Without a record the entry's order key still holds (no image-id form).
    const profile_symbol_t& anonymous = resolved.symbols.at(g(52));
    EXPECT_EQ(anonymous.order_key, 0x7f00'0000'3000U);
    EXPECT_TRUE(anonymous.symbol_name().empty());
    EXPECT_EQ(anonymous.image_name(), "<jitted-code>");
}

TEST_F(profile_symbols_test, jit_symbols_without_the_jitted_code_image_fail) {
    raw.jit_symbols.push_back({g(60), g(0), 1, 0, 0x1000});
    const auto [text, file] = failure_of([&] { (void)resolve_profile_symbols(raw, image_map()); });
    EXPECT_EQ(text, "functions_record_map != nullptr");
    EXPECT_EQ(file, resolution_source);
    // The image is not in the mutable state, so the image map turned to the constant map before
    // the resolution gave up.
    EXPECT_EQ(const_map->asked.count(jit_code_image_uid), 1U);
}

TEST_F(profile_symbols_test, column_groups_are_taken_over) {
    add_raw_profile_column(raw, 1, profile::backtrace_column_uid_t{10}, "Metrics", "CPU Cycles", "Cycles",
                           column_type_t::number, column_colour_preference_t{2}, true, false, false);
    add_raw_profile_column(raw, 2, profile::backtrace_column_uid_t{11}, "", "Instructions", "Retired",
                           column_type_t::number, column_colour_preference_t{2}, false, false, true);
    // Group 2 exists already through the column added above, so this finds it and sets a field in
    // place. The checks below then expect two groups, not three.
    find_or_add_column_group(raw.column_groups, 2).first.metric_sample_counter_uid =
        profile::backtrace_column_uid_t{12};
    const resolved_profile_metadata_t resolved = resolve_profile_symbols(raw, image_map());
    // The groups are moved out of the raw metadata, so a caller must not read them there after
    // resolving.
    EXPECT_TRUE(raw.column_groups.empty());
    ASSERT_EQ(resolved.column_groups.size(), 2U);
    EXPECT_EQ(resolved.column_groups.at(1).columns.at(profile::backtrace_column_uid_t{10}).title, "CPU Cycles");
    const raw_profile_column_group_t& second = resolved.column_groups.at(2);
    EXPECT_EQ(second.columns.at(profile::backtrace_column_uid_t{11}).hierarchy_group_tag,
              column_hierarchy_group_tag_t::raw_counters);
    EXPECT_EQ(second.metric_sample_counter_uid, profile::backtrace_column_uid_t{12});
    EXPECT_TRUE(resolved.symbols.empty());
}

TEST(make_profile_image_table, carries_names_and_identity_by_uid) {
    raw_profile_metadata_t raw;
    raw.images.emplace(3, raw_profile_image_t{"app", "", 0x55});
    raw.images.emplace(4, raw_profile_image_t{"com.example.apk", "lib/x86_64/libgame.so", 0});
    // The JIT code image is carried over like any other, with no special case for its name.
    raw.images.emplace(2, raw_profile_image_t{"<jitted-code>", "", 0x99});
    const images::profile_image_table_t table = make_profile_image_table(raw);
    ASSERT_EQ(table.images.size(), 3U);
    for (const auto& [uid, image] : raw.images) {
        const images::profile_image_t& entry = table.images.at(uid);
        EXPECT_EQ(entry.image_name, image.image_name);
        EXPECT_EQ(entry.entry_name, image.entry_name);
        // The raw metadata's image_identity goes on as image_hash. Two nonzero values and a zero
        // show that it is passed through unchanged.
        EXPECT_EQ(entry.image_hash, image.image_identity);
    }
    EXPECT_TRUE(make_profile_image_table(raw_profile_metadata_t{}).images.empty());
}

// The fields of one metadata token in the stream's encodings.
class token_bytes_t {
public:
    // Returns the object itself, so a token can be written as one chain of fields. Their order is
    // the order of the bytes.
    token_bytes_t& u(std::uint64_t value) {
        append_packed_int(bytes, value);
        return *this;
    }
    // A text is its length as a packed integer followed by the bytes, without a terminator. An
    // empty text is therefore just a length of 0, and still has to be written.
    token_bytes_t& text(std::string_view value) {
        append_packed_int(bytes, static_cast<std::uint64_t>(value.size()));
        bytes.insert(bytes.end(), value.begin(), value.end());
        return *this;
    }
    std::vector<std::uint8_t> bytes;
};

// A report database's metadata stream decoded, its images built into an image
// map and its symbols named, as report generation hands them on.
TEST_F(profile_symbols_test, from_the_token_stream_to_named_symbols) {
    images::test::scratch_t scratch;
    // The byte ahead of the tokens puts the first one at offset 1, so a reader that ignored the
    // offsets and began at the start of the file would decode nonsense.
    std::vector<std::uint8_t> file{0xEE};
    std::vector<profile_metadata_token_t> tokens;
    const auto add = [&](std::int64_t kind, const token_bytes_t& token) {
        // The offset is the file's size before the token's bytes are appended, so this line has to
        // stay ahead of the insert.
        tokens.push_back({kind, file.size(), token.bytes.size()});
        file.insert(file.end(), token.bytes.begin(), token.bytes.end());
    };
    // The fields of an image are uid, name, entry name and identity. Image 3 exists in the
    // constant map, while image 5 in the next token does not.
    add(7, token_bytes_t{}.u(3).text("app").text("").u(0));
    add(7, token_bytes_t{}.u(5).text("libunseen.so").text("").u(0));
    add(0, token_bytes_t{}.u(70));
    // A kernel symbol carries its module, name and address. The values are expected again below as
    // "ext4.ko" and as the order key.
    add(1, token_bytes_t{}.u(71).u(0).text("ext4").text("ext4_sync_file").u(0xffff0000));
    add(2, token_bytes_t{}.u(72).u(0).u(3).u(7).u(0));
    // The symbol fields are uid, parent, image, symbol and inlined subroutine, so 73 is add()
    // inlined into symbol 72. The entry after it refers to image 5 with symbol 0.
    add(2, token_bytes_t{}.u(73).u(72).u(3).u(7).u(4));
    add(2, token_bytes_t{}.u(74).u(0).u(5).u(0).u(0));
    const std::filesystem::path path = scratch.path() / "data.db";
    {
        // The stream is closed at the end of this scope, so all bytes are in the file before it is
        // mapped.
        std::ofstream out(path, std::ios::binary);
        out.write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
    }
    const profile_metadata_token_list_t list{::corlith::db::read::open_db_page_mmap_file(path), tokens};
    const cancellation_predicate_t cancel;
    std::optional<raw_profile_metadata_t> metadata =
        build_raw_profile_metadata(db::read::db_counters_metadata_t{}, cancel, list);
    // An empty result would stand for a build that did not finish. It has to be ruled out before
    // the dereferences below.
    ASSERT_TRUE(metadata.has_value());

    images::image_description_t jitted{scratch.path() / "jit", std::string(images::jitted_code_image_name), ""};
    const std::atomic<bool> stop{false};
    // Built here and not through image_map(), because this map has to include the images listed in
    // the profile's own table, among them image 5.
    std::unique_ptr<images::image_map_t> map =
        images::build_image_map(warnings, const_map, state, make_profile_image_table(*metadata), jitted, stop);
    ASSERT_NE(map, nullptr);
    const resolved_profile_metadata_t resolved = resolve_profile_symbols(*metadata, *map);
    ASSERT_EQ(resolved.symbols.size(), 5U);
    EXPECT_EQ(resolved.symbols.at(g(70)).order_key, ~std::uint64_t{0});
    EXPECT_EQ(resolved.symbols.at(g(71)).image_name(), "ext4.ko");
    EXPECT_EQ(resolved.symbols.at(g(71)).order_key, 0xffff0000U);
    EXPECT_EQ(resolved.symbols.at(g(72)).symbol_name(), "sum(int const*, int)");
    // The profile knew image 3 by uid and name only. The records come from the constant map's
    // image of the same uid, as the shared pointer value shows.
    EXPECT_EQ(resolved.symbols.at(g(72)).function_records, app);
    EXPECT_EQ(resolved.symbols.at(g(73)).parent_uid, g(72));
    EXPECT_EQ(resolved.symbols.at(g(73)).inlined_name(), "add(int, int)");
    // An image the capture never symbolised is known by name only: its code
    // has the image's name and the negated image id as order key.
    const profile_symbol_t& unseen = resolved.symbols.at(g(74));
    ASSERT_NE(unseen.function_records, nullptr);
    EXPECT_EQ(unseen.function_records, map->image_map_function_records(static_cast<image_instance_uid_t>(5)));
    EXPECT_EQ(unseen.image_name(), "libunseen.so");
    // Symbol 0 of image 5 gets 0 - 5, which wraps to 18446744073709551611, just as code outside a
    // symbol does in an image with records.
    EXPECT_EQ(unseen.order_key, std::uint64_t{0} - 5);
    EXPECT_TRUE(unseen.symbol_name().empty());
}

}  // namespace
}  // namespace corlith::analysis::report
