// Captures with a Vantor graphics instrumentation stream converted by the
// analyser program: hardware counter series, the OpenCL CAM view with its
// tracks and jobs, and the warnings of the stream.
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "analysis/cam/cam_input_streams.h"
#include "core/codec/packed_int.h"
#include "db/db_feature_flags.h"
#include "db/read/db_sorted_stream_reader.h"
#include "db/read/db_structure_base.h"
#include "modules/db/src/testing/db_stream_records.h"

namespace corlith::jubrelformat::external {
namespace {

namespace fs = std::filesystem;
namespace cam = analysis::cam;
using ::testing::ElementsAre;
using ::testing::IsSupersetOf;

enum class read_key_t : std::uint64_t {};
using read_root_t = corlith::db::read::db_root_base_t<read_key_t>;

std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

int run(const std::string& command) {
    const int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::size_t count_of(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++count;
    }
    return count;
}

class EstateVntrProgramTest : public ::testing::Test {
protected:
    void SetUp() override {
        folder_ = fs::temp_directory_path() /
                  ("vntr-capture-" + std::to_string(::getpid()) + "-" +
                   ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(folder_);
        fs::create_directories(folder_);
    }
    void TearDown() override { fs::remove_all(folder_); }

    /// Writes the capture of `kind` and converts it; the program's exit code.
    int convert(const std::string& kind) {
        EXPECT_EQ(run(std::string("python3 ") + WRITE_VNTR_CAPTURE + " '" + capture().string() + "' " + kind), 0);
        return run(std::string(CR_VAVUZIZ_PATH) + " --quarv-export --no-cam -o '" + (folder_ / "out").string() +
                   "' '" + capture().string() + "' > '" + log().string() + "' 2>&1");
    }

    [[nodiscard]] fs::path log() const { return folder_ / "analyser.log"; }
    [[nodiscard]] fs::path capture() const { return folder_ / "capture"; }
    [[nodiscard]] fs::path db() const { return capture() / "db"; }
    [[nodiscard]] std::string warnings() const { return read_text(db() / "warnings.xml"); }

    read_root_t& root() {
        if (!root_) {
            root_.emplace(read_root_t::open(corlith::db::no_feature_flags_t(true), db() / "index.db", db() / "data.db"));
        }
        return *root_;
    }

    /// The decoded records of the first CAM instance's stream `key` (0
    /// definitions, 1 events); empty when there is none.
    std::vector<cam::cam_stream_record_t> cam_records(std::uint64_t key) {
        std::optional<std::uint64_t> dir = 0;
        for (const std::uint64_t step : {std::uint64_t{6}, std::uint64_t{0}, std::uint64_t{1}}) {
            dir = root().find_directory(*dir, step);
            if (!dir) {
                return {};
            }
        }
        const auto stream = root().find_stream(*dir, key);
        if (!stream) {
            return {};
        }
        std::vector<cam::cam_stream_record_t> result;
        for (auto reader = corlith::db::read::open_sorted_stream_reader(root(), *stream); reader.valid();
             reader.advance()) {
            result.push_back(cam::decode_cam_stream_record(reader.bytes()));
        }
        return result;
    }

    /// The values of static counter `key`, in stream order.
    std::vector<std::int64_t> counter_values(std::uint64_t key) {
        std::vector<std::int64_t> values;
        auto dir = root().find_directory(0, 8);
        if (dir) {
            dir = root().find_directory(*dir, key);
        }
        if (!dir) {
            return values;
        }
        const auto stream = root().find_stream(*dir, 0);
        if (!stream) {
            return values;
        }
        for (const auto& record : corlith::db::testing::stream_records(root(), *stream)) {
            std::span<const std::uint8_t> rest(record.bytes);
            std::int64_t last = 0;
            for (int i = 0; i < 4; ++i) {
                const auto field = corlith::unpack_signed_varint(rest);
                last = field.value;
                rest = rest.subspan(field.length);
            }
            values.push_back(last);
        }
        return values;
    }

    std::vector<std::string> track_names() {
        std::vector<std::string> names;
        for (const auto& record : cam_records(0)) {
            if (const auto* track = std::get_if<cam::cam_track_definition_record_t>(&record)) {
                names.emplace_back(track->name);
            } else if (const auto* view = std::get_if<cam::cam_view_definition_record_t>(&record)) {
                EXPECT_EQ(view->view_uid, 19901127u);
                names.push_back("view " + std::string(view->name));
            }
        }
        return names;
    }

    std::vector<cam::cam_complete_job_record_t> jobs() {
        std::vector<cam::cam_complete_job_record_t> out;
        for (const auto& record : cam_records(1)) {
            if (const auto* job = std::get_if<cam::cam_complete_job_record_t>(&record)) {
                out.push_back(*job);
            }
        }
        return out;
    }

private:
    fs::path folder_;
    std::optional<read_root_t> root_;
};

TEST_F(EstateVntrProgramTest, CountersAndOpenclJobsOfAStreamAreWritten) {
    ASSERT_EQ(convert("opencl"), 0) << read_text(log());
    // Each bound counter's first sample (40 and 7) is reported as 0, which
    // the series holds from its start (a series writes no leading zero
    // record); the later samples follow.
    EXPECT_THAT(counter_values(11), ElementsAre(41, 42)) << read_text(log());
    EXPECT_THAT(counter_values(12), ElementsAre(8, 9));
    // The view, the host side, and the tracks of the two used queues: the
    // second names no device.
    EXPECT_THAT(track_names(),
                ElementsAre("view OpenCL", "Host", "Thread 9", "Thread 10", "OpenCL Context: 0x00001234", "gpu0",
                            "Queue 0", "Execution", "Sync", "Memory", "Unknown Device", "Queue 0", "Execution", "Sync",
                            "Memory"));
    // Two commands of one job each: a marker and a GPU job apiece.
    const auto written = jobs();
    ASSERT_EQ(written.size(), 4u);
    EXPECT_EQ(written[0].duration, 0);
    EXPECT_EQ(written[1].duration, 500);
    EXPECT_EQ(written[1].primary_dependency, written[0].job);
    EXPECT_EQ(written[1].name, "vecadd");
    EXPECT_EQ(written[3].duration, 100);
    // The second command's jobs have approximate times: one warning.
    EXPECT_EQ(count_of(warnings(), "OpenCL Timestamps"), 1u) << warnings();
}

TEST_F(EstateVntrProgramTest, AnUnsupportedProtocolVersionDropsTheStream) {
    ASSERT_EQ(convert("version7"), 0) << read_text(log());
    EXPECT_EQ(count_of(warnings(), "The Vantor protocol version 7 is not supported"), 1u) << warnings();
    EXPECT_TRUE(counter_values(11).empty());
    EXPECT_TRUE(track_names().empty());
}

TEST_F(EstateVntrProgramTest, ARejectedStreamHeaderStopsTheStream) {
    ASSERT_EQ(convert("rejected"), 0) << read_text(log());
    EXPECT_EQ(count_of(warnings(), "the highest supported compatibility tiebreak is 5 but received 5."), 1u)
        << warnings();
    EXPECT_TRUE(counter_values(11).empty());
    EXPECT_TRUE(jobs().empty());
}

TEST_F(EstateVntrProgramTest, TwoChannelsShareOneModelFinalisedOnce) {
    ASSERT_EQ(convert("two_channels"), 0) << read_text(log());
    // The second channel repeats the handles: its commands are the same
    // objects of the one model, and the tracks are defined once.
    const auto names = track_names();
    EXPECT_EQ(std::count(names.begin(), names.end(), "view OpenCL"), 1);
    EXPECT_EQ(std::count(names.begin(), names.end(), "OpenCL Context: 0x00001234"), 1);
    EXPECT_EQ(std::count(names.begin(), names.end(), "gpu0"), 1);
    EXPECT_EQ(std::count(names.begin(), names.end(), "Execution"), 2) << "one per queue";
    EXPECT_EQ(count_of(warnings(), "OpenCL Timestamps"), 1u);
}

}  // namespace
}  // namespace corlith::jubrelformat::external
