// Indexing and decoding the records of a large linear kessock.raw capture,
// against `cat kessock.raw > /dev/null` on the same file in the same run.
//   bench_kessock_index [folder] [records]
// Writes (default 50 M records) two captures into the folder: one whose
// records are in time order, one where every tenth record is written late
// (its timestamp 1000 ticks behind the stream). Each step runs in a child
// process; prints seconds, records/s, MB/s and peak RSS per step and the
// ratios against the plain read.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "core/mapped_file.h"
#include "kessock/capture/v1/processor.h"
#include "kessock/codec/v1/header_data.h"
#include "kessock/codec/v1/record_codec.h"
#include "modules/kessock/src/testing/kessock_writer.h"

namespace {

using namespace corlith;
using namespace corlith::kessock;

constexpr std::size_t record_size = 8 + 16 + 8;  // length word, body header, PC word

/// Writes the capture: one core, no tasks, PC samples.
std::filesystem::path write_capture(const std::filesystem::path& folder, std::uint64_t records, bool late) {
    std::filesystem::create_directories(folder);
    const auto path = folder / "kessock.raw";
    testing::test_header_t h;
    h.data_store_type = 1;
    h.cores = {{0, 0x410FD034, 0, 0, 0, {}}};
    h.write_offset = records * record_size;
    h.buffer_length = h.write_offset;
    std::ofstream out(path, std::ios::binary);
    const auto header = testing::write_kessock(h);
    out.write(reinterpret_cast<const char*>(header.data()), static_cast<std::streamsize>(header.size()));
    std::vector<std::uint8_t> chunk;
    for (std::uint64_t i = 0; i < records; ++i) {
        testing::byte_writer_t w(false, true);
        const std::uint64_t t = 1'000'000 + i * 10 - (late && i % 10 == 9 ? 1000 : 0);
        w.u64(24).u32(7).u32(0).u64(t).u64(0x8000 + (i & 0xFFF));
        chunk.insert(chunk.end(), w.bytes.begin(), w.bytes.end());
        if (chunk.size() >= (8u << 20)) {
            out.write(reinterpret_cast<const char*>(chunk.data()), static_cast<std::streamsize>(chunk.size()));
            chunk.clear();
        }
    }
    out.write(reinterpret_cast<const char*>(chunk.data()), static_cast<std::streamsize>(chunk.size()));
    return path;
}

struct step_result_t {
    double seconds = 0;
    long peak_rss_kib = 0;
};

/// Runs `step` in a child process; its peak RSS is the child's alone.
step_result_t run_in_child(const std::function<int()>& step) {
    const auto start = std::chrono::steady_clock::now();
    const pid_t child = fork();
    if (child == 0) {
        _exit(step());
    }
    int status = 0;
    rusage usage{};
    wait4(child, &status, 0, &usage);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "step failed (status %d)\n", status);
        std::exit(1);
    }
    return {seconds, usage.ru_maxrss};
}

int index_and_decode(const std::filesystem::path& path, bool decode, std::uint64_t expected) {
    const mapped_file_t file = mapped_file_open(path, CORLITH_SOURCE_LOCATION);
    const auto bytes = file.contents();
    const auto type = codec::v1::detect_type_and_version(bytes);
    const codec::v1::header_data_t header = codec::v1::decode_header_data(*type, bytes);
    auto buffer = capture::v1::make_record_buffer(header.data_store_type, *type, header.data_store_params,
                                                  header.file_contents_after_header);
    cancellation_predicate_t cancelled;
    analysis::images::warning_tracker_t warnings;
    const auto index = capture::v1::index_records(cancelled, *buffer, warnings);
    if (index.entries.size() != expected) return 2;
    if (decode) {
        auto state = codec::v1::make_record_decoder_state(header, index, known_cpu_table());
        std::uint64_t sum = 0;
        for (const auto& entry : index.entries) {
            const auto record = codec::v1::decode_record(state, *buffer, entry);
            sum += std::get<codec::v1::record_pc_sample_t>(record).pc;
        }
        if (sum == 0) return 3;
    }
    return 0;
}

void report(const char* name, const step_result_t& r, std::uint64_t records, std::uint64_t bytes,
            const step_result_t& baseline) {
    std::printf("%-28s %8.2f s %12.0f records/s %9.1f MB/s  peak RSS %8ld MiB  %6.2fx the plain read\n", name,
                r.seconds, records / r.seconds, bytes / r.seconds / 1e6, r.peak_rss_kib / 1024, r.seconds / baseline.seconds);
}

}  // namespace

int main(int argc, char** argv) {
    const std::filesystem::path folder = argc > 1 ? argv[1] : std::filesystem::temp_directory_path() / "kessock_bench";
    const std::uint64_t records = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 50'000'000;
    for (const bool late : {false, true}) {
        const auto path = write_capture(folder / (late ? "late" : "ordered"), records, late);
        const std::uint64_t bytes = std::filesystem::file_size(path);
        std::printf("%s: %llu records, %.1f MB\n", late ? "10 % late records" : "time order",
                    static_cast<unsigned long long>(records), bytes / 1e6);
        const std::string cat = "cat '" + path.string() + "' > /dev/null";
        const step_result_t plain = run_in_child([&] { return std::system(cat.c_str()) == 0 ? 0 : 1; });
        report("cat kessock.raw", plain, records, bytes, plain);
        report("index", run_in_child([&] { return index_and_decode(path, false, records); }), records, bytes, plain);
        report("index + decode", run_in_child([&] { return index_and_decode(path, true, records); }), records, bytes,
               plain);
        std::filesystem::remove(path);
    }
    return 0;
}
