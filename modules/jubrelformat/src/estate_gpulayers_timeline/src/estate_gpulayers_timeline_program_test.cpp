// Captures with a GPU timeline layer stream converted by the analyser
// program: the layer's records, encoded by protoc from text, become the
// records of the machine's GPU-layer timeline stream; broken messages cost
// only themselves, a record that does not decode ends the conversion.
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "analysis/cam/readers.h"
#include "db/db_feature_flags.h"
#include "db/read/db_sorted_stream_reader.h"
#include "db/read/db_structure_base.h"

namespace corlith::jubrelformat::external {
namespace {

namespace fs = std::filesystem;
using bytes_t = std::vector<std::uint8_t>;

enum class read_key_t : std::uint64_t {};
using read_root_t = corlith::db::read::db_root_base_t<read_key_t>;

// Must equal the directory the program writes the layer stream to; with any other value records()
// would read another stream or none.
constexpr std::uint64_t gpulayers_directory = 14;

// Binary mode keeps the bytes as they are. A file that cannot be opened gives an empty string, so
// a missing warnings.xml reads like one without warnings.
std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// std::system returns a wait status, not an exit code. A program ended by a signal has no exit
// code and gives -1, which the checks for 0 reject.
int run(const std::string& command) {
    const int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The search moves on by one character, so overlapping matches count too: "aa" is found twice in
// "aaa".
std::size_t count_of(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++count;
    }
    return count;
}

struct record_t {
    std::int64_t timestamp;
    bytes_t bytes;
};

// Each test encodes text records into a framed stream, has it wrapped into a capture and converted
// by the real program, then reads back the database, the warnings or the log.
class EstateGpuLayersProgramTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Process id and test name are part of the folder's name, so tests running at the same
        // time do not overwrite each other's files.
        folder_ = fs::temp_directory_path() /
                  ("gpulayers-capture-" + std::to_string(::getpid()) + "-" +
                   ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(folder_);
        fs::create_directories(folder_);
    }
    void TearDown() override { fs::remove_all(folder_); }

    /// The records of `text` (TimelineRecord texts separated by lines holding
    /// only "---"), each encoded by protoc and framed with its little-endian
    /// length.
    bytes_t encode(const std::string& text) {
        bytes_t stream;
        std::size_t begin = 0;
        int index = 0;
        // The last record sets end to the text's size, so begin then lies beyond it and the loop
        // ends. An empty text still passes once and gives one record.
        while (begin <= text.size()) {
            std::size_t end = text.find("\n---\n", begin);
            if (end == std::string::npos) {
                end = text.size();
            }
            const fs::path in = folder_ / ("record" + std::to_string(index) + ".txt");
            const fs::path out = folder_ / ("record" + std::to_string(index) + ".bin");
            ++index;
            // The temporary stream is destroyed at the end of this statement, which closes the
            // file before protoc reads it.
            std::ofstream(in) << text.substr(begin, end - begin);
            // EXPECT and not ASSERT, because a fatal assertion cannot be used in a function that
            // returns a value. A failing protoc marks the test as failed and the loop goes on.
            EXPECT_EQ(run(std::string("'") + GPULAYERS_PROTOC + "' -I '" + GPULAYERS_PROTO_ROOT +
                          "' --encode=gpulayers.timeline.TimelineRecord gpulayers/timeline.proto < '" + in.string() +
                          "' > '" + out.string() + "'"),
                      0);
            const std::string body = read_text(out);
            const auto n = static_cast<std::uint32_t>(body.size());
            // Lowest byte first, always four of them: a body of 300 bytes (0x12C) gets the prefix
            // 2C 01 00 00.
            for (int shift = 0; shift < 32; shift += 8) {
                stream.push_back(static_cast<std::uint8_t>(n >> shift));
            }
            stream.insert(stream.end(), body.begin(), body.end());
            // Five is the length of the separator with both line breaks. In "header {
            // }\n---\nsubmit" it is found at 10, so the next record starts at 15.
            begin = end + 5;
        }
        return stream;
    }

    /// Writes `stream` as a "VANTOR_GPU_TIMELINE" connection cut at `cuts`
    /// and converts the capture; returns the program's exit code.
    int convert(const bytes_t& stream, const std::vector<std::size_t>& cuts) {
        const fs::path file = folder_ / "stream.bin";
        std::ofstream(file, std::ios::binary)
            .write(reinterpret_cast<const char*>(stream.data()), static_cast<std::streamsize>(stream.size()));
        std::string list;
        for (const std::size_t cut : cuts) {
            // Joins the cuts with commas, so {2, 41} becomes "2,41". No cuts give an empty list.
            list += (list.empty() ? "" : ",") + std::to_string(cut);
        }
        EXPECT_EQ(run(std::string("python3 ") + WRITE_EXTERNAL_CAPTURE + " '" + capture().string() +
                      "' '5:VANTOR_GPU_TIMELINE:" + file.string() + ":" + list + "'"),
                  0);
        // Standard output and error both go to the log, which the tests print when a check fails.
        return run(std::string(CR_VAVUZIZ_PATH) + " --quarv-export -o '" +
                   (folder_ / "out").string() + "' '" + capture().string() + "' > '" + log().string() + "' 2>&1");
    }

    [[nodiscard]] fs::path log() const { return folder_ / "analyser.log"; }
    [[nodiscard]] fs::path capture() const { return folder_ / "capture"; }
    [[nodiscard]] fs::path db() const { return capture() / "db"; }
    [[nodiscard]] std::string warnings() const { return read_text(db() / "warnings.xml"); }

    /// The timed records of machine 0's GPU-layer stream in index order, and
    /// its tagged items (tag, bytes).
    std::optional<std::vector<record_t>> records(std::vector<std::pair<std::uint64_t, bytes_t>>* items = nullptr) {
        const read_root_t read =
            read_root_t::open(corlith::db::no_feature_flags_t(true), db() / "index.db", db() / "data.db");
        const auto dir = read.find_directory(0, gpulayers_directory);
        // A missing directory and a missing stream both give nullopt, which callers can tell from
        // a stream that exists but holds no records.
        const auto stream = dir ? read.find_stream(*dir, 0) : std::nullopt;
        if (!stream) {
            return std::nullopt;
        }
        std::vector<record_t> result;
        for (auto reader = corlith::db::read::open_sorted_stream_reader(read, *stream); reader.valid();
             reader.advance()) {
            const auto bytes = reader.bytes();
            // The bytes are copied because the reader and the database root are locals and end
            // with this function.
            result.push_back({reader.entry().timestamp, bytes_t(bytes.begin(), bytes.end())});
        }
        if (items != nullptr) {
            // Tagged items have no timestamp and are read apart from the sorted records. They are
            // appended, so the caller passes an empty vector.
            for (const auto& item : read.items(*stream)) {
                const auto bytes = read.read(item.chunk.offset, item.chunk.size);
                items->emplace_back(item.value, bytes_t(bytes.begin(), bytes.end()));
            }
        }
        return result;
    }

private:
    fs::path folder_;
};

std::vector<std::uint8_t> kinds_of(const std::vector<record_t>& records) {
    std::vector<std::uint8_t> kinds;
    for (const auto& record : records) {
        // The first byte of a record is its kind. at() throws on an empty record, which fails the
        // test.
        kinds.push_back(record.bytes.at(0));
    }
    return kinds;
}

TEST_F(EstateGpuLayersProgramTest, ALayerTimelineBecomesTheMachinesGpuLayerRecordsInTimeOrder) {
    const bytes_t stream = encode(read_text(fs::path(GPULAYERS_TESTDATA) / "layer_timeline.txtpb"));
    // Chunks cut inside a length prefix and inside a body.
    ASSERT_EQ(convert(stream, {2, 41, stream.size() / 2 + 3}), 0) << read_text(log());
    std::vector<std::pair<std::uint64_t, bytes_t>> items;
    const auto written = records(&items);
    ASSERT_TRUE(written) << read_text(log());
    // Device metadata, submit, then the dispatch and the render pass (written
    // when the frame came) at the first submit's time, the frame, the second
    // submit, the last render pass (written at the end) at its time, and the
    // session.
    ASSERT_EQ(kinds_of(*written), (std::vector<std::uint8_t>{10, 1, 3, 2, 0, 1, 2, 12}));
    // All times are checked as distances from the first submit, so the test does not depend on the
    // absolute time the conversion gives it.
    const std::int64_t first_submit = (*written)[1].timestamp;
    EXPECT_EQ((*written)[0].timestamp, first_submit - 1'000'000);
    EXPECT_EQ((*written)[2].timestamp, first_submit);
    EXPECT_EQ((*written)[3].timestamp, first_submit);
    EXPECT_EQ((*written)[4].timestamp, first_submit + 500'000);
    EXPECT_EQ((*written)[5].timestamp, first_submit + 1'000'000);
    // The last pass is written only at the end of the stream, yet it has the second submit's time,
    // because the estate saved that time when the pass began.
    EXPECT_EQ((*written)[6].timestamp, first_submit + 1'000'000);
    EXPECT_EQ((*written)[7].timestamp, first_submit + 1'500'000);

    // The stream id is the connection's sequence number (1): the render pass
    // with its continuation's count and label and its packed attachment
    // (unsigned 32-bit values from 64 up take a second byte).
    EXPECT_EQ((*written)[3].bytes, (bytes_t{0x02, 0x01, 0x07, 0xC0, 0x00, 0x20, 0x04, 0x00, 0x02, 0x04, 'm', 'a', 'i', 'n',
                                            0x04, 'm', 'o', 'r', 'e', 0x01, 0x05, 0x00, 0x01, 0x01}));
    EXPECT_EQ((*written)[0].bytes, (bytes_t{0x0A, 0x01, 0xE4, 0x00, 0xE5, 0x00, 0xE4, 0x00, 0x01, 0x07, 0xE4,
                                            0x00, 0x05, 0x06, 0x08, 0x04, 'g', 'p', 'u', '0'}));

    // The neural statistics are stored as a tagged item, not as a timed record, which is why they
    // are missing from the kinds above.
    ASSERT_EQ(items.size(), 1U);
    EXPECT_EQ(items[0].first, 0U);
    // Decoded with the analysis reader, so the test also covers that writer and reader agree on
    // the layout.
    const auto stats = analysis::cam::decode_gpulayers_metadata_item(items[0].first, items[0].second);
    EXPECT_EQ(stats.stream_id, 1U);
    EXPECT_EQ(stats.data_id, 3U);
    EXPECT_EQ(stats.session_uid, 4U);
    EXPECT_EQ(stats.data, (bytes_t{'s', 't', 'a', 't', 's'}));
    EXPECT_EQ(stats.format, 1U);

    const std::string listed = warnings();
    EXPECT_EQ(count_of(listed, "<warning title=\"GPU Timeline Layer render pass skipped\" "
                               "category_id=\"gpulayers_timeline\" severity=\"low\">A render pass was skipped because "
                               "it came in the incorrect order</warning>"),
              1U)
        << listed;
    EXPECT_EQ(count_of(listed, "<warning title=\"GPU Timeline Layer message skipped\" "
                               "category_id=\"gpulayers_timeline\" severity=\"low\">invalid ImageTransferType"
                               "</warning>"),
              1U)
        << listed;
    // The cuts split records, but the following chunks completed them, so nothing may be left in
    // the buffer at the end.
    EXPECT_EQ(count_of(listed, "Protocol parser buffer is not empty"), 0U) << listed;
}

TEST_F(EstateGpuLayersProgramTest, AnUnsupportedVersionGivesItsWarningAndNoRecords) {
    // The submit shares the header's chunk, so it is still decoded, and admit() then refuses it
    // without a further warning.
    bytes_t stream = encode("header { version: 1 }\n---\nsubmit { timestamp: 2000000 }");
    // Taken before the insertion below, so the cut falls exactly between the readable records and
    // the bytes that must not be read.
    const std::size_t first_chunk = stream.size();
    // A later chunk is not read: it would not decode.
    stream.insert(stream.end(), {0x02, 0x00, 0x00, 0x00, 0x0A, 0xFF, 0x01});
    ASSERT_EQ(convert(stream, {first_chunk}), 0) << read_text(log());
    const std::string listed = warnings();
    EXPECT_NE(listed.find("<warning title=\"Unsupported GPU Timeline Layer protocol version\" "
                          "category_id=\"gpulayers_timeline\" severity=\"low\">The version in the Header record is "
                          "not supported: </warning>"),
              std::string::npos)
        << listed;
    // finish() returns early for an unsupported version, so it must not report leftover bytes
    // either.
    EXPECT_EQ(count_of(listed, "Protocol parser buffer is not empty"), 0U) << listed;
    const auto written = records();
    // The test accepts both outcomes: no layer stream at all, or one without records.
    EXPECT_TRUE(!written || written->empty());
}

TEST_F(EstateGpuLayersProgramTest, ARecordThatDoesNotDecodeEndsTheConversion) {
    bytes_t stream = encode("header { }\n---\nsubmit { timestamp: 2000000 }");
    // The prefix announces two bytes and both are there, so the record counts as complete and
    // reaches the decoder instead of waiting in the buffer.
    stream.insert(stream.end(), {0x02, 0x00, 0x00, 0x00, 0x0A, 0xFF});
    // Any result but 0 will do; the log line checked next ties the failure to the record.
    EXPECT_NE(convert(stream, {}), 0);
    EXPECT_NE(read_text(log()).find("failed to parse frame"), std::string::npos) << read_text(log());
}

TEST_F(EstateGpuLayersProgramTest, AStreamEndingInsideALengthPrefixWarnsOnceAndKeepsItsRecords) {
    bytes_t stream = encode(read_text(fs::path(GPULAYERS_TESTDATA) / "layer_timeline.txtpb"));
    // Two of a prefix's four bytes: too few to know a length, so they stay in the buffer until
    // finish() reports them.
    stream.insert(stream.end(), {0x09, 0x00});
    ASSERT_EQ(convert(stream, {stream.size() / 3}), 0) << read_text(log());
    const auto written = records();
    ASSERT_TRUE(written) << read_text(log());
    // The same eight records as in the test of the complete timeline, so the cut-off tail costs
    // none of them.
    EXPECT_EQ(written->size(), 8U);
    // Pass one's sink drops titles and texts and only marks the entry, so the warning is expected
    // once and not once per pass.
    EXPECT_EQ(count_of(warnings(), "<warning title=\"Protocol parser buffer is not empty\" "
                                   "category_id=\"gpulayers_timeline\" severity=\"low\">The gpulayers timeline "
                                   "processor has unprocessed buffered bytes</warning>"),
              1U)
        << warnings();
}

TEST_F(EstateGpuLayersProgramTest, ADeviceWithoutATimeInALaterChunkIsWrittenBeforeEverything) {
    std::string text = "header { }";
    // The times run from 2,000,000 to 1,992,000,000 in steps of 10,000,000. They are computed as
    // int, which is enough for at most 215 submits.
    for (int i = 0; i < 200; ++i) {
        text += "\n---\nsubmit { timestamp: " + std::to_string(2'000'000 + 10'000'000 * i) + " id: " +
                std::to_string(i) + " }";
    }
    const bytes_t first = encode(text);
    bytes_t stream = first;
    // A second encode() call numbers its files from 0 again and overwrites the first ones, whose
    // bytes are already in the stream.
    const bytes_t device = encode("device_metadata { value_1: 9 name: \"late\" }");
    stream.insert(stream.end(), device.begin(), device.end());
    // Cutting at the end of the first part puts the device record in a chunk of its own, after all
    // the submits.
    ASSERT_EQ(convert(stream, {first.size()}), 0) << read_text(log());
    const auto written = records();
    ASSERT_TRUE(written) << read_text(log());
    // The 200 submits and the device record.
    ASSERT_EQ(written->size(), 201U);
    // Kind 10 is the device metadata. It arrived last, but without a time it has to come out ahead
    // of every submit.
    EXPECT_EQ(written->front().bytes.at(0), 10U);
}

}  // namespace
}  // namespace corlith::jubrelformat::external
