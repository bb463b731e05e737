// The image metadata store's two hot paths against plain baselines:
// - 10^7 random address lookups through function_record_map_t (Eytzinger
//   index) against std::upper_bound over the sorted end addresses: compare the
//   items_per_second of the two (ratio expected >= 1);
// - read_image_metadata of a 10^5-symbol image against a plain sequential
//   read of both files: compare bytes_per_second.
// `build/bench/bench/bench_image_metadata`.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <random>
#include <vector>

#include "analysis/images/image_metadata_codec.h"
#include "analysis/images/image_metadata_reader.h"
#include "core/filesystem_utils.h"

namespace {
using namespace corlith;
using namespace corlith::analysis::images;

// Both the lookup table and the stored image are built with this many symbols. It must stay above
// zero, because the lookups take the first and last record without checking for an empty vector.
constexpr std::size_t symbol_count = 100000;
constexpr std::size_t lookups = 10000000;

// Builds records in rising address order that never overlap, which the binary search over end
// addresses relies on. The fixed seed gives both lookup benchmarks the same table.
std::vector<function_record_t> make_records() {
    std::vector<function_record_t> records(symbol_count);
    std::mt19937_64 random(5);
    std::uint64_t address = 0x400000;
    for (std::size_t i = 0; i < symbol_count; ++i) {
        records[i].uid = static_cast<symbol_uid_t>(i + 1);
        records[i].address = address;
        records[i].file_offset = address;
        // Sizes run from 4 to 256 bytes in steps of 4, and the gap after a record from 0 to 12.
        // With draws of 0 and 3, the record at 0x400000 has size 4 and the next one starts at
        // 0x400010, so some lookups fall between records.
        records[i].size = 4 + 4 * (random() % 64);
        address += records[i].size + 4 * (random() % 4);
    }
    return records;
}

// Draws addresses from low up to but excluding high. high must be greater than low, since the
// remainder is taken by their difference. The seed is fixed, so equal bounds give the same
// addresses in the same order.
std::vector<std::uint64_t> make_addresses(std::uint64_t low, std::uint64_t high) {
    std::mt19937_64 random(9);
    std::vector<std::uint64_t> addresses(lookups);
    for (auto& a : addresses) {
        a = low + random() % (high - low);
    }
    return addresses;
}

void BM_FunctionRecordMapLookup(benchmark::State& state) {
    auto records = make_records();
    // The bounds are copied out here because the records are moved into the map just below.
    const std::uint64_t low = records.front().address;
    const std::uint64_t high = records.back().address + records.back().size;
    const function_record_map_t map(image_instance_uid_t::first_free_uid, {}, {}, std::move(records), {}, {}, {}, 0,
                                    0, low, high);
    const auto addresses = make_addresses(low, high);
    for (auto _ : state) {
        std::size_t found = 0;
        for (const auto a : addresses) {
            found += map.find_function_record_by_address(a).record != nullptr ? 1 : 0;
        }
        benchmark::DoNotOptimize(found);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * lookups));
}
BENCHMARK(BM_FunctionRecordMapLookup)->Unit(benchmark::kMillisecond);

void BM_UpperBoundLookup(benchmark::State& state) {
    const auto records = make_records();
    std::vector<std::uint64_t> ends;
    // Since records are sorted and disjoint, their ends rise too, and the index of an end is also
    // the index of its record.
    for (const auto& r : records) {
        ends.push_back(r.address + r.size);
    }
    const auto addresses = make_addresses(records.front().address, ends.back());
    for (auto _ : state) {
        std::size_t found = 0;
        for (const auto a : addresses) {
            // Finds the first end greater than the address, the only record that can hold it. An
            // address equal to an end belongs to a later record: with a record at 0x400000 of size
            // 4, 0x400004 skips it.
            const auto it = std::upper_bound(ends.begin(), ends.end(), a);
            if (it != ends.end()) {
                const auto& r = records[static_cast<std::size_t>(it - ends.begin())];
                // The end is already known to lie past the address, so the start alone tells a hit
                // from an address in the gap before the record.
                found += (r.address <= a) ? 1 : 0;
            }
        }
        benchmark::DoNotOptimize(found);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * lookups));
}
BENCHMARK(BM_UpperBoundLookup)->Unit(benchmark::kMillisecond);

// A 10^5-symbol image in a temporary directory, written once.
const std::filesystem::path& image_directory() {
    // The static keeps the directory alive until the program exits, so the returned reference
    // stays valid across benchmarks.
    static const temporary_directory_t directory = [] {
        auto dir = create_temporary_directory("image-metadata-bench-%%%%-%%%%");
        image_metadata_header_t header;
        header.architecture = basic_architecture_t::aarch64;
        auto writer = open_image_metadata_writer(dir.path() / "functions.bin", dir.path() / "opcodes.bin", header);
        const std::vector<std::uint8_t> code(16, 0x1F);
        for (std::size_t i = 0; i < symbol_count; ++i) {
            image_symbol_t symbol;
            // Symbols lie back to back, 16 bytes each: number 2 starts at 0x1020.
            symbol.address = 0x1000 + 16 * i;
            symbol.file_offset = symbol.address;
            symbol.size = 16;
            symbol.names = {"function_" + std::to_string(i), "function_" + std::to_string(i) + "()"};
            symbol.source_line_mapping = source_line_t{1, static_cast<std::uint32_t>(i)};
            // Each symbol is written as a symbol, then one region covering its 16 bytes, then four
            // opcodes at positions 0, 4, 8 and 12, counted from the symbol's start.
            writer->begin_symbol(symbol, code);
            writer->begin_region(instruction_family_t::a64, 16);
            for (std::uint64_t pos = 0; pos < 16; pos += 4) {
                opcode_properties_t op;
                op.pos = pos;
                op.size = 4;
                op.source = {1, static_cast<std::uint32_t>(i + pos)};
                op.has_properties = true;
                writer->add_opcode(op);
            }
        }
        // The writer is finished and closed before anything reads the files or asks for their
        // sizes.
        writer->finish();
        writer->close();
        std::ofstream(dir.path() / "inlines.xml") << "<inlines version=\"1\"/>";
        std::ofstream(dir.path() / "sources.xml") << "<sources version=\"1\" path=\"/bench\"/>";
        return dir;
    }();
    return directory.path();
}

// Counts just the two binary files, so both read benchmarks report their rate over the same number
// of bytes; the XML files are left out.
std::int64_t image_bytes() {
    return static_cast<std::int64_t>(std::filesystem::file_size(image_directory() / "functions.bin") +
                                     std::filesystem::file_size(image_directory() / "opcodes.bin"));
}

void BM_ReadImageMetadata(benchmark::State& state) {
    // Asking for the directory before the loop keeps the writing of the files out of the measured
    // time.
    const auto& dir = image_directory();
    const std::atomic<bool> cancel{false};
    for (auto _ : state) {
        warning_tracker_t warnings;
        // The map is released at the end of each iteration, so the time covers freeing it as well
        // as reading it.
        auto map = read_image_metadata(image_instance_uid_t::first_free_uid, {dir, "bench", ""}, cancel, warnings);
        benchmark::DoNotOptimize(map.get());
    }
    state.SetBytesProcessed(state.iterations() * image_bytes());
}
BENCHMARK(BM_ReadImageMetadata)->Unit(benchmark::kMillisecond);

void BM_SequentialReadOfBothFiles(benchmark::State& state) {
    const auto& dir = image_directory();
    std::vector<char> buffer(1 << 16);
    for (auto _ : state) {
        std::uint64_t sum = 0;
        for (const char* name : {"functions.bin", "opcodes.bin"}) {
            std::ifstream in(dir / name, std::ios::binary);
            // A last block shorter than the buffer makes read fail but leaves a nonzero gcount, so
            // it still counts. The next read then gets nothing and ends the loop.
            while (in.read(buffer.data(), static_cast<std::streamsize>(buffer.size())) || in.gcount() > 0) {
                sum += static_cast<unsigned char>(buffer[0]);
            }
        }
        benchmark::DoNotOptimize(sum);
    }
    state.SetBytesProcessed(state.iterations() * image_bytes());
}
BENCHMARK(BM_SequentialReadOfBothFiles)->Unit(benchmark::kMillisecond);

}  // namespace
