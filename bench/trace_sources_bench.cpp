// Decoding speed of the kernel trace sources against plain tools over the
// same files, in one run:
//   bench_trace_sources [folder] [SPE MiB] [ftrace lines]
// 1. SPE: a synthetic stream of realistic records (defaults to 1024 MiB) is
//    written to <folder>/spe.bin and decoded in 64 KiB blocks; then
//    `cat <folder>/spe.bin | wc -c` reads the same file (through a pipe, as
//    wc -c on a regular file only asks for its size). Target: 300 MB/s or
//    more.
// 2. ftrace text: the committed kernel text trace repeated with rising times
//    up to the line count (default 2 000 000) in <folder>/trace.txt, fed in
//    64 KiB blocks through the first-pass text estate; then
//    `grep -cE <the estate's line pattern>` over the same file (its count
//    written to a file: GNU grep stops at the first match when its output
//    is /dev/null).
// The closing note prints both rates and their ratios. The folder defaults
// to a new temporary folder, removed at the end.
#include <unistd.h>
#include <zstd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "data-source/spe/spe_raw_decoder.h"
#include "jubrelformat/estate_ftrace/estate_ftrace.h"

namespace {

using namespace corlith;
using clock_type = std::chrono::steady_clock;

constexpr std::size_t block_size = 64 * 1024;

double seconds_since(clock_type::time_point start) {
    return std::chrono::duration<double>(clock_type::now() - start).count();
}

double run_seconds(const std::string& command) {
    const auto start = clock_type::now();
    if (std::system(command.c_str()) != 0) {
        std::fprintf(stderr, "failed: %s\n", command.c_str());
        std::exit(1);
    }
    return seconds_since(start);
}

void put(std::vector<std::uint8_t>& out, std::initializer_list<std::uint8_t> header, std::uint64_t payload,
         unsigned size) {
    out.insert(out.end(), header);
    for (unsigned i = 0; i < size; ++i) {
        out.push_back(static_cast<std::uint8_t>(payload >> (8 * i)));
    }
}

/// One record as a load of a Neoverse-class core writes it: address, latency
/// counters, events, data source, operation type, context and timestamp.
void append_spe_record(std::vector<std::uint8_t>& out, std::uint64_t n) {
    put(out, {0xB0}, 0xFFFF800010000000ULL + n * 4, 8);
    put(out, {0x99}, 20 + n % 7, 2);
    put(out, {0x49}, 0x02, 1);
    put(out, {0x52}, 0x0042, 2);
    put(out, {0xB3}, 0x0000000080000000ULL + n * 64, 8);
    put(out, {0x98}, 35 + n % 11, 2);
    put(out, {0x43}, 0x00, 1);
    put(out, {0x9A}, 3, 2);
    put(out, {0x65}, 1000 + static_cast<std::uint32_t>(n % 3), 4);
    put(out, {0x71}, 100000000ULL + n * 1000, 8);
}

std::filesystem::path write_spe_file(const std::filesystem::path& folder, std::uint64_t mebibytes) {
    const auto path = folder / "spe.bin";
    std::ofstream out(path, std::ios::binary);
    const std::uint64_t total = mebibytes << 20;
    std::vector<std::uint8_t> chunk;
    std::uint64_t written = 0;
    std::uint64_t n = 0;
    while (written < total) {
        chunk.clear();
        while (chunk.size() < (4U << 20)) {
            append_spe_record(chunk, n++);
        }
        out.write(reinterpret_cast<const char*>(chunk.data()), static_cast<std::streamsize>(chunk.size()));
        written += chunk.size();
    }
    return path;
}

std::string read_zstd(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    const std::string compressed{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    std::string text;
    ZSTD_DStream* stream = ZSTD_createDStream();
    ZSTD_initDStream(stream);
    ZSTD_inBuffer input{compressed.data(), compressed.size(), 0};
    std::string chunk(ZSTD_DStreamOutSize(), '\0');
    while (input.pos < input.size) {
        ZSTD_outBuffer output{chunk.data(), chunk.size(), 0};
        const std::size_t status = ZSTD_decompressStream(stream, &output, &input);
        if (ZSTD_isError(status)) {
            std::fprintf(stderr, "cannot read %s\n", path.c_str());
            std::exit(1);
        }
        text.append(chunk.data(), output.pos);
    }
    ZSTD_freeDStream(stream);
    return text;
}

std::filesystem::path write_trace_file(const std::filesystem::path& folder, std::uint64_t lines) {
    const std::string recorded = read_zstd(std::filesystem::path(LUMETRA_SOURCE_DIR) /
                                           "modules/data-source/ftrace/testdata/kernel-recording/trace.txt.zst");
    std::vector<std::string> events;
    std::size_t position = 0;
    while (position < recorded.size()) {
        const std::size_t end = recorded.find('\n', position);
        const std::string line = recorded.substr(position, end - position);
        if (!line.empty() && line[0] != '#') {
            events.push_back(line);
        }
        position = end + 1;
    }
    const auto path = folder / "trace.txt";
    std::ofstream out(path);
    for (std::uint64_t i = 0; i < lines; ++i) {
        std::string line = events[i % events.size()];
        // A fresh time for every line: seconds.microseconds after the CPU.
        const std::size_t colon = line.find(": ");
        const std::size_t time_start = line.rfind(' ', colon - 1) + 1;
        char time[32];
        std::snprintf(time, sizeof time, "%llu.%06llu", static_cast<unsigned long long>(1000 + i / 1000000),
                      static_cast<unsigned long long>(i % 1000000));
        line.replace(time_start, colon - time_start, time);
        out << line << '\n';
    }
    return path;
}

struct counting_consumer_t final : jubrelformat::external::i_external_event_consumer_t {
    std::uint64_t times = 0;
    std::uint64_t cuts = 0;
    void extend_time_range(const timestamp_tuple_t&) override { ++times; }
    void mark_warning() override {}
    void cut(std::uint64_t) override { ++cuts; }
};

template <typename Function>
double for_each_block(const std::filesystem::path& path, Function&& function) {
    std::FILE* file = std::fopen(path.c_str(), "rb");
    std::vector<std::uint8_t> block(block_size);
    const auto start = clock_type::now();
    std::size_t length = 0;
    while ((length = std::fread(block.data(), 1, block.size(), file)) > 0) {
        function(std::span<const std::uint8_t>(block.data(), length));
    }
    const double seconds = seconds_since(start);
    std::fclose(file);
    return seconds;
}

}  // namespace

int main(int argc, char** argv) {
    std::filesystem::path folder;
    bool remove_folder = false;
    if (argc > 1) {
        folder = argv[1];
    } else {
        char pattern[] = "/tmp/bench-trace-sources-XXXXXX";
        folder = ::mkdtemp(pattern);
        remove_folder = true;
    }
    const std::uint64_t spe_mebibytes = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1024;
    const std::uint64_t trace_lines = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 2000000;

    const auto spe_path = write_spe_file(folder, spe_mebibytes);
    const double spe_bytes = static_cast<double>(std::filesystem::file_size(spe_path));
    std::uint64_t records = 0;
    ds::spe::spe_decoding_state_t state;
    const double spe_seconds = for_each_block(spe_path, [&](std::span<const std::uint8_t> bytes) {
        ds::spe::decode_spe_span(state, bytes, [&](ds::spe::spe_record_t&&) { ++records; });
    });
    // Through a pipe: given a regular file, wc -c only asks for its size.
    const double wc_seconds =
        run_seconds("cat '" + spe_path.string() + "' | wc -c >'" + (folder / "wc.out").string() + "'");
    const double spe_rate = spe_bytes / spe_seconds / 1e6;
    const double wc_rate = spe_bytes / wc_seconds / 1e6;
    std::printf("SPE: %.0f MB in %.2f s = %.0f MB/s (%llu records); wc -c %.2f s = %.0f MB/s\n", spe_bytes / 1e6,
                spe_seconds, spe_rate, static_cast<unsigned long long>(records), wc_seconds, wc_rate);
    std::filesystem::remove(spe_path);

    const auto trace_path = write_trace_file(folder, trace_lines);
    counting_consumer_t consumer;
    jubrelformat::external::estate_ftrace_v1_t estate(consumer);
    const double estate_seconds = for_each_block(trace_path, [&](std::span<const std::uint8_t> bytes) {
        estate.process_block(bytes.data(), bytes.size());
    });
    std::string grep_pattern(jubrelformat::external::ftrace_text_line_pattern);
    for (std::size_t at = grep_pattern.find("\\d"); at != std::string::npos; at = grep_pattern.find("\\d")) {
        grep_pattern.replace(at, 2, "[0-9]");
    }
    // Not to /dev/null: GNU grep then stops at the first match.
    const auto grep_output = folder / "grep.out";
    const double grep_seconds = run_seconds("grep -cE '" + grep_pattern + "' '" + trace_path.string() + "' >'" +
                                            grep_output.string() + "'");
    const double lines = static_cast<double>(trace_lines);
    std::printf("ftrace text: %llu lines in %.2f s = %.0f lines/s (%llu timed); grep -cE %.2f s = %.0f lines/s\n",
                static_cast<unsigned long long>(trace_lines), estate_seconds, lines / estate_seconds,
                static_cast<unsigned long long>(consumer.times), grep_seconds, lines / grep_seconds);
    std::printf("Closing note: SPE decoding runs at %.2fx the speed of wc -c (target 300 MB/s: %s); "
                "the ftrace text estate at %.2fx the speed of grep -cE.\n",
                spe_rate / wc_rate, spe_rate >= 300 ? "met" : "missed", grep_seconds / estate_seconds);
    std::filesystem::remove(trace_path);
    std::filesystem::remove(grep_output);
    std::filesystem::remove(folder / "wc.out");
    if (remove_folder) {
        std::filesystem::remove_all(folder);
    }
    return 0;
}
