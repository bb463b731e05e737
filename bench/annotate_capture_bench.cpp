// Converting annotation streams from the layers' annotation client, mixed with
// a system-wide perf capture, against reading the streams from the page
// cache, in the same run.
//   bench_annotate_capture [work folder] [MB of streams] [writer threads]
// Defaults: a folder in the temporary directory, 500 MB, 8 threads.
//   1. Under `perf record -a -F 250 -g -k CLOCK_MONOTONIC`, this program
//      (--produce) runs the annotation client against the fake capture daemon:
//      the writer threads send texts, coloured texts, counter samples, CAM
//      jobs, job starts, dependencies and ends, and now and then a bookmark,
//      until the daemon has the asked bytes; the daemon keeps every
//      connection's raw bytes, which go into one file per connection (in a
//      network namespace of its own, so no other client reaches it). The
//      streams come from one client process per 50 MB, one after the other
//      (in one process the client stalled past a few hundred MB: a writer's
//      last ring bytes were not sent while the thread lived).
//   2. perf_capture_make.py turns the recording into a capture (the perf-only
//      capture); annotate_capture_make.py appends the connections to a copy
//      of it as external frames (the mixed capture).
//   3. Times cat of the stream files and of the mixed capture's data files
//      from the page cache (after a warming read), then
//      `cr-vavuziz --clean --quarv-export --no-cam` of the perf-only capture
//      and of the mixed capture, with their peak RSS and the pass-one split
//      (--no-cam: the CAM report is not part of this program; the CAM
//      streams are written either way).
//   4. Checks the mixed capture's database: as many complete CAM jobs in
//      directory 6 as the streams hold job records, the client's counters
//      described in counters.xml, and no annotation-data warning.
// Prints MB/s of the streams' bytes for each, and the ratios to the cached
// read of the streams: for the whole mixed conversion and for what the
// streams add to the perf-only one.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <latch>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "analysis/cam/cam_input_streams.h"
#include "db/db_feature_flags.h"
#include "db/read/db_sorted_stream_reader.h"
#include "db/read/db_structure_base.h"
#include "layers/common/corlith_annotate.h"
#include "layers/testsupport/fake_mostekd.h"
#include "shell_run.h"

namespace {

namespace fs = std::filesystem;
using lumetra::bench::progress_seconds;
using lumetra::bench::read_text;
using lumetra::bench::require;
using lumetra::bench::run;
using lumetra::bench::run_t;

constexpr int view_count = 4;
constexpr int counter_count = 4;
constexpr std::int32_t first_counter_key = 32768;
constexpr std::uint8_t complete_job_type = 12;

// ---- producing the streams --------------------------------------------------

/// One writer thread: a text channel in a group, a CAM track on one of the
/// views, and rounds of messages until the daemon holds `wanted` bytes.
/// Returns the number of messages sent.
std::uint64_t write_messages(const tarnix::testing::fake_mostekd& daemon, int index, std::uint64_t wanted) {
    const std::int32_t view = 1 + index % view_count;
    const std::int32_t track = 100 + index;
    const std::int32_t job_base = index * 100'000'000;
    std::uint64_t sent = 0;
    tarnix::mostek_annotate_name_group(1, "Render");
    tarnix::mostek_annotate_name_channel(1, 1, ("Worker " + std::to_string(index)).c_str());
    sent += 2;
    char text[96];
    for (std::int32_t round = 0;; ++round) {
        std::snprintf(text, sizeof text, "frame %d: draw batch %d of worker %d", round / 64, round % 64, index);
        tarnix::mostek_annotate_str(1, text);
        tarnix::mostek_annotate_counter_sample(index % 16, first_counter_key + index % counter_count, round);
        const std::int64_t now = tarnix::annotate_now();
        const std::int32_t job = job_base + 2 * round;
        const std::int32_t previous = round > 0 ? job - 2 : -1;
        tarnix::mostek_cam_job(view, job, "encode", track, now, 1500 + round % 700, 0xFF3080C0u, previous,
                               round > 0 ? 1 : 0, &previous);
        sent += 3;
        if (round % 8 == 0) {
            tarnix::mostek_annotate_color(1, 0xFF20C020u, "present");
            tarnix::mostek_cam_job_start(view, job + 1, "upload", track, now + 100, 0xFFC03030u);
            tarnix::mostek_cam_job_set_dependencies(view, job + 1, now + 200, job, 1, &job);
            tarnix::mostek_cam_job_end(view, job + 1, now + 900);
            sent += 4;
        }
        if (round % 4096 == 0) {
            tarnix::mostek_annotate_marker(("checkpoint " + std::to_string(round)).c_str());
            ++sent;
        }
        if (round % 256 == 255 && daemon.byte_count() >= wanted) {
            return sent;
        }
    }
}

/// The --produce mode: writes the client's connections into `folder` as
/// stream-<n>.bin; returns the exit status.
int produce(const fs::path& folder, std::uint64_t wanted, int threads) {
    fs::create_directories(folder);
    tarnix::testing::fake_mostekd daemon;
    daemon.set_recording(false);
    daemon.keep_raw_bytes(true);
    daemon.start();
    tarnix::mostek_annotate_setup();
    // The definitions (the counters, the views and the writers' tracks) are
    // kept by the client and sent first on its connection, before the
    // bookmark that shows it is up.
    for (int c = 0; c < counter_count; ++c) {
        const std::string name = "bench_counter_" + std::to_string(c);
        const char* const activities[] = {"idle", "busy"};
        const std::uint32_t activity_colours[] = {0xFF808080u, 0xFF00C000u};
        tarnix::mostek_annotate_counter(first_counter_key + c, ("Bench counter " + std::to_string(c)).c_str(),
                                       name.c_str(), 0, 2, 0, "items", 1, 0, 0, 0, 0, 0, c == 0 ? 2 : 0,
                                       c == 0 ? activities : nullptr, c == 0 ? activity_colours : nullptr, 0,
                                       0xFF102030u, "a benchmark counter");
    }
    for (int v = 1; v <= view_count; ++v) {
        tarnix::mostek_cam_name(v, ("Bench view " + std::to_string(v)).c_str());
    }
    for (int t = 0; t < threads; ++t) {
        tarnix::mostek_cam_track(1 + t % view_count, 100 + t, -1, ("Worker track " + std::to_string(t)).c_str());
    }
    const std::uint64_t definitions = counter_count + view_count + static_cast<std::uint64_t>(threads);
    // The client connects in the background; until then it drops messages.
    bool connected = false;
    for (int attempt = 0; attempt < 600 && !connected; ++attempt) {
        tarnix::mostek_annotate_marker("ready");
        connected = daemon.wait_for_message_count(definitions + 1, std::chrono::milliseconds(50));
    }
    if (!connected) {
        std::fprintf(stderr, "the annotation client did not connect\n");
        return 1;
    }
    // The last bookmarks may still be on their way: the streams are read
    // back whole record by record, so a few more or less do not matter.
    std::uint64_t expected = daemon.message_count();
    std::vector<std::uint64_t> sent(static_cast<std::size_t>(threads));
    std::latch finished(threads);
    std::promise<void> release;
    const std::shared_future<void> released = release.get_future().share();
    std::vector<std::thread> writers;
    for (int t = 0; t < threads; ++t) {
        writers.emplace_back([&daemon, &sent, &finished, released, t, wanted] {
            sent[static_cast<std::size_t>(t)] = write_messages(daemon, t, wanted);
            finished.count_down();
            released.wait();
        });
    }
    finished.wait();
    for (const std::uint64_t count : sent) {
        expected += count;
    }
    const bool arrived = daemon.wait_for_message_count(expected, std::chrono::seconds(120));
    release.set_value();
    for (auto& writer : writers) {
        writer.join();
    }
    if (!arrived) {
        std::fprintf(stderr, "only %llu of %llu messages arrived\n",
                     static_cast<unsigned long long>(daemon.message_count()),
                     static_cast<unsigned long long>(expected));
        return 1;
    }
    const auto connections = daemon.connections();
    int written = 0;
    for (const auto& connection : connections) {
        if (!connection.handshake_complete || connection.pid != static_cast<std::uint32_t>(::getpid())) {
            continue;  // only this process's client
        }
        std::ofstream(folder / ("stream-" + std::to_string(written++) + ".bin"), std::ios::binary)
            .write(reinterpret_cast<const char*>(connection.raw.data()),
                   static_cast<std::streamsize>(connection.raw.size()));
    }
    std::printf("connections %d messages %llu bytes %llu\n", written, static_cast<unsigned long long>(expected),
                static_cast<unsigned long long>(daemon.byte_count()));
    std::fflush(stdout);
    // The client's sender thread and the daemon would only take each other
    // down at exit: the streams are written, leave now.
    std::_Exit(0);
}

// ---- checking the converted capture ----------------------------------------

/// The complete-job records of the stream files (walking their framing:
/// the 11-byte identification line, the 9-byte header, then type, 32-bit
/// length and payload per record).
std::uint64_t complete_jobs_in_streams(const std::vector<fs::path>& streams) {
    std::uint64_t jobs = 0;
    for (const fs::path& path : streams) {
        std::ifstream in(path, std::ios::binary);
        const std::vector<unsigned char> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        std::size_t at = 20;
        while (at + 5 <= bytes.size()) {
            const std::uint32_t length = std::uint32_t{bytes[at + 1]} | (std::uint32_t{bytes[at + 2]} << 8) |
                                         (std::uint32_t{bytes[at + 3]} << 16) | (std::uint32_t{bytes[at + 4]} << 24);
            if (at + 5 + length > bytes.size()) {
                break;  // a record cut off at the end is not converted
            }
            jobs += bytes[at] == complete_job_type ? 1 : 0;
            at += 5 + length;
        }
    }
    return jobs;
}

enum class read_key_t : std::uint64_t {};
using read_root_t = corlith::db::read::db_root_base_t<read_key_t>;

struct cam_summary_t {
    std::uint64_t jobs = 0;       // complete jobs over every instance
    std::uint64_t instances = 0;  // timeline instances of directory 6
    std::uint64_t defined = 0;    // those with definitions (view, tracks)
};

/// The complete CAM jobs of the timeline instances of directory 6.
cam_summary_t complete_jobs_in_database(const fs::path& db) {
    const read_root_t root =
        read_root_t::open(corlith::db::no_feature_flags_t(true), db / "index.db", db / "data.db");
    cam_summary_t result;
    const auto timelines = root.find_directory(0, 6);
    const auto machine = timelines ? root.find_directory(*timelines, 0) : std::nullopt;
    for (std::uint64_t uid = 1; machine; ++uid) {
        const auto instance = root.find_directory(*machine, uid);
        const auto events = instance ? root.find_stream(*instance, 1) : std::nullopt;
        if (!events) {
            break;
        }
        ++result.instances;
        const auto definitions = root.find_stream(*instance, 0);
        if (definitions && corlith::db::read::open_sorted_stream_reader(root, *definitions).valid()) {
            ++result.defined;
        }
        for (auto reader = corlith::db::read::open_sorted_stream_reader(root, *events); reader.valid();
             reader.advance()) {
            const auto record = corlith::analysis::cam::decode_cam_stream_record(reader.bytes());
            result.jobs += std::holds_alternative<corlith::analysis::cam::cam_complete_job_record_t>(record) ? 1 : 0;
        }
    }
    return result;
}

std::string quoted_files(const std::vector<fs::path>& files) {
    std::string text;
    for (const fs::path& file : files) {
        text += " '" + file.string() + "'";
    }
    return text;
}

std::vector<fs::path> data_files(const fs::path& capture) {
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(capture)) {
        const std::string name = entry.path().filename().string();
        if (name.size() == 10 && name.find_first_not_of("0123456789") == std::string::npos) {
            files.push_back(entry.path());
        }
    }
    std::sort(files.begin(), files.end());
    return files;
}

std::uint64_t total_size(const std::vector<fs::path>& files) {
    std::uint64_t bytes = 0;
    for (const fs::path& file : files) {
        bytes += fs::file_size(file);
    }
    return bytes;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 5 && std::string(argv[1]) == "--produce") {
        return produce(argv[2], std::stoull(argv[3]) * 1'000'000ULL, std::atoi(argv[4]));
    }
    const fs::path work = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path() / "annotate-capture-bench";
    const int megabytes = argc > 2 ? std::atoi(argv[2]) : 500;
    const int threads = argc > 3 ? std::atoi(argv[3]) : 8;
    const std::string analyser = CR_VAVUZIZ_BINARY;
    fs::create_directories(work);
    const fs::path self = fs::canonical("/proc/self/exe");
    const fs::path stream_folder = work / "streams";
    const fs::path perf_data = work / "perf.data";
    const fs::path perf_capture = work / "capture-perf";
    const fs::path mixed_capture = work / "capture-mixed";
    fs::remove_all(stream_folder);
    fs::remove_all(perf_capture);
    fs::remove_all(mixed_capture);

    const int processes = std::max(1, (megabytes + 49) / 50);
    std::printf("producing %d MB of annotation streams from %d client processes of %d writer threads under "
                "perf record -a\n",
                megabytes, processes, threads);
    std::string producers = "set -e";
    for (int p = 0; p < processes; ++p) {
        producers += "; '" + self.string() + "' --produce '" + (stream_folder / ("process-" + std::to_string(p))).string() +
                     "' " + std::to_string(megabytes / processes) + " " + std::to_string(threads);
    }
    // In a network namespace of their own: the channel's abstract socket
    // names are per namespace, and other programs' clients stay out.
    const run_t produced = run("perf record -q -a -F 250 -g -k CLOCK_MONOTONIC -o '" + perf_data.string() +
                                   "' -- unshare -n sh -c \"" + producers + "\"",
                               work / "produce.log");
    require(produced, "producing the streams", work / "produce.log");
    std::vector<fs::path> streams;
    for (const auto& entry : fs::recursive_directory_iterator(stream_folder)) {
        if (entry.is_regular_file()) {
            streams.push_back(entry.path());
        }
    }
    std::sort(streams.begin(), streams.end());
    const std::uint64_t stream_bytes = total_size(streams);

    require(run("python3 '" + std::string(PERF_MAKE_SCRIPT) + "' '" + perf_data.string() + "' '" +
                    perf_capture.string() + "' 0",
                work / "make-perf.log"),
            "perf_capture_make.py", work / "make-perf.log");
    require(run("cp -a '" + perf_capture.string() + "' '" + mixed_capture.string() + "'", work / "copy.log"), "cp",
            work / "copy.log");
    require(run("python3 '" + std::string(ANNOTATE_MAKE_SCRIPT) + "' '" + mixed_capture.string() + "'" +
                    quoted_files(streams),
                work / "make-annotate.log"),
            "annotate_capture_make.py", work / "make-annotate.log");
    const std::uint64_t perf_bytes = total_size(data_files(perf_capture));
    const std::uint64_t mixed_bytes = total_size(data_files(mixed_capture));
    std::printf("streams: %zu connections, %.1f MB; perf-only capture %.1f MB of data files (perf.data %.1f MB); "
                "mixed capture %.1f MB\n",
                streams.size(), static_cast<double>(stream_bytes) / 1e6, static_cast<double>(perf_bytes) / 1e6,
                static_cast<double>(fs::file_size(perf_data)) / 1e6, static_cast<double>(mixed_bytes) / 1e6);

    const std::string stream_files = quoted_files(streams);
    const std::string mixed_files = quoted_files(data_files(mixed_capture));
    (void)run("cat" + stream_files + mixed_files + " > /dev/null", work / "cat.log");
    const run_t cat_streams = run("cat" + stream_files + " > /dev/null", work / "cat.log");
    require(cat_streams, "cat", work / "cat.log");
    const run_t cat_mixed = run("cat" + mixed_files + " > /dev/null", work / "cat.log");
    require(cat_mixed, "cat", work / "cat.log");

    const auto convert = [&](const fs::path& capture, const char* name) {
        const fs::path log = work / (std::string("convert-") + name + ".log");
        const run_t result = run("'" + analyser + "' --clean --quarv-export --no-cam --verbose -o '" +
                                     (work / (std::string("reports-") + name)).string() + "' '" + capture.string() +
                                     "' < /dev/null",
                                 log);
        require(result, std::string("cr-vavuziz of the ") + name + " capture", log);
        return std::pair{result, progress_seconds(read_text(log), "Database Prep")};
    };
    const auto [perf_only, perf_pass_one] = convert(perf_capture, "perf");
    const auto [mixed, mixed_pass_one] = convert(mixed_capture, "mixed");

    // The conversion did the work it is timed for.
    const std::uint64_t sent_jobs = complete_jobs_in_streams(streams);
    const cam_summary_t cam = complete_jobs_in_database(mixed_capture / "db");
    const std::string counters = read_text(mixed_capture / "db" / "counters.xml");
    const std::string warnings = read_text(mixed_capture / "db" / "warnings.xml");
    const bool counters_described = counters.find("name=\"bench_counter_3\"") != std::string::npos &&
                                    counters.find("<userspace_annotation_counter") != std::string::npos;
    const bool clean = warnings.find("Invalid data in annotation stream") == std::string::npos;
    // Jobs of a client thread that the analyser places in another process
    // than its view's definitions land in an instance of their own.
    std::printf("check: %llu complete CAM jobs in %llu timeline instances (%llu with the view's definitions), "
                "%llu job records in the streams; counters %s; annotation warnings %s\n",
                static_cast<unsigned long long>(cam.jobs), static_cast<unsigned long long>(cam.instances),
                static_cast<unsigned long long>(cam.defined), static_cast<unsigned long long>(sent_jobs),
                counters_described ? "described" : "MISSING", clean ? "none" : "PRESENT");
    if (cam.jobs != sent_jobs || cam.defined != static_cast<std::uint64_t>(view_count * processes) ||
        !counters_described || !clean) {
        std::fprintf(stderr, "the mixed capture did not convert as expected\n");
        return 1;
    }

    const double mb = static_cast<double>(stream_bytes) / 1e6;
    const auto line = [&](const char* what, double seconds, long rss) {
        std::printf("%-46s %8.2f s %9.1f MB/s of stream bytes  x%7.2f of cached read", what, seconds, mb / seconds,
                    seconds / cat_streams.seconds);
        if (rss > 0) {
            std::printf("  peak RSS %.0f MiB", static_cast<double>(rss) / 1024.0);
        }
        std::printf("\n");
    };
    line("cat of the stream files (page cache)", cat_streams.seconds, 0);
    line("cat of the mixed capture's data files", cat_mixed.seconds, 0);
    line("cr-vavuziz, perf-only capture", perf_only.seconds, perf_only.peak_rss_kib);
    line("cr-vavuziz, mixed capture", mixed.seconds, mixed.peak_rss_kib);
    if (perf_pass_one >= 0 && mixed_pass_one >= 0) {
        line("  pass one, mixed (to Database Prep)", mixed_pass_one, 0);
        line("  pass one, what the streams add", mixed_pass_one - perf_pass_one, 0);
        line("  pass two and the rest, what the streams add",
             (mixed.seconds - mixed_pass_one) - (perf_only.seconds - perf_pass_one), 0);
    }
    line("what the streams add (mixed - perf-only)", mixed.seconds - perf_only.seconds, 0);
    std::printf("ratio, mixed conversion / cached read of the streams: %.2f\n", mixed.seconds / cat_streams.seconds);
    std::printf("ratio, added conversion time / cached read of the streams: %.2f\n",
                (mixed.seconds - perf_only.seconds) / cat_streams.seconds);
    return 0;
}
