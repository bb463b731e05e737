// Speed of the Perfetto packet splitter with the sequence state, in one run:
//   bench_perfetto_packet [folder] [MiB]
// A trace of render-stage events with interned contexts and specifications
// over four sequences is written as text and encoded by protoc over the
// vendored definitions; the encoded trace is repeated (a run of Trace
// messages is itself a Trace) into <folder>/trace.bin up to the size given
// (default 1024 MiB). Then, over the same file:
// 1. the file read in 64 KiB chunks through the splitter, every packet
//    through the sequence steps and the lookups of its render-stage event;
// 2. the same packets parsed in place from the whole file mapped as one
//    contiguous buffer, with the same sequence steps and lookups;
// 3. `cat <folder>/trace.bin > /dev/null`.
// The closing note prints the three rates and the ratios. The folder
// defaults to a new temporary folder, removed at the end.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "data-source/perfetto/trace_packet_parser.h"

namespace {

using namespace corlith;
namespace pf = corlith::ds::perfetto;
using clock_type = std::chrono::steady_clock;

constexpr std::size_t chunk_size = 64 * 1024;

double seconds_since(clock_type::time_point start) {
    return std::chrono::duration<double>(clock_type::now() - start).count();
}

void run(const std::string& command) {
    if (std::system(command.c_str()) != 0) {
        std::fprintf(stderr, "failed: %s\n", command.c_str());
        std::exit(1);
    }
}

std::string trace_text(int packets) {
    static const char* const names[] = {"fragment", "vertex", "binning", "compute", "clear image", "main"};
    std::ostringstream text;
    std::uint64_t time = 1'000'000;
    for (int i = 0; i < packets; ++i) {
        const int sequence = 1 + i % 4;
        time += 1000 + i % 777;
        text << "packet { trusted_packet_sequence_id: " << sequence << " timestamp: " << time;
        if (i < 4 || i % 500 == 0) {
            text << " incremental_state_cleared: true sequence_flags: 2"
                 << " trace_packet_defaults { timestamp_clock_id: 5 } interned_data {";
            for (int c = 0; c < 4; ++c) {
                text << " graphics_contexts { iid: " << c << " pid: " << 100 + c << " api: VULKAN }";
            }
            for (int s = 0; s < 6; ++s) {
                text << " gpu_specifications { iid: " << s << " name: \"" << names[s] << "\" category: "
                     << (s == 3 ? "COMPUTE" : "GRAPHICS") << " }";
            }
            text << " }";
        } else {
            text << " gpu_render_stage_event { event_id: " << i << " duration: " << 5000 + i % 999
                 << " hw_queue_iid: " << i % 6 << " stage_iid: " << (i + 1) % 6 << " context: " << i % 4
                 << " gpu_id: 0 submission_id: " << i / 8 << " render_target_handle: " << 0x7F0000000000ULL + i
                 << " command_buffer_handle: " << 0x7E0000000000ULL + i
                 << " extra_data { name: \"Labels\" value: \"frame " << i / 100 << "\" } }";
        }
        text << " }\n";
    }
    return text.str();
}

/// The sequence steps and lookups both readers make; returns a checksum so
/// that nothing is optimised away.
struct reader_t {
    pf::sequence_state_map_t sequences;
    std::uint64_t packets = 0;
    std::uint64_t checksum = 0;

    void take(const pf::trace_packet_t& packet) {
        ++packets;
        const pf::sequence_packet_t step = sequences.begin_packet(packet);
        if (!step.used || !packet.has_gpu_render_stage_event()) {
            return;
        }
        const auto& event = packet.gpu_render_stage_event();
        checksum += static_cast<std::uint64_t>(pf::graphics_context_pid(*step.state, event.context()));
        if (const pf::interned_spec_t* queue = pf::find_interned_entry(*step.state, event.hw_queue_iid())) {
            checksum += queue->kind;
        }
        if (const pf::interned_spec_t* stage = pf::find_interned_entry_2(*step.state, event.stage_iid())) {
            checksum += stage->kind;
        }
        if (step.timestamp) {
            checksum ^= step.timestamp->timestamp;
        }
    }
};

reader_t chunked(const std::filesystem::path& path) {
    reader_t reader;
    pf::trace_packet_parser_t parser;
    std::FILE* in = std::fopen(path.c_str(), "rb");
    std::vector<std::uint8_t> chunk(chunk_size);
    for (std::size_t got; (got = std::fread(chunk.data(), 1, chunk.size(), in)) > 0;) {
        const std::uint8_t* bytes = chunk.data();
        std::uint64_t left = got;
        while (left != 0) {
            pf::trace_packet_feed_result_t fed = pf::trace_packet_parser_feed(parser, bytes, left);
            if (fed.packet) {
                reader.take(*fed.packet);
            }
            bytes = fed.rest;
            left = fed.rest_length;
        }
    }
    std::fclose(in);
    return reader;
}

reader_t contiguous(const std::filesystem::path& path) {
    reader_t reader;
    const int fd = ::open(path.c_str(), O_RDONLY);
    struct stat info {};
    ::fstat(fd, &info);
    const auto size = static_cast<std::size_t>(info.st_size);
    auto* data = static_cast<const std::uint8_t*>(::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0));
    ::madvise(const_cast<std::uint8_t*>(data), size, MADV_SEQUENTIAL);
    std::size_t at = 0;
    pf::trace_packet_t packet;
    while (at < size) {
        ++at;  // the field header 0x0A
        std::uint32_t length = 0;
        for (unsigned shift = 0;; shift += 7) {
            const std::uint8_t byte = data[at++];
            length |= static_cast<std::uint32_t>(byte & 0x7FU) << shift;
            if ((byte & 0x80U) == 0) {
                break;
            }
        }
        packet.Clear();
        if (!packet.ParseFromArray(data + at, static_cast<int>(length))) {
            std::fprintf(stderr, "undecodable packet at %zu\n", at);
            std::exit(1);
        }
        reader.take(packet);
        at += length;
    }
    ::munmap(const_cast<std::uint8_t*>(data), size);
    ::close(fd);
    return reader;
}

}  // namespace

int main(int argc, char** argv) {
    const bool own_folder = argc < 2;
    const std::filesystem::path folder =
        own_folder ? std::filesystem::temp_directory_path() / ("perfetto-bench-" + std::to_string(::getpid()))
                   : std::filesystem::path(argv[1]);
    const std::uint64_t mebibytes = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1024;
    std::filesystem::create_directories(folder);

    std::ofstream(folder / "seed.txt") << trace_text(40000);
    run(std::string("protoc -I '") + PERFETTO_PROTO_ROOT +
        "' --encode=perfetto.protos.Trace perfetto/trace/trace.proto < '" + (folder / "seed.txt").string() +
        "' > '" + (folder / "seed.bin").string() + "'");
    std::string seed;
    {
        std::ifstream in(folder / "seed.bin", std::ios::binary);
        seed.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    const auto trace = folder / "trace.bin";
    {
        std::ofstream out(trace, std::ios::binary);
        for (std::uint64_t written = 0; written < (mebibytes << 20); written += seed.size()) {
            out.write(seed.data(), static_cast<std::streamsize>(seed.size()));
        }
    }
    const double megabytes = static_cast<double>(std::filesystem::file_size(trace)) / 1e6;
    // Warm the page cache so that every reader starts from the same place.
    run("cat '" + trace.string() + "' > /dev/null");

    auto start = clock_type::now();
    const reader_t split = chunked(trace);
    const double split_seconds = seconds_since(start);
    start = clock_type::now();
    const reader_t whole = contiguous(trace);
    const double whole_seconds = seconds_since(start);
    start = clock_type::now();
    run("cat '" + trace.string() + "' > /dev/null");
    const double cat_seconds = seconds_since(start);

    if (split.packets != whole.packets || split.checksum != whole.checksum) {
        std::fprintf(stderr, "the readers disagree: %llu/%llu packets\n",
                     static_cast<unsigned long long>(split.packets), static_cast<unsigned long long>(whole.packets));
        return 1;
    }
    const double split_rate = megabytes / split_seconds;
    const double whole_rate = megabytes / whole_seconds;
    const double cat_rate = megabytes / cat_seconds;
    std::printf("trace: %.0f MB, %llu packets\n", megabytes, static_cast<unsigned long long>(split.packets));
    std::printf("64 KiB chunks through the splitter: %.0f MB/s\n", split_rate);
    std::printf("one contiguous buffer:              %.0f MB/s\n", whole_rate);
    std::printf("cat > /dev/null:                    %.0f MB/s\n", cat_rate);
    std::printf("splitter / contiguous: %.2f, splitter / cat: %.3f\n", split_rate / whole_rate, split_rate / cat_rate);
    if (own_folder) {
        std::filesystem::remove_all(folder);
    }
    return 0;
}
