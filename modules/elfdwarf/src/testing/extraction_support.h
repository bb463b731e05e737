/*
 * Drives one extraction from start to end: the image is opened, the extractor writes its metadata
 * into a directory, and the files are read back and decoded into a function map. The result also
 * carries the extractor's name tables, keyed the other way round from those the decoder takes, and
 * the warnings. Apart from this, there is a lookup of libraries mapped into the test process.
 */
#pragma once

// Runs the extraction of one image in a test and reads the result back.

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "analysis/images/image_metadata_reader.h"
#include "core/progress/percent_progress_monitor.h"
#include "elfdwarf/detail/elf_dwarf_metadata_extractor.h"
#include "modules/analysis/src/utils/child_process_test_support.h"
#include "modules/elfdwarf/src/testing/elf_fixtures.h"
#include "utils/capsift_main.h"

namespace corlith::elfdwarf::testing {

/// A monitor that records what it is told.
class recording_monitor_t final : public percent_progress_monitor_t {
public:
    void set_label(std::string_view label) override { labels.emplace_back(label); }
    void set_percent(std::uint8_t percent) override { percents.push_back(percent); }
    void complete() override { ++completions; }
    void write_message(std::string_view message) override { messages.emplace_back(message); }

    std::vector<std::string> labels;
    std::vector<unsigned> percents;
    std::vector<std::string> messages;
    int completions = 0;
};

// Stream buffer iterators take every byte as it is, white space included. A file that cannot be
// opened gives an empty vector.
inline std::vector<std::uint8_t> read_bytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

struct extraction_result_t {
    std::unique_ptr<analysis::images::function_record_map_t> map;
    detail::source_file_table_t sources;
    detail::inline_name_table_t inline_names;
    analysis::images::warning_tracker_t warnings;
};

/// Extracts the image at `path` (with its debug file, if given) into
/// `metadata_dir` and decodes the two files.
inline std::unique_ptr<extraction_result_t> extract_image(const std::filesystem::path& path,
                                                          const std::filesystem::path& metadata_dir,
                                                          const std::filesystem::path& debug_path = {},
                                                          bool parse_debug = true, bool bare_metal = false) {
    register_disassembly_targets();
    mapped_image_file_t image = open_image_file(path);
    std::optional<mapped_image_file_t> debug;
    std::optional<image_file_t> debug_record;
    // Only the image record is moved out. The opened file objects stay in this function and, being
    // declared before the extractor, are destroyed after it.
    if (!debug_path.empty()) {
        debug = open_image_file(debug_path);
        debug_record = std::move(debug->image);
    }
    // Allocated before the run because the extractor reports straight into its warnings.
    auto result = std::make_unique<extraction_result_t>();
    detail::elf_dwarf_metadata_extractor_t extractor(std::move(image.image), std::move(debug_record), parse_debug,
                                                     bare_metal);
    recording_monitor_t monitor;
    image_progress_state_t state{monitor, 0, 1, 0};
    image_progress_t progress(state);
    // Passed by address and set during the run; the calls below use it to end the output.
    std::shared_ptr<analysis::images::image_metadata_writer_t> writer;
    extractor.run(result->warnings, progress, [] { return false; }, {metadata_dir, &writer});
    writer->finish();
    // Closed before the files are read, so that nothing still waiting to be written is absent from
    // the bytes decoded.
    writer->close();
    const auto functions = read_bytes(metadata_dir / "functions.bin");
    const auto opcodes = read_bytes(metadata_dir / "opcodes.bin");
    analysis::images::inlined_subroutines_t inlines;
    // Turns the table round for the decoder, from name to uid into uid to name. An entry {"A", 7}
    // becomes inlines[7] = {"A", "A"}, the one name filling both fields.
    for (const auto& [name, uid] : extractor.inline_names) {
        inlines[uid] = {name, name};
    }
    analysis::images::source_files_t sources;
    for (const auto& [file, uid] : extractor.sources) {
        sources[uid] = {file, 0};
    }
    // Stays false, like the callback given to the run, so neither step is cancelled.
    const std::atomic<bool> cancel{false};
    result->map = analysis::images::decode_image_metadata(analysis::images::image_instance_uid_t::first_free_uid,
                                                          {metadata_dir, path.filename().string(), ""}, functions,
                                                          opcodes, inlines, sources, cancel);
    // Copied out because the extractor ends with this function, while callers need the tables to
    // look up a uid by name.
    result->sources = extractor.sources;
    result->inline_names = extractor.inline_names;
    return result;
}

/// A host library this process has mapped whose file name is `name`, or an
/// empty path.
inline std::filesystem::path mapped_host_library(const std::string& name) {
    std::ifstream maps("/proc/self/maps");
    for (std::string line; std::getline(maps, line);) {
        // The path runs from the first slash to the end of the line, so blanks in it are kept;
        // mappings without a path have no slash and are passed over. The file name must match in
        // full: "libc.so" does not find "/usr/lib/libc.so.6". A library mapped in several pieces
        // is returned at its first line.
        const std::size_t slash = line.find('/');
        if (slash != std::string::npos && std::filesystem::path(line.substr(slash)).filename() == name) {
            return line.substr(slash);
        }
    }
    return {};
}

// The memory tests' helpers, shared with the analyser's own tests.
using ::corlith::analysis::testing::child_figures_t;
using ::corlith::analysis::testing::figures_of_measuring_child;
using ::corlith::analysis::testing::reset_peak_rss;
using ::corlith::analysis::testing::resident_kib;
using ::corlith::analysis::testing::resident_t;

}  // namespace corlith::elfdwarf::testing
