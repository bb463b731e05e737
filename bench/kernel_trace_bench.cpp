// Speed of the kernel ring-buffer page readers, in one run:
//   bench_kernel_trace [folder] [MiB]
// The recorded kernel pages of modules/data-source/ftrace/testdata are
// repeated, each copy's page times shifted past the previous copy's, into
// <folder>/pages.bin up to the size given (default 1024 MiB). Then, over the
// same file read in 64 KiB blocks:
// 1. the blocks alone (page cache reads, nothing done with them);
// 2. the first pass's page estate over the pass-one consumer, whose pieces
//    are taken after every block;
// 3. the second pass's page reader over the tracepoint processor with the
//    recording's formats, its events counted.
// The closing note prints the three rates and the ratios of 2 and 3 to 1.
// The folder defaults to a new temporary folder, removed at the end.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <unordered_map>
#include <vector>

#include "data-source/ftrace/tracepoint.h"
#include "jubrelformat/estate_ftrace/estate_ftrace.h"
#include "jubrelformat/pass_one/external_frame_index_builder/external_frame_index_builder.h"
#include "jubrelformat/pass_two/kernel_tracepoint_processor/kernel_trace_estates.h"

namespace {

using namespace corlith;
using clock_type = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr std::size_t block_size = 64 * 1024;

const fs::path recording = fs::path(LUMETRA_SOURCE_DIR) / "modules/data-source/ftrace/testdata/kernel-recording";

void run(const std::string& command) {
    if (std::system(command.c_str()) != 0) {
        std::fprintf(stderr, "failed: %s\n", command.c_str());
        std::exit(1);
    }
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

/// Reads `path` in blocks and hands each to `consume`; returns the seconds.
template <typename Consume>
double over_blocks(const fs::path& path, Consume&& consume) {
    std::vector<std::uint8_t> block(block_size);
    const int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0) {
        std::perror("open");
        std::exit(1);
    }
    const auto start = clock_type::now();
    for (;;) {
        const ssize_t got = ::read(fd, block.data(), block.size());
        if (got <= 0) break;
        consume(block.data(), static_cast<std::size_t>(got));
    }
    const double seconds = std::chrono::duration<double>(clock_type::now() - start).count();
    ::close(fd);
    return seconds;
}

}  // namespace

int main(int argc, char** argv) {
    const bool own_folder = argc < 2;
    const fs::path folder = own_folder ? fs::temp_directory_path() / ("kernel-trace-bench-" + std::to_string(::getpid()))
                                       : fs::path(argv[1]);
    const std::uint64_t mib = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1024;
    fs::create_directories(folder);
    run("zstd -q -f -dc '" + (recording / "pages.bin.zst").string() + "' > '" + (folder / "recorded.bin").string() + "'");
    const std::string recorded = read_file(folder / "recorded.bin");
    const auto header_page = ds::ftrace::parse_header_page_format(read_file(recording / "header_page"));
    const auto header_event = ds::ftrace::parse_header_event_format(read_file(recording / "header_event"));
    const jubrelformat::external::ftrace_page_layout_t layout = jubrelformat::external::make_ftrace_page_layout(header_event, header_page);
    const std::size_t pages = recorded.size() / layout.page_size;

    // The pages repeated with shifted times.
    std::uint64_t first = ~std::uint64_t{0};
    std::uint64_t last = 0;
    for (std::size_t i = 0; i < pages; ++i) {
        std::uint64_t stamp = 0;
        std::memcpy(&stamp, recorded.data() + i * layout.page_size, 8);
        first = std::min(first, stamp);
        last = std::max(last, stamp);
    }
    const std::uint64_t shift = last - first + 1'000'000'000ULL;
    {
        std::ofstream out(folder / "pages.bin", std::ios::binary);
        std::string copy = recorded.substr(0, pages * layout.page_size);
        const std::uint64_t total = mib * 1024 * 1024;
        for (std::uint64_t written = 0; written < total; written += copy.size()) {
            out.write(copy.data(), static_cast<std::streamsize>(copy.size()));
            for (std::size_t i = 0; i < pages; ++i) {
                std::uint64_t stamp = 0;
                std::memcpy(&stamp, copy.data() + i * layout.page_size, 8);
                stamp += shift;
                std::memcpy(copy.data() + i * layout.page_size, &stamp, 8);
            }
        }
    }
    const double bytes = static_cast<double>(fs::file_size(folder / "pages.bin"));
    const fs::path file = folder / "pages.bin";

    // Warm the page cache, then the plain reads.
    (void)over_blocks(file, [](const std::uint8_t*, std::size_t) {});
    std::uint64_t checksum = 0;
    const double read_seconds = over_blocks(file, [&](const std::uint8_t* data, std::size_t size) {
        checksum += data[0] + data[size - 1];
    });

    std::size_t pieces = 0;
    double pass_one_seconds = 0;
    {
        jubrelformat::pass_one::timestamp_tracking_external_event_consumer_t consumer;
        auto estate = jubrelformat::external::make_ftrace_page_time_estate(consumer, layout, 0);
        pass_one_seconds = over_blocks(file, [&](const std::uint8_t* data, std::size_t size) {
            estate->process_block(data, size);
            pieces += consumer.take_sub_frame_entries(size).size();
        });
    }

    std::unordered_map<std::uint64_t, ds::ftrace::tracepoint_format_t> formats;
    run("zstd -q -f -dc '" + (recording / "formats.txt.zst").string() + "' > '" + (folder / "formats.txt").string() +
        "'");
    {
        const std::string all = read_file(folder / "formats.txt");
        std::size_t at = 0;
        while ((at = all.find("@@@@ ", at)) != std::string::npos) {
            const std::size_t body = all.find('\n', at) + 1;
            const std::size_t next = all.find("@@@@ ", body);
            const std::string text = all.substr(body, next == std::string::npos ? std::string::npos : next - body);
            try {
                auto format = ds::ftrace::parse_tracepoint_format(text);
                formats.emplace(format.id, std::move(format));
            } catch (const std::exception&) {
            }
            at = body;
        }
    }
    std::uint64_t events = 0;
    double pass_two_seconds = 0;
    {
        jubrelformat::pass_two::atrace_counter_key_mapper_t keys;
        jubrelformat::pass_two::kernel_tracepoint_settings_t settings;
        settings.formats = &formats;
        settings.map_time = [](const timestamp_tuple_t& t) { return static_cast<std::int64_t>(t.timestamp); };
        settings.sink = [&events](std::int64_t, jubrelformat::pass_two::pass_two_event_t&&) { ++events; };
        settings.atrace_counters = &keys;
        settings.atrace_enabled = true;
        settings.sched_switch_enabled = true;
        jubrelformat::pass_two::kernel_tracepoint_processor_t processor(std::move(settings));
        auto estate = jubrelformat::pass_two::make_ftrace_page_estate(processor, layout, 0);
        pass_two_seconds = over_blocks(file, [&](const std::uint8_t* data, std::size_t size) {
            estate->process_block(data, size);
        });
    }

    const double mb = bytes / 1e6;
    std::printf("bytes %.0f (%zu recorded pages repeated), checksum %llu, pass-one pieces %zu, pass-two events %llu\n",
                bytes, pages, static_cast<unsigned long long>(checksum), pieces,
                static_cast<unsigned long long>(events));
    std::printf("page cache reads:   %8.1f MB/s\n", mb / read_seconds);
    std::printf("pass one (estate):  %8.1f MB/s  ratio %.3f\n", mb / pass_one_seconds, read_seconds / pass_one_seconds);
    std::printf("pass two (records): %8.1f MB/s  ratio %.3f\n", mb / pass_two_seconds, read_seconds / pass_two_seconds);
    if (own_folder) {
        fs::remove_all(folder);
    }
    return 0;
}
