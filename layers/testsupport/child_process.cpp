#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "layers/testsupport/fake_mostekd.h"
#include "quarv-engine/util/fd/fd.h"

namespace tarnix::testing {

child_result run_in_child(const std::function<int()>& body) {
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe2 failed");
    }
    std::fflush(nullptr);
    const auto started = std::chrono::steady_clock::now();
    const pid_t pid = ::fork();
    if (pid < 0) {
        throw std::runtime_error("fork failed");
    }
    if (pid == 0) {
        ::dup2(pipe_fds[1], STDERR_FILENO);
        ::close(pipe_fds[0]);
        ::close(pipe_fds[1]);
        // exit(), not _exit(): the child's exit handlers are part of what the
        // tests look at.
        std::exit(body());
    }
    ::close(pipe_fds[1]);
    child_result result;
    char buffer[4096];
    for (;;) {
        const ssize_t got = lumetra::util::RetryOnEINTR([&] { return ::read(pipe_fds[0], buffer, sizeof buffer); });
        if (got <= 0) {
            break;
        }
        result.standard_error.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(pipe_fds[0]);
    lumetra::util::RetryOnEINTR([&] { return ::waitpid(pid, &result.status, 0); });
    result.exit_time =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    return result;
}

stderr_capture::stderr_capture() {
    char path[] = "/tmp/layers-stderr-XXXXXX";
    const int fd = ::mkstemp(path);
    if (fd < 0) {
        throw std::runtime_error("mkstemp failed");
    }
    path_ = path;
    std::fflush(stderr);
    saved_ = ::dup(STDERR_FILENO);
    ::dup2(fd, STDERR_FILENO);
    ::close(fd);
}

stderr_capture::~stderr_capture() {
    std::fflush(stderr);
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    ::unlink(path_.c_str());
}

std::string stderr_capture::text() const {
    std::ifstream in(path_, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

std::size_t count_lines_with(const std::string& text, const std::string& needle) {
    std::istringstream in(text);
    std::size_t count = 0;
    for (std::string line; std::getline(in, line);) {
        if (line.find(needle) != std::string::npos) {
            ++count;
        }
    }
    return count;
}

}  // namespace tarnix::testing

namespace tarnix::testing {

bool first_test_in_process() {
    static bool first = true;
    const bool result = first;
    first = false;
    return result;
}

}  // namespace tarnix::testing
