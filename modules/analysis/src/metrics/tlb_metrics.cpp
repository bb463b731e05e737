/*
 * Derives TLB metrics from CPU event counts: refills and walks per access or per thousand
 * instructions, and the average depth and latency of a walk. Each class fixes one quotient at
 * compile time by pointing at positions in its own event_list, and the matching definition further
 * down ties that class to its text, unit and value kind. Data-side and instruction-side metrics
 * mirror each other, while the level 2 TLB has a single set. The mirrored classes do not always
 * list their events in the same order, so template arguments hold only for the list beside them.
 */
#include "analysis/metrics/tlb_metrics.h"

#include <array>

#include "metric_processor_support.h"

namespace corlith::analysis::metrics {

namespace {

using detail::make_metric_definition;
using detail::metric_event_list_t;
using detail::plus;
using detail::quotient_metric_processor_t;

constexpr detail::metric_event_t l1i_tlb_refill{0x0002, "L1I_TLB_REFILL"};
// A refill means that level 1 missed and took in a new entry. It need not involve a table walk,
// since level 2 may hold the entry, which is why refills and walks feed separate metrics.
constexpr detail::metric_event_t l1d_tlb_refill{0x0005, "L1D_TLB_REFILL"};
// The throughput metrics define a constant of the same name for this event. Both sit in unnamed
// namespaces, so they do not clash, but a change to one does not reach the other.
constexpr detail::metric_event_t inst_retired{0x0008, "INST_RETIRED"};
// Counts lookups, hits included, and is the denominator of every data-side percentage here.
constexpr detail::metric_event_t l1d_tlb{0x0025, "L1D_TLB"};
constexpr detail::metric_event_t l1i_tlb{0x0026, "L1I_TLB"};
constexpr detail::metric_event_t l2d_tlb_refill{0x002D, "L2D_TLB_REFILL"};
constexpr detail::metric_event_t l2d_tlb{0x002F, "L2D_TLB"};
constexpr detail::metric_event_t dtlb_walk{0x0034, "DTLB_WALK"};
constexpr detail::metric_event_t itlb_walk{0x0035, "ITLB_WALK"};
// Sums the walks in progress over all cycles, so overlapping walks count in full: two walks of 30
// cycles contribute 60 even when they run side by side.
constexpr detail::metric_event_t dtlb_walk_percyc{0x8128, "DTLB_WALK_PERCYC"};
constexpr detail::metric_event_t itlb_walk_percyc{0x8129, "ITLB_WALK_PERCYC"};
// Counts the table accesses made by walks. One walk may take several steps, so this can be well
// above the walk count.
constexpr detail::metric_event_t dtlb_step{0x8136, "DTLB_STEP"};
constexpr detail::metric_event_t itlb_step{0x8137, "ITLB_STEP"};
// LARGE and SMALL sort walks by one test, BLOCK and PAGE by another. One walk can therefore appear
// in both pairs, and the four counts must not be added up as if they were distinct walks.
constexpr detail::metric_event_t dtlb_walk_large{0x8138, "DTLB_WALK_LARGE"};
constexpr detail::metric_event_t itlb_walk_large{0x8139, "ITLB_WALK_LARGE"};
constexpr detail::metric_event_t dtlb_walk_small{0x813A, "DTLB_WALK_SMALL"};
constexpr detail::metric_event_t itlb_walk_small{0x813B, "ITLB_WALK_SMALL"};
constexpr detail::metric_event_t dtlb_walk_block{0x8188, "DTLB_WALK_BLOCK"};
constexpr detail::metric_event_t itlb_walk_block{0x8189, "ITLB_WALK_BLOCK"};
constexpr detail::metric_event_t dtlb_walk_page{0x818A, "DTLB_WALK_PAGE"};
constexpr detail::metric_event_t itlb_walk_page{0x818B, "ITLB_WALK_PAGE"};

// Each class: (numerator ÷ denominator) × scale, with the operands numbered
// in the order of its events.

class metric_dtlb_mpki_0_processor_t final
    : public quotient_metric_processor_t<2, std::array{plus(1)}, std::array{plus(0)}, 1000> {
public:
    static constexpr metric_event_list_t<2> event_list{false, {inst_retired, dtlb_walk}};
    using quotient_metric_processor_t::quotient_metric_processor_t;
};

// Gives the mean number of steps per walk: 300 steps over 100 walks give 3. Dividing by walks
// rather than by accesses keeps TLB hits from diluting the depth.
class metric_dtlb_walk_average_depth_0_processor_t final
    : public quotient_metric_processor_t<2, std::array{plus(0)}, std::array{plus(1)}, 1> {
public:
    static constexpr metric_event_list_t<2> event_list{false, {dtlb_step, dtlb_walk}};
    using quotient_metric_processor_t::quotient_metric_processor_t;
};

// 6000 summed in-flight walks over 100 walks give 60 cycles each. As walks may overlap, this mean
// times the walk count can exceed the cycles that really passed, so it is not a measure of time
// lost.
class metric_dtlb_walk_average_latency_0_processor_t final
    : public quotient_metric_processor_t<2, std::array{plus(0)}, std::array{plus(1)}, 1> {
public:
    static constexpr metric_event_list_t<2> event_list{false, {dtlb_walk_percyc, dtlb_walk}};
    using quotient_metric_processor_t::quotient_metric_processor_t;
};

// The base is all level 1 data TLB accesses, not all walks. If 10,000 accesses cause 25 walks and
// 20 of them return a block, the result is 20 / 10,000 × 100 = 0.2, not 80.
class metric_dtlb_walk_block_ratio_0_processor_t final
    : public quotient_metric_processor_t<2, std::array{plus(0)}, std::array{plus(1)}, 100> {
public:
    static constexpr metric_event_list_t<2> event_list{false, {dtlb_walk_block, l1d_tlb}};
    using quotient_metric_processor_t::quotient_metric_processor_t;
};

class metric_dtlb_walk_large_ratio_0_processor_t final
    : public quotient_metric_processor_t<2, std::array{plus(0)}, std::array{plus(1)}, 100> {
public:
    static constexpr metric_event_list_t<2> event_list{false, {dtlb_walk_large, l1d_tlb}};
    using quotient_metric_processor_t::quotient_metric_processor_t;
};

// Shares its denominator with the block class, so the two results can be compared directly and set
// against the overall walk ratio.
class metric_dtlb_walk_page_ratio_0_processor_t final
    : public quotient_metric_processor_t<2, std::array{plus(0)}, std::array{plus(1)}, 100> {
public:
    static constexpr metric_event_list_t<2> event_list{false, {dtlb_walk_page, l1d_tlb}};
    using quotient_metric_processor_t::quotient_metric_processor_t;
};

// Accesses lead this list, unlike in the other data-side walk ratios, so the walk count is
// plus(1). 25 walks in 10,000 accesses give 0.25.
class metric_dtlb_walk_ratio_0_processor_t final
    : public quotient_metric_processor_t<2, std::array{plus(1)}, std::array{plus(0)}, 100> {
public:
    static constexpr metric_event_list_t<2> event_list{false, {l1d_tlb, dtlb_walk}};
    using quotient_metric_processor_t::quotient_metric_processor_t;
};

// The suffix _1 is only part of the name. What binds this class to its definition is the template
// argument given to make_metric_definition.
class metric_dtlb_walk_small_ratio_1_processor_t final
    : public quotient_metric_processor_t<2, std::array{plus(0)}, std::array{plus(1)}, 100> {
public:
    static constexpr metric_event_list_t<2> event_list{false, {dtlb_walk_small, l1d_tlb}};
    using quotient_metric_processor_t::quotient_metric_processor_t;
};

// Walks come first here, while the data-side class of this kind lists instructions first. Both
// yield walks per thousand instructions: 40 / 20,000 × 1000 = 2.
class metric_itlb_mpki_0_processor_t final
    : public quotient_metric_processor_t<2, std::array{plus(0)}, std::array{plus(1)}, 1000> {
public:
    static constexpr metric_event_list_t<2> event_list{false, {itlb_walk, inst_retired}};
    using quotient_metric_processor_t::quotient_metric_processor_t;
};

// Walks lead and steps follow, the reverse of the data-side depth class. With that class's
// positions, 100 walks and 300 steps would give about 0.33 instead of 3.
class metric_itlb_walk_average_depth_0_processor_t final
    : public quotient_metric_processor_t<2, std::array{plus(1)}, std::array{plus(0)}, 1> {
public:
    static constexpr metric_event_list_t<2> event_list{false, {itlb_walk, itlb_step}};
    using quotient_metric_processor_t::quotient_metric_processor_t;
};

// Also reversed against its data-side twin: the in-flight sum is at position 1. A sum of 1200 over
// 40 walks gives 30 cycles.
class metric_itlb_walk_average_latency_0_processor_t final
    : public quotient_metric_processor_t<2, std::array{plus(1)}, std::array{plus(0)}, 1> {
public:
    static constexpr metric_event_list_t<2> event_list{false, {itlb_walk, itlb_walk_percyc}};
    using quotient_metric_processor_t::quotient_metric_processor_t;
};

// The one instruction-side walk ratio that lists accesses first; the large, page, small and
// overall classes put the walk event first and so use plus(0) as numerator.
class metric_itlb_walk_block_ratio_0_processor_t final
    : public quotient_metric_processor_t<2, std::array{plus(1)}, std::array{plus(0)}, 100> {
public:
    static constexpr metric_event_list_t<2> event_list{false, {l1i_tlb, itlb_walk_block}};
    using quotient_metric_processor_t::quotient_metric_processor_t;
};

class metric_itlb_walk_large_ratio_0_processor_t final
    : public quotient_metric_processor_t<2, std::array{plus(0)}, std::array{plus(1)}, 100> {
public:
    static constexpr metric_event_list_t<2> event_list{false, {itlb_walk_large, l1i_tlb}};
    using quotient_metric_processor_t::quotient_metric_processor_t;
};

class metric_itlb_walk_page_ratio_0_processor_t final
    : public quotient_metric_processor_t<2, std::array{plus(0)}, std::array{plus(1)}, 100> {
public:
    static constexpr metric_event_list_t<2> event_list{false, {itlb_walk_page, l1i_tlb}};
    using quotient_metric_processor_t::quotient_metric_processor_t;
};

// An instruction access that misses level 1 but is served by level 2 raises only the denominator,
// so this shows how often both levels failed.
class metric_itlb_walk_ratio_0_processor_t final
    : public quotient_metric_processor_t<2, std::array{plus(0)}, std::array{plus(1)}, 100> {
public:
    static constexpr metric_event_list_t<2> event_list{false, {itlb_walk, l1i_tlb}};
    using quotient_metric_processor_t::quotient_metric_processor_t;
};

class metric_itlb_walk_small_ratio_0_processor_t final
    : public quotient_metric_processor_t<2, std::array{plus(0)}, std::array{plus(1)}, 100> {
public:
    static constexpr metric_event_list_t<2> event_list{false, {itlb_walk_small, l1i_tlb}};
    using quotient_metric_processor_t::quotient_metric_processor_t;
};

// Counts refills where the walk ratio counts walks. With 1000 accesses, 50 refills and 10 walks,
// this gives 5 and the walk ratio gives 1; the gap reflects misses that level 2 absorbed.
class metric_l1d_tlb_miss_ratio_0_processor_t final
    : public quotient_metric_processor_t<2, std::array{plus(0)}, std::array{plus(1)}, 100> {
public:
    static constexpr metric_event_list_t<2> event_list{false, {l1d_tlb_refill, l1d_tlb}};
    using quotient_metric_processor_t::quotient_metric_processor_t;
};

// Has the miss ratio's numerator but a base of instructions, so it also rises when code touches
// memory more often. 50 refills in 20,000 instructions give 2.5.
class metric_l1d_tlb_mpki_0_processor_t final
    : public quotient_metric_processor_t<2, std::array{plus(0)}, std::array{plus(1)}, 1000> {
public:
    static constexpr metric_event_list_t<2> event_list{false, {l1d_tlb_refill, inst_retired}};
    using quotient_metric_processor_t::quotient_metric_processor_t;
};

class metric_l1i_tlb_miss_ratio_0_processor_t final
    : public quotient_metric_processor_t<2, std::array{plus(0)}, std::array{plus(1)}, 100> {
public:
    static constexpr metric_event_list_t<2> event_list{false, {l1i_tlb_refill, l1i_tlb}};
    using quotient_metric_processor_t::quotient_metric_processor_t;
};

// The denominator counts retired instructions only, while fetches on a mispredicted path can cause
// refills too, so heavy misprediction can raise this value.
class metric_l1i_tlb_mpki_0_processor_t final
    : public quotient_metric_processor_t<2, std::array{plus(0)}, std::array{plus(1)}, 1000> {
public:
    static constexpr metric_event_list_t<2> event_list{false, {l1i_tlb_refill, inst_retired}};
    using quotient_metric_processor_t::quotient_metric_processor_t;
};

// A local ratio: its base is the lookups that reach level 2, not those that start at level 1. If
// 50 arrive and 10 miss, the result is 20, even when level 1 handled 1000 accesses.
class metric_l2_tlb_miss_ratio_0_processor_t final
    : public quotient_metric_processor_t<2, std::array{plus(0)}, std::array{plus(1)}, 100> {
public:
    static constexpr metric_event_list_t<2> event_list{false, {l2d_tlb_refill, l2d_tlb}};
    using quotient_metric_processor_t::quotient_metric_processor_t;
};

// Uses the same base as the level 1 rates, so the values can be compared across levels, which the
// miss ratios with their different bases do not allow.
class metric_l2_tlb_mpki_0_processor_t final
    : public quotient_metric_processor_t<2, std::array{plus(0)}, std::array{plus(1)}, 1000> {
public:
    static constexpr metric_event_list_t<2> event_list{false, {l2d_tlb_refill, inst_retired}};
    using quotient_metric_processor_t::quotient_metric_processor_t;
};

}  // namespace

// The unit counts each walk as one miss. The value kind matches the scale of 1000 in the processor
// class, and the two must change together.
constinit const metric_definition_t metric_dtlb_mpki_0_definition =
    make_metric_definition<metric_dtlb_mpki_0_processor_t>(
        15, "This metric measures the number of data TLB Walks per thousand instructions executed.", "misses",
        metric_value_kind_t::per_thousand_instructions);

constinit const metric_definition_t metric_dtlb_walk_average_depth_0_definition =
    make_metric_definition<metric_dtlb_walk_average_depth_0_processor_t>(
        15, "This metric measures the average depth of the data TLB walks for a data TLB refill", "accesses",
        metric_value_kind_t::other_ratio);

// Both walk latency definitions carry 21, like the latency metrics among the throughput
// definitions. The remaining ones here carry 15 on the data side, 14 on the instruction side and
// 16 for level 2.
constinit const metric_definition_t metric_dtlb_walk_average_latency_0_definition =
    make_metric_definition<metric_dtlb_walk_average_latency_0_processor_t>(
        21, "This metric measures the average latency of data TLB walks in CPU cycles", "cycles",
        metric_value_kind_t::other_ratio);

constinit const metric_definition_t metric_dtlb_walk_block_ratio_0_definition =
    make_metric_definition<metric_dtlb_walk_block_ratio_0_processor_t>(
        15,
        "This metric measures the ratio of data TLB Walks that returned a block to the total number of data TLB "
        "accesses. Block size is any memory block larger than the page granule size set by the system.",
        "percent", metric_value_kind_t::percentage);

// Adjacent literals are joined with nothing between them, so a piece that continues on the next
// line has to end with its own space.
constinit const metric_definition_t metric_dtlb_walk_large_ratio_0_definition =
    make_metric_definition<metric_dtlb_walk_large_ratio_0_processor_t>(
        15,
        "This metric measures the ratio of data TLB Walks that returned large page to the total number of data TLB "
        "accesses.",
        "percent", metric_value_kind_t::percentage);

constinit const metric_definition_t metric_dtlb_walk_page_ratio_0_definition =
    make_metric_definition<metric_dtlb_walk_page_ratio_0_processor_t>(
        15,
        "This metric measures the ratio of data TLB Walks that returned a page to the total number of data TLB "
        "accesses. Page size is determined by the page granule size set by the system.",
        "percent", metric_value_kind_t::percentage);

constinit const metric_definition_t metric_dtlb_walk_ratio_0_definition =
    make_metric_definition<metric_dtlb_walk_ratio_0_processor_t>(
        15,
        "This metric measures the ratio of data TLB Walks to the total number of data TLB accesses. This gives an "
        "indication of the effectiveness of the data TLB accesses.",
        "percent", metric_value_kind_t::percentage);

constinit const metric_definition_t metric_dtlb_walk_small_ratio_1_definition =
    make_metric_definition<metric_dtlb_walk_small_ratio_1_processor_t>(
        15,
        "This metric measures the ratio of data TLB Walks that returned small page to the total number of data TLB "
        "accesses.",
        "percent", metric_value_kind_t::percentage);

constinit const metric_definition_t metric_itlb_mpki_0_definition =
    make_metric_definition<metric_itlb_mpki_0_processor_t>(
        14, "This metric measures the number of instruction TLB Walks per thousand instructions executed.", "misses",
        metric_value_kind_t::per_thousand_instructions);

// The unit is accesses because a step of a walk is a read of a translation table; the value is a
// mean per walk, not a total.
constinit const metric_definition_t metric_itlb_walk_average_depth_0_definition =
    make_metric_definition<metric_itlb_walk_average_depth_0_processor_t>(
        14, "This metric measures the average depth of the instruction TLB walks for an instruction TLB refill",
        "accesses", metric_value_kind_t::other_ratio);

constinit const metric_definition_t metric_itlb_walk_average_latency_0_definition =
    make_metric_definition<metric_itlb_walk_average_latency_0_processor_t>(
        21, "This metric measures the average latency of instruction TLB walks in CPU cycles", "cycles",
        metric_value_kind_t::other_ratio);

constinit const metric_definition_t metric_itlb_walk_block_ratio_0_definition =
    make_metric_definition<metric_itlb_walk_block_ratio_0_processor_t>(
        14,
        "This metric measures the ratio of instruction TLB Walks that returned a block to the total number of "
        "instruction TLB accesses. Block size is any memory block larger than the page granule size set by the system.",
        "percent", metric_value_kind_t::percentage);

constinit const metric_definition_t metric_itlb_walk_large_ratio_0_definition =
    make_metric_definition<metric_itlb_walk_large_ratio_0_processor_t>(
        14,
        "This metric measures the ratio of instruction TLB Walks that returned large page to the total number of "
        "instruction TLB accesses.",
        "percent", metric_value_kind_t::percentage);

constinit const metric_definition_t metric_itlb_walk_page_ratio_0_definition =
    make_metric_definition<metric_itlb_walk_page_ratio_0_processor_t>(
        14,
        "This metric measures the ratio of instruction TLB Walks that returned a page to the total number of "
        "instruction TLB accesses. Page size is determined by the page granule size set by the system.",
        "percent", metric_value_kind_t::percentage);

// Lower is better here, as a walk is the costly outcome of a lookup.
constinit const metric_definition_t metric_itlb_walk_ratio_0_definition =
    make_metric_definition<metric_itlb_walk_ratio_0_processor_t>(
        14,
        "This metric measures the ratio of instruction TLB Walks to the total number of instruction TLB accesses. This "
        "gives an indication of the effectiveness of the instruction TLB accesses.",
        "percent", metric_value_kind_t::percentage);

constinit const metric_definition_t metric_itlb_walk_small_ratio_0_definition =
    make_metric_definition<metric_itlb_walk_small_ratio_0_processor_t>(
        14,
        "This metric measures the ratio of instruction TLB Walks that returned small page to the total number of "
        "instruction TLB accesses.",
        "percent", metric_value_kind_t::percentage);

constinit const metric_definition_t metric_l1d_tlb_miss_ratio_0_definition =
    make_metric_definition<metric_l1d_tlb_miss_ratio_0_processor_t>(
        15,
        "This metric measures the ratio of level 1 data TLB accesses missed to the total number of level 1 data TLB "
        "accesses. This gives an indication of the effectiveness of the level 1 data TLB.",
        "percent", metric_value_kind_t::percentage);

constinit const metric_definition_t metric_l1d_tlb_mpki_0_definition =
    make_metric_definition<metric_l1d_tlb_mpki_0_processor_t>(
        15, "This metric measures the number of level 1 data TLB accesses missed per thousand instructions executed.",
        "misses", metric_value_kind_t::per_thousand_instructions);

// Read it next to the instruction walk ratio: a high value here with a low one there means that
// level 2 catches most level 1 misses.
constinit const metric_definition_t metric_l1i_tlb_miss_ratio_0_definition =
    make_metric_definition<metric_l1i_tlb_miss_ratio_0_processor_t>(
        14,
        "This metric measures the ratio of level 1 instruction TLB accesses missed to the total number of level 1 "
        "instruction TLB accesses. This gives an indication of the effectiveness of the level 1 instruction TLB.",
        "percent", metric_value_kind_t::percentage);

constinit const metric_definition_t metric_l1i_tlb_mpki_0_definition = make_metric_definition<
    metric_l1i_tlb_mpki_0_processor_t>(
    14,
    "This metric measures the number of level 1 instruction TLB accesses missed per thousand instructions executed.",
    "misses", metric_value_kind_t::per_thousand_instructions);

// The text says unified although the events are named L2D, and no separate instruction-side metric
// for level 2 is defined here.
constinit const metric_definition_t metric_l2_tlb_miss_ratio_0_definition =
    make_metric_definition<metric_l2_tlb_miss_ratio_0_processor_t>(
        16,
        "This metric measures the ratio of level 2 unified TLB accesses missed to the total number of level 2 unified "
        "TLB accesses. This gives an indication of the effectiveness of the level 2 TLB.",
        "percent", metric_value_kind_t::percentage);

// 10 level 2 refills in 20,000 instructions give 0.5. Beside a level 1 data rate of 2.5, that
// shows far fewer misses getting past level 2 than past level 1.
constinit const metric_definition_t metric_l2_tlb_mpki_0_definition =
    make_metric_definition<metric_l2_tlb_mpki_0_processor_t>(
        16,
        "This metric measures the number of level 2 unified TLB accesses missed per thousand instructions executed.",
        "misses", metric_value_kind_t::per_thousand_instructions);

}  // namespace corlith::analysis::metrics
