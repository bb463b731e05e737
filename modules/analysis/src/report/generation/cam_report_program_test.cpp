// The CAM report through the real cr-vavuziz: a capture converted by the
// program, whose analysis database is then replaced by one with CAM
// streams, render stages and a GPU-layers timeline (written with the
// converter's stream writers and the same feature bits), analysed again.

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <thread>

#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "analysis/cam/cam_metadata.h"
#include "analysis/cam/cam_record_reader.h"
#include "analysis/report_db/report_database.h"
#include "db/db_feature_flags.h"
#include "db/read/db_sorted_stream_reader.h"
#include "modules/analysis/src/cam/cam_capture_test_support.h"

namespace corlith::analysis::report {
namespace {

namespace fs = std::filesystem;
namespace tl = ::corlith::analysis::db::write;
using cam::testing::cam_database_writer_t;

constexpr std::uint32_t top = tl::timeline_top_level_track;

const fs::path make_capture_script =
    fs::path(LUMETRA_SOURCE_DIR) / "modules/jubrelformat/src/capture/generate_db/testdata/make_capture.py";

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

struct loaded_stream_t {
    report::cam_stream_metadata_t metadata;
    /// (job, track, start, end) of every job record in index order.
    std::vector<std::tuple<std::uint32_t, std::uint32_t, std::int64_t, std::int64_t>> jobs;
};

/// Every report stream of "cam" read back through the metadata decoder
/// and the sorted record reader.
std::map<std::uint64_t, loaded_stream_t> load_cam_report(const fs::path& cam) {
    const auto reader = report_db::open_report_database(cam / "index.db", cam / "data.db");
    std::map<std::uint64_t, loaded_stream_t> result;
    const auto directory = reader.find_directory(0, 2);
    EXPECT_TRUE(directory.has_value());
    if (!directory) {
        return result;
    }
    images::warning_tracker_t warnings;
    for (const auto& [key, id] : reader.streams_of(*directory)) {
        report::cam_metadata_decode_context_t context{std::nullopt, warnings};
        for (const auto& item : reader.items(id)) {
            report::decode_cam_metadata_item(item.value, reader.read(item.chunk.offset, item.chunk.size), context);
        }
        EXPECT_TRUE(context.result.has_value()) << key;
        if (!context.result) {
            continue;
        }
        auto& stream = result[key];
        stream.metadata = std::move(*context.result);
        for (auto r = ::corlith::db::read::open_sorted_stream_reader(reader, id); r.valid(); r.advance()) {
            cam::cam_record_reader_t fields(r.bytes());
            const std::uint32_t job = fields.u32();
            const std::uint32_t track = fields.u32();
            const std::int64_t start = fields.i64();
            const std::int64_t end = fields.i64();
            stream.jobs.emplace_back(job, track, start, end);
        }
    }
    EXPECT_TRUE(warnings.warnings.empty());
    return result;
}

class CamReportProgramTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "cam-report-program-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        const std::string command = "python3 '" + make_capture_script.string() + "' '" + capture().string() + "'";
        ASSERT_EQ(std::system(command.c_str()), 0) << command;
        const auto [code, err] = run("--no-cam");
        ASSERT_EQ(code, 0) << err;
        ASSERT_TRUE(fs::is_regular_file(capture() / "db" / "index.db"));
        write_database();
    }
    void TearDown() override { fs::remove_all(dir_); }

    /// Starts cr-vavuziz on the capture without waiting; its output goes to
    /// "out".
    pid_t spawn(const std::string& option) const {
        const std::string program = CR_VAVUZIZ_PATH;
        const std::string reports = (dir_ / "reports").string();
        const std::string target = capture().string();
        std::vector<std::string> args = {program, option, "-o", reports, target};
        std::vector<char*> argv;
        for (auto& arg : args) {
            argv.push_back(arg.data());
        }
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        const std::string out = (dir_ / "out").string();
        posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&actions, 2, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        pid_t pid = 0;
        const int error = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        EXPECT_EQ(error, 0);
        return pid;
    }

    /// How many job records report stream `key` of "cam" indexes.
    std::size_t job_count(std::uint64_t key) const {
        const auto reader = report_db::open_report_database(cam() / "index.db", cam() / "data.db");
        const auto directory = reader.find_directory(0, 2);
        if (!directory) {
            return 0;
        }
        const auto stream = reader.find_stream(*directory, key);
        if (!stream) {
            return 0;
        }
        std::size_t count = 0;
        for (auto r = ::corlith::db::read::open_sorted_stream_reader(reader, *stream); r.valid(); r.advance()) {
            ++count;
        }
        return count;
    }

    [[nodiscard]] fs::path capture() const { return dir_ / "capture"; }
    [[nodiscard]] fs::path cam() const { return capture() / "report-new" / "cam"; }

    /// Machine 0: a CAM stream with a track whose parent never comes, and
    /// render stages on two queues with a GPU-layers statistics blob.
    void write_database() {
        const ::corlith::db::dbgen_feature_flags_t flags(false, true, false, true, true);
        cam_database_writer_t d(capture() / "db" / "index.db", capture() / "db" / "data.db", flags);
        const vm_uid_t vm{0};
        d.definition(vm, 9999, tl::timeline_view_definition{9999, -1, "annotations"});
        d.definition(vm, 9999, tl::timeline_track_definition{top, 1, "outer"});
        d.definition(vm, 9999, tl::timeline_track_definition{1, 2, "inner"});
        d.definition(vm, 9999, tl::timeline_track_definition{40, 3, "orphan"});
        d.event(vm, 9999, 1000, tl::timeline_job{10, 1, 500, 0xFF0000, top, {}, "load", "from disk"});
        d.event(vm, 9999, 1200, tl::timeline_job_start{11, 2, 0, "parse", ""});
        d.event(vm, 9999, 1300, tl::timeline_job_dependencies{11, 10, {10}});
        d.event(vm, 9999, 1800, tl::timeline_job_stop{11});
        auto& stages = d.render_stages(vm);
        stages.write_track(jubrelformat::db::perfetto_gpu_track_t{1, 100, 0});
        stages.write_track(jubrelformat::db::perfetto_context_track_t{10, 1, 7, 20, 2});
        stages.write_track(jubrelformat::db::perfetto_queue_track_t{30, 10, 1, 0, "compute"});
        stages.write_track(jubrelformat::db::perfetto_queue_track_t{31, 10, 2, 4, "fragment"});
        stages.write_render_stage(2000, cam::testing::render_stage(100, 30, 1));
        stages.write_render_stage(2050, cam::testing::render_stage(100, 30, 2, {"t5"}));
        stages.write_render_stage(2060, cam::testing::render_stage(10, 31, 3));
        d.gpulayers_item(vm, 0, cam_database_writer_t::stats_item(1, 1, 0, {1, 2, 3}, 2));
        // The timeline of pid 7's context 20: a device, frame 1 and dispatch
        // 5, the work item that stage 2's tag names.
        auto& timeline = d.gpulayers_stream(vm);
        std::uint64_t sequence = 0;
        cam::testing::field_encoder_t device;
        device.byte(10).byte(0).u64(9).u64(20).i64(7).u32(0).u32(0).u32(0).text("Vantor-GZOR");
        (void)timeline.write_record(0, sequence++, {}, device.done());
        cam::testing::field_encoder_t frame;
        frame.byte(0).byte(0).u64(9).u64(1).u64(20).u64(0);
        (void)timeline.write_record(10, sequence++, {}, frame.done());
        cam::testing::field_encoder_t dispatch;
        dispatch.byte(3).u64(9).u64(5).u64(4).u64(5).u64(6).u64(1).text("pass");
        (void)timeline.write_record(20, sequence++, {}, dispatch.done());
        d.close();
    }

    /// Replaces the database by one CAM stream of `jobs` complete jobs.
    void write_large_database(std::uint32_t jobs) {
        const ::corlith::db::dbgen_feature_flags_t flags(false, true, false, true, true);
        cam_database_writer_t d(capture() / "db" / "index.db", capture() / "db" / "data.db", flags);
        const vm_uid_t vm{0};
        d.definition(vm, 9999, tl::timeline_view_definition{9999, -1, "many"});
        d.definition(vm, 9999, tl::timeline_track_definition{top, 1, "jobs"});
        for (std::uint32_t job = 0; job < jobs; ++job) {
            d.event(vm, 9999, 10 * static_cast<std::int64_t>(job), tl::timeline_job{job, 1, 5, 0, top, {}, "job", ""});
        }
        d.close();
    }

    std::pair<int, std::string> run(const std::string& arguments) {
        const std::string command = "'" + std::string(CR_VAVUZIZ_PATH) + "' --verbose " + arguments + " -o '" +
                                    (dir_ / "reports").string() + "' '" + capture().string() + "' >'" +
                                    (dir_ / "out").string() + "' 2>'" + (dir_ / "err").string() + "' </dev/null";
        const int status = std::system(command.c_str());
        return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, read_file(dir_ / "out") + read_file(dir_ / "err")};
    }

    /// Every report stream of "cam".
    std::map<std::uint64_t, loaded_stream_t> load() const { return load_cam_report(cam()); }

    fs::path dir_;
};

TEST_F(CamReportProgramTest, TheProgramWritesTheCamReportAndListsItsWarnings) {
    const auto [code, output] = run("");
    ASSERT_EQ(code, 0) << output;
    for (const char* name : {"index.db", "data.db", "warnings.xml"}) {
        EXPECT_TRUE(fs::is_regular_file(cam() / name)) << name;
    }
    EXPECT_NE(output.find("The capture has references to undefined tracks"), std::string::npos) << output;

    const auto streams = load();
    ASSERT_EQ(streams.size(), 2U);
    const loaded_stream_t& events = streams.at(0);
    EXPECT_EQ(events.metadata.view_uid, 9999U);
    EXPECT_EQ(events.metadata.view_name, "annotations");
    EXPECT_EQ(events.metadata.vm_uid, 0U);
    ASSERT_EQ(events.metadata.tracks.size(), 1U);
    EXPECT_EQ(events.metadata.tracks[0].name, "outer");
    ASSERT_EQ(events.metadata.tracks[0].children.size(), 1U);
    EXPECT_EQ(events.metadata.tracks[0].children[0].name, "inner");
    EXPECT_EQ(events.jobs, (std::vector<std::tuple<std::uint32_t, std::uint32_t, std::int64_t, std::int64_t>>{
                               {10, 1, 1000, 1500}, {11, 2, 1200, 1800}}));
    EXPECT_EQ(events.metadata.names.size(), 2U);

    const loaded_stream_t& gpu = streams.at(1);
    EXPECT_EQ(gpu.metadata.view_uid, 20220613U);
    // Stage 2 is linked to the timeline's dispatch: its work item and
    // context key are in the stream.
    ASSERT_EQ(gpu.metadata.work_items.size(), 1U);
    EXPECT_EQ(gpu.metadata.work_items.begin()->second.payload,
              (cam::cam_work_payload_t{cam::compute_dispatch_payload_t{{4, 5, 6}}}));
    EXPECT_EQ(gpu.metadata.context_keys.size(), 1U);
    ASSERT_EQ(gpu.jobs.size(), 3U);
    // In start order: compute, fragment, then the second compute stage,
    // pushed behind the first on its track.
    const std::uint32_t compute = std::get<1>(gpu.jobs[0]);
    const std::uint32_t fragment = std::get<1>(gpu.jobs[1]);
    EXPECT_NE(compute, fragment);
    EXPECT_EQ(std::tuple(std::get<2>(gpu.jobs[0]), std::get<3>(gpu.jobs[0])), std::tuple(2000, 2100));
    EXPECT_EQ(std::tuple(std::get<2>(gpu.jobs[1]), std::get<3>(gpu.jobs[1])), std::tuple(2060, 2070));
    EXPECT_EQ(gpu.jobs[2], std::tuple(std::uint32_t{2}, compute, std::int64_t{2100}, std::int64_t{2200}));

    // A second run reuses the report.
    const auto before = fs::last_write_time(cam() / "data.db");
    const auto [again, again_output] = run("");
    ASSERT_EQ(again, 0) << again_output;
    EXPECT_EQ(fs::last_write_time(cam() / "data.db"), before);
}

TEST_F(CamReportProgramTest, NoCamWritesNoCamDirectory) {
    fs::remove_all(cam());
    const auto [code, output] = run("--no-cam");
    ASSERT_EQ(code, 0) << output;
    EXPECT_FALSE(fs::exists(cam()));
    EXPECT_EQ(output.find("references to undefined tracks"), std::string::npos);
}

// A run killed at any moment leaves the previous whole "cam" or none. The
// database holds 200,000 jobs so that the test stays within its time limit
// under the sanitizers; LUMETRA_CAM_CRASH_JOBS sets another count (the
// 1,000,000 of a full check).
TEST_F(CamReportProgramTest, AKilledRunLeavesEitherAWholeReportOrNone) {
    const char* count = std::getenv("LUMETRA_CAM_CRASH_JOBS");
    const auto jobs = static_cast<std::uint32_t>(count != nullptr ? std::strtoul(count, nullptr, 10) : 200000);
    write_large_database(jobs);
    // One whole run gives the span the kills are drawn from.
    const auto started = std::chrono::steady_clock::now();
    const auto [code, output] = run("");
    ASSERT_EQ(code, 0) << output;
    const auto whole = std::chrono::steady_clock::now() - started;
    ASSERT_EQ(job_count(0), jobs);

    std::mt19937 random(20261219);
    std::uniform_int_distribution<std::int64_t> moment(
        0, std::chrono::duration_cast<std::chrono::milliseconds>(whole).count());
    int killed = 0;
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        // The killed run always rebuilds: from nothing in half the rounds,
        // over a whole report (which it removes first) in the others.
        if (round % 2 == 0) {
            fs::remove_all(capture() / "report-new");
        }
        const pid_t child = spawn("--clean-report");
        ASSERT_GT(child, 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(moment(random)));
        if (::kill(child, SIGKILL) == 0) {
            ++killed;
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);

        // Whatever the kill left, "cam" is whole or absent.
        if (fs::exists(cam())) {
            ASSERT_TRUE(fs::is_regular_file(cam() / "index.db"));
            EXPECT_TRUE(report_db::is_report_database(cam() / "index.db"));
            EXPECT_EQ(job_count(0), jobs);
        }
        const auto [rerun, rerun_output] = run("");
        ASSERT_EQ(rerun, 0) << rerun_output;
        EXPECT_EQ(job_count(0), jobs);
        for (const auto& entry : fs::directory_iterator(capture() / "report-new")) {
            EXPECT_NE(entry.path().filename().string().front(), '.') << entry.path();
        }
        EXPECT_EQ(fs::status(cam()).permissions() & fs::perms::all,
                  fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                      fs::perms::others_exec);
    }
    // Most moments fall inside a run.
    EXPECT_GT(killed, 0);
}

// A capture converted and analysed in one run: a Perfetto trace whose render
// stages come from the graphics context of a layer device, and that layer's
// timeline with two frames, their submits, a render pass and a dispatch. The
// first render stage is tagged with the render pass.
const char* const layer_timeline = R"(header { version: version_1 }
---
pid_map { value_1: 100 value_2: 101 value_3: 100 }
device_metadata { value_1: 20 value_2: 100 value_3: 5 value_4: 6 value_5: 8 name: "gpu0" timestamp: 1000 }
---
submit { timestamp: 2000 device: 20 id: 1 }
---
begin_renderpass {
  id: 12 value_2: 64 value_3: 32 count: 1 debug_label: "main"
  attachments { type: renderpass_attachment_indexed index: 2 flag_3: true flag_5: true }
}
---
dispatch { value_1: 13 value_2: 4 value_3: 5 value_4: 6 debug_label: "compute" }
---
frame { id: 1 device: 20 timestamp: 2500 }
---
submit { timestamp: 3000 device: 20 id: 2 }
---
frame { id: 2 device: 20 timestamp: 3500 }
)";

const char* const render_stage_trace = R"(
packet {
  trusted_packet_sequence_id: 1 incremental_state_cleared: true sequence_flags: 2 timestamp: 3000
  trace_packet_defaults { timestamp_clock_id: 5 }
  interned_data {
    graphics_contexts { iid: 20 pid: 100 api: VULKAN }
    gpu_specifications { iid: 1 name: "fragment" category: GRAPHICS }
  }
}
packet {
  trusted_packet_sequence_id: 1 timestamp: 3100
  gpu_render_stage_event { event_id: 1 duration: 50 context: 20 hw_queue_iid: 1 stage_iid: 1
                           extra_data { name: "Labels" value: "t12" } }
}
packet {
  trusted_packet_sequence_id: 1 timestamp: 3200
  gpu_render_stage_event { event_id: 2 duration: 50 context: 20 hw_queue_iid: 1 stage_iid: 1 }
}
)";

class CamCaptureProgramTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "cam-capture-program-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
    }
    void TearDown() override { fs::remove_all(dir_); }

    /// Runs `command`; its exit code.
    static int shell(const std::string& command) {
        const int status = std::system(command.c_str());
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    /// `text` encoded by protoc as `message` of `proto` below `root`.
    std::string encode(const std::string& text, const std::string& root, const std::string& proto,
                       const std::string& message) {
        const fs::path in = dir_ / "message.txt";
        const fs::path out = dir_ / "message.bin";
        std::ofstream(in) << text;
        EXPECT_EQ(shell("'" + std::string(CAM_PROTOC) + "' -I '" + root + "' --encode=" + message + " " + proto +
                        " < '" + in.string() + "' > '" + out.string() + "'"),
                  0);
        return read_file(out);
    }

    /// The layer records of `text` (separated by lines holding only "---"),
    /// each framed with its little-endian length.
    std::string layer_stream(const std::string& text) {
        std::string stream;
        std::size_t begin = 0;
        while (begin < text.size()) {
            std::size_t end = text.find("\n---\n", begin);
            end = end == std::string::npos ? text.size() : end;
            const std::string body = encode(text.substr(begin, end - begin), GPULAYERS_PROTO_ROOT,
                                            "gpulayers/timeline.proto", "gpulayers.timeline.TimelineRecord");
            const auto n = static_cast<std::uint32_t>(body.size());
            for (int shift = 0; shift < 32; shift += 8) {
                stream.push_back(static_cast<char>(n >> shift));
            }
            stream += body;
            begin = end + 5;
        }
        return stream;
    }

    /// Writes the capture of both streams and analyses it; the exit code and
    /// the program's output.
    std::pair<int, std::string> analyse() {
        const fs::path trace = dir_ / "trace.bin";
        const fs::path layer = dir_ / "layer.bin";
        std::ofstream(trace, std::ios::binary)
            << encode(render_stage_trace, PERFETTO_PROTO_ROOT, "perfetto/trace/trace.proto", "perfetto.protos.Trace");
        std::ofstream(layer, std::ios::binary) << layer_stream(layer_timeline);
        EXPECT_EQ(shell("python3 '" + std::string(WRITE_EXTERNAL_CAPTURE) + "' '" + capture().string() +
                        "' '7:PERFETTO:" + trace.string() + "' '5:VANTOR_GPU_TIMELINE:" + layer.string() + ":7'"),
                  0);
        const int code = shell("'" + std::string(CR_VAVUZIZ_PATH) + "' -o '" + (dir_ / "reports").string() + "' '" +
                               capture().string() + "' > '" + (dir_ / "out").string() + "' 2>&1 </dev/null");
        return {code, read_file(dir_ / "out")};
    }

    [[nodiscard]] fs::path capture() const { return dir_ / "capture"; }

    fs::path dir_;
};

/// The uid of the track named `name` below `tracks`, or 0.
std::uint32_t track_named(const std::vector<report::cam_track_definition_t>& tracks, const std::string& name) {
    for (const auto& track : tracks) {
        if (track.name == name) {
            return track.track_uid;
        }
        if (const std::uint32_t found = track_named(track.children, name); found != 0) {
            return found;
        }
    }
    return 0;
}

TEST_F(CamCaptureProgramTest, LayerFramesSubmitsAndTheTaggedRenderPassReachTheCamReport) {
    const auto [code, output] = analyse();
    ASSERT_EQ(code, 0) << output;
    EXPECT_EQ(output.find("no CAM analysis"), std::string::npos) << output;
    const auto streams = load_cam_report(capture() / "report-new" / "cam");
    ASSERT_EQ(streams.size(), 1U);
    const loaded_stream_t& gpu = streams.begin()->second;
    EXPECT_EQ(gpu.metadata.view_uid, 20220613U);

    // The layer device's tracks sit below the Perfetto context of its
    // process and handle.
    const std::uint32_t context = track_named(gpu.metadata.tracks, "Context 20");
    const std::uint32_t frames = track_named(gpu.metadata.tracks, "Frames");
    const std::uint32_t submissions = track_named(gpu.metadata.tracks, "Submissions");
    const std::uint32_t stages = track_named(gpu.metadata.tracks, "Fragment stream");
    ASSERT_NE(context, 0U);
    ASSERT_NE(frames, 0U);
    ASSERT_NE(submissions, 0U);
    ASSERT_NE(stages, 0U);
    EXPECT_NE(track_named(gpu.metadata.tracks, "PID 100"), 0U);

    using job_times_t = std::vector<std::pair<std::int64_t, std::int64_t>>;
    std::map<std::uint32_t, job_times_t> by_track;
    for (const auto& [job, track, start, end] : gpu.jobs) {
        by_track[track].emplace_back(start, end);
    }
    EXPECT_EQ(by_track.size(), 3U);
    // Two frames, each up to its frame record; each submission up to the
    // next submit or the frame's end. The Perfetto stages are 1000 behind
    // the layer's time in this capture, like the frames.
    EXPECT_EQ(by_track[frames], (job_times_t{{0, 1500}, {1500, 2500}}));
    EXPECT_EQ(by_track[submissions], (job_times_t{{0, 1000}, {1500, 2000}}));
    EXPECT_EQ(by_track[stages], (job_times_t{{2100, 2150}, {2200, 2250}}));

    // Only the render pass that the stage's tag names is linked: its work
    // item carries the pass's attachment and label; the untagged dispatch is
    // not in the report.
    ASSERT_EQ(gpu.metadata.work_items.size(), 1U);
    const report::cam_work_item_t& item = gpu.metadata.work_items.begin()->second;
    ASSERT_TRUE(std::holds_alternative<cam::render_pass_payload_t>(item.payload));
    EXPECT_EQ(std::get<cam::render_pass_payload_t>(item.payload).attachments.size(), 1U);
    EXPECT_EQ(item.labels, (std::vector<std::string>{"main"}));
    EXPECT_EQ(gpu.metadata.context_keys.size(), 1U);
}

}  // namespace
}  // namespace corlith::analysis::report
