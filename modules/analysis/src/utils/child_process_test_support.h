#pragma once

// Runs a piece of a test in a child process (for limits such as
// RLIMIT_FSIZE that must not reach the test process) and hands back the text
// it produced; starts one test case of this program as a process of its own.

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

extern char** environ;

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

/// Starts this test program again, running only `test_case` ("Suite.Case"),
/// with the entries of `env` ("NAME=value") added to this process's
/// environment; the child's pid, or -1 with errno set. The child is a new
/// program, not a forked copy, so this process may have any threads and the
/// child may start its own (ThreadSanitizer refuses threads started after a
/// fork of a process with threads). Descriptors without close-on-exec are
/// the child's too. The case itself skips unless its environment is given.
inline pid_t spawn_test_case(const std::string& test_case, const std::vector<std::string>& env) {
    std::vector<std::string> words{"test-case-child", "--gtest_filter=" + test_case};
    std::vector<char*> argv;
    for (auto& w : words) {
        argv.push_back(w.data());
    }
    argv.push_back(nullptr);
    std::vector<std::string> entries(env);
    std::vector<char*> envp;
    for (auto& e : entries) {
        envp.push_back(e.data());
    }
    for (char** e = environ; *e != nullptr; ++e) {
        envp.push_back(*e);
    }
    envp.push_back(nullptr);
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, argv.data(), envp.data());
    if (rc != 0) {
        errno = rc;
        return -1;
    }
    return pid;
}

/// The peak (VmHWM) and current (VmRSS) resident size of this process, KiB,
/// as the kernel keeps them; -1 where it does not say.
struct resident_t {
    long peak = -1;
    long current = -1;
};

inline resident_t resident_kib() {
    resident_t figures;
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("VmHWM:")) {
            figures.peak = std::strtol(line.c_str() + 6, nullptr, 10);
        } else if (line.starts_with("VmRSS:")) {
            figures.current = std::strtol(line.c_str() + 6, nullptr, 10);
        }
    }
    return figures;
}

/// Resets this process's peak resident size to what it holds now; false
/// where the kernel lets no process do so.
inline bool reset_peak_rss() {
    std::ofstream reset("/proc/self/clear_refs");
    reset << "5";
    reset.flush();
    return static_cast<bool>(reset);
}

/// Runs `test_case` of this program as a child with `env` added, its
/// sanitizer keeping no quarantine of freed memory (so that what the child
/// holds is what the code it runs holds), and waits for it; an empty text
/// when it passed, else what went wrong.
inline std::string run_measuring_child(const std::string& test_case, std::vector<std::string> env) {
    const char* asan = std::getenv("ASAN_OPTIONS");
    env.push_back("ASAN_OPTIONS=" + std::string(asan != nullptr ? asan : "") +
                  ":quarantine_size_mb=0:thread_local_quarantine_size_kb=0:detect_leaks=0");
    const pid_t child = spawn_test_case(test_case, env);
    if (child < 0) {
        return "could not be started";
    }
    int status = 0;
    if (::waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        return "failed: " + std::to_string(status);
    }
    return {};
}

/// What a measuring child told: the text it wrote to its figures file, or
/// why it told none.
struct child_figures_t {
    std::string figures;
    std::string failure;
};

/// Runs `test_case` as `run_measuring_child` does, with `env` and the
/// variable `figures_variable` naming `figures_file`, where the child writes
/// its figures; the file goes before and after.
inline child_figures_t figures_of_measuring_child(const std::string& test_case, const std::string& figures_variable,
                                                  const std::filesystem::path& figures_file,
                                                  std::vector<std::string> env) {
    std::error_code ignored;
    std::filesystem::remove(figures_file, ignored);
    env.push_back(figures_variable + "=" + figures_file.string());
    child_figures_t told;
    told.failure = run_measuring_child(test_case, std::move(env));
    if (told.failure.empty()) {
        std::ifstream in(figures_file);
        told.figures.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        if (told.figures.empty()) {
            told.failure = "told no figures";
        }
    }
    std::filesystem::remove(figures_file, ignored);
    return told;
}

}  // namespace corlith::analysis::testing
