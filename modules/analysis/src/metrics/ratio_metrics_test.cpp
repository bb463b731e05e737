// The branch, prefetcher, cache, TLB, operation-mix, atomic, SVE/SME and
// memory-system ratios on hand-worked rows: the kind and value of each
// result, which captures build which members, event naming, and the texts
// the reports show.

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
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
#include "analysis/metrics/tlb_metrics.h"
#include "metric_test_support.h"
#include "worked_row_test_support.h"

namespace corlith::analysis::metrics {
namespace {

using report::number_variant_t;
using testing::capture_t;
using testing::describe;
using testing::double_text;

// This number comes from the test support, while the others are written out. The ZA cycle ratio
// finds its cycle column through testing::cycle_key and does not look this number up, which a test
// further down checks.
constexpr std::uint64_t cycles = testing::cpu_cycles;
// The numbers from here on must agree with those the metrics are built with. With a different
// number, a row would set a count that the metric does not read, or the capture would lack the
// column the metric needs.
constexpr std::uint64_t inst_retired = 0x08;
constexpr std::uint64_t br_immed_retired = 0x0D;
constexpr std::uint64_t br_return_retired = 0x0E;
// metric_branch_mpki_0 reads this event, while metric_branch_mpki_1 and the misprediction ratio
// read br_mis_pred_retired. The row mpki_0_reads_br_mis_pred sets this one to 0 and the retired
// one to 3 over 2000 instructions, so reading the wrong event would show 1.5 instead of 0.
constexpr std::uint64_t br_mis_pred = 0x10;
constexpr std::uint64_t l2d_cache = 0x16;
constexpr std::uint64_t l2d_cache_refill = 0x17;
// Serves as the base of the load, branch and barrier percentages and of the failed exclusives per
// thousand. A base of zero gives an empty cell, as in load_no_instructions, and not an infinity or
// a zero.
constexpr std::uint64_t inst_spec = 0x1B;
constexpr std::uint64_t br_retired = 0x21;
constexpr std::uint64_t br_mis_pred_retired = 0x22;
constexpr std::uint64_t stall_backend = 0x24;
constexpr std::uint64_t l1d_tlb = 0x25;
constexpr std::uint64_t dtlb_walk = 0x34;
constexpr std::uint64_t itlb_walk = 0x35;
// The read hit share is worked out from the misses: 100 reads with 25 misses give 75. Nothing
// clamps it, so 150 misses over 100 reads give -50.
constexpr std::uint64_t ll_cache_rd = 0x36;
constexpr std::uint64_t ll_cache_miss_rd = 0x37;
constexpr std::uint64_t op_retired = 0x3A;
// Divides op_retired in the retired share. Percentages above 100 are kept as they are: 300 retired
// over 200 speculative operations give 150.
constexpr std::uint64_t op_spec = 0x3B;
constexpr std::uint64_t l1d_cache_refill_rd = 0x42;
constexpr std::uint64_t l1d_cache_refill_wr = 0x43;
// metric_l2d_cache_miss_ratio_1 subtracts this from l2d_cache before dividing. With 1 refill, 20
// accesses and 16 writes the base is 4 and the result 25. Equal accesses and writes leave a base
// of 0 and an empty cell, and 30 writes against 20 accesses give a base of -10, so 10 refills
// become -100.
constexpr std::uint64_t l2d_cache_wr = 0x51;
constexpr std::uint64_t l2d_cache_refill_rd = 0x52;
constexpr std::uint64_t strex_fail_spec = 0x6E;
constexpr std::uint64_t strex_spec = 0x6F;
constexpr std::uint64_t ld_spec = 0x70;
constexpr std::uint64_t ldst_spec = 0x72;
constexpr std::uint64_t dp_spec = 0x73;
constexpr std::uint64_t br_immed_spec = 0x78;
constexpr std::uint64_t br_indirect_spec = 0x7A;
constexpr std::uint64_t isb_spec = 0x7C;
// Enters two formulas with opposite signs: the barrier percentage adds it, and
// metric_integer_dp_percentage_0 subtracts it from dp_spec. With dp_spec 10, this at 30 and 20
// instructions, the second gives (10 - 30) / 20, which is -100 percent. Variant 1 of the integer
// metric does not read it.
constexpr std::uint64_t dsb_spec = 0x7D;
constexpr std::uint64_t dmb_spec = 0x7E;
constexpr std::uint64_t l1i_cache_refill = 0x01;
constexpr std::uint64_t cycles_cme_alloc = 0x3213;
constexpr std::uint64_t stall_backend_mem = 0x4005;
constexpr std::uint64_t sve_pred_spec = 0x8074;
constexpr std::uint64_t sve_pred_full_spec = 0x8076;
// The average depth is a plain quotient without a percentage scale: 12 steps over 4 walks give 3,
// and 10 over 4 give 2.5.
constexpr std::uint64_t dtlb_step = 0x8136;
constexpr std::uint64_t l1d_cache_rw = 0x8140;
constexpr std::uint64_t cas_near_pass = 0x8171;
// Has two roles: it is divided by cas_spec for the near and far shares, and it is itself the base
// of the near pass and fail shares. That is why the pass and fail shares survive a capture without
// cas_spec.
constexpr std::uint64_t cas_near_spec = 0x8172;
constexpr std::uint64_t cas_spec = 0x8174;
constexpr std::uint64_t l1d_cache_refill_hwprf = 0x81BC;
constexpr std::uint64_t l2d_cache_refill_hwprf = 0x81BD;
// The L1 accuracy adds the LFB hits to both sides of the division. Hits of 60 and 20 with 80
// refills give 80 / 100 = 0.8, and hits of 10 and 10 with no refills still give 20 / 10 = 2. The
// cell is empty once the refills and LFB hits are both zero.
constexpr std::uint64_t l1d_cache_hit_rw_fhwprf = 0x81EC;
constexpr std::uint64_t l2d_cache_hit_rw_fhwprf = 0x81ED;
constexpr std::uint64_t l1d_lfb_hit_rw_fhwprf = 0x826C;
constexpr std::uint64_t l2d_lfb_hit_rw_fhwprf = 0x826D;
constexpr std::uint64_t sme_fp_spec = 0x8352;
constexpr std::uint64_t sme_fp_mopa_spec = 0x8376;
constexpr std::uint64_t sme_int_spec = 0x8378;
constexpr std::uint64_t sme_int_other_spec = 0x32AF;
constexpr std::uint64_t ssve_inst_spec = 0x3219;
constexpr std::uint64_t ssve_slow_instr = 0x32A4;
// Both ZA cycle ratios read this event, but they report different names for it, which the naming
// test pins.
constexpr std::uint64_t za_active = 0x8380;

/// Every event of these families, so that every member builds.
const std::vector<std::uint64_t> all_events{
    cycles, 0x1,    0x2,    0x5,    0x8,    0xD,    0xE,    0x10,   0x14,   0x16,   0x17,   0x1B,   0x21,   0x22,
    0x24,   0x25,   0x26,   0x27,   0x28,   0x2D,   0x2F,   0x34,   0x35,   0x36,   0x37,   0x3A,   0x3B,   0x42,
    0x43,   0x51,   0x52,   0x53,   0x66,   0x6C,   0x6E,   0x6F,   0x70,   0x71,   0x72,   0x73,   0x74,   0x75,
    0x76,   0x77,   0x78,   0x7A,   0x7C,   0x7D,   0x7E,   0x90,   0x91,   0xA0,   0xA2,   0xE4,   0x10B,  0x15C,
    0x15D,  0x15E,  0x15F,  0x179,  0x320C, 0x320E, 0x320F, 0x3210, 0x3212, 0x3213, 0x3214, 0x3219, 0x321B, 0x321C,
    0x321D, 0x321F, 0x3220, 0x32A4, 0x32AF, 0x32B0, 0x4005, 0x8014, 0x8018, 0x801C, 0x8056, 0x8074, 0x8075, 0x8076,
    0x8077, 0x811D, 0x8121, 0x8128, 0x8129, 0x8136, 0x8137, 0x8138, 0x8139, 0x813A, 0x813B, 0x8140, 0x8148, 0x8164,
    0x816B, 0x8171, 0x8172, 0x8174, 0x8175, 0x8176, 0x8177, 0x8188, 0x8189, 0x818A, 0x818B, 0x81BC, 0x81BD, 0x81EC,
    0x81ED, 0x826C, 0x826D, 0x8352, 0x835E, 0x8370, 0x8372, 0x8374, 0x8376, 0x8378, 0x837C, 0x837E, 0x8380};

// Adds no state of its own, so the rows cannot affect one another through it; it exists to hand
// each row over through GetParam().
class ratio_worked_row_test : public ::testing::TestWithParam<testing::worked_row_t> {};

// Runs each row over a capture of the full event set, so a metric has to pick its own columns out
// of many. Captures with missing events are left to the separate tests further down.
TEST_P(ratio_worked_row_test, gives_the_worked_kind_and_value) { testing::expect_worked_row(all_events, GetParam()); }

// The expected text gives the kind of the cell before its value. The kind follows the quotient
// before scaling: 5 of 100 mispredictions is 0.05, so the scaled result is "double 5" although it
// is a whole number, while 2000 / 1000 is exactly 2 and gives "integer 2000". A zero numerator
// gives "integer 0" and a zero denominator gives "empty". Rows above 100 or below 0 show that
// results are not clamped. The row l1_coverage_1_adds_hits_not_lfb separates the two coverage
// variants, since variant 0 would give 40 / 90 on the same counts.
const testing::worked_row_t worked_rows[] = {
    // Branches.
    {"misprediction_inexact", &metric_branch_misprediction_ratio_0_definition,
     {{br_mis_pred_retired, 5}, {br_retired, 100}}, "double 5"},
    {"misprediction_none", &metric_branch_misprediction_ratio_0_definition,
     {{br_mis_pred_retired, 0}, {br_retired, 100}}, "integer 0"},
    {"misprediction_no_branches", &metric_branch_misprediction_ratio_0_definition,
     {{br_mis_pred_retired, 5}, {br_retired, 0}}, "empty"},
    {"direct_all", &metric_branch_direct_ratio_0_definition, {{br_immed_retired, 37}, {br_retired, 37}},
     "integer 100"},
    {"return_quarter", &metric_branch_return_ratio_0_definition, {{br_return_retired, 1}, {br_retired, 4}},
     "double 25"},
    {"mpki_1_inexact", &metric_branch_mpki_1_definition, {{br_mis_pred_retired, 3}, {inst_retired, 1000}},
     "double 3"},
    {"mpki_1_exact", &metric_branch_mpki_1_definition, {{br_mis_pred_retired, 2000}, {inst_retired, 1000}},
     "integer 2000"},
    {"mpki_1_none", &metric_branch_mpki_1_definition, {{br_mis_pred_retired, 0}, {inst_retired, 1000}},
     "integer 0"},
    {"mpki_1_no_instructions", &metric_branch_mpki_1_definition, {{br_mis_pred_retired, 3}, {inst_retired, 0}},
     "empty"},
    {"mpki_0_inexact", &metric_branch_mpki_0_definition, {{br_mis_pred, 3}, {inst_retired, 2000}}, "double 1.5"},
    {"mpki_0_reads_br_mis_pred", &metric_branch_mpki_0_definition,
     {{br_mis_pred, 0}, {br_mis_pred_retired, 3}, {inst_retired, 2000}}, "integer 0"},
    {"mpki_0_no_instructions", &metric_branch_mpki_0_definition, {{br_mis_pred, 3}, {inst_retired, 0}}, "empty"},
    // Prefetchers.
    {"l1_accuracy_inexact", &metric_l1_prefetcher_accuracy_0_definition,
     {{l1d_cache_hit_rw_fhwprf, 60}, {l1d_lfb_hit_rw_fhwprf, 20}, {l1d_cache_refill_hwprf, 80}}, double_text(0.8)},
    {"l1_accuracy_one", &metric_l1_prefetcher_accuracy_0_definition,
     {{l1d_cache_hit_rw_fhwprf, 80}, {l1d_lfb_hit_rw_fhwprf, 20}, {l1d_cache_refill_hwprf, 80}}, "integer 1"},
    {"l1_accuracy_above_one", &metric_l1_prefetcher_accuracy_0_definition,
     {{l1d_cache_hit_rw_fhwprf, 10}, {l1d_lfb_hit_rw_fhwprf, 10}, {l1d_cache_refill_hwprf, 0}}, "integer 2"},
    {"l1_accuracy_no_base", &metric_l1_prefetcher_accuracy_0_definition,
     {{l1d_cache_hit_rw_fhwprf, 10}, {l1d_lfb_hit_rw_fhwprf, 0}, {l1d_cache_refill_hwprf, 0}}, "empty"},
    {"l2_exclusive_accuracy_two", &metric_l2_prefetcher_accuracy_l1hwprf_exclusive_2_definition,
     {{l2d_cache_hit_rw_fhwprf, 30}, {l2d_lfb_hit_rw_fhwprf, 10}, {l2d_cache_refill_hwprf, 20}}, "integer 2"},
    {"l2_exclusive_accuracy_no_refills", &metric_l2_prefetcher_accuracy_l1hwprf_exclusive_2_definition,
     {{l2d_cache_hit_rw_fhwprf, 30}, {l2d_lfb_hit_rw_fhwprf, 10}, {l2d_cache_refill_hwprf, 0}}, "empty"},
    {"l1_coverage_inexact", &metric_l1_prefetcher_coverage_0_definition,
     {{l1d_cache_hit_rw_fhwprf, 30},
      {l1d_lfb_hit_rw_fhwprf, 10},
      {l1d_cache_refill_rd, 50},
      {l1d_cache_refill_wr, 10}},
     double_text(0.4)},
    {"l1_coverage_no_hits", &metric_l1_prefetcher_coverage_0_definition,
     {{l1d_cache_hit_rw_fhwprf, 0}, {l1d_lfb_hit_rw_fhwprf, 0}, {l1d_cache_refill_rd, 50}}, "integer 0"},
    {"l1_coverage_1_adds_hits_not_lfb", &metric_l1_prefetcher_coverage_1_definition,
     {{l1d_cache_hit_rw_fhwprf, 30},
      {l1d_lfb_hit_rw_fhwprf, 10},
      {l1d_cache_refill_rd, 40},
      {l1d_cache_refill_wr, 10}},
     double_text(0.5)},
    {"l2_exclusive_timeliness", &metric_l2_prefetcher_timeliness_l1hwprf_exclusive_0_definition,
     {{l2d_cache_hit_rw_fhwprf, 75}, {l2d_lfb_hit_rw_fhwprf, 25}}, double_text(0.75)},
    {"l2_exclusive_timeliness_all", &metric_l2_prefetcher_timeliness_l1hwprf_exclusive_0_definition,
     {{l2d_cache_hit_rw_fhwprf, 10}, {l2d_lfb_hit_rw_fhwprf, 0}}, "integer 1"},
    // Cache levels.
    {"l1d_miss_all", &metric_l1d_cache_miss_ratio_0_definition,
     {{l1d_cache_refill_rd, 30}, {l1d_cache_refill_wr, 20}, {l1d_cache_rw, 50}}, "integer 100"},
    {"l1d_miss_quarter", &metric_l1d_cache_miss_ratio_0_definition,
     {{l1d_cache_refill_rd, 1}, {l1d_cache_refill_wr, 1}, {l1d_cache_rw, 8}}, "double 25"},
    {"l1d_miss_no_accesses", &metric_l1d_cache_miss_ratio_0_definition,
     {{l1d_cache_refill_rd, 1}, {l1d_cache_refill_wr, 1}, {l1d_cache_rw, 0}}, "empty"},
    {"l1i_mpki_exact", &metric_l1i_cache_mpki_0_definition, {{l1i_cache_refill, 4000}, {inst_retired, 2000}},
     "integer 2000"},
    {"l1i_mpki_inexact", &metric_l1i_cache_mpki_0_definition, {{l1i_cache_refill, 1}, {inst_retired, 4}},
     "double 250"},
    {"ll_read_hit_inexact", &metric_ll_cache_read_hit_ratio_0_definition,
     {{ll_cache_rd, 100}, {ll_cache_miss_rd, 25}}, "double 75"},
    {"ll_read_hit_none", &metric_ll_cache_read_hit_ratio_0_definition, {{ll_cache_rd, 100}, {ll_cache_miss_rd, 100}},
     "integer 0"},
    {"ll_read_hit_negative", &metric_ll_cache_read_hit_ratio_0_definition,
     {{ll_cache_rd, 100}, {ll_cache_miss_rd, 150}}, "double -50"},
    {"ll_read_hit_no_reads", &metric_ll_cache_read_hit_ratio_0_definition, {{ll_cache_rd, 0}, {ll_cache_miss_rd, 0}},
     "empty"},
    // TLBs and page walks.
    {"walk_depth_exact", &metric_dtlb_walk_average_depth_0_definition, {{dtlb_step, 12}, {dtlb_walk, 4}},
     "integer 3"},
    {"walk_depth_inexact", &metric_dtlb_walk_average_depth_0_definition, {{dtlb_step, 10}, {dtlb_walk, 4}},
     "double 2.5"},
    {"walk_depth_no_walks", &metric_dtlb_walk_average_depth_0_definition, {{dtlb_step, 10}, {dtlb_walk, 0}},
     "empty"},
    {"walk_ratio_quarter", &metric_dtlb_walk_ratio_0_definition, {{dtlb_walk, 1}, {l1d_tlb, 4}}, "double 25"},
    {"walk_ratio_above_100", &metric_dtlb_walk_ratio_0_definition, {{dtlb_walk, 8}, {l1d_tlb, 4}}, "integer 200"},
    {"itlb_mpki_exact", &metric_itlb_mpki_0_definition, {{itlb_walk, 3000}, {inst_retired, 1000}}, "integer 3000"},
    {"itlb_mpki_inexact", &metric_itlb_mpki_0_definition, {{itlb_walk, 1}, {inst_retired, 4}}, "double 250"},
    // Operation mix.
    {"load_quarter", &metric_load_percentage_0_definition, {{ld_spec, 50}, {inst_spec, 200}}, "double 25"},
    {"load_all", &metric_load_percentage_0_definition, {{ld_spec, 200}, {inst_spec, 200}}, "integer 100"},
    {"load_none", &metric_load_percentage_0_definition, {{ld_spec, 0}, {inst_spec, 200}}, "integer 0"},
    {"load_no_instructions", &metric_load_percentage_0_definition, {{ld_spec, 50}, {inst_spec, 0}}, "empty"},
    {"load_store_above_100", &metric_load_store_percentage_0_definition, {{ldst_spec, 400}, {inst_spec, 200}},
     "integer 200"},
    {"retired_ops_above_100", &metric_retired_ops_percent_0_definition, {{op_retired, 300}, {op_spec, 200}},
     "double 150"},
    {"branch_sum_inexact", &metric_branch_percentage_0_definition,
     {{br_immed_spec, 30}, {br_indirect_spec, 10}, {inst_spec, 80}}, "double 50"},
    {"branch_sum_all", &metric_branch_percentage_0_definition,
     {{br_immed_spec, 30}, {br_indirect_spec, 10}, {inst_spec, 40}}, "integer 100"},
    {"barrier_all", &metric_barrier_percentage_0_definition,
     {{isb_spec, 1}, {dsb_spec, 2}, {dmb_spec, 3}, {inst_spec, 6}}, "integer 100"},
    {"barrier_half", &metric_barrier_percentage_0_definition,
     {{isb_spec, 1}, {dsb_spec, 2}, {dmb_spec, 3}, {inst_spec, 12}}, "double 50"},
    {"integer_dp_difference", &metric_integer_dp_percentage_0_definition,
     {{dp_spec, 30}, {dsb_spec, 10}, {inst_spec, 20}}, "integer 100"},
    {"integer_dp_negative_inexact", &metric_integer_dp_percentage_0_definition,
     {{dp_spec, 10}, {dsb_spec, 30}, {inst_spec, 100}}, "double -20"},
    {"integer_dp_negative_exact", &metric_integer_dp_percentage_0_definition,
     {{dp_spec, 10}, {dsb_spec, 30}, {inst_spec, 20}}, "integer -100"},
    {"integer_dp_1_ignores_barriers", &metric_integer_dp_percentage_1_definition,
     {{dp_spec, 30}, {dsb_spec, 10}, {inst_spec, 20}}, "double 150"},
    // Atomics and exclusives.
    {"cas_near_quarter", &metric_cas_near_ratio_0_definition, {{cas_near_spec, 1}, {cas_spec, 4}}, "double 25"},
    {"cas_far_quarter", &metric_cas_far_ratio_0_definition, {{cas_near_spec, 1}, {cas_spec, 4}}, "double 75"},
    {"cas_near_none", &metric_cas_near_ratio_0_definition, {{cas_near_spec, 0}, {cas_spec, 4}}, "integer 0"},
    {"cas_far_all", &metric_cas_far_ratio_0_definition, {{cas_near_spec, 0}, {cas_spec, 4}}, "integer 100"},
    {"cas_near_all", &metric_cas_near_ratio_0_definition, {{cas_near_spec, 4}, {cas_spec, 4}}, "integer 100"},
    {"cas_far_none", &metric_cas_far_ratio_0_definition, {{cas_near_spec, 4}, {cas_spec, 4}}, "integer 0"},
    {"cas_far_no_cas", &metric_cas_far_ratio_0_definition, {{cas_near_spec, 0}, {cas_spec, 0}}, "empty"},
    {"cas_far_third", &metric_cas_far_ratio_0_definition, {{cas_near_spec, 1}, {cas_spec, 3}},
     double_text(66.66666666666667)},
    {"cas_far_negative", &metric_cas_far_ratio_0_definition, {{cas_near_spec, 6}, {cas_spec, 4}}, "double -50"},
    {"cas_near_above_100", &metric_cas_near_ratio_0_definition, {{cas_near_spec, 6}, {cas_spec, 4}}, "double 150"},
    {"cas_near_fail_none", &metric_cas_near_fail_ratio_0_definition, {{cas_near_pass, 8}, {cas_near_spec, 8}},
     "integer 0"},
    {"strex_fail_mpki_inexact", &metric_strex_fail_mpki_0_definition, {{strex_fail_spec, 3}, {inst_spec, 1000}},
     "double 3"},
    {"strex_fail_mpki_exact", &metric_strex_fail_mpki_0_definition, {{strex_fail_spec, 2000}, {inst_spec, 1000}},
     "integer 2000"},
    {"strex_fail_mpki_no_instructions", &metric_strex_fail_mpki_0_definition,
     {{strex_fail_spec, 3}, {inst_spec, 0}}, "empty"},
    {"strex_fail_quarter", &metric_strex_fail_percent_0_definition, {{strex_fail_spec, 5}, {strex_spec, 20}},
     "double 25"},
    {"strex_fail_no_exclusives", &metric_strex_fail_percent_0_definition, {{strex_fail_spec, 5}, {strex_spec, 0}},
     "empty"},
    // SVE predicates, streaming mode and ZA.
    {"predicate_full_third", &metric_sve_predicate_full_percentage_0_definition,
     {{sve_pred_full_spec, 1}, {sve_pred_spec, 3}}, double_text(33.33333333333333)},
    {"fp_mopa_quarter", &metric_za_fp_mopa_percentage_0_definition, {{sme_fp_mopa_spec, 1}, {sme_fp_spec, 4}},
     "double 25"},
    {"int_other_all", &metric_za_int_other_percentage_0_definition, {{sme_int_other_spec, 9}, {sme_int_spec, 9}},
     "integer 100"},
    {"slow_inst_nothing", &metric_streaming_slow_inst_percentage_0_definition,
     {{ssve_slow_instr, 0}, {ssve_inst_spec, 0}}, "empty"},
    {"slow_inst_above_100", &metric_streaming_slow_inst_percentage_0_definition,
     {{ssve_slow_instr, 200}, {ssve_inst_spec, 100}}, "integer 200"},
    {"za_active_1_quarter", &metric_za_active_cycles_ratio_1_definition, {{za_active, 1}, {cycles, 4}},
     "double 25"},
    {"za_active_1_no_cycles", &metric_za_active_cycles_ratio_1_definition, {{za_active, 1}, {cycles, 0}}, "empty"},
    // Ratios and the memory system.
    {"backend_mem_half", &metric_backend_mem_bound_0_definition, {{stall_backend_mem, 30}, {stall_backend, 60}},
     "double 50"},
    {"backend_mem_all", &metric_backend_mem_bound_0_definition, {{stall_backend_mem, 60}, {stall_backend, 60}},
     "integer 100"},
    {"ll_demand_hit_none", &metric_ll_cache_demand_read_hit_ratio_0_definition,
     {{ll_cache_rd, 70}, {ll_cache_miss_rd, 70}}, "integer 0"},
    {"ll_demand_hit_no_reads", &metric_ll_cache_demand_read_hit_ratio_0_definition,
     {{ll_cache_rd, 0}, {ll_cache_miss_rd, 5}}, "empty"},
    {"l2d_miss_1_only_writes", &metric_l2d_cache_miss_ratio_1_definition,
     {{l2d_cache_refill, 10}, {l2d_cache, 20}, {l2d_cache_wr, 20}}, "empty"},
    {"l2d_miss_1_negative", &metric_l2d_cache_miss_ratio_1_definition,
     {{l2d_cache_refill, 10}, {l2d_cache, 20}, {l2d_cache_wr, 30}}, "integer -100"},
    {"l2d_miss_1_reads", &metric_l2d_cache_miss_ratio_1_definition,
     {{l2d_cache_refill, 1}, {l2d_cache, 20}, {l2d_cache_wr, 16}}, "double 25"},
    {"cme_alloc_quarter", &metric_cme_alloc_cycles_ratio_0_definition, {{cycles_cme_alloc, 1}, {cycles, 4}},
     "double 25"},
    {"za_active_0_all", &metric_za_active_cycles_ratio_0_definition, {{za_active, 5}, {cycles, 5}}, "integer 100"},
};

// GoogleTest requires the names from worked_row_name to be unique and to hold just letters, digits
// and underscores, so a new row needs a name that keeps to this.
INSTANTIATE_TEST_SUITE_P(rows, ratio_worked_row_test, ::testing::ValuesIn(worked_rows), testing::worked_row_name);

// Gives the full event set minus one number, which lets a test tie a metric that fails to build to
// that single event. The number has to be in all_events, or the capture stays complete and the
// test proves nothing.
std::vector<std::uint64_t> without(std::uint64_t missing) {
    std::vector<std::uint64_t> events = all_events;
    // Removes every equal element and keeps the order of the rest, so a number listed twice would
    // still be gone completely.
    std::erase(events, missing);
    return events;
}

/// The records of `definitions` that build over `capture`, in order.
std::vector<const metric_definition_t*> built(const capture_t& capture,
                                              const std::vector<const metric_definition_t*>& definitions) {
    // Holds addresses of the global records, so comparing two such vectors compares identity and
    // order, not the contents of the records. Expected lists must therefore follow the order of
    // the input list.
    std::vector<const metric_definition_t*> result;
    for (const metric_definition_t* d : definitions) {
        // A metric that lacks an event it needs yields a null processor. The processor itself is
        // dropped at once, because the question here is whether it can be built.
        if (capture.make(*d) != nullptr) {
            result.push_back(d);
        }
    }
    return result;
}

// The first four members divide by br_retired and the last by inst_retired. The order matters,
// since the test compares whole lists. metric_branch_mpki_0 is left out and checked by itself.
const std::vector<const metric_definition_t*> branch_family{
    &metric_branch_direct_ratio_0_definition, &metric_branch_indirect_ratio_0_definition,
    &metric_branch_misprediction_ratio_0_definition, &metric_branch_return_ratio_0_definition,
    &metric_branch_mpki_1_definition};

TEST(ratio_metrics_test, without_br_retired_only_the_mispredictions_per_thousand_build) {
    const capture_t capture(without(br_retired));
    // The four ratios lose their denominator together, so the list shrinks to its last member.
    EXPECT_EQ(built(capture, branch_family), std::vector<const metric_definition_t*>{&metric_branch_mpki_1_definition});
    // Variant 0 counts br_mis_pred per inst_retired, so the missing event does not touch it
    // either.
    EXPECT_NE(capture.make(metric_branch_mpki_0_definition), nullptr);
    const capture_t complete(all_events);
    // Shows that the whole family builds once the event is back, so the shorter list above is due
    // to br_retired alone.
    EXPECT_EQ(built(complete, branch_family), branch_family);
}

// Separates the metrics that read dtlb_walk from neighbours with similar names that do not.
TEST(ratio_metrics_test, without_dtlb_walk_no_walk_metric_of_the_data_side_builds) {
    const capture_t capture(without(dtlb_walk));
    // The event is a numerator for the walk ratio and a denominator for the average depth; either
    // role is enough to prevent building.
    for (const metric_definition_t* d :
         {&metric_dtlb_mpki_0_definition, &metric_dtlb_walk_ratio_0_definition,
          &metric_dtlb_walk_average_depth_0_definition, &metric_dtlb_walk_average_latency_0_definition}) {
        EXPECT_EQ(capture.make(*d), nullptr);
    }
    // Despite their names, the block and small walk ratios do not depend on dtlb_walk, so they
    // must survive its loss, as must the L1D TLB miss ratio and the instruction side walk ratio.
    for (const metric_definition_t* d :
         {&metric_dtlb_walk_block_ratio_0_definition, &metric_dtlb_walk_small_ratio_1_definition,
          &metric_l1d_tlb_miss_ratio_0_definition, &metric_itlb_walk_ratio_0_definition}) {
        EXPECT_NE(capture.make(*d), nullptr);
    }
}

// The counterpart of the dtlb_walk test. metric_dtlb_walk_ratio_0 fails in both, because it
// divides one of the two events by the other.
TEST(ratio_metrics_test, without_l1d_tlb_no_data_side_walk_ratio_builds) {
    const capture_t capture(without(l1d_tlb));
    for (const metric_definition_t* d :
         {&metric_dtlb_walk_block_ratio_0_definition, &metric_dtlb_walk_large_ratio_0_definition,
          &metric_dtlb_walk_page_ratio_0_definition, &metric_dtlb_walk_ratio_0_definition,
          &metric_dtlb_walk_small_ratio_1_definition, &metric_dtlb_walk_small_ratio_0_definition,
          &metric_l1d_tlb_miss_ratio_0_definition}) {
        EXPECT_EQ(capture.make(*d), nullptr);
    }
    // The depth and the walks per thousand instructions read dtlb_walk but have another base, so
    // losing l1d_tlb must leave them alone.
    EXPECT_NE(capture.make(metric_dtlb_walk_average_depth_0_definition), nullptr);
    EXPECT_NE(capture.make(metric_dtlb_mpki_0_definition), nullptr);
}

// Lists the members in the order the comparisons expect. Seventeen of the twenty need inst_spec;
// the two load/store shares with "ls" in their names and the retired share do not. A new member
// with another base would have to join the expected list of the inst_spec test.
const std::vector<const metric_definition_t*> operation_mix_family{
    &metric_branch_percentage_0_definition,      &metric_branch_percentage_2_definition,
    &metric_crypto_percentage_0_definition,      &metric_fp16_percentage_0_definition,
    &metric_fp32_percentage_0_definition,        &metric_fp64_percentage_0_definition,
    &metric_integer_dp_percentage_0_definition,  &metric_integer_dp_percentage_1_definition,
    &metric_scalar_fp_percentage_0_definition,   &metric_simd_percentage_0_definition,
    &metric_sve_percentage_0_definition,         &metric_load_percentage_0_definition,
    &metric_store_percentage_0_definition,       &metric_load_store_percentage_0_definition,
    &metric_load_ls_percentage_1_definition,     &metric_store_ls_percentage_1_definition,
    &metric_rc_ld_percentage_0_definition,       &metric_rc_st_percentage_0_definition,
    &metric_barrier_percentage_0_definition,     &metric_retired_ops_percent_0_definition};

TEST(ratio_metrics_test, without_inst_spec_only_the_three_other_bases_build) {
    // Checks first that the complete capture builds the whole family. Without this, a member that
    // fails for some other reason would pass unnoticed as one that needs inst_spec.
    EXPECT_EQ(built(capture_t(all_events), operation_mix_family), operation_mix_family);
    // The survivors rest on other bases: metric_retired_ops_percent_0 divides by op_spec, and the
    // two "ls" shares depend on ldst_spec.
    EXPECT_EQ(built(capture_t(without(inst_spec)), operation_mix_family),
              (std::vector<const metric_definition_t*>{&metric_load_ls_percentage_1_definition,
                                                       &metric_store_ls_percentage_1_definition,
                                                       &metric_retired_ops_percent_0_definition}));
}

TEST(ratio_metrics_test, without_ldst_or_dsb_the_members_that_read_them_are_missing) {
    // metric_load_store_percentage_0 uses ldst_spec as its numerator and the two "ls" shares need
    // it too, so all three go. The plain load percentage reads ld_spec and inst_spec and stays.
    EXPECT_EQ(built(capture_t(without(ldst_spec)), {&metric_load_ls_percentage_1_definition,
                                                    &metric_store_ls_percentage_1_definition,
                                                    &metric_load_store_percentage_0_definition,
                                                    &metric_load_percentage_0_definition}),
              std::vector<const metric_definition_t*>{&metric_load_percentage_0_definition});
    // An event that is subtracted is required just like one that is added.
    // metric_integer_dp_percentage_0 is therefore not built with dsb_spec taken as zero, which
    // would silently turn it into variant 1.
    EXPECT_EQ(built(capture_t(without(dsb_spec)), {&metric_barrier_percentage_0_definition,
                                                   &metric_integer_dp_percentage_0_definition,
                                                   &metric_integer_dp_percentage_1_definition}),
              std::vector<const metric_definition_t*>{&metric_integer_dp_percentage_1_definition});
}

TEST(ratio_metrics_test, without_cas_spec_the_near_pass_and_fail_shares_still_build) {
    const std::vector<const metric_definition_t*> cas{
        &metric_cas_near_ratio_0_definition, &metric_cas_far_ratio_0_definition,
        &metric_cas_near_pass_ratio_0_definition, &metric_cas_near_fail_ratio_0_definition};
    // The near and far shares divide by cas_spec and disappear together, while the pass and fail
    // shares need only the near events.
    EXPECT_EQ(built(capture_t(without(cas_spec)), cas),
              (std::vector<const metric_definition_t*>{&metric_cas_near_pass_ratio_0_definition,
                                                       &metric_cas_near_fail_ratio_0_definition}));
    // All four members read cas_near_spec, as numerator or as base, so none is left without it.
    EXPECT_TRUE(built(capture_t(without(cas_near_spec)), cas).empty());
    // metric_strex_fail_percent_0 divides by strex_spec, so it is the one exclusive metric here
    // that does not need inst_spec.
    EXPECT_EQ(built(capture_t(without(inst_spec)),
                    {&metric_strex_fail_percent_0_definition, &metric_strex_percentage_0_definition,
                     &metric_strex_fail_mpki_0_definition, &metric_ldrex_percentage_0_definition}),
              std::vector<const metric_definition_t*>{&metric_strex_fail_percent_0_definition});
}

TEST(ratio_metrics_test, prefetcher_members_need_their_own_level_events) {
    // The three L1 members have l1d_lfb_hit_rw_fhwprf in common: accuracy and coverage add it on
    // both sides of the division, and timeliness has it in the denominator.
    const std::vector<const metric_definition_t*> level_1{&metric_l1_prefetcher_accuracy_0_definition,
                                                          &metric_l1_prefetcher_coverage_0_definition,
                                                          &metric_l1_prefetcher_timeliness_0_definition};
    // Losing the one shared event must remove the entire level, with no member falling back to a
    // formula without it.
    EXPECT_TRUE(built(capture_t(without(l1d_lfb_hit_rw_fhwprf)), level_1).empty());
    // Prefetch refills are read by the L2 accuracy alone. Coverage uses the read and write refills
    // and timeliness the two hit counts, so both must still build.
    EXPECT_EQ(built(capture_t(without(l2d_cache_refill_hwprf)),
                    {&metric_l2_prefetcher_accuracy_l1hwprf_exclusive_2_definition,
                     &metric_l2_prefetcher_coverage_l1hwprf_exclusive_1_definition,
                     &metric_l2_prefetcher_timeliness_l1hwprf_exclusive_0_definition}),
              (std::vector<const metric_definition_t*>{
                  &metric_l2_prefetcher_coverage_l1hwprf_exclusive_1_definition,
                  &metric_l2_prefetcher_timeliness_l1hwprf_exclusive_0_definition}));
}

/// Builds `definition` over `events` (in that order) and evaluates it on a row
/// that holds only the first `length` values.
std::string short_row(const metric_definition_t& definition, const std::vector<std::uint64_t>& events,
                      const std::vector<std::int64_t>& values, std::size_t length) {
    // The order of the events decides which operand a shortened row cuts off, so callers place the
    // event under test last.
    const capture_t capture(events);
    const auto processor = capture.make(definition);
    // Returns a text that differs from "empty", so a metric that could not be built at all cannot
    // pass for one that was built and gave an empty cell.
    if (processor == nullptr) {
        return "no processor";
    }
    // The length must not exceed the number of values, or the range would run past the end of the
    // vector. The cast gives the iterator arithmetic the signed type it expects.
    const std::vector<std::int64_t> row(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(length));
    return describe(processor->evaluate(row, number_variant_t{}));
}

TEST(ratio_metrics_test, an_operand_beyond_the_row_empties_the_whole_result) {
    // The event placed last lies beyond a row one value short.
    EXPECT_EQ(short_row(metric_l1_prefetcher_coverage_0_definition,
                        {l1d_cache_hit_rw_fhwprf, l1d_lfb_hit_rw_fhwprf, l1d_cache_refill_rd, l1d_cache_refill_wr},
                        {30, 10, 50, 10}, 3),
              "empty");
    // The same counts with the full row give 40 / 100. This shows that the empty result of the
    // shorter row comes from its length and not from the events or their order.
    EXPECT_EQ(short_row(metric_l1_prefetcher_coverage_0_definition,
                        {l1d_cache_hit_rw_fhwprf, l1d_lfb_hit_rw_fhwprf, l1d_cache_refill_rd, l1d_cache_refill_wr},
                        {30, 10, 50, 10}, 4),
              double_text(0.4));
    // Here the missing value belongs to the sum in the numerator. Treating it as zero would give
    // 30 / 80, or 37.5 percent, which looks plausible but is wrong, so the result has to be empty.
    EXPECT_EQ(short_row(metric_branch_percentage_0_definition, {br_immed_spec, inst_spec, br_indirect_spec},
                        {30, 80, 10}, 2),
              "empty");
    // With the pass count read as zero the fail share would come out as 100 percent, so a silent
    // default would be especially misleading for a metric formed as a complement.
    EXPECT_EQ(short_row(metric_cas_near_fail_ratio_0_definition, {cas_near_spec, cas_near_pass}, {8, 2}, 1),
              "empty");
    // With both values present, 2 passes out of 8 leave a fail share of 75 percent.
    EXPECT_EQ(short_row(metric_cas_near_fail_ratio_0_definition, {cas_near_spec, cas_near_pass}, {8, 2}, 2),
              "double 75");
    // In these four ratios the cut value is the shared denominator br_retired, which completes the
    // cases of a missing summand and a missing complement operand.
    for (const metric_definition_t* d : {&metric_branch_direct_ratio_0_definition,
                                         &metric_branch_indirect_ratio_0_definition,
                                         &metric_branch_misprediction_ratio_0_definition,
                                         &metric_branch_return_ratio_0_definition}) {
        // The five events must be enough to build all four ratios, since a metric lacking one
        // would return "no processor" and fail the comparison. The last value, 4, is the one that
        // is left off.
        EXPECT_EQ(short_row(*d, {br_immed_retired, 0x811D, br_mis_pred_retired, br_return_retired, br_retired},
                            {1, 1, 1, 1, 4}, 4),
                  "empty");
    }
}

TEST(ratio_metrics_test, the_far_share_is_the_complement_of_the_rounded_near_quotient) {
    // The base comes first in this capture and the near count second, so the metric must find its
    // operands by event and not by a fixed position.
    const capture_t capture({cas_spec, cas_near_spec});
    const auto far = capture.make(metric_cas_far_ratio_0_definition);
    // Stops the test here, because the next step dereferences the processor.
    ASSERT_NE(far, nullptr);
    const auto cell = far->evaluate(capture.row({{cas_spec, 3}, {cas_near_spec, 1}}), number_variant_t{});
    // Confirms the kind before the value is read as a double. The share of one third is not exact,
    // so the cell must be floating.
    ASSERT_EQ(cell.get_type(), report::cell_value_t::type_t::floating);
    // Compares exactly on purpose. The complement of the rounded 1/3 and a direct 2/3 times 100
    // end up as neighbouring doubles, and EXPECT_DOUBLE_EQ, which accepts a distance of up to 4
    // such steps, would not tell them apart.
    EXPECT_EQ(cell.get<double>(), 66.66666666666667);
    // Pins the order of the arithmetic: rewriting the far share as (cas_spec - cas_near_spec) /
    // cas_spec would produce this value and change the reported digits.
    EXPECT_NE(cell.get<double>(), 2.0 / 3.0 * 100.0);
}

TEST(ratio_metrics_test, the_cycle_ratio_of_za_needs_the_cycle_key_and_never_looks_up_cycles) {
    // The lookup knows CPU_CYCLES under a key that has a column; only the
    // cycle counter's own key counts.
    testing::recording_lookup_t lookup({{cycles, 500}, {za_active, 501}});
    // Maps counter keys to row columns. Both looked-up keys have a column at first, so the cycle
    // key is the one thing still missing.
    counter_key_columns_t columns{{500, 0}, {501, 1}};
    // The processor must not be built, although a lookup of CPU_CYCLES would lead to key 500 and
    // column 0. Accepting that column would make the metric depend on a counter other than the
    // designated cycle counter.
    EXPECT_EQ(metric_za_active_cycles_ratio_1_definition.make_processor(nullptr, lookup, columns, testing::cycle_key),
              nullptr);
    // Checks the requests as well as the outcome, since a metric could look the cycles up, ignore
    // the answer and still return null.
    for (const std::uint64_t asked : lookup.asked) {
        EXPECT_NE(asked, cycles);
    }
    // Adding the column for the cycle key is the single change between the two attempts, so it
    // alone explains why the second one succeeds.
    columns[testing::cycle_key] = 2;
    // Drops the requests of the first attempt, which would otherwise be mixed into the exact list
    // compared after the second.
    lookup.asked.clear();
    EXPECT_NE(metric_za_active_cycles_ratio_1_definition.make_processor(nullptr, lookup, columns, testing::cycle_key),
              nullptr);
    // Exactly one lookup is expected, for the ZA event. The cycle column must come from the key
    // passed in.
    EXPECT_EQ(lookup.asked, std::vector<std::uint64_t>{za_active});
    // The flag tells a reader of the record about the cycle dependency without building a
    // processor. Both ZA cycle ratios set it, and the outer product share, which divides two
    // ordinary events, does not.
    EXPECT_TRUE(metric_za_active_cycles_ratio_1_definition.uses_cycle_counter);
    EXPECT_TRUE(metric_za_active_cycles_ratio_0_definition.uses_cycle_counter);
    EXPECT_FALSE(metric_za_fp_mopa_percentage_0_definition.uses_cycle_counter);
}

/// The numbers below 0x10000 that `definition` names.
std::vector<std::uint64_t> named(const metric_definition_t& definition) {
    std::vector<std::uint64_t> codes;
    // Tries all 65536 numbers that fit in 16 bits, so an unexpected extra name is found as surely
    // as a missing one. The result is ascending, and expected lists must be too.
    for (std::uint64_t code = 0; code < 0x10000; ++code) {
        // An empty name is how a record answers for a number that it does not cover.
        if (!definition.event_name(code).empty()) {
            codes.push_back(code);
        }
    }
    return codes;
}

TEST(ratio_metrics_test, each_class_names_only_its_own_events_in_its_own_words) {
    EXPECT_EQ(metric_branch_return_ratio_0_definition.event_name(0xE), "BR_RETURN_RETIRED");
    EXPECT_EQ(metric_branch_mpki_1_definition.event_name(0x21), "");
    EXPECT_EQ(metric_l2_prefetcher_coverage_l1hwprf_exclusive_1_definition.event_name(0x52), "L2D_CACHE_REFILL_RD");
    EXPECT_EQ(metric_l2_prefetcher_coverage_l1hwprf_exclusive_1_definition.event_name(0x42), "");
    // Compares the complete set of named numbers, which is stricter than probing single ones: the
    // timeliness metric may name its two hit events and nothing else.
    EXPECT_EQ(named(metric_l1_prefetcher_timeliness_0_definition),
              (std::vector<std::uint64_t>{0x81EC, 0x826C}));
    // Some numbers in this test are written in decimal: 33088 is 0x8140, the l1d_cache_rw of the
    // rows, and 33078 is 0x8136, which is dtlb_step.
    EXPECT_EQ(metric_l1d_cache_miss_ratio_0_definition.event_name(33088), "L1D_CACHE_RW");
    EXPECT_EQ(metric_l1d_cache_miss_ratio_0_definition.event_name(8), "");
    EXPECT_EQ(metric_dtlb_walk_average_depth_0_definition.event_name(33078), "DTLB_STEP");
    EXPECT_EQ(metric_dtlb_walk_average_depth_0_definition.event_name(52), "DTLB_WALK");
    EXPECT_EQ(metric_dtlb_walk_average_depth_0_definition.event_name(8), "");
    // The base event counts as one of the metric's own, so inst_spec at 0x1B is listed beside the
    // three barrier events.
    EXPECT_EQ(named(metric_barrier_percentage_0_definition), (std::vector<std::uint64_t>{0x1B, 0x7C, 0x7D, 0x7E}));
    EXPECT_EQ(metric_barrier_percentage_0_definition.event_name(0x7E), "DMB_SPEC");
    EXPECT_EQ(metric_crypto_percentage_0_definition.event_name(0x11), "");
    EXPECT_EQ(metric_cas_near_pass_ratio_0_definition.event_name(0x8174), "");
    EXPECT_EQ(metric_lse_atomics_ratio_0_definition.event_name(0x72), "LDST_SPEC");
    // The cycle event has a name here even though the processor never looks it up, so a report can
    // still label it.
    EXPECT_EQ(metric_za_active_cycles_ratio_1_definition.event_name(17), "CPU_CYCLES");
    // One number carries a different name in each of the two ZA ratios. Names therefore belong to
    // the metric and not to a table shared by all metrics, and merging them would change what
    // readers see.
    EXPECT_EQ(metric_za_active_cycles_ratio_1_definition.event_name(0x8380), "ZA_ACTIVE_CYCLES");
    EXPECT_EQ(metric_za_active_cycles_ratio_0_definition.event_name(0x8380), "ZA_ACTIVE");
    // The same holds for 0x179, which the inclusive variants 0 and 2 of the L2 accuracy call by
    // different names.
    EXPECT_EQ(metric_l2_prefetcher_accuracy_l1hwprf_inclusive_0_definition.event_name(0x179),
              "IMP_L2_CACHE_HIT_LINE_PF");
    EXPECT_EQ(metric_l2_prefetcher_accuracy_l1hwprf_inclusive_2_definition.event_name(0x179),
              "IMP_L2_CACHE_PREFETCH_USEFUL");
    EXPECT_EQ(metric_l2_prefetcher_accuracy_l1hwprf_inclusive_2_definition.event_name(0x10B),
              "IMP_L2_CACHE_PREFETCH_LATE");
    EXPECT_EQ(metric_cme_alloc_cycles_ratio_0_definition.event_name(0x0011), "CPU_CYCLES");
    EXPECT_EQ(metric_cme_alloc_cycles_ratio_0_definition.event_name(0x3213), "CYCLES_CME_ALLOC");
    EXPECT_EQ(metric_cme_alloc_cycles_ratio_0_definition.event_name(0x3214), "");
}

// Pins the exact texts, including punctuation and line breaks, because a change in wording is
// visible in the reports even when every value stays the same.
TEST(ratio_metrics_test, texts_that_readers_rely_on) {
    EXPECT_EQ(metric_branch_misprediction_ratio_0_definition.description,
              "This metric measures the ratio of branches mispredicted to the total number of branches architecturally "
              "executed. This gives an indication of the effectiveness of the branch prediction unit.");
    // The two texts for mispredictions per thousand differ by the final full stop, so each is
    // compared with its own literal and not with the other.
    EXPECT_EQ(metric_branch_mpki_1_definition.description,
              "This metric measures the number of branch mispredictions per thousand instructions executed.");
    EXPECT_EQ(metric_branch_mpki_0_definition.description,
              "This metric measures the number of branch mispredictions per thousand instructions executed");
    EXPECT_EQ(metric_l1_prefetcher_timeliness_0_definition.description,
              "This metric measures L1D cache prefetcher timeliness");
    EXPECT_EQ(metric_retired_ops_percent_0_definition.description,
              "This metric measures the percentage of operations speculatively executed that are subsequently retired");
    // Variants that compute the same measure from different events must share one description, so
    // these are compared with each other. An edit to one has to be made to both.
    EXPECT_EQ(metric_branch_percentage_0_definition.description, metric_branch_percentage_2_definition.description);
    EXPECT_EQ(metric_integer_dp_percentage_0_definition.description,
              metric_integer_dp_percentage_1_definition.description);
    // The line breaks inside the text are part of the expected value, so rewrapping the
    // description breaks this check.
    EXPECT_EQ(metric_streaming_op_percentage_0_definition.description,
              "This metric measures streaming operations as a percentage of operations speculatively executed.\n"
              "Streaming operations include Advanced SIMD, Scalable vector or\nor Scalable Matrix extension data "
              "processing when the CPU is in streaming\nmode.");
    // The two ZA cycle ratios are worded differently, so both texts are spelled out in full.
    EXPECT_EQ(metric_za_active_cycles_ratio_1_definition.description,
              "This metric is measures the ratio of cycles when PSTATE.ZA was enabled\nto the total number of CPU "
              "cycles.");
    EXPECT_EQ(metric_za_active_cycles_ratio_0_definition.description,
              "This metric measures the ratio of cycles when PSTATE.ZA was enabled\nto the total number of CPU "
              "cycles.");
    EXPECT_EQ(metric_za_fp_mopa_percentage_0_definition.description,
              "This metric measures SME/SVE classified floating point outer product and accumulate, or outer product "
              "and subtract operations that used ZA arrays as a percentage of\nall the SME floating point ZA "
              "operations speculatively executed.");
    EXPECT_EQ(metric_cme_alloc_cycles_ratio_0_definition.description,
              "This metric measures the ratio of cycles where the CPU had a CME unit allocated to it,\nsuch that the "
              "SME and Streaming SVE state of the CPU is held in that CME unit\nto the total number of CPU cycles.");
    // The units say what is counted and not how it is scaled: this metric is per thousand
    // instructions, yet its unit is just "failures".
    EXPECT_EQ(metric_strex_fail_mpki_0_definition.unit, "failures");
    EXPECT_EQ(metric_dtlb_walk_average_depth_0_definition.unit, "accesses");
    EXPECT_EQ(metric_dtlb_walk_average_latency_0_definition.group, 21);
}

}  // namespace
}  // namespace corlith::analysis::metrics
