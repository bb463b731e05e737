// Reading the extracted metadata of a capture's images back into the
// constant image map: what it holds beside the records it keeps stays within
// its byte budget however many images there are, and the map is the same
// under any budget.

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "analysis/images/const_image_map/const_image_map.h"
#include "analysis/images/image_metadata_locations.h"
#include "elfdwarf/disassembly_targets.h"
#include "elfdwarf/image_processing.h"
#include "modules/analysis/src/images/image_metadata_test_support.h"
#include "modules/analysis/src/utils/child_process_test_support.h"
#include "modules/elfdwarf/src/testing/extraction_support.h"

namespace corlith::elfdwarf {
namespace {

namespace fs = std::filesystem;
using analysis::images::const_image_map_t;
using analysis::images::function_record_map_t;
using analysis::images::image_description_t;
using testing::child_figures_t;
using testing::figures_of_measuring_child;
using testing::fixtures_t;
using testing::mapped_host_library;
using testing::recording_monitor_t;
using testing::reset_peak_rss;
using testing::resident_kib;
using testing::resident_t;
using testing::write_text;

constexpr const char* child_root = "CORLITH_READ_BACK_ROOT";
constexpr const char* child_budget = "CORLITH_READ_BACK_BUDGET";
constexpr const char* child_figures = "CORLITH_READ_BACK_FIGURES";

const std::function<bool()> never = [] { return false; };

std::shared_ptr<const const_image_map_t> read_back(const fs::path& capture, std::uint64_t budget,
                                                   analysis::images::warning_tracker_t& warnings) {
    const analysis::kernel_module_index_t no_kernel_symbols;
    const std::atomic<bool> cancel{false};
    return analysis::images::make_const_image_map(capture, no_kernel_symbols, {}, warnings, cancel, budget);
}

/// Runs only as the child of ReadBackMemory: reads the capture the
/// environment names back within the budget it gives, and writes what it
/// held at its peak and what it holds with the map built (the peak of the
/// program's start and of its parent is reset first).
TEST(ReadBackChild, ReadsTheCapturesImagesWithinTheBudget) {
    const char* root = std::getenv(child_root);
    const char* budget = std::getenv(child_budget);
    const char* figures_file = std::getenv(child_figures);
    if (root == nullptr || budget == nullptr || figures_file == nullptr) {
        GTEST_SKIP() << "only run by ReadBackMemory";
    }
    ASSERT_TRUE(reset_peak_rss()) << "the peak RSS cannot be reset here";
    analysis::images::warning_tracker_t warnings;
    const auto map = read_back(root, std::strtoull(budget, nullptr, 10), warnings);
    ASSERT_NE(map, nullptr);
    const resident_t figures = resident_kib();
    std::ofstream(figures_file) << figures.peak << " " << figures.current << " "
                                << map->function_record_maps().size() << "\n";
}

/// A capture whose image metadata was extracted from images the compiler
/// builds here (a library with DWARF, copied under several names, and a
/// program) and from the host's C and C++ libraries when this process maps
/// them. Built once for the test program.
class read_back_capture_t {
public:
    static read_back_capture_t& get() {
        static read_back_capture_t capture;
        return capture;
    }

    [[nodiscard]] const std::string& skipped() const { return skipped_; }
    [[nodiscard]] const fs::path& root() const { return root_; }
    [[nodiscard]] const std::vector<std::string>& names() const { return names_; }

    /// A capture holding only the metadata of `names`, made from this one.
    [[nodiscard]] fs::path subset(const std::string& label, const std::vector<std::string>& names) const {
        const fs::path root = fixtures_t::get().path("read-back-" + label);
        fs::remove_all(root);
        const fs::path metadata = analysis::images::image_metadata_root_path(root);
        fs::create_directories(metadata);
        for (const std::string& name : names) {
            fs::copy(analysis::images::image_metadata_root_path(root_) / name, metadata / name,
                     fs::copy_options::recursive);
        }
        return root;
    }

private:
    read_back_capture_t() {
        const fs::path folder = fixtures_t::get().path("read-back-sources");
        fs::create_directories(folder);
        // Functions with a loop and two inlined calls each: lines, inlined
        // records and frame rows to read back.
        std::string source =
            "volatile long sink;\n"
            "static inline __attribute__((always_inline)) long step(long a, long i) { if (a & i) sink = a; "
            "return a ^ (i << 3); }\n";
        for (int i = 0; i < 6000; ++i) {
            const std::string n = std::to_string(i);
            source += "__attribute__((noinline)) long fn" + n + "(long x) { long a = x; for (long i = 0; i < x; i++) " +
                      "{ a += i * " + std::to_string(i + 1) + "; a = step(a, i); }\n  a = step(a, x + " + n +
                      ");\n  return a + " + n + "; }\n";
        }
        write_text(folder / "work.c", source);
        write_text(folder / "main.c", "long fn0(long);\nint main(int argc, char** argv) { return (int)fn0(argc); }\n");
        const std::string build = "cd " + folder.string() +
                                  " && cc -O1 -g -fPIC -shared -o libwork.so work.c > build.log 2>&1"
                                  " && cc -O1 -g -o work main.c work.c >> build.log 2>&1";
        if (std::system(build.c_str()) != 0) {
            skipped_ = "the system compiler cannot build a shared library and a program here";
            return;
        }
        root_ = fixtures_t::get().path("read-back-capture");
        fs::remove_all(root_);
        fs::create_directories(root_ / "images" / "debug-files");
        register_disassembly_targets();
        std::set<std::string> extracted{"libwork.so", "work"};
        fs::copy_file(folder / "libwork.so", root_ / "images" / "libwork.so");
        fs::copy_file(folder / "work", root_ / "images" / "work");
        for (const std::string host : {"libc.so.6", "libstdc++.so.6"}) {
            if (const fs::path library = mapped_host_library(host); !library.empty()) {
                fs::copy_file(library, root_ / "images" / host);
                extracted.insert(host);
            } else {
                std::cout << "no host " << host << " mapped here: it is left out\n";
            }
        }
        recording_monitor_t monitor;
        image_progress_state_t progress{monitor, 0, 0, 0};
        const auto processed = process_capture_images(analysis::capture_directory_t(root_), extracted, true, false,
                                                      progress, never);
        if (!processed || processed->size() != extracted.size()) {
            ADD_FAILURE() << "the images of the capture were not extracted";
            return;
        }
        // The library's metadata under more names: more images of one size.
        const fs::path metadata = analysis::images::image_metadata_root_path(root_);
        for (int copy = 1; copy < 8; ++copy) {
            const std::string name = "libwork" + std::to_string(copy) + ".so";
            fs::copy(metadata / "libwork.so", metadata / name, fs::copy_options::recursive);
            extracted.insert(name);
        }
        names_.assign(extracted.begin(), extracted.end());
    }

    std::string skipped_;
    fs::path root_;
    std::vector<std::string> names_;
};

std::uint64_t estimate_of(const fs::path& capture, const std::string& name) {
    const fs::path directory = analysis::images::image_metadata_root_path(capture) / name;
    return analysis::images::estimated_read_back_bytes(image_description_t{directory, name, ""});
}

/// What a child held reading `capture` back within `budget`: its peak and
/// what it still held with the map built, KiB. The child's sanitizer keeps
/// no quarantine of freed memory.
std::optional<resident_t> read_back_in_child(const fs::path& capture, std::uint64_t budget, std::size_t images) {
    const child_figures_t told = figures_of_measuring_child(
        "ReadBackChild.ReadsTheCapturesImagesWithinTheBudget", child_figures,
        capture.parent_path() / (capture.filename().string() + ".figures"),
        {std::string(child_root) + "=" + capture.string(), std::string(child_budget) + "=" + std::to_string(budget)});
    std::istringstream in(told.figures);
    resident_t figures;
    std::size_t read = 0;
    if (!told.failure.empty() || !(in >> figures.peak >> figures.current >> read)) {
        ADD_FAILURE() << "the child reading " << capture << " "
                      << (told.failure.empty() ? "told no figures" : told.failure);
        return std::nullopt;
    }
    EXPECT_EQ(read, images) << capture;
    return figures;
}

// Images are admitted to the read-back while their mapped files fit the
// budget, so that what reading back holds beyond the records the map keeps
// does not grow with their number: eight copies of one library, a program
// and the host's C and C++ libraries where this process maps them, read
// within the budget of the largest, hold at their peak about what that one
// does read alone; read all at once, they would hold their files side by
// side.
TEST(ReadBackMemory, WhatTheReadBackHoldsBesideItsRecordsIsTheLargestImagesAlone) {
    if (!reset_peak_rss() || resident_kib().peak < 0) {
        GTEST_SKIP() << "this kernel lets no process reset or read its peak RSS";
    }
    const read_back_capture_t& capture = read_back_capture_t::get();
    if (!capture.skipped().empty()) {
        GTEST_SKIP() << capture.skipped();
    }
    ASSERT_FALSE(capture.names().empty());
    std::uint64_t budget = 0;
    std::uint64_t total = 0;
    std::string largest;
    for (const std::string& name : capture.names()) {
        const std::uint64_t estimate = estimate_of(capture.root(), name);
        ASSERT_GT(estimate, 0U) << name;
        total += estimate;
        if (estimate > budget) {
            budget = estimate;
            largest = name;
        }
    }
    const fs::path alone = capture.subset("alone", {largest});
    const std::optional<resident_t> one = read_back_in_child(alone, budget, 1);
    ASSERT_TRUE(one);
    const std::optional<resident_t> all = read_back_in_child(capture.root(), budget, capture.names().size());
    ASSERT_TRUE(all);
    const long beside_one = one->peak - one->current;
    const long beside_all = all->peak - all->current;
    std::cout << capture.names().size() << " images of " << (total >> 10) << " KiB within " << (budget >> 10)
              << " KiB (" << largest << "): held beside the records at the peak " << beside_all << " KiB (records " << all->current
              << " KiB), the largest alone " << beside_one << " KiB\n";
    // What is held beside the records stays near one image's mapped files:
    // the largest image's estimate, with room for the other images' shares
    // of the allocator's pages.
    const long bound = static_cast<long>(budget >> 10);
    EXPECT_LE(beside_all, std::max(2 * beside_one, 2 * bound));
}

/// Every field the map keeps of `image`, as text.
std::string describe(const function_record_map_t& image) {
    std::ostringstream out;
    out << image.description().metadata_dir.filename().string() << " " << image.description().image_name << " uid "
        << static_cast<std::uint64_t>(image.image_uid()) << " slots " << image.slot_count() << " range "
        << image.min_address() << "-" << image.max_address_end() << " end " << image.max_file_offset_end() << "\n";
    for (const auto& symbol : image.symbols()) {
        out << static_cast<std::uint64_t>(symbol.uid) << " " << symbol.name << " " << symbol.unmangled_name << " @"
            << symbol.address << "+" << symbol.size << " o" << symbol.file_offset << " f" << symbol.stack_frame_size
            << " r" << symbol.first_region << "x" << symbol.region_count << " s" << symbol.first_slot << " l"
            << symbol.min_line_no << "-" << symbol.max_line_no << " a" << symbol.aliases.size() << "\n";
    }
    out << analysis::images::test::describe_regions(image);
    std::map<std::uint64_t, std::string> inlines;
    for (const auto& [uid, record] : image.inlined_subroutines()) {
        inlines[uid] = record.name;
    }
    for (const auto& [uid, name] : inlines) {
        out << "inline " << uid << " " << name << "\n";
    }
    std::map<std::uint64_t, std::string> sources;
    for (const auto& [uid, record] : image.source_files()) {
        sources[uid] = record.path;
    }
    for (const auto& [uid, path] : sources) {
        out << "source " << uid << " " << path << "\n";
    }
    return out.str();
}

std::string describe(const const_image_map_t& map, analysis::images::warning_tracker_t& warnings) {
    std::string text;
    for (const function_record_map_t* image : analysis::images::images_in_uid_order(map)) {
        text += describe(*image);
    }
    const std::lock_guard lock(warnings.mutex);
    text += "warnings " + std::to_string(warnings.warnings.size()) + "\n";
    return text;
}

// However many images are read at once, the map holds what reading them one
// at a time does: a budget of one byte, the largest image's estimate, the
// default and no bound give the same records, uids and warnings.
TEST(ReadBackMemory, AnyBudgetGivesTheMapOfReadingOneImageAtATime) {
    const read_back_capture_t& capture = read_back_capture_t::get();
    if (!capture.skipped().empty()) {
        GTEST_SKIP() << capture.skipped();
    }
    std::uint64_t largest = 0;
    for (const std::string& name : capture.names()) {
        largest = std::max(largest, estimate_of(capture.root(), name));
    }
    analysis::images::warning_tracker_t one_at_a_time_warnings;
    const auto one_at_a_time = read_back(capture.root(), 1, one_at_a_time_warnings);
    ASSERT_NE(one_at_a_time, nullptr);
    ASSERT_EQ(one_at_a_time->function_record_maps().size(), capture.names().size());
    const std::string expected = describe(*one_at_a_time, one_at_a_time_warnings);
    for (const std::uint64_t budget : {largest, std::uint64_t{0}, std::numeric_limits<std::uint64_t>::max()}) {
        SCOPED_TRACE(budget);
        analysis::images::warning_tracker_t warnings;
        const auto map = read_back(capture.root(), budget, warnings);
        ASSERT_NE(map, nullptr);
        EXPECT_EQ(describe(*map, warnings), expected);
    }
}

}  // namespace
}  // namespace corlith::elfdwarf
