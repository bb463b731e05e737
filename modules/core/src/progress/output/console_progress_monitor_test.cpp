#include "core/progress/console_progress_monitor.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>

#include "core/logging/console_log.h"
#include "core/logging/recording_log_sink.h"

namespace corlith {
namespace {

using logging::log_level_t;

/// A clock the test moves by hand.
struct manual_clock_t {
    std::shared_ptr<std::int64_t> now = std::make_shared<std::int64_t>(1000000000000);
    console_progress_monitor_factory_t::clock_t function() const {
        return [now = now] { return *now; };
    }
    void advance(std::int64_t ns) const { *now += ns; }
};

const std::string erase = "\033[K";

class TerminalProgress : public ::testing::Test {
protected:
    std::ostringstream out;
    manual_clock_t clock;
    console_progress_monitor_factory_t factory{out, true, clock.function()};
};

TEST_F(TerminalProgress, MonitorCompletedUntouchedDrawsOneFinalLine) {
    auto monitor = factory.create_monitor("Loading samples");
    EXPECT_EQ(out.str(), "");
    clock.advance(2345000000);
    monitor.complete();
    EXPECT_EQ(out.str(), "\r[====================] 100% (2.3s) - Loading samples" + erase + "\n");
}

TEST_F(TerminalProgress, DrawingsRewriteOneLine) {
    auto monitor = factory.create_monitor("job");
    monitor.set_percent(42);
    clock.advance(1549999999);
    monitor.set_label("\t  Generating database \r\n");
    monitor.set_percent(250);
    monitor.complete();
    monitor.set_percent(10);  // ignored after completion
    EXPECT_EQ(out.str(),
              "\r[========            ] 42% (0.0s) - job" + erase +
                  "\r[========            ] 42% (1.5s) - Generating database" + erase +
                  "\r[====================] 100% (1.5s) - Generating database" + erase +
                  "\r[====================] 100% (1.5s) - Generating database" + erase + "\n");
}

TEST_F(TerminalProgress, LongLabelIsCutTo35Characters) {
    auto monitor = factory.create_monitor("");
    const std::string label = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMN";  // 50 characters
    monitor.set_label(label);
    EXPECT_EQ(out.str(), "\r[                    ] 0% (0.0s) - " + label.substr(0, 35) + erase);
}

TEST_F(TerminalProgress, EmptyLabelAtZeroDrawsNothing) {
    auto monitor = factory.create_monitor("");
    monitor.set_percent(0);
    monitor.set_label("   ");
    EXPECT_EQ(out.str(), "");
    monitor.set_percent(5);
    EXPECT_EQ(out.str(), "\r[=                   ] 5% (0.0s)" + erase);
}

TEST_F(TerminalProgress, TwoMonitorsShareTheLineAndMessagesEndIt) {
    logging::recording_log_sink_t sink;
    logging::scoped_log_sink_t installed(&sink);
    auto a = factory.create_monitor("a");
    auto b = factory.create_monitor("b");
    a.set_percent(10);
    b.set_percent(20);
    b.write_message("odd frame");
    a.set_percent(30);
    a.complete();  // a final drawing ends its line even while b is live
    b.complete();
    EXPECT_EQ(out.str(), "\r[==                  ] 10% (0.0s) - a" + erase +  //
                             "\r[====                ] 20% (0.0s) - b" + erase + "\n" +
                             "\r[======              ] 30% (0.0s) - a" + erase +
                             "\r[====================] 100% (0.0s) - a" + erase + "\n" +
                             "\r[====================] 100% (0.0s) - b" + erase + "\n");
    EXPECT_EQ(sink.texts(log_level_t::warn), std::vector<std::string>{"odd frame"});
}

TEST_F(TerminalProgress, DestroyingAnUncompletedWrapperCompletesIt) {
    {
        auto monitor = factory.create_monitor("abandoned");
        monitor.set_percent(70);
    }
    EXPECT_EQ(out.str(), "\r[==============      ] 70% (0.0s) - abandoned" + erase +
                             "\r[====================] 100% (0.0s) - abandoned" + erase + "\n");
}

class PipedProgress : public ::testing::Test {
protected:
    std::ostringstream out;
    std::ostringstream sink_out;
    std::ostringstream sink_err;
    logging::console_log_sink_t sink{false, sink_out, sink_err};
    logging::scoped_log_sink_t installed{&sink};
    manual_clock_t clock;
    console_progress_monitor_factory_t factory{out, false, clock.function()};
};

TEST_F(PipedProgress, DefaultLevelPrintsNothing) {
    logging::scoped_minimum_level_t level(log_level_t::warn);
    auto monitor = factory.create_monitor("job");
    monitor.set_percent(40);
    monitor.complete();
    EXPECT_EQ(out.str(), "");
    EXPECT_EQ(sink_out.str(), "");
    EXPECT_EQ(sink_err.str(), "");
}

TEST_F(PipedProgress, VerboseGivesOneProgressLinePerDrawing) {
    logging::scoped_minimum_level_t level(log_level_t::debug);
    auto monitor = factory.create_monitor("Reading images");
    const std::string long_label(50, 'L');
    monitor.set_percent(40);
    clock.advance(61250000000);
    monitor.set_label(long_label);
    monitor.set_percent(255);
    monitor.complete();
    auto unnamed = factory.create_monitor("");
    unnamed.set_percent(7);
    unnamed.write_message("disk is slow");
    EXPECT_EQ(out.str(), "");  // no carriage returns or erase sequences anywhere
    EXPECT_EQ(sink_out.str(), "Progress: Reading images: 40% (0.0s)\n"
                              "Progress: " + long_label + ": 40% (61.2s)\n"
                              "Progress: " + long_label + ": 100% (61.2s)\n"
                              "Progress: " + long_label + ": 100% (61.2s)\n"
                              "Progress: 7% (0.0s)\n");
    EXPECT_EQ(sink_err.str(), "disk is slow\n");
}

/// Runs `body` in a child process whose standard output is `fd`, and returns
/// everything the child wrote to `read_fd`.
std::string run_in_child_with_stdout(int fd, int read_fd, void (*body)()) {
    std::cout.flush();
    const pid_t child = ::fork();
    if (child == 0) {
        ::dup2(fd, STDOUT_FILENO);
        body();
        std::cout.flush();
        ::_exit(0);
    }
    ::close(fd);
    std::string text;
    char buffer[4096];
    for (;;) {
        pollfd p{read_fd, POLLIN, 0};
        if (::poll(&p, 1, 10000) <= 0) {
            break;
        }
        const ssize_t n = ::read(read_fd, buffer, sizeof buffer);
        if (n <= 0) {
            break;  // EOF on a pipe, EIO on a pty whose slave side closed
        }
        text.append(buffer, static_cast<std::size_t>(n));
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    return text;
}

void draw_with_default_factory() {
    const bool terminal = standard_output_is_terminal();
    {
        console_progress_monitor_factory_t factory;
        auto monitor = factory.create_monitor("pty job");
        monitor.set_percent(50);
        monitor.complete();
    }
    std::cout << (terminal ? "terminal" : "not a terminal") << std::flush;
}

TEST(RealTerminal, PseudoTerminalGetsTheInteractiveLine) {
    int master = -1;
    int slave = -1;
    termios raw{};
    ::cfmakeraw(&raw);  // no "\n" to "\r\n" translation
    ASSERT_EQ(::openpty(&master, &slave, nullptr, &raw, nullptr), 0);
    const std::string text = run_in_child_with_stdout(slave, master, &draw_with_default_factory);
    ::close(master);
    const std::regex expected(
        "\r\\[==========          \\] 50% \\([0-9]+\\.[0-9]s\\) - pty job\x1b\\[K"
        "\r\\[====================\\] 100% \\([0-9]+\\.[0-9]s\\) - pty job\x1b\\[K\n"
        "terminal");
    EXPECT_TRUE(std::regex_match(text, expected)) << text;
}

TEST(RealTerminal, PipeIsNotATerminal) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const std::string text = run_in_child_with_stdout(fds[1], fds[0], &draw_with_default_factory);
    ::close(fds[0]);
    // No sink is installed in the child, so nothing but the marker appears.
    EXPECT_EQ(text, "not a terminal");
}

}  // namespace
}  // namespace corlith
