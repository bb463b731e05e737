// Captures with annotation streams converted by the analyser program: both
// passes read every stream, the CAM data lands in one timeline instance per
// (view, process), client counters get their series and their description,
// and a client that sends garbage only loses its own stream.
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "analysis/cam/cam_input_streams.h"
#include "annotation_stream_builder.h"
#include "db/db_feature_flags.h"
#include "db/read/db_sorted_stream_reader.h"
#include "db/read/db_structure_base.h"
#include "layers/common/corlith_annotate.h"
#include "layers/testsupport/fake_mostekd.h"

namespace corlith::jubrelformat::external {
namespace {

namespace fs = std::filesystem;
using namespace testing;
namespace cam = analysis::cam;

enum class read_key_t : std::uint64_t {};
using read_root_t = corlith::db::read::db_root_base_t<read_key_t>;

// A file that cannot be opened reads as empty text, so a search in it gives npos.
std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// std::system returns a wait status, which has to be unpacked to get the exit code. A shell that
// did not exit normally, or could not be started, gives -1, which differs from the 0 the tests
// expect.
int run(const std::string& command) {
    const int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// One client connection as the capture stores it. The descriptor tells the streams of a capture
// apart, and the line is kept without its newline and outside the bytes, which start with the
// binary header. The version in the line has to match the one the header was built for, since it
// decides whether a spare byte is read.
struct client_stream_t {
    int fd = 5;
    std::string line = "ANNOTATE 5";
    bytes_t bytes;
    /// Where the stream is cut into external frames.
    std::vector<std::size_t> cuts;
};

// Each test builds client bytes, passes them to convert and then opens the database that the
// program wrote into the capture. The database is read only after convert, because convert deletes
// the capture of the call before.
class EstateAnnotateProgramTest : public ::testing::Test {
protected:
    // The process id and the test name make the folder unique, so cases that ctest runs in
    // parallel processes do not share files. Leftovers of an earlier process with the same id are
    // removed first.
    void SetUp() override {
        folder_ = fs::temp_directory_path() /
                  ("annotate-capture-" + std::to_string(::getpid()) + "-" +
                   ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(folder_);
        fs::create_directories(folder_);
    }
    void TearDown() override { fs::remove_all(folder_); }

    /// Writes the capture and converts it (without the CAM report unless
    /// asked for); returns the program's exit code.
    int convert(const std::vector<client_stream_t>& streams, bool cam_report = false) {
        // Some tests convert many times in one folder; without this, results of the previous round
        // could satisfy the checks of the next.
        fs::remove_all(capture());
        fs::remove_all(folder_ / "out");
        std::string specs;
        for (std::size_t i = 0; i < streams.size(); ++i) {
            const fs::path file = folder_ / ("stream" + std::to_string(i) + ".bin");
            // The temporary stream is destroyed at the end of this statement, which flushes and
            // closes the file before the script reads it.
            std::ofstream(file, std::ios::binary)
                .write(reinterpret_cast<const char*>(streams[i].bytes.data()),
                       static_cast<std::streamsize>(streams[i].bytes.size()));
            // Offsets are joined with commas, {3, 12} to "3,12"; an empty list leaves nothing
            // after the last colon.
            std::string cuts;
            for (const std::size_t cut : streams[i].cuts) {
                cuts += (cuts.empty() ? "" : ",") + std::to_string(cut);
            }
            // Gives an argument such as '5:ANNOTATE 5:<folder>/stream0.bin:3,12'. The quotes are
            // needed because the line contains a space.
            specs += " '" + std::to_string(streams[i].fd) + ":" + streams[i].line + ":" + file.string() + ":" + cuts +
                     "'";
        }
        // An ASSERT cannot be used in a function that returns a value, so a failing script is
        // recorded here and the conversion is still tried.
        EXPECT_EQ(run(std::string("python3 ") + WRITE_EXTERNAL_CAPTURE + " '" + capture().string() + "'" + specs), 0);
        // Output and errors both go to the log, which the tests print when a check fails.
        return run(std::string(CR_VAVUZIZ_PATH) + " --quarv-export" + (cam_report ? "" : " --no-cam") + " -o '" +
                   (folder_ / "out").string() + "' '" + capture().string() + "' > '" + log().string() + "' 2>&1");
    }

    [[nodiscard]] fs::path log() const { return folder_ / "analyser.log"; }
    [[nodiscard]] fs::path capture() const { return folder_ / "capture"; }
    // The database lies inside the capture, not in the folder given with -o.
    [[nodiscard]] fs::path db() const { return capture() / "db"; }

    [[nodiscard]] read_root_t open_db() const {
        return read_root_t::open(corlith::db::no_feature_flags_t(true), db() / "index.db", db() / "data.db");
    }

    /// The id of stream `key` below the directories `path`, or nullopt.
    static std::optional<std::uint64_t> stream_id(const read_root_t& root, const std::vector<std::uint64_t>& path,
                                                  std::uint64_t key) {
        // The walk starts at directory 0. For the path {6, 0, 1} it looks up 6 there, then 0 in
        // the result, then 1 in that, and the stream key is searched in the last one. A missing
        // step ends it at once, since there is no directory left to search.
        std::optional<std::uint64_t> dir = 0;
        for (const std::uint64_t step : path) {
            dir = root.find_directory(*dir, step);
            if (!dir) {
                return std::nullopt;
            }
        }
        return root.find_stream(*dir, key);
    }

    /// The number of records of a stream (0 when it does not exist).
    static std::size_t record_count(const read_root_t& root, const std::vector<std::uint64_t>& path,
                                    std::uint64_t key) {
        // A missing stream and an empty one both count as 0; use cam_records where the difference
        // matters.
        const auto stream = stream_id(root, path, key);
        std::size_t count = 0;
        if (stream) {
            for (auto reader = corlith::db::read::open_sorted_stream_reader(root, *stream); reader.valid();
                 reader.advance()) {
                ++count;
            }
        }
        return count;
    }

    /// The decoded records of stream `key` below `path`, or nullopt.
    static std::optional<std::vector<cam::cam_stream_record_t>> cam_records(const read_root_t& root,
                                                                           const std::vector<std::uint64_t>& path,
                                                                           std::uint64_t key) {
        const auto stream = stream_id(root, path, key);
        // Nullopt is kept apart from an empty vector, so a test can tell that an instance was not
        // created at all.
        if (!stream) {
            return std::nullopt;
        }
        std::vector<cam::cam_stream_record_t> result;
        // Records come in the order of the stream reader, on which the tests that index into the
        // result rely.
        for (auto reader = corlith::db::read::open_sorted_stream_reader(root, *stream); reader.valid();
             reader.advance()) {
            result.push_back(cam::decode_cam_stream_record(reader.bytes()));
        }
        return result;
    }

private:
    fs::path folder_;
};

/// What the annotation client library itself sends to a daemon, written
/// into a capture as it arrived.
TEST_F(EstateAnnotateProgramTest, TheClientLibrarysBytesConvert) {
    if (!tarnix::testing::first_test_in_process()) {
        GTEST_SKIP() << "the channel client is process-wide: run this case in its own process (ctest does)";
    }
    // The daemon has to run before the client is set up, so that there is something to connect to.
    tarnix::testing::fake_mostekd daemon;
    daemon.start();
    tarnix::mostek_annotate_setup();
    tarnix::mostek_cam_name(4, "Client view");
    tarnix::mostek_cam_track(4, 1, -1, "Client track");
    tarnix::mostek_annotate_counter(3, "Client title", "client_counter", 0, 2, 0, "u", 1, 0, 0, 0, 0, 0, 0, nullptr,
                                   nullptr, 0, 0xFF102030u, "described");
    // The client connects in the background and drops what it is given until
    // then, so the marker is sent again until one arrives; once connected it
    // sends its definitions again, and what follows goes on that connection.
    // Each wait ends when the daemon has the marker: the bounds only matter
    // for a client that never connects.
    const auto marker_seen = [&daemon](const std::string& text, std::chrono::milliseconds timeout) {
        // A bookmark's body starts with its packed time, so only the end is compared with the
        // text. All connections are searched, because the caller does not know yet which one the
        // client uses.
        return daemon.wait_until(
            [&text](const std::vector<tarnix::testing::data_connection>& connections) {
                for (const auto& connection : connections) {
                    for (const auto& message : connection.messages) {
                        if (message.type == 6 && std::string(message.body.begin(), message.body.end()).ends_with(text)) {
                            return true;
                        }
                    }
                }
                return false;
            },
            timeout);
    };
    const auto connect_deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    bool connected = false;
    // Each round sends one marker and waits up to 50 ms for it, so several "ready" bookmarks may
    // end up in the stream; the checks below do not count bookmarks.
    while (!connected && std::chrono::steady_clock::now() < connect_deadline) {
        tarnix::mostek_annotate_marker("ready");
        connected = marker_seen("ready", std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(connected);
    tarnix::mostek_annotate_counter_sample(0, 3, 42);
    tarnix::mostek_annotate_str(0, "hello");
    // All job times are taken from this one value. The steps of 10, 20 and 30 fix the order in
    // which the events are expected further down: job, start, dependencies, end.
    const std::int64_t now = tarnix::annotate_now();
    tarnix::mostek_cam_job(4, 7, "client job", 1, now, 1000, 0xFF00FF00u, -1, 0, nullptr);
    tarnix::mostek_cam_job_start(4, 8, "started", 1, now + 10, 0xFF0000FFu);
    // Job 8 depends on job 7, once as the primary dependency and once in the list.
    const std::int32_t dependencies[] = {7};
    tarnix::mostek_cam_job_set_dependencies(4, 8, now + 20, 7, 1, dependencies);
    tarnix::mostek_cam_job_end(4, 8, now + 30);
    // Sent last on purpose: a connection keeps its order, so once this marker has arrived,
    // everything before it has too and the raw bytes can be taken.
    tarnix::mostek_annotate_marker("bookmark");
    ASSERT_TRUE(marker_seen("bookmark", std::chrono::minutes(2)));
    const auto connections = daemon.connections();
    ASSERT_EQ(connections.size(), 1u);
    const std::vector<std::uint8_t>& raw = connections[0].raw;
    // The ten characters of the line and its newline make 11 bytes. They are split off because the
    // capture gets the line separately and the converter's framing starts with the thread id.
    const std::string line(raw.begin(), raw.begin() + 11);
    ASSERT_EQ(line, "ANNOTATE 5\n");
    const bytes_t stream(raw.begin() + 11, raw.end());

    // Cut 2 splits the thread id, 9 falls right behind the spare byte that ends the header, and 30
    // and 31 make a frame of a single byte.
    ASSERT_EQ(convert({{5, "ANNOTATE 5", stream, {2, 9, 30, 31, stream.size() / 2}}}), 0) << read_text(log());
    const read_root_t root = open_db();
    // Stream 0 of the instance holds the view and track definitions, stream 1 the job events.
    const auto definitions = cam_records(root, {6, 0, 1}, 0);
    ASSERT_TRUE(definitions) << read_text(log());
    ASSERT_EQ(definitions->size(), 2u);
    EXPECT_EQ(std::get<cam::cam_view_definition_record_t>((*definitions)[0]).name, "Client view");
    EXPECT_EQ(std::get<cam::cam_track_definition_record_t>((*definitions)[1]).name, "Client track");
    const auto events = cam_records(root, {6, 0, 1}, 1);
    ASSERT_TRUE(events);
    ASSERT_EQ(events->size(), 4u);
    const auto& job = std::get<cam::cam_complete_job_record_t>((*events)[0]);
    EXPECT_EQ(job.job, 7u);
    EXPECT_EQ(job.track, 1u);
    EXPECT_EQ(job.duration, 1000);
    EXPECT_EQ(job.name, "client job");
    EXPECT_EQ(std::get<cam::cam_job_start_record_t>((*events)[1]).name, "started");
    EXPECT_EQ(std::get<cam::cam_job_dependencies_record_t>((*events)[2]).primary_dependency, 7u);
    EXPECT_EQ(std::get<cam::cam_job_end_record_t>((*events)[3]).job, 8u);
    // The low part of 0x10003 is the client's counter id 3; the sample of 42 has to have reached
    // that series.
    EXPECT_GT(record_count(root, {7, 0x10003}, 0), 0u);
    EXPECT_NE(read_text(db() / "counters.xml").find("<userspace_annotation_counter title=\"Client title\""),
              std::string::npos);
    EXPECT_EQ(record_count(root, {4}, 0), 0u) << "annotations are off";
    // The client's real thread id is known only at run time, so it is taken from what the daemon
    // recorded.
    const std::string tid = "tid=\"" + std::to_string(connections[0].tid) + "\"";
    EXPECT_NE(read_text(db() / "applications.xml").find(tid), std::string::npos);
}

/// What one client sends: a view and a track, a counter with a value, a
/// text, a complete job, a started and stopped job with a dependency, and a
/// bookmark.
bytes_t client_session(std::uint32_t tid, std::uint32_t pid) {
    // The payloads below are written by hand in the field order that the decoder reads: a changed
    // order would shift every later field, as nothing in the bytes names them.
    bytes_t s = header(5, tid, pid);
    bytes_t view;
    put_varint(view, 4);
    put_text(view, "My view");
    put_record(s, 13, view);
    bytes_t track;
    put_varint(track, 4);
    put_varint(track, 1);
    // The parent -1 is packed into the single byte 0x7F, whose bit 0x40 carries the sign.
    put_varint(track, -1);
    put_text(track, "Track one");
    put_record(s, 11, track);
    // Defines counter 3, the key that the value after it uses.
    put_record(s, 8, counter_definition(3, 2, 0, 0, "my_counter"));
    bytes_t value;
    // Time 2100, then counter key 3 and value 42 at the end. 2100 is 16 * 128 + 52 and is packed
    // as 0xB4 0x10. The text that follows has the earlier time 2000, so the records are not sent
    // in time order.
    for (const std::int64_t v : {2100, 0, 3, 42}) {
        put_varint(value, v);
    }
    put_record(s, 9, value);
    put_record(s, 1, text_payload(2000, 0, "hello"));
    bytes_t job;
    // View 4, job 7, track 1, start 2200 and duration 300.
    for (const std::int64_t v : {4, 7, 1, 2200, 300}) {
        put_varint(job, v);
    }
    // The colour is four raw bytes between packed integers; packing it would move the fields
    // behind it.
    put_text(job, std::string("\x01\x02\x03\x04", 4));
    // Primary dependency 0 and a dependency count of 0, so no list follows and the name begins
    // directly.
    for (const std::int64_t v : {0, 0}) {
        put_varint(job, v);
    }
    put_text(job, "job");
    put_record(s, 12, job);
    bytes_t start;
    // View 4, job 8, track 1 and start 2300; a started job has no duration, its end comes with the
    // stop record.
    for (const std::int64_t v : {4, 8, 1, 2300}) {
        put_varint(start, v);
    }
    put_text(start, std::string("\x01\x02\x03\x04", 4) + "started");
    put_record(s, 14, start);
    bytes_t dependencies;
    // View 4, job 8, time 2350, primary dependency 7, a count of 1 and then that one dependency, 7
    // again.
    for (const std::int64_t v : {4, 8, 2350, 7, 1, 7}) {
        put_varint(dependencies, v);
    }
    put_record(s, 15, dependencies);
    bytes_t stop;
    for (const std::int64_t v : {4, 8, 2400}) {
        put_varint(stop, v);
    }
    put_record(s, 16, stop);
    bytes_t mark;
    // A bookmark has no channel: the text follows the time directly, unlike in a text record.
    put_varint(mark, 2500);
    put_text(mark, "mark");
    put_record(s, 6, mark);
    return s;
}

TEST_F(EstateAnnotateProgramTest, ClientDataConvertsEndToEnd) {
    // The header ends at byte 9 and the view record at 22, so cut 12 leaves two of the view's four
    // length bytes in the earlier frame. Cut 40 falls right behind the type byte of the counter
    // definition, 41 one byte into its length and 77 in its units text.
    const bytes_t session = client_session(11, 22);
    // Frames cut inside the header, inside a length and inside payloads.
    ASSERT_EQ(convert({{5, "ANNOTATE 5", session, {3, 12, 40, 41, 77, session.size() - 2}}}), 0) << read_text(log());
    ASSERT_TRUE(fs::exists(db() / "state.xml")) << read_text(log());

    const read_root_t root = open_db();
    // One instance: view 4 of the client's process.
    const auto definitions = cam_records(root, {6, 0, 1}, 0);
    ASSERT_TRUE(definitions) << read_text(log());
    ASSERT_EQ(definitions->size(), 2u);
    const auto& view = std::get<cam::cam_view_definition_record_t>((*definitions)[0]);
    EXPECT_EQ(view.view_uid, 4u);
    EXPECT_EQ(view.name, "My view");
    const auto& track = std::get<cam::cam_track_definition_record_t>((*definitions)[1]);
    EXPECT_EQ(track.track_uid, 1u);
    EXPECT_EQ(track.name, "Track one");
    EXPECT_FALSE(cam_records(root, {6, 0, 2}, 0)) << "one instance per (view, process)";

    const auto events = cam_records(root, {6, 0, 1}, 1);
    ASSERT_TRUE(events);
    // Expected by time: the job at 2200, the start at 2300, the dependencies at 2350 and the stop
    // at 2400.
    ASSERT_EQ(events->size(), 4u);
    const auto& job = std::get<cam::cam_complete_job_record_t>((*events)[0]);
    EXPECT_EQ(job.track, 1u);
    EXPECT_EQ(job.job, 7u);
    EXPECT_EQ(job.name, "job");
    const auto& start = std::get<cam::cam_job_start_record_t>((*events)[1]);
    EXPECT_EQ(start.track, 1u);
    EXPECT_EQ(start.job, 8u);
    EXPECT_EQ(start.name, "started");
    const auto& dependencies = std::get<cam::cam_job_dependencies_record_t>((*events)[2]);
    EXPECT_EQ(dependencies.primary_dependency, 7u);
    EXPECT_EQ(dependencies.dependencies, (std::vector<cam::cam_job_uid_t>{7}));
    EXPECT_EQ(std::get<cam::cam_job_end_record_t>((*events)[3]).job, 8u);

    // The counter: its series in directory 7 and its description.
    const std::string counters = read_text(db() / "counters.xml");
    EXPECT_NE(counters.find("<userspace_annotation_counter title=\"Title\" name=\"my_counter\""), std::string::npos)
        << counters;
    // Annotations are off in this conversion: no annotation records, but the
    // client's thread is known.
    EXPECT_EQ(record_count(root, {4}, 0), 0u);
    EXPECT_GT(record_count(root, {7, 0x10003}, 0), 0u) << "the counter's value was written";
    EXPECT_NE(read_text(db() / "applications.xml").find("tid=\"11\""), std::string::npos);
}

/// The records of a client that defines things after it has sent timed
/// messages, in the order given.
bytes_t late_definitions(const std::vector<std::string>& order) {
    // The words stand for fixed times: mark 2500, text 2600, job 2700, value 2800 and old job
    // 2100. The order of the list therefore decides whether the stream runs backwards in time.
    bytes_t s = header(5, 11, 22);
    for (const std::string& what : order) {
        bytes_t p;
        if (what == "mark") {
            put_varint(p, 2500);
            put_text(p, "mark");
            put_record(s, 6, p);
        } else if (what == "view") {
            put_varint(p, 4);
            put_text(p, "My view");
            put_record(s, 13, p);
        } else if (what == "track") {
            for (const std::int64_t v : {4, 1, -1}) {
                put_varint(p, v);
            }
            put_text(p, "Track one");
            put_record(s, 11, p);
        } else if (what == "counter") {
            put_record(s, 8, counter_definition(3, 2, 0, 0, "my_counter"));
        } else if (what == "value") {
            for (const std::int64_t v : {2800, 0, 3, 42}) {
                put_varint(p, v);
            }
            put_record(s, 9, p);
        } else if (what == "text") {
            put_record(s, 1, text_payload(2600, 0, "hello"));
        } else if (what == "job" || what == "old job") {
            // the second job starts before everything sent so far
            for (const std::int64_t v : {4, what == "job" ? 7 : 9, 1, what == "job" ? 2700 : 2100, 300}) {
                put_varint(p, v);
            }
            put_text(p, std::string("\x01\x02\x03\x04", 4));
            for (const std::int64_t v : {0, 0}) {
                put_varint(p, v);
            }
            // The job's name is the word itself, so the test can compare names without a second
            // table. "job" has id 7 and "old job" id 9.
            put_text(p, what);
            put_record(s, 12, p);
        } else {
            // Marks the test as failed but goes on, with the unknown word left out of the stream.
            ADD_FAILURE() << "unknown record " << what;
        }
    }
    return s;
}

TEST_F(EstateAnnotateProgramTest, DefinitionsAfterTimedRecordsLoseNothing) {
    // In each order the view comes after a timed record. The third also defines the counter last,
    // after its value was sent, and in the second the old job at 2100 follows a mark at 2500. The
    // first has no track, so it expects one definition instead of two.
    const std::vector<std::vector<std::string>> orders = {
        {"mark", "view"},
        {"mark", "view", "track", "old job", "text", "counter", "value", "job"},
        {"text", "value", "view", "mark", "track", "job", "old job", "counter"},
        {"mark", "counter", "value", "text", "view", "track", "old job", "job"},
    };
    for (const auto& order : orders) {
        const bytes_t stream = late_definitions(order);
        std::string name;
        for (const std::string& what : order) {
            name += what + " ";
        }
        // Chunks cut nowhere, inside the header and records, and after every
        // byte.
        std::vector<std::vector<std::size_t>> cut_sets = {{}, {3, 12, 40, 41, 77}, {}};
        // Offsets 1 to size - 1 give frames of one byte each, so the framing has to resume in each
        // of its states.
        for (std::size_t i = 1; i < stream.size(); ++i) {
            cut_sets.back().push_back(i);
        }
        for (std::size_t c = 0; c < cut_sets.size(); ++c) {
            std::vector<std::size_t> cuts;
            for (const std::size_t cut : cut_sets[c]) {
                // Short streams do not reach the larger offsets: the order of mark and view is 9 +
                // 11 + 13 = 33 bytes long, so of the second set only 3 and 12 remain.
                if (cut < stream.size()) {
                    cuts.push_back(cut);
                }
            }
            // The CAM report is made for one cut set of each order; the other runs leave it out.
            const bool cam_report = c == 1;
            SCOPED_TRACE(name + "cut set " + std::to_string(c));
            ASSERT_EQ(convert({{5, "ANNOTATE 5", stream, cuts}}, cam_report), 0) << read_text(log());
            // These streams are valid whatever their order, so a late definition must not be taken
            // for bad data.
            EXPECT_EQ(read_text(db() / "warnings.xml").find("Invalid data in annotation stream"), std::string::npos)
                << read_text(db() / "warnings.xml");

            const read_root_t root = open_db();
            const auto contains = [&order](const std::string& what) {
                return std::find(order.begin(), order.end(), what) != order.end();
            };
            const auto definitions = cam_records(root, {6, 0, 1}, 0);
            ASSERT_TRUE(definitions) << read_text(log());
            ASSERT_EQ(definitions->size(), contains("track") ? 2u : 1u);
            EXPECT_EQ(std::get<cam::cam_view_definition_record_t>((*definitions)[0]).name, "My view");
            if (contains("track")) {
                EXPECT_EQ(std::get<cam::cam_track_definition_record_t>((*definitions)[1]).name, "Track one");
            }
            if (contains("job")) {
                // In these orders complete jobs are the only job events sent, so std::get can
                // expect that one alternative; another kind would throw.
                const auto events = cam_records(root, {6, 0, 1}, 1);
                ASSERT_TRUE(events);
                std::vector<std::string> jobs;
                for (const auto& event : *events) {
                    jobs.emplace_back(std::get<cam::cam_complete_job_record_t>(event).name);
                }
                // Sorted because this test asks only that no job is lost, not in which order they
                // are stored.
                std::sort(jobs.begin(), jobs.end());
                EXPECT_EQ(jobs, (std::vector<std::string>{"job", "old job"}));
            }
            if (contains("counter")) {
                EXPECT_NE(read_text(db() / "counters.xml").find("name=\"my_counter\""), std::string::npos);
                EXPECT_GT(record_count(root, {7, 0x10003}, 0), 0u) << "the counter's value was written";
            }
            EXPECT_NE(read_text(db() / "applications.xml").find("tid=\"11\""), std::string::npos);
        }
    }
}

TEST_F(EstateAnnotateProgramTest, RecordsBeforeABadOneAreKept) {
    // The bad type byte ends the stream, but what came before it is read:
    // the view, the track and both jobs, one of them older than the mark.
    bytes_t stream = late_definitions({"mark", "view", "track", "job", "old job"});
    // Record types run from 1 to 16, so 17 is the first value above the range and moves the
    // framing to its failed state.
    stream.push_back(17);
    // Well formed on its own, but behind the bad byte it is ignored along with the rest of the
    // stream.
    put_record(stream, 1, text_payload(3000, 0, "never read"));
    // Bad client data is reported as a warning in the database; the program still has to exit with
    // 0.
    ASSERT_EQ(convert({{5, "ANNOTATE 5", stream, {5, 30, stream.size() - 3}}}), 0) << read_text(log());
    EXPECT_NE(read_text(db() / "warnings.xml").find("Invalid data in annotation stream"), std::string::npos);
    const read_root_t root = open_db();
    const auto definitions = cam_records(root, {6, 0, 1}, 0);
    ASSERT_TRUE(definitions) << read_text(log());
    EXPECT_EQ(definitions->size(), 2u);
    const auto events = cam_records(root, {6, 0, 1}, 1);
    ASSERT_TRUE(events);
    // Both jobs count, the one starting at 2100 included, although it was sent after the mark of
    // 2500 and shortly before the bad byte.
    EXPECT_EQ(events->size(), 2u);
}

TEST_F(EstateAnnotateProgramTest, ABadClientLosesOnlyItsOwnStream) {
    // Version 1 has no spare byte, so the first record starts at byte 8.
    bytes_t bad = header(1, 31, 32);
    put_record(bad, 1, text_payload(1000, 0, "fine"));
    bad.push_back(17);  // no such record type
    // A valid view record of another process: if it were read, it would add a definition beyond
    // the two that are expected at the end.
    bytes_t after;
    put_varint(after, 4);
    put_text(after, "never seen");
    put_record(bad, 13, after);
    bytes_t broken_key = header(2, 41, 42);
    // The type and length of this record are fine, but its counter key 0xFFFF0000, packed as
    // -65536, is refused by the decoder. This stream thus fails inside a record, where the first
    // one fails at a type byte.
    bytes_t value;
    for (const std::int64_t v : {1500, 0, static_cast<std::int32_t>(0xFFFF0000u), 1}) {
        put_varint(value, v);
    }
    put_record(broken_key, 9, value);
    // Two failing streams come before the good one, each with its own descriptor, so an error that
    // spread beyond its stream would show in the good client's data.
    ASSERT_EQ(convert({{5, "ANNOTATE 1", bad, {}},
                       {6, "ANNOTATE 2", broken_key, {}},
                       {7, "ANNOTATE 5", client_session(11, 22), {}}}),
              0)
        << read_text(log());
    const std::string warnings = read_text(db() / "warnings.xml");
    const std::string expected = "Invalid data in annotation stream";
    const auto first = warnings.find(expected);
    ASSERT_NE(first, std::string::npos) << warnings;
    // Searching again from one character further finds a second entry if there is one; both
    // failures have to share a single warning.
    EXPECT_EQ(warnings.find(expected, first + 1), std::string::npos) << "one warning for both streams: " << warnings;
    EXPECT_NE(warnings.find("Annotation Error"), std::string::npos);

    const read_root_t root = open_db();
    const auto definitions = cam_records(root, {6, 0, 1}, 0);
    ASSERT_TRUE(definitions);
    EXPECT_EQ(definitions->size(), 2u) << "the good client's view and track only";
    // A second instance would mean that a view of one of the bad clients had been stored.
    EXPECT_FALSE(cam_records(root, {6, 0, 2}, 0));
}

}  // namespace
}  // namespace corlith::jubrelformat::external
