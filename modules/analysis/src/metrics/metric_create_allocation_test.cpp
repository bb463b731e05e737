// A create that yields nothing allocates nothing; one that succeeds
// allocates only the processor. Counted by the allocation counter, on the
// thread that creates.

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "analysis/metrics/atomic_metrics.h"
#include "analysis/metrics/branch_metrics.h"
#include "analysis/metrics/cache_hierarchy_metrics.h"
#include "analysis/metrics/cache_metrics.h"
#include "analysis/metrics/memory_system_metrics.h"
#include "analysis/metrics/metric_processor.h"
#include "analysis/metrics/operation_mix_metrics.h"
#include "analysis/metrics/prefetcher_metrics.h"
#include "analysis/metrics/sve_sme_metrics.h"
#include "analysis/metrics/throughput_metrics.h"
#include "analysis/metrics/tlb_metrics.h"
#include "analysis/metrics/top_down_metrics.h"
#include "modules/core/testsupport/allocation_counter/allocation_counter.h"

namespace corlith::analysis::metrics {
namespace {

/// Answers every event but one with a key of its own (the event's number).
class all_but_one_lookup_t final : public i_metric_code_lookup_t {
public:
    // Passing std::nullopt makes a lookup that answers every event; passing a number makes that
    // one event the gap. The constructor is explicit so that a bare number cannot silently turn
    // into a lookup at a call site.
    explicit all_but_one_lookup_t(std::optional<std::uint64_t> missing) : missing_(missing) {}

    // Runs inside the counted window whenever make_processor asks for an event, so an allocation
    // made here would be charged to the definition under test. The answer depends on the event
    // alone, not on what was asked before.
    std::optional<metric_event_counter_t> lookup(std::uint64_t event) const override {
        // An empty optional compares unequal to every number, so with no gap set this branch is
        // not taken and a separate has_value() test is unnecessary.
        if (missing_ == event) {
            return std::nullopt;
        }
        // The key equals the event number, which lets the test fill the column map without asking
        // the lookup first. The cast to 32 bits loses nothing here, because named_events yields
        // only numbers below 0x10000.
        return metric_event_counter_t{static_cast<std::uint32_t>(event), metric_event_type_t::event};
    }

private:
    // The event answered with nothing, or empty when there is no gap.
    std::optional<std::uint64_t> missing_;
};

// Only addresses are stored, so building this vector does not depend on the records having been
// initialised first. The test walks exactly this list: a definition absent from it gets no
// allocation check here, so a new record needs an entry of its own.
const std::vector<const metric_definition_t*> definitions{
    &metric_backend_bound_0_definition,
    &metric_bad_speculation_0_definition,
    &metric_frontend_bound_0_definition,
    &metric_retiring_1_definition,
    &metric_cpi_0_definition,
    &metric_ipc_0_definition,
    &metric_iq_stall_lsu_percentage_0_definition,
    &metric_iq_stall_mx_percentage_0_definition,
    &metric_iq_stall_sx_percentage_1_definition,
    &metric_iq_stall_vpu_percentage_0_definition,
    &metric_branch_port_utilization_0_definition,
    &metric_int_port_utilization_0_definition,
    &metric_bus_read_requests_average_latency_0_definition,
    &metric_instruction_fetch_average_latency_0_definition,
    &metric_load_average_latency_0_definition,
    &metric_sve_fp_ops_per_cycle_0_definition,
    &metric_fp_ops_per_cycle_0_definition,
    &metric_bus_access_average_count_0_definition,
    &metric_l1d_cache_miss_ratio_1_definition,
    &metric_l1d_cache_mpki_1_definition,
    &metric_l2_cache_miss_ratio_1_definition,
    &metric_l2_cache_mpki_1_definition,
    &metric_l2d_cache_miss_ratio_2_definition,
    &metric_l2d_cache_mpki_1_definition,
    &metric_l2d_cache_demand_mpki_0_definition,
    &metric_l3_cache_miss_ratio_0_definition,
    &metric_l3_cache_mpki_0_definition,
    &metric_l1_prefetcher_accuracy_1_definition,
    &metric_l2_prefetcher_accuracy_l1hwprf_exclusive_1_definition,
    &metric_l2_prefetcher_accuracy_l1hwprf_inclusive_0_definition,
    &metric_l2_prefetcher_accuracy_l1hwprf_inclusive_1_definition,
    &metric_l2_prefetcher_coverage_l1hwprf_exclusive_0_definition,
    &metric_l2_prefetcher_coverage_l1hwprf_inclusive_0_definition,
    &metric_l2_prefetcher_timeliness_l1hwprf_inclusive_0_definition,
    &metric_system_dram_mem_hit_ratio_0_definition,
    &metric_system_l3_cache_hit_ratio_0_definition,
    &metric_system_llc_cache_hit_ratio_0_definition,
    &metric_system_peer_cluster_cache_hit_ratio_0_definition,
    &metric_branch_direct_ratio_0_definition,
    &metric_branch_indirect_ratio_0_definition,
    &metric_branch_misprediction_ratio_0_definition,
    &metric_branch_return_ratio_0_definition,
    &metric_branch_mpki_1_definition,
    &metric_branch_percentage_0_definition,
    &metric_branch_percentage_2_definition,
    &metric_crypto_percentage_0_definition,
    &metric_fp16_percentage_0_definition,
    &metric_fp32_percentage_0_definition,
    &metric_fp64_percentage_0_definition,
    &metric_integer_dp_percentage_0_definition,
    &metric_integer_dp_percentage_1_definition,
    &metric_scalar_fp_percentage_0_definition,
    &metric_simd_percentage_0_definition,
    &metric_sve_percentage_0_definition,
    &metric_load_percentage_0_definition,
    &metric_store_percentage_0_definition,
    &metric_load_store_percentage_0_definition,
    &metric_load_ls_percentage_1_definition,
    &metric_store_ls_percentage_1_definition,
    &metric_rc_ld_percentage_0_definition,
    &metric_rc_st_percentage_0_definition,
    &metric_barrier_percentage_0_definition,
    &metric_retired_ops_percent_0_definition,
    &metric_cas_near_ratio_0_definition,
    &metric_cas_far_ratio_0_definition,
    &metric_cas_near_pass_ratio_0_definition,
    &metric_cas_near_fail_ratio_0_definition,
    &metric_lse_atomics_ratio_0_definition,
    &metric_lse_load_ratio_0_definition,
    &metric_lse_store_ratio_0_definition,
    &metric_ldrex_percentage_0_definition,
    &metric_strex_percentage_0_definition,
    &metric_strex_fail_percent_0_definition,
    &metric_strex_fail_mpki_0_definition,
    &metric_l1_prefetcher_accuracy_0_definition,
    &metric_l1_prefetcher_coverage_0_definition,
    &metric_l1_prefetcher_timeliness_0_definition,
    &metric_l2_prefetcher_accuracy_l1hwprf_exclusive_2_definition,
    &metric_l2_prefetcher_coverage_l1hwprf_exclusive_1_definition,
    &metric_l2_prefetcher_timeliness_l1hwprf_exclusive_0_definition,
    &metric_l1d_cache_miss_ratio_0_definition,
    &metric_l1d_cache_mpki_0_definition,
    &metric_l1d_cache_demand_mpki_1_definition,
    &metric_l1i_cache_miss_ratio_0_definition,
    &metric_l1i_cache_mpki_0_definition,
    &metric_l2_cache_miss_ratio_0_definition,
    &metric_l2_cache_mpki_0_definition,
    &metric_l2d_cache_miss_ratio_0_definition,
    &metric_l2d_cache_mpki_0_definition,
    &metric_l2i_cache_miss_ratio_0_definition,
    &metric_l2i_cache_mpki_0_definition,
    &metric_l3_cache_miss_ratio_1_definition,
    &metric_l3_cache_mpki_1_definition,
    &metric_ll_cache_read_hit_ratio_0_definition,
    &metric_ll_cache_read_miss_ratio_0_definition,
    &metric_ll_cache_read_mpki_0_definition,
    &metric_dtlb_mpki_0_definition,
    &metric_dtlb_walk_average_depth_0_definition,
    &metric_dtlb_walk_average_latency_0_definition,
    &metric_dtlb_walk_block_ratio_0_definition,
    &metric_dtlb_walk_large_ratio_0_definition,
    &metric_dtlb_walk_page_ratio_0_definition,
    &metric_dtlb_walk_ratio_0_definition,
    &metric_dtlb_walk_small_ratio_1_definition,
    &metric_itlb_mpki_0_definition,
    &metric_itlb_walk_average_depth_0_definition,
    &metric_itlb_walk_average_latency_0_definition,
    &metric_itlb_walk_block_ratio_0_definition,
    &metric_itlb_walk_large_ratio_0_definition,
    &metric_itlb_walk_page_ratio_0_definition,
    &metric_itlb_walk_ratio_0_definition,
    &metric_itlb_walk_small_ratio_0_definition,
    &metric_l1d_tlb_miss_ratio_0_definition,
    &metric_l1d_tlb_mpki_0_definition,
    &metric_l1i_tlb_miss_ratio_0_definition,
    &metric_l1i_tlb_mpki_0_definition,
    &metric_l2_tlb_miss_ratio_0_definition,
    &metric_l2_tlb_mpki_0_definition,
    &metric_sme_percentage_0_definition,
    &metric_streaming_op_percentage_0_definition,
    &metric_streaming_fp_op_percentage_0_definition,
    &metric_streaming_int_op_percentage_0_definition,
    &metric_streaming_ld_op_percentage_0_definition,
    &metric_streaming_ls_op_percentage_0_definition,
    &metric_streaming_st_op_percentage_0_definition,
    &metric_streaming_slow_inst_percentage_0_definition,
    &metric_sve_predicate_percentage_0_definition,
    &metric_sve_predicate_empty_percentage_0_definition,
    &metric_sve_predicate_full_percentage_0_definition,
    &metric_sve_predicate_partial_percentage_0_definition,
    &metric_za_active_cycles_ratio_1_definition,
    &metric_za_fp_op_percentage_0_definition,
    &metric_za_int_op_percentage_0_definition,
    &metric_za_fp_addsub_percentage_0_definition,
    &metric_za_fp_dot_percentage_0_definition,
    &metric_za_fp_fma_percentage_0_definition,
    &metric_za_fp_mopa_percentage_0_definition,
    &metric_za_fp_other_percentage_0_definition,
    &metric_za_int_dot_percentage_0_definition,
    &metric_za_int_mopa_percentage_0_definition,
    &metric_za_int_other_percentage_0_definition,
    &metric_backend_mem_cme_bound_0_definition,
    &metric_backend_mem_cme_hazard_cpu_bound_0_definition,
    &metric_backend_mem_cme_lsrt_full_bound_0_definition,
    &metric_backend_mem_cpu_hazard_cme_bound_0_definition,
    &metric_cme_alloc_cycles_ratio_0_definition,
    &metric_cme_arb_pending_ratio_0_definition,
    &metric_sm_active_cycles_ratio_0_definition,
    &metric_za_active_cycles_ratio_0_definition,
    &metric_dtlb_walk_small_ratio_0_definition,
    &metric_itlb_walk_small_ratio_1_definition,
    &metric_iq_stall_lsu_percentage_1_definition,
    &metric_iq_stall_mx_percentage_1_definition,
    &metric_iq_stall_sx_percentage_0_definition,
    &metric_iq_stall_vpu_percentage_1_definition,
    &metric_backend_stall_interlock_bound_0_definition,
    &metric_backend_mem_bound_0_definition,
    &metric_load_ls_percentage_0_definition,
    &metric_store_ls_percentage_0_definition,
    &metric_retired_insns_percent_0_definition,
    &metric_branch_mpki_0_definition,
    &metric_ll_cache_demand_read_miss_ratio_0_definition,
    &metric_ll_cache_demand_read_mpki_0_definition,
    &metric_ll_cache_demand_read_hit_ratio_0_definition,
    &metric_l2d_cache_miss_ratio_1_definition,
    &metric_l1d_cache_demand_mpki_0_definition,
    &metric_l1_prefetcher_coverage_1_definition,
    &metric_l2_prefetcher_accuracy_l1hwprf_exclusive_0_definition,
    &metric_l2_prefetcher_accuracy_l1hwprf_inclusive_2_definition,
    &metric_l2_prefetcher_coverage_l1hwprf_inclusive_1_definition,
    &metric_l2_prefetcher_timeliness_l1hwprf_inclusive_1_definition,
    &metric_load_average_latency_1_definition,
};

// Shares one key space with the events, whose keys are their own numbers. It must therefore differ
// from every event number a definition names; otherwise that event's column would overwrite the
// cycle column, and erasing the cycle key would remove both.
constexpr std::uint32_t cycle_key = 7;

/// The events a definition names, found by asking its event naming about
/// every number it could use.
std::vector<std::uint64_t> named_events(const metric_definition_t& definition) {
    // Filled in ascending numeric order, which need not be the order in which the definition asks
    // for its events. The test only uses it as a set, so that does not matter.
    std::vector<std::uint64_t> events;
    // Covers 0 to 0xFFFF. An event numbered higher would go unnoticed, and the test would then
    // leave it without a column.
    for (std::uint64_t code = 0; code < 0x10000; ++code) {
        // An empty name means the definition does not use the number. 0x11, the cycle counter, is
        // left out because it is reached through cycle_key and not through the lookup: a gap at
        // 0x11 would not make the create fail, and the zero-allocation check would break.
        if (code != 0x11 && !definition.event_name(code).empty()) {
            events.push_back(code);
        }
    }
    return events;
}

// Builds one processor and returns how many allocations the build made; `built` reports whether a
// processor came back. It is overwritten on each call, so callers must check it before calling
// again.
std::size_t allocations_of_create(const metric_definition_t& definition, const i_metric_code_lookup_t& lookup,
                                  const counter_key_columns_t& columns, bool& built) {
    // Set up before the counter starts, so that nothing but the create lies inside the counted
    // window.
    const cpu_model_properties_t properties{4, 0, 0};
    // Counting begins with construction and is limited to this thread, so allocations made by
    // other threads cannot disturb the exact figures expected below.
    testsupport::allocation_counter_t counter(testsupport::allocation_scope_t::this_thread);
    auto processor = definition.make_processor(&properties, lookup, columns, cycle_key);
    // Stopped while the processor is still alive, so neither its destruction nor the code after
    // this line falls into the window.
    counter.stop();
    built = processor != nullptr;
    return counter.allocations();
}

// Each definition goes through one create that must succeed and several that must fail: one per
// named event the lookup cannot answer, and one without the cycle column if the definition uses
// cycles.
TEST(metric_create_allocation_test, failed_create_allocates_nothing_and_success_only_the_processor) {
    for (const metric_definition_t* definition : definitions) {
        const std::vector<std::uint64_t> events = named_events(*definition);
        // With no events the loop over gaps below would run zero times and pass without checking
        // anything. Being an ASSERT, it ends the whole test, including the definitions not yet
        // reached.
        ASSERT_FALSE(events.empty());
        // The cycle counter takes position 0 and the events follow from 1. A definition that names
        // only event 0x8 thus gets the map {7: 0, 8: 1}. The cycle column is present even for
        // definitions that do not use it.
        counter_key_columns_t columns{{cycle_key, 0}};
        for (std::size_t i = 0; i < events.size(); ++i) {
            columns[static_cast<std::uint32_t>(events[i])] = i + 1;
        }
        bool built = false;
        const all_but_one_lookup_t complete(std::nullopt);
        // Exactly one, not merely at least one: a processor that kept its columns in a separate
        // heap buffer would give 2 and fail.
        EXPECT_EQ(allocations_of_create(*definition, complete, columns, built), 1U);
        EXPECT_TRUE(built);

        // Every event takes a turn as the gap, so the last one asked for is covered too. A create
        // that allocated early and gave up later would be caught there, even though it returned
        // nothing. The columns stay complete, which leaves the lookup as the only cause of
        // failure.
        for (const std::uint64_t missing : events) {
            const all_but_one_lookup_t lookup(missing);
            EXPECT_EQ(allocations_of_create(*definition, lookup, columns, built), 0U) << std::hex << missing;
            EXPECT_FALSE(built);
        }
        // For definitions that do not use cycles the missing column would be harmless and the
        // create would succeed, so the check applies only to cycle users.
        if (definition->uses_cycle_counter) {
            // A copy, so that the full map stays intact. The copy itself allocates, but outside
            // the counted window.
            counter_key_columns_t without_cycles = columns;
            without_cycles.erase(cycle_key);
            EXPECT_EQ(allocations_of_create(*definition, complete, without_cycles, built), 0U);
            EXPECT_FALSE(built);
        }
    }
}

}  // namespace
}  // namespace corlith::analysis::metrics
