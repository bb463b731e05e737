// Database generation of YBRT captures with cr-vavuziz against the
// decompression floor of the same data files, in the same run.
//   bench_ybrt_generate [work folder] [MiB]
// MiB (default 2048) is the size of the records of each capture: one with a
// single core and one with four cores sharing the records. The xz trace
// files are written first (not timed). Then, per capture, times
//   - xz -dc of every data file's body (the 32-byte header cut off before
//     timing) > /dev/null,
//   - cr-vavuziz --clean --no-output on the capture,
// and prints records/s of both and their ratio.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "libybrt/ybrt_record.h"
#include "libybrt/ybrt_trace.h"

#ifndef CR_VAVUZIZ_BINARY
#define CR_VAVUZIZ_BINARY "cr-vavuziz"
#endif

namespace {

using namespace corlith;
namespace fs = std::filesystem;
using clock_type = std::chrono::steady_clock;

constexpr std::uint64_t batch = 1U << 20;

/// A core's records: a timestamp every 1,000 records, a context switch
/// between eight threads every 20,000, instructions walking through a
/// mapped image with a jump now and then.
void fill(std::vector<ybrt::ybrt_record_t>& records, std::uint64_t first, std::uint64_t core) {
    std::uint64_t state = 0xD1B54A32D192ED03ULL ^ (first + core * 0x9E3779B97F4A7C15ULL);
    std::uint64_t address = 0x10000 + (first % 4096) * 4;
    for (std::uint64_t i = 0; i < records.size(); ++i) {
        const std::uint64_t n = first + i;
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        if (n % 1000 == 0) {
            records[i] = ybrt::make_timestamp_record(1000 + n / 1000);
        } else if (n % 20000 == 1) {
            const std::uint64_t thread = 100 + (state % 8);
            records[i] = ybrt::make_context_record(0xC0, 42, thread);
        } else {
            address = state % 16 == 0 ? 0x10000 + (state >> 8) % (1U << 18) * 4 : address + 4;
            records[i] = ybrt::make_instruction_record(0xd503201f, address);
        }
    }
}

void write_trace(const fs::path& path, std::uint64_t count, std::uint64_t core) {
    libybrt::ybrt_trace_handle_t handle;
    libybrt::make_trace_handle(handle, 0);
    if (libybrt::open_write(handle, path.c_str(), 0x40) != libybrt::YBRT_OK) {
        std::fprintf(stderr, "cannot write %s\n", path.c_str());
        std::exit(1);
    }
    std::vector<ybrt::ybrt_record_t> records(batch);
    for (std::uint64_t done = 0; done < count; done += batch) {
        records.resize(std::min(batch, count - done));
        fill(records, done, core);
        if (libybrt::write(handle, records.data(), records.size()) != libybrt::YBRT_OK) {
            std::exit(1);
        }
    }
    if (libybrt::close(handle) != libybrt::YBRT_OK) {
        std::exit(1);
    }
}

/// A capture of `cores` cores sharing `records` records, with a symbols
/// file for the image the instructions run in.
void write_capture(const fs::path& root, std::uint64_t records, std::uint64_t cores) {
    fs::remove_all(root);
    fs::create_directories(root);
    {
        std::ofstream symbols(root / "app.sym");
        for (std::uint64_t a = 0; a < (1U << 20); a += 0x400) {
            char line[64];
            std::snprintf(line, sizeof line, "%016llx T function_%llu\n", static_cast<unsigned long long>(a),
                          static_cast<unsigned long long>(a / 0x400));
            symbols << line;
        }
    }
    std::ofstream(root / "maps.yaml") << "version: 1\ncontexts:\n- pid: 42\n  mappings:\n"
                                         "  - relative: {start: 0x10000, size: 0x100000, symbols: app.sym}\n";
    std::string text = "<ybrt-trace name=\"bench\" created-on=\"1700000000\"><clusters><cluster id=\"0\" name=\"a\">";
    for (std::uint64_t core = 0; core < cores; ++core) {
        const std::string name = "core" + std::to_string(core) + ".ybrt";
        write_trace(root / name, records / cores, core);
        text += "<core id=\"" + std::to_string(core) + "\" name=\"c\" cpuid=\"1\" relativeid=\"" +
                std::to_string(core) + "\"><data-files><data-file>" + name + "</data-file></data-files></core>";
    }
    text += "</cluster></clusters><memory-mapping-file>maps.yaml</memory-mapping-file></ybrt-trace>";
    std::ofstream(root / "ybrt-trace.xml") << text;
}

double run_timed(const std::string& command) {
    const auto start = clock_type::now();
    if (std::system(command.c_str()) != 0) {
        std::fprintf(stderr, "failed: %s\n", command.c_str());
        std::exit(1);
    }
    return std::chrono::duration<double>(clock_type::now() - start).count();
}

void measure(const fs::path& root, std::uint64_t records, std::uint64_t cores) {
    write_capture(root, records, cores);
    std::string floor;
    for (std::uint64_t core = 0; core < cores; ++core) {
        const fs::path file = root / ("core" + std::to_string(core) + ".ybrt");
        const fs::path body = root / ("core" + std::to_string(core) + ".xz");
        run_timed("tail -c +33 '" + file.string() + "' > '" + body.string() + "'");
        floor += (floor.empty() ? "" : " && ") + std::string("xz -dc '") + body.string() + "' > /dev/null";
    }
    run_timed(floor);  // warms the page cache
    const double xz = run_timed(floor);
    const double ours =
        run_timed(std::string("'") + CR_VAVUZIZ_BINARY + "' --clean --no-output '" + root.string() + "' > /dev/null 2>&1");
    const double n = static_cast<double>(records);
    std::printf("%llu core(s), %llu records: cr-vavuziz %.2f s (%.3g records/s), xz -dc %.2f s (%.3g records/s), "
                "ratio %.2f\n",
                static_cast<unsigned long long>(cores), static_cast<unsigned long long>(records), ours, n / ours, xz,
                n / xz, ours / xz);
    for (std::uint64_t core = 0; core < cores; ++core) {
        fs::remove(root / ("core" + std::to_string(core) + ".xz"));
    }
}

}  // namespace

int main(int argc, char** argv) {
    const fs::path folder = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path() / "bench-ybrt-generate";
    const std::uint64_t mib = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 2048;
    const std::uint64_t records = mib * 1024 * 1024 / 32;
    measure(folder / "single", records, 1);
    measure(folder / "quad", records, 4);
    fs::remove_all(folder);
    return 0;
}
