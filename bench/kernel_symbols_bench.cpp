// Covering lookups of kernel symbols against a plain binary search.
//   bench_kernel_symbols [lookups]
// Reads the host's /proc/kallsyms (addresses are visible only to root with
// kptr_restrict allowing it), saves the code symbols as "kernel-symbols.xml"
// in a temporary directory and reads them back, then resolves `lookups`
// addresses (default 10^7; half within 64 bytes after a symbol start, half
// uniform over the symbol range) with find_covering_kernel_symbol and with
// std::upper_bound over a sorted vector of the same start addresses applying
// the same coverage rule. Prints lookups/s of each and the ratio, once with
// the caller reading the found entry and once for the search alone, and
// checks that both found the same symbols.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "analysis/db/read/metadata/db_kernel_symbols_metadata.h"
#include "analysis/db/write/metadata/kernel_symbols_xml.h"

namespace {

using namespace corlith;
using clock_type = std::chrono::steady_clock;
using corlith::ds::lnx::kallsyms_entry_t;

constexpr std::uint64_t max_symbol_size = 0x4000;

std::vector<kallsyms_entry_t> read_host_kallsyms() {
    std::ifstream kallsyms("/proc/kallsyms");
    std::vector<kallsyms_entry_t> entries;
    std::string line;
    while (std::getline(kallsyms, line)) {
        std::istringstream fields(line);
        std::string address;
        std::string type;
        std::string name;
        std::string module;
        fields >> address >> type >> name >> module;
        if (type.size() != 1 || name.empty()) {
            continue;
        }
        if (module.size() > 2 && module.front() == '[') {
            module = module.substr(1, module.size() - 2);
        }
        const char t = type[0];
        if (t != 'T' && t != 't' && t != 'W' && t != 'w') {
            continue;
        }
        entries.push_back(kallsyms_entry_t{module, name, std::stoull(address, nullptr, 16), t});
    }
    return entries;
}

/// The baseline: the last start at or below the address, covering up to the
/// next higher start when a symbol of its module starts there, else at most
/// 16 KiB and never reaching the next higher start. Gives the index of that
/// start, or the size of `starts` when nothing covers the address. `entries`
/// are sorted by address and `starts` are their addresses.
std::size_t baseline_lookup(const std::vector<kallsyms_entry_t>& entries, const std::vector<std::uint64_t>& starts,
                            std::uint64_t address) {
    auto next = std::upper_bound(starts.begin(), starts.end(), address);
    if (next == starts.begin()) {
        return starts.size();
    }
    const std::uint64_t start = *(next - 1);
    const std::size_t found = static_cast<std::size_t>(next - starts.begin() - 1);
    // Past the last start the distance to the top of the address space
    // (2^64, computed modulo 2^64) bounds the symbol.
    const std::uint64_t next_start = next != starts.end() ? *next : 0;
    bool same_module = false;
    for (auto at = next; at != starts.end() && *at == next_start; ++at) {
        same_module = same_module ||
                      entries[static_cast<std::size_t>(at - starts.begin())].module == entries[found].module;
    }
    const std::uint64_t limit = same_module ? next_start - start : std::min(max_symbol_size, next_start - start);
    if (address - start >= limit) {
        return starts.size();
    }
    return found;
}

double seconds_since(clock_type::time_point start) {
    return std::chrono::duration<double>(clock_type::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
    const std::size_t lookups = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 10000000;
    std::vector<kallsyms_entry_t> entries = read_host_kallsyms();
    const bool visible =
        std::any_of(entries.begin(), entries.end(), [](const kallsyms_entry_t& e) { return e.start_address != 0; });
    if (entries.empty() || !visible) {
        std::fprintf(stderr, "/proc/kallsyms shows no code symbol addresses (needs root and kptr_restrict 0 or 1)\n");
        return 2;
    }

    char pattern[] = "/tmp/kernel-symbols-bench-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    const std::filesystem::path directory(pattern);
    auto writer = analysis::db::write::create_kernel_symbols_xml_document();
    analysis::db::write::write_kernel_symbols_element(*writer, vm_uid_t{0}, entries);
    analysis::db::write::save_kernel_symbols_xml(*writer, directory);
    writer.reset();
    const auto load_start = clock_type::now();
    const analysis::db_kernel_symbols_metadata_t metadata = analysis::read_kernel_symbols_metadata(directory);
    const double load_seconds = seconds_since(load_start);
    std::filesystem::remove_all(directory);

    // The baseline keeps the entries sorted by address beside a vector of
    // their starts, and gives the caller the entry as the map does.
    std::stable_sort(entries.begin(), entries.end(), [](const kallsyms_entry_t& a, const kallsyms_entry_t& b) {
        return a.start_address < b.start_address;
    });
    std::vector<std::uint64_t> starts;
    starts.reserve(entries.size());
    for (const kallsyms_entry_t& entry : entries) {
        starts.push_back(entry.start_address);
    }
    const std::uint64_t low = starts.front();
    const std::uint64_t high = starts.back() + max_symbol_size;

    std::mt19937_64 random(42);
    std::vector<std::uint64_t> addresses(lookups);
    for (std::size_t i = 0; i < lookups; ++i) {
        addresses[i] = i % 2 == 0 ? starts[random() % starts.size()] + random() % 64 : low + random() % (high - low);
    }

    // With `read_entry` the caller reads the found entry (as a symboliser
    // does); without it only the search itself is timed.
    const auto run_map = [&](bool read_entry) {
        const auto start = clock_type::now();
        std::uint64_t checksum = 0;
        for (const std::uint64_t address : addresses) {
            const kallsyms_entry_t* found = analysis::find_covering_kernel_symbol(metadata, vm_uid_t{0}, address);
            checksum += found == nullptr ? 1 : read_entry ? found->start_address : 2;
        }
        return std::pair{seconds_since(start), checksum};
    };
    const auto run_baseline = [&](bool read_entry) {
        const auto start = clock_type::now();
        std::uint64_t checksum = 0;
        for (const std::uint64_t address : addresses) {
            const std::size_t index = baseline_lookup(entries, starts, address);
            checksum += index == starts.size() ? 1 : read_entry ? entries[index].start_address : 2;
        }
        return std::pair{seconds_since(start), checksum};
    };

    std::printf("kernel code symbols: %zu (file read in %.3f s), %zu lookups\n", entries.size(), load_seconds,
                lookups);
    for (const bool read_entry : {true, false}) {
        // Best of five runs each, interleaved, against a loaded machine.
        double map_best = 1e300;
        double baseline_best = 1e300;
        std::uint64_t map_checksum = 0;
        std::uint64_t baseline_checksum = 0;
        for (int round = 0; round < 5; ++round) {
            const auto [map_seconds, map_sum] = run_map(read_entry);
            const auto [baseline_seconds, baseline_sum] = run_baseline(read_entry);
            map_best = std::min(map_best, map_seconds);
            baseline_best = std::min(baseline_best, baseline_seconds);
            map_checksum = map_sum;
            baseline_checksum = baseline_sum;
        }
        if (map_checksum != baseline_checksum) {
            std::fprintf(stderr, "the two lookups disagree (checksums %llu and %llu)\n",
                         static_cast<unsigned long long>(map_checksum),
                         static_cast<unsigned long long>(baseline_checksum));
            return 1;
        }
        const double map_rate = static_cast<double>(lookups) / map_best;
        const double baseline_rate = static_cast<double>(lookups) / baseline_best;
        std::printf("%s\n", read_entry ? "lookup and read of the entry:" : "search only:");
        std::printf("  find_covering_kernel_symbol:     %.3g lookups/s\n", map_rate);
        std::printf("  std::upper_bound on the starts:  %.3g lookups/s\n", baseline_rate);
        std::printf("  ratio (covering / upper_bound):  %.2f\n", map_rate / baseline_rate);
    }
    return 0;
}
