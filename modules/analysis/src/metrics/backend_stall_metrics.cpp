/*
 * Turns backend stall counters into percentages, with a processor class and a constant definition
 * for each metric. A processor fixes which events are counted and which of them form the numerator
 * and the denominator, while the arithmetic is inherited from quotient_metric_processor_t. The
 * definition passes that class to make_metric_definition with a description, a unit and a value
 * kind. The metrics form levels: backend stalls are measured against CPU cycles, broad causes
 * against backend stalls, and finer causes against either backend stalls or their core-bound or
 * memory-bound group. Percentages with different denominators can't be added or compared directly.
 */
#include "analysis/metrics/backend_stall_metrics.h"

#include <array>

#include "metric_processor_support.h"

namespace corlith::analysis::metrics {

namespace {

using detail::cpu_cycles_event;
using detail::make_metric_definition;
using detail::metric_event_list_t;
using detail::plus;
using detail::quotient_metric_processor_t;

// Denominator of the busy, interlock, core-bound and memory-bound percentages and numerator of the
// stalled-cycles one, so a change to this entry moves two levels of metrics at once.
constexpr detail::metric_event_t stall_backend{0x0024, "STALL_BACKEND"};
constexpr detail::metric_event_t imp_stall_backend_ilock_vpu{0x00E6, "IMP_STALL_BACKEND_ILOCK_VPU"};
constexpr detail::metric_event_t imp_stall_backend_busy_vpu_arb{0x00EF, "IMP_STALL_BACKEND_BUSY_VPU_ARB"};
constexpr detail::metric_event_t imp_stall_backend_busy_ls{0x00F1, "IMP_STALL_BACKEND_BUSY_LS"};
constexpr detail::metric_event_t imp_stall_backend_ilock_ls{0x00F2, "IMP_STALL_BACKEND_ILOCK_LS"};
constexpr detail::metric_event_t imp_stall_backend_ilock_ls_into_agu{0x00F3, "IMP_STALL_BACKEND_ILOCK_LS_INTO_AGU"};
constexpr detail::metric_event_t imp_stall_backend_cpubound_other{0x1338, "IMP_STALL_BACKEND_CPUBOUND_OTHER"};
constexpr detail::metric_event_t imp_stall_backend_spec_throt{0x3009, "IMP_STALL_BACKEND_SPEC_THROT"};
// Paired with STALL_BACKEND_L1D: the cache metrics add the two to get the cache-related total, and
// this one alone is the numerator of the level 2 share.
constexpr detail::metric_event_t stall_backend_mem{0x4005, "STALL_BACKEND_MEM"};
// Numerator of the memory-bound share and denominator of the cache, store and TLB shares, which is
// what allows those percentages to be chained.
constexpr detail::metric_event_t stall_backend_membound{0x8164, "STALL_BACKEND_MEMBOUND"};
constexpr detail::metric_event_t stall_backend_l1d{0x8165, "STALL_BACKEND_L1D"};
constexpr detail::metric_event_t stall_backend_tlb{0x8167, "STALL_BACKEND_TLB"};
constexpr detail::metric_event_t stall_backend_st{0x8168, "STALL_BACKEND_ST"};
// Plays the same double role on the core side: numerator of the core-bound share, denominator of
// the rename, throttle and "other" shares.
constexpr detail::metric_event_t stall_backend_cpubound{0x816A, "STALL_BACKEND_CPUBOUND"};
constexpr detail::metric_event_t stall_backend_busy{0x816B, "STALL_BACKEND_BUSY"};
constexpr detail::metric_event_t stall_backend_ilock{0x816C, "STALL_BACKEND_ILOCK"};
constexpr detail::metric_event_t stall_backend_rename{0x816D, "STALL_BACKEND_RENAME"};

// Each class: (numerator ÷ denominator) × 100, with the operands numbered in
// the order of its events (the order in which they are resolved).

class metric_backend_busy_bound_0_processor_t final
    : public quotient_metric_processor_t<2, std::array{plus(0)}, std::array{plus(1)}, 100> {
public:
    static constexpr metric_event_list_t<2> event_list{false, {stall_backend_busy, stall_backend}};
    using quotient_metric_processor_t::quotient_metric_processor_t;
};

// The total comes first in this list, so operand 1 is divided by operand 0. With STALL_BACKEND at
// 400 and IMP_STALL_BACKEND_BUSY_LS at 60, the result is 60 / 400 × 100 = 15.
class metric_backend_busy_ls_bound_0_processor_t final
    : public quotient_metric_processor_t<2, std::array{plus(1)}, std::array{plus(0)}, 100> {
public:
    static constexpr metric_event_list_t<2> event_list{false, {stall_backend, imp_stall_backend_busy_ls}};
    using quotient_metric_processor_t::quotient_metric_processor_t;
};

// The specific event is operand 0 here and the total is operand 1. Reordering the events without
// changing the plus() indices would still compile but invert the ratio: 50 over 400 gives 12.5,
// whereas 400 over 50 gives 800.
class metric_backend_busy_vpu_arb_bound_0_processor_t final
    : public quotient_metric_processor_t<2, std::array{plus(0)}, std::array{plus(1)}, 100> {
public:
    static constexpr metric_event_list_t<2> event_list{false, {imp_stall_backend_busy_vpu_arb, stall_backend}};
    using quotient_metric_processor_t::quotient_metric_processor_t;
};

// Its numerator is the base of the three finer core metrics that follow, so shares of all backend
// stalls come from multiplying: 40 percent core bound with 25 percent rename bound means rename
// accounts for 10 percent of backend stalls.
class metric_backend_core_bound_0_processor_t final
    : public quotient_metric_processor_t<2, std::array{plus(1)}, std::array{plus(0)}, 100> {
public:
    static constexpr metric_event_list_t<2> event_list{false, {stall_backend, stall_backend_cpubound}};
    using quotient_metric_processor_t::quotient_metric_processor_t;
};

// The base is the core-bound count, so 100 means all core-bound stalls and not all backend stalls.
// With 30 over a STALL_BACKEND_CPUBOUND of 120 the result is 25, whatever STALL_BACKEND is.
class metric_backend_core_other_bound_1_processor_t final
    : public quotient_metric_processor_t<2, std::array{plus(0)}, std::array{plus(1)}, 100> {
public:
    static constexpr metric_event_list_t<2> event_list{false,
                                                       {imp_stall_backend_cpubound_other, stall_backend_cpubound}};
    using quotient_metric_processor_t::quotient_metric_processor_t;
};

// Core-bound stalls are again the base, but listed first, hence plus(1) over plus(0). A rename
// count of 12 against 120 gives 10.
class metric_backend_core_rename_bound_0_processor_t final
    : public quotient_metric_processor_t<2, std::array{plus(1)}, std::array{plus(0)}, 100> {
public:
    static constexpr metric_event_list_t<2> event_list{false, {stall_backend_cpubound, stall_backend_rename}};
    using quotient_metric_processor_t::quotient_metric_processor_t;
};

// This numerator is an event of its own, not a remainder. Nothing in the formulas forces the
// "other", rename and throttle shares to add up to 100, so don't derive one from the other two.
class metric_backend_core_spec_throttle_bound_0_processor_t final
    : public quotient_metric_processor_t<2, std::array{plus(0)}, std::array{plus(1)}, 100> {
public:
    static constexpr metric_event_list_t<2> event_list{false, {imp_stall_backend_spec_throt, stall_backend_cpubound}};
    using quotient_metric_processor_t::quotient_metric_processor_t;
};

// Shares the STALL_BACKEND base with the core-bound class, so those two percentages can be
// compared directly. With 200 memory-bound cycles out of 400 the result is 50.
class metric_backend_mem_bound_1_processor_t final
    : public quotient_metric_processor_t<2, std::array{plus(1)}, std::array{plus(0)}, 100> {
public:
    static constexpr metric_event_list_t<2> event_list{false, {stall_backend, stall_backend_membound}};
    using quotient_metric_processor_t::quotient_metric_processor_t;
};

// The denominator is the sum of both events, so operand 1 appears on both sides and the share
// can't go above 100. With STALL_BACKEND_MEM at 30 and STALL_BACKEND_L1D at 10, it is 10 / (10 +
// 30) × 100 = 25.
class metric_backend_cache_l1d_bound_0_processor_t final
    : public quotient_metric_processor_t<2, std::array{plus(1)}, std::array{plus(1), plus(0)}, 100> {
public:
    static constexpr metric_event_list_t<2> event_list{false, {stall_backend_mem, stall_backend_l1d}};
    using quotient_metric_processor_t::quotient_metric_processor_t;
};

// Complement of the L1D class: same events and same summed denominator, with only the numerator
// index changed. The counts 30 and 10 give 75 here and 25 there. The two add up to 100 only as
// long as both denominators stay identical.
class metric_backend_cache_l2d_bound_0_processor_t final
    : public quotient_metric_processor_t<2, std::array{plus(0)}, std::array{plus(1), plus(0)}, 100> {
public:
    static constexpr metric_event_list_t<2> event_list{false, {stall_backend_mem, stall_backend_l1d}};
    using quotient_metric_processor_t::quotient_metric_processor_t;
};

// The numerator is the sum that the L1D and L2D classes use as their denominator, so those two
// split this percentage between them. With 30 + 10 over a STALL_BACKEND_MEMBOUND of 50 the result
// is 80; an L1D share of 25 then stands for 20 percent of the memory-bound stalls.
class metric_backend_mem_cache_bound_0_processor_t final
    : public quotient_metric_processor_t<3, std::array{plus(1), plus(0)}, std::array{plus(2)}, 100> {
public:
    static constexpr metric_event_list_t<3> event_list{false,
                                                       {stall_backend_mem, stall_backend_l1d, stall_backend_membound}};
    using quotient_metric_processor_t::quotient_metric_processor_t;
};

// Has the same events, order and formula as the _0 class. Being a separate type, it must be edited
// alongside that class if the two are to keep giving equal results.
class metric_backend_mem_cache_bound_1_processor_t final
    : public quotient_metric_processor_t<3, std::array{plus(1), plus(0)}, std::array{plus(2)}, 100> {
public:
    static constexpr metric_event_list_t<3> event_list{false,
                                                       {stall_backend_mem, stall_backend_l1d, stall_backend_membound}};
    using quotient_metric_processor_t::quotient_metric_processor_t;
};

// Measured against memory-bound stalls only: a STALL_BACKEND_ST of 5 with a STALL_BACKEND_MEMBOUND
// of 50 gives 10.
class metric_backend_mem_store_bound_0_processor_t final
    : public quotient_metric_processor_t<2, std::array{plus(0)}, std::array{plus(1)}, 100> {
public:
    static constexpr metric_event_list_t<2> event_list{false, {stall_backend_st, stall_backend_membound}};
    using quotient_metric_processor_t::quotient_metric_processor_t;
};

// Repeats the calculation of the _0 store class under its own type, so a correction to one doesn't
// reach the other.
class metric_backend_mem_store_bound_1_processor_t final
    : public quotient_metric_processor_t<2, std::array{plus(0)}, std::array{plus(1)}, 100> {
public:
    static constexpr metric_event_list_t<2> event_list{false, {stall_backend_st, stall_backend_membound}};
    using quotient_metric_processor_t::quotient_metric_processor_t;
};

// Lists the memory-bound base first, the reverse of the store classes, and so divides operand 1 by
// operand 0. A TLB count of 15 against 50 gives 30.
class metric_backend_mem_tlb_bound_0_processor_t final
    : public quotient_metric_processor_t<2, std::array{plus(1)}, std::array{plus(0)}, 100> {
public:
    static constexpr metric_event_list_t<2> event_list{false, {stall_backend_membound, stall_backend_tlb}};
    using quotient_metric_processor_t::quotient_metric_processor_t;
};

// Same list and same indices as the _0 TLB class; equal counts give equal results.
class metric_backend_mem_tlb_bound_1_processor_t final
    : public quotient_metric_processor_t<2, std::array{plus(1)}, std::array{plus(0)}, 100> {
public:
    static constexpr metric_event_list_t<2> event_list{false, {stall_backend_membound, stall_backend_tlb}};
    using quotient_metric_processor_t::quotient_metric_processor_t;
};

// The narrower interlock classes below divide by STALL_BACKEND too, not by this numerator. With
// 400 backend stalls, 200 interlock cycles give 50, and 100 cycles of IMP_STALL_BACKEND_ILOCK_LS
// give 25, although they are half of the interlocks.
class metric_backend_stall_interlock_bound_1_processor_t final
    : public quotient_metric_processor_t<2, std::array{plus(0)}, std::array{plus(1)}, 100> {
public:
    static constexpr metric_event_list_t<2> event_list{false, {stall_backend_ilock, stall_backend}};
    using quotient_metric_processor_t::quotient_metric_processor_t;
};

// A share of interlock stalls isn't computed here; it can be had by dividing this metric by the
// interlock metric, as in 25 / 50 for one half.
class metric_backend_stall_interlock_ls_bound_0_processor_t final
    : public quotient_metric_processor_t<2, std::array{plus(0)}, std::array{plus(1)}, 100> {
public:
    static constexpr metric_event_list_t<2> event_list{false, {imp_stall_backend_ilock_ls, stall_backend}};
    using quotient_metric_processor_t::quotient_metric_processor_t;
};

// The base is operand 0 here, unlike in the neighbouring interlock classes. As described, a
// pointer chase interlock also starts at a memory instruction, so this share can overlap the one
// above and shouldn't be added to it.
class metric_backend_stall_interlock_ptr_chase_bound_0_processor_t final
    : public quotient_metric_processor_t<2, std::array{plus(1)}, std::array{plus(0)}, 100> {
public:
    static constexpr metric_event_list_t<2> event_list{false, {stall_backend, imp_stall_backend_ilock_ls_into_agu}};
    using quotient_metric_processor_t::quotient_metric_processor_t;
};

// The description counts a stall when at least one interlock comes from the VPU, so one cycle may
// also qualify for the memory-sourced metric. The interlock shares needn't be disjoint.
class metric_backend_stall_interlock_vpu_bound_0_processor_t final
    : public quotient_metric_processor_t<2, std::array{plus(0)}, std::array{plus(1)}, 100> {
public:
    static constexpr metric_event_list_t<2> event_list{false, {imp_stall_backend_ilock_vpu, stall_backend}};
    using quotient_metric_processor_t::quotient_metric_processor_t;
};

// Top of the hierarchy and the only class here measured against cpu_cycles_event, which comes from
// the shared detail namespace. Its event_list is also the only one here whose first field is true,
// so don't copy that line as a template for the others. With 400 stalled cycles out of 1000 the
// result is 40.
class metric_backend_stalled_cycles_0_processor_t final
    : public quotient_metric_processor_t<2, std::array{plus(1)}, std::array{plus(0)}, 100> {
public:
    static constexpr metric_event_list_t<2> event_list{true, {cpu_cycles_event, stall_backend}};
    using quotient_metric_processor_t::quotient_metric_processor_t;
};

}  // namespace

// constinit makes the compiler reject the definition unless it can be initialised statically, so
// other translation units can read it during their own start-up without depending on
// initialisation order. Anything passed to make_metric_definition must therefore stay usable in a
// constant expression.
constinit const metric_definition_t metric_backend_busy_bound_0_definition =
    make_metric_definition<metric_backend_busy_bound_0_processor_t>(
        10,
        "This metric is the percentage of total cycles stalled in the backend due to issue queues being full to "
        "accept operations for execution.",
        "percent", metric_value_kind_t::percentage);

constinit const metric_definition_t metric_backend_busy_ls_bound_0_definition =
    make_metric_definition<metric_backend_busy_ls_bound_0_processor_t>(
        10,
        "This metric is the percentage of total cycles stalled in the backend due to memory system issue queues "
        "being full to accept operations for execution.",
        "percent", metric_value_kind_t::percentage);

// The factor of 100 sits in the processor class, while the unit and value kind are stated here.
// The two places have to agree, so a change of scale means editing both.
constinit const metric_definition_t metric_backend_busy_vpu_arb_bound_0_definition =
    make_metric_definition<metric_backend_busy_vpu_arb_bound_0_processor_t>(
        10,
        "This metric is the percentage of total cycles stalled in the backend due to VPU arbitration preventing the "
        "VPU from accepting operations for execution.",
        "percent", metric_value_kind_t::percentage);

constinit const metric_definition_t metric_backend_core_bound_0_definition =
    make_metric_definition<metric_backend_core_bound_0_processor_t>(
        10,
        "This metric is the percentage of total cycles stalled in the backend due to backend core resource "
        "constraints not related to instruction fetch latency issues caused by memory access components.",
        "percent", metric_value_kind_t::percentage);

// To place this value among all backend stalls, multiply it by the core-bound percentage: 25
// percent of a 30 percent core-bound share is 7.5 percent.
constinit const metric_definition_t metric_backend_core_other_bound_1_definition =
    make_metric_definition<metric_backend_core_other_bound_1_processor_t>(
        10,
        "This metric is the percentage of total cycles stalled in the backend as some other resource is unavailable.",
        "percent", metric_value_kind_t::percentage);

constinit const metric_definition_t metric_backend_core_rename_bound_0_definition =
    make_metric_definition<metric_backend_core_rename_bound_0_processor_t>(
        10,
        "This metric is the percentage of total cycles stalled in the backend as the rename unit registers are "
        "unavailable.",
        "percent", metric_value_kind_t::percentage);

constinit const metric_definition_t metric_backend_core_spec_throttle_bound_0_definition =
    make_metric_definition<metric_backend_core_spec_throttle_bound_0_processor_t>(
        10,
        "This metric is the percentage of total cycles stalled in the backend as the processor is stalling due to "
        "power throttling linked to low confidence branches",
        "percent", metric_value_kind_t::percentage);

// The cache, store and TLB percentages defined below break this one down further, so they say
// little about the whole when this value is small.
constinit const metric_definition_t metric_backend_mem_bound_1_definition =
    make_metric_definition<metric_backend_mem_bound_1_processor_t>(
        10,
        "This metric is the percentage of total cycles stalled in the backend due to backend core resource "
        "constraints related to memory access latency issues caused by memory access components.",
        "percent", metric_value_kind_t::percentage);

constinit const metric_definition_t metric_backend_cache_l1d_bound_0_definition =
    make_metric_definition<metric_backend_cache_l1d_bound_0_processor_t>(
        10,
        "This metric is the percentage of total cycles stalled in the backend due to memory access latency issues "
        "caused by level 1 data cache misses.",
        "percent", metric_value_kind_t::percentage);

// Reads as the part of cache-related stalls left after the level 1 share. A high value with a low
// mem_cache_bound still means few stalled cycles overall.
constinit const metric_definition_t metric_backend_cache_l2d_bound_0_definition =
    make_metric_definition<metric_backend_cache_l2d_bound_0_processor_t>(
        10,
        "This metric is the percentage of total cycles stalled in the backend due to memory access latency issues "
        "caused by level 2 data cache misses.",
        "percent", metric_value_kind_t::percentage);

constinit const metric_definition_t metric_backend_mem_cache_bound_0_definition =
    make_metric_definition<metric_backend_mem_cache_bound_0_processor_t>(
        10,
        "This metric is the percentage of total cycles stalled in the backend due to memory latency issues caused by "
        "data cache misses.",
        "percent", metric_value_kind_t::percentage);

// Differs from the _0 definition only in the processor type it names; the description, unit, kind
// and first argument are the same and need matching edits.
constinit const metric_definition_t metric_backend_mem_cache_bound_1_definition =
    make_metric_definition<metric_backend_mem_cache_bound_1_processor_t>(
        10,
        "This metric is the percentage of total cycles stalled in the backend due to memory latency issues caused by "
        "data cache misses.",
        "percent", metric_value_kind_t::percentage);

constinit const metric_definition_t metric_backend_mem_store_bound_0_definition =
    make_metric_definition<metric_backend_mem_store_bound_0_processor_t>(
        10,
        "This metric is the percentage of total cycles stalled in the backend due to memory write pending caused by "
        "stores stalled in the pre-commit stage.",
        "percent", metric_value_kind_t::percentage);

// Another _0 and _1 pair with identical arguments. Only the processor type tells the two store
// definitions apart.
constinit const metric_definition_t metric_backend_mem_store_bound_1_definition =
    make_metric_definition<metric_backend_mem_store_bound_1_processor_t>(
        10,
        "This metric is the percentage of total cycles stalled in the backend due to memory write pending caused by "
        "stores stalled in the pre-commit stage.",
        "percent", metric_value_kind_t::percentage);

constinit const metric_definition_t metric_backend_mem_tlb_bound_0_definition =
    make_metric_definition<metric_backend_mem_tlb_bound_0_processor_t>(
        10,
        "This metric is the percentage of total cycles stalled in the backend due to memory access latency issues "
        "caused by data TLB misses.",
        "percent", metric_value_kind_t::percentage);

// The processor type is again the sole difference from the _0 definition, so the TLB wording has
// to be kept in step by hand.
constinit const metric_definition_t metric_backend_mem_tlb_bound_1_definition =
    make_metric_definition<metric_backend_mem_tlb_bound_1_processor_t>(
        10,
        "This metric is the percentage of total cycles stalled in the backend due to memory access latency issues "
        "caused by data TLB misses.",
        "percent", metric_value_kind_t::percentage);

constinit const metric_definition_t metric_backend_stall_interlock_bound_1_definition =
    make_metric_definition<metric_backend_stall_interlock_bound_1_processor_t>(
        10,
        "This metric is the percentage of total cycles stalled in the backend due to instruction interlocks. A high "
        "rate of interlock stalls is likely an indication of sub-optimal instruction scheduling for an in-order core.",
        "percent", metric_value_kind_t::percentage);

// The description mentions `backend_mem_bound` as plain text, which the compiler can't check. If
// that metric is renamed, this string and the pointer chase one below need the same change.
constinit const metric_definition_t metric_backend_stall_interlock_ls_bound_0_definition =
    make_metric_definition<metric_backend_stall_interlock_ls_bound_0_processor_t>(
        10,
        "This metric is the percentage of backend stalls due to an interlock, where the source of at least one "
        "interlock is a memory operation. Refer to `backend_mem_bound` and subsequent breakdown to check whether the "
        "interlock is likely affected by memory resources such as caches or TLBs, or is instead primarily affected "
        "by load-to-use latency.",
        "percent", metric_value_kind_t::percentage);

constinit const metric_definition_t metric_backend_stall_interlock_ptr_chase_bound_0_definition =
    make_metric_definition<metric_backend_stall_interlock_ptr_chase_bound_0_processor_t>(
        10,
        "This metric is the percentage of backend stalls due to a pointer chase interlock - that is, the source of "
        "at least one interlock is a memory instruction, and the destination is the address of another memory "
        "instruction. Refer to `backend_mem_bound` and subsequent breakdown to check whether the interlock is likely "
        "affected by memory resources such as caches or TLBs, or is instead primarily affected by load-to-use "
        "latency.",
        "percent", metric_value_kind_t::percentage);

constinit const metric_definition_t metric_backend_stall_interlock_vpu_bound_0_definition =
    make_metric_definition<metric_backend_stall_interlock_vpu_bound_0_processor_t>(
        10,
        "This metric is the percentage of backend stalls due to an interlock, where the source of at least one "
        "interlock is a VPU operation.",
        "percent", metric_value_kind_t::percentage);

// This value converts shares of backend stalls into shares of all cycles: with 40 percent of
// cycles stalled and 50 percent of those memory bound, memory accounts for 20 percent of all
// cycles. It passes 7 as the first argument, where the other definitions here pass 10.
constinit const metric_definition_t metric_backend_stalled_cycles_0_definition =
    make_metric_definition<metric_backend_stalled_cycles_0_processor_t>(
        7,
        "This metric is the percentage of cycles that were stalled due to resource constraints in the backend unit "
        "of the processor.",
        "percent", metric_value_kind_t::percentage);

}  // namespace corlith::analysis::metrics
