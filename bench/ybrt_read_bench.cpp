// Read speed of YBRT trace files: the same records as an xz, a zlib and a
// plain body, read through the library in batches of 1,048,576 records,
// against `xz -dc` of the xz body, Python's zlib decompression of the zlib
// body and `cat` of the plain file, all in the same run.
//   bench_ybrt_read [folder] [MiB]
// MiB (default 2048) is the size of the records; the files are written first
// (not timed) and removed afterwards. Prints MB/s of decoded records for
// each and the ratio of the library to its counterpart.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "core/filesystem_utils.h"
#include "libybrt/ybrt_trace.h"

namespace {

using namespace corlith;
using clock_type = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr std::uint64_t batch = 1U << 20;

double seconds_since(clock_type::time_point start) {
    return std::chrono::duration<double>(clock_type::now() - start).count();
}

/// Trace-like records: instruction records that walk through code with
/// short jumps, their words drawn from a small set, a timestamp now and
/// then; enough entropy that the compressors do real work.
void fill(std::vector<ybrt::ybrt_record_t>& records, std::uint64_t first) {
    std::uint64_t state = 0x9E3779B97F4A7C15ULL ^ first;
    std::uint64_t address = 0x400000 + (first % 4096) * 4;
    for (std::uint64_t i = 0; i < records.size(); ++i) {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        const std::uint64_t draw = state >> 33;
        const std::uint64_t n = first + i;
        if (n % 1000 == 0) {
            records[i] = ybrt::make_timestamp_record(n / 1000);
            continue;
        }
        address = draw % 8 == 0 ? 0x400000 + (draw >> 3) % (1U << 20) * 4 : address + 4;
        records[i] = ybrt::make_instruction_record(0x91000000U | static_cast<std::uint32_t>((draw >> 8) & 0x3FF),
                                                   address);
    }
}

void write_file(const std::string& path, int preset, std::uint64_t count) {
    libybrt::ybrt_trace_handle_t handle;
    libybrt::make_trace_handle(handle, preset);
    if (libybrt::open_write(handle, path.c_str(), 0x40) != libybrt::YBRT_OK) {
        std::exit(1);
    }
    std::vector<ybrt::ybrt_record_t> records(batch);
    for (std::uint64_t done = 0; done < count; done += batch) {
        records.resize(std::min(batch, count - done));
        fill(records, done);
        if (libybrt::write(handle, records.data(), records.size()) != libybrt::YBRT_OK) {
            std::exit(1);
        }
    }
    if (libybrt::close(handle) != libybrt::YBRT_OK) {
        std::exit(1);
    }
}

double read_file(const std::string& path, std::uint64_t count) {
    const auto start = clock_type::now();
    libybrt::ybrt_trace_handle_t handle;
    libybrt::make_trace_handle(handle, 0);
    if (libybrt::open_read(handle, path.c_str()) != libybrt::YBRT_OK) {
        std::exit(1);
    }
    std::vector<ybrt::ybrt_record_t> records(batch);
    std::uint64_t total = 0;
    while (const std::uint64_t got = libybrt::read(handle, records.data(), batch)) {
        total += got;
    }
    const double seconds = seconds_since(start);
    if (total != count + 1 || libybrt::get_last_error(handle) != libybrt::YBRT_END_OF_TRACE) {
        std::fprintf(stderr, "%s: read %llu records, status %d\n", path.c_str(),
                     static_cast<unsigned long long>(total), libybrt::get_last_error(handle));
        std::exit(1);
    }
    libybrt::close(handle);
    return seconds;
}

double run_timed(const std::string& command) {
    const auto start = clock_type::now();
    if (std::system(command.c_str()) != 0) {
        std::fprintf(stderr, "failed: %s\n", command.c_str());
        std::exit(1);
    }
    return seconds_since(start);
}

}  // namespace

int main(int argc, char** argv) {
    temporary_directory_t scratch;
    fs::path folder;
    if (argc > 1) {
        folder = argv[1];
    } else {
        scratch = create_temporary_directory("ybrt-read-bench-%%%%%%%%");
        folder = scratch.path();
    }
    const std::uint64_t mib = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 2048;
    const std::uint64_t count = mib * 1024 * 1024 / sizeof(ybrt::ybrt_record_t);
    const double mb = static_cast<double>(count * sizeof(ybrt::ybrt_record_t)) / 1e6;

    const std::string xz = (folder / "trace.xz.ybrt").string();
    const std::string zlib = (folder / "trace.zlib.ybrt").string();
    const std::string raw = (folder / "trace.raw.ybrt").string();
    const std::string xz_body = (folder / "body.xz").string();
    const std::string zlib_body = (folder / "body.zlib").string();
    write_file(xz, 0, count);
    write_file(zlib, 4, count);
    write_file(raw, 2, count);
    run_timed("tail -c +33 " + xz + " > " + xz_body);
    run_timed("tail -c +33 " + zlib + " > " + zlib_body);
    std::printf("records: %.1f MB; xz file %.1f MB, zlib file %.1f MB\n", mb,
                static_cast<double>(fs::file_size(xz)) / 1e6, static_cast<double>(fs::file_size(zlib)) / 1e6);

    // Each measurement is the better of two runs, so that both sides see the
    // files in the page cache.
    const auto best = [](auto run) { return std::min(run(), run()); };
    const double ours_xz = best([&] { return read_file(xz, count); });
    const double xz_program = best([&] { return run_timed("xz -dc " + xz_body + " > /dev/null"); });
    const double ours_zlib = best([&] { return read_file(zlib, count); });
    const double python_zlib = best([&] { return run_timed(
        "python3 -c \"import sys,zlib\nd=zlib.decompressobj()\nf=open(sys.argv[1],'rb')\n"
        "while True:\n b=f.read(1<<20)\n if not b: break\n d.decompress(b)\nd.flush()\" " +
        zlib_body); });
    const double ours_raw = best([&] { return read_file(raw, count); });
    const double cat = best([&] { return run_timed("cat " + raw + " > /dev/null"); });

    const auto line = [&](const char* what, double ours, const char* other, double theirs) {
        std::printf("%-5s libybrt %8.1f MB/s   %-22s %8.1f MB/s   ratio %.2f\n", what, mb / ours, other, mb / theirs,
                    theirs / ours);
    };
    line("xz", ours_xz, "xz -dc", xz_program);
    line("zlib", ours_zlib, "python zlib", python_zlib);
    line("raw", ours_raw, "cat", cat);
    if (argc > 1) {
        for (const std::string& file : {xz, zlib, raw, xz_body, zlib_body}) {
            fs::remove(file);
        }
    }
    return 0;
}
