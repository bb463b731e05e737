// The jitted code map's two hot paths against plain baselines:
// - build_jitted_code_map over a 200 MB jitdump file (records that node wrote,
//   repeated with rising timestamps) against `cat file > /dev/null`: compare
//   bytes_per_second;
// - 10^7 random find_jitted_code lookups over one sorted generation against
//   std::upper_bound over the same start addresses: compare items_per_second.
// `build/bench/bench/bench_jitdump` (needs node on PATH).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "core/filesystem_utils.h"
#include "jitdump/jitdump.h"

namespace {
using namespace corlith;
using namespace corlith::jitdump;

// A lower bound, not an exact size: the dump grows by whole copies of the records until it reaches
// this.
constexpr std::size_t target_size = 200u << 20;
constexpr std::size_t lookups = 10000000;

std::vector<char> read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// A large jitdump: node's header, then its records over and over, each copy
// with timestamps after those of the copy before.
std::filesystem::path make_large_dump(const std::filesystem::path& dir) {
    // Node runs inside the directory so that its dump lands there. The file is then found by its
    // extension, before the large dump with the same extension is created.
    const std::string command = "cd '" + dir.string() +
                                "' && node --perf-prof -e 'let s=0; for(let i=0;i<3e6;i++){s+=i%7}' >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0) throw std::runtime_error("node failed");
    std::filesystem::path written;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
        if (e.path().extension() == ".dump") written = e.path();
    }
    const std::vector<char> node = read_file(written);
    // The first 40 bytes are kept apart as the header, which is written once; just the records
    // after them are repeated.
    std::vector<char> records(node.begin() + 40, node.end());
    std::uint64_t span = 0;
    // Walks the records by their own length, read at offset 4, with the timestamp at offset 8.
    // memcpy is used because a record may start at an unaligned position.
    for (std::size_t at = 0; at + 16 <= records.size();) {
        std::uint32_t size = 0;
        std::uint64_t time = 0;
        std::memcpy(&size, records.data() + at + 4, 4);
        std::memcpy(&time, records.data() + at + 8, 8);
        // Holds the greatest timestamp found, not the distance between first and last.
        span = std::max(span, time);
        // A length below the 16 bytes read here ends the walk; a length of 0 would otherwise
        // repeat the same position forever.
        if (size < 16) break;
        at += size;
    }
    const auto path = dir / "jit-1.dump";
    std::ofstream out(path, std::ios::binary);
    out.write(node.data(), 40);
    std::size_t written_bytes = 40;
    for (std::uint64_t copy = 0; written_bytes < target_size; ++copy) {
        std::vector<char> shifted = records;
        for (std::size_t at = 0; at + 16 <= shifted.size();) {
            std::uint32_t size = 0;
            std::uint64_t time = 0;
            std::memcpy(&size, shifted.data() + at + 4, 4);
            std::memcpy(&time, shifted.data() + at + 8, 8);
            // Moves each copy past the greatest timestamp of the one before. With a span of 500,
            // copy 0 ends at 500 at the latest and copy 1 starts at 501 at the earliest.
            time += copy * (span + 1);
            std::memcpy(shifted.data() + at + 8, &time, 8);
            if (size < 16) break;
            at += size;
        }
        out.write(shifted.data(), static_cast<std::streamsize>(shifted.size()));
        written_bytes += shifted.size();
    }
    return path;
}

struct large_dump_t {
    // Must stay declared before path, whose initializer writes into this directory.
    temporary_directory_t dir = create_temporary_directory("jitdump-bench-%%%%-%%%%");
    std::filesystem::path path = make_large_dump(dir.path());
};

// The first caller pays for running node and writing the dump. Both benchmarks call this ahead of
// their timed loop and share the one file.
large_dump_t& large_dump() {
    static large_dump_t dump;
    return dump;
}

void BM_BuildJittedCodeMap(benchmark::State& state) {
    const auto& path = large_dump().path;
    for (auto _ : state) {
        const jitted_code_map_t map = build_jitted_code_map({path});
        benchmark::DoNotOptimize(map.processes.size());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * std::filesystem::file_size(path)));
}

void BM_CatToDevNull(benchmark::State& state) {
    const auto& path = large_dump().path;
    const std::string command = "cat '" + path.string() + "' > /dev/null";
    for (auto _ : state) {
        if (std::system(command.c_str()) != 0) state.SkipWithError("cat failed");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * std::filesystem::file_size(path)));
}

constexpr std::size_t region_count = 100000;

std::vector<std::uint64_t> region_starts() {
    std::vector<std::uint64_t> starts(region_count);
    // Starts are 0x100 apart while the code in each region is 0xC0 long, so about a quarter of the
    // random addresses hit a gap.
    for (std::size_t i = 0; i < region_count; ++i) starts[i] = 0x10000 + i * 0x100;
    return starts;
}

std::vector<std::uint64_t> random_addresses() {
    std::mt19937_64 random(3);
    std::vector<std::uint64_t> addresses(lookups);
    for (auto& a : addresses) a = 0x10000 + random() % (region_count * 0x100);
    return addresses;
}

void BM_FindJittedCode(benchmark::State& state) {
    process_code_maps_t processes;
    process_code_map_t& process = processes[1];
    // Entries go in by rising address under key 1, the same key the lookups pass.
    for (const std::uint64_t start : region_starts()) {
        jitted_code_entry_t entry;
        entry.code_addr = start;
        entry.code_size = 0xC0;
        add_jitted_code_entry(process, std::move(entry));
    }
    const auto addresses = random_addresses();
    for (auto _ : state) {
        std::size_t found = 0;
        for (const auto a : addresses) found += find_jitted_code(processes, 1, 10, a) != nullptr ? 1 : 0;
        benchmark::DoNotOptimize(found);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * lookups));
}

void BM_UpperBound(benchmark::State& state) {
    const auto starts = region_starts();
    const auto addresses = random_addresses();
    for (auto _ : state) {
        std::size_t found = 0;
        for (const auto a : addresses) {
            const auto after = std::upper_bound(starts.begin(), starts.end(), a);
            // The last start not above the address is the one before the search result; the begin
            // test keeps std::prev in range. For 0x10150 that start is 0x10100 and the distance
            // 0x50 is a hit, while 0x101D0 is 0xD0 away and misses.
            found += (after != starts.begin() && a - *std::prev(after) < 0xC0) ? 1 : 0;
        }
        benchmark::DoNotOptimize(found);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * lookups));
}

// Rates use wall time because cat runs in a child process, whose work would not show in this
// process's CPU time. The count is fixed at three since each iteration goes through the whole
// dump.
BENCHMARK(BM_BuildJittedCodeMap)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_CatToDevNull)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_FindJittedCode)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_UpperBound)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
