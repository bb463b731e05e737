/*
 * Breaks down backend stalls that involve the matrix engine into percentages and publishes a
 * definition for each. The metrics form two levels: STALL_BACKEND_BUSY_CME and
 * STALL_BACKEND_MEM_CME are first set against a wider stall count, and then serve as denominators
 * for their own causes. The quotient classes carry only compile-time data, namely operand numbers
 * and an event list, and leave resolving and dividing to their shared base. One variant overrides
 * evaluation to give an empty cell. The processors share no state, and nothing checks that the
 * shares of one level add up to 100.
 */
#include "analysis/metrics/matrix_engine_stall_metrics.h"

#include <array>

#include "metric_processor_support.h"

namespace corlith::analysis::metrics {

namespace {

using detail::make_metric_definition;
using detail::metric_event_list_t;
using detail::plus;
using detail::quotient_metric_processor_t;

// Six metrics rest on this count: it is the numerator in two, the denominator in the three that
// split it by cause, and the sole event of the variant that gives no value. A wrong code here
// would affect all six.
constexpr detail::metric_event_t stall_backend_busy_cme{0x3200, "STALL_BACKEND_BUSY_CME"};
constexpr detail::metric_event_t stall_backend_busy_cmebound{0x3201, "STALL_BACKEND_BUSY_CMEBOUND"};
constexpr detail::metric_event_t stall_backend_busy_cme_arb{0x3202, "STALL_BACKEND_BUSY_CME_ARB"};
constexpr detail::metric_event_t stall_backend_busy_cme_cpubound{0x3203, "STALL_BACKEND_BUSY_CME_CPUBOUND"};
constexpr detail::metric_event_t stall_backend_mem_cme_lsrt_full{0x320C, "STALL_BACKEND_MEM_CME_LSRT_FULL"};
constexpr detail::metric_event_t stall_backend_mem_cme_barrier{0x320D, "STALL_BACKEND_MEM_CME_BARRIER"};
constexpr detail::metric_event_t stall_backend_mem_cme_hz_on_cpu{0x320E, "STALL_BACKEND_MEM_CME_HZ_ON_CPU"};
constexpr detail::metric_event_t stall_backend_mem_cpu_hz_on_cme{0x320F, "STALL_BACKEND_MEM_CPU_HZ_ON_CME"};
// The numerator of one metric and the denominator of the four that split it, so a row where it is
// zero leaves those four cells empty together.
constexpr detail::metric_event_t stall_backend_mem_cme{0x3210, "STALL_BACKEND_MEM_CME"};
// This and the next two are the wider stall counts. They serve only as denominators, and their
// codes lie outside the 0x32xx block of the other events.
constexpr detail::metric_event_t stall_backend_membound{0x8164, "STALL_BACKEND_MEMBOUND"};
constexpr detail::metric_event_t stall_backend_cpubound{0x816A, "STALL_BACKEND_CPUBOUND"};
constexpr detail::metric_event_t stall_backend_busy{0x816B, "STALL_BACKEND_BUSY"};

// Each class: (numerator ÷ denominator) × 100, with the operands numbered in
// the order of its events (the order in which they are resolved).

class metric_backend_core_cme_bound_1_processor_t final
    : public quotient_metric_processor_t<2, std::array{plus(0)}, std::array{plus(1)}, 100> {
public:
    static constexpr metric_event_list_t<2> event_list{false, {stall_backend_busy_cme, stall_backend_cpubound}};
    using quotient_metric_processor_t::quotient_metric_processor_t;
};

// Has the same numerator as the class above and differs in the denominator, STALL_BACKEND_BUSY in
// place of STALL_BACKEND_CPUBOUND. A busy count of 200 gives 50 against 400 STALL_BACKEND_BUSY and
// 25 against 800 STALL_BACKEND_CPUBOUND, so the two values are not interchangeable.
class metric_backend_cme_busy_bound_0_processor_t final
    : public quotient_metric_processor_t<2, std::array{plus(0)}, std::array{plus(1)}, 100> {
public:
    static constexpr metric_event_list_t<2> event_list{false, {stall_backend_busy_cme, stall_backend_busy}};
    using quotient_metric_processor_t::quotient_metric_processor_t;
};

/// The busy count of the matrix engine alone cannot be expressed as a share
/// of anything, so this variant resolves and names its one event but its
/// value is always the empty cell ("cannot be computed").
class metric_backend_cme_busy_bound_1_processor_t final : public detail::indexed_metric_processor_t<1> {
public:
    // The event is listed although evaluate never reads its count: the list is what the metric
    // resolves and takes its event name from.
    static constexpr metric_event_list_t<1> event_list{false, {stall_backend_busy_cme}};
    using indexed_metric_processor_t::indexed_metric_processor_t;

    // Neither the row nor the override is looked at, so short, zero and full rows all give the
    // same cell. The parameters are left unnamed to avoid unused-parameter warnings, but their
    // types must stay as they are for the override to match the base.
    [[nodiscard]] report::cell_value_t evaluate(std::span<const std::int64_t> /*row*/,
                                                report::number_variant_t /*slot_override*/) const override {
        // A default-constructed variant stands for no number. Returning 0 instead would read as a
        // measured share of zero.
        return report::to_cell_value(report::number_variant_t{});
    }
};

// The busy count moves below the line here: it is operand 0 and the denominator, and the cause is
// operand 1. 50 of 200 give 25; with the operand numbers exchanged the same counts would give 400.
class metric_backend_cme_backpressure_bound_1_processor_t final
    : public quotient_metric_processor_t<2, std::array{plus(1)}, std::array{plus(0)}, 100> {
public:
    static constexpr metric_event_list_t<2> event_list{false, {stall_backend_busy_cme, stall_backend_busy_cmebound}};
    using quotient_metric_processor_t::quotient_metric_processor_t;
};

// Has the same form as the backpressure share, with the arbitration count on top: 30 of 200 give
// 15. When the busy count is zero there is nothing to split and the cell is empty.
class metric_backend_cme_busy_arb_bound_1_processor_t final
    : public quotient_metric_processor_t<2, std::array{plus(1)}, std::array{plus(0)}, 100> {
public:
    static constexpr metric_event_list_t<2> event_list{false, {stall_backend_busy_cme, stall_backend_busy_cme_arb}};
    using quotient_metric_processor_t::quotient_metric_processor_t;
};

// The cause comes first in this list, so the numerator is operand 0, unlike in the two classes
// before it, although the calculation has the same form. Bringing the events into their order
// would also require exchanging the operand numbers. The list order decides which event is asked
// for first, and so which one ends the lookup if both are missing.
class metric_backend_cme_cpu_bound_1_processor_t final
    : public quotient_metric_processor_t<2, std::array{plus(0)}, std::array{plus(1)}, 100> {
public:
    static constexpr metric_event_list_t<2> event_list{false,
                                                       {stall_backend_busy_cme_cpubound, stall_backend_busy_cme}};
    using quotient_metric_processor_t::quotient_metric_processor_t;
};

// The upper level on the memory side: 120 stalls of STALL_BACKEND_MEM_CME in 600 of
// STALL_BACKEND_MEMBOUND give 20.
class metric_backend_mem_cme_bound_1_processor_t final
    : public quotient_metric_processor_t<2, std::array{plus(0)}, std::array{plus(1)}, 100> {
public:
    static constexpr metric_event_list_t<2> event_list{false, {stall_backend_mem_cme, stall_backend_membound}};
    using quotient_metric_processor_t::quotient_metric_processor_t;
};

// From here on STALL_BACKEND_MEM_CME is operand 0 and the denominator. 30 barrier stalls of 120
// give 25. To express that as a share of the memory-bound stalls, multiply it by the share from
// the class above: 25% of 20% is 5%, which is 30 of 600.
class metric_backend_mem_cme_barrier_bound_1_processor_t final
    : public quotient_metric_processor_t<2, std::array{plus(1)}, std::array{plus(0)}, 100> {
public:
    static constexpr metric_event_list_t<2> event_list{false, {stall_backend_mem_cme, stall_backend_mem_cme_barrier}};
    using quotient_metric_processor_t::quotient_metric_processor_t;
};

// Reads the HZ_ON_CPU count; the last class reads CPU_HZ_ON_CME. The two names are easy to
// confuse, and a mix-up would compile and still give a believable percentage.
class metric_backend_mem_cme_hazard_cpu_bound_1_processor_t final
    : public quotient_metric_processor_t<2, std::array{plus(1)}, std::array{plus(0)}, 100> {
public:
    static constexpr metric_event_list_t<2> event_list{false, {stall_backend_mem_cme, stall_backend_mem_cme_hz_on_cpu}};
    using quotient_metric_processor_t::quotient_metric_processor_t;
};

// If the numerator equals the denominator, 120 of 120, the quotient is the whole number 1 and the
// result is the integer 100; 60 of 120 give the double 50. Code that reads the cell has to accept
// both kinds.
class metric_backend_mem_cme_lsrt_full_bound_1_processor_t final
    : public quotient_metric_processor_t<2, std::array{plus(1)}, std::array{plus(0)}, 100> {
public:
    static constexpr metric_event_list_t<2> event_list{false, {stall_backend_mem_cme, stall_backend_mem_cme_lsrt_full}};
    using quotient_metric_processor_t::quotient_metric_processor_t;
};

// The counterpart of the other hazard class. Both shares have the same denominator and can be
// compared directly: 18 and 12 stalls of 120 are 15 and 10.
class metric_backend_mem_cpu_hazard_cme_bound_1_processor_t final
    : public quotient_metric_processor_t<2, std::array{plus(1)}, std::array{plus(0)}, 100> {
public:
    static constexpr metric_event_list_t<2> event_list{false, {stall_backend_mem_cme, stall_backend_mem_cpu_hz_on_cme}};
    using quotient_metric_processor_t::quotient_metric_processor_t;
};

}  // namespace

// The definitions below share one unit and kind, in line with the scale of 100 in the quotient
// processors. A processor with another scale would need both arguments changed.
constinit const metric_definition_t metric_backend_core_cme_bound_1_definition =
    make_metric_definition<metric_backend_core_cme_bound_1_processor_t>(
        10,
        "This metric is the percentage of total cycles stalled in the backend due to the resource constraints to "
        "dispatch to the SME.",
        "percent", metric_value_kind_t::percentage);

constinit const metric_definition_t metric_backend_cme_busy_bound_0_definition =
    make_metric_definition<metric_backend_cme_busy_bound_0_processor_t>(
        10, "This metric is the percentage of total cycles stalled in the backend as the SME unit is busy.", "percent",
        metric_value_kind_t::percentage);

// Has the same text, unit and kind as the definition above, so only the processor tells them
// apart: that one gives a share of STALL_BACKEND_BUSY, this one an empty cell. A change to the
// wording has to be made in both.
constinit const metric_definition_t metric_backend_cme_busy_bound_1_definition =
    make_metric_definition<metric_backend_cme_busy_bound_1_processor_t>(
        10, "This metric is the percentage of total cycles stalled in the backend as the SME unit is busy.", "percent",
        metric_value_kind_t::percentage);

// Adjacent string literals are joined with nothing in between, so each piece needs its own
// trailing space or \n. The \n is part of the description and reaches its readers as a line break.
constinit const metric_definition_t metric_backend_cme_backpressure_bound_1_definition =
    make_metric_definition<metric_backend_cme_backpressure_bound_1_processor_t>(
        10,
        "This metric is the percentage of total cycles stalled in the backend as the SME unit is busy\ndue to other "
        "reasons like the SME unit being power down(TBD)",
        "percent", metric_value_kind_t::percentage);

constinit const metric_definition_t metric_backend_cme_busy_arb_bound_1_definition =
    make_metric_definition<metric_backend_cme_busy_arb_bound_1_processor_t>(
        10,
        "This metric is the percentage of total cycles stalled in the backend because an SME is busy. The\n"
        "instruction cannot be sent to SME because it is waiting for arbitration.",
        "percent", metric_value_kind_t::percentage);

constinit const metric_definition_t metric_backend_cme_cpu_bound_1_definition =
    make_metric_definition<metric_backend_cme_cpu_bound_1_processor_t>(
        10,
        "This metric is the percentage of total cycles stalled in the SME unit of the backend due to dependency\nto "
        "the other units of CPU for execution.",
        "percent", metric_value_kind_t::percentage);

// The four definitions after this one are percentages of this metric's numerator, not of its
// denominator, so their values must not be added to this one.
constinit const metric_definition_t metric_backend_mem_cme_bound_1_definition =
    make_metric_definition<metric_backend_mem_cme_bound_1_processor_t>(
        10,
        "This metric is the percentage of total cycles stalled in the backend caused by\nload or store address "
        "hazards caused by SME unit memory execution dependency.\nSME and PE share the CPU memory subsystem and are "
        "synchronized via the LSRT block,\ncausing memory execution units in them to have dependencies on data "
        "accesses.",
        "percent", metric_value_kind_t::percentage);

constinit const metric_definition_t metric_backend_mem_cme_barrier_bound_1_definition =
    make_metric_definition<metric_backend_mem_cme_barrier_bound_1_processor_t>(
        10,
        "This metric is the percentage of total cycles stalled in the backend as the SME unit is busy\nbecause a CPU "
        "barrier waits for SME load/store transaction completion.",
        "percent", metric_value_kind_t::percentage);

constinit const metric_definition_t metric_backend_mem_cme_hazard_cpu_bound_1_definition =
    make_metric_definition<metric_backend_mem_cme_hazard_cpu_bound_1_processor_t>(
        10,
        "This metric is the percentage of total cycles stalled in the backend\ndue to a SME LSRT hazard causing SME "
        "instructions to stall. SME and PE share the CPU memory subsystem and are\nsynchronized via the LSRT block, "
        "causing both the execution units to have dependencies\non data accesses.",
        "percent", metric_value_kind_t::percentage);

constinit const metric_definition_t metric_backend_mem_cme_lsrt_full_bound_1_definition =
    make_metric_definition<metric_backend_mem_cme_lsrt_full_bound_1_processor_t>(
        10,
        "This metric is the percentage of total cycles stalled in the backend as the SME unit is busy\ndue to the "
        "LSRT being full. SME and PE share the CPU memory subsystem and are\nsynchronized via the LSRT block, "
        "causing both execution units to have dependencies\non data accesses.",
        "percent", metric_value_kind_t::percentage);

// The processor named here and the one for the other hazard have nearly the same name, and either
// would compile with this text, so the match of type and description has to be checked by eye.
constinit const metric_definition_t metric_backend_mem_cpu_hazard_cme_bound_1_definition =
    make_metric_definition<metric_backend_mem_cpu_hazard_cme_bound_1_processor_t>(
        10,
        "This metric is the percentage of total cycles stalled in the backend as the SME unit is busy\ndue SME LSRT "
        "hazard causing CPU instructions to stall. SME and PE share the CPU memory subsystem and are\nsynchronized "
        "via the LSRT block, causing both execution units to have dependencies\non data accesses.",
        "percent", metric_value_kind_t::percentage);

}  // namespace corlith::analysis::metrics
