// A capture with a PERFETTO stream converted by the analyser program: pass
// one reads the stream, so a malformed trace ends the conversion with the
// splitter's error.
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace corlith::jubrelformat::external {
namespace {

namespace fs = std::filesystem;

std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

int run(const std::string& command) {
    const int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class EstatePerfettoProgramTest : public ::testing::Test {
protected:
    void SetUp() override {
        folder_ = fs::temp_directory_path() /
                  ("perfetto-capture-" + std::to_string(::getpid()) + "-" +
                   ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(folder_);
        fs::create_directories(folder_);
    }
    void TearDown() override { fs::remove_all(folder_); }

    /// Encodes `text` (a Trace in text form) with protoc, appends `tail`,
    /// writes the capture and converts it; returns the program's exit code.
    int convert(const std::string& text, const std::string& tail = "") {
        std::ofstream(folder_ / "trace.txt") << text;
        EXPECT_EQ(run(std::string("'") + PERFETTO_PROTOC + "' -I '" + PERFETTO_PROTO_ROOT +
                      "' --encode=perfetto.protos.Trace perfetto/trace/trace.proto < '" +
                      (folder_ / "trace.txt").string() + "' > '" + (folder_ / "trace.bin").string() + "'"),
                  0);
        std::ofstream(folder_ / "trace.bin", std::ios::binary | std::ios::app) << tail;
        EXPECT_EQ(run(std::string("python3 ") + WRITE_PERFETTO_CAPTURE + " '" + (folder_ / "capture").string() +
                      "' '" + (folder_ / "trace.bin").string() + "'"),
                  0);
        return run(std::string(CR_VAVUZIZ_PATH) + " --quarv-export -o '" + (folder_ / "out").string() + "' '" +
                   (folder_ / "capture").string() + "' > '" + log().string() + "' 2>&1");
    }

    [[nodiscard]] fs::path log() const { return folder_ / "analyser.log"; }
    [[nodiscard]] fs::path capture() const { return folder_ / "capture"; }

private:
    fs::path folder_;
};

const std::string render_stages = R"(
packet {
  trusted_packet_sequence_id: 1 incremental_state_cleared: true sequence_flags: 2 timestamp: 3000
  trace_packet_defaults { timestamp_clock_id: 5 }
  interned_data {
    graphics_contexts { iid: 1 pid: 5 api: VULKAN }
    gpu_specifications { iid: 1 name: "fragment" category: GRAPHICS }
  }
}
packet {
  trusted_packet_sequence_id: 1 timestamp: 3100
  gpu_render_stage_event { event_id: 1 duration: 50 context: 1 hw_queue_iid: 1 stage_iid: 1
                           extra_data { name: "Labels" value: "frame 1" } }
}
packet {
  trusted_packet_sequence_id: 1 timestamp: 3200
  gpu_render_stage_event { event_id: 2 duration: 50 context: 1 hw_queue_iid: 1 stage_iid: 1 }
}
)";

TEST_F(EstatePerfettoProgramTest, AWellFormedTraceConverts) {
    EXPECT_EQ(convert(render_stages), 0) << read_text(log());
    EXPECT_TRUE(fs::exists(capture() / "db" / "state.xml")) << read_text(log());
}

TEST_F(EstatePerfettoProgramTest, AMalformedTraceEndsTheConversionWithTheSplittersError) {
    EXPECT_NE(convert(render_stages, std::string("\x12\x00", 2)), 0);
    EXPECT_NE(read_text(log()).find("invalid field header byte: An invalid Perfetto Trace message was received"),
              std::string::npos)
        << read_text(log());
}

TEST_F(EstatePerfettoProgramTest, ARenderStageEventOnBootTimeHasNoTimestamp) {
    const std::string boot_time = R"(
packet { trusted_packet_sequence_id: 2 timestamp: 3100
         gpu_render_stage_event { event_id: 1 duration: 50 context: 1 hw_queue_iid: 1 } })";
    EXPECT_NE(convert(boot_time), 0);
    EXPECT_NE(read_text(log()).find("missing timestamp: An invalid Perfetto Trace message was received"),
              std::string::npos)
        << read_text(log());
}

}  // namespace
}  // namespace corlith::jubrelformat::external
