// Write speed of the engine export (symbols file, call tree and both
// call-path files) against dd writing the same number of bytes into the same
// directory. A plain program:
//   bench_report_export [folder] [symbols] [nodes]

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "analysis/report/engine_export.h"
#include "analysis/report/profile_report.h"
#include "core/filesystem_utils.h"

namespace {

using namespace corlith;
using namespace corlith::analysis;
using clock_type = std::chrono::steady_clock;

// Reads the steady clock, so a change of the wall clock during a run cannot distort an interval.
double seconds_since(clock_type::time_point start) {
    return std::chrono::duration<double>(clock_type::now() - start).count();
}

/// Cells are the row's values as integers, a share in the second column.
class provider_t final : public report::row_col_value_provider_t {
public:
    [[nodiscard]] report::cell_value_t get_value(std::uint64_t column, std::span<const std::int64_t> totals,
                                                 std::span<const std::int64_t> row) const override {
        // The share is computed from the first column alone: row[0] against totals[0]. The row's
        // own second value is not read, so a row of {1, 1} with totals of 1,000,000 gives 1 out of
        // 1,000,000.
        if (column == 1) {
            return report::cell_value_t::make_number_percent(row[0], totals[0]);
        }
        return report::cell_value_t(row[column]);
    }
};

// Returns the seconds from just before the fork until dd has been reaped, so process start is part
// of the figure. dd gets no sync option, so the time can end before the data is on the disk.
double run_dd(const std::filesystem::path& folder, std::uint64_t bytes) {
    const std::string of = "of=" + (folder / "dd.bin").string();
    // Rounds up to whole 64 KiB blocks: 65,536 bytes give count=1 and 65,537 give count=2. dd
    // therefore writes up to 65,535 bytes more than asked for.
    const std::string count = "count=" + std::to_string((bytes + 65535) / 65536);
    const auto start = clock_type::now();
    const pid_t pid = ::fork();
    if (pid == 0) {
        // dd reports its statistics on stderr, which would otherwise mix with the benchmark's
        // output. If the exec fails, the child leaves through _exit, so it neither runs the
        // parent's exit handlers nor flushes its copied stdio buffers.
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 2);
        ::execlp("dd", "dd", "if=/dev/zero", of.c_str(), "bs=64K", count.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // Catches a dd killed by a signal as well as a nonzero exit, including the 127 the child uses
    // when dd could not be started.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "dd failed\n");
        std::exit(1);
    }
    // Taken before the removal, so deleting the file is not counted as writing.
    const double elapsed = seconds_since(start);
    std::filesystem::remove(folder / "dd.bin");
    return elapsed;
}

}  // namespace

int main(int argc, char** argv) {
    // Declared outside the branch so that it lives until main returns; with a folder argument it
    // stays default-constructed.
    temporary_directory_t scratch;
    std::filesystem::path folder;
    if (argc > 1) {
        folder = argv[1];
        std::filesystem::create_directories(folder);
    } else {
        scratch = create_temporary_directory("lumetra-export-bench-%%%%-%%%%");
        folder = scratch.path();
    }
    const std::uint64_t symbol_count = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 100'000;
    const std::uint64_t node_count = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 1'000'000;

    report::report_profile_metadata_t metadata;
    // Uids run from 1 to symbol_count without gaps. The tree below picks uids as 1 + index %
    // symbol_count, so each node refers to a symbol registered here.
    for (std::uint64_t i = 1; i <= symbol_count; ++i) {
        report::add_report_symbol(metadata, profile::global_symbol_uid_t{i}, profile::global_symbol_uid_t::unknown,
                                  "/usr/lib/libexample-" + std::to_string(i % 50) + ".so",
                                  "namespace::function_" + std::to_string(i) + "(int, char const*)");
    }

    // A root with about sqrt(n) children, each with as many children.
    report::call_path_roots_t roots;
    auto root = std::make_unique<report::callpath_tree_node_t>(std::vector<std::int64_t>{0, 0},
                                                               std::vector<std::int64_t>{1'000'000, 1'000'000});
    // Finds the smallest integer whose square reaches node_count: 1,000,000 gives 1000, and 10
    // gives 4.
    std::uint64_t fan_out = 1;
    while (fan_out * fan_out < node_count) {
        ++fan_out;
    }
    // Counts the root already. Both loops stop once node_count is reached, so the last child may
    // get fewer leaves: with the defaults it has 998 instead of 999.
    std::uint64_t made = 1;
    for (std::uint64_t a = 0; a < fan_out && made < node_count; ++a) {
        report::callpath_tree_node_t& child = root->child(profile::global_symbol_uid_t{1 + a % symbol_count});
        child.self = {1, 1};
        // A full child has itself plus fan_out - 1 leaves, each with a self value of 1, which adds
        // up to fan_out.
        child.total = {static_cast<std::int64_t>(fan_out), static_cast<std::int64_t>(fan_out)};
        ++made;
        for (std::uint64_t b = 0; b + 1 < fan_out && made < node_count; ++b) {
            report::callpath_tree_node_t& leaf = child.child(profile::global_symbol_uid_t{1 + b % symbol_count});
            leaf.self = {1, 1};
            leaf.total = {1, 1};
            ++made;
        }
    }
    // The map takes ownership of the tree, so root is empty from here on.
    roots.emplace(report::call_path_root_key_t{}, std::move(root));

    std::vector<report::column_properties_t> columns(2);
    columns[0].title = "Samples";
    columns[0].type = report::column_type_t::sample_counter;
    columns[1].title = "Share";
    columns[1].type = report::column_type_t::number_percent;
    // The same figures as the root's; with the default node count, 1000 children of 1000 each also
    // come to 1,000,000.
    const std::vector<std::int64_t> totals{1'000'000, 1'000'000};
    const provider_t provider;

    // Building the symbols and the tree stays outside the timed part, which covers only the four
    // files being written.
    const auto start = clock_type::now();
    report::write_symbols_json(folder / "symbols.json", metadata.symbols);
    report::write_group_engine_export(folder / "call_tree_samples.json", folder / "callpath_self_samples.json",
                                      folder / "callpath_total_samples.json", provider, columns, totals, roots);
    const double seconds = seconds_since(start);
    std::uint64_t bytes = 0;
    for (const char* name : {"symbols.json", "call_tree_samples.json", "callpath_self_samples.json",
                             "callpath_total_samples.json"}) {
        // The size must be read before the file is removed, and dd can start only when the sum is
        // known.
        bytes += std::filesystem::file_size(folder / name);
        std::filesystem::remove(folder / name);
    }
    const double dd_seconds = run_dd(folder, bytes);
    // Megabytes here are decimal, 1e6 bytes. Both rates use the export's byte count, not dd's
    // rounded one, so the ratio equals dd_seconds / seconds and a value above 1 means the export
    // was faster.
    const double rate = static_cast<double>(bytes) / 1e6 / seconds;
    const double dd_rate = static_cast<double>(bytes) / 1e6 / dd_seconds;
    std::printf("%llu symbols, %llu nodes: %llu bytes in %.3f s\n", static_cast<unsigned long long>(symbol_count),
                static_cast<unsigned long long>(made), static_cast<unsigned long long>(bytes), seconds);
    std::printf("engine export %8.1f MB/s\n", rate);
    std::printf("dd            %8.1f MB/s\n", dd_rate);
    std::printf("ratio to dd   %8.2f\n", rate / dd_rate);
    return 0;
}
