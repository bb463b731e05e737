/*
 * Drives image extraction over temporary capture directories and checks what it returns, writes
 * and reports. A test copies or builds ELF files into a capture's images folder, runs process,
 * then reads the metadata directories back and compares them with another run or with literal
 * expectations. What a run left under db decides what the next run of the same capture may keep,
 * so steps within a test depend on their order. Tests of killed runs and of memory peaks start
 * this program again as a child, which takes its input from environment variables. Smaller tests
 * check budget arithmetic, size estimates and the reading of small record files.
 */
#include "elfdwarf/image_processing.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <limits>
#include <map>
#include <optional>
#include <ostream>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include <llvm/BinaryFormat/ELF.h>
#include <llvm/Object/ELFObjectFile.h>

#include "analysis/images/image_metadata_reader.h"
#include "analysis/images/image_metadata_staging.h"
#include "core/cancellation_predicate.h"
#include "core/logging/log.h"
#include "core/logging/recording_log_sink.h"
#include "core/executors/simple_thread_executor.h"
#include "analysis/images/inline_source_stores.h"
#include "modules/analysis/src/utils/child_process_test_support.h"
#include "modules/elfdwarf/src/testing/extraction_support.h"
#include "modules/elfdwarf/src/testing/yaml_images.h"

namespace corlith::elfdwarf {
namespace {

namespace fs = std::filesystem;
using testing::child_figures_t;
using testing::figures_of_measuring_child;
using testing::fixtures_t;
using testing::mapped_host_library;
using testing::recording_monitor_t;
using testing::reset_peak_rss;
using testing::resident_kib;
using testing::run_command;
using testing::write_text;
using testing::yaml_image;

// The default for the cancel parameter of capture_t::process. That parameter is a reference to a
// std::function, so a named object at namespace scope avoids building a temporary for each call
// and can also be passed explicitly by callers that set later parameters.
const std::function<bool()> never = [] { return false; };

/// A capture directory with the given images copied into its images directory.
class capture_t {
public:
    // Starts from an empty tree, so nothing a previous test run left under the same name can be
    // reused. Two live captures must therefore have different names, or the second would delete
    // the files of the first. The disassembly targets are registered here so that a test that
    // makes a capture needs no setup of its own; the child tests, which make none, register them
    // themselves.
    explicit capture_t(const std::string& name) : root_(fixtures_t::get().path("captures") / name) {
        fs::remove_all(root_);
        fs::create_directories(root_ / "images" / "debug-files");
        register_disassembly_targets();
    }
    // Returns the path of the copy, not of the source, because estimates and mappings are made
    // from the file inside the capture. Adding a second file under the same name replaces the
    // first.
    fs::path add_image(const fs::path& source, const std::string& name) {
        const fs::path target = root_ / "images" / name;
        fs::copy_file(source, target, fs::copy_options::overwrite_existing);
        return target;
    }
    fs::path add_debug_file(const fs::path& source, const std::string& name) {
        const fs::path target = root_ / "images" / "debug-files" / name;
        fs::copy_file(source, target, fs::copy_options::overwrite_existing);
        return target;
    }
    // Computes the path without looking whether it exists. For an entry of a package the callers
    // append the entry's name to it, which gives for example app.apk/lib/libbar.so below the
    // metadata folder.
    [[nodiscard]] fs::path metadata(const std::string& name) const { return root_ / "db" / "image-metadata" / name; }
    [[nodiscard]] analysis::capture_directory_t directory() const { return analysis::capture_directory_t(root_); }
    [[nodiscard]] const fs::path& root() const { return root_; }

    // Gives nullopt for a cancelled run and an engaged, possibly empty, result otherwise; failed
    // images are absent from the result and show up in the monitor's messages instead. A null
    // reached asks for a walk of whole images. The defaults leave the number of concurrent images
    // and the memory budget at 0.
    std::optional<analysis::processed_images_t> process(const std::set<std::string>& names,
                                                        recording_monitor_t& monitor, bool parse_debug = true,
                                                        const std::function<bool()>& cancel = never,
                                                        std::size_t concurrent_images = 0,
                                                        const analysis::images::reached_image_offsets_t* reached =
                                                            nullptr,
                                                        std::uint64_t memory_budget = 0) {
        // The progress state is made anew for each call and holds the caller's monitor, so the
        // percentages of a second run start over even when the same capture is processed again.
        image_progress_state_t progress{monitor, 0, 0, 0};
        return process_capture_images(directory(), names, parse_debug, false, progress, cancel, concurrent_images,
                                      reached, memory_budget);
    }

private:
    fs::path root_;
};

// The reference points into the image owned by the result, so it must not outlive that result. A
// record of another type makes the cast throw std::bad_cast, which fails the test rather than
// reading the wrong fields.
const processed_image_t& as_record(const std::unique_ptr<analysis::processed_image_t>& image) {
    return dynamic_cast<const processed_image_t&>(*image);
}

// Directories are entries here as well as files. A file that was replaced by renaming, added or
// removed therefore shows in its folder's time or in the set of keys, even if the file's own time
// were the same.
std::map<std::string, fs::file_time_type> modification_times(const fs::path& directory) {
    std::map<std::string, fs::file_time_type> times;
    for (const auto& entry : fs::recursive_directory_iterator(directory)) {
        times[entry.path().string()] = entry.last_write_time();
    }
    return times;
}

/// Reads a metadata directory back completely; false when anything is wrong.
bool reads_back(const fs::path& directory) {
    try {
        // Warnings met while reading are collected and dropped: they do not make the answer false.
        // A null map and a thrown std::exception both do, so a caller can use this on a damaged
        // directory without a handler of its own.
        analysis::images::warning_tracker_t warnings;
        const std::atomic<bool> cancel{false};
        return analysis::images::read_image_metadata(analysis::images::image_instance_uid_t::first_free_uid,
                                                     {directory, directory.filename().string(), ""}, cancel,
                                                     warnings) != nullptr;
    } catch (const std::exception&) {
        return false;
    }
}

std::vector<fs::path> staging_leftovers(const fs::path& root) {
    std::vector<fs::path> found;
    // The recursive iterator throws on a folder that does not exist, and a run stopped early may
    // not have made db yet. No folder means no leftovers.
    if (!fs::exists(root / "db")) {
        return found;
    }
    for (const auto& entry : fs::recursive_directory_iterator(root / "db")) {
        if (analysis::images::is_image_metadata_staging_name(entry.path().filename().string())) {
            found.push_back(entry.path());
        }
    }
    return found;
}

fs::path fixture(const std::string& name, const std::string& target) {
    return fixtures_t::get().shared_object(name, target);
}

// Three files are placed and one is a candidate: the empty one is passed over, and so is the debug
// file, because it lies one level deeper in debug-files. A folder that does not exist gives an
// empty list, not an error.
TEST(ImageProcessing, CandidatesAreNonEmptyFilesDirectlyInTheImagesDirectory) {
    capture_t capture("candidates");
    capture.add_image(fixture("drv-x86", "x86_64-linux-gnu"), "liba.so");
    write_text(capture.root() / "images" / "empty.so", "");
    capture.add_debug_file(fixture("drv-x86", "x86_64-linux-gnu"), "liba.so.debug");
    const auto all = list_image_candidates(capture.root() / "images");
    ASSERT_EQ(all.size(), 1U);
    EXPECT_EQ(all.begin()->first, "liba.so");
    EXPECT_TRUE(filter_image_candidates(all, {"other.so"}).empty());
    EXPECT_TRUE(list_image_candidates(capture.root() / "missing").empty());
    recording_monitor_t monitor;
    // No requested name matches a file, which is a finished run with nothing to do. The result is
    // engaged and empty, to be told apart from the nullopt of a cancelled run.
    const auto none = capture.process({"other.so"}, monitor);
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
}

// Runs the same three images twice. The first run must build every directory completely; the
// second must find them all reusable, and the comparison of modification times shows that it did
// not write them again with equal content.
TEST(ImageProcessing, SecondRunKeepsEveryImageAndRewritesNothing) {
    capture_t capture("reuse");
    capture.add_image(fixture("drv-x86", "x86_64-linux-gnu"), "liba.so");
    capture.add_image(fixture("drv-a64", "aarch64-linux-gnu"), "libb.so");
    capture.add_image(fixture("drv-x86-2", "x86_64-linux-gnu"), "libc.so");
    const std::set<std::string> names = {"liba.so", "libb.so", "libc.so"};
    recording_monitor_t first_monitor;
    const auto first = capture.process(names, first_monitor);
    ASSERT_TRUE(first);
    ASSERT_EQ(first->size(), 3U);
    for (const auto& image : *first) {
        EXPECT_TRUE(as_record(image).regenerated);
        const fs::path dir = capture.metadata(as_record(image).image_name);
        for (const char* file : {"functions.bin", "opcodes.bin", "inlines.xml", "sources.xml", "warnings.xml"}) {
            EXPECT_TRUE(fs::exists(dir / file)) << dir / file;
        }
        EXPECT_TRUE(reads_back(dir));
    }
    // The in-image steps move the monitor; the last image ends at 99.
    ASSERT_FALSE(first_monitor.percents.empty());
    EXPECT_EQ(first_monitor.percents.back(), 99U);
    EXPECT_EQ(first_monitor.completions, 0);
    EXPECT_TRUE(std::is_sorted(first_monitor.percents.begin(), first_monitor.percents.end()));

    // Taken after the first run has been read back and before the second starts, so that a
    // difference can come from the second run alone.
    const auto before = modification_times(capture.root() / "db");
    recording_monitor_t second_monitor;
    const auto second = capture.process(names, second_monitor);
    ASSERT_TRUE(second);
    ASSERT_EQ(second->size(), 3U);
    for (const auto& image : *second) {
        EXPECT_FALSE(as_record(image).regenerated);
    }
    EXPECT_EQ(modification_times(capture.root() / "db"), before);
    // A kept image has no steps of its own to report, so the percentage moves at the borders
    // between images: 1 of 3 gives 33 and 2 of 3 gives 66, both rounded down. Completion is not
    // told at this level; the pipeline test further down sees the one "complete". The labels
    // follow the sorted order of the name set.
    EXPECT_EQ(second_monitor.percents, (std::vector<unsigned>{33, 66}));
    EXPECT_EQ(second_monitor.completions, 0);
    EXPECT_EQ(second_monitor.labels, (std::vector<std::string>{"liba.so", "libb.so", "libc.so"}));
}

// Reuse depends on the options and on the debug file found, not just on the image. Each run here
// starts from what the previous one stored, so the order of the checks matters.
TEST(ImageProcessing, OptionsAndDebugFilesDecideReuse) {
    capture_t capture("rebuild");
    const fs::path image = fixture("drv-x86", "x86_64-linux-gnu");
    // The image is stored stripped, so that its unstripped original can later be added as a
    // matching debug file.
    capture.add_image(fixtures_t::get().stripped(image), "liba.so");
    capture.add_image(fixture("drv-a64", "aarch64-linux-gnu"), "libb.so");
    const std::set<std::string> names = {"liba.so", "libb.so"};
    recording_monitor_t monitor;
    ASSERT_TRUE(capture.process(names, monitor));

    // Runs both images again with the given option and tells by name whether each was rebuilt. It
    // changes the stored state, so calling it twice with the same argument is a different check
    // from calling it once.
    const auto regenerated = [&](bool parse_debug) {
        recording_monitor_t m;
        const auto result = capture.process(names, m, parse_debug);
        std::map<std::string, bool> out;
        for (const auto& record : *result) {
            out[as_record(record).image_name] = as_record(record).regenerated;
        }
        return out;
    };
    // The first run above parsed debug information, so asking for none makes both stored
    // directories unfit. The second call asks for the same as the first and finds both usable.
    EXPECT_EQ(regenerated(false), (std::map<std::string, bool>{{"liba.so", true}, {"libb.so", true}}));
    EXPECT_EQ(regenerated(false), (std::map<std::string, bool>{{"liba.so", false}, {"libb.so", false}}));
    // A debug file appears for one image: only that one is rebuilt, with it.
    capture.add_debug_file(image, "liba.so.debug");
    recording_monitor_t m;
    const auto result = capture.process(names, m, false);
    ASSERT_TRUE(result);
    for (const auto& record : *result) {
        const processed_image_t& r = as_record(record);
        EXPECT_EQ(r.regenerated, r.image_name == "liba.so") << r.image_name;
        if (r.image_name == "liba.so") {
            EXPECT_EQ(r.debug_path.filename(), "liba.so.debug");
        }
    }
}

// Unlike reads_back, this hands out the map and lets an exception through, so that a test
// comparing contents fails with the reader's own message. Records, regions and source files belong
// to the map, and pointers into them hold only while it lives.
std::unique_ptr<analysis::images::function_record_map_t> read_back(const fs::path& directory) {
    analysis::images::warning_tracker_t warnings;
    const std::atomic<bool> cancel{false};
    return analysis::images::read_image_metadata(analysis::images::image_instance_uid_t::first_free_uid,
                                                 {directory, directory.filename().string(), ""}, cancel, warnings);
}

/// A function's source location as its file's name and line (the captures'
/// copies of an image are in different folders).
std::optional<std::pair<std::string, std::uint32_t>> source_location_of(
    const analysis::images::function_record_map_t& map, const analysis::images::function_record_t& record) {
    // No mapping and a mapping whose file is not in the table are kept apart: the first gives
    // nullopt, the second a pair with "(no file)" and the line, so that a lost source file shows
    // up as a difference.
    if (!record.source_line_mapping) {
        return std::nullopt;
    }
    const auto file = map.source_files().find(record.source_line_mapping->source_file_uid);
    return std::pair(file != map.source_files().end() ? fs::path(file->second.path).filename().string()
                                                      : std::string("(no file)"),
                     record.source_line_mapping->line_no);
}

/// A function's source lines, span by span: its region, place, size, file
/// name and line.
std::vector<std::tuple<std::uint64_t, std::uint64_t, std::uint64_t, std::string, std::uint32_t>> source_lines_of(
    const analysis::images::function_record_map_t& map, const analysis::images::function_record_t& record) {
    std::vector<std::tuple<std::uint64_t, std::uint64_t, std::uint64_t, std::string, std::uint32_t>> lines;
    // A function's regions are a slice of the map's shared list, starting at first_region. The
    // tuple holds the position within that slice, not the index in the shared list, so that two
    // maps that number their regions differently can still be compared. With first_region 40 and
    // region_count 2, regions 40 and 41 appear as 0 and 1.
    for (std::uint64_t r = 0; r < record.region_count; ++r) {
        for (const auto& span : map.regions()[record.first_region + r].source_line_spans) {
            const auto file = map.source_files().find(span.source.source_file_uid);
            lines.emplace_back(r, span.pos, span.size,
                               file != map.source_files().end() ? fs::path(file->second.path).filename().string()
                                                                : std::string("(no file)"),
                               span.source.line_no);
        }
    }
    return lines;
}

/// Whether one image's run was a rebuild.
bool rebuilt(capture_t& capture, const std::string& name, const analysis::images::reached_image_offsets_t* reached) {
    // Runs with debug parsing and one image at a time. A cancelled run or a result of another size
    // is recorded as a failure, and the guarded return then gives false instead of reading a
    // missing record, so callers may use this inside an expectation.
    recording_monitor_t monitor;
    const auto result = capture.process({name}, monitor, true, never, 1, reached);
    EXPECT_TRUE(result);
    EXPECT_EQ(result ? result->size() : 0, 1U);
    return result && !result->empty() && as_record(result->front()).regenerated;
}

// Extracts one library twice, whole and restricted to two functions, and compares the stored
// records function by function. The whole extraction is the reference; it also supplies the
// offsets that the restricted one is told.
TEST(ImageProcessing, OnlyReachedFunctionsAreWalkedAndTheirRecordsAreThoseOfAWholeWalk) {
    capture_t whole("reached-whole");
    capture_t part("reached-part");
    const fs::path image = fixture("drv-x86", "x86_64-linux-gnu");
    whole.add_image(image, "liba.so");
    part.add_image(image, "liba.so");
    EXPECT_TRUE(rebuilt(whole, "liba.so", nullptr));
    const auto all = read_back(whole.metadata("liba.so"));
    ASSERT_NE(all, nullptr);

    // Two functions with code are reached: one at its first byte, one at
    // its last (a return address one past a call's end is looked up there).
    std::vector<const analysis::images::function_record_t*> walked;
    // Picks the first two functions with decoded instructions. A function without any would look
    // the same walked or not, and one of a single byte would have its first and last byte at the
    // same offset. The pointers refer into the map all, which is why it is kept to the end of the
    // test.
    for (const auto& record : all->symbols()) {
        bool decoded = false;
        for (std::uint64_t r = 0; r < record.region_count; ++r) {
            decoded = decoded || all->regions()[record.first_region + r].opcode_count != 0;
        }
        if (record.size > 1 && decoded && walked.size() < 2) {
            walked.push_back(&record);
        }
    }
    ASSERT_EQ(walked.size(), 2U);
    analysis::images::reached_image_offsets_t reached;
    // The size counts from the first byte, so the last one is at offset plus size minus 1: a
    // function at 0x1000 of size 0x20 is reached at 0x101f. One byte further would already belong
    // to whatever follows.
    reached.offsets["liba.so"] = {walked[0]->file_offset, walked[1]->file_offset + walked[1]->size - 1};
    // Offsets listed for an image that is not being processed must not influence this one.
    reached.offsets["other.so"] = {0};
    EXPECT_TRUE(rebuilt(part, "liba.so", &reached));
    const auto some = read_back(part.metadata("liba.so"));
    ASSERT_NE(some, nullptr);

    // The loop below uses one index for both lists, which is sound only if restricting the walk
    // drops no symbol.
    ASSERT_EQ(some->symbols().size(), all->symbols().size());
    const std::vector<std::uint8_t> all_code = testing::read_bytes(whole.metadata("liba.so") / "opcodes.bin");
    const std::vector<std::uint8_t> some_code = testing::read_bytes(part.metadata("liba.so") / "opcodes.bin");
    // The range is checked first and then clamped to the file, so a wrong offset is reported as a
    // failed expectation and a difference in bytes rather than as a read past the end. The lambda
    // returns a value, so a fatal assertion cannot be used in it.
    const auto code_of = [](const std::vector<std::uint8_t>& file, const analysis::images::function_record_t& record) {
        EXPECT_LE(record.opcodes_offset + record.size, file.size()) << record.name;
        const std::size_t begin = std::min<std::size_t>(record.opcodes_offset, file.size());
        const std::size_t end = std::min<std::size_t>(record.opcodes_offset + record.size, file.size());
        return std::vector<std::uint8_t>(file.begin() + static_cast<std::ptrdiff_t>(begin),
                                         file.begin() + static_cast<std::ptrdiff_t>(end));
    };
    std::size_t unwalked = 0;
    for (std::size_t i = 0; i < all->symbols().size(); ++i) {
        const auto& expected = all->symbols()[i];
        const auto& actual = some->symbols()[i];
        // The symbol table stays whole: names and places.
        EXPECT_EQ(actual.name, expected.name);
        EXPECT_EQ(actual.file_offset, expected.file_offset);
        EXPECT_EQ(actual.address, expected.address);
        EXPECT_EQ(actual.size, expected.size);
        // Walked functions are recognised by address, not by name. This works because expected is
        // a reference into the same list that the pointers in walked were taken from; a copy would
        // never match.
        const bool is_walked = std::find(walked.begin(), walked.end(), &expected) != walked.end();
        // Only a walked function's source location is looked up.
        EXPECT_EQ(source_location_of(*some, actual), is_walked ? source_location_of(*all, expected) : std::nullopt)
            << actual.name;
        // The spans refer to the region lists of the two maps and copy nothing, so they are valid
        // as long as the maps are.
        const auto regions_of = [](const analysis::images::function_record_map_t& map,
                                   const analysis::images::function_record_t& record) {
            return std::span(map.regions()).subspan(record.first_region, record.region_count);
        };
        const auto expected_regions = regions_of(*all, expected);
        const auto actual_regions = regions_of(*some, actual);
        if (is_walked) {
            // The sizes must agree before the regions are compared pairwise, since the index runs
            // over the actual regions and is used on the expected ones too.
            ASSERT_EQ(actual_regions.size(), expected_regions.size()) << actual.name;
            for (std::size_t r = 0; r < actual_regions.size(); ++r) {
                EXPECT_EQ(actual_regions[r].family, expected_regions[r].family);
                EXPECT_EQ(actual_regions[r].size, expected_regions[r].size);
                EXPECT_EQ(actual_regions[r].opcode_count, expected_regions[r].opcode_count);
                EXPECT_EQ(actual_regions[r].source_line_spans.size(), expected_regions[r].source_line_spans.size());
                EXPECT_EQ(actual_regions[r].frame_location_spans.size(),
                          expected_regions[r].frame_location_spans.size());
                EXPECT_EQ(actual_regions[r].inline_spans.size(), expected_regions[r].inline_spans.size());
            }
            // These values and the code bytes come out of the walk, so they must match those of
            // the whole extraction. The offset into opcodes.bin is not compared: each record's own
            // offset is used to fetch its bytes.
            EXPECT_EQ(actual.header_footer, expected.header_footer) << actual.name;
            EXPECT_EQ(actual.stack_frame_size, expected.stack_frame_size) << actual.name;
            EXPECT_EQ(code_of(some_code, actual), code_of(all_code, expected)) << actual.name;
        } else {
            // Its code is not copied and its call frame rows are not
            // computed: no reader takes them.
            EXPECT_EQ(actual.stack_frame_size, 0U) << actual.name;
            // The range of an unwalked function still exists in opcodes.bin and reads as zeros, so
            // that offset plus size stays within the file for every record.
            const std::vector<std::uint8_t> code = code_of(some_code, actual);
            EXPECT_TRUE(std::all_of(code.begin(), code.end(), [](std::uint8_t b) { return b == 0; })) << actual.name;
            // One region of unknown code over the whole function.
            ASSERT_EQ(actual_regions.size(), 1U) << actual.name;
            EXPECT_EQ(actual_regions[0].family, analysis::images::instruction_family_t::unknown);
            EXPECT_EQ(actual_regions[0].size, actual.size);
            EXPECT_EQ(actual_regions[0].opcode_count, 0U);
            ++unwalked;
        }
    }
    // Had the two reached functions been the whole library, the branch for unwalked functions
    // would not have run and the test would show nothing about them.
    EXPECT_GT(unwalked, 0U);
    // The offsets a restricted walk was made for are stored beside its records, where a later run
    // can compare them with its own. A whole walk has no such file, which marks it as one that
    // covers any offsets.
    EXPECT_TRUE(fs::exists(part.metadata("liba.so") / "reached-offsets.bin"));
    EXPECT_FALSE(fs::exists(whole.metadata("liba.so") / "reached-offsets.bin"));
}

// A walk restricted to the reached functions tells, before it walks them,
// the bytes of code it walks in full: the extents of the functions holding a
// reached offset, which is what the walk's memory estimate is lowered by
// (one image waiting for room can then start beside it). A whole walk tells
// nothing.
TEST(ImageProcessing, ARestrictedWalkTellsTheCodeItWalksInFull) {
    // Calls process_image directly instead of going through the capture, because the callback that
    // is told the byte count is a member of the context.
    capture_t capture("walk-told");
    const fs::path path = capture.add_image(fixture("drv-x86", "x86_64-linux-gnu"), "liba.so");
    EXPECT_TRUE(rebuilt(capture, "liba.so", nullptr));
    const auto all = read_back(capture.metadata("liba.so"));
    ASSERT_NE(all, nullptr);
    std::vector<const analysis::images::function_record_t*> functions;
    for (const auto& record : all->symbols()) {
        // The size limit leaves room for listing a function twice: with 2 bytes the two offsets
        // are the last byte, at 1, and the one before it, at 0, both still inside.
        if (record.size > 1 && functions.size() < 3) {
            functions.push_back(&record);
        }
    }
    ASSERT_EQ(functions.size(), 3U);

    struct row_t {
        const char* what;
        std::vector<std::size_t> reached;  // indices into `functions`; none: a whole walk
        bool restricted;
    };
    const std::vector<row_t> rows = {
        {"a whole walk", {}, false},
        {"one function", {0}, true},
        {"two functions, one of them twice", {0, 2, 2}, true},
        {"every chosen function", {0, 1, 2}, true},
    };
    for (const row_t& row : rows) {
        SCOPED_TRACE(row.what);
        analysis::images::reached_image_offsets_t reached;
        // A set, so a function reached at two offsets counts its size once in the expected sum.
        std::set<const analysis::images::function_record_t*> walked;
        std::vector<std::uint64_t>& offsets = reached.offsets["liba.so"];
        // The count of earlier insertions shifts a repeated function down by one byte. For the row
        // {0, 2, 2}, function 0 gets its last byte, function 2 its last byte and then the byte
        // before it, giving three different offsets in two functions.
        for (const std::size_t index : row.reached) {
            // Each reached at its last byte as often as it is listed.
            offsets.push_back(functions[index]->file_offset + functions[index]->size - 1 - walked.count(functions[index]));
            walked.insert(functions[index]);
        }
        // A repeated function pushes a lower offset after a higher one, so the list is put in
        // ascending order before use.
        std::sort(offsets.begin(), offsets.end());
        // The walk works on whole functions, so the expected figure is the sum of their sizes, not
        // the number of offsets. Functions of 0x20 and 0x30 bytes give 0x50, however often each is
        // reached.
        std::uint64_t expected = 0;
        for (const auto* function : walked) {
            expected += function->size;
        }
        recording_monitor_t monitor;
        image_progress_state_t progress{monitor, 0, 0, 0};
        // Every call of the callback adds an element, so the final comparison checks the number of
        // calls as well as the figure: one call for a restricted walk and none for a whole one.
        std::vector<std::uint64_t> told;
        image_processing_context_t context{capture.root(),
                                           capture.root() / "images",
                                           capture.root() / "images" / "debug-files",
                                           true,
                                           false,
                                           progress,
                                           {},
                                           row.restricted ? &reached : nullptr,
                                           [&told](std::uint64_t walked_code_bytes) { told.push_back(walked_code_bytes); }};
        // The directory of the previous row, or of the whole walk above, might cover this row's
        // offsets and be kept. Then no function would be walked and no figure told.
        fs::remove_all(capture.root() / "db");
        // The mapping is held in a local that outlives process_image, which works on the object
        // inside it. The empty optional next to it says that the image has no debug file.
        mapped_image_file_t image = map_image_file(path);
        const std::optional<mapped_image_file_t> no_debug;
        ASSERT_TRUE(process_image(context, "liba.so", image.image, no_debug, never));
        // The streamed text is evaluated only when the expectation fails, which means the list is
        // not empty, so taking its front element here is sound.
        EXPECT_TRUE(monitor.messages.empty()) << monitor.messages.front();
        ASSERT_EQ(context.processed.size(), 1U);
        EXPECT_EQ(told, row.restricted ? std::vector<std::uint64_t>{expected} : std::vector<std::uint64_t>{});
    }
}

// The name goes into test, folder and capture names, where the compiler command would not do: test
// names may hold only letters, digits and underscores, and "clang-22" has a hyphen.
struct unit_compiler_t {
    const char* name;
    const char* compiler;
};

// GoogleTest finds this overload by the argument's namespace and uses it to show the parameter;
// otherwise it would print the struct as raw bytes.
void PrintTo(const unit_compiler_t& compiler, std::ostream* out) { *out << compiler.compiler; }

class ReachedUnits : public ::testing::TestWithParam<unit_compiler_t> {};

// A library of three compilation units of which one holds the reached
// function: only that unit's line table is decoded (the other units' files
// never enter the image's source files), and the reached function's source
// location and lines are those of a whole extraction. GCC describes the
// units' code in ".debug_aranges", clang only in the units' own ranges.
TEST_P(ReachedUnits, OnlyTheUnitsOfReachedFunctionsGiveSourceLines) {
    // The compiler's name is part of the folder, so the two instances of the test do not delete
    // each other's sources and builds.
    const fs::path folder = fixtures_t::get().path(std::string("reached-units-") + GetParam().name);
    fs::remove_all(folder);
    fs::create_directories(folder);
    // The attribute keeps hot as a function with its own symbol and extent; the test looks it up
    // by name and derives the reached offset from it.
    write_text(folder / "hot.c", R"(int __attribute__((noinline)) hot(int n) {
    int sum = 0;
    for (int i = 0; i < n; ++i) {
        sum += i * i;
    }
    return sum;
}
)");
    write_text(folder / "cold_one.c", "int __attribute__((noinline)) cold_one(int x) {\n    return x * 3 + 1;\n}\n");
    write_text(folder / "cold_two.c", "int __attribute__((noinline)) cold_two(int x) {\n    return x / 7 - 2;\n}\n");
    // The reached unit is placed between the two others, so a reader that took just the first or
    // the last unit would be noticed. The output goes to a log in the same folder.
    const std::string build = std::string("cd ") + folder.string() + " && " + GetParam().compiler +
                              " -O1 -g -fPIC -shared -o libunits.so cold_one.c hot.c cold_two.c > build.log 2>&1";
    if (std::system(build.c_str()) != 0) {
        GTEST_SKIP() << GetParam().compiler << " cannot build a shared library here";
    }
    capture_t whole(std::string("units-whole-") + GetParam().name);
    capture_t part(std::string("units-part-") + GetParam().name);
    whole.add_image(folder / "libunits.so", "libunits.so");
    part.add_image(folder / "libunits.so", "libunits.so");
    EXPECT_TRUE(rebuilt(whole, "libunits.so", nullptr));
    const auto all = read_back(whole.metadata("libunits.so"));
    ASSERT_NE(all, nullptr);
    // Returns a pointer into the given map, or null when no symbol has that name. When several do,
    // the first one is taken.
    const auto named = [](const analysis::images::function_record_map_t& map, const std::string& name) {
        const auto found = std::find_if(map.symbols().begin(), map.symbols().end(),
                                        [&](const analysis::images::function_record_t& r) { return r.name == name; });
        return found != map.symbols().end() ? &*found : nullptr;
    };
    const auto* hot = named(*all, "hot");
    ASSERT_NE(hot, nullptr);
    const auto has_file = [](const analysis::images::function_record_map_t& map, const std::string& file) {
        return std::any_of(map.source_files().begin(), map.source_files().end(),
                           [&](const auto& entry) { return fs::path(entry.second.path).filename() == file; });
    };
    // The whole extraction must list all three files. Otherwise their absence from the restricted
    // one would prove nothing about which line tables were decoded.
    for (const char* file : {"hot.c", "cold_one.c", "cold_two.c"}) {
        ASSERT_TRUE(has_file(*all, file)) << file << " is not among the whole extraction's source files";
    }

    analysis::images::reached_image_offsets_t reached;
    // One byte past the start is still inside hot but equal to no symbol's offset, so the function
    // has to be found by its extent.
    reached.offsets["libunits.so"] = {hot->file_offset + 1};
    EXPECT_TRUE(rebuilt(part, "libunits.so", &reached));
    const auto some = read_back(part.metadata("libunits.so"));
    ASSERT_NE(some, nullptr);
    EXPECT_TRUE(has_file(*some, "hot.c"));
    EXPECT_FALSE(has_file(*some, "cold_one.c")) << "the line table of an unreached unit was decoded";
    EXPECT_FALSE(has_file(*some, "cold_two.c")) << "the line table of an unreached unit was decoded";

    const auto* hot_again = named(*some, "hot");
    ASSERT_NE(hot_again, nullptr);
    // Both the location and the lines must exist in the reference. Two missing locations or two
    // empty lists would compare equal and let the test pass without source data.
    ASSERT_TRUE(source_location_of(*all, *hot));
    EXPECT_EQ(source_location_of(*some, *hot_again), source_location_of(*all, *hot));
    EXPECT_FALSE(source_lines_of(*all, *hot).empty());
    EXPECT_EQ(source_lines_of(*some, *hot_again), source_lines_of(*all, *hot));
    // The unreached functions keep their place in the symbol table; what they lack is everything
    // that comes from their units' line tables.
    for (const char* cold : {"cold_one", "cold_two"}) {
        const auto* record = named(*some, cold);
        ASSERT_NE(record, nullptr) << cold;
        EXPECT_FALSE(record->source_line_mapping) << cold;
        EXPECT_TRUE(source_lines_of(*some, *record).empty()) << cold;
    }
}

// The lambda turns each parameter into a readable suffix, so a run can be filtered by "gcc" or
// "clang" instead of by index. "cc" is whatever the system offers under that name, and a compiler
// that is absent leads to a skip in the test body.
INSTANTIATE_TEST_SUITE_P(SystemCompilers, ReachedUnits,
                         ::testing::Values(unit_compiler_t{"gcc", "cc"}, unit_compiler_t{"clang", "clang-22"}),
                         [](const ::testing::TestParamInfo<unit_compiler_t>& info) { return info.param.name; });

// Holds a whole shell command rather than a compiler, because some rows compile the units with two
// compilers or delete a file after linking.
struct aranges_build_t {
    const char* name;
    /// Run in the folder: builds libunits.so from hot.c, cold_one.c and
    /// cold_two.c.
    const char* build;
};

void PrintTo(const aranges_build_t& build, std::ostream* out) { *out << build.name; }

// Kept apart from ReachedUnits since its parameter is a complete build, not a compiler. The rows
// differ in which units the section .debug_aranges lists.
class ArangesUnits : public ::testing::TestWithParam<aranges_build_t> {};

/// Every function's records a reader takes: its name, source location and
/// lines, and the inline spans of its regions.
std::vector<std::string> records_of(const analysis::images::function_record_map_t& map) {
    // Turns each function into one line of text, so that two maps can be compared as plain lists
    // and a mismatch is readable. A function might give "hot @4096 hot.c:3 L0+0/4=hot.c:3
    // I0:7+12/8": file offset, location, a line span of region 0 at position 0 with size 4, and an
    // inline span of subroutine 7 at position 12 with size 8. The subroutine uids are included, so
    // their numbering must agree as well.
    std::vector<std::string> records;
    for (const analysis::images::function_record_t& record : map.symbols()) {
        std::ostringstream text;
        text << record.name << " @" << record.file_offset;
        if (const auto location = source_location_of(map, record)) {
            text << " " << location->first << ":" << location->second;
        }
        for (const auto& [region, pos, size, file, line] : source_lines_of(map, record)) {
            text << " L" << region << "+" << pos << "/" << size << "=" << file << ":" << line;
        }
        for (std::uint64_t r = 0; r < record.region_count; ++r) {
            for (const auto& span : map.regions()[record.first_region + r].inline_spans) {
                text << " I" << r << ":" << span.inlined_subroutine_uid << "+" << span.pos << "/" << span.size;
            }
        }
        records.push_back(text.str());
    }
    return records;
}

// Counts over all symbols of that name, and gives 0 when there is none. The name test sits in the
// inner loop's condition, so a function of another name is left before its regions are touched.
std::size_t inline_spans_of(const analysis::images::function_record_map_t& map, const std::string& name) {
    std::size_t spans = 0;
    for (const analysis::images::function_record_t& record : map.symbols()) {
        for (std::uint64_t r = 0; record.name == name && r < record.region_count; ++r) {
            spans += map.regions()[record.first_region + r].inline_spans.size();
        }
    }
    return spans;
}

// The units a reached function lies in are chosen by ".debug_aranges" where
// it lists them: the records (inlines, source locations and lines) are those
// of the same library with the section removed, whose units are all read,
// for full, partial and absent lists, from both system compilers.
TEST_P(ArangesUnits, UnitsChosenByTheirListedCodeGiveTheRecordsOfReadingEveryUnit) {
    // Builds the library once and derives a second copy without .debug_aranges from it. The two
    // hold the same code and the same debug information, so a difference in the records can come
    // only from how the units were chosen.
    const fs::path folder = fixtures_t::get().path(std::string("aranges-units-") + GetParam().name);
    fs::remove_all(folder);
    fs::create_directories(folder);
    // The helpers are inlined into functions of all three units, which gives the reached functions
    // inline spans to compare. A nested call, mix within twice, adds a second level.
    write_text(folder / "helpers.h", R"(static inline int mix(int x) { return (x * 2654435761u) >> 7; }
static inline int twice(int x) { return mix(x) + mix(x + 1); }
)");
    write_text(folder / "hot.c", R"(#include "helpers.h"
int __attribute__((noinline)) hot(int n) {
    int sum = 0;
    for (int i = 0; i < n; ++i) {
        sum += twice(i);
    }
    return sum;
}
)");
    write_text(folder / "cold_one.c", R"(#include "helpers.h"
int __attribute__((noinline)) cold_one(int x) { return twice(x) * 3 + 1; }
)");
    write_text(folder / "cold_two.c", R"(#include "helpers.h"
int __attribute__((noinline)) cold_two(int x) { return mix(x) / 7 - 2; }
)");
    // The parentheses make the redirection apply to the whole command of the row, which may be
    // several commands joined by &&. The copy without the section is made only when the build has
    // succeeded.
    const std::string build = "cd " + folder.string() + " && (" + GetParam().build +
                              ") > build.log 2>&1 && objcopy --remove-section=.debug_aranges libunits.so "
                              "libunlisted.so >> build.log 2>&1";
    if (std::system(build.c_str()) != 0) {
        GTEST_SKIP() << GetParam().name << " cannot be built here: " << build;
    }
    capture_t whole(std::string("aranges-whole-") + GetParam().name);
    whole.add_image(folder / "libunits.so", "libunits.so");
    EXPECT_TRUE(rebuilt(whole, "libunits.so", nullptr));
    const auto all = read_back(whole.metadata("libunits.so"));
    ASSERT_NE(all, nullptr);
    // If the compiler had inlined nothing into hot, the comparison of inline spans below would
    // hold trivially.
    ASSERT_GT(inline_spans_of(*all, "hot"), 0U) << "no inlines to compare";
    // One cold unit reached beside the hot one, one not.
    analysis::images::reached_image_offsets_t reached;
    // cold_two is left out on purpose: its unit is the one that may be passed over, while hot and
    // cold_one must both be read. Offsets one byte past the start fall inside the functions.
    for (const analysis::images::function_record_t& record : all->symbols()) {
        if (record.name == "hot" || record.name == "cold_one") {
            reached.offsets["libunits.so"].push_back(record.file_offset + 1);
        }
    }
    // The offsets were pushed in the order of the symbol list, which need not be that of the file.
    // The check for two entries makes sure that both names were found exactly once.
    std::sort(reached.offsets["libunits.so"].begin(), reached.offsets["libunits.so"].end());
    ASSERT_EQ(reached.offsets["libunits.so"].size(), 2U);

    std::map<std::string, std::vector<std::string>> records;
    // Both files are stored under the name libunits.so, so that the same key in reached applies to
    // them. The capture's name contains the file's real name, which keeps the two runs in separate
    // directories.
    for (const char* file : {"libunits.so", "libunlisted.so"}) {
        capture_t part(std::string("aranges-part-") + GetParam().name + "-" + file);
        part.add_image(folder / file, "libunits.so");
        EXPECT_TRUE(rebuilt(part, "libunits.so", &reached)) << file;
        const auto some = read_back(part.metadata("libunits.so"));
        ASSERT_NE(some, nullptr) << file;
        EXPECT_EQ(inline_spans_of(*some, "hot"), inline_spans_of(*all, "hot")) << file;
        records[file] = records_of(*some);
        std::ifstream warnings(part.metadata("libunits.so") / "warnings.xml");
        // The text of warnings.xml becomes the last element of the list, so the final comparison
        // also demands the same warnings from both ways of choosing units.
        records[file].push_back(std::string(std::istreambuf_iterator<char>(warnings), {}));
    }
    EXPECT_EQ(records["libunits.so"], records["libunlisted.so"]);
}

// The first three rows have compilers that list the code of all units, for two DWARF versions and
// for clang with the list switched on; the fourth has no list. The remaining rows cover split
// units with one missing and lists that name some units but not others.
INSTANTIATE_TEST_SUITE_P(
    SystemCompilers, ArangesUnits,
    ::testing::Values(
        aranges_build_t{"gcc_dwarf5", "cc -O2 -g -gdwarf-5 -fPIC -shared -o libunits.so cold_one.c hot.c cold_two.c"},
        aranges_build_t{"gcc_dwarf4", "cc -O2 -g -gdwarf-4 -fPIC -shared -o libunits.so cold_one.c hot.c cold_two.c"},
        aranges_build_t{"clang_listed",
                        "clang-22 -O2 -g -gdwarf-aranges -fPIC -shared -o libunits.so cold_one.c hot.c cold_two.c"},
        aranges_build_t{"clang_unlisted", "clang-22 -O2 -g -fPIC -shared -o libunits.so cold_one.c hot.c cold_two.c"},
        // Skeletons, whose split units are looked for whether reached or
        // not: the one of the unreached unit is missing, and warned of.
        aranges_build_t{"gcc_split",
                        "cc -O2 -g -gdwarf-5 -gsplit-dwarf -fPIC -shared -o libunits.so cold_one.c hot.c cold_two.c "
                        "&& rm libunits.so-cold_two.dwo"},
        // Only the hot unit is listed.
        aranges_build_t{"partly_listed",
                        "cc -O2 -g -fPIC -c hot.c && clang-22 -O2 -g -fPIC -c cold_one.c cold_two.c && "
                        "cc -shared -o libunits.so cold_one.o hot.o cold_two.o"},
        // Only the cold units are listed.
        aranges_build_t{"hot_unlisted",
                        "clang-22 -O2 -g -fPIC -c hot.c && cc -O2 -g -fPIC -c cold_one.c cold_two.c && "
                        "cc -shared -o libunits.so cold_one.o hot.o cold_two.o"}),
    [](const ::testing::TestParamInfo<aranges_build_t>& info) { return info.param.name; });

// Walks through a series of runs on one capture, in which the offsets stored by the last rebuild
// decide whether the next run may keep the directory.
TEST(ImageProcessing, ReachedOffsetsDecideReuse) {
    capture_t capture("reached-reuse");
    capture.add_image(fixture("drv-x86", "x86_64-linux-gnu"), "liba.so");
    analysis::images::reached_image_offsets_t few;
    few.offsets["liba.so"] = {0x1000, 0x1001};
    analysis::images::reached_image_offsets_t more = few;
    // The first two offsets stay the same and 0x2000 is added, so this set covers few while few
    // does not cover it.
    more.offsets["liba.so"].push_back(0x2000);
    analysis::images::reached_image_offsets_t registers = few;
    // This record names the image both with offsets and as wholly reached; unnamed, below, has
    // entries for another image and none for this one.
    registers.whole.insert("liba.so");
    analysis::images::reached_image_offsets_t unnamed;
    unnamed.offsets["libb.so"] = {0x1000};

    // One row is one run. What a row expects depends on the rows before it, so rows cannot be
    // moved or removed singly.
    struct step_t {
        const char* what;
        const analysis::images::reached_image_offsets_t* reached;
        bool rebuilt;
    };
    // The third row stores {0x1000, 0x1001, 0x2000}. The fourth asks for the first two, which are
    // among them, so nothing is rebuilt and the larger set stays stored. The null row needs every
    // function, which a restricted walk cannot offer, and from then on the stored whole walk
    // satisfies each remaining row.
    const std::vector<step_t> steps = {
        {"first run, a few offsets", &few, true},
        {"the same offsets", &few, false},
        {"offsets the stored walk does not cover", &more, true},
        {"fewer offsets than stored", &few, false},
        {"no record of the capture: every function", nullptr, true},
        {"a whole walk covers any offsets", &more, false},
        {"a whole walk covers an image named wholly reached", &registers, false},
        {"a whole walk covers an image the record does not name", &unnamed, false},
        {"a few offsets again", &few, false},
    };
    for (const step_t& step : steps) {
        EXPECT_EQ(rebuilt(capture, "liba.so", step.reached), step.rebuilt) << step.what;
        EXPECT_TRUE(reads_back(capture.metadata("liba.so"))) << step.what;
    }
    // A record the stored walk was made for that cannot be read back is
    // rebuilt.
    std::filesystem::remove_all(capture.metadata("liba.so"));
    // The directory was removed because it held a whole walk, which has no offsets file. This run
    // stores a restricted walk again, so that there is a file to damage.
    EXPECT_TRUE(rebuilt(capture, "liba.so", &few));
    write_text(capture.metadata("liba.so") / "reached-offsets.bin", "short");
    EXPECT_TRUE(rebuilt(capture, "liba.so", &few));
    // The rebuild before this wrote a readable offsets file in place of the damaged one, so the
    // same request is now satisfied without work.
    EXPECT_FALSE(rebuilt(capture, "liba.so", &few));
}

// The image and the options are the same in both runs; what differs is the stored functions.bin.
// Reuse must therefore look at the stored files themselves and not just at what they were made
// from.
TEST(ImageProcessing, TruncatedFunctionsFileIsRebuilt) {
    capture_t capture("truncated");
    capture.add_image(fixture("drv-x86", "x86_64-linux-gnu"), "liba.so");
    recording_monitor_t monitor;
    ASSERT_TRUE(capture.process({"liba.so"}, monitor));
    const fs::path functions = capture.metadata("liba.so") / "functions.bin";
    // Three bytes are left, so the file exists and is not empty, and a test for its presence alone
    // would accept it.
    fs::resize_file(functions, 3);
    recording_monitor_t again;
    const auto result = capture.process({"liba.so"}, again);
    ASSERT_TRUE(result);
    ASSERT_EQ(result->size(), 1U);
    EXPECT_TRUE(as_record(result->front()).regenerated);
    EXPECT_TRUE(reads_back(capture.metadata("liba.so")));
}

// The extension that marks a package is compared with its case. With capitals the file goes
// through as an ELF image: its entry name is empty and its metadata lies directly under its own
// name.
TEST(ImageProcessing, CapitalApkExtensionIsAPlainImage) {
    capture_t capture("apk-capitals");
    capture.add_image(fixture("drv-x86", "x86_64-linux-gnu"), "app.APK");
    recording_monitor_t monitor;
    const auto result = capture.process({"app.APK"}, monitor);
    ASSERT_TRUE(result);
    ASSERT_EQ(result->size(), 1U);
    EXPECT_EQ(as_record(result->front()).entry_name, "");
    EXPECT_TRUE(as_record(result->front()).regenerated);
    EXPECT_TRUE(reads_back(capture.metadata("app.APK")));
}

// Two executable sections that overlap, with a function at one address in
// each: the function extents stage refuses them.
constexpr const char* overlapping_sections = R"(--- !ELF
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
  - Name: .text.hot
    Type: SHT_PROGBITS
    Flags: [ SHF_ALLOC, SHF_EXECINSTR ]
    Address: 0x1080
    AddressAlign: 0x10
    Size: 0x100
Symbols:
  - Name: first
    Type: STT_FUNC
    Section: .text
    Value: 0x1090
    Size: 0x10
  - Name: second
    Type: STT_FUNC
    Section: .text.hot
    Value: 0x1090
    Size: 0x10
)";

// Two images fail at different stages, one when the file is opened as ELF and one when function
// extents are computed, and a good image sorts between them. Neither failure may cost the good
// image its result or leave a directory behind.
TEST(ImageProcessing, FailingImagesAreReportedAndSkipped) {
    capture_t capture("failures");
    capture.add_image(fixture("drv-x86", "x86_64-linux-gnu"), "good.so");
    // The bytes are the ELF magic followed by 64-bit class, little-endian data and version 1, then
    // filler. With 7 + 40 = 47 bytes the file is shorter than the 64-byte header its class calls
    // for. The literal is split after \x7f because the letter E would otherwise be read as part of
    // the hex escape.
    write_text(capture.root() / "images" / "corrupt.so", std::string("\x7f" "ELF\x02\x01\x01", 7) + std::string(40, 'x'));
    // The sections cover 0x1000 to 0x10ff and 0x1080 to 0x117f, so they share 0x1080 to 0x10ff,
    // and both functions are placed at 0x1090 within that part.
    capture.add_image(yaml_image("overlap.so", overlapping_sections), "overlap.so");
    recording_monitor_t monitor;
    const auto result = capture.process({"good.so", "corrupt.so", "overlap.so"}, monitor);
    ASSERT_TRUE(result);
    ASSERT_EQ(result->size(), 1U);
    EXPECT_EQ(as_record(result->front()).image_name, "good.so");
    EXPECT_TRUE(reads_back(capture.metadata("good.so")));
    EXPECT_FALSE(fs::exists(capture.metadata("corrupt.so")));
    EXPECT_FALSE(fs::exists(capture.metadata("overlap.so")));
    // The messages come in the order of the sorted names, so corrupt.so is first and overlap.so
    // second.
    ASSERT_EQ(monitor.messages.size(), 2U);
    EXPECT_TRUE(monitor.messages[0].starts_with("Failed to process \"" +
                                                (capture.root() / "images" / "corrupt.so").string() +
                                                "\" due to ELF/DWARF exception: "))
        << monitor.messages[0];
    EXPECT_NE(monitor.messages[1].find("Overlapping functions first vs second"), std::string::npos)
        << monitor.messages[1];
    EXPECT_TRUE(staging_leftovers(capture.root()).empty());
}

/// Every file under `root`, by path relative to it, with its bytes.
std::map<std::string, std::vector<std::uint8_t>> file_contents(const fs::path& root) {
    // Keys are relative and use forward slashes, so trees can be compared wherever they lie.
    // Directories are left out; an empty one would not be noticed.
    std::map<std::string, std::vector<std::uint8_t>> files;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        if (entry.is_regular_file()) {
            files[fs::relative(entry.path(), root).generic_string()] = testing::read_bytes(entry.path());
        }
    }
    return files;
}

// Gathers what a run tells its caller, its monitor and the disk, so that runs with different
// settings can be compared part by part. The finished flag tells a cancelled run from one that
// gave no images.
struct walk_outcome_t {
    bool finished = false;
    std::vector<std::string> records;
    std::vector<std::string> labels;
    std::vector<unsigned> percents;
    std::vector<std::string> messages;
    int completions = 0;
    std::map<std::string, std::vector<std::uint8_t>> files;
};

walk_outcome_t walk(capture_t& capture, const std::set<std::string>& names, std::size_t concurrent_images,
                    std::uint64_t memory_budget = 0) {
    // The stored metadata is removed first so that each walk extracts every image anew. Kept
    // images would be marked "kept" and report fewer percentages, and the walks would differ for
    // that reason alone.
    fs::remove_all(capture.root() / "db");
    recording_monitor_t monitor;
    const auto result = capture.process(names, monitor, true, never, concurrent_images, nullptr, memory_budget);
    walk_outcome_t outcome;
    outcome.finished = result.has_value();
    if (result) {
        for (const auto& image : *result) {
            const processed_image_t& record = as_record(image);
            // The fields are joined in the order of the result, so a comparison of these lists
            // checks the order of the images as well as their contents.
            outcome.records.push_back(record.image_name + "|" + record.entry_name + "|" + record.image_path.string() +
                                      "|" + record.debug_path.string() + "|" + (record.regenerated ? "new" : "kept"));
        }
    }
    outcome.labels = monitor.labels;
    outcome.percents = monitor.percents;
    outcome.messages = monitor.messages;
    outcome.completions = monitor.completions;
    outcome.files = file_contents(capture.root() / "db");
    return outcome;
}

// The run with one image at a time is the reference. Every other combination of concurrency and
// budget must give the same records, labels, percentages, messages and files, although the images
// then finish in an order that is not fixed.
TEST(ImageProcessing, ConcurrentImagesTellAndWriteWhatOneAtATimeDoes) {
    capture_t capture("concurrent");
    capture.add_image(fixture("drv-x86", "x86_64-linux-gnu"), "liba.so");
    capture.add_debug_file(fixture("drv-x86", "x86_64-linux-gnu"), "liba.so.debug");
    capture.add_image(fixture("drv-a64", "aarch64-linux-gnu"), "libb.so");
    capture.add_image(fixture("drv-x86-2", "x86_64-linux-gnu"), "libc.so");
    write_text(capture.root() / "images" / "corrupt.so", std::string("\x7f" "ELF\x02\x01\x01", 7) + std::string(40, 'x'));
    // This name sorts first, so the run starts with two failing images, bad-overlap.so and
    // corrupt.so, before the four good ones. Their messages must keep that place when later images
    // finish earlier.
    capture.add_image(yaml_image("overlap.so", overlapping_sections), "bad-overlap.so");
    capture.add_image(fixture("drv-x86-2", "x86_64-linux-gnu"), "libd.so");
    const std::set<std::string> names{"liba.so", "libb.so", "libc.so", "corrupt.so", "bad-overlap.so", "libd.so"};

    const walk_outcome_t one = walk(capture, names, 1);
    ASSERT_TRUE(one.finished);
    // Six names less the two that fail give four records. These checks make sure that the
    // reference itself is what is meant before anything is compared with it.
    EXPECT_EQ(one.records.size(), 4U);
    EXPECT_EQ(one.messages.size(), 2U);
    EXPECT_EQ(one.labels.size(), names.size());
    EXPECT_GE(one.percents.size(), names.size());
    EXPECT_FALSE(one.files.empty());
    // Budgets of one byte (each image alone), of about two of these images'
    // estimates, and with no limit: the order in which images are admitted
    // never shows in what is told or written.
    const std::uint64_t two_images =
        estimated_extraction_bytes({capture.root() / "images" / "libc.so"}) * 2;
    // Pairs of concurrent images and budget. A budget of 1 byte is below any estimate, yet every
    // image must still be extracted, one after the other; the largest value lets all eight places
    // be used at once.
    const std::vector<std::pair<std::size_t, std::uint64_t>> rows = {
        {2U, 0U}, {3U, 0U}, {8U, 0U}, {8U, 1U}, {8U, two_images}, {8U, std::numeric_limits<std::uint64_t>::max()}};
    for (const auto& [concurrent, budget] : rows) {
        SCOPED_TRACE(std::to_string(concurrent) + " at once, budget " + std::to_string(budget));
        const walk_outcome_t many = walk(capture, names, concurrent, budget);
        ASSERT_TRUE(many.finished);
        EXPECT_EQ(many.records, one.records);
        EXPECT_EQ(many.labels, one.labels);
        EXPECT_EQ(many.percents, one.percents);
        EXPECT_EQ(many.messages, one.messages);
        EXPECT_EQ(many.completions, one.completions);
        EXPECT_EQ(many.files.size(), one.files.size());
        // The number of files is equal already, so finding every file of the reference also shows
        // that there are no additional ones. The contents are compared inside EXPECT_TRUE, which
        // keeps whole binary files out of the failure text.
        for (const auto& [path, bytes] : one.files) {
            const auto found = many.files.find(path);
            ASSERT_NE(found, many.files.end()) << path;
            EXPECT_TRUE(found->second == bytes) << path;
        }
    }
}

// Checks the arithmetic as a table: the budget is the bound less what is resident, but at least a
// quarter of the bound.
TEST(ImageProcessing, ExtractionBudgetLeavesRoomForWhatTheProcessHolds) {
    constexpr std::uint64_t mib = std::uint64_t{1} << 20;
    constexpr std::uint64_t bound = default_extraction_memory_budget;
    struct row_t {
        std::uint64_t resident;
        std::uint64_t bound;
        std::uint64_t budget;
    };
    // With a bound of 400 MiB, 100 MiB held leaves 300, and any amount from 300 up leaves 100. A
    // resident size above the bound must not wrap around in unsigned arithmetic, which the largest
    // value checks. The quarter is rounded down: for a bound of 3 it is 0, so 1 held leaves 2 and
    // 3 held leave 0.
    const std::vector<row_t> rows = {
        {0, bound, bound},
        {166 * mib, bound, bound - 166 * mib},
        // Down to a quarter of the bound, and no further however much is held.
        {bound - bound / 4 - 1, bound, bound / 4 + 1},
        {bound - bound / 4, bound, bound / 4},
        {bound, bound, bound / 4},
        {std::uint64_t{64} << 30, bound, bound / 4},
        {100 * mib, 400 * mib, 300 * mib},
        {std::numeric_limits<std::uint64_t>::max(), 400 * mib, 100 * mib},
        {1, 3, 2},
        {3, 3, 0},
    };
    for (const row_t& row : rows) {
        SCOPED_TRACE("resident " + std::to_string(row.resident) + ", bound " + std::to_string(row.bound));
        EXPECT_EQ(extraction_budget_beside(row.resident, row.bound), row.budget);
    }
    // Without a second argument the default bound is used.
    EXPECT_EQ(extraction_budget_beside(166 * mib), bound - 166 * mib);
}

// Compares the figure with the kernel's at rest, then after touching 64 MiB, then after giving
// them back.
TEST(ImageProcessing, ResidentBytesFollowWhatTheProcessTouches) {
    constexpr std::size_t size = std::size_t{64} << 20;
    const std::uint64_t before = resident_bytes();
    const long before_kib = resident_kib().current;
    ASSERT_GT(before, 0U);
    ASSERT_GT(before_kib, 0);
    // The same figure as the kernel's status line, a page or a few apart
    // (what was touched between the two reads).
    EXPECT_NEAR(static_cast<double>(before) / 1024, static_cast<double>(before_kib), 4096.0);
    // An anonymous mapping is used rather than the heap: its pages take no memory until they are
    // written, and unmapping returns them at once, whereas an allocator may keep freed memory.
    void* block = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(block, MAP_FAILED);
    auto* bytes = static_cast<volatile char*>(block);
    // One write per 4096 bytes is enough to make a page resident, which takes 16384 writes for 64
    // MiB. The volatile pointer keeps the compiler from dropping stores whose values are not read.
    for (std::size_t i = 0; i < size; i += 4096) {
        bytes[i] = 1;
    }
    const std::uint64_t touched = resident_bytes();
    ::munmap(block, size);
    const std::uint64_t after = resident_bytes();
    // Three quarters, 48 of the 64 MiB, are demanded in each direction. The margin absorbs other
    // changes in the process between the readings.
    EXPECT_GE(touched, before + size * 3 / 4);
    EXPECT_LE(after + size * 3 / 4, touched);
    // What was touched comes off the budget.
    const std::uint64_t bound = before + (std::uint64_t{1} << 30);
    // The bound is 1 GiB above the first reading, so the budget beside that reading is 1024 MiB
    // and, with 64 MiB more resident, about 960 MiB. The difference must again be at least 48 MiB.
    EXPECT_LE(extraction_budget_beside(touched, bound) + size * 3 / 4, extraction_budget_beside(before, bound));
}

// Which images are complete when the cancellation takes effect is not fixed with four at once. The
// test therefore demands nothing about particular images, but whatever directory exists must be
// complete.
TEST(ImageProcessing, CancellationWithConcurrentImagesLeavesOnlyCompleteDirectories) {
    capture_t capture("concurrent-cancel");
    const std::vector<std::string> names{"liba.so", "libb.so", "libc.so", "libd.so"};
    capture.add_image(fixture("drv-x86", "x86_64-linux-gnu"), names[0]);
    capture.add_image(fixture("drv-a64", "aarch64-linux-gnu"), names[1]);
    capture.add_image(fixture("drv-x86-2", "x86_64-linux-gnu"), names[2]);
    capture.add_image(fixture("drv-x86", "x86_64-linux-gnu"), names[3]);
    // Counted from every image's thread: the predicate is asked by one at a time.
    int calls = 0;
    // The first eight calls let the work go on; from the ninth on the answer stays true, so every
    // thread that asks later is told to stop as well.
    const auto cancel = [&] { return ++calls > 8; };
    recording_monitor_t monitor;
    EXPECT_FALSE(capture.process({names.begin(), names.end()}, monitor, true, cancel, 4));
    EXPECT_GT(calls, 8);
    EXPECT_TRUE(staging_leftovers(capture.root()).empty());
    for (const std::string& name : names) {
        if (fs::exists(capture.metadata(name))) {
            EXPECT_TRUE(reads_back(capture.metadata(name))) << name;
        }
    }
    recording_monitor_t again;
    const auto result = capture.process({names.begin(), names.end()}, again, true, never, 4);
    ASSERT_TRUE(result);
    ASSERT_EQ(result->size(), names.size());
    // The results must be in the order of the names, although the four images were extracted side
    // by side and may have finished in another order.
    for (std::size_t i = 0; i < names.size(); ++i) {
        EXPECT_EQ(as_record((*result)[i]).image_name, names[i]);
        EXPECT_TRUE(reads_back(capture.metadata(names[i])));
    }
}

// With one image at a time the first image is finished and stored before the second starts.
// Cancelling inside the second must keep the first and leave no trace of the other.
TEST(ImageProcessing, CancellationDuringAnImageLeavesNoDirectoryAndNoResult) {
    capture_t capture("cancel");
    capture.add_image(fixture("drv-x86", "x86_64-linux-gnu"), "liba.so");
    capture.add_image(fixture("drv-a64", "aarch64-linux-gnu"), "libb.so");
    recording_monitor_t monitor;
    int calls = 0;
    // Cancelled inside the second image's extraction; the monitor hears the
    // second image's label when it starts only with one image at a time.
    const auto cancel = [&] { return !monitor.labels.empty() && monitor.labels.back() == "libb.so" && ++calls > 5; };
    EXPECT_FALSE(capture.process({"liba.so", "libb.so"}, monitor, true, cancel, 1));
    EXPECT_GT(calls, 5);
    EXPECT_TRUE(reads_back(capture.metadata("liba.so")));
    EXPECT_FALSE(fs::exists(capture.metadata("libb.so")));
    EXPECT_TRUE(staging_leftovers(capture.root()).empty());
    // The next run keeps the first image and rebuilds the second.
    recording_monitor_t again;
    const auto result = capture.process({"liba.so", "libb.so"}, again);
    ASSERT_TRUE(result);
    ASSERT_EQ(result->size(), 2U);
    EXPECT_FALSE(as_record((*result)[0]).regenerated);
    EXPECT_TRUE(as_record((*result)[1]).regenerated);
}

/// A regular, non-empty file that the kernel refuses to map (a sysfs
/// attribute: mmap fails with ENODEV); empty when this system has none.
fs::path unmappable_file() {
    for (const char* candidate : {"/sys/kernel/mm/transparent_hugepage/enabled", "/sys/power/state",
                                  "/sys/kernel/profiling", "/sys/kernel/uevent_seqnum"}) {
        std::error_code error;
        // The error is tested last so that it covers both queries before it. A failed file_size
        // gives the largest value, not 0, so the comparison with 0 would not catch it.
        if (!fs::is_regular_file(candidate, error) || fs::file_size(candidate, error) == 0 || error) {
            continue;
        }
        const int fd = ::open(candidate, O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            continue;
        }
        void* address = ::mmap(nullptr, fs::file_size(candidate), PROT_READ, MAP_PRIVATE, fd, 0);
        ::close(fd);
        // The failure is what is looked for here. A candidate that does map is unmapped again and
        // the next one tried; the descriptor is closed in either case before the result is looked
        // at.
        if (address == MAP_FAILED) {
            return candidate;
        }
        ::munmap(address, fs::file_size(candidate));
    }
    return {};
}

/// One unusual file placed beside a good image, with what the run must make
/// of it.
struct unusual_file_t {
    // A row in the table below: place puts the file into a capture, and the other fields tell what
    // the run must then return, report and log.
    std::string name;
    std::function<void(capture_t&)> place;
    /// Records ("image" or "image/entry") the unusual file contributes.
    std::set<std::string> records;
    /// Images (relative to the images directory) the monitor must name in a
    /// "Failed to process" message, in processing order.
    std::vector<std::string> failed;
    /// A text every WARN log record for it contains; empty for none.
    std::string warning;
};

/// A package with one stored shared object that has a build id, for which
/// the debug files directory holds no debug file.
void place_package(capture_t& capture) {
    // The staging folder is in the capture but outside images, so the loose library in it is no
    // candidate; it reaches the run through the package alone.
    const fs::path stage = capture.root() / "stage";
    fs::create_directories(stage / "lib" / "x86_64");
    fs::copy_file(fixture("drv-x86", "x86_64-linux-gnu"), stage / "lib" / "x86_64" / "libfoo.so",
                  fs::copy_options::overwrite_existing);
    // The archive is made from inside the staging folder so that the entry's name is the relative
    // path lib/x86_64/libfoo.so. With -0 the entry is stored uncompressed.
    run_command("cd " + stage.string() + " && zip -q -0 -X " + (capture.root() / "images" / "app.apk").string() +
                " lib/x86_64/libfoo.so");
}

// The table is built once and handed out by reference. Its rows are addressed by index, both in
// the parameters of the instantiation and in the list of test names, so a new row belongs at the
// end, with a name and a parameter of its own.
const std::vector<unusual_file_t>& unusual_files() {
    static const std::vector<unusual_file_t> files = {
        {"package libzip cannot open",
         [](capture_t& capture) { write_text(capture.root() / "images" / "a.apk", "this is no zip archive\n"); },
         {},
         {"a.apk"},
         ""},
        {"non-ELF file scanned as a package entry's debug file",
         [](capture_t& capture) {
             // The package's library finds no debug file of its own, so the files in debug-files
             // are looked through. The text file among them is no ELF: that gives a warning in the
             // log that names it, while the entry is still extracted and the monitor gets no
             // message.
             place_package(capture);
             write_text(capture.root() / "images" / "debug-files" / "notes.txt", std::string(512, 'n'));
         },
         {"app.apk/lib/x86_64/libfoo.so"},
         {},
         "notes.txt"},
        {"image that cannot be mapped",
         [](capture_t& capture) { fs::create_symlink(unmappable_file(), capture.root() / "images" / "b.so"); },
         {},
         {"b.so"},
         ""},
        {"debug file that cannot be mapped",
         [](capture_t& capture) {
             // The image itself can be read here and its debug file cannot. The expected outcome
             // is that the image fails as a whole, instead of being extracted without debug
             // information.
             capture.add_image(fixture("drv-x86-2", "x86_64-linux-gnu"), "c.so");
             fs::create_symlink(unmappable_file(), capture.root() / "images" / "debug-files" / "c.so.debug");
         },
         {},
         {"c.so"},
         ""},
    };
    return files;
}

// The parameter is a list of rows from the table, so that the same test body serves one unusual
// file alone and several together.
class ImageProcessingUnusualFiles : public ::testing::TestWithParam<std::vector<std::size_t>> {};

TEST_P(ImageProcessingUnusualFiles, OneUnusualFileNeverStopsTheOtherImages) {
    if (unmappable_file().empty()) {
        GTEST_SKIP() << "no sysfs attribute that refuses to be mapped";
    }
    // The indexes go into the capture's name, as in unusual-0-1-2-3, so that each instance has its
    // own directory.
    std::string name = "unusual";
    for (const std::size_t index : GetParam()) {
        name += "-" + std::to_string(index);
    }
    capture_t capture(name);
    capture.add_image(fixture("drv-x86", "x86_64-linux-gnu"), "good.so");
    std::set<std::string> names = {"good.so"};
    std::set<std::string> expected_records = {"good.so"};
    std::vector<std::string> expected_failures;
    std::vector<std::string> expected_warnings;
    for (const std::size_t index : GetParam()) {
        const unusual_file_t& file = unusual_files().at(index);
        SCOPED_TRACE(file.name);
        file.place(capture);
        expected_records.insert(file.records.begin(), file.records.end());
        expected_failures.insert(expected_failures.end(), file.failed.begin(), file.failed.end());
        if (!file.warning.empty()) {
            expected_warnings.push_back(file.warning);
        }
    }
    // The names are taken from the listing and not from the table, so the test also shows that
    // symbolic links are listed as candidates. Without this the run would not be asked for the
    // unusual files.
    for (const auto& [candidate, path] : list_image_candidates(capture.root() / "images")) {
        names.insert(candidate);
    }
    // Images are processed in sorted order and messages are compared by position, so the expected
    // names are sorted too. For all rows together they are a.apk, b.so and c.so.
    std::sort(expected_failures.begin(), expected_failures.end());

    // The sink has to be in place before the run whose warnings it records. It is declared before
    // its guard, so the guard is destroyed first and the sink is no longer in use when it goes.
    logging::recording_log_sink_t sink;
    const logging::scoped_log_sink_t sink_guard(&sink);
    recording_monitor_t monitor;
    std::optional<analysis::processed_images_t> result;
    ASSERT_NO_THROW(result = capture.process(names, monitor));
    ASSERT_TRUE(result);

    std::set<std::string> records;
    for (const auto& record : *result) {
        const processed_image_t& image = as_record(record);
        // A plain image has no entry name and is recorded under its own; an entry of a package is
        // recorded as package and entry, which is the form used in the table.
        records.insert(image.entry_name.empty() ? image.image_name : image.image_name + "/" + image.entry_name);
        EXPECT_TRUE(image.debug_path.empty()) << image.image_name;
        // For a plain image the entry name is empty, and appending it still leads to the image's
        // own directory.
        EXPECT_TRUE(reads_back(capture.metadata(image.image_name) / image.entry_name)) << image.image_name;
    }
    EXPECT_EQ(records, expected_records);

    ASSERT_EQ(monitor.messages.size(), expected_failures.size()) << testing::join_lines(monitor.messages);
    for (std::size_t i = 0; i < expected_failures.size(); ++i) {
        EXPECT_TRUE(monitor.messages[i].starts_with("Failed to process \"" +
                                                    (capture.root() / "images" / expected_failures[i]).string() +
                                                    "\" due to ELF/DWARF exception: "))
            << monitor.messages[i];
        EXPECT_FALSE(fs::exists(capture.metadata(expected_failures[i]))) << expected_failures[i];
    }
    const std::vector<std::string> warnings = sink.texts(logging::log_level_t::warn);
    // For each expected text one matching warning is enough; further warnings are accepted.
    for (const std::string& fragment : expected_warnings) {
        EXPECT_TRUE(std::any_of(warnings.begin(), warnings.end(),
                                [&](const std::string& text) {
                                    return text.starts_with("Failed to process \"") &&
                                           text.find(fragment) != std::string::npos &&
                                           text.find(" due to ELF/DWARF exception: ") != std::string::npos;
                                }))
            << fragment << ":\n"
            << testing::join_lines(warnings);
    }
    EXPECT_TRUE(staging_leftovers(capture.root()).empty());
}

std::string unusual_files_test_name(const ::testing::TestParamInfo<std::vector<std::size_t>>& info) {
    // These names stand in the order of the table of unusual files. A parameter with more than one
    // index is called "All", so there can be one such parameter at most, because test names within
    // a suite must differ.
    static const char* const ids[] = {"CorruptPackage", "GarbageDebugFile", "UnmappableImage",
                                      "UnmappableDebugFile"};
    return info.param.size() == 1 ? ids[info.param.front()] : "All";
}

// Each unusual file is tried alone and then all four together, so that a failure in the combined
// run can be traced to one file or to their interplay.
INSTANTIATE_TEST_SUITE_P(EachAndAll, ImageProcessingUnusualFiles,
                         ::testing::Values(std::vector<std::size_t>{0}, std::vector<std::size_t>{1},
                                           std::vector<std::size_t>{2}, std::vector<std::size_t>{3},
                                           std::vector<std::size_t>{0, 1, 2, 3}),
                         unusual_files_test_name);

/// A source file with many functions, for an image whose extraction takes a
/// while.
fs::path large_fixture() {
    fixtures_t& fixtures = fixtures_t::get();
    const fs::path out = fixtures.path("liblarge.so");
    // The library is compiled only if it is not there yet, since compiling 3000 functions takes
    // time. The additions to a volatile variable keep the optimizer from removing the loops, so
    // each function has real code and line information.
    if (!fs::exists(out)) {
        std::string source = "volatile int sink;\n";
        for (int i = 0; i < 3000; ++i) {
            source += "int fn" + std::to_string(i) + "(int x) { for (int i = 0; i < x; i++) sink += i * " +
                      std::to_string(i + 1) + "; return sink; }\n";
        }
        write_text(fixtures.path("large.c"), source);
        // Without the standard library nothing of the target system is needed, so the x86-64
        // library can be linked on a host of another architecture too.
        run_command("clang-22 --target=x86_64-linux-gnu -O1 -g -nostdlib -shared -fPIC -fuse-ld=lld -o " +
                    out.string() + " " + fixtures.path("large.c").string());
    }
    return out;
}

/// Tells the parent about every label and percentage through a pipe.
class pipe_monitor_t final : public percent_progress_monitor_t {
public:
    // The descriptor is borrowed: it comes from the parent through the environment and is not
    // closed here.
    explicit pipe_monitor_t(int fd) : fd_(fd) {}
    void set_label(std::string_view) override { signal(); }
    void set_percent(std::uint8_t) override { signal(); }
    void complete() override { signal(); }
    void write_message(std::string_view) override { signal(); }

private:
    // One byte stands for one event of any kind, so the parent can count events without parsing.
    // The parent reads a limited number and then kills the child, and closes its end of the pipe
    // only after the child has ended.
    void signal() const {
        const char byte = 1;
        (void)::write(fd_, &byte, 1);
    }
    int fd_;
};

// Parent and child both take the names from here, so the rerun in the parent asks for the same
// images as the killed run.
const std::set<std::string>& killed_run_images() {
    static const std::set<std::string> names = {"liba.so", "libb.so", "libc.so", "liblarge.so"};
    return names;
}
// These three variables carry the child's input. The parent sets them when it spawns the child,
// and their absence is how the child test recognises an ordinary run of the program.
constexpr const char* killed_run_root = "CORLITH_KILLED_RUN_ROOT";
constexpr const char* killed_run_fd = "CORLITH_KILLED_RUN_PROGRESS_FD";
constexpr const char* killed_run_debug = "CORLITH_KILLED_RUN_PARSE_DEBUG";

/// Runs only as the child of KilledRunsLeaveOnlyCompleteDirectories: processes
/// the capture's images once, telling its progress through a pipe.
TEST(ImageProcessingChild, ProcessesTheImagesOnce) {
    const char* root = std::getenv(killed_run_root);
    const char* fd = std::getenv(killed_run_fd);
    const char* debug = std::getenv(killed_run_debug);
    if (root == nullptr || fd == nullptr || debug == nullptr) {
        GTEST_SKIP() << "only run by ImageProcessing.KilledRunsLeaveOnlyCompleteDirectories";
    }
    // No capture_t is made in the child, because its constructor would delete the images the
    // parent has prepared. So the registration it does has to be done here.
    register_disassembly_targets();
    pipe_monitor_t monitor(std::atoi(fd));
    image_progress_state_t progress{monitor, 0, 0, 0};
    (void)process_capture_images(analysis::capture_directory_t(root), killed_run_images(), std::string(debug) == "1",
                                 false, progress, never);
}

TEST(ImageProcessing, KilledRunsLeaveOnlyCompleteDirectories) {
    capture_t capture("killed");
    // The large library sorts after the three small ones and takes the longest, which gives the
    // kill a good chance to fall into an extraction in progress.
    capture.add_image(large_fixture(), "liblarge.so");
    capture.add_image(fixture("drv-x86", "x86_64-linux-gnu"), "liba.so");
    capture.add_image(fixture("drv-a64", "aarch64-linux-gnu"), "libb.so");
    capture.add_image(fixture("drv-x86-2", "x86_64-linux-gnu"), "libc.so");
    const std::set<std::string>& names = killed_run_images();
    // The fixed seed makes the series of event counts the same in every run. The exact moment of a
    // kill still depends on how the two processes are scheduled.
    std::mt19937 random(12345);
    int killed = 0;
    int rebuilt_after_kill = 0;
    for (int run = 0; run < 20; ++run) {
        SCOPED_TRACE(run);
        // Start from scratch now and then so that first builds are killed too.
        if (run % 5 == 0) {
            fs::remove_all(capture.root() / "db");
        }
        // Only the write end reaches the child.
        int fds[2];
        ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
        // Both ends are created to be closed on exec, and the flag is then cleared for the write
        // end alone, so that exactly this descriptor survives in the spawned program under the
        // number it is told.
        ASSERT_EQ(::fcntl(fds[1], F_SETFD, 0), 0);
        // Debug parsing alternates between runs, so the directories left by the previous round do
        // not fit the options of this one, and the child has images to rebuild even when db was
        // not removed.
        const pid_t child = ::corlith::analysis::testing::spawn_test_case(
            "ImageProcessingChild.ProcessesTheImagesOnce",
            {std::string(killed_run_root) + "=" + capture.root().string(),
             std::string(killed_run_fd) + "=" + std::to_string(fds[1]),
             std::string(killed_run_debug) + "=" + ((run % 2) == 0 ? "1" : "0")});
        ::close(fds[1]);
        ASSERT_GE(child, 0);
        // Kill after a random number of progress events of the child.
        const int events = std::uniform_int_distribution<int>(1, 40)(random);
        char byte = 0;
        // Reads one byte per event. A child that ends before the chosen number makes read return 0
        // and stops the loop; this works because the parent has closed its own copy of the write
        // end, which would otherwise keep the pipe open.
        for (int seen = 0; seen < events && ::read(fds[0], &byte, 1) == 1; ++seen) {
        }
        ::kill(child, SIGKILL);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ::close(fds[0]);
        // The child may have finished by itself before the signal was sent. It then ends with an
        // ordinary exit status and is not counted. Until waitpid has collected it, its process id
        // cannot be given to another process, so the signal cannot go astray.
        const bool was_killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
        killed += was_killed ? 1 : 0;

        // Whatever directory is in place reads back completely.
        for (const std::string& name : names) {
            if (fs::exists(capture.metadata(name))) {
                EXPECT_TRUE(reads_back(capture.metadata(name))) << name;
            }
        }
        // A rerun reuses what matches, rebuilds the rest and leaves nothing
        // half-done behind.
        recording_monitor_t monitor;
        // The same option the child had, so that what the child completed can be reused and what
        // it did not is rebuilt.
        const bool parse_debug = (run % 2) == 0;
        const auto result = capture.process(names, monitor, parse_debug);
        ASSERT_TRUE(result);
        EXPECT_EQ(result->size(), names.size());
        EXPECT_TRUE(monitor.messages.empty());
        // A rebuild in the parent after a kill shows that the child was stopped with work left,
        // which is the situation the test is about.
        if (was_killed && std::any_of(result->begin(), result->end(),
                                      [](const auto& image) { return as_record(image).regenerated; })) {
            ++rebuilt_after_kill;
        }
        for (const std::string& name : names) {
            EXPECT_TRUE(reads_back(capture.metadata(name))) << name;
        }
        EXPECT_TRUE(staging_leftovers(capture.root()).empty());
    }
    // Most runs are stopped while they still have work to do.
    EXPECT_GE(killed, 5);
    // The two lower limits guard against a series in which the children finish or die too early to
    // matter; at least 5 of the 20 must be killed and 3 must leave something to rebuild.
    EXPECT_GE(rebuilt_after_kill, 3);
}

// The estimate counts what the extraction will hold: a file's bytes, what
// compressed sections inflate to (a library with compressed DWARF is
// estimated at least as high as the same library with plain DWARF, though
// its file is smaller), and several times the bytes of DWARF; a file that is no ELF
// counts three times its size, and one that cannot be read only the fixed
// part that every image has.
TEST(ExtractionEstimate, CountsWhatTheSectionsWillHold) {
    const fs::path folder = fixtures_t::get().path("estimate");
    fs::remove_all(folder);
    fs::create_directories(folder);
    // Each function has a struct type of its own, which makes the debug information large in
    // comparison with the code and gives the compression something to do.
    std::string source = "volatile int sink;\n";
    for (int i = 0; i < 300; ++i) {
        source += "struct t" + std::to_string(i) + " { int a, b; };\nint f" + std::to_string(i) + "(int x) { struct t" +
                  std::to_string(i) + " v = {x, x}; for (int i = 0; i < x; i++) sink += v.a * i; return v.b; }\n";
    }
    write_text(folder / "lib.c", source);
    // The same source is built three times with flags that change only the debug information, so
    // that differences between the estimates come from there.
    const std::vector<std::pair<std::string, std::string>> builds = {
        {"plain", "-g"}, {"compressed", "-g -gz=zlib"}, {"none", "-g0"}};
    std::map<std::string, std::uint64_t> estimates;
    for (const auto& [name, flags] : builds) {
        const fs::path out = folder / ("lib" + name + ".so");
        const std::string command = "cc -O1 -fPIC -shared " + flags + " -o " + out.string() + " " +
                                    (folder / "lib.c").string() + " > " + (folder / "build.log").string() + " 2>&1";
        if (std::system(command.c_str()) != 0) {
            GTEST_SKIP() << "the system compiler cannot build `" << flags << "` here";
        }
        estimates[name] = estimated_extraction_bytes({out});
    }
    const fs::path compressed = folder / "libcompressed.so";
    const fs::path plain = folder / "libplain.so";
    // A compiler that accepts the flag without compressing would make the next comparison
    // meaningless.
    ASSERT_LT(fs::file_size(compressed), fs::file_size(plain)) << "the compiler did not compress the DWARF";
    EXPECT_GE(estimates["compressed"], estimates["plain"]);
    // Each byte of DWARF counts for more than the two it takes in the file
    // and in memory.
    const std::uint64_t debug_bytes = fs::file_size(plain) - fs::file_size(folder / "libnone.so");
    EXPECT_GT(estimates["plain"], estimates["none"] + 2 * debug_bytes);

    // An empty list of files gives the part that does not depend on any file, which the checks
    // below subtract or add to.
    const std::uint64_t fixed = estimated_extraction_bytes({});
    EXPECT_GT(fixed, 0U);
    EXPECT_EQ(estimated_extraction_bytes({folder / "missing.so"}), fixed);
    write_text(folder / "text.so", std::string(10000, 'x'));
    // The text file is 10000 bytes long and no ELF, so it adds three times its size, 30000, to the
    // fixed part.
    EXPECT_EQ(estimated_extraction_bytes({folder / "text.so"}), fixed + 3 * 10000);
    // A debug file adds to its image's estimate.
    EXPECT_GT(estimated_extraction_bytes({folder / "libnone.so", plain}), estimates["none"]);

    // The code counted is what the executable sections hold (twice over in
    // the estimate); a walk of part of it is estimated lower by the rest.
    const extraction_estimate_t parts = estimate_extraction({folder / "libnone.so"});
    EXPECT_EQ(parts.bytes, estimates["none"]);
    const mapped_image_file_t opened = open_image_file(folder / "libnone.so");
    std::uint64_t executable = 0;
    for (const llvm::object::SectionRef& section : opened.image.object->sections()) {
        const llvm::object::ELFSectionRef elf(section);
        // Sections without bytes in the file are left out even when they are marked executable,
        // because there is nothing of them to hold.
        if ((elf.getFlags() & llvm::ELF::SHF_EXECINSTR) != 0 && elf.getType() != llvm::ELF::SHT_NOBITS) {
            executable += elf.getSize();
        }
    }
    // The table below computes executable - 100 in unsigned arithmetic, which needs more than 100
    // bytes of code.
    ASSERT_GT(executable, 100U);
    EXPECT_EQ(parts.code_bytes, executable);
    struct walk_row_t {
        std::uint64_t walked;
        std::uint64_t estimate;
    };
    // Code counts twice, so each byte not walked lowers the estimate by 2: with 400 bytes of code
    // of which 100 are walked, it falls by 600. A figure at or above the whole code lowers
    // nothing, and the row with five times the code makes sure that the subtraction does not wrap.
    for (const walk_row_t& row : {walk_row_t{0, parts.bytes - 2 * executable},
                                  walk_row_t{100, parts.bytes - 2 * (executable - 100)},
                                  walk_row_t{executable, parts.bytes},
                                  walk_row_t{executable * 5, parts.bytes}}) {
        SCOPED_TRACE("walked " + std::to_string(row.walked));
        EXPECT_EQ(parts.when_walking(row.walked), row.estimate);
    }
    // A file that is not read as ELF has no code to leave out, nor does a
    // debug file (its code sections hold no bytes).
    EXPECT_EQ(estimate_extraction({folder / "text.so"}).when_walking(0), fixed + 3 * 10000);
    // The code of several files adds up, so the estimate for an image and a second file covers
    // both.
    EXPECT_EQ(estimate_extraction({plain}).code_bytes + estimate_extraction({folder / "libnone.so"}).code_bytes,
              estimate_extraction({folder / "libnone.so", plain}).code_bytes);
    // Saturated estimates stay saturated.
    const extraction_estimate_t most{std::numeric_limits<std::uint64_t>::max(), 10};
    // Leaving out 10 bytes of code would give the maximum less 20, a figure that looks exact. An
    // estimate that has reached the maximum is no exact sum, so nothing is subtracted from it.
    EXPECT_EQ(most.when_walking(0), most.bytes);
}

// The input of the measuring child below, set by peak_of. The last one names the file the child
// writes its result to.
constexpr const char* bounded_run_root = "CORLITH_BOUNDED_RUN_ROOT";
constexpr const char* bounded_run_names = "CORLITH_BOUNDED_RUN_NAMES";
constexpr const char* bounded_run_budget = "CORLITH_BOUNDED_RUN_BUDGET";
constexpr const char* bounded_run_peak = "CORLITH_BOUNDED_RUN_PEAK_FILE";

/// Runs only as the child of ImageExtractionMemory: extracts the images the
/// environment names (comma-separated) eight at a time within the budget it
/// gives, and writes its peak RSS since the test case began to the file it
/// names (the peak the process had before, of the program's start and of the
/// parent it was spawned from, is reset first).
TEST(ImageProcessingChild, ExtractsTheNamedImagesWithinTheBudget) {
    const char* root = std::getenv(bounded_run_root);
    const char* names_text = std::getenv(bounded_run_names);
    const char* budget = std::getenv(bounded_run_budget);
    const char* peak_file = std::getenv(bounded_run_peak);
    if (root == nullptr || names_text == nullptr || budget == nullptr || peak_file == nullptr) {
        GTEST_SKIP() << "only run by ImageExtractionMemory";
    }
    // This comes before any other work, so that the peak covers the extraction and the
    // registration but not the start of the program.
    ASSERT_TRUE(reset_peak_rss()) << "the peak RSS cannot be reset here";
    register_disassembly_targets();
    std::set<std::string> names;
    // For "libwork0.so,work" the comma is at 11, and "work" is left after 12 characters are
    // removed. The second pass finds no comma, takes all 4 characters and removes 4, not 5, since
    // removing more than there is would be undefined. An empty text gives an empty set, which is
    // how the run without images is asked for.
    for (std::string_view rest(names_text); !rest.empty();) {
        const std::size_t comma = std::min(rest.find(','), rest.size());
        names.emplace(rest.substr(0, comma));
        rest.remove_prefix(std::min(comma + 1, rest.size()));
    }
    recording_monitor_t monitor;
    image_progress_state_t progress{monitor, 0, 0, 0};
    // The results are counted below, so that an image that failed cannot pass for one that needed
    // little memory.
    const auto result = process_capture_images(analysis::capture_directory_t(root), names, true, false, progress,
                                               never, 8, nullptr, std::strtoull(budget, nullptr, 10));
    ASSERT_TRUE(result);
    EXPECT_EQ(result->size(), names.size());
    EXPECT_TRUE(monitor.messages.empty()) << monitor.messages.front();
    // The stream is a temporary, so the file is written out and closed at the end of this
    // statement, before the child ends.
    std::ofstream(peak_file) << resident_kib().peak << "\n";
}

class ImageExtractionMemory : public ::testing::Test {
protected:
    /// The peak RSS (KiB) of a child extracting `names` of `capture` within
    /// `budget`, from the start of its test case, or a failure. The child's
    /// sanitizer keeps no quarantine of freed memory: what it holds is what
    /// the extraction holds.
    static std::optional<long> peak_of(const capture_t& capture, const std::vector<std::string>& names,
                                       std::uint64_t budget) {
        std::string joined;
        for (const std::string& name : names) {
            joined += (joined.empty() ? "" : ",") + name;
        }
        // Stored metadata would let the child keep the images and measure next to nothing.
        fs::remove_all(capture.root() / "db");
        // The result file lies beside the capture's directory and carries its name, so it is not
        // part of what the child processes.
        const child_figures_t told = figures_of_measuring_child(
            "ImageProcessingChild.ExtractsTheNamedImagesWithinTheBudget", bounded_run_peak,
            capture.root().parent_path() / (capture.root().filename().string() + ".peak"),
            {std::string(bounded_run_root) + "=" + capture.root().string(),
             std::string(bounded_run_names) + "=" + joined,
             std::string(bounded_run_budget) + "=" + std::to_string(budget)});
        std::istringstream in(told.figures);
        long peak = 0;
        if (!told.failure.empty() || !(in >> peak)) {
            // The function returns a value, which rules out a fatal assertion here. It records the
            // failure and returns nullopt, and the callers assert on that.
            ADD_FAILURE() << "the child extracting " << joined << " "
                          << (told.failure.empty() ? "told no peak" : told.failure);
            return std::nullopt;
        }
        return peak;
    }
};

// Images are admitted to extraction while their estimates fit the budget,
// so that what the extraction holds does not grow with their number: ten
// images (eight copies of a library the compiler builds with DWARF, a
// program, and the host's C library when it is mapped here) extracted eight
// at a time within the budget of the largest estimate peak at about what the
// costliest one alone does; all eight at once would hold several times that.
TEST_F(ImageExtractionMemory, ThePeakOfManyImagesIsThatOfTheLargestAlone) {
    // What the children do to measure from the start of their work.
    if (!reset_peak_rss() || resident_kib().peak < 0) {
        GTEST_SKIP() << "this kernel lets no process reset or read its peak RSS";
    }
    const fs::path folder = fixtures_t::get().path("bounded-extraction");
    fs::remove_all(folder);
    fs::create_directories(folder);
    std::string source = "#include <stdio.h>\nvolatile long sink;\n";
    // Four thousand functions with a struct type each, whose array lengths go from 1 to 7 in turn,
    // give enough debug information for the extraction to outweigh the noise in the measurement.
    for (int i = 0; i < 4000; ++i) {
        const std::string n = std::to_string(i);
        source += "struct s" + n + " { long a, b[" + std::to_string(i % 7 + 1) + "]; };\n" +
                  "__attribute__((noinline)) long fn" + n + "(long x) { struct s" + n +
                  " v = {x, {0}}; for (long i = 0; i < x; i++) v.a += i * " + std::to_string(i + 1) +
                  "; sink = v.a; return v.a + v.b[0]; }\n";
    }
    write_text(folder / "work.c", source);
    write_text(folder / "main.c", "long fn0(long);\nint main(int argc, char** argv) { return (int)fn0(argc); }\n");
    // The program is linked from the same source plus a main function, which gives an image of
    // another kind at about the same cost.
    const std::string build = "cd " + folder.string() +
                              " && cc -O1 -g -fPIC -shared -o libwork.so work.c > build.log 2>&1"
                              " && cc -O1 -g -o work main.c work.c >> build.log 2>&1";
    if (std::system(build.c_str()) != 0) {
        GTEST_SKIP() << "the system compiler cannot build a shared library and a program here";
    }
    capture_t capture("bounded-extraction");
    std::vector<std::string> names;
    std::map<std::string, std::vector<fs::path>> files;
    for (int i = 0; i < 8; ++i) {
        const std::string name = "libwork" + std::to_string(i) + ".so";
        files[name] = {capture.add_image(folder / "libwork.so", name)};
        names.push_back(name);
    }
    files["work"] = {capture.add_image(folder / "work", "work")};
    names.push_back("work");
    // The host's C library is an image this test did not build. It takes part where it is found
    // and the test goes on with the nine built images where it is not.
    if (const fs::path libc = mapped_host_library("libc.so.6"); !libc.empty()) {
        files["libc.so.6"] = {capture.add_image(libc, "libc.so.6")};
        names.push_back("libc.so.6");
    } else {
        std::cout << "no host C library mapped here: only the built images are extracted\n";
    }

    // The budget is the largest estimate: the bound is then that image's.
    std::uint64_t budget = 0;
    std::string largest;
    for (const auto& [name, paths] : files) {
        const std::uint64_t estimate = estimated_extraction_bytes(paths);
        ASSERT_GT(estimate, 0U) << name;
        // A strict comparison keeps the first of equal estimates. The budget ends as the largest
        // single estimate, so that image fits and two of that size do not fit together.
        if (estimate > budget) {
            budget = estimate;
            largest = name;
        }
    }
    // The peak of a child that is given no images is the cost of the process itself. It is
    // subtracted from every other figure, so that what is compared is the extraction's share.
    const std::optional<long> nothing = peak_of(capture, {}, budget);
    ASSERT_TRUE(nothing);
    long costliest = 0;
    // One copy of the library stands for all eight. The image with the largest estimate is
    // measured too, because an estimate does not tell which image really costs the most; it may be
    // one of the first two again.
    for (const std::string& name : {std::string("libwork0.so"), std::string("work"), largest}) {
        const std::optional<long> alone = peak_of(capture, {name}, budget);
        ASSERT_TRUE(alone) << name;
        costliest = std::max(costliest, *alone - *nothing);
    }
    const std::optional<long> all = peak_of(capture, names, budget);
    ASSERT_TRUE(all);
    std::cout << names.size() << " images within " << (budget >> 20) << " MiB (" << largest << "): peak "
              << (*all - *nothing) / 1024 << " MiB over a run of none, the costliest alone "
              << costliest / 1024 << " MiB\n";
    // The figures are in KiB. If the empty run peaks at 100 MiB and the costliest image at 300,
    // its share is 200, and the run of all images may go up to 500. The factor of two leaves room
    // for small images admitted side by side, while eight copies held at once would exceed it.
    EXPECT_LE(*all - *nothing, 2 * costliest);
}

/// Hands out monitors that record into one shared log.
class recording_factory_t final : public percent_progress_monitor_factory_t {
public:
    // Each monitor writes to the log of the factory that made it, so the factory has to outlive
    // its monitors. Events are stored as text with the kind in front, which lets a test check the
    // order across creation, labels and completion.
    class monitor_t final : public percent_progress_monitor_t {
    public:
        explicit monitor_t(std::vector<std::string>& log) : log_(log) {}
        void set_label(std::string_view label) override { log_.push_back("label " + std::string(label)); }
        void set_percent(std::uint8_t percent) override { log_.push_back("percent " + std::to_string(percent)); }
        void complete() override { log_.push_back("complete"); }
        void write_message(std::string_view message) override { log_.push_back("message " + std::string(message)); }

    private:
        std::vector<std::string>& log_;
    };
    // The creation is logged before the monitor exists, so it precedes everything that monitor
    // reports.
    percent_progress_monitor_wrapper_t create_monitor(std::string_view name) override {
        log.push_back("create " + std::string(name));
        return percent_progress_monitor_wrapper_t(std::make_unique<monitor_t>(log));
    }
    std::vector<std::string> log;
};

// Goes through make_image_processor and process_images, the way the analysis uses extraction,
// instead of calling process_capture_images. This level creates the monitor itself and completes
// it, which the lower one does not.
TEST(ImageProcessing, ProcessorServesTheCapturePipeline) {
    capture_t capture("installed");
    capture.add_image(fixture("drv-x86", "x86_64-linux-gnu"), "liba.so");
    write_text(capture.root() / "images" / "broken.so", "not an image at all");
    const analysis::image_processor_t processor = make_image_processor();
    recording_factory_t factory;
    simple_thread_executor_t executor(factory, 1);
    cancellation_predicate_t cancelled;
    const auto images =
        analysis::process_images(processor, factory, executor, cancelled, capture.directory(), {"liba.so", "broken.so"},
                                 true, false);
    ASSERT_TRUE(images);
    ASSERT_EQ(images->size(), 1U);
    EXPECT_EQ(as_record(images->front()).image_name, "liba.so");
    EXPECT_TRUE(reads_back(capture.metadata("liba.so")));
    EXPECT_FALSE(cancelled.is_set());
    const auto& log = factory.log;
    ASSERT_FALSE(log.empty());
    // The log must begin with the creation of the monitor and end with a single completion,
    // although one of the two images fails on the way; the failure appears as one message between
    // them.
    EXPECT_EQ(log.front(), "create Image metadata processing");
    EXPECT_EQ(log.back(), "complete");
    EXPECT_EQ(std::count(log.begin(), log.end(), "complete"), 1);
    EXPECT_NE(std::find(log.begin(), log.end(), "label liba.so"), log.end());
    EXPECT_EQ(std::count_if(log.begin(), log.end(),
                            [](const std::string& line) { return line.starts_with("message Failed to process "); }),
              1);
    // A cancelled run gives nothing and sets the shared flag.
    cancellation_predicate_t stop;
    // The flag is set before the call, so the images are already present and stored, and the
    // missing result comes from the cancellation alone.
    stop.set();
    EXPECT_FALSE(
        analysis::process_images(processor, factory, executor, stop, capture.directory(), {"liba.so"}, true, false));
}

// Both libraries of one package become records of their own, which share the image name and path
// and differ in the entry name. Their metadata lies below the package's directory, under the
// entry's path.
TEST(ImageProcessing, SharedObjectsOfAPackage) {
    capture_t capture("package");
    const fs::path stage = capture.root() / "stage";
    fs::create_directories(stage / "lib" / "x86_64");
    fs::copy_file(fixture("drv-x86", "x86_64-linux-gnu"), stage / "lib" / "x86_64" / "libfoo.so");
    // One entry stored, one compressed.
    fs::copy_file(fixture("drv-a64", "aarch64-linux-gnu"), stage / "lib" / "libbar.so");
    // The first command creates the archive with a stored entry, the second adds a compressed one
    // to it, so both ways of reading an entry are covered.
    run_command("cd " + stage.string() + " && zip -q -0 -X " + (capture.root() / "images" / "app.apk").string() +
                " lib/x86_64/libfoo.so && zip -q -X " + (capture.root() / "images" / "app.apk").string() +
                " lib/libbar.so");
    recording_monitor_t monitor;
    const auto result = capture.process({"app.apk"}, monitor);
    ASSERT_TRUE(result);
    ASSERT_EQ(result->size(), 2U);
    std::set<std::string> entries;
    for (const auto& record : *result) {
        const processed_image_t& image = as_record(record);
        EXPECT_EQ(image.image_name, "app.apk");
        EXPECT_EQ(image.image_path, capture.root() / "images" / "app.apk");
        EXPECT_TRUE(image.regenerated);
        EXPECT_TRUE(reads_back(capture.metadata("app.apk") / image.entry_name)) << image.entry_name;
        entries.insert(image.entry_name);
    }
    EXPECT_EQ(entries, (std::set<std::string>{"lib/libbar.so", "lib/x86_64/libfoo.so"}));
    // The label of an entry contains the package's name, so progress tells which library inside
    // the package is being worked on.
    EXPECT_NE(std::find(monitor.labels.begin(), monitor.labels.end(), "app.apk/lib/x86_64/libfoo.so"),
              monitor.labels.end());
    // The second run keeps both entries.
    recording_monitor_t again;
    const auto second = capture.process({"app.apk"}, again);
    ASSERT_TRUE(second);
    ASSERT_EQ(second->size(), 2U);
    for (const auto& record : *second) {
        EXPECT_FALSE(as_record(record).regenerated) << as_record(record).entry_name;
    }
}

// Each case leaves one kind of record, and the table says what must be read from it: the path, or
// nullopt when the record is refused.
TEST(FoundFolder, OnlyARegularRecordOfAnAbsolutePathIsRead) {
    const fs::path debug_files = fixtures_t::get().path("found-folder") / "debug-files";
    const fs::path record = found_folder_record(debug_files, "prog");
    EXPECT_EQ(record, debug_files / ".prog.found-in");
    struct case_t {
        const char* name;
        std::function<void()> make;
        std::optional<fs::path> read;
    };
    // The text with a NUL is given its length, 9, because it would otherwise end at the NUL and
    // become the valid path "/opt". The overlong path has PATH_MAX + 1 characters. The link points
    // to a record that would be accepted as a regular file, so it is refused for being a link.
    const std::vector<case_t> cases = {
        {"no record", [] {}, std::nullopt},
        {"an absolute path", [&] { write_text(record, "/opt/deploy/bin"); }, fs::path("/opt/deploy/bin")},
        {"a path with a newline in a name", [&] { write_text(record, "/opt/a\nb"); }, fs::path("/opt/a\nb")},
        {"a relative path", [&] { write_text(record, "deploy/bin"); }, std::nullopt},
        {"empty", [&] { write_text(record, ""); }, std::nullopt},
        {"a NUL in the path", [&] { write_text(record, std::string("/opt\0/etc", 9)); }, std::nullopt},
        {"longer than a path", [&] { write_text(record, "/" + std::string(PATH_MAX, 'a')); }, std::nullopt},
        {"a directory", [&] { fs::create_directories(record); }, std::nullopt},
        {"a link to a good record",
         [&] {
             write_text(debug_files / "elsewhere", "/opt/deploy/bin");
             fs::create_symlink(debug_files / "elsewhere", record);
         },
         std::nullopt},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.name);
        // The folder is emptied before each case, because a case may leave a directory or a link
        // at the very path where the next one writes its file.
        fs::remove_all(debug_files);
        fs::create_directories(debug_files);
        c.make();
        EXPECT_EQ(read_found_folder(debug_files, "prog"), c.read);
    }
}

// Works like the test above for a record that lists several folders. Here a refused record reads
// as an empty text, the same as a missing one.
TEST(SearchedDirectoriesRecord, OnlyARegularRecordWithinItsLimitIsRead) {
    const fs::path debug_files = fixtures_t::get().path("searched-directories") / "debug-files";
    const fs::path record = debug_files / analysis::searched_directories_file_name;
    const std::string two = "/opt/one\n/srv/two\n";
    // One slash, the limit less 2 letters and one newline make exactly the limit. The case after
    // it adds a single byte and must give nothing, which fixes the border from both sides.
    const std::string at_limit = "/" + std::string(searched_directories_record_limit - 2, 'a') + "\n";
    struct case_t {
        const char* name;
        std::function<void()> make;
        std::string read;
    };
    // The NUL case again passes its length, 10 including the newline. The FIFO has no writer: a
    // reader that opened it in the ordinary blocking way would wait forever, so this case also
    // checks that the call returns.
    const std::vector<case_t> cases = {
        {"no record", [] {}, ""},
        {"two folders", [&] { write_text(record, two); }, two},
        {"as large as the limit", [&] { write_text(record, at_limit); }, at_limit},
        {"a byte past the limit", [&] { write_text(record, at_limit + "b"); }, ""},
        {"a sparse file of a gigabyte",
         [&] {
             // The file starts with the two valid folders and is then extended without writing
             // data, so it takes hardly any disk space. The size alone must be what refuses it;
             // the valid start must not be returned.
             write_text(record, two);
             fs::resize_file(record, std::uintmax_t{1} << 30);
         },
         ""},
        {"a NUL in a folder", [&] { write_text(record, std::string("/opt\0/etc\n", 10)); }, ""},
        {"a directory", [&] { fs::create_directories(record); }, ""},
        {"a link to a good record",
         [&] {
             write_text(debug_files / "elsewhere", two);
             fs::create_symlink(debug_files / "elsewhere", record);
         },
         ""},
        {"a FIFO", [&] { ASSERT_EQ(::mkfifo(record.c_str(), 0600), 0); }, ""},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(debug_files);
        fs::create_directories(debug_files);
        c.make();
        const std::string read = read_searched_directories_record(debug_files);
        // Sizes, not the texts: a record at the limit is a megabyte.
        EXPECT_TRUE(read == c.read) << read.size() << " bytes read, " << c.read.size() << " expected";
    }
}

}  // namespace
}  // namespace corlith::elfdwarf
