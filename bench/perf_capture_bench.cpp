// Converting a large system-wide perf capture with cr-vavuziz against reading
// its data files and against perf report, in the same run.
//   bench_perf_capture [work folder] [seconds recorded] [minimum MiB] [rounds] [command ...]
// Records `perf record -a -F 4000 -g -k CLOCK_MONOTONIC -- <command>` on
// every CPU (default command: `sleep <seconds>`, 5 s; give a multi-threaded
// program such as `zstd -T8 ...` to record that), writes a capture of at
// least <MiB> (default 2048; 0 converts the recording once, unrepeated) with
// perf_capture_make.py (the recording repeated with shifted times where it
// is not enough), then times:
//   - cat of the data files from the page cache (after one warming read),
//   - dd iflag=direct of the data files (the page cache bypassed),
//   - cr-vavuziz --clean --no-report, split into pass one and pass two at the
//     first "Database Prep" progress step, with its peak RSS,
//   - <rounds> (default 3) alternating runs of cr-vavuziz --clean with the
//     reports (the first run of a capture) and of perf report --stdio on the
//     original perf.data (the user's reference),
// and prints MB/s and records/s of each, the ratios to the cached read, and
// the medians of the alternating runs: wall time, cores used (user + system
// time over wall time), peak RSS, and the ratio of cr-vavuziz to perf report
// (comparable only when the capture holds the recording once).
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "shell_run.h"

namespace {

namespace fs = std::filesystem;
using lumetra::bench::medians_of;
using lumetra::bench::medians_t;
using lumetra::bench::progress_seconds;
using lumetra::bench::read_text;
using lumetra::bench::require;
using lumetra::bench::run;
using lumetra::bench::run_t;

}  // namespace

int main(int argc, char** argv) {
    const fs::path work = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path() / "perf-capture-bench";
    const int seconds = argc > 2 ? std::atoi(argv[2]) : 5;
    const int megabytes = argc > 3 ? std::atoi(argv[3]) : 2048;
    const int rounds = std::max(1, argc > 4 ? std::atoi(argv[4]) : 3);
    std::string recorded = "sleep " + std::to_string(seconds);
    if (argc > 5) {
        recorded.clear();
        for (int i = 5; i < argc; ++i) {
            recorded += (i > 5 ? " " : "") + std::string(argv[i]);
        }
    }
    fs::create_directories(work);
    const fs::path perf_data = work / "perf.data";
    const fs::path capture = work / "capture";
    const std::string analyser = CR_VAVUZIZ_BINARY;

    std::printf("recording `%s` system-wide at 4000 Hz with call chains\n", recorded.c_str());
    require(run("perf record -q -a -F 4000 -g -k CLOCK_MONOTONIC -o '" + perf_data.string() + "' -- " + recorded,
                work / "record.log"),
            "perf record", work / "record.log");
    fs::remove_all(capture);
    const run_t made = run("python3 '" + std::string(MAKE_SCRIPT) + "' '" + perf_data.string() + "' '" +
                               capture.string() + "' " + std::to_string(megabytes),
                           work / "make.log");
    require(made, "perf_capture_make.py", work / "make.log");
    std::uint64_t records = 0;
    std::uint64_t bytes = 0;
    if (std::sscanf(read_text(work / "make.log").c_str(), "records %lu bytes %lu", &records, &bytes) != 2) {
        std::fprintf(stderr, "unexpected output of perf_capture_make.py\n");
        return 1;
    }
    std::string files;
    for (const auto& entry : fs::directory_iterator(capture)) {
        const std::string name = entry.path().filename().string();
        if (name.size() == 10 && name.find_first_not_of("0123456789") == std::string::npos) {
            files += " '" + entry.path().string() + "'";
        }
    }
    const double mb = static_cast<double>(bytes) / 1e6;
    std::printf("capture: %.1f MB of data files, %lu kernel records (perf.data %.1f MB)\n", mb,
                static_cast<unsigned long>(records), static_cast<double>(fs::file_size(perf_data)) / 1e6);

    (void)run("cat" + files + " > /dev/null", work / "cat.log");
    const run_t cached = run("cat" + files + " > /dev/null", work / "cat.log");
    require(cached, "cat", work / "cat.log");
    std::string direct_command = "true";
    for (const auto& entry : fs::directory_iterator(capture)) {
        const std::string name = entry.path().filename().string();
        if (name.size() == 10 && name.find_first_not_of("0123456789") == std::string::npos) {
            direct_command += " && dd if='" + entry.path().string() + "' of=/dev/null bs=4M iflag=direct status=none";
        }
    }
    const run_t direct = run(direct_command, work / "dd.log");
    require(direct, "dd iflag=direct", work / "dd.log");

    const run_t convert = run("'" + analyser + "' --clean --no-report --verbose -o '" + (work / "reports").string() +
                                  "' '" + capture.string() + "' < /dev/null",
                              work / "convert.log");
    require(convert, "cr-vavuziz --no-report", work / "convert.log");
    const std::string log = read_text(work / "convert.log");
    const double pass_two_start = progress_seconds(log, "Database Prep");
    // The first run of a capture (database and reports) against perf report,
    // alternating.
    std::vector<run_t> fulls;
    std::vector<run_t> reports;
    for (int round = 0; round < rounds; ++round) {
        const run_t full = run("'" + analyser + "' --clean -o '" + (work / "reports").string() + "' '" +
                                   capture.string() + "' < /dev/null",
                               work / "full.log");
        require(full, "cr-vavuziz --clean (with reports)", work / "full.log");
        fulls.push_back(full);
        const run_t report =
            run("perf report --stdio -i '" + perf_data.string() + "' > /dev/null", work / "perf-report.log");
        require(report, "perf report --stdio", work / "perf-report.log");
        reports.push_back(report);
    }
    const run_t& full = fulls.front();
    const auto line = [&](const char* what, double secs, double of_bytes, long rss) {
        std::printf("%-34s %8.2f s %9.1f MB/s %12.0f records/s  x%6.2f of cached read", what, secs, of_bytes / 1e6 / secs,
                    static_cast<double>(records) / secs, secs / cached.seconds);
        if (rss > 0) {
            std::printf("  peak RSS %.0f MiB", static_cast<double>(rss) / 1024.0);
        }
        std::printf("\n");
    };
    line("cat (page cache)", cached.seconds, static_cast<double>(bytes), 0);
    line("dd iflag=direct", direct.seconds, static_cast<double>(bytes), 0);
    line("cr-vavuziz --clean --no-report", convert.seconds, static_cast<double>(bytes), convert.peak_rss_kib);
    if (pass_two_start > 0) {
        line("  pass one (to Database Prep)", pass_two_start, static_cast<double>(bytes), 0);
        line("  pass two and the side files", convert.seconds - pass_two_start, static_cast<double>(bytes), 0);
    }
    line("cr-vavuziz --clean (with reports)", full.seconds, static_cast<double>(bytes), full.peak_rss_kib);
    std::printf("pass one / cached read: %.2f (goal: within 3)\n",
                pass_two_start > 0 ? pass_two_start / cached.seconds : 0.0);
    const medians_t ours = medians_of(fulls);
    const medians_t theirs = medians_of(reports);
    std::printf("medians of %d alternating runs (perf.data %.1f MB%s):\n", rounds,
                static_cast<double>(fs::file_size(perf_data)) / 1e6,
                megabytes > 0 ? "; a minimum above 0 MiB may repeat it in the capture, ratios then not comparable" : "");
    std::printf("  %-34s %8.2f s  cores %5.2f  peak RSS %6.0f MiB\n", "cr-vavuziz --clean (with reports)",
                ours.seconds, ours.cores, ours.peak_rss_mib);
    std::printf("  %-34s %8.2f s  cores %5.2f  peak RSS %6.0f MiB\n", "perf report --stdio", theirs.seconds,
                theirs.cores, theirs.peak_rss_mib);
    std::printf("cr-vavuziz first run / perf report: %.2f (goal: 0.25 or less); cores used %.2f (goal: 4 or more); "
                "peak RSS / perf report's: %.2f (goal: 1 or less)\n",
                theirs.seconds > 0 ? ours.seconds / theirs.seconds : 0.0, ours.cores,
                theirs.peak_rss_mib > 0 ? ours.peak_rss_mib / theirs.peak_rss_mib : 0.0);
    return 0;
}
