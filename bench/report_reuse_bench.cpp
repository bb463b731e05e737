// Reuse of a large samples report against dd reading the same two files.
//   bench_report_reuse [folder] [MiB]
// Builds a capture with 64 thread streams below `folder` (default: a new
// temporary folder, removed afterwards), generates its samples report with
// the real pass, then grows the report's thread streams with filler records
// until "data.db" holds about MiB (default 2048) and times, three times each
// in one run:
//   - the report generator finding the report reusable and loading it
//     (header test, both files mapped and prefetched, profile metadata, image
//     map, report object);
//   - dd if=<file> of=/dev/null bs=1M over "index.db" and "data.db".
// Prints the best time of each and the ratio reuse / dd.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "analysis/analysis_options.h"
#include "analysis/capture_services.h"
#include "analysis/core/capture_layout.h"
#include "analysis/db/executable_path.h"
#include "analysis/db/write/process/backtrace_event_stream.h"
#include "analysis/db_generation/db_generation_result.h"
#include "analysis/images/const_image_map/const_image_map.h"
#include "analysis/report/generation/generator_helpers.h"
#include "analysis/report_db/report_database.h"
#include "core/executors/simple_thread_executor.h"
#include "core/filesystem_utils.h"
#include "core/mapped_file.h"
#include "core/output_stream.h"
#include "db/db_feature_flags.h"
#include "db/read/db_metadata_file.h"
#include "db/write/db_structure_base.h"
#include "jitdump/jitdump.h"

namespace {

using namespace corlith;
using namespace corlith::analysis;
namespace fs = std::filesystem;
using clock_type = std::chrono::steady_clock;

using capture_root_t =
    corlith::db::write::db_root_base_t<std::uint64_t, corlith::db::write::single_threaded_writer_strategy_t>;
using capture_streams_t =
    analysis::db::write::db_backtrace_event_streams_t<capture_root_t::directory_type, capture_root_t::stream_type>;

// Answers each request with a default-constructed wrapper and keeps no state, so main can share
// one object between the executor and the report generator.
class quiet_factory_t final : public percent_progress_monitor_factory_t {
public:
    percent_progress_monitor_wrapper_t create_monitor(std::string_view) override { return {}; }
};

double seconds_since(clock_type::time_point start) {
    return std::chrono::duration<double>(clock_type::now() - start).count();
}

// Creates missing parent folders first, since ofstream does not. The stream is a temporary, so the
// file is flushed and closed when the statement ends, and an empty text still leaves an empty
// file, which the marker in main relies on.
void write_text(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// Writes the two XML files and then the index and data files of a small capture: 64 threads with
// 200 samples each, 12,800 samples in all. Both database files are closed on return, so open_view
// can map them afterwards.
void write_capture(const capture_directory_t& capture) {
    write_text(capture.database_directory() / "executable_paths.xml",
               "<?xml version=\"1.0\" encoding=\"UTF-8\"?><executable_paths></executable_paths>");
    write_text(capture.database_directory() / "kernel-symbols.xml", R"(<kallsyms version="1"/>)");
    auto root = capture_root_t::create(corlith::db::no_feature_flags_t{true},
                                       std::shared_ptr<output_file_stream_t>(open_output_stream(capture.index_file())),
                                       std::shared_ptr<output_file_stream_t>(open_output_stream(capture.data_file())));
    {
        // The inner scope makes the streams object go away before the root it writes into is
        // closed.
        capture_streams_t streams(root, vm_uid_t{0}, false);
        const executable_path_t* anon = builtin_executable_path(executable_path_id_t::anon);
        for (unsigned s = 0; s < 200; ++s) {
            for (unsigned t = 0; t < 64; ++t) {
                analysis::db::write::backtrace_sample_t sample;
                // Steps by one from sample to sample across all threads: s=0, t=0 gives 1000, s=1,
                // t=0 gives 1064, and the last is 13,799, which stays below the 1,000,000 passed
                // to finish.
                sample.timestamp = 1000 + s * 64 + t;
                sample.cpu = 1;
                // Thread ids run from 11 to 74, one per value of t, which is what spreads the
                // samples over 64 threads.
                sample.thread = unique_thread_id_t{11 + t};
                // The first frame depends on the thread (7 addresses, 0x5000 to 0x5060) and the
                // second on the sample round (5 addresses, 0x6000 to 0x6040), so the capture has
                // 35 distinct stacks.
                sample.call_stack = {{0x5000 + 0x10 * (t % 7), anon}, {0x6000 + 0x10 * (s % 5), anon}};
                streams.write_sample_event(sample);
            }
        }
        streams.finish(1'000'000);
        streams.close();
    }
    root->close();
}

// Opens the finished capture for reading. The data file's mapping is kept in the returned view,
// while the index mapping is a local used to read the metadata.
capture_database_view_t open_view(const capture_directory_t& capture) {
    capture_database_view_t view;
    view.data_file = mapped_file_open(capture.data_file(), CORLITH_SOURCE_LOCATION);
    const mapped_file_t index = mapped_file_open(capture.index_file(), CORLITH_SOURCE_LOCATION);
    // Uses the same feature flag value as write_capture passed when it created the files; keep the
    // two in step.
    view.metadata = corlith::db::db_metadata_file_open(corlith::db::no_feature_flags_t{true}, index.contents());
    // Collects the keys found directly under the root directory, narrowed to 32 bits.
    for (const auto& [key, id] : view.metadata.directories.at(corlith::db::db_root_directory_id)) {
        view.root_keys.insert(static_cast<std::uint32_t>(key));
    }
    return view;
}

/// Rewrites the report with the same profile records and directories, its
/// thread streams grown with 4 KiB filler records to about `bytes`.
void grow_report(const fs::path& samples, std::uint64_t bytes) {
    // The new files are built in a sibling folder because the old ones are still being read. Being
    // next to the report folder also lets the later renames replace the files without copying
    // gigabytes.
    const fs::path grown = samples.parent_path() / "grown";
    fs::create_directories(grown);
    {
        // Reader and writer live only in this block, so both are gone before the renames swap the
        // files.
        const auto reader = report_db::open_report_database(samples / "index.db", samples / "data.db");
        const auto writer = report_db::create_report_database(grown / "index.db", grown / "data.db");
        // Dereferenced without a test: the report must already have been generated, as main does
        // before calling this.
        const auto source = *reader.find_top_directory(report_db::report_root_type_key_t::samples);
        const auto target = writer->add_directory(report_db::report_root_type_key_t::samples);
        // Copies each item of the samples directory byte for byte under its old key.
        for (const auto& item : reader.items(source)) {
            (void)target.write_item(item.value, reader.read(item.chunk.offset, item.chunk.size));
        }
        std::vector<std::shared_ptr<report_db::report_db_stream_t>> streams;
        // Repeats the nesting of group, machine and thread under the same keys. Only the keys of
        // the old streams are carried over; their records are not read, so the new streams hold
        // filler alone.
        for (const auto& [group, group_id] : reader.directories_of(source)) {
            const auto group_dir = target.add_directory(group);
            for (const auto& [machine, machine_id] : reader.directories_of(group_id)) {
                const auto machine_dir = group_dir.add_directory(machine);
                for (const auto& [thread, stream_id] : reader.streams_of(machine_id)) {
                    streams.push_back(machine_dir.open_stream(thread));
                }
            }
        }
        const std::vector<std::uint8_t> filler(4096, 0x5a);
        // Whole records only, counting the payload: 2048 MiB is 2,147,483,648 bytes, which gives
        // 524,288 records. Whatever the format adds per record comes on top, hence a size that is
        // only about the one asked for.
        const std::uint64_t records = bytes / filler.size();
        // Deals the records out in turn, so the streams end up equally long to within one record;
        // 64 streams would get 8192 each. The record number passed as first argument keeps rising
        // within each stream.
        for (std::uint64_t r = 0; r < records; ++r) {
            (void)streams[r % streams.size()]->write_record(static_cast<std::int64_t>(r), 0, {}, filler);
        }
        // The streams are closed before the writer that created them.
        for (const auto& stream : streams) {
            stream->close();
        }
        writer->close();
    }
    // Each rename replaces the old file of that name, so the report keeps its path.
    fs::rename(grown / "index.db", samples / "index.db");
    fs::rename(grown / "data.db", samples / "data.db");
    fs::remove_all(grown);
}

// Runs one dd per file, one after the other, and returns the sum. Starting the shell and dd is
// included, which matters little for large files but dominates for tiny ones.
double time_dd(const fs::path& samples) {
    const auto start = clock_type::now();
    for (const char* name : {"index.db", "data.db"}) {
        // The quotes keep a folder name with spaces as one argument, and status=none silences dd's
        // statistics.
        const std::string command = "dd if='" + (samples / name).string() + "' of=/dev/null bs=1M status=none";
        if (std::system(command.c_str()) != 0) {
            std::fprintf(stderr, "dd failed\n");
            std::exit(1);
        }
    }
    return seconds_since(start);
}

}  // namespace

int main(int argc, char** argv) {
    // Stays null when a folder is given; otherwise it holds the temporary folder until main
    // returns.
    std::unique_ptr<temporary_directory_t> scratch;
    fs::path folder;
    // An empty first argument also selects a temporary folder, so a size can be given without
    // naming one.
    if (argc > 1 && argv[1][0] != '\0') {
        folder = argv[1];
    } else {
        scratch = std::make_unique<temporary_directory_t>(create_temporary_directory("report-reuse-%%%%-%%%%"));
        folder = scratch->path();
    }
    const std::uint64_t mib = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 2048;

    // The order matters from here on: the capture must be written and closed before its view is
    // opened, and the image map and code map wrapper are built from the result's metadata.
    const capture_directory_t capture(folder / "capture");
    write_capture(capture);
    const db_generation_result_t result(capture, capture_state_t{}, {}, {}, {}, {}, false);
    const capture_database_view_t view = open_view(capture);
    images::warning_tracker_t warnings;
    const std::atomic<bool> cancel{false};
    const std::shared_ptr<const images::const_image_map_interface_t> image_map =
        images::make_const_image_map(capture.root(), result.metadata, warnings, cancel);
    const jitdump::jitted_code_map_t code_map;
    const auto wrapper = profile::make_jitted_code_map_wrapper(code_map, result.metadata.processes(),
                                                               result.metadata.virtual_machines());
    quiet_factory_t factory;
    simple_thread_executor_t executor(factory, 0);
    cancellation_predicate_t cancellation;

    // Both the first build and the timed runs go through this one call and differ only in the
    // options. The report is a local, so releasing it is part of the measured time. A null or
    // empty report ends the program, since timing it would say nothing.
    const auto generate = [&](const analysis_options_t& options) {
        auto report = report::samples_report_generator_t::generate_report(factory, executor, cancellation, options,
                                                                          result, view, image_map, wrapper);
        if (report == nullptr || report->is_empty()) {
            std::fprintf(stderr, "no samples report\n");
            std::exit(1);
        }
    };
    analysis_options_t rebuild;
    // Asks for a fresh report even if the given folder still holds one from an earlier run,
    // perhaps already grown.
    rebuild.clean_report = true;
    generate(rebuild);
    const fs::path samples = report_sub_item_path(capture, report_sub_item_t::samples);
    // The shift turns MiB into bytes: 2048 << 20 is 2,147,483,648.
    grow_report(samples, mib << 20);
    // A file only a rebuild would remove: every timed run must reuse.
    write_text(samples / "reuse-marker", "");

    // Starts far above any realistic time, so the first round replaces it.
    double best_reuse = 1e9;
    double best_dd = 1e9;
    for (int round = 0; round < 3; ++round) {
        // dd goes first in each round and reads both files in full, so the reuse that follows may
        // find their pages already cached.
        best_dd = std::min(best_dd, time_dd(samples));
        const auto start = clock_type::now();
        generate(analysis_options_t{});
        // The clock is read before the marker test below, so that file lookup is not counted.
        best_reuse = std::min(best_reuse, seconds_since(start));
        if (!fs::exists(samples / "reuse-marker")) {
            std::fprintf(stderr, "the report was rebuilt instead of reused\n");
            return 1;
        }
    }
    // Sizes are taken from the files as they are now, so the figure includes the index and the
    // format's own bytes, not just the filler.
    const double total_mib =
        static_cast<double>(fs::file_size(samples / "index.db") + fs::file_size(samples / "data.db")) / (1 << 20);
    std::printf("report files: %.0f MiB\n", total_mib);
    std::printf("reuse (header test, mappings, loader): %.6f s\n", best_reuse);
    std::printf("dd of index.db and data.db:            %.6f s\n", best_dd);
    // A ratio below 1 means reuse took less time than reading the files through once.
    std::printf("ratio reuse / dd: %.4f\n", best_reuse / best_dd);
    return 0;
}
