// Converting a large bare-metal capture with cr-vavuziz against reading its
// kessock.raw, in the same run.
//   bench_kessock_capture [work folder] [records]
// Writes a capture of <records> (default 50 000 000) context switches and PC
// samples with make_large_kessock_capture.py, then times
//   - cat kessock.raw > /dev/null (after one warming read),
//   - cr-vavuziz --clean --no-output on the capture,
// and prints wall time, peak RSS and the ratio of the two.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

namespace fs = std::filesystem;

struct timing_t {
    double seconds = 0;
    long peak_rss_kib = 0;
};

/// Forks `/bin/sh -c command` and waits for it: wall time and the child's
/// own peak RSS.
timing_t time_command(const std::string& command) {
    const auto start = std::chrono::steady_clock::now();
    const pid_t child = ::fork();
    if (child == 0) {
        ::execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
        std::_Exit(127);
    }
    int status = 0;
    rusage usage{};
    if (child < 0 || ::wait4(child, &status, 0, &usage) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "failed: %s\n", command.c_str());
        std::exit(1);
    }
    return {std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), usage.ru_maxrss};
}

}  // namespace

int main(int argc, char** argv) {
    const fs::path work = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path() / "kessock-capture-bench";
    const std::string records = argc > 2 ? argv[2] : "50000000";
    const fs::path capture = work / "capture";
    fs::remove_all(capture);
    fs::create_directories(work);
    (void)time_command("python3 '" + std::string(MAKE_SCRIPT) + "' '" + capture.string() + "' " + records);
    const std::string raw = (capture / "kessock.raw").string();
    std::printf("%s records, %.1f MiB\n", records.c_str(),
                static_cast<double>(fs::file_size(raw)) / (1024.0 * 1024.0));

    (void)time_command("cat '" + raw + "' > /dev/null");
    const timing_t cat = time_command("cat '" + raw + "' > /dev/null");
    const timing_t analyser = time_command("'" + std::string(CR_VAVUZIZ_BINARY) + "' --clean --no-output '" +
                                           capture.string() + "' > /dev/null 2>&1");
    std::printf("cat         %8.3f s  %8ld KiB\n", cat.seconds, cat.peak_rss_kib);
    std::printf("cr-vavuziz  %8.3f s  %8ld KiB\n", analyser.seconds, analyser.peak_rss_kib);
    std::printf("ratio       %8.1f\n", cat.seconds > 0 ? analyser.seconds / cat.seconds : 0.0);
    return 0;
}
