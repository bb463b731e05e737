/*
 * Turns raw event counts into memory metrics such as cache miss rates, TLB walk ratios, prefetcher
 * quality and load latency, together with some backend stall, instruction mix and branch ratios.
 * The event constants feed the event_list of each processor class, whose template arguments select
 * counts by position and pass them to quotient_metric_processor_t. The definitions in the second
 * half attach text, unit and kind to the processors. Scale and kind go together: 100 with
 * percentage, 1000 with per_thousand_instructions and 1 with other_ratio. Everything is constant,
 * so the metrics share definitions of events but no running state.
 */
#include "analysis/metrics/memory_system_metrics.h"

#include <array>

#include "metric_processor_support.h"

namespace corlith::analysis::metrics {

namespace {

using detail::make_metric_definition;
using detail::metric_event_list_t;
using detail::minus;
using detail::plus;
using detail::quotient_metric_processor_t;

// Denominator of the three per-thousand metrics, so they are normalised by instructions that
// completed, not by those merely executed speculatively. It is also the numerator of the retired
// percentage. The table continues in ascending order of code, which makes a duplicate easy to
// spot.
constexpr detail::metric_event_t inst_retired{0x0008, "INST_RETIRED"};
constexpr detail::metric_event_t br_mis_pred{0x0010, "BR_MIS_PRED"};
// Counts reads and writes together; the level 2 miss ratio subtracts l2d_cache_wr from it before
// dividing.
constexpr detail::metric_event_t l2d_cache{0x0016, "L2D_CACHE"};
// Has two uses: numerator of the level 2 miss ratio, and one term in the denominator of level 2
// prefetcher coverage.
constexpr detail::metric_event_t l2d_cache_refill{0x0017, "L2D_CACHE_REFILL"};
constexpr detail::metric_event_t inst_spec{0x001B, "INST_SPEC"};
// Base for the interlock and memory shares of backend stalls. The queue metrics use
// stall_backend_busy instead, and the CME share uses stall_backend_membound, so check the base
// before comparing stall percentages.
constexpr detail::metric_event_t stall_backend{0x0024, "STALL_BACKEND"};
constexpr detail::metric_event_t l1d_tlb{0x0025, "L1D_TLB"};
constexpr detail::metric_event_t l1i_tlb{0x0026, "L1I_TLB"};
constexpr detail::metric_event_t ll_cache_rd{0x0036, "LL_CACHE_RD"};
// Read by three metrics: the miss ratio, the hit ratio and the misses per thousand instructions of
// the last level cache.
constexpr detail::metric_event_t ll_cache_miss_rd{0x0037, "LL_CACHE_MISS_RD"};
constexpr detail::metric_event_t l1d_cache_refill_rd{0x0042, "L1D_CACHE_REFILL_RD"};
constexpr detail::metric_event_t l1d_cache_refill_wr{0x0043, "L1D_CACHE_REFILL_WR"};
constexpr detail::metric_event_t l2d_cache_wr{0x0051, "L2D_CACHE_WR"};
constexpr detail::metric_event_t mem_access_rd{0x0066, "MEM_ACCESS_RD"};
constexpr detail::metric_event_t ld_spec{0x0070, "LD_SPEC"};
constexpr detail::metric_event_t st_spec{0x0071, "ST_SPEC"};
// Common denominator of the load and store percentages, which keeps those two on the same base.
constexpr detail::metric_event_t ldst_spec{0x0072, "LDST_SPEC"};
constexpr detail::metric_event_t stall_backend_ilock{0x00E4, "STALL_BACKEND_ILOCK"};
// Late and useful prefetches are separate counts. The accuracy and coverage formulas add them
// together, while timeliness sets one against their sum.
constexpr detail::metric_event_t imp_l2_cache_prefetch_late{0x010B, "IMP_L2_CACHE_PREFETCH_LATE"};
constexpr detail::metric_event_t imp_stall_backend_iq_sx{0x015C, "IMP_STALL_BACKEND_IQ_SX"};
constexpr detail::metric_event_t imp_stall_backend_iq_mx{0x015D, "IMP_STALL_BACKEND_IQ_MX"};
constexpr detail::metric_event_t imp_stall_backend_iq_ls{0x015E, "IMP_STALL_BACKEND_IQ_LS"};
constexpr detail::metric_event_t imp_stall_backend_iq_vx{0x015F, "IMP_STALL_BACKEND_IQ_VX"};
constexpr detail::metric_event_t imp_l2_cache_prefetch_useful{0x0179, "IMP_L2_CACHE_PREFETCH_USEFUL"};
constexpr detail::metric_event_t stall_backend_mem_cme_lsrt_full{0x320C, "STALL_BACKEND_MEM_CME_LSRT_FULL"};
constexpr detail::metric_event_t stall_backend_mem_cme_hz_on_cpu{0x320E, "STALL_BACKEND_MEM_CME_HZ_ON_CPU"};
constexpr detail::metric_event_t stall_backend_mem_cpu_hz_on_cme{0x320F, "STALL_BACKEND_MEM_CPU_HZ_ON_CME"};
// Numerator of the CME share of memory-bound stalls, and denominator of the three metrics that
// break that share down by cause.
constexpr detail::metric_event_t stall_backend_mem_cme{0x3210, "STALL_BACKEND_MEM_CME"};
constexpr detail::metric_event_t sm_active_cycles{0x3212, "SM_ACTIVE_CYCLES"};
// Same code and name as the constant in matrix_engine_top_down_metrics.cpp. Each source file has
// its own copy, so an edit to one does not reach the other.
constexpr detail::metric_event_t cycles_cme_alloc{0x3213, "CYCLES_CME_ALLOC"};
constexpr detail::metric_event_t cycles_arb_pending_cme{0x3214, "CYCLES_ARB_PENDING_CME"};
// Easily confused with stall_backend_membound further down. This one is the numerator of backend
// memory bound, while the other serves as the denominator of the CME share; swapping them would
// compile without complaint.
constexpr detail::metric_event_t stall_backend_mem{0x4005, "STALL_BACKEND_MEM"};
// Adds up, cycle by cycle, the number of reads in progress. Dividing that sum by the number of
// reads gives the average time a read takes.
constexpr detail::metric_event_t mem_access_rd_percyc{0x8121, "MEM_ACCESS_RD_PERCYC"};
constexpr detail::metric_event_t dtlb_walk_small{0x813A, "DTLB_WALK_SMALL"};
constexpr detail::metric_event_t itlb_walk_small{0x813B, "ITLB_WALK_SMALL"};
constexpr detail::metric_event_t stall_backend_membound{0x8164, "STALL_BACKEND_MEMBOUND"};
constexpr detail::metric_event_t stall_backend_busy{0x816B, "STALL_BACKEND_BUSY"};
// Refills started by the hardware prefetcher. They are the base for accuracy, but are subtracted
// in the coverage formula, where only the remaining refills should count.
constexpr detail::metric_event_t l2d_cache_refill_hwprf{0x81BD, "L2D_CACHE_REFILL_HWPRF"};
constexpr detail::metric_event_t l1d_cache_hit_rw_fhwprf{0x81EC, "L1D_CACHE_HIT_RW_FHWPRF"};
constexpr detail::metric_event_t l2d_cache_hit_rw_fhwprf{0x81ED, "L2D_CACHE_HIT_RW_FHWPRF"};
constexpr detail::metric_event_t l1d_lfb_hit_rw_fhwprf{0x826C, "L1D_LFB_HIT_RW_FHWPRF"};
constexpr detail::metric_event_t l2d_lfb_hit_rw_fhwprf{0x826D, "L2D_LFB_HIT_RW_FHWPRF"};
constexpr detail::metric_event_t za_active{0x8380, "ZA_ACTIVE"};

// Each class: (numerator ÷ denominator) × scale, with the operands numbered
// in the order of its events.
//
// The accuracy of the level 2 prefetcher without level 1 hardware
// prefetches subtracts a sum in its denominator; it is written here as
// subtracting each count in turn, which integer arithmetic that wraps makes
// the same value.

class metric_backend_mem_cme_bound_0_processor_t final
    : public quotient_metric_processor_t<2, std::array{plus(0)}, std::array{plus(1)}, 100> {
public:
    static constexpr metric_event_list_t<2> event_list{false, {stall_backend_mem_cme, stall_backend_membound}};
    using quotient_metric_processor_t::quotient_metric_processor_t;
};

// Breaks down the CME stalls by cause. With 400 CME stalls of which 100 come from this hazard the
// result is 25.
class metric_backend_mem_cme_hazard_cpu_bound_0_processor_t final
    : public quotient_metric_processor_t<2, std::array{plus(1)}, std::array{plus(0)}, 100> {
public:
    static constexpr metric_event_list_t<2> event_list{false, {stall_backend_mem_cme, stall_backend_mem_cme_hz_on_cpu}};
    using quotient_metric_processor_t::quotient_metric_processor_t;
};

// Shares event 0 with the two hazard metrics, so the three causes are measured on one base. 60 out
// of 400 give 15.
class metric_backend_mem_cme_lsrt_full_bound_0_processor_t final
    : public quotient_metric_processor_t<2, std::array{plus(1)}, std::array{plus(0)}, 100> {
public:
    static constexpr metric_event_list_t<2> event_list{false, {stall_backend_mem_cme, stall_backend_mem_cme_lsrt_full}};
    using quotient_metric_processor_t::quotient_metric_processor_t;
};

// The mirror case of the hazard metric above: hz_on_cpu and hz_on_cme are different events with
// similar names, and exchanging them would swap the two results without a compile error.
class metric_backend_mem_cpu_hazard_cme_bound_0_processor_t final
    : public quotient_metric_processor_t<2, std::array{plus(1)}, std::array{plus(0)}, 100> {
public:
    static constexpr metric_event_list_t<2> event_list{false, {stall_backend_mem_cme, stall_backend_mem_cpu_hz_on_cme}};
    using quotient_metric_processor_t::quotient_metric_processor_t;
};

// Divides by CPU cycles, and its list passes true first, as do the other lists here that contain
// cpu_cycles_event. With 2000 CPU cycles and 500 allocated ones the result is 25.
class metric_cme_alloc_cycles_ratio_0_processor_t final
    : public quotient_metric_processor_t<2, std::array{plus(1)}, std::array{plus(0)}, 100> {
public:
    static constexpr metric_event_list_t<2> event_list{true, {detail::cpu_cycles_event, cycles_cme_alloc}};
    using quotient_metric_processor_t::quotient_metric_processor_t;
};

// Keeps the denominator at index 0 like the allocation ratio, so plus(1) over plus(0) reads the
// same in both. 100 waiting cycles out of 2000 give 5.
class metric_cme_arb_pending_ratio_0_processor_t final
    : public quotient_metric_processor_t<2, std::array{plus(1)}, std::array{plus(0)}, 100> {
public:
    static constexpr metric_event_list_t<2> event_list{true, {detail::cpu_cycles_event, cycles_arb_pending_cme}};
    using quotient_metric_processor_t::quotient_metric_processor_t;
};

// Measures time in streaming mode against CPU cycles: 800 active cycles out of 2000 give 40.
class metric_sm_active_cycles_ratio_0_processor_t final
    : public quotient_metric_processor_t<2, std::array{plus(1)}, std::array{plus(0)}, 100> {
public:
    static constexpr metric_event_list_t<2> event_list{true, {detail::cpu_cycles_event, sm_active_cycles}};
    using quotient_metric_processor_t::quotient_metric_processor_t;
};

// Streaming mode and ZA storage are separate PSTATE bits that can be on at the same time, so this
// value and the SM ratio may overlap and should not be added.
class metric_za_active_cycles_ratio_0_processor_t final
    : public quotient_metric_processor_t<2, std::array{plus(1)}, std::array{plus(0)}, 100> {
public:
    static constexpr metric_event_list_t<2> event_list{true, {detail::cpu_cycles_event, za_active}};
    using quotient_metric_processor_t::quotient_metric_processor_t;
};

// Divides walks by accesses, not by misses, so small values are normal: 5 walks in 1000 accesses
// give 0.5.
class metric_dtlb_walk_small_ratio_0_processor_t final
    : public quotient_metric_processor_t<2, std::array{plus(0)}, std::array{plus(1)}, 100> {
public:
    static constexpr metric_event_list_t<2> event_list{false, {dtlb_walk_small, l1d_tlb}};
    using quotient_metric_processor_t::quotient_metric_processor_t;
};

// Instruction-side counterpart of the data TLB ratio. Both its events differ from that metric, and
// numerator and denominator must stay on the instruction side together.
class metric_itlb_walk_small_ratio_1_processor_t final
    : public quotient_metric_processor_t<2, std::array{plus(0)}, std::array{plus(1)}, 100> {
public:
    static constexpr metric_event_list_t<2> event_list{false, {itlb_walk_small, l1i_tlb}};
    using quotient_metric_processor_t::quotient_metric_processor_t;
};

// The base is stall_backend_busy, not stall_backend. 90 cycles with this queue blocked out of 300
// busy stalls give 30.
class metric_iq_stall_lsu_percentage_1_processor_t final
    : public quotient_metric_processor_t<2, std::array{plus(0)}, std::array{plus(1)}, 100> {
public:
    static constexpr metric_event_list_t<2> event_list{false, {imp_stall_backend_iq_ls, stall_backend_busy}};
    using quotient_metric_processor_t::quotient_metric_processor_t;
};

// Uses the same base as the load and store queue metric, so the queue values can be ranked against
// each other.
class metric_iq_stall_mx_percentage_1_processor_t final
    : public quotient_metric_processor_t<2, std::array{plus(0)}, std::array{plus(1)}, 100> {
public:
    static constexpr metric_event_list_t<2> event_list{false, {imp_stall_backend_iq_mx, stall_backend_busy}};
    using quotient_metric_processor_t::quotient_metric_processor_t;
};

// The denominator comes first in this list, and the indices are reversed to suit. The formula is
// the same as for the two queue metrics above: 30 out of 300 give 10.
class metric_iq_stall_sx_percentage_0_processor_t final
    : public quotient_metric_processor_t<2, std::array{plus(1)}, std::array{plus(0)}, 100> {
public:
    static constexpr metric_event_list_t<2> event_list{false, {stall_backend_busy, imp_stall_backend_iq_sx}};
    using quotient_metric_processor_t::quotient_metric_processor_t;
};

// Ordered like the SX metric, with the busy stalls at index 0. Copying a class from the LS or MX
// pair and changing only the events would turn the ratio upside down.
class metric_iq_stall_vpu_percentage_1_processor_t final
    : public quotient_metric_processor_t<2, std::array{plus(1)}, std::array{plus(0)}, 100> {
public:
    static constexpr metric_event_list_t<2> event_list{false, {stall_backend_busy, imp_stall_backend_iq_vx}};
    using quotient_metric_processor_t::quotient_metric_processor_t;
};

// Share of backend stalls, not of cycles: 50 interlock stalls out of 500 backend stalls give 10.
class metric_backend_stall_interlock_bound_0_processor_t final
    : public quotient_metric_processor_t<2, std::array{plus(0)}, std::array{plus(1)}, 100> {
public:
    static constexpr metric_event_list_t<2> event_list{false, {stall_backend_ilock, stall_backend}};
    using quotient_metric_processor_t::quotient_metric_processor_t;
};

// Has the same denominator as the interlock share, so both describe parts of the same 500 stalls:
// 350 memory stalls give 70.
class metric_backend_mem_bound_0_processor_t final
    : public quotient_metric_processor_t<2, std::array{plus(0)}, std::array{plus(1)}, 100> {
public:
    static constexpr metric_event_list_t<2> event_list{false, {stall_backend_mem, stall_backend}};
    using quotient_metric_processor_t::quotient_metric_processor_t;
};

// Speculative counts are used on both sides, so loads that never retire weigh equally in numerator
// and denominator. 600 loads out of 1000 memory operations give 60.
class metric_load_ls_percentage_0_processor_t final
    : public quotient_metric_processor_t<2, std::array{plus(0)}, std::array{plus(1)}, 100> {
public:
    static constexpr metric_event_list_t<2> event_list{false, {ld_spec, ldst_spec}};
    using quotient_metric_processor_t::quotient_metric_processor_t;
};

// Companion of the load percentage. When ldst_spec equals the sum of the two parts, 600 loads and
// 400 stores give 60 and 40.
class metric_store_ls_percentage_0_processor_t final
    : public quotient_metric_processor_t<2, std::array{plus(0)}, std::array{plus(1)}, 100> {
public:
    static constexpr metric_event_list_t<2> event_list{false, {st_spec, ldst_spec}};
    using quotient_metric_processor_t::quotient_metric_processor_t;
};

// Shows how much speculative work was kept: 900 retired out of 1000 executed give 90, and the
// missing 10 percent were executed but did not retire.
class metric_retired_insns_percent_0_processor_t final
    : public quotient_metric_processor_t<2, std::array{plus(0)}, std::array{plus(1)}, 100> {
public:
    static constexpr metric_event_list_t<2> event_list{false, {inst_retired, inst_spec}};
    using quotient_metric_processor_t::quotient_metric_processor_t;
};

// The scale of 1000 gives a rate per thousand instructions. 5 mispredictions in 2000 retired
// instructions give 5 ÷ 2000 × 1000 = 2.5.
class metric_branch_mpki_0_processor_t final
    : public quotient_metric_processor_t<2, std::array{plus(1)}, std::array{plus(0)}, 1000> {
public:
    static constexpr metric_event_list_t<2> event_list{false, {inst_retired, br_mis_pred}};
    using quotient_metric_processor_t::quotient_metric_processor_t;
};

// Compares misses with cache reads, so it says nothing about how often the cache is used. 50
// misses in 200 reads give 25.
class metric_ll_cache_demand_read_miss_ratio_0_processor_t final
    : public quotient_metric_processor_t<2, std::array{plus(1)}, std::array{plus(0)}, 100> {
public:
    static constexpr metric_event_list_t<2> event_list{false, {ll_cache_rd, ll_cache_miss_rd}};
    using quotient_metric_processor_t::quotient_metric_processor_t;
};

// Takes the same miss count as the ratio above but divides by retired instructions. 50 misses in
// 10000 instructions give 5, however many reads were made, so a program with few reads can have a
// high miss ratio and a low value here.
class metric_ll_cache_demand_read_mpki_0_processor_t final
    : public quotient_metric_processor_t<2, std::array{plus(1)}, std::array{plus(0)}, 1000> {
public:
    static constexpr metric_event_list_t<2> event_list{false, {inst_retired, ll_cache_miss_rd}};
    using quotient_metric_processor_t::quotient_metric_processor_t;
};

// Hits are derived as reads minus misses, so no separate hit event is needed. Event 0 is listed
// once and used on both sides. With 200 reads and 50 misses the result is (200 − 50) ÷ 200 × 100 =
// 75, which adds up to 100 with the miss ratio taken from the same counts.
class metric_ll_cache_demand_read_hit_ratio_0_processor_t final
    : public quotient_metric_processor_t<2, std::array{plus(0), minus(1)}, std::array{plus(0)}, 100> {
public:
    static constexpr metric_event_list_t<2> event_list{false, {ll_cache_rd, ll_cache_miss_rd}};
    using quotient_metric_processor_t::quotient_metric_processor_t;
};

// The denominator leaves out writes. With 80 refills, 200 writes and 1000 accesses it is 1000 −
// 200 = 800, and the result is 10; dividing by all accesses would give 8. The list does not follow
// the order of the formula, so index 2 is the total and index 1 the part taken away.
class metric_l2d_cache_miss_ratio_1_processor_t final
    : public quotient_metric_processor_t<3, std::array{plus(0)}, std::array{plus(2), minus(1)}, 100> {
public:
    static constexpr metric_event_list_t<3> event_list{false, {l2d_cache_refill, l2d_cache_wr, l2d_cache}};
    using quotient_metric_processor_t::quotient_metric_processor_t;
};

// Adds read and write refills before dividing. With 30 read refills, 4000 instructions and 10
// write refills the result is (30 + 10) ÷ 4000 × 1000 = 10. The instruction count sits between the
// two refill counts, hence the indices 0 and 2 in the numerator.
class metric_l1d_cache_demand_mpki_0_processor_t final
    : public quotient_metric_processor_t<3, std::array{plus(0), plus(2)}, std::array{plus(1)}, 1000> {
public:
    static constexpr metric_event_list_t<3> event_list{false, {l1d_cache_refill_rd, inst_retired, l1d_cache_refill_wr}};
    using quotient_metric_processor_t::quotient_metric_processor_t;
};

// Adds accesses served by prefetched lines to those that met a prefetch still on its way, then
// divides by prefetched hits plus demand refills. For 300 hits, 150 read refills, 50 write refills
// and 100 line fill buffer hits, this is (300 + 100) ÷ (300 + 150 + 50) = 0.8. Event 3 appears in
// the numerator only.
class metric_l1_prefetcher_coverage_1_processor_t final
    : public quotient_metric_processor_t<4, std::array{plus(0), plus(3)}, std::array{plus(0), plus(1), plus(2)}, 1> {
public:
    static constexpr metric_event_list_t<4> event_list{
        false, {l1d_cache_hit_rw_fhwprf, l1d_cache_refill_rd, l1d_cache_refill_wr, l1d_lfb_hit_rw_fhwprf}};
    using quotient_metric_processor_t::quotient_metric_processor_t;
};

class metric_l2_prefetcher_accuracy_l1hwprf_exclusive_0_processor_t final
    : public quotient_metric_processor_t<5, std::array{plus(1), plus(4)},
                                         std::array{plus(3), minus(2), minus(0), minus(1), minus(4)}, 1> {
public:
    static constexpr metric_event_list_t<5> event_list{
        false,
        {imp_l2_cache_prefetch_late, l2d_cache_hit_rw_fhwprf, imp_l2_cache_prefetch_useful, l2d_cache_refill_hwprf,
         l2d_lfb_hit_rw_fhwprf}};
    using quotient_metric_processor_t::quotient_metric_processor_t;
};

// Late prefetches count as accurate, because the line was wanted even though it arrived after the
// request. With 20 late, 60 useful and 100 prefetch refills the result is (60 + 20) ÷ 100 = 0.8.
class metric_l2_prefetcher_accuracy_l1hwprf_inclusive_2_processor_t final
    : public quotient_metric_processor_t<3, std::array{plus(1), plus(0)}, std::array{plus(2)}, 1> {
public:
    static constexpr metric_event_list_t<3> event_list{
        false, {imp_l2_cache_prefetch_late, imp_l2_cache_prefetch_useful, l2d_cache_refill_hwprf}};
    using quotient_metric_processor_t::quotient_metric_processor_t;
};

// Compares prefetches that helped with those plus the refills not started by the prefetcher. With
// 200 refills, 20 late, 60 useful and 100 prefetch refills the denominator is 60 + 20 + 200 − 100
// = 180, and the result is 80 ÷ 180, about 0.44. Without the subtraction, prefetch refills would
// count as if the prefetcher had missed them.
class metric_l2_prefetcher_coverage_l1hwprf_inclusive_1_processor_t final
    : public quotient_metric_processor_t<4, std::array{plus(2), plus(1)},
                                         std::array{plus(2), plus(1), plus(0), minus(3)}, 1> {
public:
    static constexpr metric_event_list_t<4> event_list{
        false, {l2d_cache_refill, imp_l2_cache_prefetch_late, imp_l2_cache_prefetch_useful, l2d_cache_refill_hwprf}};
    using quotient_metric_processor_t::quotient_metric_processor_t;
};

// Event 1 is on both sides, so with non-negative counts the result lies between 0 and 1. With 20
// late and 60 useful prefetches it is 60 ÷ (60 + 20) = 0.75; with no late ones it is 1. Accuracy
// and coverage treat both kinds alike, so this is the metric that reveals late arrival.
class metric_l2_prefetcher_timeliness_l1hwprf_inclusive_1_processor_t final
    : public quotient_metric_processor_t<2, std::array{plus(1)}, std::array{plus(1), plus(0)}, 1> {
public:
    static constexpr metric_event_list_t<2> event_list{false,
                                                       {imp_l2_cache_prefetch_late, imp_l2_cache_prefetch_useful}};
    using quotient_metric_processor_t::quotient_metric_processor_t;
};

// Two reads that take 4 and 8 cycles add 12 to the first count, even when they overlap, and 2 to
// the second, so the average is 6 cycles. Overlap does not distort the result, as each read adds
// its own time.
class metric_load_average_latency_1_processor_t final
    : public quotient_metric_processor_t<2, std::array{plus(0)}, std::array{plus(1)}, 1> {
public:
    static constexpr metric_event_list_t<2> event_list{false, {mem_access_rd_percyc, mem_access_rd}};
    using quotient_metric_processor_t::quotient_metric_processor_t;
};

}  // namespace

// The processor divides by memory-bound stalls, so the value is a part of those and not of the
// whole run time.
constinit const metric_definition_t metric_backend_mem_cme_bound_0_definition = make_metric_definition<
    metric_backend_mem_cme_bound_0_processor_t>(
    10,
    "This metric is the percentage of total cycles stalled in the backend caused by\nload or store address hazards "
    "caused by the CME unit memory execution dependency.\nCME unit and PE share the CPU memory subsystem and are "
    "synchronized via the LSRT block,\ncausing memory execution units in them to have dependencies on data accesses.",
    "percent", metric_value_kind_t::percentage);

// This metric and the next two explain the CME share. Multiplying one by that share gives its part
// of memory-bound stalls: 25% of a 40% share is 10%.
constinit const metric_definition_t metric_backend_mem_cme_hazard_cpu_bound_0_definition =
    make_metric_definition<metric_backend_mem_cme_hazard_cpu_bound_0_processor_t>(
        10,
        "This metric is the percentage of total cycles stalled in the backend\ndue to a CME LSRT hazard causing CME "
        "unit instructions to stall. CME unit and PE share the CPU memory subsystem and are\nsynchronized via the LSRT "
        "block, causing both the execution units to have dependencies\non data accesses.",
        "percent", metric_value_kind_t::percentage);

constinit const metric_definition_t metric_backend_mem_cme_lsrt_full_bound_0_definition =
    make_metric_definition<metric_backend_mem_cme_lsrt_full_bound_0_processor_t>(
        10,
        "This metric is the percentage of total cycles stalled in the backend as the CME unit is busy\ndue to the LSRT "
        "being full. CME unit and PE share the CPU memory subsystem and are\nsynchronized via the LSRT block, causing "
        "both execution units to have dependencies\non data accesses.",
        "percent", metric_value_kind_t::percentage);

constinit const metric_definition_t metric_backend_mem_cpu_hazard_cme_bound_0_definition =
    make_metric_definition<metric_backend_mem_cpu_hazard_cme_bound_0_processor_t>(
        10,
        "This metric is the percentage of total cycles stalled in the backend as the CME unit is busy\ndue to CME LSRT "
        "hazard causing CPU instructions to stall. CME unit and PE share the CPU memory subsystem and "
        "are\nsynchronized via the LSRT block, causing both execution units to have dependencies\non data accesses.",
        "percent", metric_value_kind_t::percentage);

// The unit is percent although the text speaks of a ratio, because the processor has already
// multiplied by 100. A reader of the value must not scale it again.
constinit const metric_definition_t metric_cme_alloc_cycles_ratio_0_definition =
    make_metric_definition<metric_cme_alloc_cycles_ratio_0_processor_t>(
        27,
        "This metric measures the ratio of cycles where the CPU had a CME unit allocated to it,\nsuch that the SME and "
        "Streaming SVE state of the CPU is held in that CME unit\nto the total number of CPU cycles.",
        "percent", metric_value_kind_t::percentage);

constinit const metric_definition_t metric_cme_arb_pending_ratio_0_definition =
    make_metric_definition<metric_cme_arb_pending_ratio_0_processor_t>(
        27,
        "This metric measures the ratio of cycles where the CPU is in arbitration while attempting\nto access a CME "
        "unit to the total number of CPU cycles.",
        "percent", metric_value_kind_t::percentage);

// A value of 0 means that streaming mode was not entered in the measured cycles, provided the CPU
// cycle count itself is not zero.
constinit const metric_definition_t metric_sm_active_cycles_ratio_0_definition =
    make_metric_definition<metric_sm_active_cycles_ratio_0_processor_t>(
        27, "This metric measures the ratio of cycles when PSTATE.SM was enabled\nto the total number of CPU cycles.",
        "percent", metric_value_kind_t::percentage);

constinit const metric_definition_t metric_za_active_cycles_ratio_0_definition =
    make_metric_definition<metric_za_active_cycles_ratio_0_processor_t>(
        27, "This metric measures the ratio of cycles when PSTATE.ZA was enabled\nto the total number of CPU cycles.",
        "percent", metric_value_kind_t::percentage);

constinit const metric_definition_t metric_dtlb_walk_small_ratio_0_definition =
    make_metric_definition<metric_dtlb_walk_small_ratio_0_processor_t>(
        15,
        "This metric measures the ratio of data TLB Walks that returned small page to the total number of data TLB "
        "accesses.",
        "percent", metric_value_kind_t::percentage);

// The name ends in _1 while the data TLB metric ends in _0. The suffix is part of the identifier,
// so code that refers to the definition has to spell it exactly.
constinit const metric_definition_t metric_itlb_walk_small_ratio_1_definition =
    make_metric_definition<metric_itlb_walk_small_ratio_1_processor_t>(
        14,
        "This metric measures the ratio of instruction TLB Walks that returned small page to the total number of "
        "instruction TLB accesses.",
        "percent", metric_value_kind_t::percentage);

// The four queue definitions share unit and kind and differ in the processor type and the
// operations named in the text. When adding a queue, check that the type and the text name the
// same one.
constinit const metric_definition_t metric_iq_stall_lsu_percentage_1_definition =
    make_metric_definition<metric_iq_stall_lsu_percentage_1_processor_t>(
        12,
        "This metric measures the percentage of backend stall cycles where the load or store operations IQ could not "
        "accept new instructions",
        "percent", metric_value_kind_t::percentage);

constinit const metric_definition_t metric_iq_stall_mx_percentage_1_definition =
    make_metric_definition<metric_iq_stall_mx_percentage_1_processor_t>(
        12,
        "This metric measures the percentage of backend stall cycles where the complex integer operations IQ could not "
        "accept new instructions",
        "percent", metric_value_kind_t::percentage);

constinit const metric_definition_t metric_iq_stall_sx_percentage_0_definition =
    make_metric_definition<metric_iq_stall_sx_percentage_0_processor_t>(
        12,
        "This metric measures the percentage of backend stall cycles where the integer operations IQ could not accept "
        "new instructions",
        "percent", metric_value_kind_t::percentage);

constinit const metric_definition_t metric_iq_stall_vpu_percentage_1_definition =
    make_metric_definition<metric_iq_stall_vpu_percentage_1_processor_t>(
        12,
        "This metric measures the percentage of backend stall cycles where the vector operations IQ could not accept "
        "new instructions",
        "percent", metric_value_kind_t::percentage);

constinit const metric_definition_t metric_backend_stall_interlock_bound_0_definition =
    make_metric_definition<metric_backend_stall_interlock_bound_0_processor_t>(
        10,
        "This metric is the percentage of total cycles stalled in the backend due to instruction interlocks. A high "
        "rate of interlock stalls is likely an indication of sub-optimal instruction scheduling for an in-order core.",
        "percent", metric_value_kind_t::percentage);

// The template argument is the only link between this text and its formula. Every processor in
// this file has a type of its own, so passing a neighbour's type would compile and report another
// metric under this name.
constinit const metric_definition_t metric_backend_mem_bound_0_definition = make_metric_definition<
    metric_backend_mem_bound_0_processor_t>(
    10,
    "This metric is the percentage of backend stalled cycles that were stalled due a miss in the last level of cache.",
    "percent", metric_value_kind_t::percentage);

constinit const metric_definition_t metric_load_ls_percentage_0_definition =
    make_metric_definition<metric_load_ls_percentage_0_processor_t>(
        20, "This metric measures load operations as a percentage of load and store operations speculatively executed.",
        "percent", metric_value_kind_t::percentage);

constinit const metric_definition_t metric_store_ls_percentage_0_definition =
    make_metric_definition<metric_store_ls_percentage_0_processor_t>(
        20,
        "This metric measures store operations as a percentage of load and store operations speculatively executed.",
        "percent", metric_value_kind_t::percentage);

constinit const metric_definition_t metric_retired_insns_percent_0_definition =
    make_metric_definition<metric_retired_insns_percent_0_processor_t>(
        2, "This metric measures the percentage of instructions speculatively executed that are subsequently retired",
        "percent", metric_value_kind_t::percentage);

// The kind per_thousand_instructions belongs with the scale of 1000 in the processor, and the unit
// names what is counted, not the rate.
constinit const metric_definition_t metric_branch_mpki_0_definition =
    make_metric_definition<metric_branch_mpki_0_processor_t>(
        8, "This metric measures the number of branch mispredictions per thousand instructions executed", "misses",
        metric_value_kind_t::per_thousand_instructions);

constinit const metric_definition_t metric_ll_cache_demand_read_miss_ratio_0_definition =
    make_metric_definition<metric_ll_cache_demand_read_miss_ratio_0_processor_t>(
        19,
        "This metric measures the ratio of last level cache demand-read accesses missed to the total number of last "
        "level cache demand-read accesses. This gives an indication of the effectiveness of the last level cache for "
        "demand-read traffic.",
        "percent", metric_value_kind_t::percentage);

constinit const metric_definition_t metric_ll_cache_demand_read_mpki_0_definition =
    make_metric_definition<metric_ll_cache_demand_read_mpki_0_processor_t>(
        19,
        "This metric measures the number of last level cache demand-read accesses missed per thousand instructions "
        "executed.",
        "misses", metric_value_kind_t::per_thousand_instructions);

// Carries the same information as the miss ratio, seen from the other side. Both read the same two
// events, so a change of event in one has to be made in the other to keep their sum at 100.
constinit const metric_definition_t metric_ll_cache_demand_read_hit_ratio_0_definition =
    make_metric_definition<metric_ll_cache_demand_read_hit_ratio_0_processor_t>(
        19,
        "This metric measures the ratio of last level cache demand-read accesses hit in the cache to the total number "
        "of last level cache demand-read accesses. This gives an indication of the effectiveness of the last level "
        "cache for demand-read traffic.",
        "percent", metric_value_kind_t::percentage);

constinit const metric_definition_t metric_l2d_cache_miss_ratio_1_definition =
    make_metric_definition<metric_l2d_cache_miss_ratio_1_processor_t>(
        16,
        "This metric measures the ratio of level 2 cache data accesses missed to the total number of level 2 data "
        "cache accesses. This gives an indication of the effectiveness of data accesses in the level 2 cache, which is "
        "a unified cache that stores both data and instruction. Note that cache accesses in this cache are either data "
        "memory access or instruction fetch as this is a unified cache.",
        "percent", metric_value_kind_t::percentage);

// Covers demand reads and writes in one figure; the last level cache metric of the same kind
// covers reads only, so the two are not directly comparable.
constinit const metric_definition_t metric_l1d_cache_demand_mpki_0_definition = make_metric_definition<
    metric_l1d_cache_demand_mpki_0_processor_t>(
    15,
    "This metric measures the number of level 1 data cache demand accesses missed per thousand instructions executed.",
    "misses", metric_value_kind_t::per_thousand_instructions);

// The value is a fraction, so 0.8 stands for 80 percent. The prefetcher processors use a scale of
// 1, and the kind other_ratio keeps their values from being labelled as percentages.
constinit const metric_definition_t metric_l1_prefetcher_coverage_1_definition =
    make_metric_definition<metric_l1_prefetcher_coverage_1_processor_t>(
        22, "This metric measures L1D cache prefetcher coverage", "prefetches", metric_value_kind_t::other_ratio);

constinit const metric_definition_t metric_l2_prefetcher_accuracy_l1hwprf_exclusive_0_definition =
    make_metric_definition<metric_l2_prefetcher_accuracy_l1hwprf_exclusive_0_processor_t>(
        16, "This metric measures L2D cache prefetcher accuracy excluding L1 hardware prefetch requests", "prefetches",
        metric_value_kind_t::other_ratio);

// Read it together with coverage and timeliness, which use the same useful and late counts: with
// the numbers above, 0.8 accuracy, 0.44 coverage and 0.75 timeliness describe one prefetcher.
constinit const metric_definition_t metric_l2_prefetcher_accuracy_l1hwprf_inclusive_2_definition =
    make_metric_definition<metric_l2_prefetcher_accuracy_l1hwprf_inclusive_2_processor_t>(
        16, "This metric measures L2D cache prefetcher accuracy treating L1 hardware prefetches as demand requests",
        "prefetches", metric_value_kind_t::other_ratio);

constinit const metric_definition_t metric_l2_prefetcher_coverage_l1hwprf_inclusive_1_definition =
    make_metric_definition<metric_l2_prefetcher_coverage_l1hwprf_inclusive_1_processor_t>(
        16, "This metric measures L2D cache prefetcher coverage treating L1 hardware prefetches as demand requests",
        "prefetches", metric_value_kind_t::other_ratio);

constinit const metric_definition_t metric_l2_prefetcher_timeliness_l1hwprf_inclusive_1_definition =
    make_metric_definition<metric_l2_prefetcher_timeliness_l1hwprf_inclusive_1_processor_t>(
        16, "This metric measures L2D cache prefetcher timeliness treating L1 hardware prefetches as demand requests",
        "prefetches", metric_value_kind_t::other_ratio);

// The unit is cycles because the quotient is cycles of waiting per read, and the scale of 1 leaves
// it unchanged.
constinit const metric_definition_t metric_load_average_latency_1_definition =
    make_metric_definition<metric_load_average_latency_1_processor_t>(
        21, "This metric measures the average latency of load operations in CPU cycles", "cycles",
        metric_value_kind_t::other_ratio);

}  // namespace corlith::analysis::metrics
