// The CAM report through the real cr-vavuziz: a capture converted by the
// program, whose analysis database is then replaced by one with CAM
// streams, render stages and a GPU-layers timeline (written with the
// converter's stream writers and the same feature bits), analysed again.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "analysis/cam/cam_record_reader.h"
#include "analysis/report/cam_metadata.h"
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
        d.close();
    }

    std::pair<int, std::string> run(const std::string& arguments) {
        const std::string command = "'" + std::string(CR_VAVUZIZ_PATH) + "' --verbose " + arguments + " -o '" +
                                    (dir_ / "reports").string() + "' '" + capture().string() + "' >'" +
                                    (dir_ / "out").string() + "' 2>'" + (dir_ / "err").string() + "' </dev/null";
        const int status = std::system(command.c_str());
        return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, read_file(dir_ / "out") + read_file(dir_ / "err")};
    }

    /// Every report stream of "cam" read back through the metadata decoder
    /// and the sorted record reader.
    std::map<std::uint64_t, loaded_stream_t> load() const {
        const auto reader = report_db::open_report_database(cam() / "index.db", cam() / "data.db");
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

}  // namespace
}  // namespace corlith::analysis::report
