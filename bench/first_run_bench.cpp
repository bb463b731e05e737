// The first analysis of a recording against perf report on the same
// recording with the same symbols, for four workloads the system compilers
// build here:
//   - a two-thread loop in C that calls libm and libc,
//   - clang++ compiling one C++ file that includes much of the standard
//     library (libLLVM and libclang-cpp are the images),
//   - an eight-thread C++ program built with DWARF 5, for a fraction of a
//     second and for about half a minute (some 800K samples, a perf.data of
//     60 MB or more: the second pass and its ordering queue dominate).
//   bench_first_run [work folder] [rounds] [cr-vavuziz binary...]
// Each is recorded with `perf record -F 4000 -g` (user code), written as a
// capture with the capture writer of the source tree, and then analysed in
// <rounds> (default 5) alternating runs of `cr-vavuziz --clean` (the first
// run of the capture: database, image extraction, reports) and of
// `perf report --stdio --no-children` on the perf.data. Both read the same
// files: the analyser searches the workload's folder, a folder linking the
// images perf lists with samples, and /usr/lib/debug, where perf finds the
// system's debug files. Each analyser given also runs once a round without
// search folders (the images the capture holds: its default path). It
// prints per workload the size of perf.data, the medians of wall time, cores
// used and peak RSS, and the ratio of each analyser run's median to perf
// report's.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "quarv-engine/util/quote/quote.h"
#include "shell_run.h"

namespace {

namespace fs = std::filesystem;
using lumetra::bench::medians_of;
using lumetra::bench::medians_t;
using lumetra::bench::read_text;
using lumetra::bench::require;
using lumetra::bench::run;
using lumetra::bench::run_t;

std::string quoted(const fs::path& path) { return lumetra::util::QuoteShellWord(path.string()); }

constexpr const char* two_thread_loop = R"src(#include <math.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
volatile double sink;
static void* work(void* arg) {
    const long n = *(const long*)arg;
    double acc = 0;
    char buffer[256];
    for (long i = 0; i < n; ++i) {
        acc += sin((double)i) * exp(-(double)(i % 7)) + sqrt((double)i);
        memset(buffer, (int)(i & 0xff), sizeof buffer);
        acc += (double)strlen(buffer + (i & 0x7f));
    }
    sink = acc;
    return NULL;
}
int main(int argc, char** argv) {
    long n = argc > 1 ? atol(argv[1]) : 1;
    pthread_t other;
    pthread_create(&other, NULL, work, &n);
    work(&n);
    pthread_join(other, NULL);
    return 0;
}
)src";

constexpr const char* compiled_file = R"src(#include <algorithm>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>
template <int N, typename Tag> struct unrolled {
    static int value(std::vector<Tag>& v) { v.push_back(Tag(N)); return unrolled<N - 1, Tag>::value(v) + N; }
};
template <typename Tag> struct unrolled<0, Tag> { static int value(std::vector<Tag>&) { return 0; } };
template <typename Tag> int run_all() {
    std::vector<Tag> v;
    std::map<Tag, std::function<Tag(Tag)>> calls;
    calls[Tag(1)] = [](Tag t) { return t; };
    return unrolled<700, Tag>::value(v) + static_cast<int>(calls.size());
}
int main() {
    std::vector<int> v;
    std::map<std::string, std::variant<int, std::string>> m;
    std::regex r("([a-z]+)=([0-9]+)");
    std::smatch s;
    std::string text = "a=1 b=2";
    if (std::regex_search(text, s, r)) m[s[1]] = std::stoi(s[2]);
    std::cout << run_all<int>() + run_all<long>() + run_all<double>() + run_all<float>() + run_all<short>() +
                     run_all<unsigned>() + run_all<char>() + run_all<long long>()
              << v.size() << m.size() << "\n";
}
)src";

constexpr const char* eight_threads = R"src(#include <cmath>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <vector>
volatile double sink;
template <typename T> __attribute__((noinline)) T mix(T x) { return std::sin(x) * std::cos(x / 3) + x; }
__attribute__((noinline)) void work(long n, int seed) {
    std::map<int, double> table;
    double acc = 0;
    for (long i = 0; i < n; ++i) {
        acc += mix<double>(static_cast<double>(i + seed));
        if (i % 64 == 0) table[static_cast<int>(i % 1000)] += acc;
    }
    sink = acc + static_cast<double>(table.size());
}
int main(int argc, char** argv) {
    const long n = argc > 1 ? std::atol(argv[1]) : 1;
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) threads.emplace_back(work, n, t);
    for (auto& t : threads) t.join();
}
)src";

struct workload_t {
    const char* name;
    const char* source_name;
    const char* source;
    std::string build;    // run in the workload's folder
    std::string command;  // recorded, run in the workload's folder
};

}  // namespace

int main(int argc, char** argv) {
    const fs::path work = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path() / "first-run-bench";
    const int rounds = std::max(1, argc > 2 ? std::atoi(argv[2]) : 5);
    std::vector<std::string> analysers(argv + std::min(argc, 3), argv + argc);
    if (analysers.empty()) {
        analysers.emplace_back(CR_VAVUZIZ_BINARY);
    }
    const std::vector<workload_t> workloads = {
        {"two-thread loop (cc -O2)", "loop.c", two_thread_loop, "cc -O2 -g -fno-omit-frame-pointer -o loop loop.c -lm -lpthread",
         "./loop 35000000"},
        {"clang++ compiling one file", "compiled.cpp", compiled_file, "true",
         "clang++-22 -O2 -c -o compiled.o compiled.cpp"},
        {"eight threads (g++ -O2 -gdwarf-5)", "threads.cpp", eight_threads,
         "g++ -O2 -gdwarf-5 -fno-omit-frame-pointer -pthread -o threads threads.cpp", "./threads 40000000"},
        {"eight threads, long (g++ -O2)", "threads.cpp", eight_threads,
         "g++ -O2 -gdwarf-5 -fno-omit-frame-pointer -pthread -o threads threads.cpp", "./threads 480000000"},
    };
    struct result_t {
        std::string name;
        double perf_mb = 0;
        /// Per analyser, with the search folders and then without.
        std::vector<medians_t> ours;
        medians_t theirs;
    };
    std::vector<result_t> results;
    for (std::size_t w = 0; w < workloads.size(); ++w) {
        const workload_t& workload = workloads[w];
        const fs::path folder = work / ("workload-" + std::to_string(w));
        fs::remove_all(folder);
        fs::create_directories(folder);
        std::ofstream(folder / workload.source_name) << workload.source;
        const std::string in_folder = "cd " + quoted(folder) + " && ";
        require(run(in_folder + workload.build, folder / "build.log"), std::string("building ") + workload.name,
                folder / "build.log");
        const fs::path perf_data = folder / "perf.data";
        const fs::path capture = folder / "capture";
        std::printf("%s: recording `%s`\n", workload.name, workload.command.c_str());
        std::fflush(stdout);
        require(run(in_folder + "perf record -q -e cpu-clock:u -F 4000 -g -o " + quoted(perf_data) + " -- " +
                        workload.command,
                    folder / "record.log"),
                "perf record", folder / "record.log");
        require(run("python3 " + quoted(PERF_TO_CAPTURE) + " " + quoted(perf_data) + " " + quoted(capture) +
                        " --kallsyms-lines 200",
                    folder / "writer.log"),
                "the capture writer", folder / "writer.log");
        // The images with samples, as perf finds them, linked into one
        // folder the analyser searches, with the system's debug files.
        const fs::path images = folder / "images";
        fs::create_directories(images);
        require(run("perf buildid-list --with-hits -i " + quoted(perf_data) + " > " + quoted(folder / "dsos.txt"),
                    folder / "dsos.log"),
                "perf buildid-list", folder / "dsos.log");
        {
            std::ifstream dsos(folder / "dsos.txt");
            std::string build_id;
            std::string path;
            while (dsos >> build_id >> path) {
                std::error_code error;
                if (path.starts_with("/") && fs::is_regular_file(path, error)) {
                    fs::create_symlink(path, images / fs::path(path).filename(), error);
                }
            }
        }
        std::string search = " --search-images " + quoted(folder) + " --search-images " + quoted(images);
        if (std::error_code error; fs::is_directory("/usr/lib/debug", error)) {
            search += " --search-images /usr/lib/debug";
        }
        std::vector<std::vector<run_t>> ours(analysers.size() * 2);
        std::vector<run_t> theirs;
        for (int round = 0; round < rounds; ++round) {
            for (std::size_t a = 0; a < ours.size(); ++a) {
                const std::string options = a % 2 == 0 ? search : std::string();
                const run_t first = run(quoted(fs::path(analysers[a / 2])) + " --clean" + options + " -o " +
                                            quoted(folder / "reports") + " " + quoted(capture) + " < /dev/null",
                                        folder / "analyser.log");
                require(first, "cr-vavuziz --clean", folder / "analyser.log");
                ours[a].push_back(first);
            }
            const run_t report = run("perf report --stdio --no-children --symfs=/ -i " + quoted(perf_data) +
                                         " > /dev/null",
                                     folder / "perf-report.log");
            require(report, "perf report", folder / "perf-report.log");
            theirs.push_back(report);
        }
        result_t result{workload.name, static_cast<double>(fs::file_size(perf_data)) / 1e6, {}, medians_of(theirs)};
        for (const std::vector<run_t>& runs : ours) {
            result.ours.push_back(medians_of(runs));
        }
        results.push_back(std::move(result));
    }
    std::printf("medians of %d alternating first runs (cr-vavuziz --clean) and perf report runs:\n", rounds);
    for (std::size_t a = 0; a < analysers.size(); ++a) {
        std::printf("  analyser %zu: %s\n", a, analysers[a].c_str());
    }
    for (const result_t& r : results) {
        std::printf("%-36s perf.data %7.1f MB\n", r.name.c_str(), r.perf_mb);
        const auto line = [](const std::string& what, const medians_t& m) {
            std::printf("  %-26s %7.2f s  cores %5.2f  peak RSS %6.0f MiB\n", what.c_str(), m.seconds, m.cores,
                        m.peak_rss_mib);
        };
        for (std::size_t a = 0; a < r.ours.size(); ++a) {
            line("analyser " + std::to_string(a / 2) + (a % 2 == 0 ? " searching" : " as captured"), r.ours[a]);
            std::printf("    / perf report: %.2f (goal: 1.0 or less)\n",
                        r.theirs.seconds > 0 ? r.ours[a].seconds / r.theirs.seconds : 0.0);
        }
        line("perf report", r.theirs);
    }
    return 0;
}
