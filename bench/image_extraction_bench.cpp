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
//   bench_image_extraction [--rounds N] [--keep DIR] [image[:debug] ...]
// Default: the analyser itself, the host's libc.so.6 with the debug file of
// libc6-dbg, and LLVM 22's libLLVM.so when it is installed. --keep leaves the
// captures with their extracted metadata in DIR (for comparing two builds).
#include <llvm-c/Target.h>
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
#include <optional>
#include <string>
#include <vector>

#include "core/progress/percent_progress_monitor.h"
#include "elfdwarf/detail/executable_sections.h"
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

void register_targets() {
    LLVMInitializeAArch64TargetInfo();
    LLVMInitializeAArch64TargetMC();
    LLVMInitializeAArch64Disassembler();
    LLVMInitializeARMTargetInfo();
    LLVMInitializeARMTargetMC();
    LLVMInitializeARMDisassembler();
    LLVMInitializeX86TargetInfo();
    LLVMInitializeX86TargetMC();
    LLVMInitializeX86Disassembler();
}

bool process(const fs::path& capture, const std::string& name) {
    quiet_monitor_t monitor;
    corlith::elfdwarf::image_progress_state_t progress{monitor, 0, 0, 0};
    const auto result = corlith::elfdwarf::process_capture_images(corlith::analysis::capture_directory_t(capture),
                                                                 {name}, true, false, progress, [] { return false; });
    return result && result->size() == 1;
}

/// Runs the processing in a child: wall time and the child's peak RSS (KiB).
std::optional<std::pair<double, long>> process_in_child(const fs::path& capture, const std::string& name) {
    const auto start = clock_type::now();
    const pid_t child = ::fork();
    if (child == 0) {
        ::_exit(process(capture, name) ? 0 : 1);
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

double run_shell(const std::string& command) {
    const auto start = clock_type::now();
    if (std::system(command.c_str()) != 0) {
        std::cerr << "failed: " << command << "\n";
    }
    return seconds_since(start);
}

}  // namespace

int main(int argc, char** argv) {
    register_targets();
    std::vector<std::string> inputs;
    int rounds = 3;
    std::optional<fs::path> keep;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        if (argument == "--rounds" && i + 1 < argc) {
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
            const auto first = process_in_child(capture, name);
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
            reused = process(capture, name) && reused;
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
    if (!keep) {
        fs::remove_all(work);
    }
    return 0;
}
