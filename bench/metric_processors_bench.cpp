// Derived-metric evaluation against a loop that only reads and sums the same
// counter values.
//   bench_metric_processors [million evaluations]
// Builds every processor of the top-down, throughput and cache families over
// one synthetic capture of 64 counters, then for each processor evaluates it
// (default) 1 million times on one core over a ring of 65 536 rows of 64
// random counter values, and runs a loop over the same rows that reads the
// processor's own positions and sums them. Prints ns per evaluation of both
// and their ratio per processor, and the ratio over all processors.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "analysis/metrics/cache_metrics.h"
#include "analysis/metrics/metric_processor.h"
#include "analysis/metrics/throughput_metrics.h"
#include "analysis/metrics/top_down_metrics.h"

namespace {

using namespace corlith::analysis;
using namespace corlith::analysis::metrics;
using clock_type = std::chrono::steady_clock;

// Width of every row. The cycle counter takes position 0, which leaves positions 1 to 63 for
// events.
constexpr std::size_t counters = 64;
// The ring holds 65536 * 64 values of 8 bytes, which is 32 MiB. Evaluations beyond the row count
// wrap around and read the same rows again.
constexpr std::size_t ring_rows = 65536;
// Lies above 0xFFFF, the highest event code scanned in main, so the cycle counter's key cannot
// collide with an event's key in the column map.
constexpr std::uint32_t cycle_key = 0xC7C1E;

// Pairs a printed label with a definition that it points to but does not own.
struct named_t {
    const char* name;
    const metric_definition_t* definition;
};

// main walks this table twice: first to give every event a column, then to build and time one
// processor per entry. The order here is the order of the printed lines.
const named_t definitions[] = {
    {"backend_bound_0", &metric_backend_bound_0_definition},
    {"bad_speculation_0", &metric_bad_speculation_0_definition},
    {"frontend_bound_0", &metric_frontend_bound_0_definition},
    {"retiring_1", &metric_retiring_1_definition},
    {"cpi_0", &metric_cpi_0_definition},
    {"ipc_0", &metric_ipc_0_definition},
    {"iq_stall_lsu_percentage_0", &metric_iq_stall_lsu_percentage_0_definition},
    {"iq_stall_mx_percentage_0", &metric_iq_stall_mx_percentage_0_definition},
    {"iq_stall_sx_percentage_1", &metric_iq_stall_sx_percentage_1_definition},
    {"iq_stall_vpu_percentage_0", &metric_iq_stall_vpu_percentage_0_definition},
    {"branch_port_utilization_0", &metric_branch_port_utilization_0_definition},
    {"int_port_utilization_0", &metric_int_port_utilization_0_definition},
    {"bus_read_requests_average_latency_0", &metric_bus_read_requests_average_latency_0_definition},
    {"instruction_fetch_average_latency_0", &metric_instruction_fetch_average_latency_0_definition},
    {"load_average_latency_0", &metric_load_average_latency_0_definition},
    {"sve_fp_ops_per_cycle_0", &metric_sve_fp_ops_per_cycle_0_definition},
    {"fp_ops_per_cycle_0", &metric_fp_ops_per_cycle_0_definition},
    {"bus_access_average_count_0", &metric_bus_access_average_count_0_definition},
    {"l1d_cache_miss_ratio_1", &metric_l1d_cache_miss_ratio_1_definition},
    {"l1d_cache_mpki_1", &metric_l1d_cache_mpki_1_definition},
    {"l2_cache_miss_ratio_1", &metric_l2_cache_miss_ratio_1_definition},
    {"l2_cache_mpki_1", &metric_l2_cache_mpki_1_definition},
    {"l2d_cache_miss_ratio_2", &metric_l2d_cache_miss_ratio_2_definition},
    {"l2d_cache_mpki_1", &metric_l2d_cache_mpki_1_definition},
    {"l2d_cache_demand_mpki_0", &metric_l2d_cache_demand_mpki_0_definition},
    {"l3_cache_miss_ratio_0", &metric_l3_cache_miss_ratio_0_definition},
    {"l3_cache_mpki_0", &metric_l3_cache_mpki_0_definition},
    {"l1_prefetcher_accuracy_1", &metric_l1_prefetcher_accuracy_1_definition},
    {"l2_prefetcher_accuracy_l1hwprf_exclusive_1", &metric_l2_prefetcher_accuracy_l1hwprf_exclusive_1_definition},
    {"l2_prefetcher_accuracy_l1hwprf_inclusive_0", &metric_l2_prefetcher_accuracy_l1hwprf_inclusive_0_definition},
    {"l2_prefetcher_accuracy_l1hwprf_inclusive_1", &metric_l2_prefetcher_accuracy_l1hwprf_inclusive_1_definition},
    {"l2_prefetcher_coverage_l1hwprf_exclusive_0", &metric_l2_prefetcher_coverage_l1hwprf_exclusive_0_definition},
    {"l2_prefetcher_coverage_l1hwprf_inclusive_0", &metric_l2_prefetcher_coverage_l1hwprf_inclusive_0_definition},
    {"l2_prefetcher_timeliness_l1hwprf_inclusive_0",
     &metric_l2_prefetcher_timeliness_l1hwprf_inclusive_0_definition},
    {"system_dram_mem_hit_ratio_0", &metric_system_dram_mem_hit_ratio_0_definition},
    {"system_l3_cache_hit_ratio_0", &metric_system_l3_cache_hit_ratio_0_definition},
    {"system_llc_cache_hit_ratio_0", &metric_system_llc_cache_hit_ratio_0_definition},
    {"system_peer_cluster_cache_hit_ratio_0", &metric_system_peer_cluster_cache_hit_ratio_0_definition},
};

/// Every event number gets a counter key of its own (the number) and a
/// position among the 64 counters, handed out as the events are asked for.
class bench_lookup_t final : public i_metric_code_lookup_t {
public:
    // Answers for any event and never returns an empty optional. The key is the event number
    // itself, and main enters the same number in the column map, so a key from here leads to the
    // right position. The cast loses nothing for the 16-bit codes that main scans.
    std::optional<metric_event_counter_t> lookup(std::uint64_t event) const override {
        return metric_event_counter_t{static_cast<std::uint32_t>(event), corlith::metric_event_type_t::event};
    }
};

double seconds_since(clock_type::time_point start) {
    return std::chrono::duration<double>(clock_type::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
    // Fractions are accepted: an argument of 0.5 gives 500000 evaluations per processor.
    const double millions = argc > 1 ? std::atof(argv[1]) : 1.0;
    const auto evaluations = static_cast<std::size_t>(millions * 1e6);

    // Counter key → position: the cycle counter at 0, every event anywhere
    // among the 64 positions (spread by a fixed hash so rows are read sparsely).
    counter_key_columns_t columns{{cycle_key, 0}};
    for (const named_t& named : definitions) {
        // A definition is asked for the name of each 16-bit code, and a non-empty name marks an
        // event it uses. Code 0x11 is left out here and in the scan that fills the positions
        // below.
        for (std::uint64_t code = 0; code < 0x10000; ++code) {
            if (code != 0x11 && !named.definition->event_name(code).empty()) {
                // The remainder is 0 to 62, so adding 1 keeps events off the cycle counter's
                // position 0. Code 8 lands on position 48, and so does code 71: events may share a
                // column. An event used by several definitions hashes to the same position each
                // time, so a repeated emplace changes nothing.
                columns.emplace(static_cast<std::uint32_t>(code), 1 + (code * 2654435761U) % (counters - 1));
            }
        }
    }

    // The fixed seed gives the same rows on every run, so runs can be compared.
    std::mt19937_64 random(42);
    std::vector<std::int64_t> rows(ring_rows * counters);
    for (std::int64_t& value : rows) {
        value = static_cast<std::int64_t>(random() % 1000000);
    }

    const bench_lookup_t lookup;
    const cpu_model_properties_t properties{4, 0, 0};
    double total_processor = 0.0;
    double total_baseline = 0.0;
    std::uint64_t checksum = 0;
    std::printf("%-46s %12s %12s %8s\n", "processor", "ns/eval", "ns/sum", "ratio");
    for (const named_t& named : definitions) {
        // Construction stays outside the timed region. The properties are passed by address, so
        // they are declared before the loop and outlive each processor.
        const auto processor = named.definition->make_processor(&properties, lookup, columns, cycle_key);
        if (!processor) {
            std::fprintf(stderr, "%s: not built\n", named.name);
            return 1;
        }
        // The baseline reads the cycle position first if the definition uses it, then one position
        // per event in ascending code order. Events that share a column are read once each, so the
        // number of reads follows the number of events.
        std::vector<std::uint64_t> positions;
        if (named.definition->uses_cycle_counter) {
            positions.push_back(0);
        }
        for (std::uint64_t code = 0; code < 0x10000; ++code) {
            // This condition has to match the one that filled the column map, because at() throws
            // for a code that was not entered there.
            if (code != 0x11 && !named.definition->event_name(code).empty()) {
                positions.push_back(columns.at(static_cast<std::uint32_t>(code)));
            }
        }

        auto start = clock_type::now();
        for (std::size_t i = 0; i < evaluations; ++i) {
            // Evaluation 65537 reads row 1, which starts at value 64. The baseline picks its rows
            // in the same way, so both times include this cost.
            const std::span<const std::int64_t> row(&rows[(i % ring_rows) * counters], counters);
            const report::cell_value_t cell = processor->evaluate(row);
            // Using the result keeps the compiler from removing the evaluation.
            checksum += cell.is_empty() ? 0 : 1;
        }
        const double processor_ns = seconds_since(start) * 1e9 / static_cast<double>(evaluations);

        start = clock_type::now();
        for (std::size_t i = 0; i < evaluations; ++i) {
            const std::span<const std::int64_t> row(&rows[(i % ring_rows) * counters], counters);
            std::int64_t sum = 0;
            for (const std::uint64_t position : positions) {
                // Positions are at most 63 and a row has 64 values, so the zero branch is not
                // taken. The bounds check is still part of the baseline's time.
                sum += position < row.size() ? row[position] : 0;
            }
            checksum += static_cast<std::uint64_t>(sum);
        }
        const double baseline_ns = seconds_since(start) * 1e9 / static_cast<double>(evaluations);

        // The final ratio divides these sums, so slow processors weigh more than in a mean of the
        // ratios. Two processors at 10 against 2 ns and 4 against 4 ns give 14 / 6 = 2.33, not 3.
        total_processor += processor_ns;
        total_baseline += baseline_ns;
        std::printf("%-46s %12.2f %12.2f %8.2f\n", named.name, processor_ns, baseline_ns, processor_ns / baseline_ns);
    }
    std::printf("%-46s %12.2f %12.2f %8.2f\n", "all processors (sum)", total_processor, total_baseline,
                total_processor / total_baseline);
    // Printing the checksum makes the work of both loops observable. It mixes the count of
    // non-empty cells with the baseline sums and has no meaning as a measurement.
    std::printf("checksum %llu\n", static_cast<unsigned long long>(checksum));
    return 0;
}
