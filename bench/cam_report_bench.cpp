// The CAM stream processor over a synthetic analysis database.
//   bench_cam_report [jobs] [render_stages]
// Writes, under the temporary directory, an analysis database with `jobs`
// (default 10,000,000) CAM jobs in 10 CAM streams (half complete jobs, half
// start/end pairs) and `render_stages` (default 1,000,000) GPU render
// stages on four queues of one machine. Then times:
//   - process_cam_streams into a fresh report database;
//   - a decode-only pass reading and decoding every record of the same
//     streams in index order;
//   - dd writing the report database's byte count (no sync: the report
//     writer does not sync either).
// Prints wall times, report bytes per job and the ratios.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "analysis/cam/cam_stream_processor.h"
#include "analysis/report/cam_parquet_file_generation.h"
#include "core/filesystem_utils.h"
#include "modules/analysis/src/cam/cam_capture_test_support.h"

namespace {

using namespace corlith;
using namespace corlith::analysis;
using clock_type = std::chrono::steady_clock;
namespace fs = std::filesystem;
namespace tl = corlith::analysis::db::write;

// Jobs are dealt out by j % 10 and their kind by j % 2. Because 10 is even, the two agree: views
// 1000, 1002 and so on hold only complete jobs, and the odd views only start/stop pairs. An odd
// count here would mix both kinds in each stream.
constexpr std::uint32_t streams_per_machine = 10;
// Taken modulo the global job number, not the number within a stream. Since 10 and 16 share the
// factor 2, a stream's jobs reach only 8 of its 16 tracks: view 1000 uses the even ones, view 1001
// the odd ones.
constexpr std::uint32_t tracks_per_stream = 16;

double seconds_since(clock_type::time_point start) {
    return std::chrono::duration<double>(clock_type::now() - start).count();
}

enum class step_t : std::int32_t { not_started = 0, working = 1, complete = 2 };

// Discards all progress, so the timed processor call spends nothing on output.
class null_progress_t final : public progress_monitor_t<step_t> {
public:
    void begin_step(step_t, std::uint64_t, std::uint64_t) override {}
    void update_step_progress(std::uint64_t, std::uint64_t) override {}
    void complete() override {}
    void write_message(std::string_view) override {}
};

void write_database(const fs::path& dir, std::uint64_t jobs, std::uint64_t stages) {
    cam::testing::cam_database_writer_t d(dir / "index.db", dir / "data.db");
    const vm_uid_t vm{0};
    for (std::uint32_t s = 0; s < streams_per_machine; ++s) {
        const std::uint32_t view = 1000 + s;
        d.definition(vm, view, tl::timeline_view_definition{view, -1, "view"});
        // Track 0 carries the top-level marker and tracks 1 to 15 carry 0, the number of that
        // first track.
        for (std::uint32_t t = 0; t < tracks_per_stream; ++t) {
            d.definition(vm, view, tl::timeline_track_definition{t == 0 ? tl::timeline_top_level_track : 0, t,
                                                                 "track " + std::to_string(t)});
        }
    }
    // Worked example: j = 27 goes to view 1007 with uid 2, track 11 and time 270. It is odd, so it
    // becomes a start at 270 and a stop at 275. Times are 10 apart, so a stop precedes the next
    // job and events are written in ascending time order.
    for (std::uint64_t j = 0; j < jobs; ++j) {
        const std::uint32_t view = 1000 + static_cast<std::uint32_t>(j % streams_per_machine);
        // Unique only within one stream: jobs 20 to 29 all get uid 2, each in a different view.
        const auto uid = static_cast<std::uint32_t>(j / streams_per_machine);
        const auto track = static_cast<std::uint32_t>(j % tracks_per_stream);
        const auto t = static_cast<std::int64_t>(j * 10);
        if (j % 2 == 0) {
            d.event(vm, view, t, tl::timeline_job{uid, track, 7, 0x123456, tl::timeline_top_level_track, {}, "complete",
                                                  "detail"});
        } else {
            d.event(vm, view, t, tl::timeline_job_start{uid, track, 0x654321, "pair", ""});
            // The stop names its job by uid alone, so it has to go to the same view as its start.
            d.event(vm, view, t + 5, tl::timeline_job_stop{uid});
        }
    }
    auto& render = d.render_stages(vm);
    render.write_track(jubrelformat::db::perfetto_gpu_track_t{1, 100, 0});
    render.write_track(jubrelformat::db::perfetto_context_track_t{10, 1, 7, 20, 2});
    // These tracks get the numbers 30 to 33, which the stages below select with 30 + e % 4.
    // Changing the queue count means changing both places.
    for (std::uint64_t q = 0; q < 4; ++q) {
        render.write_track(jubrelformat::db::perfetto_queue_track_t{30 + q, 10, q, static_cast<std::int32_t>(q * 2),
                                                                   "queue"});
    }
    // Stage e = 9 lands on queue track 31 at time 450, with submission 1 and render pass 9. Eight
    // consecutive stages share a submission, two on each queue, and every third stage carries one
    // string.
    for (std::uint64_t e = 0; e < stages; ++e) {
        auto stage = cam::testing::render_stage(40, 30 + e % 4, e, e % 3 == 0 ? std::vector<std::string>{"t7"}
                                                                              : std::vector<std::string>{});
        stage.submission_id = e / 8;
        stage.render_pass = e % 16;
        render.write_render_stage(static_cast<std::int64_t>(e * 50), stage);
    }
    d.close();
}

/// Reads and decodes every record of the CAM and render-stage streams.
std::uint64_t decode_only(const report::cam_database_reader_t& reader) {
    std::uint64_t records = 0;
    // The lookup result is dereferenced directly, so the directory has to exist. The fixture
    // writes view and track definitions even when asked for zero jobs.
    const auto cam_id = reader.find_directory(0, cam::cam_root_directory_key);
    const auto machines = cam::open_cam_directory(reader, *cam_id);
    for (const vm_uid_t vm : machines) {
        const auto streams = cam::open_vm_directory(reader, machines.child_id(vm));
        for (const auto counter : streams) {
            const auto kinds = cam::open_cam_stream_directory(reader, streams.child_id(counter));
            for (const auto kind : kinds) {
                // Counts records, not jobs: a start/stop pair is two records, so 10 million jobs
                // give 15 million event records, with the definitions on top.
                for (auto r = cam::open_sorted_stream_reader(reader, kinds.child_id(kind)); r.valid(); r.advance()) {
                    const auto record = cam::decode_cam_stream_record(r.bytes());
                    // The comparison makes the returned total depend on the decoded value, so the
                    // decoding cannot be dropped as unused work. The render-stage loop does the
                    // same with the event id.
                    records += record.index() != 255;
                }
            }
        }
    }
    const auto stages_id = reader.find_directory(0, cam::perfetto_render_stage_metadata_key);
    const auto stages = cam::open_vm_stream_directory(reader, *stages_id);
    for (const vm_uid_t vm : stages) {
        for (auto r = cam::open_sorted_stream_reader(reader, stages.child_id(vm)); r.valid(); r.advance()) {
            const auto event = cam::decode_hw_event_record(r.bytes());
            records += event.event_id != ~std::uint64_t{0};
        }
    }
    return records;
}

double run_dd(const fs::path& folder, std::uint64_t bytes) {
    const std::string of = "of=" + (folder / "dd.bin").string();
    // Rounds up to whole MiB blocks: 1,500,000 bytes give count=2, so dd writes up to one block
    // more than the report holds.
    const std::string count = "count=" + std::to_string((bytes + (1 << 20) - 1) >> 20);
    const auto start = clock_type::now();
    const pid_t pid = ::fork();
    if (pid == 0) {
        // Hides the statistics that dd prints on stderr. If exec fails, the child leaves with 127,
        // which the parent treats like any other dd failure.
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 2);
        ::execlp("dd", "dd", "if=/dev/zero", of.c_str(), "bs=1M", count.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "dd failed\n");
        std::exit(1);
    }
    // Taken before the file is removed, so the time covers starting dd and its writing but not the
    // deletion.
    const double elapsed = seconds_since(start);
    fs::remove(folder / "dd.bin");
    return elapsed;
}

}  // namespace

int main(int argc, char** argv) {
    // Text that is not a number parses as 0, giving a fixture without jobs.
    const std::uint64_t jobs = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 10000000;
    const std::uint64_t stages = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1000000;
    const temporary_directory_t dir = create_temporary_directory("lumetra-cam-bench-%%%%-%%%%");
    fs::create_directories(dir.path() / "analysis");
    fs::create_directories(dir.path() / "report");

    auto start = clock_type::now();
    write_database(dir.path() / "analysis", jobs, stages);
    std::printf("fixture: %llu jobs, %llu render stages written in %.2f s\n", static_cast<unsigned long long>(jobs),
                static_cast<unsigned long long>(stages), seconds_since(start));

    const capture_database_view_t view =
        cam::testing::open_capture_view(dir.path() / "analysis" / "index.db", dir.path() / "analysis" / "data.db");
    const report::cam_database_reader_t reader(view);

    start = clock_type::now();
    const std::uint64_t decoded = decode_only(reader);
    const double decode_seconds = seconds_since(start);

    start = clock_type::now();
    // Declared outside the block because it decides the exit status, while the report objects are
    // destroyed at the block's end, still inside the timed span.
    bool complete = false;
    {
        const auto report_root = report_db::create_report_database(dir.path() / "report" / "index.db",
                                                                   dir.path() / "report" / "data.db");
        const auto cam_directory = report_root->add_directory(report_db::report_root_type_key_t::cam).id();
        null_progress_t progress;
        images::warning_tracker_t warnings;
        cam::cam_processor_inputs_t<step_t> inputs{nullptr, progress, {}, warnings, dir.path()};
        const auto machines = cam::open_cam_directory(reader, *reader.find_directory(0, cam::cam_root_directory_key));
        complete = cam::process_cam_streams(reader, report_root, cam_directory, machines, inputs);
        // Closed before the clock is read and before the file sizes are taken, so both include
        // what closing writes.
        report_root->close();
    }
    const double process_seconds = seconds_since(start);
    const std::uint64_t report_bytes =
        fs::file_size(dir.path() / "report" / "index.db") + fs::file_size(dir.path() / "report" / "data.db");
    const double dd_seconds = run_dd(dir.path(), report_bytes);

    // A start/stop pair counts as one job here and a render stage as one more: 11,000,000 with the
    // defaults. The decode line is per record instead, so compare the two through the ratio of
    // seconds, not their rates.
    const std::uint64_t all_jobs = jobs + stages;
    std::printf("process_cam_streams   %8.2f s  %10.0f jobs/s  %s\n", process_seconds, all_jobs / process_seconds,
                complete ? "complete" : "stopped");
    std::printf("decode only           %8.2f s  %10.0f records/s (%llu records)\n", decode_seconds,
                decoded / decode_seconds, static_cast<unsigned long long>(decoded));
    std::printf("dd of %llu bytes      %8.2f s\n", static_cast<unsigned long long>(report_bytes), dd_seconds);
    std::printf("report bytes per job  %8.2f\n", static_cast<double>(report_bytes) / static_cast<double>(all_jobs));
    std::printf("ratio to decode only  %8.2f\n", process_seconds / decode_seconds);
    std::printf("ratio to dd           %8.2f\n", process_seconds / dd_seconds);
    // A stopped run still prints its figures, and only the status and the word "stopped" tell it
    // apart.
    return complete ? 0 : 1;
}
