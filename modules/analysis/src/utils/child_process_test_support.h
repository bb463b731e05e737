#pragma once

// Runs a piece of a test in a child process (for limits such as
// RLIMIT_FSIZE that must not reach the test process) and hands back the text
// it produced.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

namespace corlith::analysis::testing {

/// The number of threads of this process (its /proc/self/task entries).
inline std::size_t threads_of_this_process() {
    std::error_code ec;
    std::size_t n = 0;
    for (auto it = std::filesystem::directory_iterator("/proc/self/task", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        ++n;
    }
    return n;
}

/// The text `action` returns when run in a forked child with SIGXFSZ
/// ignored (so that writing past a file-size limit fails the write instead
/// of killing the child); "<child failed>" when the child could not run.
/// The action is this process's code run after fork, sound only in a
/// process of one thread (a lock another thread held at the fork stays held
/// in the child): with other threads the test program aborts, saying so.
inline std::string text_of_child(const std::function<std::string()>& action) {
    if (const std::size_t threads = threads_of_this_process(); threads != 1) {
        std::fprintf(stderr, "text_of_child: refused in a process of %zu threads\n", threads);
        std::abort();
    }
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) {
        return "<child failed>";
    }
    const pid_t child = ::fork();
    if (child < 0) {
        ::close(pipe_fds[0]);
        ::close(pipe_fds[1]);
        return "<child failed>";
    }
    if (child == 0) {
        ::close(pipe_fds[0]);
        ::signal(SIGXFSZ, SIG_IGN);
        const std::string text = action();
        (void)!::write(pipe_fds[1], text.data(), text.size());
        ::_exit(0);
    }
    ::close(pipe_fds[1]);
    std::string text;
    char buffer[512];
    for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;) {
        text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(pipe_fds[0]);
    int status = 0;
    if (::waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        return "<child failed>";
    }
    return text;
}

}  // namespace corlith::analysis::testing
