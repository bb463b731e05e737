// The fake daemon's counting mode: messages are counted while the raw bytes
// of a connection are either dropped once parsed or kept whole, and the
// received bytes are counted either way.
#include "layers/testsupport/fake_mostekd.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

namespace tarnix::testing {
namespace {

int connect_data_channel() {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const char name[] = "corlith-annotate";
    std::memcpy(address.sun_path + 1, name, sizeof name - 1);
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + sizeof name);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

/// A handshake and two framed messages (a counter sample and a text), the
/// second of which is left without its last byte when `cut` is set.
std::vector<std::uint8_t> connection_bytes() {
    std::vector<std::uint8_t> bytes = {'A', 'N', 'N', 'O', 'T', 'A', 'T', 'E', ' ', '5', '\n',
                                       7, 0, 0, 0, 9, 0, 0, 0, 0};
    const std::uint8_t sample[] = {9, 4, 0, 0, 0, 0x10, 0, 3, 42};
    const std::uint8_t text[] = {1, 5, 0, 0, 0, 0x11, 0, 'a', 'b', 'c'};
    bytes.insert(bytes.end(), std::begin(sample), std::end(sample));
    bytes.insert(bytes.end(), std::begin(text), std::end(text));
    return bytes;
}

std::string namespace_of(const std::string& pid) {
    char link[256] = {};
    const ssize_t length = ::readlink(("/proc/" + pid + "/ns/net").c_str(), link, sizeof link - 1);
    return length > 0 ? std::string(link, static_cast<std::size_t>(length)) : std::string();
}

// The daemon's names are fixed: a program that starts it has the names to
// itself, so neither a parallel test program nor another run of the suite
// on the machine can take them or receive its clients' messages.
TEST(FakeMostekd, TheProgramHasAbstractNamesOfItsOwn) {
    if (!abstract_names_isolation_failure().empty()) {
        GTEST_SKIP() << abstract_names_isolation_failure();
    }
    const std::string own = namespace_of("self");
    ASSERT_FALSE(own.empty());
    EXPECT_NE(own, namespace_of(std::to_string(::getppid())));
    fake_mostekd daemon;
    daemon.start();
    const int fd = connect_data_channel();
    EXPECT_GE(fd, 0);
    if (fd >= 0) {
        ::close(fd);
    }
}

struct counting_case {
    const char* name;
    bool keep_raw;
    std::size_t sent;           // bytes of connection_bytes() sent
    std::uint64_t messages;     // complete messages among them
    std::size_t raw_left;       // raw bytes the connection still holds
};

class FakeMostekdCounting : public ::testing::TestWithParam<counting_case> {};

TEST_P(FakeMostekdCounting, CountsMessagesAndBytes) {
    const counting_case& c = GetParam();
    const std::vector<std::uint8_t> all = connection_bytes();
    fake_mostekd daemon;
    daemon.set_recording(false);
    daemon.keep_raw_bytes(c.keep_raw);
    daemon.start();
    const int fd = connect_data_channel();
    ASSERT_GE(fd, 0);
    // In two writes, the second message's header split between them.
    ASSERT_EQ(::send(fd, all.data(), 31, MSG_NOSIGNAL), 31);
    ASSERT_EQ(::send(fd, all.data() + 31, c.sent - 31, MSG_NOSIGNAL), static_cast<ssize_t>(c.sent - 31));
    ASSERT_TRUE(daemon.wait_for_bytes(c.sent));
    EXPECT_EQ(daemon.byte_count(), c.sent);
    EXPECT_TRUE(daemon.wait_for_message_count(c.messages));
    EXPECT_EQ(daemon.message_count(), c.messages);
    const auto connections = daemon.connections();
    ASSERT_EQ(connections.size(), 1u);
    EXPECT_EQ(connections[0].tid, 7u);
    EXPECT_EQ(connections[0].pid, 9u);
    EXPECT_TRUE(connections[0].messages.empty()) << "nothing is decoded while recording is off";
    ASSERT_EQ(connections[0].raw.size(), c.raw_left);
    if (c.keep_raw) {
        EXPECT_TRUE(std::equal(connections[0].raw.begin(), connections[0].raw.end(), all.begin()));
    }
    ::close(fd);
}

INSTANTIATE_TEST_SUITE_P(
    Modes, FakeMostekdCounting,
    ::testing::Values(counting_case{"KeptWhole", true, 39, 2, 39},
                      counting_case{"KeptWithPartialTail", true, 38, 1, 38},
                      counting_case{"DroppedOnceParsed", false, 39, 2, 0},
                      counting_case{"DroppedBarTheTail", false, 38, 1, 9}),
    [](const ::testing::TestParamInfo<counting_case>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tarnix::testing
