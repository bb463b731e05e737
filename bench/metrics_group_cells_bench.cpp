// Cells of the backtrace report's metrics group against a loop that reads and
// sums the same row values.
//   bench_metrics_group_cells [million rows]
// Builds the metrics group of a capture with 100 metric counters of one CPU
// model of the analyser's metric table over 64 counter columns, a third of
// the metrics with a scaled event, then asks the group for every metric cell
// of (default) 1 million rows taken from a ring of 65 536 rows of random
// counter values, and runs a loop over the same rows that reads and sums the
// values each metric reads. Prints ns per cell of both and their ratio, for
// all metrics, the scaled ones and the others.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <unistd.h>
#include <memory>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "analysis/db/read/db_metadata_model.h"
#include "analysis/db/read/metadata/metric_code_lookup.h"
#include "analysis/metrics/cpu_metric_table.h"
#include "analysis/report/generation/backtrace_report_metrics.h"

namespace {

using namespace corlith;

using namespace corlith::analysis::report;
using clock_type = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr std::size_t counters = 64;
constexpr std::size_t ring_rows = 65536;
constexpr std::size_t metric_count = 100;
constexpr std::string_view cpu = "ORVANEv9_kovra_Wisk";
/// Key k is column k - 1; the cycle counter is key 64, the normalisation
/// cycle counter key 63.
constexpr std::uint32_t cycles_key = 64;
constexpr std::uint32_t normalisation_key = 63;

double seconds_since(clock_type::time_point start) {
    return std::chrono::duration<double>(clock_type::now() - start).count();
}

std::uint32_t key_of(std::uint64_t code) { return 1 + static_cast<std::uint32_t>((code * 2654435761U) % 62); }

}  // namespace

int main(int argc, char** argv) {
    const double millions = argc > 1 ? std::atof(argv[1]) : 1.0;
    const auto row_count = static_cast<std::size_t>(millions * 1e6);

    const analysis::metrics::cpu_metric_table_t& table = analysis::metrics::cpu_metric_table();
    const analysis::metrics::cpu_model_entry_t* model = table.find_model(cpu);
    const analysis::metrics::cpu_metric_set_t* set = model == nullptr ? nullptr : table.find_set(*model, {-1, 0});
    if (set == nullptr) {
        std::fprintf(stderr, "no metric set for %.*s\n", static_cast<int>(cpu.size()), cpu.data());
        return 1;
    }
    // The set's metrics that its tree places, by name.
    metric_hierarchy_map_t placed;
    (void)number_hierarchy(set->roots, nullptr, 0, placed);
    std::vector<std::string_view> names;
    for (const auto& [name, definition] : set->metrics) {
        if (placed.contains(definition)) {
            names.push_back(name);
        }
    }
    std::sort(names.begin(), names.end());

    // One counter per metric; each event of the metric gets the counter key
    // that its code hashes to. Every third metric scales its first event.
    analysis::db::read::db_counters_metadata_t metadata;
    std::vector<std::vector<std::uint64_t>> read_columns;
    per_group_column_info_t info;
    for (std::uint64_t i = 0; i < counters; ++i) {
        info.columns.emplace(i, column_properties_t{});
        info.counter_key_columns.emplace(static_cast<std::uint32_t>(i + 1), i);
    }
    info.column_count = counters;
    for (const std::string_view name : names) {
        if (metadata.metrics.size() == metric_count) {
            break;
        }
        const analysis::metrics::metric_definition_t* definition = set->metrics.at(name);
        analysis::db::read::db_counters_metadata_t::metric_vm_metadata_t vm;
        vm.sampling_event_key = cycles_key;
        std::vector<std::uint64_t> columns{cycles_key - 1};
        for (std::uint64_t code = 0; code < 0x10000; ++code) {
            if (code == 0x11 || definition->event_name(code).empty()) {
                continue;
            }
            analysis::db::read::db_counters_metadata_t::metric_event_t event;
            event.key = metric_event_mostek_key_t{static_cast<std::int32_t>(key_of(code))};
            if (metadata.metrics.size() % 3 == 0 && vm.events.empty()) {
                event.normalization_cycle_key = normalisation_key;
                columns.push_back(normalisation_key - 1);
            }
            columns.push_back(key_of(code) - 1);
            vm.events.emplace(code, std::move(event));
        }
        const analysis::metrics::metric_code_lookup_from_properties_t lookup(vm);
        if (definition->make_processor(model->properties, lookup, info.counter_key_columns, cycles_key) == nullptr) {
            continue;
        }
        analysis::db::read::db_counters_metadata_t::metric_entry_t entry;
        entry.counter_record.common.counter_name = std::string(cpu) + "_metric_" + std::string(name);
        entry.counter_record.common.basic_properties.title = "Metrics";
        entry.counter_record.common.basic_properties.name = std::string(name);
        entry.per_vm.emplace(vm_uid_t{0}, std::move(vm));
        metadata.metrics.push_back(std::move(entry));
        read_columns.push_back(std::move(columns));
    }

    const fs::path database = fs::temp_directory_path() / ("metrics-group-bench-" + std::to_string(::getpid()));
    fs::create_directories(database);
    std::ofstream(database / "executable_paths.xml") << R"(<?xml version="1.0" encoding="UTF-8"?><executable_paths/>)";
    std::ofstream(database / "kernel-symbols.xml") << R"(<kallsyms version="1"/>)";
    const analysis::db::read::db_metadata_model_t model_db(database, analysis::capture_state_t{});
    fs::remove_all(database);
    const backtrace_report_contents_t contents(model_db, nullptr, report_directory_view_t{}, nullptr, nullptr,
                                               report_profile_metadata_t{},
                                               std::unordered_map<profiling_report_group_t, per_group_column_info_t>{});
    const backtrace_report_group_metrics_t group(contents, profiling_report_group_t::metrics, info,
                                                 metric_group_sources_t{metadata, known_cpu_table(), table});
    const std::size_t built = group.metric_columns().size();
    std::size_t scaled = 0;
    for (const metric_column_t& column : group.metric_columns()) {
        scaled += column.scaling.empty() ? 0 : 1;
    }
    if (built != metric_count || read_columns.size() != metric_count) {
        std::fprintf(stderr, "%zu metric columns built of %zu counters\n", built, read_columns.size());
        return 1;
    }
    // The columns are in the table's tree order, not the counters' order:
    // match each column to its counter by title.
    std::vector<const std::vector<std::uint64_t>*> reads(built);
    for (std::size_t c = 0; c < built; ++c) {
        const std::string& title = group.metric_columns()[c].column.title;
        for (std::size_t m = 0; m < metadata.metrics.size(); ++m) {
            if (metadata.metrics[m].counter_record.common.basic_properties.name == title) {
                reads[c] = &read_columns[m];
            }
        }
    }

    std::mt19937_64 random(42);
    std::vector<std::int64_t> rows(ring_rows * counters);
    for (std::int64_t& value : rows) {
        value = static_cast<std::int64_t>(1 + random() % 1000000);
    }
    const std::vector<std::int64_t> totals(counters, 1);

    std::uint64_t checksum = 0;
    double cells_s[2] = {0, 0};
    double sums_s[2] = {0, 0};
    for (std::size_t c = 0; c < built; ++c) {
        const std::size_t kind = group.metric_columns()[c].scaling.empty() ? 0 : 1;
        const std::uint64_t index = counters + c;
        auto start = clock_type::now();
        for (std::size_t r = 0; r < row_count; ++r) {
            const std::span<const std::int64_t> row(&rows[(r % ring_rows) * counters], counters);
            checksum += group.get_value(index, totals, row).is_empty() ? 0 : 1;
        }
        cells_s[kind] += seconds_since(start);

        start = clock_type::now();
        for (std::size_t r = 0; r < row_count; ++r) {
            const std::span<const std::int64_t> row(&rows[(r % ring_rows) * counters], counters);
            std::int64_t sum = 0;
            for (const std::uint64_t position : *reads[c]) {
                sum += row[position];
            }
            checksum += static_cast<std::uint64_t>(sum);
        }
        sums_s[kind] += seconds_since(start);
    }

    const auto per_cell = [&](double seconds, std::size_t columns) {
        return columns == 0 ? 0.0 : seconds * 1e9 / (static_cast<double>(columns) * static_cast<double>(row_count));
    };
    std::printf("%zu metric columns (%zu scaled) x %zu rows of %zu counters\n", built, scaled, row_count, counters);
    std::printf("%-16s %12s %12s %8s\n", "columns", "ns/cell", "ns/sum", "ratio");
    const struct {
        const char* name;
        double cells;
        double sums;
        std::size_t columns;
    } lines[] = {{"all", cells_s[0] + cells_s[1], sums_s[0] + sums_s[1], built},
                 {"scaled", cells_s[1], sums_s[1], scaled},
                 {"not scaled", cells_s[0], sums_s[0], built - scaled}};
    for (const auto& line : lines) {
        const double cell_ns = per_cell(line.cells, line.columns);
        const double sum_ns = per_cell(line.sums, line.columns);
        std::printf("%-16s %12.2f %12.2f %8.2f\n", line.name, cell_ns, sum_ns, sum_ns > 0 ? cell_ns / sum_ns : 0.0);
    }
    std::printf("checksum %llu\n", static_cast<unsigned long long>(checksum));
    return 0;
}
