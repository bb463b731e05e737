// Image metadata extraction of large real binaries with DWARF.
//
// For each binary (and its separate debug file, when given as "image:debug"):
//   - first run: the extraction of the image's metadata in a child process,
//     wall time and peak RSS, against llvm-symbolizer-22 answering 10^5
//     addresses spread over the image's code in one batch;
//   - second run: the reuse check of the stored metadata (map, hash, header),
//     against xxhsum (XXH64) over the same image and debug file.
// Prints both times of each pair and the ratios: medians of several rounds
// in which the two sides alternate.
//   bench_image_extraction [--rounds N] [--keep DIR] [--together] [image[:debug] ...]
// With --together, all the images go into one capture instead, whose
// extraction is timed with one image at a time against several at once
// (wall time and peak RSS of each, their ratio, and whether both wrote the
// same files byte for byte, by size and XXH64).
// Default: the analyser itself, the host's libc.so.6 with the debug file of
// libc6-dbg, and LLVM 22's libLLVM.so when it is installed. --keep leaves the
// captures with their extracted metadata in DIR (for comparing two builds).
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <xxhash.h>

#include "core/progress/percent_progress_monitor.h"
#include "elfdwarf/detail/executable_sections.h"
#include "elfdwarf/disassembly_targets.h"
#include "elfdwarf/image_file.h"
#include "elfdwarf/image_processing.h"

namespace {

namespace fs = std::filesystem;
using clock_type = std::chrono::steady_clock;

double seconds_since(clock_type::time_point start) {
    return std::chrono::duration<double>(clock_type::now() - start).count();
}

class quiet_monitor_t final : public corlith::percent_progress_monitor_t {
public:
    void set_label(std::string_view) override {}
    void set_percent(std::uint8_t) override {}
    void complete() override {}
    void write_message(std::string_view message) override { std::cerr << message << "\n"; }
};

bool process(const fs::path& capture, const std::set<std::string>& names, std::size_t concurrent_images = 0) {
    quiet_monitor_t monitor;
    corlith::elfdwarf::image_progress_state_t progress{monitor, 0, 0, 0};
    const auto result = corlith::elfdwarf::process_capture_images(corlith::analysis::capture_directory_t(capture),
                                                                 names, true, false, progress, [] { return false; },
                                                                 concurrent_images);
    return result && result->size() == names.size();
}

/// Runs the processing in a child: wall time and the child's peak RSS (KiB).
std::optional<std::pair<double, long>> process_in_child(const fs::path& capture, const std::set<std::string>& names,
                                                        std::size_t concurrent_images = 0) {
    const auto start = clock_type::now();
    const pid_t child = ::fork();
    if (child == 0) {
        ::_exit(process(capture, names, concurrent_images) ? 0 : 1);
    }
    int status = 0;
    rusage usage{};
    if (child < 0 || ::wait4(child, &status, 0, &usage) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        return std::nullopt;
    }
    return std::pair{seconds_since(start), usage.ru_maxrss};
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0.0 : values[values.size() / 2];
}

/// Every file under `root` by relative path, with its size and the XXH64 of
/// its bytes. Only digests are kept: the extractions run in children forked
/// from this process, and bytes held here would count in their peak RSS.
std::map<std::string, std::pair<std::uintmax_t, XXH64_hash_t>> file_digests(const fs::path& root) {
    std::map<std::string, std::pair<std::uintmax_t, XXH64_hash_t>> files;
    std::vector<char> block(std::size_t{1} << 20);
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        if (entry.is_regular_file()) {
            std::ifstream in(entry.path(), std::ios::binary);
            XXH64_state_t* state = XXH64_createState();
            XXH64_reset(state, 0);
            std::uintmax_t size = 0;
            while (in) {
                in.read(block.data(), static_cast<std::streamsize>(block.size()));
                const auto got = static_cast<std::size_t>(in.gcount());
                XXH64_update(state, block.data(), got);
                size += got;
            }
            files[fs::relative(entry.path(), root).string()] = {size, XXH64_digest(state)};
            XXH64_freeState(state);
        }
    }
    return files;
}

/// The images of `inputs` in one capture under `work`: one image at a time
/// against several at once, alternating.
void run_together(const std::vector<std::pair<fs::path, fs::path>>& inputs, const fs::path& work, int rounds) {
    const fs::path capture = work / "together";
    fs::remove_all(capture);
    fs::create_directories(capture / "images" / "debug-files");
    std::set<std::string> names;
    std::uintmax_t bytes = 0;
    for (const auto& [image, debug] : inputs) {
        const std::string name = image.filename().string();
        if (!names.insert(name).second) {
            continue;
        }
        fs::create_hard_link(image, capture / "images" / name);
        bytes += fs::file_size(image);
        if (!debug.empty()) {
            fs::create_hard_link(debug, capture / "images" / "debug-files" / (name + ".debug"));
            bytes += fs::file_size(debug);
        }
    }
    std::vector<double> one_times, many_times, one_peaks, many_peaks;
    std::map<std::string, std::pair<std::uintmax_t, XXH64_hash_t>> one_files, many_files;
    for (int round = 0; round < rounds; ++round) {
        for (const bool many : round % 2 == 0 ? std::vector<bool>{false, true} : std::vector<bool>{true, false}) {
            fs::remove_all(capture / "db");
            const auto run = process_in_child(capture, names, many ? 0 : 1);
            if (!run) {
                std::cerr << "extraction of the capture failed\n";
                return;
            }
            (many ? many_times : one_times).push_back(run->first);
            (many ? many_peaks : one_peaks).push_back(static_cast<double>(run->second) / 1024);
            if (round == 0) {
                (many ? many_files : one_files) = file_digests(capture / "db");
            }
        }
    }
    const double one = median(one_times);
    const double many = median(many_times);
    std::printf("%zu images in one capture (%.1f MiB with debug files), median of %d rounds\n", names.size(),
                static_cast<double>(bytes) / (1 << 20), rounds);
    std::printf("  one at a time: %.3f s, peak RSS %.1f MiB\n", one, median(one_peaks));
    std::printf("  several at once: %.3f s, peak RSS %.1f MiB; ratio to one at a time %.2f\n", many,
                median(many_peaks), many / one);
    std::printf("  files: %zu, %s\n", one_files.size(),
                one_files == many_files ? "identical byte for byte" : "DIFFERENT");
    std::fflush(stdout);
}

double run_shell(const std::string& command) {
    const auto start = clock_type::now();
    if (std::system(command.c_str()) != 0) {
        std::cerr << "failed: " << command << "\n";
    }
    return seconds_since(start);
}

}  // namespace

int main(int argc, char** argv) {
    corlith::register_disassembly_targets();
    std::vector<std::string> inputs;
    int rounds = 3;
    std::optional<fs::path> keep;
    bool together = false;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        if (argument == "--together") {
            together = true;
        } else if (argument == "--rounds" && i + 1 < argc) {
            rounds = std::max(1, std::atoi(argv[++i]));
        } else if (argument == "--keep" && i + 1 < argc) {
            keep = fs::path(argv[++i]);
        } else {
            inputs.push_back(argument);
        }
    }
    if (inputs.empty()) {
        inputs.push_back(CR_VAVUZIZ_BINARY);
        inputs.push_back("/lib/x86_64-linux-gnu/libc.so.6");
        std::error_code error;
        if (fs::exists("/usr/lib/llvm-22/lib/libLLVM.so.22.1", error)) {
            inputs.push_back("/usr/lib/llvm-22/lib/libLLVM.so.22.1");
        }
    }
    const fs::path work =
        keep ? *keep : fs::temp_directory_path() / ("image-extraction-bench-" + std::to_string(::getpid()));
    std::vector<std::pair<fs::path, fs::path>> together_inputs;
    for (const std::string& input : inputs) {
        const auto colon = input.find(':');
        const fs::path image = fs::canonical(input.substr(0, colon));
        fs::path debug = colon == std::string::npos ? fs::path() : fs::path(input.substr(colon + 1));
        const fs::path capture = work / image.filename();
        fs::remove_all(capture);
        fs::create_directories(capture / "images" / "debug-files");
        // Hard links, not copies: the capture only refers to the files.
        const std::string name = image.filename().string();
        fs::create_hard_link(image, capture / "images" / name);
        auto mapped = corlith::elfdwarf::open_image_file(image);
        if (debug.empty()) {
            // The debug file of the host's package, found by build id.
            if (auto identity = corlith::elfdwarf::read_debug_identity(mapped.image); identity && !identity->build_id.empty()) {
                const std::string hex = identity->build_id.to_hex_string();
                const fs::path candidate = fs::path("/usr/lib/debug/.build-id") / hex.substr(0, 2) / (hex.substr(2) + ".debug");
                if (fs::exists(candidate)) {
                    debug = candidate;
                }
            }
        }
        if (!debug.empty()) {
            fs::create_hard_link(fs::canonical(debug), capture / "images" / "debug-files" / (name + ".debug"));
        }
        if (together) {
            together_inputs.emplace_back(image, debug.empty() ? fs::path() : fs::canonical(debug));
            fs::remove_all(capture);
            continue;
        }

        // 10^5 addresses spread over the executable sections.
        std::vector<std::uint64_t> addresses;
        std::uint64_t total = 0;
        const auto sections = corlith::elfdwarf::detail::get_valid_sections(mapped.image, false);
        for (const auto& [index, section] : sections) {
            total += section.section.getSize();
        }
        for (const auto& [index, section] : sections) {
            const std::uint64_t size = section.section.getSize();
            const std::uint64_t count = std::max<std::uint64_t>(1, 100000 * size / std::max<std::uint64_t>(total, 1));
            for (std::uint64_t i = 0; i < count; ++i) {
                addresses.push_back(section.section.getAddress() + i * size / count);
            }
        }
        const fs::path list = work / (name + ".addresses");
        {
            std::ofstream out(list);
            for (const auto address : addresses) {
                out << "0x" << std::hex << address << "\n";
            }
        }

        const fs::path symbolizer_object = debug.empty() ? image : fs::canonical(debug);
        const std::string symbolizer_command =
            "llvm-symbolizer-22 --obj=" + symbolizer_object.string() + " < " + list.string() + " > /dev/null";
        const std::string xxhsum_command = "xxhsum -H64 " + image.string() +
                                           (debug.empty() ? "" : " " + fs::canonical(debug).string()) + " > /dev/null";
        std::vector<double> extraction_times;
        std::vector<double> peaks;
        std::vector<double> symbolizer_times;
        std::vector<double> reuse_times;
        std::vector<double> xxhsum_times;
        bool failed = false;
        bool reused = true;
        for (int round = 0; round < rounds && !failed; ++round) {
            // Each round extracts anew: the stored metadata goes first.
            fs::remove_all(capture / "db");
            const bool symbolizer_first = round % 2 == 1;
            if (symbolizer_first) {
                symbolizer_times.push_back(run_shell(symbolizer_command));
            }
            const auto first = process_in_child(capture, {name});
            if (!first) {
                std::cerr << "extraction of " << image << " failed\n";
                failed = true;
                break;
            }
            extraction_times.push_back(first->first);
            peaks.push_back(static_cast<double>(first->second) / 1024);
            if (!symbolizer_first) {
                symbolizer_times.push_back(run_shell(symbolizer_command));
            }
            if (symbolizer_first) {
                xxhsum_times.push_back(run_shell(xxhsum_command));
            }
            const auto reuse_start = clock_type::now();
            reused = process(capture, {name}) && reused;
            reuse_times.push_back(seconds_since(reuse_start));
            if (!symbolizer_first) {
                xxhsum_times.push_back(run_shell(xxhsum_command));
            }
        }
        if (failed) {
            continue;
        }

        std::uintmax_t image_bytes = fs::file_size(image) + (debug.empty() ? 0 : fs::file_size(fs::canonical(debug)));
        const double extraction = median(extraction_times);
        const double symbolizer = median(symbolizer_times);
        const double reuse = median(reuse_times);
        const double xxhsum = median(xxhsum_times);
        std::printf("%s%s (%.1f MiB), %zu addresses, median of %d rounds\n", name.c_str(),
                    debug.empty() ? "" : " + debug file", static_cast<double>(image_bytes) / (1 << 20),
                    addresses.size(), rounds);
        std::printf("  first run:  extraction %.3f s, peak RSS %.1f MiB; llvm-symbolizer batch %.3f s; ratio %.2f\n",
                    extraction, median(peaks), symbolizer, extraction / symbolizer);
        std::printf("  second run: reuse check %.3f s%s; xxhsum %.3f s; ratio %.2f\n", reuse,
                    reused ? "" : " (FAILED)", xxhsum, reuse / xxhsum);
        std::fflush(stdout);
    }
    if (together) {
        run_together(together_inputs, work, rounds);
    }
    if (!keep) {
        fs::remove_all(work);
    }
    return 0;
}
