// The SPE report of a two-cluster capture: generation (the SPE pass and the
// opening of the report) and loading of both groups.
//   bench_spe_report [records] [workers]
// Writes a capture directory under the temporary directory whose analysis
// database holds `records` (default 5000000) SPE
// samples in the converter's encoding over 16 threads of one machine, on 4
// CPUs in two clusters, at addresses in 256 kernel functions. Then generates the SPE report with `workers` (default 8) workers and
// loads its groups "spe" and "spe_multi_cluster". Prints, per phase, the wall
// time and records/s, and at the end the peak RSS against the lower bound of
// what the loaded data needs: its rows and call-tree nodes at 2 × 140 counts
// of 8 bytes per array (the clustered group's width).
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "analysis/images/const_image_map/const_image_map.h"
#include "analysis/report/generation/generator_helpers.h"
#include "analysis/report/generation/spe_raw_counters.h"
#include "analysis/report/generation/spe_report.h"
#include "core/executors/simple_thread_executor.h"
#include "core/filesystem_utils.h"
#include "jitdump/jitdump.h"
#include "modules/analysis/src/report/generation/report_generation_test_support.h"
#include "modules/analysis/src/report/generation/spe_db_sample_test_support.h"

namespace {

using namespace corlith;
using namespace corlith::analysis;
using clock_type = std::chrono::steady_clock;
namespace fs = std::filesystem;

// Used both for writing the streams and for the thread filter in main. The stream keys are 11 + t,
// so 11 to 26; both places must agree or samples are filtered out.
constexpr std::uint64_t thread_count = 16;
constexpr std::uint64_t function_count = 256;
// Function f begins at kernel_base + f * 0x100, in the symbol file and in the sample addresses
// alike.
constexpr std::uint64_t kernel_base = 0xFFFF800000100000ULL;

class null_factory_t final : public percent_progress_monitor_factory_t {
public:
    // Returns an empty wrapper, so progress reporting adds no work of its own to the measured
    // phases.
    percent_progress_monitor_wrapper_t create_monitor(std::string_view) override { return {}; }
};

double seconds_since(clock_type::time_point start) {
    return std::chrono::duration<double>(clock_type::now() - start).count();
}

// ru_maxrss is in KiB on Linux, hence the factor. It is a high-water mark that never falls, so
// later readings also include the writing of the capture.
std::uint64_t peak_rss_bytes() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<std::uint64_t>(usage.ru_maxrss) * 1024;
}

void write_capture(report::test::test_capture_t& capture, std::uint64_t records) {
    // CPUs 0 and 1 belong to cluster 0, CPUs 2 and 3 to cluster 1. The samples draw their core
    // from 0 to 3, so both clusters get data, which the multi-cluster group needs.
    report::test::write_text_file(
        capture.capture.database_directory() / "devices.xml",
        R"(<?xml version="1.0" encoding="UTF-8"?><devices><clusters>)"
        R"(<cluster id="0" name="little"><cpu vm="0" no="0" cpuid="0x41" name="little" relativecoreid="0"/>)"
        R"(<cpu vm="0" no="1" cpuid="0x41" name="little" relativecoreid="1"/></cluster>)"
        R"(<cluster id="1" name="big"><cpu vm="0" no="2" cpuid="0x42" name="big" relativecoreid="0"/>)"
        R"(<cpu vm="0" no="3" cpuid="0x42" name="big" relativecoreid="1"/></cluster></clusters></devices>)");
    std::string symbols = R"(<?xml version="1.0" encoding="UTF-8"?><kallsyms version="1"><vm id="0">)";
    for (std::uint64_t f = 0; f < function_count; ++f) {
        // Symbols lie 0x100 apart. The largest offset a sample adds is 63 * 4 = 252, or 0xFC, so
        // each address stays inside the function it was drawn for: f = 3 covers 0xFFFF800000100300
        // up to 0xFFFF8000001003FC.
        symbols += "<symbol module=\"\" name=\"f" + std::to_string(f) + "\" type=\"T\" address=\"" +
                   std::to_string(kernel_base + f * 0x100) + "\"/>";
    }
    report::test::write_text_file(capture.capture.database_directory() / "kernel-symbols.xml",
                                  symbols + "</vm></kallsyms>");
    fs::create_directories(capture.capture.database_directory());
    auto root = report::test::capture_root_t::create(capture.flags,
                                                     corlith::db::testing::open_sink(capture.capture.index_file()),
                                                     corlith::db::testing::open_sink(capture.capture.data_file()));
    const auto vm = root->add_directory(std::uint64_t{13}).add_directory(std::uint64_t{0});
    // One object serves all samples. The fields set here stay constant, and the loop assigns the
    // varying ones anew for each record.
    profile::spe_db_sample_t sample;
    sample.executable_path_id = static_cast<std::int64_t>(executable_path_id_t::kernel);
    sample.valid_parts = 7;
    for (std::uint64_t t = 0; t < thread_count; ++t) {
        // Seeding with the thread index gives the same capture on each run, so timings of
        // different runs compare the same data.
        std::mt19937_64 random(t);
        auto stream = vm.open_stream(11 + t);
        // The first records % thread_count threads take one record more, so the counts add up
        // exactly. With 20 records, threads 0 to 3 write 2 and the other twelve write 1: 8 + 12 =
        // 20.
        const std::uint64_t count = records / thread_count + (t < records % thread_count ? 1 : 0);
        // The timestamp s * 1000 + t rises within a stream, and because t stays below 1000 no two
        // threads share one.
        for (std::uint64_t s = 0; s < count; ++s) {
            sample.core = static_cast<std::uint32_t>(random() % 4);
            sample.sample_address =
                static_cast<std::int64_t>(kernel_base + (random() % function_count) * 0x100 + (random() % 64) * 4);
            sample.counters = {{0, static_cast<std::uint16_t>(random() % 600)},
                               {1, static_cast<std::uint16_t>(random() % 80)},
                               {2, static_cast<std::uint16_t>(random() % 80)}};
            // Keeps the low 26 random bits and always sets bit 1, so the event mask is never zero.
            sample.events = static_cast<std::int64_t>((random() & 0x3FFFFFFU) | 0x2U);
            sample.data_source = static_cast<std::uint16_t>(random() % 16);
            sample.operation_class = static_cast<std::uint8_t>(random() % 3);
            sample.operation_subclass = static_cast<std::uint8_t>(random());
            sample.time_since_previous_sample = random() % 200000;
            (void)stream->write_record(static_cast<std::int64_t>(s * 1000 + t), s, {},
                                       profile::test::encode_spe_db_sample(sample));
        }
        // Each stream is closed before the next one is opened, and the root only after all of
        // them.
        stream->close();
    }
    root->close();
}

/// The resident set now (VmRSS), 0 when unknown.
std::uint64_t current_rss_bytes() {
    // Scans for a line such as "VmRSS:   2048 kB". Skipping the 6 characters of the label leaves
    // the number; strtoull passes over the blanks and stops at the unit, and 2048 * 1024 gives
    // 2097152 bytes.
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) {
            return std::strtoull(line.c_str() + 6, nullptr, 10) * 1024;
        }
    }
    return 0;
}

/// The bytes the rows and call-tree nodes of `data` need for their counts.
std::uint64_t needed_bytes(const samples_data_t& data) {
    // Counts only the 8-byte values themselves. Map nodes, vector headers and spare capacity are
    // left out, which is why the result is a lower bound.
    std::uint64_t bytes = data.totals.size() * 8;
    for (const auto& [uid, row] : data.per_function_values) {
        bytes += row.size() * 8;
    }
    // An explicit stack replaces recursion, so deep call paths cannot exhaust the call stack. The
    // pointers are borrowed from `data`, which keeps ownership and must not change during the
    // walk.
    std::vector<const report::callpath_tree_node_t*> pending;
    for (const auto& [key, root] : data.call_path_roots) {
        pending.push_back(root.get());
    }
    while (!pending.empty()) {
        const report::callpath_tree_node_t* node = pending.back();
        pending.pop_back();
        // A node holds two arrays. At 280 counts each it adds 2 * 280 * 8 = 4480 bytes.
        bytes += (node->self.size() + node->total.size()) * 8;
        for (const auto& [uid, child] : node->children) {
            pending.push_back(child.get());
        }
    }
    return bytes;
}

}  // namespace

int main(int argc, char** argv) {
    const std::uint64_t records = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 5'000'000;
    const std::uint64_t workers = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 8;
    // Declared ahead of the capture and all that reads it, so it is destroyed after them.
    const temporary_directory_t scratch = create_temporary_directory("spe-report-bench-%%%%%%%%");
    report::test::test_capture_t capture(scratch.path() / "capture");

    auto start = clock_type::now();
    write_capture(capture, records);
    std::printf("capture written: %llu records in %.2f s\n", static_cast<unsigned long long>(records),
                seconds_since(start));

    const auto result = capture.result(false);
    const auto view = capture.view();
    images::warning_tracker_t warnings;
    const std::atomic<bool> cancel{false};
    const std::shared_ptr<const images::const_image_map_interface_t> image_map =
        images::make_const_image_map(capture.capture.root(), result->metadata, warnings, cancel);
    // Left empty, since the capture contains only kernel samples and no jitted code.
    const jitdump::jitted_code_map_t code_map;
    const auto wrapper = profile::make_jitted_code_map_wrapper(code_map, result->metadata.processes(),
                                                               result->metadata.virtual_machines());
    null_factory_t factory;
    // The same executor, and so the same number of workers, serves the generation and both loads.
    simple_thread_executor_t executor(factory, workers);
    cancellation_predicate_t cancellation;
    const analysis_options_t options;

    start = clock_type::now();
    const auto spe = report::spe_report_generator_t::generate_report(factory, executor, cancellation, options,
                                                                     *result, view, image_map, wrapper);
    // Taken before the result is examined, so the check is not part of the phase.
    double elapsed = seconds_since(start);
    if (spe == nullptr || spe->is_empty()) {
        std::fprintf(stderr, "no SPE report\n");
        return 1;
    }
    // The current RSS is read before any group is loaded and shows what remains resident once the
    // report is open.
    std::printf("generation (%llu workers): %.2f s, %.2f M records/s; RSS now %.1f MiB, peak %.1f MiB\n",
                static_cast<unsigned long long>(workers), elapsed, static_cast<double>(records) / elapsed / 1e6,
                static_cast<double>(current_rss_bytes()) / 1048576.0, static_cast<double>(peak_rss_bytes()) / 1048576.0);

    sample_load_options_t load_options;
    for (std::uint64_t t = 0; t < thread_count; ++t) {
        // Selects the very keys under which write_capture opened its streams.
        load_options.filter.selected_threads.insert(11 + t);
    }
    // The interface has to be implemented to call the load; the empty bodies keep console output
    // out of the timing.
    struct null_progress_t final : sample_load_progress_t {
        void begin_step(simple_progress_step_t, std::uint64_t, std::uint64_t) override {}
        void update_step_progress(std::uint64_t, std::uint64_t) override {}
        void complete() override {}
        void write_message(std::string_view) override {}
    } progress;
    std::uint64_t lower_bound = 0;
    for (const auto group : {report::profiling_report_group_t::spe, report::profiling_report_group_t::spe_multi_cluster}) {
        // Declared inside the loop, so the data of the first group is released before the second
        // load starts and the two do not add up in the peak.
        std::unique_ptr<samples_data_t> data;
        start = clock_type::now();
        spe->find_group(static_cast<std::uint32_t>(group))
            ->load_sample_data(data, executor, progress, cancellation, load_options);
        elapsed = seconds_since(start);
        // The load hands its result back through the pointer; one that is still null means there
        // is nothing to measure.
        if (data == nullptr) {
            std::fprintf(stderr, "no samples loaded\n");
            return 1;
        }
        // The tree walk runs after the clock was read and does not count as loading time.
        const std::uint64_t bytes = needed_bytes(*data);
        std::printf("load %s: %.2f s, %.2f M records/s, %zu rows, %llu bytes of counts\n",
                    group == report::profiling_report_group_t::spe ? "spe" : "spe_multi_cluster", elapsed,
                    static_cast<double>(records) / elapsed / 1e6, data->per_function_values.size(),
                    static_cast<unsigned long long>(bytes));
        if (group == report::profiling_report_group_t::spe_multi_cluster) {
            // Only the clustered load sets the bound, as its arrays are the wider ones.
            lower_bound = bytes;
        }
    }
    const std::uint64_t rss = peak_rss_bytes();
    // The ratio guards against a zero bound. A peak of 512 MiB over a bound of 2 MiB prints as
    // 256x.
    std::printf("peak RSS: %.1f MiB; lower bound of the clustered load's rows and nodes: %.3f MiB (%.0fx)\n",
                static_cast<double>(rss) / 1048576.0, static_cast<double>(lower_bound) / 1048576.0,
                lower_bound == 0 ? 0.0 : static_cast<double>(rss) / static_cast<double>(lower_bound));
    return 0;
}
