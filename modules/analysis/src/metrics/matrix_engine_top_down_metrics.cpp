/*
 * Derives top-down ratios for the SME matrix engine from hardware event counts and publishes each
 * one as a constant metric definition. A processor class here is a compile-time formula: its
 * template arguments pick the numerator, denominator and scale, its event_list names the counts to
 * read, and the arithmetic is left to the base quotient_metric_processor_t. A definition then ties
 * one processor type to its help text, unit and value kind. The indices in plus() and minus() are
 * positions in event_list, so the two must change together. Nothing here is mutable, and no
 * definition depends on another.
 */
#include "analysis/metrics/matrix_engine_top_down_metrics.h"

#include <array>

#include "metric_processor_support.h"

namespace corlith::analysis::metrics {

namespace {

using detail::cpu_cycles_event;
using detail::make_metric_definition;
using detail::metric_event_list_t;
using detail::minus;
using detail::plus;
using detail::quotient_metric_processor_t;

// Codes ascend through this table, and each is paired with the name of its event. Constants at
// namespace scope have internal linkage, so memory_system_metrics.cpp can declare cycles_cme_alloc
// and cycles_arb_pending_cme again without a clash. The codes in the two places must stay equal,
// or the matching ratios would read different events.
constexpr detail::metric_event_t cycles_cme_alloc{0x3213, "CYCLES_CME_ALLOC"};
constexpr detail::metric_event_t cycles_arb_pending_cme{0x3214, "CYCLES_ARB_PENDING_CME"};
// Denominator of the first-level split (backend, frontend, retiring) and of the port metrics. The
// two metrics at the end of the list divide by cpu_cycles_event instead, so their percentages have
// another base and cannot be added to these.
constexpr detail::metric_event_t cme_cycles{0x3246, "CME_CYCLES"};
constexpr detail::metric_event_t cme_inst_retired{0x3247, "CME_INST_RETIRED"};
// Used in three roles: numerator of frontend bound, a subtracted term in retiring, and denominator
// of the two frontend breakdowns.
constexpr detail::metric_event_t cme_stall_frontend{0x324A, "CME_STALL_FRONTEND"};
constexpr detail::metric_event_t cme_stall_frontend_cpu{0x324B, "CME_STALL_FRONTEND_CPU"};
constexpr detail::metric_event_t cme_stall_frontend_other_cpu{0x324C, "CME_STALL_FRONTEND_OTHER_CPU"};
// Eight metrics read this count: it is the numerator of backend bound, a subtracted term in
// retiring, and the denominator of the core, memory, prefetch, DP0, DP1 and load queue shares.
constexpr detail::metric_event_t cme_stall_backend{0x324D, "CME_STALL_BACKEND"};
constexpr detail::metric_event_t cme_stall_backend_core{0x324E, "CME_STALL_BACKEND_CORE"};
// Links two levels of the breakdown: it is the numerator when memory stalls are compared with
// backend stalls, and the denominator when the cache and store parts are compared with memory
// stalls.
constexpr detail::metric_event_t cme_stall_backend_mem{0x324F, "CME_STALL_BACKEND_MEM"};
constexpr detail::metric_event_t cme_stall_backend_pf{0x3250, "CME_STALL_BACKEND_PF"};
constexpr detail::metric_event_t cme_stall_backend_mem_cache{0x3251, "CME_STALL_BACKEND_MEM_CACHE"};
constexpr detail::metric_event_t cme_stall_backend_mem_store{0x3252, "CME_STALL_BACKEND_MEM_STORE"};
// The three dispatch stall counts are divided by backend stalls, not by cycles. Each is a separate
// event, and no formula here forces their shares to add up to 100.
constexpr detail::metric_event_t cme_dispatch_stall_iq_dp0{0x325D, "CME_DISPATCH_STALL_IQ_DP0"};
constexpr detail::metric_event_t cme_dispatch_stall_iq_dp1{0x325E, "CME_DISPATCH_STALL_IQ_DP1"};
constexpr detail::metric_event_t cme_dispatch_stall_iq_ld{0x325F, "CME_DISPATCH_STALL_IQ_LD"};
// The issue events count operations, not cycles, which is why the port metrics built on them use a
// scale of 1 and report operations per cycle.
constexpr detail::metric_event_t cme_op_alu_issue{0x3260, "CME_OP_ALU_ISSUE"};
constexpr detail::metric_event_t cme_op_mac_issue{0x3261, "CME_OP_MAC_ISSUE"};
constexpr detail::metric_event_t cme_op_perm_issue{0x3262, "CME_OP_PERM_ISSUE"};
constexpr detail::metric_event_t cme_op_st_issue{0x3263, "CME_OP_ST_ISSUE"};
constexpr detail::metric_event_t cme_op_mmdp_issue{0x3264, "CME_OP_MMDP_ISSUE"};
constexpr detail::metric_event_t cme_op_mmmv_issue{0x3265, "CME_OP_MMMV_ISSUE"};

// Each class: (numerator ÷ denominator) × scale (1 for none), with the
// operands numbered in the order of its events (the order in which they are
// resolved).

class metric_cme_backend_bound_0_processor_t final
    : public quotient_metric_processor_t<2, std::array{plus(0)}, std::array{plus(1)}, 100> {
public:
    static constexpr metric_event_list_t<2> event_list{false, {cme_stall_backend, cme_cycles}};
    using quotient_metric_processor_t::quotient_metric_processor_t;
};

// The list starts with the denominator here, so the indices are the reverse of those in backend
// bound. With 1000 cycles and 200 frontend stalls the result is 200 ÷ 1000 × 100 = 20. Reordering
// the list without swapping the indices would still compile but give 1000 ÷ 200 × 100 = 500.
class metric_cme_frontend_bound_0_processor_t final
    : public quotient_metric_processor_t<2, std::array{plus(1)}, std::array{plus(0)}, 100> {
public:
    static constexpr metric_event_list_t<2> event_list{false, {cme_cycles, cme_stall_frontend}};
    using quotient_metric_processor_t::quotient_metric_processor_t;
};

// Computes what is left after both kinds of stall. With 300 backend stalls, 1000 cycles and 200
// frontend stalls it gives (1000 − 200 − 300) ÷ 1000 × 100 = 50. Backend bound is then 30 and
// frontend bound 20, so the three add up to 100 when they come from the same counts. As a
// remainder, it is meaningful only while the two stall counts together do not exceed the cycles.
class metric_cme_retiring_0_processor_t final
    : public quotient_metric_processor_t<3, std::array{plus(1), minus(2), minus(0)}, std::array{plus(1)}, 100> {
public:
    static constexpr metric_event_list_t<3> event_list{false, {cme_stall_backend, cme_cycles, cme_stall_frontend}};
    using quotient_metric_processor_t::quotient_metric_processor_t;
};

// Second level of the split: the base is backend stalls, not cycles. With 300 backend stalls of
// which 120 are core stalls the result is 40. To turn it into a share of cycles, multiply by
// backend bound: 40% of 30% is 12%.
class metric_cme_backend_core_bound_0_processor_t final
    : public quotient_metric_processor_t<2, std::array{plus(1)}, std::array{plus(0)}, 100> {
public:
    static constexpr metric_event_list_t<2> event_list{false, {cme_stall_backend, cme_stall_backend_core}};
    using quotient_metric_processor_t::quotient_metric_processor_t;
};

// Has the same base as the core share, but the list puts the numerator first, so the indices are
// swapped too. 180 memory stalls out of 300 backend stalls give 60.
class metric_cme_backend_mem_bound_0_processor_t final
    : public quotient_metric_processor_t<2, std::array{plus(0)}, std::array{plus(1)}, 100> {
public:
    static constexpr metric_event_list_t<2> event_list{false, {cme_stall_backend_mem, cme_stall_backend}};
    using quotient_metric_processor_t::quotient_metric_processor_t;
};

// Third level: the base narrows again to memory stalls. 45 cache stalls out of 180 memory stalls
// give 25, which is 25% of 60% of 30%, or 4.5%, of the cycles in the same example.
class metric_cme_backend_mem_cache_bound_0_processor_t final
    : public quotient_metric_processor_t<2, std::array{plus(1)}, std::array{plus(0)}, 100> {
public:
    static constexpr metric_event_list_t<2> event_list{false, {cme_stall_backend_mem, cme_stall_backend_mem_cache}};
    using quotient_metric_processor_t::quotient_metric_processor_t;
};

// Divides by the same count as the cache share, so the two can be compared directly. 90 store
// stalls out of 180 memory stalls give 50.
class metric_cme_backend_mem_store_bound_0_processor_t final
    : public quotient_metric_processor_t<2, std::array{plus(1)}, std::array{plus(0)}, 100> {
public:
    static constexpr metric_event_list_t<2> event_list{false, {cme_stall_backend_mem, cme_stall_backend_mem_store}};
    using quotient_metric_processor_t::quotient_metric_processor_t;
};

// Sits beside the core and memory shares, since all three divide by backend stalls. 30 prefetch
// stalls out of 300 give 10.
class metric_cme_backend_prefetch_bound_0_processor_t final
    : public quotient_metric_processor_t<2, std::array{plus(1)}, std::array{plus(0)}, 100> {
public:
    static constexpr metric_event_list_t<2> event_list{false, {cme_stall_backend, cme_stall_backend_pf}};
    using quotient_metric_processor_t::quotient_metric_processor_t;
};

// Splits frontend stalls, so a high value matters only if frontend bound is high as well. 150 out
// of 200 frontend stalls give 75, which is 15% of 1000 cycles.
class metric_cme_frontend_cpu_bound_0_processor_t final
    : public quotient_metric_processor_t<2, std::array{plus(1)}, std::array{plus(0)}, 100> {
public:
    static constexpr metric_event_list_t<2> event_list{false, {cme_stall_frontend, cme_stall_frontend_cpu}};
    using quotient_metric_processor_t::quotient_metric_processor_t;
};

// Uses the same base as the CPU share above it. With 200 frontend stalls, a count of 50 gives 25.
class metric_cme_frontend_other_bound_0_processor_t final
    : public quotient_metric_processor_t<2, std::array{plus(1)}, std::array{plus(0)}, 100> {
public:
    static constexpr metric_event_list_t<2> event_list{false, {cme_stall_frontend, cme_stall_frontend_other_cpu}};
    using quotient_metric_processor_t::quotient_metric_processor_t;
};

class metric_cme_ipc_0_processor_t final
    : public quotient_metric_processor_t<2, std::array{plus(0)}, std::array{plus(1)}, 100> {
public:
    static constexpr metric_event_list_t<2> event_list{false, {cme_inst_retired, cme_cycles}};
    using quotient_metric_processor_t::quotient_metric_processor_t;
};

// A full DP0 queue is weighed against backend stall cycles: 60 such cycles out of 300 give 20.
class metric_cme_iq_dp0_stall_percentage_0_processor_t final
    : public quotient_metric_processor_t<2, std::array{plus(0)}, std::array{plus(1)}, 100> {
public:
    static constexpr metric_event_list_t<2> event_list{false, {cme_dispatch_stall_iq_dp0, cme_stall_backend}};
    using quotient_metric_processor_t::quotient_metric_processor_t;
};

// Same formula as for DP0, although the list begins with the denominator and the indices are
// reversed to match. Anyone aligning the two lists has to move the indices as well.
class metric_cme_iq_dp1_stall_percentage_0_processor_t final
    : public quotient_metric_processor_t<2, std::array{plus(1)}, std::array{plus(0)}, 100> {
public:
    static constexpr metric_event_list_t<2> event_list{false, {cme_stall_backend, cme_dispatch_stall_iq_dp1}};
    using quotient_metric_processor_t::quotient_metric_processor_t;
};

// Shares its base with the DP0 and DP1 metrics, so the three values show which queue is full most
// often during backend stalls.
class metric_cme_iq_load_stall_percentage_0_processor_t final
    : public quotient_metric_processor_t<2, std::array{plus(0)}, std::array{plus(1)}, 100> {
public:
    static constexpr metric_event_list_t<2> event_list{false, {cme_dispatch_stall_iq_ld, cme_stall_backend}};
    using quotient_metric_processor_t::quotient_metric_processor_t;
};

// The scale of 1 leaves a plain average: 1500 operations over 1000 cycles give 1.5. The formula
// sets no upper limit, so a value above 1 is not an error in itself.
class metric_cme_alu_port_utilization_0_processor_t final
    : public quotient_metric_processor_t<2, std::array{plus(1)}, std::array{plus(0)}, 1> {
public:
    static constexpr metric_event_list_t<2> event_list{false, {cme_cycles, cme_op_alu_issue}};
    using quotient_metric_processor_t::quotient_metric_processor_t;
};

// Event 0 is the operation count here, whereas the ALU list starts with the cycles; both divide
// operations by SME cycles.
class metric_cme_mac_port_utilization_0_processor_t final
    : public quotient_metric_processor_t<2, std::array{plus(0)}, std::array{plus(1)}, 1> {
public:
    static constexpr metric_event_list_t<2> event_list{false, {cme_op_mac_issue, cme_cycles}};
    using quotient_metric_processor_t::quotient_metric_processor_t;
};

// Divides by cme_cycles like the other port metrics, so values for different ports can be
// compared: 250 operations over 1000 cycles give 0.25.
class metric_cme_mmdp_port_utilization_0_processor_t final
    : public quotient_metric_processor_t<2, std::array{plus(1)}, std::array{plus(0)}, 1> {
public:
    static constexpr metric_event_list_t<2> event_list{false, {cme_cycles, cme_op_mmdp_issue}};
    using quotient_metric_processor_t::quotient_metric_processor_t;
};

class metric_cme_mmmv_port_utilization_0_processor_t final
    : public quotient_metric_processor_t<2, std::array{plus(0)}, std::array{plus(1)}, 1> {
public:
    static constexpr metric_event_list_t<2> event_list{false, {cme_op_mmmv_issue, cme_cycles}};
    using quotient_metric_processor_t::quotient_metric_processor_t;
};

// An idle port gives 0, since a zero operation count is divided by a non-zero cycle count. A zero
// denominator is left to the base class, as these classes add no handling of their own.
class metric_cme_perm_port_utilization_0_processor_t final
    : public quotient_metric_processor_t<2, std::array{plus(0)}, std::array{plus(1)}, 1> {
public:
    static constexpr metric_event_list_t<2> event_list{false, {cme_op_perm_issue, cme_cycles}};
    using quotient_metric_processor_t::quotient_metric_processor_t;
};

class metric_cme_st_port_utilization_0_processor_t final
    : public quotient_metric_processor_t<2, std::array{plus(0)}, std::array{plus(1)}, 1> {
public:
    static constexpr metric_event_list_t<2> event_list{false, {cme_op_st_issue, cme_cycles}};
    using quotient_metric_processor_t::quotient_metric_processor_t;
};

// The lists that contain cpu_cycles_event pass true as their first value, and the other lists in
// this namespace pass false. Here the base is CPU cycles, not SME cycles: 2000 CPU cycles with 500
// allocated give 25.
class metric_cme_alloc_cycles_ratio_1_processor_t final
    : public quotient_metric_processor_t<2, std::array{plus(1)}, std::array{plus(0)}, 100> {
public:
    static constexpr metric_event_list_t<2> event_list{true, {cpu_cycles_event, cycles_cme_alloc}};
    using quotient_metric_processor_t::quotient_metric_processor_t;
};

// Has the same base as the allocation ratio, so the two can be set side by side: with 2000 CPU
// cycles, 500 allocated and 100 waiting for arbitration, the results are 25 and 5.
class metric_cme_arb_pending_ratio_1_processor_t final
    : public quotient_metric_processor_t<2, std::array{plus(1)}, std::array{plus(0)}, 100> {
public:
    static constexpr metric_event_list_t<2> event_list{true, {cpu_cycles_event, cycles_arb_pending_cme}};
    using quotient_metric_processor_t::quotient_metric_processor_t;
};

}  // namespace

// constinit makes the compiler reject a definition that cannot be initialised at compile time, so
// code running during static initialisation elsewhere can already read it. A const object at
// namespace scope has external linkage only if an earlier declaration marks it extern.
constinit const metric_definition_t metric_cme_backend_bound_0_definition =
    make_metric_definition<metric_cme_backend_bound_0_processor_t>(
        27,
        "This metric is the percentage of cycles that were stalled due to resource constraints in the backend unit "
        "of SME.",
        "percent", metric_value_kind_t::percentage);

constinit const metric_definition_t metric_cme_frontend_bound_0_definition =
    make_metric_definition<metric_cme_frontend_bound_0_processor_t>(
        27,
        "This metric is the percentage of cycles that were stalled due to resource constraints in the frontend unit "
        "of SME.",
        "percent", metric_value_kind_t::percentage);

// The kind percentage goes together with a scale of 100 in the processor. Changing one without the
// other would mislabel the value.
constinit const metric_definition_t metric_cme_retiring_0_definition =
    make_metric_definition<metric_cme_retiring_0_processor_t>(
        27, "This metric is the percentage of cycles that were not stalled for any reason.", "percent",
        metric_value_kind_t::percentage);

// The total in this text is the count of stalled backend cycles, which is the denominator of the
// processor.
constinit const metric_definition_t metric_cme_backend_core_bound_0_definition =
    make_metric_definition<metric_cme_backend_core_bound_0_processor_t>(
        27,
        "This metric is the percentage of total cycles stalled in the backend due to DP issue queues not accepting "
        "instructions.",
        "percent", metric_value_kind_t::percentage);

constinit const metric_definition_t metric_cme_backend_mem_bound_0_definition =
    make_metric_definition<metric_cme_backend_mem_bound_0_processor_t>(
        27,
        "This metric is the percentage of total cycles stalled in the backend due to Load-Store issue queues not "
        "accepting instructions.",
        "percent", metric_value_kind_t::percentage);

constinit const metric_definition_t metric_cme_backend_mem_cache_bound_0_definition =
    make_metric_definition<metric_cme_backend_mem_cache_bound_0_processor_t>(
        27,
        "This metric is the percentage of total cycles stalled in the backend for memory resource constraints, with "
        "the oldest instruction in at least one of the LS issue queues waiting for cache arbitration.",
        "percent", metric_value_kind_t::percentage);

constinit const metric_definition_t metric_cme_backend_mem_store_bound_0_definition =
    make_metric_definition<metric_cme_backend_mem_store_bound_0_processor_t>(
        27,
        "This metric is the percentage of total cycles stalled in the backend due to Load-Store issue queues not "
        "accepting instructions.",
        "percent", metric_value_kind_t::percentage);

constinit const metric_definition_t metric_cme_backend_prefetch_bound_0_definition =
    make_metric_definition<metric_cme_backend_prefetch_bound_0_processor_t>(
        27,
        "This metric is the percentage of total cycles stalled in the backend due to hardware prefetcher issue "
        "queues not accepting instructions.",
        "percent", metric_value_kind_t::percentage);

constinit const metric_definition_t metric_cme_frontend_cpu_bound_0_definition =
    make_metric_definition<metric_cme_frontend_cpu_bound_0_processor_t>(
        27,
        "This metric is the percentage of total cycles stalled in the frontend due to frontend core resource "
        "constraints not related to instruction fetch latency issues caused by no instructions sent by CPU.",
        "percent", metric_value_kind_t::percentage);

constinit const metric_definition_t metric_cme_frontend_other_bound_0_definition =
    make_metric_definition<metric_cme_frontend_other_bound_0_processor_t>(
        27,
        "This metric is the percentage of total cycles stalled in the frontend due to frontend core resource "
        "constraints not related to instruction fetch latency issues caused by no instructions sent by CPU.",
        "percent", metric_value_kind_t::percentage);

constinit const metric_definition_t metric_cme_ipc_0_definition = make_metric_definition<metric_cme_ipc_0_processor_t>(
    27, "This metric measures the number of SME instructions retired per SME cycles.", "instructions",
    metric_value_kind_t::other_ratio);

// The line breaks inside the text are part of the string, so whatever prints it receives three
// lines.
constinit const metric_definition_t metric_cme_iq_dp0_stall_percentage_0_definition =
    make_metric_definition<metric_cme_iq_dp0_stall_percentage_0_processor_t>(
        27,
        "This metric measures the percentage of backend stall cycles\nwhere at least one operation is waiting to "
        "issue to the\nissue queue DP0, but it is full.",
        "percent", metric_value_kind_t::percentage);

constinit const metric_definition_t metric_cme_iq_dp1_stall_percentage_0_definition =
    make_metric_definition<metric_cme_iq_dp1_stall_percentage_0_processor_t>(
        27,
        "This metric measures the percentage of backend stall cycles\nwhere at least one operation is waiting to "
        "issue to the\nissue queue DP1, but it is full.",
        "percent", metric_value_kind_t::percentage);

constinit const metric_definition_t metric_cme_iq_load_stall_percentage_0_definition =
    make_metric_definition<metric_cme_iq_load_stall_percentage_0_processor_t>(
        27,
        "This metric measures the percentage of backend stall cycles\nwhere at least one operation is waiting to "
        "issue to the\nissue queue LD, but it is full.",
        "percent", metric_value_kind_t::percentage);

// The unit and the kind other_ratio match the unscaled processor: the value is an average count,
// not a part of a whole.
constinit const metric_definition_t metric_cme_alu_port_utilization_0_definition =
    make_metric_definition<metric_cme_alu_port_utilization_0_processor_t>(
        13, "This metric measures the average number of operations\nexecuted by the ALU execution unit per cycle",
        "operations", metric_value_kind_t::other_ratio);

constinit const metric_definition_t metric_cme_mac_port_utilization_0_definition =
    make_metric_definition<metric_cme_mac_port_utilization_0_processor_t>(
        13, "This metric measures the average number of operations\nexecuted by the MAC execution unit per cycle",
        "operations", metric_value_kind_t::other_ratio);

constinit const metric_definition_t metric_cme_mmdp_port_utilization_0_definition =
    make_metric_definition<metric_cme_mmdp_port_utilization_0_processor_t>(
        13,
        "This metric measures the average number of operations\nexecuted by the Matmul data path execution unit per "
        "cycle",
        "operations", metric_value_kind_t::other_ratio);

constinit const metric_definition_t metric_cme_mmmv_port_utilization_0_definition =
    make_metric_definition<metric_cme_mmmv_port_utilization_0_processor_t>(
        13,
        "This metric measures the average number of operations\nexecuted by the Matmul move execution unit per cycle",
        "operations", metric_value_kind_t::other_ratio);

constinit const metric_definition_t metric_cme_perm_port_utilization_0_definition =
    make_metric_definition<metric_cme_perm_port_utilization_0_processor_t>(
        13, "This metric measures the average number of operations\nexecuted by the permute execution unit per cycle",
        "operations", metric_value_kind_t::other_ratio);

constinit const metric_definition_t metric_cme_st_port_utilization_0_definition =
    make_metric_definition<metric_cme_st_port_utilization_0_processor_t>(
        13, "This metric measures the average number of operations\nexecuted by the store execution unit per cycle",
        "operations", metric_value_kind_t::other_ratio);

// Uses the same events, scale, unit and kind as metric_cme_alloc_cycles_ratio_0_definition in
// memory_system_metrics.cpp; only the names and the wording differ. A change to the formula
// belongs in both places.
constinit const metric_definition_t metric_cme_alloc_cycles_ratio_1_definition =
    make_metric_definition<metric_cme_alloc_cycles_ratio_1_processor_t>(
        27,
        "This metric is measures the ratio of cycles where the CPU had an SME allocated to it,\nsuch that the SME "
        "and Streaming SVE state of the CPU is held in that SME\nto the total number of CPU cycles.",
        "percent", metric_value_kind_t::percentage);

// Likewise has a twin, metric_cme_arb_pending_ratio_0_definition, that computes the same ratio
// from the same two events.
constinit const metric_definition_t metric_cme_arb_pending_ratio_1_definition =
    make_metric_definition<metric_cme_arb_pending_ratio_1_processor_t>(
        27,
        "This metric is measures the ratio of cycles where the CPU is in arbitration while attempting\nto access an "
        "SME to the total number of CPU cycles.",
        "percent", metric_value_kind_t::percentage);

}  // namespace corlith::analysis::metrics
