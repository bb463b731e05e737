#pragma once
// Timed shell commands for the benchmarks that compare a program against
// plain reads in the same run: wall time, CPU time, peak RSS and exit status
// of one command, its output in a log file.

#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace lumetra::bench {

struct run_t {
    double seconds = 0;
    /// User and system CPU time of the command and the children it waited for.
    double cpu_seconds = 0;
    long peak_rss_kib = 0;
    int status = -1;

    /// Cores busy on average over the wall time.
    [[nodiscard]] double cores() const { return seconds > 0 ? cpu_seconds / seconds : 0.0; }
};

/// Runs `command` through the shell, standard output and error into
/// `output`; the child's wall time and peak RSS. The command is grouped, so
/// redirections of its own (`> /dev/null`) still win over the log file's.
inline run_t run(const std::string& command, const std::filesystem::path& output) {
    const std::string line = "{ " + command + "; } > '" + output.string() + "' 2>&1";
    std::vector<char*> argv = {const_cast<char*>("/bin/sh"), const_cast<char*>("-c"), const_cast<char*>(line.c_str()),
                               nullptr};
    const auto start = std::chrono::steady_clock::now();
    pid_t child = 0;
    if (posix_spawn(&child, "/bin/sh", nullptr, nullptr, argv.data(), environ) != 0) {
        std::perror("posix_spawn");
        std::exit(1);
    }
    int status = 0;
    rusage usage{};
    if (::wait4(child, &status, 0, &usage) != child) {
        std::perror("wait4");
        std::exit(1);
    }
    run_t result;
    result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    result.cpu_seconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    result.peak_rss_kib = usage.ru_maxrss;
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

inline std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

/// Ends the benchmark with the command's log when it failed.
inline void require(const run_t& result, const std::string& what, const std::filesystem::path& output) {
    if (result.status != 0) {
        std::fprintf(stderr, "%s failed (%d):\n%s\n", what.c_str(), result.status, read_text(output).c_str());
        std::exit(1);
    }
}

/// The elapsed seconds the analyser printed with its first progress line of
/// `step` (with --verbose); negative when there is none.
inline double progress_seconds(const std::string& log, const std::string& step) {
    const std::regex line("Progress: " + step + ": [0-9]+% \\(([0-9.]+)s\\)");
    std::smatch match;
    return std::regex_search(log, match, line) ? std::stod(match[1]) : -1.0;
}

inline double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n == 0 ? 0.0 : (n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2.0);
}

/// The medians of repeated runs of one command.
struct medians_t {
    double seconds = 0;
    double cores = 0;
    double peak_rss_mib = 0;
};

inline medians_t medians_of(const std::vector<run_t>& runs) {
    std::vector<double> seconds;
    std::vector<double> cores;
    std::vector<double> rss;
    for (const run_t& r : runs) {
        seconds.push_back(r.seconds);
        cores.push_back(r.cores());
        rss.push_back(static_cast<double>(r.peak_rss_kib) / 1024.0);
    }
    return {median(seconds), median(cores), median(rss)};
}

}  // namespace lumetra::bench
