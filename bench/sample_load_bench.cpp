// Sample loading of one backtrace report group.
//   bench_sample_load [folder] [samples] [frames] [perf.data]
// Writes a report database of `samples` (default 1000000) samples of `frames`
// (default 32) frames spread over 64 threads, with the report database
// writer and the report sample record writer, into a scratch folder under
// `folder` (default the temporary directory). Then loads the periodic
// sampling group once with 1 worker and once with 16, each in a child
// process, and prints the wall time, the child's peak RSS and the scaling.
// With a perf.data file it then runs
//   perf report -i <perf.data> --stdio --no-children
// (output discarded) the same way and prints the ratio of its wall time to
// the loads'.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "analysis/backtrace_postprocess/backtrace_sample_record.h"
#include "analysis/db_generation/db_generation_result.h"
#include "analysis/images/const_image_map/const_image_map.h"
#include "analysis/report/generation/backtrace_report.h"
#include "analysis/report/generation/backtrace_report_loader.h"
#include "analysis/report/sample_load_options.h"
#include "analysis/report_db/report_database.h"
#include "core/executors/simple_thread_executor.h"

namespace {

using namespace corlith;
using namespace corlith::analysis;
using clock_type = std::chrono::steady_clock;
namespace fs = std::filesystem;

// Shared by the capture's thread list, the streams of the report database and the load filter,
// which must agree on the thread uids 11 to 74.
constexpr std::uint64_t thread_count = 64;

// The executor needs a factory; this one hands out default-constructed monitors.
class null_factory_t final : public percent_progress_monitor_factory_t {
public:
    percent_progress_monitor_wrapper_t create_monitor(std::string_view) override { return {}; }
};

// Ignores all progress calls, so that reporting adds next to nothing to the measured load.
class null_progress_t final : public sample_load_progress_t {
public:
    void begin_step(simple_progress_step_t, std::uint64_t, std::uint64_t) override {}
    void update_step_progress(std::uint64_t, std::uint64_t) override {}
    void complete() override {}
    void write_message(std::string_view) override {}
};

void write_text(const fs::path& path, const std::string& text) {
    std::ofstream out(path);
    out << text;
}

/// The capture's side files: one process "prog" with 64 threads 11...
void write_capture(const capture_directory_t& capture) {
    fs::create_directories(capture.database_directory());
    write_text(capture.database_directory() / "executable_paths.xml",
               "<?xml version=\"1.0\" encoding=\"UTF-8\"?><executable_paths></executable_paths>");
    write_text(capture.database_directory() / "kernel-symbols.xml", R"(<kallsyms version="1"/>)");
    std::string xml = "<?xml version=\"1.0\"?><applications><process uid=\"1\" pid=\"1000\" name=\"prog\">";
    for (std::uint64_t t = 0; t < thread_count; ++t) {
        // The uid, not the tid, is what the sample streams and the thread filter use. The first
        // tid equals the pid, 1000, as for a main thread on Linux.
        xml += "<thread uid=\"" + std::to_string(11 + t) + "\" tid=\"" + std::to_string(1000 + t) + "\"/>";
    }
    write_text(capture.database_directory() / "applications.xml", xml + "</process></applications>");
}

/// Sample s of thread t: a path of `frames` of the 64 symbols, its leaf
/// changing from sample to sample.
void write_report(const fs::path& dir, std::uint64_t samples, std::uint64_t frames) {
    const auto writer = report_db::create_report_database(dir / "index.db", dir / "data.db");
    // The path below the samples root is the group number, then 0. load_once looks up the same
    // root and asks for the same group.
    const auto group = writer->add_directory(report_db::report_root_type_key_t::samples)
                           .add_directory(static_cast<std::uint64_t>(report::profiling_report_group_t::periodic_sampling))
                           .add_directory(0);
    profile::mapped_sample_t sample;
    // Pairs of column and value. Column 0 holds 1 per sample, so its total is the number of
    // samples, which load_once relies on. Both columns are declared again there.
    sample.values = {{0, 1}, {1, 1000}};
    // Sized once for the largest record with this many frames and values, then reused for each
    // sample.
    std::vector<std::uint8_t> bytes(profile::report_sample_record_max_size(frames, sample.values.size()));
    for (std::uint64_t t = 0; t < thread_count; ++t) {
        auto stream = group.open_stream(11 + t);
        // The remainder goes to the first threads, so the counts add up to exactly `samples`. For
        // 1000 samples, 1000 / 64 is 15 with 40 left over: threads 0 to 39 write 16 each and the
        // other 24 write 15.
        const std::uint64_t count = samples / thread_count + (t < samples % thread_count ? 1 : 0);
        // Timestamps passed below are s * 1000 + t, so they rise strictly within a stream and
        // differ between threads.
        for (std::uint64_t s = 0; s < count; ++s) {
            sample.frames.clear();
            for (std::uint64_t f = 0; f < frames; ++f) {
                // Frame 0 is the leaf. As 7 and 64 share no factor, a thread's leaf goes through
                // all 64 symbols before it repeats. The other frames depend only on their depth,
                // so all samples share one caller chain: with 32 frames, frame 1 is symbol 32 and
                // frame 31 is symbol 2. The uids stay within 1 to 64, the range load_once
                // registers.
                const std::uint64_t symbol = f == 0 ? 1 + (s * 7 + t) % 64 : 1 + (frames - f) % 64;
                sample.frames.push_back({static_cast<profile::global_symbol_uid_t>(symbol), 4 * f, false});
            }
            // Returns the bytes actually used; only that part of the buffer goes into the stream.
            const std::size_t used = profile::write_report_sample_record(bytes, static_cast<std::uint32_t>(s % 8), sample);
            (void)stream->write_record(static_cast<std::int64_t>(s * 1000 + t), s, {}, {bytes.data(), used});
        }
        stream->close();
    }
    // Must come before the file size is read in main and before the child processes open the
    // database.
    writer->close();
}

/// Loads the group once with `workers` workers; the wall time in seconds.
double load_once(const capture_directory_t& capture, const fs::path& dir, std::uint64_t workers,
                 std::uint64_t& loaded) {
    // Declared before the report, which is given its metadata, so it is destroyed after it.
    const auto result = std::make_unique<db_generation_result_t>(
        capture, capture_state_t{}, std::unordered_map<std::string, build_id_t>{}, std::unordered_set<std::string>{},
        processed_images_t{}, std::set<fs::path>{}, false);
    images::warning_tracker_t warnings;
    const std::atomic<bool> cancel{false};
    auto const_map = images::make_const_image_map(capture.root(), result->metadata, warnings, cancel);
    auto root = std::make_unique<report_db::report_db_reader_t>(
        report_db::open_report_database(dir / "index.db", dir / "data.db"));
    // Dereferenced unchecked: the directory must exist, as write_report creates it.
    const auto samples_id = *root->find_top_directory(report_db::report_root_type_key_t::samples);
    // The view, and below it the image map, are built from objects whose owning pointers are later
    // moved into the report. Moving a unique_ptr leaves the object at its address, so references
    // to it stay good, but root and tracker themselves are null afterwards.
    auto view = report::open_directory_view(*root, samples_id);
    auto tracker = std::make_unique<images::warning_tracker_t>();
    auto map = std::make_unique<images::image_map_t>(*tracker, const_map,
                                                     std::make_shared<images::image_map_mutable_state_t>());
    // All symbols point to this one record. It is static so that it outlives the metadata holding
    // those pointers.
    static const images::function_record_t record;
    report::report_profile_metadata_t metadata;
    // Registers each uid that write_report can produce. Changing the 64 there means changing it
    // here.
    for (std::uint64_t s = 1; s <= 64; ++s) {
        report::add_report_symbol(metadata, static_cast<profile::global_symbol_uid_t>(s),
                                  profile::global_symbol_uid_t::unknown, "prog", "function_" + std::to_string(s))
            .symbol_record = &record;
    }
    // Describes the columns 0 and 1 that each written sample fills.
    report::per_group_column_info_t info;
    info.columns.emplace(0, report::column_properties_t{});
    info.columns.emplace(1, report::column_properties_t{});
    info.column_count = 2;
    report::backtrace_report_t report(result->metadata, std::move(root), std::move(view), std::move(tracker),
                                      std::move(map), std::move(metadata),
                                      {{report::profiling_report_group_t::periodic_sampling, info}}, {});
    sample_load_options_t options;
    // Selects each thread written, so the filter should drop no samples and the total can be
    // checked against the request.
    for (std::uint64_t t = 0; t < thread_count; ++t) {
        options.filter.selected_threads.insert(11 + t);
    }
    null_factory_t factory;
    null_progress_t progress;
    cancellation_predicate_t cancelled;
    simple_thread_executor_t executor(factory, workers);
    std::unique_ptr<samples_data_t> data;
    // The clock starts only now, so opening the database and building the report are left out of
    // the result.
    const auto start = clock_type::now();
    report.find_group(static_cast<std::uint32_t>(report::profiling_report_group_t::periodic_sampling))
        ->load_sample_data(data, executor, progress, cancelled, options);
    const double seconds = std::chrono::duration<double>(clock_type::now() - start).count();
    // The total of column 0 is the number of samples loaded, since each contributes 1. No data or
    // no totals gives 0, which main then reports as a mismatch through its exit status.
    loaded = data != nullptr && !data->totals.empty() ? static_cast<std::uint64_t>(data->totals[0]) : 0;
    return seconds;
}

// Sent through a pipe as raw bytes, so it must stay trivially copyable: no strings, vectors or
// pointers.
struct run_t {
    double seconds = 0;
    long peak_rss_kib = 0;
    std::uint64_t loaded = 0;
};

/// One load in a child process, so that its peak RSS is its own.
run_t run_child(const capture_directory_t& capture, const fs::path& dir, std::uint64_t workers) {
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) {
        std::perror("pipe");
        std::exit(1);
    }
    // Forked before any executor threads exist in this process, since they are created inside
    // load_once, in the child.
    const pid_t child = ::fork();
    // The child leaves through _exit, which neither flushes stdio text inherited from the parent,
    // which would print it twice, nor runs the parent's exit handlers.
    if (child == 0) {
        ::close(pipe_fds[0]);
        run_t run;
        // load_once fills run.loaded through its reference parameter. The peak RSS stays 0 here,
        // as the parent learns it only once the child has ended.
        run.seconds = load_once(capture, dir, workers, run.loaded);
        (void)!::write(pipe_fds[1], &run, sizeof run);
        ::_exit(0);
    }
    ::close(pipe_fds[1]);
    run_t run;
    (void)!::read(pipe_fds[0], &run, sizeof run);
    ::close(pipe_fds[0]);
    // wait4 gives the usage of this one child. getrusage with RUSAGE_CHILDREN would give the
    // largest peak of all children so far, so the second load could show the first one's.
    int status = 0;
    rusage usage{};
    ::wait4(child, &status, 0, &usage);
    // Checked before the result is used, so figures from a child that crashed are never reported.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "the load with %llu workers failed\n", static_cast<unsigned long long>(workers));
        std::exit(1);
    }
    // Linux gives ru_maxrss in KiB.
    run.peak_rss_kib = usage.ru_maxrss;
    return run;
}

/// `perf report` over `perf_data` in a child process.
run_t run_perf_report(const std::string& perf_data) {
    // Taken before the fork, so process start and exec count too, unlike in load_once, which times
    // only the load.
    const auto start = clock_type::now();
    const pid_t child = ::fork();
    if (child == 0) {
        // Both output streams go here, so the time does not depend on a terminal or log.
        const int null_fd = ::open("/dev/null", O_WRONLY);
        ::dup2(null_fd, 1);
        ::dup2(null_fd, 2);
        ::execlp("perf", "perf", "report", "-i", perf_data.c_str(), "--stdio", "--no-children",
                 static_cast<char*>(nullptr));
        ::_exit(127);
    }
    int status = 0;
    rusage usage{};
    ::wait4(child, &status, 0, &usage);
    run_t run;
    run.seconds = std::chrono::duration<double>(clock_type::now() - start).count();
    run.peak_rss_kib = usage.ru_maxrss;
    // Also catches a perf that could not be started: the child then exits with 127.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "perf report failed\n");
        std::exit(1);
    }
    return run;
}

}  // namespace

int main(int argc, char** argv) {
    const fs::path folder = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path();
    const std::uint64_t samples = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1000000;
    const std::uint64_t frames = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 32;
    // strtoull returns 0 for text that is not a number, so such a frame count ends here too.
    if (frames == 0) {
        std::fprintf(stderr, "frames must be at least 1\n");
        return 1;
    }
    // The process ID keeps concurrent benchmarks in one folder apart.
    const fs::path scratch = folder / ("sample-load-bench-" + std::to_string(::getpid()));
    fs::create_directories(scratch);
    // Deletes the scratch folder when main returns. Declared before the capture, it is destroyed
    // after it.
    struct remove_t {
        fs::path path;
        ~remove_t() { fs::remove_all(path); }
    } remove{scratch};
    const capture_directory_t capture(scratch / "capture");
    write_capture(capture);
    const fs::path report_dir = scratch / "report";
    fs::create_directories(report_dir);
    const auto write_start = clock_type::now();
    write_report(report_dir, samples, frames);
    std::printf("wrote %llu samples x %llu frames over %llu threads in %.2f s (data.db %.1f MiB)\n",
                static_cast<unsigned long long>(samples), static_cast<unsigned long long>(frames),
                static_cast<unsigned long long>(thread_count),
                std::chrono::duration<double>(clock_type::now() - write_start).count(),
                static_cast<double>(fs::file_size(report_dir / "data.db")) / (1024.0 * 1024.0));
    // The loads run one after the other, so they do not compete for cores or memory.
    const run_t one = run_child(capture, report_dir, 1);
    const run_t sixteen = run_child(capture, report_dir, 16);
    for (const auto& [workers, run] : {std::pair{1, one}, std::pair{16, sixteen}}) {
        std::printf("%2d workers: %.3f s, peak RSS %.1f MiB, %llu samples loaded (%.2f M samples/s)\n", workers,
                    run.seconds, static_cast<double>(run.peak_rss_kib) / 1024.0,
                    static_cast<unsigned long long>(run.loaded),
                    static_cast<double>(run.loaded) / run.seconds / 1e6);
    }
    // Above 1 means 16 workers were faster: 8 s against 2 s prints 4.00x.
    std::printf("scaling 1 -> 16 workers: %.2fx\n", one.seconds / sixteen.seconds);
    // The perf.data file is the fourth argument, so the folder, samples and frames must be given
    // before it.
    if (argc > 4) {
        const run_t perf = run_perf_report(argv[4]);
        std::printf("perf report --stdio --no-children: %.3f s, peak RSS %.1f MiB\n", perf.seconds,
                    static_cast<double>(perf.peak_rss_kib) / 1024.0);
        // Above 1 means perf report took longer than the load.
        std::printf("perf report / load: %.2fx (1 worker), %.2fx (16 workers)\n", perf.seconds / one.seconds,
                    perf.seconds / sixteen.seconds);
    }
    // Succeeds only if both loads counted exactly the samples asked for, so a fast load that lost
    // some still fails the benchmark. Timings do not affect the exit status.
    return one.loaded == samples && sixteen.loaded == samples ? 0 : 1;
}
