// Image metadata extraction of large real binaries with DWARF.
//
// For each binary (and its separate debug file, when given as "image:debug"):
//   - first run: the extraction of the image's metadata in a child process,
//     wall time and peak RSS, against llvm-symbolizer-22 answering 10^5
//     addresses spread over the image's code in one batch;
//   - second run: the reuse check of the stored metadata (map, hash, header),
//     against xxhsum (XXH64) over the same image and debug file.
// Prints both times of each pair and the ratios.
//   bench_image_extraction [image[:debug] ...]
// Default: the analyser itself and the host's libc.so.6 with the debug file
// of libc6-dbg.
#include <llvm-c/Target.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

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
    std::vector<std::string> inputs(argv + 1, argv + argc);
    if (inputs.empty()) {
        inputs.push_back(CR_VAVUZIZ_BINARY);
        inputs.push_back("/lib/x86_64-linux-gnu/libc.so.6");
    }
    const fs::path work = fs::temp_directory_path() / ("image-extraction-bench-" + std::to_string(::getpid()));
    for (const std::string& input : inputs) {
        const auto colon = input.find(':');
        const fs::path image = fs::canonical(input.substr(0, colon));
        fs::path debug = colon == std::string::npos ? fs::path() : fs::path(input.substr(colon + 1));
        const fs::path capture = work / image.filename();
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

        const auto first = process_in_child(capture, name);
        if (!first) {
            std::cerr << "extraction of " << image << " failed\n";
            continue;
        }
        const fs::path symbolizer_object = debug.empty() ? image : fs::canonical(debug);
        const double symbolizer = run_shell("llvm-symbolizer-22 --obj=" + symbolizer_object.string() + " < " +
                                            list.string() + " > /dev/null");
        const auto reuse_start = clock_type::now();
        const bool reused = process(capture, name);
        const double reuse = seconds_since(reuse_start);
        const double xxhsum =
            run_shell("xxhsum -H64 " + image.string() + (debug.empty() ? "" : " " + fs::canonical(debug).string()) +
                      " > /dev/null");

        std::uintmax_t image_bytes = fs::file_size(image) + (debug.empty() ? 0 : fs::file_size(fs::canonical(debug)));
        std::printf("%s%s (%.1f MiB), %zu addresses\n", name.c_str(), debug.empty() ? "" : " + debug file",
                    static_cast<double>(image_bytes) / (1 << 20), addresses.size());
        std::printf("  first run:  extraction %.3f s, peak RSS %.1f MiB; llvm-symbolizer batch %.3f s; ratio %.2f\n",
                    first->first, static_cast<double>(first->second) / 1024, symbolizer, first->first / symbolizer);
        std::printf("  second run: reuse check %.3f s%s; xxhsum %.3f s; ratio %.2f\n", reuse,
                    reused ? "" : " (FAILED)", xxhsum, reuse / xxhsum);
    }
    fs::remove_all(work);
    return 0;
}
