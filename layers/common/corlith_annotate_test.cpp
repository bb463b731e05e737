#include "layers/common/corlith_annotate.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "layers/testsupport/fake_mostekd.h"

namespace tarnix {
namespace {

namespace events = corlith::jubrelformat::events;
using testing::data_connection;
using testing::fake_mostekd;
using testing::received_message;
using namespace std::chrono_literals;
using bytes = std::vector<std::uint8_t>;

constexpr std::uint32_t key_offset = corlith::annotation_counter_key_offset;

class Annotate : public ::testing::Test {
protected:
    void SetUp() override {
        if (!testing::first_test_in_process()) {
            GTEST_SKIP() << "the channel client is process-wide: run each case in its own process (ctest does)";
        }
    }
};

std::size_t total_messages(const std::vector<data_connection>& connections) {
    std::size_t total = 0;
    for (const auto& connection : connections) {
        total += connection.messages.size();
    }
    return total;
}

// Messages of type 6 (markers) whose text is `text`, over all connections.
std::size_t markers_named(const std::vector<data_connection>& connections, const std::string& text) {
    std::size_t count = 0;
    for (const auto& connection : connections) {
        for (const auto& message : connection.messages) {
            if (message.type == 6 && std::string(message.body.begin(), message.body.end()).ends_with(text)) {
                ++count;
            }
        }
    }
    return count;
}

// Writes the marker `text` every 50 ms until the daemon got it (or 15 s).
bool write_until_received(fake_mostekd& daemon, const std::string& text) {
    for (int attempt = 0; attempt < 300; ++attempt) {
        mostek_annotate_marker(text.c_str());
        if (daemon.wait_until([&](const auto& c) { return markers_named(c, text) > 0; }, 50ms)) {
            return true;
        }
    }
    return false;
}

bytes sleb(std::int64_t value) {
    std::uint8_t buffer[10];
    return bytes(buffer, buffer + encode_sleb(value, buffer));
}

TEST(AnnotateEncoding, SignedLeb128) {
    const std::pair<std::int64_t, bytes> cases[] = {
        {0, {0x00}},
        {-1, {0x7F}},
        {63, {0x3F}},
        {64, {0xC0, 0x00}},
        {-64, {0x40}},
        {-65, {0xBF, 0x7F}},
        {127, {0xFF, 0x00}},
        {32768, {0x80, 0x80, 0x02}},
        {INT32_MAX, {0xFF, 0xFF, 0xFF, 0xFF, 0x07}},
        {INT32_MIN, {0x80, 0x80, 0x80, 0x80, 0x78}},
        {INT64_MIN, {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x7F}},
    };
    for (const auto& [value, expected] : cases) {
        SCOPED_TRACE(value);
        EXPECT_EQ(sleb(value), expected);
        // The analyser's reader gives the value back.
        std::size_t position = 0;
        EXPECT_EQ(corlith::read_annotation_int64(expected, position), value);
        EXPECT_EQ(position, expected.size());
    }
}

TEST(AnnotateEncoding, ColourByteOrder) {
    const std::pair<std::uint32_t, bytes> cases[] = {
        {0xBBBBBB1Bu, {0xBB, 0xBB, 0xBB, 0x1B}},
        {0x11223344u, {0x33, 0x22, 0x11, 0x44}},
    };
    for (const auto& [colour, expected] : cases) {
        bytes out(4);
        encode_colour(colour, out.data());
        EXPECT_EQ(out, expected);
    }
}

TEST_F(Annotate, HandshakeAndCounterSampleBytes) {
    fake_mostekd daemon;
    daemon.start();
    mostek_annotate_setup();
    mostek_annotate_counter_sample_at(0, 5, 0, 1);
    ASSERT_TRUE(daemon.wait_for_messages(1));
    const auto connections = daemon.connections();
    ASSERT_EQ(connections.size(), 1u);
    const data_connection& connection = connections[0];
    const bytes expected_start = {'A', 'N', 'N', 'O', 'T', 'A', 'T', 'E', ' ', '5', '\n'};
    ASSERT_GE(connection.raw.size(), 29u);
    EXPECT_EQ(bytes(connection.raw.begin(), connection.raw.begin() + 11), expected_start);
    EXPECT_EQ(connection.tid, static_cast<std::uint32_t>(::syscall(SYS_gettid)));
    EXPECT_EQ(connection.pid, static_cast<std::uint32_t>(::getpid()));
    EXPECT_EQ(connection.trailing_byte, 0);
    EXPECT_EQ(bytes(connection.raw.begin() + 20, connection.raw.begin() + 29),
              (bytes{0x09, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00, 0x05, 0x01}));
    const auto& sample = std::get<events::counter_event_t>(connection.messages[0].event);
    EXPECT_EQ(sample.key, 5u + key_offset);
    EXPECT_EQ(sample.value, 1);
    EXPECT_EQ(sample.time.timestamp, 0u);
}

TEST_F(Annotate, EveryOperationDecodesInTheAnalyser) {
    fake_mostekd daemon;
    daemon.start();
    mostek_annotate_setup();
    const char* names[] = {"busy", "idle"};
    const std::uint32_t colours[] = {0x11223344u, 0x55667788u};
    const std::int32_t dependencies[] = {7, 300};
    const std::uint8_t image[] = {1, 2, 3, 0, 5};

    const std::int64_t before = annotate_now();
    mostek_annotate_str(3, "plain text");
    mostek_annotate_color(4, 0xFF00FF00u, "coloured");
    mostek_annotate_name_channel(5, 6, "channel five");
    mostek_annotate_name_group(6, "group six");
    mostek_annotate_visual(image, sizeof image, "picture");
    mostek_annotate_marker("mark");
    mostek_annotate_marker_color(0x11223344u, "coloured mark");
    mostek_annotate_counter(77, "Title", "Name", 0, 2, 4, "units", 100, 1, 1, 0, 0, 0, 2, names, colours, 0, 0,
                            "description");
    mostek_annotate_counter_sample(0, 77, -12345678901);
    mostek_annotate_four_values(0, 77, 3, 9);
    mostek_cam_track(32768, 40000, -1, "track");
    mostek_cam_job(32768, 12, "job", 40000, 1000, 500, 0xBBBBBB1Bu, 5, 2, dependencies);
    mostek_cam_name(32768, "view");
    mostek_cam_job_start(32768, 13, "started", 40000, 2000, 0xBBBBBB1Bu);
    mostek_cam_job_set_dependencies(32768, 13, 2500, 12, 2, dependencies);
    mostek_cam_job_end(32768, 13, 3000);
    const std::int64_t after = annotate_now();

    ASSERT_TRUE(daemon.wait_for_messages(16));
    const auto messages = daemon.messages();
    ASSERT_EQ(messages.size(), 16u);
    for (std::size_t i = 0; i < messages.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(messages[i].type, i + 1);
        EXPECT_EQ(messages[i].decode_error, "");
    }
    auto timed_now = [&](std::uint64_t t) {
        EXPECT_GE(t, static_cast<std::uint64_t>(before));
        EXPECT_LE(t, static_cast<std::uint64_t>(after));
    };
    const auto& str = std::get<events::annotation_text_event_t>(messages[0].event);
    EXPECT_EQ(str.channel, 3);
    EXPECT_EQ(str.text, "plain text");
    timed_now(str.time.timestamp);
    const auto& colour = std::get<events::annotation_text_event_t>(messages[1].event);
    EXPECT_EQ(colour.channel, 4);
    EXPECT_EQ(colour.text, "coloured");
    const auto& channel = std::get<events::annotation_text_name_channel_event_t>(messages[2].event);
    EXPECT_EQ(channel.channel, 5);
    EXPECT_EQ(channel.group, 6);
    EXPECT_EQ(channel.name, "channel five");
    const auto& group = std::get<events::annotation_text_name_group_event_t>(messages[3].event);
    EXPECT_EQ(group.group, 6);
    EXPECT_EQ(group.name, "group six");
    const auto& visual = std::get<events::annotation_visual_event_t>(messages[4].event);
    EXPECT_EQ(visual.text, "picture");
    EXPECT_EQ(visual.data, bytes(image, image + sizeof image));
    // The image follows the text's NUL.
    const bytes& body = messages[4].body;
    ASSERT_GE(body.size(), 13u);
    EXPECT_EQ(bytes(body.end() - 13, body.end()), (bytes{'p', 'i', 'c', 't', 'u', 'r', 'e', 0, 1, 2, 3, 0, 5}));
    EXPECT_EQ(std::get<events::annotation_bookmark_event_t>(messages[5].event).text, "mark");
    EXPECT_EQ(std::get<events::annotation_bookmark_event_t>(messages[6].event).text, "coloured mark");
    EXPECT_EQ(bytes(messages[6].body.end() - 17, messages[6].body.end() - 13), (bytes{0x33, 0x22, 0x11, 0x44}));
    const auto& counter = std::get<events::annotation_counter_definition_t>(messages[7].event);
    EXPECT_EQ(counter.key, 77u + key_offset);
    EXPECT_EQ(counter.properties.title, "Title");
    EXPECT_EQ(counter.properties.name, "Name");
    EXPECT_EQ(counter.properties.units, "units");
    EXPECT_EQ(counter.properties.description, "description");
    ASSERT_EQ(counter.properties.activities.size(), 2u);
    EXPECT_EQ(counter.properties.activities[1].name, "idle");
    EXPECT_DOUBLE_EQ(counter.properties.multiplier, 0.01);
    const auto& sample = std::get<events::counter_event_t>(messages[8].event);
    EXPECT_EQ(sample.key, 77u + key_offset);
    EXPECT_EQ(sample.value, -12345678901);
    timed_now(sample.time.timestamp);
    EXPECT_TRUE(std::holds_alternative<events::activity_switch_event_t>(messages[9].event));
    const auto& track = std::get<events::cam_track_definition_event_t>(messages[10].event);
    EXPECT_EQ(track.view_uid, 32768u);
    EXPECT_EQ(track.track_uid, 40000u);
    EXPECT_EQ(track.parent_track, -1);
    EXPECT_EQ(track.name, "track");
    const auto& job = std::get<events::cam_job_event_t>(messages[11].event);
    EXPECT_EQ(job.job_uid, 12u);
    EXPECT_EQ(job.track_uid, 40000u);
    EXPECT_EQ(job.time.timestamp, 1000u);
    EXPECT_EQ(job.duration, 500u);
    EXPECT_EQ(job.primary_dependency, 5u);
    EXPECT_EQ(job.dependencies, (std::vector<std::uint32_t>{7, 300}));
    EXPECT_EQ(job.name, "job");
    const auto& view = std::get<events::cam_view_definition_event_t>(messages[12].event);
    EXPECT_EQ(view.view_uid, 32768u);
    EXPECT_EQ(view.name, "view");
    const auto& start = std::get<events::cam_job_start_event_t>(messages[13].event);
    EXPECT_EQ(start.job_uid, 13u);
    EXPECT_EQ(start.time.timestamp, 2000u);
    EXPECT_EQ(start.name, "started");
    EXPECT_EQ(bytes(messages[13].body.end() - 11, messages[13].body.end() - 7), (bytes{0xBB, 0xBB, 0xBB, 0x1B}));
    const auto& deps = std::get<events::cam_job_dependencies_event_t>(messages[14].event);
    EXPECT_EQ(deps.time.timestamp, 2500u);
    EXPECT_EQ(deps.primary_dependency, 12u);
    EXPECT_EQ(deps.dependencies, (std::vector<std::uint32_t>{7, 300}));
    const auto& end = std::get<events::cam_job_stop_event_t>(messages[15].event);
    EXPECT_EQ(end.job_uid, 13u);
    EXPECT_EQ(end.time.timestamp, 3000u);
}

TEST_F(Annotate, TextWrappingAroundTheRingArrivesWhole) {
    fake_mostekd daemon;
    daemon.start();
    mostek_annotate_setup();
    mostek_thread* thread = mostek_get_thread();
    ASSERT_NE(thread, nullptr);
    // Small markers until the next message starts just before the ring's end.
    std::size_t written = 0;
    while (thread->write_pos.load() < annotate_ring_size - 150 || thread->write_pos.load() > annotate_ring_size - 60) {
        mostek_annotate_marker("filler");
        ++written;
    }
    const std::uint32_t start = thread->write_pos.load();
    std::string text(300, 'x');
    for (std::size_t i = 0; i < text.size(); ++i) {
        text[i] = static_cast<char>('a' + i % 26);
    }
    mostek_annotate_str(1, text.c_str());
    EXPECT_LT(thread->write_pos.load(), start);  // it wrapped
    ASSERT_TRUE(daemon.wait_for_messages(written + 1, 20s));
    const auto messages = daemon.messages();
    const auto& last = std::get<events::annotation_text_event_t>(messages.back().event);
    EXPECT_EQ(last.text, text);
}

TEST_F(Annotate, OversizedTextIsRefused) {
    fake_mostekd daemon;
    daemon.start();
    mostek_annotate_setup();
    testing::stderr_capture capture;
    const std::string too_long(32749, 'a');
    const std::string longest(32748, 'b');
    mostek_annotate_str(1, too_long.c_str());
    mostek_annotate_str(1, longest.c_str());
    ASSERT_TRUE(daemon.wait_for_messages(1));
    const auto messages = daemon.messages();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(std::get<events::annotation_text_event_t>(messages[0].event).text, longest);
    const std::string log = capture.text();
    EXPECT_EQ(testing::count_lines_with(log, "message is too large"), 1u);
    EXPECT_NE(log.find("6 Vesprin Vulkan TARNIX: common/corlith_annotate/"), std::string::npos);
    EXPECT_NE(log.find(" message is too large\n"), std::string::npos);
}

TEST_F(Annotate, VisualReturnsOnlyWhenTheSocketTookTheImage) {
    fake_mostekd daemon;
    daemon.start();
    mostek_annotate_setup();
    bytes image(3 * 1024 * 1024);
    for (std::size_t i = 0; i < image.size(); ++i) {
        image[i] = static_cast<std::uint8_t>(i * 31 + i / 7);
    }
    mostek_annotate_visual(image.data(), image.size(), "big");
    mostek_thread* thread = mostek_get_thread();
    ASSERT_NE(thread, nullptr);
    EXPECT_EQ(thread->oob_length.load(), 0u);
    // Everything handed over: it arrives even though the buffer changes now.
    bytes expected = image;
    std::fill(image.begin(), image.end(), 0);
    ASSERT_TRUE(daemon.wait_for_messages(1, 30s));
    const auto messages = daemon.messages();
    EXPECT_EQ(std::get<events::annotation_visual_event_t>(messages[0].event).data, expected);
}

// A visual written while the sender is still sending the thread's earlier
// records arrives after its own record, never before it: the sender takes
// the image only with the record that announces it.
TEST_F(Annotate, AVisualWrittenWhileEarlierRecordsAreSentFollowsItsRecord) {
    fake_mostekd daemon;
    daemon.start();
    mostek_annotate_setup();
    constexpr int rounds = 200;
    constexpr int markers = 13;  // 13 of 4000 bytes pass the pending size that wakes the sender
    const std::string text(4000, 'm');
    std::vector<bytes> images;
    for (int i = 0; i < rounds; ++i) {
        bytes image(512 + static_cast<std::size_t>(i) * 7);
        for (std::size_t j = 0; j < image.size(); ++j) {
            image[j] = static_cast<std::uint8_t>(j * 13 + static_cast<std::size_t>(i));
        }
        // The last marker wakes the sender; the visual follows at once,
        // while the sender is still sending the markers.
        for (int m = 0; m < markers; ++m) {
            mostek_annotate_marker(text.c_str());
        }
        mostek_annotate_visual(image.data(), image.size(), ("v" + std::to_string(i)).c_str());
        images.push_back(std::move(image));
    }
    constexpr std::size_t per_round = markers + 1;
    const bool all = daemon.wait_for_messages(per_round * rounds, 30s);
    const auto messages = daemon.messages();
    // An image sent ahead of its record is read as a record of its own,
    // whose length swallows what follows: the stream stops short.
    ASSERT_TRUE(all) << messages.size() << " of " << per_round * rounds << " messages arrived";
    ASSERT_EQ(messages.size(), per_round * rounds);
    for (int i = 0; i < rounds; ++i) {
        SCOPED_TRACE(i);
        for (std::size_t m = 0; m < markers; ++m) {
            EXPECT_EQ(messages[per_round * i + m].type, 6u);
        }
        const auto& last = messages[per_round * i + markers];
        ASSERT_TRUE(std::holds_alternative<events::annotation_visual_event_t>(last.event)) << last.decode_error;
        const auto& visual = std::get<events::annotation_visual_event_t>(last.event);
        EXPECT_EQ(visual.text, "v" + std::to_string(i));
        EXPECT_EQ(visual.data, images[i]);
    }
}

TEST_F(Annotate, NoDaemonLogsOnceAndNeverBlocksTheWriter) {
    testing::stderr_capture capture;
    mostek_annotate_setup();
    const std::string text(90, 'n');
    // More than the ring holds, and nothing drains it without a daemon: a
    // writer that waited for room would never return.
    for (int i = 0; i < 700; ++i) {  // 70,000 bytes and more
        mostek_annotate_str(1, text.c_str());
    }
    std::this_thread::sleep_for(2500ms);  // two more attempts, which stay silent
    EXPECT_EQ(testing::count_lines_with(capture.text(),
                                        "6 Vesprin Vulkan TARNIX: ERROR: Layer could not connect to mostekd "
                                        "annotation socket"),
              1u);
}

TEST_F(Annotate, DefinitionsAreSentAgainNewestFirstWhenTheDaemonAppears) {
    {
        // Wait for the first connection attempt to fail.
        testing::stderr_capture capture;
        mostek_annotate_setup();
        for (int i = 0; i < 500 && capture.text().find("could not connect") == std::string::npos; ++i) {
            std::this_thread::sleep_for(10ms);
        }
    }
    mostek_annotate_counter(1, "first counter", "n", 0, 2, 4, "u", 1, 1, 1, 0, 0, 0, 0, nullptr, nullptr, 0, 0, "d");
    mostek_annotate_counter(2, "second counter", "n", 0, 2, 4, "u", 1, 1, 1, 0, 0, 0, 0, nullptr, nullptr, 0, 0, "d");
    mostek_cam_track(32768, 100, -1, "first track");
    mostek_cam_track(32768, 101, 100, "second track");
    mostek_cam_name(32768, "first view");
    mostek_cam_name(32769, "second view");
    fake_mostekd daemon;
    daemon.start();
    ASSERT_TRUE(write_until_received(daemon, "after"));
    const auto connections = daemon.connections();
    ASSERT_FALSE(connections.empty());
    const auto& messages = connections.back().messages;
    ASSERT_GE(messages.size(), 7u);
    std::vector<std::string> order;
    for (std::size_t i = 0; i < 6; ++i) {
        const auto& event = messages[i].event;
        if (const auto* c = std::get_if<events::annotation_counter_definition_t>(&event)) {
            order.push_back(c->properties.title);
        } else if (const auto* t = std::get_if<events::cam_track_definition_event_t>(&event)) {
            order.push_back(t->name);
        } else if (const auto* v = std::get_if<events::cam_view_definition_event_t>(&event)) {
            order.push_back(v->name);
        }
    }
    EXPECT_EQ(order, (std::vector<std::string>{"second counter", "first counter", "second track", "first track",
                                               "second view", "first view"}));
    EXPECT_EQ(messages[6].type, 6);
}

TEST_F(Annotate, DroppedDataConnectionsComeBackAfterAParentByte) {
    fake_mostekd daemon;
    daemon.start();
    testing::stderr_capture capture;
    mostek_annotate_setup();
    mostek_cam_name(32768, "kept view");
    ASSERT_TRUE(write_until_received(daemon, "first"));
    daemon.drop_data_connections();
    // The next send fails; the client logs it and goes quiet.
    for (int i = 0; i < 300 && capture.text().find("Failed to send bytes") == std::string::npos; ++i) {
        mostek_annotate_marker("lost");
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(testing::count_lines_with(capture.text(), "Failed to send bytes, mostek_thread = (exited:false, fd:"),
              1u);
    EXPECT_EQ(daemon.connections().size(), 1u);
    daemon.send_parent_byte();
    ASSERT_TRUE(write_until_received(daemon, "again"));
    const auto connections = daemon.connections();
    ASSERT_EQ(connections.size(), 2u);
    EXPECT_EQ(connections[1].magic, "ANNOTATE 5\n");
    EXPECT_EQ(connections[1].pid, static_cast<std::uint32_t>(::getpid()));
    const auto& view = std::get<events::cam_view_definition_event_t>(connections[1].messages.at(0).event);
    EXPECT_EQ(view.name, "kept view");
}

TEST_F(Annotate, RestartedDaemonIsReachedAgain) {
    fake_mostekd daemon;
    daemon.start();
    mostek_annotate_setup();
    mostek_cam_track(32768, 5, -1, "kept track");
    ASSERT_TRUE(write_until_received(daemon, "before"));
    EXPECT_EQ(daemon.parent_connections(), 1u);
    daemon.stop();
    for (int i = 0; i < 10; ++i) {
        mostek_annotate_marker("lost");
        std::this_thread::sleep_for(50ms);
    }
    daemon.start();
    ASSERT_TRUE(write_until_received(daemon, "after restart"));
    EXPECT_EQ(daemon.parent_connections(), 2u);
    const auto connections = daemon.connections();
    const auto& track = std::get<events::cam_track_definition_event_t>(connections.back().messages.at(0).event);
    EXPECT_EQ(track.name, "kept track");
}

TEST_F(Annotate, EndedThreadIsSentAndItsSocketClosed) {
    fake_mostekd daemon;
    daemon.start();
    mostek_annotate_setup();
    std::uint32_t tid = 0;
    std::thread writer([&] {
        tid = static_cast<std::uint32_t>(::syscall(SYS_gettid));
        mostek_annotate_marker("last words");
    });
    writer.join();
    ASSERT_TRUE(daemon.wait_until([](const auto& c) { return c.size() == 1 && c[0].closed; }));
    const auto connections = daemon.connections();
    EXPECT_EQ(connections[0].tid, tid);
    EXPECT_EQ(markers_named(connections, "last words"), 1u);
}

TEST_F(Annotate, ForkedChildConnectsWithItsOwnPid) {
    fake_mostekd daemon;
    daemon.start();
    mostek_annotate_setup();
    ASSERT_TRUE(write_until_received(daemon, "parent"));
    mostek_thread* thread = mostek_get_thread();
    ASSERT_NE(thread, nullptr);
    // Leave bytes pending in the parent's ring at fork time: the daemon stops
    // reading, the socket fills, and the sender blocks in send. Then every
    // thread of this process is idle, so the fork can't inherit a held lock.
    daemon.pause_reading(true);
    auto pending = [&] { return (thread->write_pos.load() - thread->read_pos.load()) & (annotate_ring_size - 1); };
    auto space = [&] { return annotate_ring_size - 1 - pending(); };
    std::size_t pending_markers = 0;
    for (int i = 0; i < 200000 && pending() < 8192; ++i) {
        if (space() > 1024) {
            mostek_annotate_marker("parent pending");
            ++pending_markers;
        } else {
            std::this_thread::sleep_for(1ms);
        }
    }
    ASSERT_GE(pending(), 8192u);
    std::uint32_t read = thread->read_pos.load();
    for (int settled = 0; settled < 3;) {  // the sender stopped moving
        std::this_thread::sleep_for(150ms);
        settled = thread->read_pos.load() == read ? settled + 1 : 0;
        read = thread->read_pos.load();
    }
    const auto child = testing::run_in_child([] {
        mostek_annotate_marker("child");
        return 0;
    });
    EXPECT_EQ(child.status, 0) << child.standard_error;
    daemon.pause_reading(false);
    const auto own_pid = static_cast<std::uint32_t>(::getpid());
    std::vector<data_connection> from_child;
    ASSERT_TRUE(daemon.wait_until([&](const auto& connections) {
        from_child.clear();
        for (const auto& c : connections) {
            if (c.handshake_complete && c.pid != own_pid) from_child.push_back(c);
        }
        return markers_named(from_child, "child") == 1;
    }));
    // The child sent its own marker only, never the parent's pending bytes.
    EXPECT_EQ(total_messages(from_child), 1u);
    // The parent's pending bytes still arrive on the parent's connection.
    EXPECT_TRUE(daemon.wait_until([&](const auto& connections) {
        return connections[0].pid == own_pid && markers_named({connections[0]}, "parent pending") == pending_markers;
    }));
}

TEST_F(Annotate, QuietTailIsSentOnTheNextTickAfterABusySpell) {
    // A busy writer wakes the sender far more often than its 100 ms tick;
    // afterwards a few bytes, too few to wake it, must still go out on the
    // next tick and not wait for a deadline pushed ahead by those wake-ups.
    fake_mostekd daemon;
    daemon.set_recording(false);
    daemon.start();
    mostek_annotate_setup();
    for (int attempt = 0; attempt < 300 && daemon.message_count() == 0; ++attempt) {
        mostek_annotate_marker("ready");
        (void)daemon.wait_for_message_count(1, 50ms);
    }
    ASSERT_GT(daemon.message_count(), 0u) << "the client never connected";
    // The markers written before the connection are sent or dropped by now.
    std::this_thread::sleep_for(500ms);
    const std::uint64_t before = daemon.message_count();

    const std::string filler(1000, 'f');
    constexpr std::uint64_t busy = 40000;
    for (std::uint64_t i = 0; i < busy; ++i) {
        mostek_annotate_marker(filler.c_str());
    }
    mostek_annotate_marker("tail");
    // The writer stays alive and quiet: only the tick sends what is left.
    EXPECT_TRUE(daemon.wait_for_message_count(before + busy + 1, 3s))
        << daemon.message_count() - before << " of " << busy + 1 << " messages arrived";
}

TEST_F(Annotate, ProcessWithASilentDaemonExitsPromptly) {
    // The daemon runs inside the child: the test process forks while it has
    // no other thread.
    const auto child = testing::run_in_child([] {
        // Still listening while the child exits; reachable from here to the end.
        static fake_mostekd* daemon = nullptr;
        daemon = new fake_mostekd;
        daemon->start(/*silent=*/true);
        mostek_annotate_setup();
        // The data channel is refused: the client goes quiet and its sender
        // waits on the parent channel, which never speaks.
        for (int i = 0; i < 10; ++i) {
            mostek_annotate_marker("unheard");
            std::this_thread::sleep_for(50ms);
        }
        std::fprintf(stderr, "parent connections %zu\n", daemon->parent_connections());
        timespec now{};
        ::clock_gettime(CLOCK_MONOTONIC, &now);
        std::fprintf(stderr, "exit at %lld\n", static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000);
        return 0;
    });
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    const long long ended = static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
    EXPECT_EQ(child.status, 0);
    EXPECT_NE(child.standard_error.find("parent connections 1\n"), std::string::npos) << child.standard_error;
    const std::size_t at = child.standard_error.find("exit at ");
    ASSERT_NE(at, std::string::npos) << child.standard_error;
    const long long exit_started = std::stoll(child.standard_error.substr(at + 8));
    // The exit handler waits about a second at most; the margin covers a
    // loaded machine, not a sender that waits for the daemon forever.
    EXPECT_LT(ended - exit_started, 5000);
}

// Binds the abstract `name` and listens, retrying while a process that just
// ended still holds it; -1 when it stays taken. System calls only: it also
// runs in a child forked from the threaded test.
int squat(const char* name) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::size_t length = std::strlen(name);
    std::memcpy(address.sun_path + 1, name, length);
    const auto address_length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + length);
    for (int attempt = 0; attempt < 200; ++attempt) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd >= 0 && ::bind(fd, reinterpret_cast<const sockaddr*>(&address), address_length) == 0 &&
            ::listen(fd, 64) == 0) {
            return fd;
        }
        if (fd >= 0) {
            ::close(fd);
        }
        ::usleep(50000);
    }
    return -1;
}

// Takes every connection on both listeners and never reads a byte nor
// closes one, until `stop` is set.
void squat_loop(int parent, int data, const std::atomic<bool>& stop) {
    while (!stop.load()) {
        pollfd listeners[2] = {{parent, POLLIN, 0}, {data, POLLIN, 0}};
        if (::poll(listeners, 2, 50) <= 0) {
            continue;
        }
        for (const pollfd& listener : listeners) {
            if ((listener.revents & POLLIN) != 0) {
                (void)::accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC);  // held open for good
            }
        }
    }
}

// More than the ring and the socket's buffers hold together.
void annotate_twenty_megabytes() {
    const std::string text(100, 's');
    for (int i = 0; i < 200000; ++i) {
        mostek_annotate_str(1, text.c_str());
    }
}

// A process of this process's own user took the daemon's names first: it
// accepts and never reads. The application's writes all return, the first
// send that the peer leaves waiting turns annotation off, and that is said
// once.
TEST_F(Annotate, ASquatterThatNeverReadsTurnsAnnotationOffWithoutStoppingTheApplication) {
    const int parent = squat("corlith-annotate-parent");
    const int data = squat("corlith-annotate");
    ASSERT_GE(parent, 0);
    ASSERT_GE(data, 0);
    std::atomic<bool> stop{false};
    std::thread squatter([&] { squat_loop(parent, data, stop); });
    testing::stderr_capture capture;
    mostek_annotate_setup();
    annotate_twenty_megabytes();
    EXPECT_EQ(mostek_get_thread(), nullptr);  // off
    std::this_thread::sleep_for(2500ms);      // the sender's later passes add nothing
    EXPECT_EQ(testing::count_lines_with(capture.text(), "Failed to send bytes"), 1u) << capture.text();
    annotate_twenty_megabytes();
    EXPECT_EQ(mostek_get_thread(), nullptr);
    stop = true;
    squatter.join();
}

// A process of another user took the names: the kernel names it as the
// listener, so not a byte goes to it, annotation stays off, and the refusal
// is said once however often the sender tries again.
TEST_F(Annotate, ASquatterOfAnotherUserIsRefusedBeforeTheFirstByte) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to run the squatter as another user";
    }
    int ready[2];
    ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) {
            ::_exit(3);
        }
        const int parent = squat("corlith-annotate-parent");
        const int data = squat("corlith-annotate");
        if (parent < 0 || data < 0) {
            ::_exit(4);
        }
        (void)!::write(ready[1], "r", 1);
        const std::atomic<bool> never{false};
        squat_loop(parent, data, never);
        ::_exit(0);
    }
    ::close(ready[1]);
    char c = 0;
    const bool squatting = ::read(ready[0], &c, 1) == 1;
    ::close(ready[0]);
    if (!squatting) {
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
        FAIL() << "the squatter could not take the names";
    }
    testing::stderr_capture capture;
    mostek_annotate_setup();
    annotate_twenty_megabytes();
    std::this_thread::sleep_for(2500ms);  // two more attempts, which stay silent
    annotate_twenty_megabytes();
    EXPECT_EQ(mostek_get_thread(), nullptr);
    const std::string log = capture.text();
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    EXPECT_EQ(testing::count_lines_with(log, "ERROR: Layer refused the mostekd annotation socket "
                                             "corlith-annotate-parent: it belongs to another user"),
              1u)
        << log;
    EXPECT_EQ(testing::count_lines_with(log, "Failed to send bytes"), 0u) << log;
}

}  // namespace
}  // namespace tarnix
