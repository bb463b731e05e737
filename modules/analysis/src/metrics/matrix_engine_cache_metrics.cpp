/*
 * Turns raw counts of the matrix engine's cache, prefetcher, bus and load/store events into
 * ratios, and publishes a definition for each ratio. The processor classes hold no logic of their
 * own: their template arguments say which operands are added or subtracted above and below the
 * line and by how much the quotient is scaled, while the event list says which counter each
 * operand number means. A definition leads to a processor by resolving those events in list order;
 * the processor is then evaluated on rows of counts. An event that cannot be resolved means no
 * processor, and a zero denominator means an empty cell.
 */
#include "analysis/metrics/matrix_engine_cache_metrics.h"

#include <array>

#include "metric_processor_support.h"

namespace corlith::analysis::metrics {

namespace {

using detail::make_metric_definition;
using detail::metric_event_list_t;
using detail::minus;
using detail::plus;
using detail::quotient_metric_processor_t;

// Each event pairs the code by which a counter is looked up with the name that a definition's
// event_name gives back for that code, so the two have to be changed together. On the last-level
// read hit ratio, event_name(0x3294) gives CME_LL_CACHE_RD, while a code outside the metric's own
// list gives an empty name.
constexpr detail::metric_event_t cme_inst_retired{0x3247, "CME_INST_RETIRED"};
constexpr detail::metric_event_t cme_ld_spec{0x3254, "CME_LD_SPEC"};
constexpr detail::metric_event_t cme_st_spec{0x3259, "CME_ST_SPEC"};
constexpr detail::metric_event_t cme_bus_req{0x3267, "CME_BUS_REQ"};
constexpr detail::metric_event_t cme_bus_access{0x326B, "CME_BUS_ACCESS"};
constexpr detail::metric_event_t cme_l1d_cache{0x326F, "CME_L1D_CACHE"};
constexpr detail::metric_event_t cme_l1d_cache_hit{0x3270, "CME_L1D_CACHE_HIT"};
constexpr detail::metric_event_t cme_l1d_cache_hit_rw_fhwprf{0x3274, "CME_L1D_CACHE_HIT_RW_FHWPRF"};
// This count plays two parts below: it is the miss count in the level 1 miss ratio and MPKI, and
// the denominator of the three system ratios.
constexpr detail::metric_event_t cme_l1d_cache_refill{0x327C, "CME_L1D_CACHE_REFILL"};
// Only the coverage metric uses read and write refills apart; the miss ratio, the MPKI and the
// system ratios work with the undivided CME_L1D_CACHE_REFILL.
constexpr detail::metric_event_t cme_l1d_cache_refill_rd{0x3280, "CME_L1D_CACHE_REFILL_RD"};
constexpr detail::metric_event_t cme_l1d_cache_refill_wr{0x3281, "CME_L1D_CACHE_REFILL_WR"};
constexpr detail::metric_event_t cme_l3d_cache{0x3287, "CME_L3D_CACHE"};
constexpr detail::metric_event_t cme_l3d_cache_hit{0x328E, "CME_L3D_CACHE_HIT"};
constexpr detail::metric_event_t cme_l3d_cache_refill{0x3290, "CME_L3D_CACHE_REFILL"};
// Reads and read misses form a pair from which the read hits are worked out by subtraction.
// CME_LL_CACHE_HIT is a separate counter that goes only into the system ratio.
constexpr detail::metric_event_t cme_ll_cache_rd{0x3294, "CME_LL_CACHE_RD"};
constexpr detail::metric_event_t cme_ll_cache_miss_rd{0x3295, "CME_LL_CACHE_MISS_RD"};
constexpr detail::metric_event_t cme_ll_cache_hit{0x3296, "CME_LL_CACHE_HIT"};
constexpr detail::metric_event_t cme_dram_access{0x32AC, "CME_DRAM_ACCESS"};
constexpr detail::metric_event_t cme_l1d_lfb_hit_rw_fhwprf{0x32AD, "CME_L1D_LFB_HIT_RW_FHWPRF"};
constexpr detail::metric_event_t cme_l1d_cache_refill_hwprf{0x32B2, "CME_L1D_CACHE_REFILL_HWPRF"};

// Each class: (numerator ÷ denominator) × scale (1 for none), with the
// operands numbered in the order of its events (the order in which they are
// resolved).

class metric_cme_l1d_cache_hit_ratio_0_processor_t final
    : public quotient_metric_processor_t<2, std::array{plus(1)}, std::array{plus(0)}, 100> {
public:
    static constexpr metric_event_list_t<2> event_list{false, {cme_l1d_cache, cme_l1d_cache_hit}};
    using quotient_metric_processor_t::quotient_metric_processor_t;
};

// Operand 1, the refills, goes over operand 0, the accesses: 50 refills in 2000 accesses give
// 0.025, scaled to 2.5. The value comes from its own counter and not from 100 minus the hit ratio,
// so nothing here forces the two to add up to 100.
class metric_cme_l1d_cache_miss_ratio_0_processor_t final
    : public quotient_metric_processor_t<2, std::array{plus(1)}, std::array{plus(0)}, 100> {
public:
    static constexpr metric_event_list_t<2> event_list{false, {cme_l1d_cache, cme_l1d_cache_refill}};
    using quotient_metric_processor_t::quotient_metric_processor_t;
};

// The miss count comes first in this list, so the numerator is operand 0, unlike in the two ratios
// above. 5 refills in 1000 instructions give 0.005 × 1000, the double 5; 2000 refills give a
// quotient of exactly 2 and so the integer 2000. The kind of the result follows the quotient
// before scaling, not the scaled value.
class metric_cme_l1d_cache_mpki_0_processor_t final
    : public quotient_metric_processor_t<2, std::array{plus(0)}, std::array{plus(1)}, 1000> {
public:
    static constexpr metric_event_list_t<2> event_list{false, {cme_l1d_cache_refill, cme_inst_retired}};
    using quotient_metric_processor_t::quotient_metric_processor_t;
};

// The denominator is the level 3 accesses themselves, so this is a local ratio: 300 hits in 400
// accesses give 75. The system variant further down puts the same hit count over level 1 refills.
class metric_cme_l3d_cache_hit_ratio_0_processor_t final
    : public quotient_metric_processor_t<2, std::array{plus(1)}, std::array{plus(0)}, 100> {
public:
    static constexpr metric_event_list_t<2> event_list{false, {cme_l3d_cache, cme_l3d_cache_hit}};
    using quotient_metric_processor_t::quotient_metric_processor_t;
};

// Shares operand 0 with the hit ratio above but resolves its own list, so a capture without
// CME_L3D_CACHE_REFILL loses this metric and keeps the hit ratio.
class metric_cme_l3d_cache_miss_ratio_0_processor_t final
    : public quotient_metric_processor_t<2, std::array{plus(1)}, std::array{plus(0)}, 100> {
public:
    static constexpr metric_event_list_t<2> event_list{false, {cme_l3d_cache, cme_l3d_cache_refill}};
    using quotient_metric_processor_t::quotient_metric_processor_t;
};

// The events stand in the opposite order to the level 1 MPKI: instructions are operand 0 and
// refills operand 1, so the operand numbers are exchanged too. Copying the template arguments from
// one class to the other would turn the quotient upside down: 4 refills in 2000 instructions must
// give 2, not 500000.
class metric_cme_l3d_cache_mpki_0_processor_t final
    : public quotient_metric_processor_t<2, std::array{plus(1)}, std::array{plus(0)}, 1000> {
public:
    static constexpr metric_event_list_t<2> event_list{false, {cme_inst_retired, cme_l3d_cache_refill}};
    using quotient_metric_processor_t::quotient_metric_processor_t;
};

// Hits are derived as reads minus read misses, operand 1 less operand 0. With 200 reads and 50
// misses that is (200 - 50) / 200 × 100 = 75. With no reads the denominator is zero and the cell
// is empty, even if the miss count is not zero.
class metric_cme_ll_cache_read_hit_ratio_0_processor_t final
    : public quotient_metric_processor_t<2, std::array{plus(1), minus(0)}, std::array{plus(1)}, 100> {
public:
    static constexpr metric_event_list_t<2> event_list{false, {cme_ll_cache_miss_rd, cme_ll_cache_rd}};
    using quotient_metric_processor_t::quotient_metric_processor_t;
};

// Lists the same two events as the read hit ratio, so a capture can supply both metrics or
// neither. For 200 reads and 50 misses this gives 25 beside the other's 75; since both work on the
// same counts, they add up to 100 apart from rounding.
class metric_cme_ll_cache_read_miss_ratio_0_processor_t final
    : public quotient_metric_processor_t<2, std::array{plus(0)}, std::array{plus(1)}, 100> {
public:
    static constexpr metric_event_list_t<2> event_list{false, {cme_ll_cache_miss_rd, cme_ll_cache_rd}};
    using quotient_metric_processor_t::quotient_metric_processor_t;
};

// Takes the miss count of the two ratios above but puts it over retired instructions, so it does
// not depend on CME_LL_CACHE_RD being available. 30 misses in 10000 instructions give 3.
class metric_cme_ll_cache_read_mpki_0_processor_t final
    : public quotient_metric_processor_t<2, std::array{plus(0)}, std::array{plus(1)}, 1000> {
public:
    static constexpr metric_event_list_t<2> event_list{false, {cme_ll_cache_miss_rd, cme_inst_retired}};
    using quotient_metric_processor_t::quotient_metric_processor_t;
};

// Sets DRAM accesses against level 1 refills: 20 accesses for 400 refills give 5. The two are
// independent counters and nothing in this class caps the value at 100.
class metric_cme_system_dram_mem_hit_ratio_0_processor_t final
    : public quotient_metric_processor_t<2, std::array{plus(1)}, std::array{plus(0)}, 100> {
public:
    static constexpr metric_event_list_t<2> event_list{false, {cme_l1d_cache_refill, cme_dram_access}};
    using quotient_metric_processor_t::quotient_metric_processor_t;
};

// Uses the hit count of the level 3 hit ratio with a different denominator. With 1000 level 1
// refills, 400 level 3 accesses and 300 level 3 hits, this gives 30 where the local ratio gives
// 75. Putting CME_L3D_CACHE in place of operand 0 would make the two metrics the same.
class metric_cme_system_l3d_cache_hit_ratio_0_processor_t final
    : public quotient_metric_processor_t<2, std::array{plus(1)}, std::array{plus(0)}, 100> {
public:
    static constexpr metric_event_list_t<2> event_list{false, {cme_l1d_cache_refill, cme_l3d_cache_hit}};
    using quotient_metric_processor_t::quotient_metric_processor_t;
};

// The numerator is a counter of its own, not the reads-minus-misses figure of the read hit ratio.
// The two metrics have no event in common, so one can be available without the other.
class metric_cme_system_ll_cache_hit_ratio_0_processor_t final
    : public quotient_metric_processor_t<2, std::array{plus(1)}, std::array{plus(0)}, 100> {
public:
    static constexpr metric_event_list_t<2> event_list{false, {cme_l1d_cache_refill, cme_ll_cache_hit}};
    using quotient_metric_processor_t::quotient_metric_processor_t;
};

// Adds the two FHWPRF hit counts, operands 2 and 1, and divides by CME_L1D_CACHE_REFILL_HWPRF.
// Hits of 30 and 10 over 80 refills give 0.5; over 40 refills the quotient is whole and the result
// is the integer 1. With a scale of 1 the value stays a plain fraction and is not a percentage.
class metric_cme_l1_prefetcher_accuracy_0_processor_t final
    : public quotient_metric_processor_t<3, std::array{plus(2), plus(1)}, std::array{plus(0)}, 1> {
public:
    static constexpr metric_event_list_t<3> event_list{
        false, {cme_l1d_cache_refill_hwprf, cme_l1d_lfb_hit_rw_fhwprf, cme_l1d_cache_hit_rw_fhwprf}};
    using quotient_metric_processor_t::quotient_metric_processor_t;
};

// Both hit counts of the numerator are also in the denominator, next to the read and write
// refills, so the value stays at or below 1 for counts that are not negative: (30 + 10) / (30 + 10
// + 40 + 20) = 0.4. Dropping a hit count from the denominator alone would break that bound.
// CME_L1D_CACHE_REFILL_WR is operand 0 and resolved first; if it is not available, the other three
// are not asked for. When all four counts are zero, the cell is empty.
class metric_cme_l1_prefetcher_coverage_0_processor_t final
    : public quotient_metric_processor_t<4, std::array{plus(2), plus(1)},
                                         std::array{plus(2), plus(1), plus(3), plus(0)}, 1> {
public:
    static constexpr metric_event_list_t<4> event_list{
        false,
        {cme_l1d_cache_refill_wr, cme_l1d_lfb_hit_rw_fhwprf, cme_l1d_cache_hit_rw_fhwprf, cme_l1d_cache_refill_rd}};
    using quotient_metric_processor_t::quotient_metric_processor_t;
};

// Splits the hits that accuracy and coverage add together: cache hits over cache hits plus LFB
// hits, so 30 and 10 give 0.75. A higher LFB count lowers this value while it can raise the other
// two, so the three have to be read side by side.
class metric_cme_l1_prefetcher_timeliness_0_processor_t final
    : public quotient_metric_processor_t<2, std::array{plus(1)}, std::array{plus(1), plus(0)}, 1> {
public:
    static constexpr metric_event_list_t<2> event_list{false, {cme_l1d_lfb_hit_rw_fhwprf, cme_l1d_cache_hit_rw_fhwprf}};
    using quotient_metric_processor_t::quotient_metric_processor_t;
};

// Accesses per request, left unscaled: 350 accesses for 100 requests give the double 3.5, and 300
// give the integer 3. Without requests the cell is empty.
class metric_cme_bus_access_average_length_0_processor_t final
    : public quotient_metric_processor_t<2, std::array{plus(1)}, std::array{plus(0)}, 1> {
public:
    static constexpr metric_event_list_t<2> event_list{false, {cme_bus_req, cme_bus_access}};
    using quotient_metric_processor_t::quotient_metric_processor_t;
};

class metric_cme_load_percentage_0_processor_t final
    : public quotient_metric_processor_t<2, std::array{plus(0)}, std::array{plus(1)}, 100> {
public:
    static constexpr metric_event_list_t<2> event_list{false, {cme_ld_spec, cme_inst_retired}};
    using quotient_metric_processor_t::quotient_metric_processor_t;
};

class metric_cme_store_percentage_0_processor_t final
    : public quotient_metric_processor_t<2, std::array{plus(0)}, std::array{plus(1)}, 100> {
public:
    static constexpr metric_event_list_t<2> event_list{false, {cme_st_spec, cme_inst_retired}};
    using quotient_metric_processor_t::quotient_metric_processor_t;
};

}  // namespace

// The definitions stand outside the unnamed namespace because the processor types behind them
// cannot be named from another source file. With constinit, a definition that cannot be built at
// compile time is a compile error, so other static objects, such as a table of pointers to
// definitions, can use it without regard to initialisation order. A const at namespace scope has
// internal linkage unless it was declared extern before, so a new definition also needs its
// declaration in the header.
constinit const metric_definition_t metric_cme_l1d_cache_hit_ratio_0_definition =
    make_metric_definition<metric_cme_l1d_cache_hit_ratio_0_processor_t>(
        23,
        "This metric measures the ratio of level 1 data cache access hits to the total number of level 1 data cache "
        "accesses. This gives an indication of the effectiveness of the level 1 data cache.",
        "percent", metric_value_kind_t::percentage);

// Only the processor type in the angle brackets ties this text to a calculation. Another processor
// of the same shape would compile just as well, so check the pair when copying a block.
constinit const metric_definition_t metric_cme_l1d_cache_miss_ratio_0_definition =
    make_metric_definition<metric_cme_l1d_cache_miss_ratio_0_processor_t>(
        27,
        "This metric measures the ratio of SME level 1 data cache accesses missed to the total number of level 1 "
        "data cache accesses. This gives an indication of the effectiveness of the level 1 data cache.",
        "percent", metric_value_kind_t::percentage);

// Unit and kind have to agree with the scale in the processor: in this file 1000 goes with
// per_thousand_instructions, 100 with percentage and 1 with other_ratio. They are written
// separately, so a change of scale has to be carried over here by hand.
constinit const metric_definition_t metric_cme_l1d_cache_mpki_0_definition =
    make_metric_definition<metric_cme_l1d_cache_mpki_0_processor_t>(
        27,
        "This metric measures the number of SME level 1 data cache accesses missed per thousand SME instructions "
        "executed.",
        "misses", metric_value_kind_t::per_thousand_instructions);

constinit const metric_definition_t metric_cme_l3d_cache_hit_ratio_0_definition =
    make_metric_definition<metric_cme_l3d_cache_hit_ratio_0_processor_t>(
        23,
        "This metric measures the ratio of SME level 3 cache access hits to the total number of level 3 cache "
        "accesses, requested by the SME.",
        "percent", metric_value_kind_t::percentage);

constinit const metric_definition_t metric_cme_l3d_cache_miss_ratio_0_definition =
    make_metric_definition<metric_cme_l3d_cache_miss_ratio_0_processor_t>(
        27,
        "This metric measures the ratio of SME level 3 cache accesses missed to the total number of level 3 cache "
        "accesses, requested by the SME.",
        "percent", metric_value_kind_t::percentage);

constinit const metric_definition_t metric_cme_l3d_cache_mpki_0_definition =
    make_metric_definition<metric_cme_l3d_cache_mpki_0_processor_t>(
        27,
        "This metric measures the number of SME level 3 cache accesses missed per thousand SME instructions executed.",
        "misses", metric_value_kind_t::per_thousand_instructions);

constinit const metric_definition_t metric_cme_ll_cache_read_hit_ratio_0_definition =
    make_metric_definition<metric_cme_ll_cache_read_hit_ratio_0_processor_t>(
        27,
        "This metric measures the ratio of SME last level cache read accesses hit in the cache to the total number "
        "of SME last level cache accesses.",
        "percent", metric_value_kind_t::percentage);

constinit const metric_definition_t metric_cme_ll_cache_read_miss_ratio_0_definition =
    make_metric_definition<metric_cme_ll_cache_read_miss_ratio_0_processor_t>(
        27,
        "This metric measures the ratio of SME last level cache read accesses missed to the total number of last "
        "level cache accesses requested by the SME.",
        "percent", metric_value_kind_t::percentage);

constinit const metric_definition_t metric_cme_ll_cache_read_mpki_0_definition =
    make_metric_definition<metric_cme_ll_cache_read_mpki_0_processor_t>(
        27,
        "This metric measures the number of SME last level cache read accesses missed per SME thousand instructions "
        "executed.",
        "misses", metric_value_kind_t::per_thousand_instructions);

// This and the next two definitions resolve CME_L1D_CACHE_REFILL first, so without it none of the
// three can be built. A missing numerator event costs only the metric that uses it.
constinit const metric_definition_t metric_cme_system_dram_mem_hit_ratio_0_definition =
    make_metric_definition<metric_cme_system_dram_mem_hit_ratio_0_processor_t>(
        23,
        "This metric measures the ratio of DRAM hits to the total memory accesses that missed in the private L1 "
        "cache of SME. This metric indicates that the workload is memory bound obtaining data from the local DRAM.",
        "percent", metric_value_kind_t::percentage);

constinit const metric_definition_t metric_cme_system_l3d_cache_hit_ratio_0_definition =
    make_metric_definition<metric_cme_system_l3d_cache_hit_ratio_0_processor_t>(
        23,
        "This metric measures the ratio of L3 cache hits to the total memory accesses that missed in the private L1 "
        "cache of SME. This metric indicates that the workload is memory bound obtaining data from L3 cache.",
        "percent", metric_value_kind_t::percentage);

constinit const metric_definition_t metric_cme_system_ll_cache_hit_ratio_0_definition =
    make_metric_definition<metric_cme_system_ll_cache_hit_ratio_0_processor_t>(
        23,
        "This metric measures the ratio of Last level cache hits to the total memory accesses that missed in the "
        "private L1 cache of SME. This metric indicates that the workload is memory bound obtaining data from LL "
        "cache.",
        "percent", metric_value_kind_t::percentage);

// The three prefetcher metrics give plain fractions, so whoever shows or compares them must expect
// 0.5 where a percentage metric would give 50.
constinit const metric_definition_t metric_cme_l1_prefetcher_accuracy_0_definition =
    make_metric_definition<metric_cme_l1_prefetcher_accuracy_0_processor_t>(
        22, "This metric measures SME L1D cache prefetcher accuracy", "prefetches", metric_value_kind_t::other_ratio);

constinit const metric_definition_t metric_cme_l1_prefetcher_coverage_0_definition =
    make_metric_definition<metric_cme_l1_prefetcher_coverage_0_processor_t>(
        22, "This metric measures L1D cache prefetcher coverage", "prefetches", metric_value_kind_t::other_ratio);

constinit const metric_definition_t metric_cme_l1_prefetcher_timeliness_0_definition =
    make_metric_definition<metric_cme_l1_prefetcher_timeliness_0_processor_t>(
        22, "This metric measures SME L1D cache prefetcher timeliness", "prefetches", metric_value_kind_t::other_ratio);

// Shares the kind other_ratio with the prefetcher fractions but is not limited to 1; an average of
// 3.5 accesses per request is an ordinary value.
constinit const metric_definition_t metric_cme_bus_access_average_length_0_definition =
    make_metric_definition<metric_cme_bus_access_average_length_0_processor_t>(
        27, "This metric measures the average length of bus accesses taken for all the bus requests made by SME",
        "accesses", metric_value_kind_t::other_ratio);

constinit const metric_definition_t metric_cme_load_percentage_0_definition =
    make_metric_definition<metric_cme_load_percentage_0_processor_t>(
        27, "This metric measures SME load operations as a percentage of SME operations speculatively executed.",
        "percent", metric_value_kind_t::percentage);

constinit const metric_definition_t metric_cme_store_percentage_0_definition =
    make_metric_definition<metric_cme_store_percentage_0_processor_t>(
        27, "This metric measures store operations as a percentage of operations speculatively executed.", "percent",
        metric_value_kind_t::percentage);

}  // namespace corlith::analysis::metrics
