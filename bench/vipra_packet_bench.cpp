// Speed of the vipra packet buffer, in one run:
//   bench_vipra_packet [folder] [MiB]
// Writes <folder>/stream.bin, a synthetic little-endian stream of the size
// given (default 1024 MiB: a stream header, then timeline packets of 64 to
// 4160 data bytes, every fourth with a sequence number, and hardware
// counter packets), and <folder>/huge.bin, one 256 MiB huge packet. Then:
// 1. stream.bin read in 64 KiB chunks through the packet buffer into a
//    consumer that counts packets and data bytes;
// 2. huge.bin read in 4 KiB chunks the same way;
// 3. `cat <file> | wc -c` over each file (through a pipe, so that wc reads
//    the bytes rather than taking the size from the file system).
// Prints the rates and the ratios. The folder defaults to a new temporary
// folder, removed at the end.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "data-source/vipra/encapsulation/packet_buffer.h"

namespace {

namespace enc = corlith::ds::vipra::encapsulation;
using clock_type = std::chrono::steady_clock;

double seconds_since(clock_type::time_point start) {
    return std::chrono::duration<double>(clock_type::now() - start).count();
}

void put_u32(std::vector<char>& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        out.push_back(static_cast<char>(v >> (8 * i)));
    }
}

class counting_consumer_t final : public enc::vipra_packet_consumer_t {
public:
    std::uint8_t get_byte_order() override { return enc::little_endian; }
    bool consume_packet(const enc::header_t&, const std::uint8_t* data, std::size_t size) override {
        ++packets;
        bytes += size;
        checksum += size == 0 ? 0 : data[size - 1];
        return false;
    }
    std::uint64_t packets = 0;
    std::uint64_t bytes = 0;
    std::uint64_t checksum = 0;
};

void write_stream(const std::filesystem::path& path, std::uint64_t size) {
    std::ofstream out(path, std::ios::binary);
    std::vector<char> block;
    put_u32(block, 0);  // stream header: control packet id 0
    put_u32(block, 12);
    put_u32(block, 0x766E7472);
    put_u32(block, 0);
    put_u32(block, 0);
    std::uint64_t written = 0;
    std::uint32_t n = 0;
    while (written < size) {
        for (int i = 0; i < 1024; ++i, ++n) {
            if (n % 9 == 8) {
                put_u32(block, 3U << 26);  // hardware counters: timestamp and 20 records
                put_u32(block, 8 + 6 * 20);
                block.resize(block.size() + 8 + 6 * 20, static_cast<char>(n));
                continue;
            }
            const std::uint32_t data = 64 + (n * 2654435761U) % 4097;
            put_u32(block, (1U << 26) | (n & 0xFF));
            if (n % 4 == 0) {
                put_u32(block, (data + 4) | (1U << 24));
                put_u32(block, n);
            } else {
                put_u32(block, data);
            }
            block.resize(block.size() + data, static_cast<char>(n));
        }
        out.write(block.data(), static_cast<std::streamsize>(block.size()));
        written += block.size();
        block.clear();
    }
}

void write_huge(const std::filesystem::path& path, std::uint32_t data_size) {
    std::ofstream out(path, std::ios::binary);
    std::vector<char> header;
    put_u32(header, 2U << 26);
    put_u32(header, data_size);
    out.write(header.data(), 8);
    const std::vector<char> block(1 << 20, 0x5A);
    for (std::uint32_t left = data_size; left > 0;) {
        const std::uint32_t n = std::min<std::uint32_t>(left, block.size());
        out.write(block.data(), n);
        left -= n;
    }
}

struct result_t {
    double seconds = 0;
    std::uint64_t file_bytes = 0;
    counting_consumer_t consumer;
    std::size_t peak_capacity = 0;
};

result_t frame_file(const std::filesystem::path& path, std::size_t chunk) {
    result_t result;
    std::ifstream in(path, std::ios::binary);
    std::vector<std::uint8_t> buffer(chunk);
    enc::packet_buffer_t packets;
    const auto start = clock_type::now();
    while (in) {
        in.read(reinterpret_cast<char*>(buffer.data()), static_cast<std::streamsize>(chunk));
        const auto got = static_cast<std::size_t>(in.gcount());
        if (got == 0) {
            break;
        }
        result.file_bytes += got;
        enc::push(packets, buffer.data(), got, result.consumer);
        result.peak_capacity = std::max(result.peak_capacity, packets.pending.capacity());
    }
    result.seconds = seconds_since(start);
    return result;
}

double wc_seconds(const std::filesystem::path& path) {
    const auto start = clock_type::now();
    // Through a pipe: given the file itself, wc takes its size from stat.
    const std::string command = "cat '" + path.string() + "' | wc -c > /dev/null";
    if (std::system(command.c_str()) != 0) {
        std::fprintf(stderr, "failed: %s\n", command.c_str());
        std::exit(1);
    }
    return seconds_since(start);
}

double mb_per_s(std::uint64_t bytes, double seconds) { return static_cast<double>(bytes) / 1e6 / seconds; }

}  // namespace

int main(int argc, char** argv) {
    const bool own_folder = argc < 2;
    const std::filesystem::path folder =
        own_folder ? std::filesystem::temp_directory_path() / ("vipra-bench-" + std::to_string(::getpid()))
                   : std::filesystem::path(argv[1]);
    const std::uint64_t mib = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1024;
    std::filesystem::create_directories(folder);
    const auto stream_path = folder / "stream.bin";
    const auto huge_path = folder / "huge.bin";
    write_stream(stream_path, mib << 20);
    write_huge(huge_path, 256U << 20);

    const result_t stream = frame_file(stream_path, 64 * 1024);
    const double stream_wc = wc_seconds(stream_path);
    const result_t huge = frame_file(huge_path, 4 * 1024);
    const double huge_wc = wc_seconds(huge_path);

    std::printf("stream: %llu bytes, %llu packets, %llu data bytes in 64 KiB chunks: %.3f s, %.0f MB/s\n",
                static_cast<unsigned long long>(stream.file_bytes),
                static_cast<unsigned long long>(stream.consumer.packets),
                static_cast<unsigned long long>(stream.consumer.bytes), stream.seconds,
                mb_per_s(stream.file_bytes, stream.seconds));
    std::printf("stream: wc -c %.3f s, %.0f MB/s; framing / wc = %.2f\n", stream_wc,
                mb_per_s(stream.file_bytes, stream_wc), stream.seconds / stream_wc);
    std::printf("huge: %llu bytes in 4 KiB chunks, %llu packet(s): %.3f s, %.0f MB/s, peak buffer %.1f MiB\n",
                static_cast<unsigned long long>(huge.file_bytes),
                static_cast<unsigned long long>(huge.consumer.packets), huge.seconds,
                mb_per_s(huge.file_bytes, huge.seconds), static_cast<double>(huge.peak_capacity) / (1 << 20));
    std::printf("huge: wc -c %.3f s, %.0f MB/s; framing / wc = %.2f\n", huge_wc, mb_per_s(huge.file_bytes, huge_wc),
                huge.seconds / huge_wc);
    if (own_folder) {
        std::filesystem::remove_all(folder);
    }
    return huge.consumer.packets == 1 && stream.consumer.packets > 0 ? 0 : 1;
}
