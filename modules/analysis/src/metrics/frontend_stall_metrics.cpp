/*
 * Defines twelve frontend stall metrics, each as a quotient of event counts scaled to a
 * percentage. A processor class pairs an event list with index lists that pick the numerator and
 * denominator from it, and make_metric_definition turns the class into the constant record that
 * the rest of the program refers to by address. The metrics form a hierarchy: stalled cycles are
 * split into memory and core causes, and those are split again, with each level dividing by the
 * counts of the level above or by the sum of its siblings. The order of an event list and the
 * indices beside it must change together, since nothing else ties an operand to its event.
 */
#include "analysis/metrics/frontend_stall_metrics.h"

#include <array>

#include "metric_processor_support.h"

namespace corlith::analysis::metrics {

namespace {

using detail::cpu_cycles_event;
using detail::make_metric_definition;
using detail::metric_event_list_t;
using detail::plus;
using detail::quotient_metric_processor_t;

// Code and name belong together: the event_name function of a definition returns the name for the
// code, and the table test expects STALL_FRONTEND at 0x23.
constexpr detail::metric_event_t stall_frontend{0x0023, "STALL_FRONTEND"};
constexpr detail::metric_event_t imp_stall_frontend_spec_throt{0x3005, "IMP_STALL_FRONTEND_SPEC_THROT"};
constexpr detail::metric_event_t imp_stall_frontend_flush_clear{0x3006, "IMP_STALL_FRONTEND_FLUSH_CLEAR"};
constexpr detail::metric_event_t imp_stall_frontend_flush_resteer{0x3007, "IMP_STALL_FRONTEND_FLUSH_RESTEER"};
// Serves as numerator in one metric and as denominator in two others, so a changed code here
// alters all three.
constexpr detail::metric_event_t stall_frontend_membound{0x8158, "STALL_FRONTEND_MEMBOUND"};
constexpr detail::metric_event_t stall_frontend_l1i{0x8159, "STALL_FRONTEND_L1I"};
constexpr detail::metric_event_t stall_frontend_mem{0x815B, "STALL_FRONTEND_MEM"};
constexpr detail::metric_event_t stall_frontend_tlb{0x815C, "STALL_FRONTEND_TLB"};
constexpr detail::metric_event_t stall_frontend_cpubound{0x8160, "STALL_FRONTEND_CPUBOUND"};
constexpr detail::metric_event_t stall_frontend_flow{0x8161, "STALL_FRONTEND_FLOW"};
constexpr detail::metric_event_t stall_frontend_flush{0x8162, "STALL_FRONTEND_FLUSH"};

// Each class: (numerator ÷ denominator) × 100, with the operands numbered in
// the order of its events (the order in which they are resolved).

class metric_frontend_stalled_cycles_0_processor_t final
    : public quotient_metric_processor_t<2, std::array{plus(1)}, std::array{plus(0)}, 100> {
public:
    static constexpr metric_event_list_t<2> event_list{true, {cpu_cycles_event, stall_frontend}};
    using quotient_metric_processor_t::quotient_metric_processor_t;
};

// Divides by stalled cycles, not by all cycles. With 400 stalled cycles, 200 of them counted by
// stall_frontend_membound, the result is 50, however many cycles ran in total. The list passes
// false because it does not contain the cycle counter.
class metric_frontend_mem_bound_0_processor_t final
    : public quotient_metric_processor_t<2, std::array{plus(0)}, std::array{plus(1)}, 100> {
public:
    static constexpr metric_event_list_t<2> event_list{false, {stall_frontend_membound, stall_frontend}};
    using quotient_metric_processor_t::quotient_metric_processor_t;
};

// Adds two counters before dividing, and the denominator is operand 0. With 60 and 20 over 200 the
// result is (60 + 20) ÷ 200 × 100 = 40.
class metric_frontend_mem_cache_bound_0_processor_t final
    : public quotient_metric_processor_t<3, std::array{plus(1), plus(2)}, std::array{plus(0)}, 100> {
public:
    static constexpr metric_event_list_t<3> event_list{
        false, {stall_frontend_membound, stall_frontend_l1i, stall_frontend_mem}};
    using quotient_metric_processor_t::quotient_metric_processor_t;
};

// Operand 0 is in both the numerator and the denominator, so the value is a share of the two
// counters' sum: 60 ÷ (60 + 20) × 100 = 75. stall_frontend_membound is not needed here.
class metric_frontend_cache_l1i_bound_0_processor_t final
    : public quotient_metric_processor_t<2, std::array{plus(0)}, std::array{plus(0), plus(1)}, 100> {
public:
    static constexpr metric_event_list_t<2> event_list{false, {stall_frontend_l1i, stall_frontend_mem}};
    using quotient_metric_processor_t::quotient_metric_processor_t;
};

// Same events and denominator as the class above, with the other counter on top: 20 ÷ 80 × 100 =
// 25. The two results add up to 100 as long as the sum is not zero, so keep both lists alike.
class metric_frontend_cache_l2i_bound_0_processor_t final
    : public quotient_metric_processor_t<2, std::array{plus(1)}, std::array{plus(0), plus(1)}, 100> {
public:
    static constexpr metric_event_list_t<2> event_list{false, {stall_frontend_l1i, stall_frontend_mem}};
    using quotient_metric_processor_t::quotient_metric_processor_t;
};

// Shares its denominator with the cache metric, so the two can be compared directly: 30 of 200
// gives 15, against 40 for the caches. Nothing here makes them add up to 100.
class metric_frontend_mem_tlb_bound_0_processor_t final
    : public quotient_metric_processor_t<2, std::array{plus(0)}, std::array{plus(1)}, 100> {
public:
    static constexpr metric_event_list_t<2> event_list{false, {stall_frontend_tlb, stall_frontend_membound}};
    using quotient_metric_processor_t::quotient_metric_processor_t;
};

// Counterpart of the memory-bound metric over the same denominator: 180 of 400 stalled cycles
// gives 45. It is measured by its own counter, not derived as the remainder.
class metric_frontend_core_bound_0_processor_t final
    : public quotient_metric_processor_t<2, std::array{plus(0)}, std::array{plus(1)}, 100> {
public:
    static constexpr metric_event_list_t<2> event_list{false, {stall_frontend_cpubound, stall_frontend}};
    using quotient_metric_processor_t::quotient_metric_processor_t;
};

class metric_frontend_core_flow_bound_0_processor_t final
    : public quotient_metric_processor_t<2, std::array{plus(0)}, std::array{plus(1)}, 100> {
public:
    static constexpr metric_event_list_t<2> event_list{false, {stall_frontend_flow, stall_frontend_cpubound}};
    using quotient_metric_processor_t::quotient_metric_processor_t;
};

// The denominator comes first in this list, hence the indices are the reverse of those in the
// class above: 90 ÷ 180 × 100 = 50.
class metric_frontend_core_flush_bound_0_processor_t final
    : public quotient_metric_processor_t<2, std::array{plus(1)}, std::array{plus(0)}, 100> {
public:
    static constexpr metric_event_list_t<2> event_list{false, {stall_frontend_cpubound, stall_frontend_flush}};
    using quotient_metric_processor_t::quotient_metric_processor_t;
};

// Goes one level deeper and divides by the flush count: 27 of 90 gives 30.
class metric_frontend_core_flush_machine_clear_bound_0_processor_t final
    : public quotient_metric_processor_t<2, std::array{plus(1)}, std::array{plus(0)}, 100> {
public:
    static constexpr metric_event_list_t<2> event_list{false, {stall_frontend_flush, imp_stall_frontend_flush_clear}};
    using quotient_metric_processor_t::quotient_metric_processor_t;
};

// The numerator is listed first here, unlike in the machine clear class. Reordering the events
// without the indices would turn 63 ÷ 90 × 100 = 70 into 90 ÷ 63 × 100, about 143.
class metric_frontend_core_flush_resteer_bound_0_processor_t final
    : public quotient_metric_processor_t<2, std::array{plus(0)}, std::array{plus(1)}, 100> {
public:
    static constexpr metric_event_list_t<2> event_list{false, {imp_stall_frontend_flush_resteer, stall_frontend_flush}};
    using quotient_metric_processor_t::quotient_metric_processor_t;
};

// Stands beside the flow and flush metrics, with stall_frontend_cpubound as the common
// denominator: 18 of 180 gives 10.
class metric_frontend_core_spec_throttle_bound_0_processor_t final
    : public quotient_metric_processor_t<2, std::array{plus(0)}, std::array{plus(1)}, 100> {
public:
    static constexpr metric_event_list_t<2> event_list{false, {imp_stall_frontend_spec_throt, stall_frontend_cpubound}};
    using quotient_metric_processor_t::quotient_metric_processor_t;
};

}  // namespace

// constinit makes the compiler reject a record that needs run-time initialization, so static
// objects elsewhere can read it before main without depending on the order of initialization.
constinit const metric_definition_t metric_frontend_stalled_cycles_0_definition =
    make_metric_definition<metric_frontend_stalled_cycles_0_processor_t>(
        5,
        "This metric is the percentage of cycles that were stalled due to resource constraints in the frontend unit "
        "of the processor.",
        "percent", metric_value_kind_t::percentage);

constinit const metric_definition_t metric_frontend_mem_bound_0_definition =
    make_metric_definition<metric_frontend_mem_bound_0_processor_t>(
        9,
        "This metric is the percentage of total cycles stalled in the frontend due to frontend core resource "
        "constraints related to the instruction fetch latency issues caused by memory access components.",
        "percent", metric_value_kind_t::percentage);

// The value is relative to stall_frontend_membound. To relate it to all frontend stalls, multiply
// by the memory-bound metric: 40% of 50% is 20%, or 80 of 400 cycles.
constinit const metric_definition_t metric_frontend_mem_cache_bound_0_definition =
    make_metric_definition<metric_frontend_mem_cache_bound_0_processor_t>(
        9,
        "This metric is the percentage of total cycles stalled in the frontend due to instruction fetch latency "
        "issues caused by instruction cache misses.",
        "percent", metric_value_kind_t::percentage);

constinit const metric_definition_t metric_frontend_cache_l1i_bound_0_definition =
    make_metric_definition<metric_frontend_cache_l1i_bound_0_processor_t>(
        9,
        "This metric is the percentage of total cycles stalled in the frontend due to memory access latency issues "
        "caused by level 1 instruction cache misses.",
        "percent", metric_value_kind_t::percentage);

// Must stay bound to the class with operand 1 on top. The L1I class has the same events and would
// compile here just as well, but gives the complementary share.
constinit const metric_definition_t metric_frontend_cache_l2i_bound_0_definition =
    make_metric_definition<metric_frontend_cache_l2i_bound_0_processor_t>(
        9,
        "This metric is the percentage of total cycles stalled in the frontend due to memory access latency issues "
        "caused by level 2 instruction cache misses.",
        "percent", metric_value_kind_t::percentage);

constinit const metric_definition_t metric_frontend_mem_tlb_bound_0_definition =
    make_metric_definition<metric_frontend_mem_tlb_bound_0_processor_t>(
        9,
        "This metric is the percentage of total cycles stalled in the frontend due to instruction fetch latency "
        "issues caused by instruction TLB misses.",
        "percent", metric_value_kind_t::percentage);

constinit const metric_definition_t metric_frontend_core_bound_0_definition =
    make_metric_definition<metric_frontend_core_bound_0_processor_t>(
        9,
        "This metric is the percentage of total cycles stalled in the frontend due to frontend core resource "
        "constraints not related to instruction fetch latency issues caused by memory access components.",
        "percent", metric_value_kind_t::percentage);

constinit const metric_definition_t metric_frontend_core_flow_bound_0_definition =
    make_metric_definition<metric_frontend_core_flow_bound_0_processor_t>(
        9,
        "This metric is the percentage of total cycles stalled in the frontend as the decode unit is awaiting input "
        "from the branch prediction unit.",
        "percent", metric_value_kind_t::percentage);

constinit const metric_definition_t metric_frontend_core_flush_bound_0_definition =
    make_metric_definition<metric_frontend_core_flush_bound_0_processor_t>(
        9,
        "This metric is the percentage of total cycles stalled in the frontend as the processor is recovering from a "
        "pipeline flush caused by bad speculation or other machine resteers.",
        "percent", metric_value_kind_t::percentage);

// Two levels lie between this value and all frontend stalls: 30% of 50% of 45% is 6.75%, or 27 of
// 400 cycles.
constinit const metric_definition_t metric_frontend_core_flush_machine_clear_bound_0_definition =
    make_metric_definition<metric_frontend_core_flush_machine_clear_bound_0_processor_t>(
        9,
        "This metric is the percentage of total cycles stalled in the frontend as the processor is recovering from a "
        "pipeline flush caused by machine resteers other than bad speculation.",
        "percent", metric_value_kind_t::percentage);

constinit const metric_definition_t metric_frontend_core_flush_resteer_bound_0_definition =
    make_metric_definition<metric_frontend_core_flush_resteer_bound_0_processor_t>(
        9,
        "This metric is the percentage of total cycles stalled in the frontend as the processor is recovering from a "
        "pipeline flush caused by bad speculation.",
        "percent", metric_value_kind_t::percentage);

constinit const metric_definition_t metric_frontend_core_spec_throttle_bound_0_definition =
    make_metric_definition<metric_frontend_core_spec_throttle_bound_0_processor_t>(
        9,
        "This metric is the percentage of total cycles stalled in the frontend as the processor is stalling due to "
        "power throttling linked to low confidence branches",
        "percent", metric_value_kind_t::percentage);

}  // namespace corlith::analysis::metrics
