// Captures with an inference-timeline stream converted by the analyser
// program: the timeline becomes the Nerida CAM view, and bad chunks cost only
// themselves.
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "analysis/cam/cam_input_streams.h"
#include "db/db_feature_flags.h"
#include "db/read/db_sorted_stream_reader.h"
#include "db/read/db_structure_base.h"
#include "nerida-pipe/profiling/common/testdata/timeline_fixtures.h"

namespace corlith::jubrelformat::external {
namespace {

namespace fs = std::filesystem;
namespace cam = analysis::cam;
using orvane::pipe::testing::Fixture;
using chunks_t = std::vector<std::vector<std::uint8_t>>;

enum class read_key_t : std::uint64_t {};
using read_root_t = corlith::db::read::db_root_base_t<read_key_t>;

// Bytes come back unchanged because the stream is binary. A file that cannot be opened gives an
// empty string, since the iterators of a failed stream are at their end at once.
std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Unpacks the wait status to the exit code, 0 to 255. A child that could not be created or was
// ended by a signal gives -1, which no exit code can equal.
int run(const std::string& command) {
    const int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Overlapping matches count too, since the search goes on one character after the last hit: "aa"
// is found twice in "aaa".
std::size_t count_of(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++count;
    }
    return count;
}

// Order matters: number 0 is the metadata chunk and 1 to 5 are the packets that need it, so a test
// that adds other chunks must leave these in sequence.
chunks_t inference_chunks() {
    chunks_t chunks;
    for (int i = 0; i <= 5; ++i) {
        chunks.push_back(Fixture("inference-" + std::to_string(i)));
    }
    return chunks;
}

class EstateNeridaProgramTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Process id and test name keep test processes that run side by side apart; the removal
        // below clears what an earlier run with the same id may have left.
        folder_ = fs::temp_directory_path() /
                  ("nerida-capture-" + std::to_string(::getpid()) + "-" +
                   ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(folder_);
        fs::create_directories(folder_);
    }
    void TearDown() override { fs::remove_all(folder_); }

    /// One "NERIDA_V1" stream per entry (file descriptors 5, 6, ...), each
    /// chunk an external frame of its own; returns the program's exit code.
    int convert(const std::vector<chunks_t>& streams) {
        std::string specs;
        for (std::size_t s = 0; s < streams.size(); ++s) {
            const fs::path file = folder_ / ("stream" + std::to_string(s) + ".bin");
            std::ofstream out(file, std::ios::binary);
            std::string cuts;
            std::size_t offset = 0;
            for (std::size_t i = 0; i < streams[s].size(); ++i) {
                const auto& chunk = streams[s][i];
                out.write(reinterpret_cast<const char*>(chunk.data()), static_cast<std::streamsize>(chunk.size()));
                offset += chunk.size();
                // A cut is the offset at which the next chunk starts. Chunks of 10, 20 and 5 bytes
                // give "10,30"; the last chunk ends with the file and needs no cut, and a single
                // chunk leaves the list empty.
                if (i + 1 < streams[s].size()) {
                    cuts += (cuts.empty() ? "" : ",") + std::to_string(offset);
                }
            }
            out.close();
            specs += " '" + std::to_string(5 + s) + ":NERIDA_V1:" + file.string() + ":" + cuts + "'";
        }
        // EXPECT_EQ, since gtest's ASSERT macros return without a value and cannot stand in a
        // function that returns int. After a failed write the analyser therefore still runs.
        EXPECT_EQ(run(std::string("python3 ") + WRITE_EXTERNAL_CAPTURE + " '" + capture().string() + "'" + specs), 0);
        return run(std::string(CR_VAVUZIZ_PATH) + " --quarv-export --no-cam -o '" + (folder_ / "out").string() +
                   "' '" + capture().string() + "' > '" + log().string() + "' 2>&1");
    }

    [[nodiscard]] fs::path log() const { return folder_ / "analyser.log"; }
    [[nodiscard]] fs::path capture() const { return folder_ / "capture"; }
    [[nodiscard]] fs::path db() const { return capture() / "db"; }

    /// The decoded records of CAM instance `instance` (stream 0 or 1).
    std::optional<std::vector<cam::cam_stream_record_t>> cam_records(std::uint64_t instance, std::uint64_t key) {
        root_.emplace(read_root_t::open(corlith::db::no_feature_flags_t(true), db() / "index.db", db() / "data.db"));
        // Walks from root directory 0 through 6 and 0 to the instance. A missing directory or
        // stream gives no value, which a test can tell from a stream that is there but holds no
        // records.
        std::optional<std::uint64_t> dir = 0;
        for (const std::uint64_t step : {std::uint64_t{6}, std::uint64_t{0}, instance}) {
            dir = root_->find_directory(*dir, step);
            if (!dir) {
                return std::nullopt;
            }
        }
        const auto stream = root_->find_stream(*dir, key);
        if (!stream) {
            return std::nullopt;
        }
        std::vector<cam::cam_stream_record_t> result;
        for (auto reader = corlith::db::read::open_sorted_stream_reader(*root_, *stream); reader.valid();
             reader.advance()) {
            result.push_back(cam::decode_cam_stream_record(reader.bytes()));
        }
        return result;
    }

private:
    fs::path folder_;
    std::optional<read_root_t> root_;
};

TEST_F(EstateNeridaProgramTest, AnInferenceTimelineBecomesTheNeridaView) {
    ASSERT_EQ(convert({inference_chunks()}), 0) << read_text(log());
    const auto definitions = cam_records(1, 0);
    ASSERT_TRUE(definitions) << read_text(log());
    ASSERT_EQ(definitions->size(), 6u) << "the view and its five tracks";
    const auto& view = std::get<cam::cam_view_definition_record_t>((*definitions)[0]);
    EXPECT_EQ(view.view_uid, 9999u);
    EXPECT_EQ(view.name, "Nerida timeline");
    const auto& track = std::get<cam::cam_track_definition_record_t>((*definitions)[1]);
    EXPECT_EQ(track.track_uid, 1u);
    EXPECT_EQ(track.name, "net");
    const auto events = cam_records(1, 1);
    ASSERT_TRUE(events);
    std::size_t jobs = 0;
    for (const auto& record : *events) {
        if (const auto* job = std::get_if<cam::cam_complete_job_record_t>(&record)) {
            ++jobs;
            EXPECT_EQ(job->duration, 400);
        }
    }
    EXPECT_EQ(jobs, 2u);
    EXPECT_EQ(events->size(), 10u);
    EXPECT_EQ(count_of(read_text(log()), "Error parsing Neridex timeline packet"), 0u);
}

TEST_F(EstateNeridaProgramTest, BadChunksCostOnlyThemselvesWithOneWarning) {
    const std::vector<std::uint8_t> garbage{1, 2, 3};
    chunks_t first = inference_chunks();
    // No metadata has been accepted yet, so these bytes are tried as metadata and refused; the
    // good metadata chunk behind them must still be taken.
    first.insert(first.begin(), garbage);  // a bad metadata chunk first
    chunks_t second = inference_chunks();
    // Index 2 lies after the metadata and the first packet, so good packets stand on both sides of
    // this chunk; the one appended below follows the last packet.
    second.insert(second.begin() + 2, garbage);  // two bad packets
    second.push_back(garbage);
    ASSERT_EQ(convert({first, second}), 0) << read_text(log());
    const std::string warnings = read_text(db() / "warnings.xml");
    EXPECT_EQ(count_of(warnings, "Invalid Neridex timeline data found. Timeline may not be rendered correctly."), 1u)
        << warnings;
    // One refused chunk in the first stream and two in the second: the log names all 3, while the
    // capture keeps a single warning for both streams.
    EXPECT_EQ(count_of(read_text(log()), "Error parsing Neridex timeline packet: ["), 3u) << read_text(log());
    // Both timelines were read whole (one process: one instance).
    const auto definitions = cam_records(1, 0);
    ASSERT_TRUE(definitions);
    // Each stream defines its own view and five tracks, so 2 x 6 records; a smaller count would
    // mean that a refused chunk took good ones with it.
    EXPECT_EQ(definitions->size(), 12u);
}

}  // namespace
}  // namespace corlith::jubrelformat::external
