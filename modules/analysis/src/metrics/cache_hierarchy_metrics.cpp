/*
 * Computes how often each cache level misses, from refill or miss counters, in two forms. Ratio
 * metrics divide by accesses to the same cache and scale by 100, while the MPKI metrics divide by
 * retired instructions and scale by 1000. Data-side refills at levels 1 and 2 arrive as separate
 * read and write events, so those processors add two operands before dividing. Each processor
 * class is then bound to a description, unit and value kind in a compile-time constant definition.
 */
#include "analysis/metrics/cache_hierarchy_metrics.h"

#include <array>

#include "metric_processor_support.h"

namespace corlith::analysis::metrics {

namespace {

using detail::make_metric_definition;
using detail::metric_event_list_t;
using detail::minus;
using detail::plus;
using detail::quotient_metric_processor_t;

constexpr detail::metric_event_t l1i_cache_refill{0x0001, "L1I_CACHE_REFILL"};
// Denominator of every MPKI metric here. Because they share it, values for different cache levels
// can be compared directly, which isn't true of the ratios.
constexpr detail::metric_event_t inst_retired{0x0008, "INST_RETIRED"};
constexpr detail::metric_event_t l1i_cache{0x0014, "L1I_CACHE"};
constexpr detail::metric_event_t l2i_cache{0x0027, "L2I_CACHE"};
constexpr detail::metric_event_t l2i_cache_refill{0x0028, "L2I_CACHE_REFILL"};
constexpr detail::metric_event_t ll_cache_rd{0x0036, "LL_CACHE_RD"};
constexpr detail::metric_event_t ll_cache_miss_rd{0x0037, "LL_CACHE_MISS_RD"};
// Covers reads only. It is used together with L1D_CACHE_REFILL_WR, since leaving either out would
// undercount misses against the combined L1D_CACHE_RW denominator.
constexpr detail::metric_event_t l1d_cache_refill_rd{0x0042, "L1D_CACHE_REFILL_RD"};
constexpr detail::metric_event_t l1d_cache_refill_wr{0x0043, "L1D_CACHE_REFILL_WR"};
constexpr detail::metric_event_t l2d_cache_refill_rd{0x0052, "L2D_CACHE_REFILL_RD"};
constexpr detail::metric_event_t l2d_cache_refill_wr{0x0053, "L2D_CACHE_REFILL_WR"};
constexpr detail::metric_event_t l3d_cache_rd{0x00A0, "L3D_CACHE_RD"};
constexpr detail::metric_event_t l3d_cache_refill_rd{0x00A2, "L3D_CACHE_REFILL_RD"};
constexpr detail::metric_event_t l1d_cache_rw{0x8140, "L1D_CACHE_RW"};
// Counts reads and writes together, so the level 2 ratios must have both the read and the write
// refill event in their numerator.
constexpr detail::metric_event_t l2d_cache_rw{0x8148, "L2D_CACHE_RW"};

// Each class: (numerator ÷ denominator) × scale, with the operands numbered
// in the order of its events.

class metric_l1d_cache_miss_ratio_0_processor_t final
    : public quotient_metric_processor_t<3, std::array{plus(0), plus(2)}, std::array{plus(1)}, 100> {
public:
    static constexpr metric_event_list_t<3> event_list{false, {l1d_cache_refill_rd, l1d_cache_rw, l1d_cache_refill_wr}};
    using quotient_metric_processor_t::quotient_metric_processor_t;
};

// The two refill events sit at positions 0 and 2 with the instruction count between them, hence
// plus(0), plus(2) over plus(1). With 30 read refills, 10 write refills and 8000 instructions, the
// result is 40 / 8000 × 1000 = 5.
class metric_l1d_cache_mpki_0_processor_t final
    : public quotient_metric_processor_t<3, std::array{plus(0), plus(2)}, std::array{plus(1)}, 1000> {
public:
    static constexpr metric_event_list_t<3> event_list{false, {l1d_cache_refill_rd, inst_retired, l1d_cache_refill_wr}};
    using quotient_metric_processor_t::quotient_metric_processor_t;
};

// Uses the same events, order and scale as the class above, so equal counts give equal results.
// The "demand" in the name changes nothing in the formula.
class metric_l1d_cache_demand_mpki_1_processor_t final
    : public quotient_metric_processor_t<3, std::array{plus(0), plus(2)}, std::array{plus(1)}, 1000> {
public:
    static constexpr metric_event_list_t<3> event_list{false, {l1d_cache_refill_rd, inst_retired, l1d_cache_refill_wr}};
    using quotient_metric_processor_t::quotient_metric_processor_t;
};

// Needs a single refill event, since the instruction side isn't split into reads and writes. With
// 20 refills in 1000 accesses the result is 2.
class metric_l1i_cache_miss_ratio_0_processor_t final
    : public quotient_metric_processor_t<2, std::array{plus(0)}, std::array{plus(1)}, 100> {
public:
    static constexpr metric_event_list_t<2> event_list{false, {l1i_cache_refill, l1i_cache}};
    using quotient_metric_processor_t::quotient_metric_processor_t;
};

// Keeps the numerator of the ratio above but divides by instructions: 20 refills over 10000
// instructions give 2 per thousand.
class metric_l1i_cache_mpki_0_processor_t final
    : public quotient_metric_processor_t<2, std::array{plus(0)}, std::array{plus(1)}, 1000> {
public:
    static constexpr metric_event_list_t<2> event_list{false, {l1i_cache_refill, inst_retired}};
    using quotient_metric_processor_t::quotient_metric_processor_t;
};

// The access count is last here, so the refills are operands 0 and 1, unlike in the level 1 class.
// Copying indices between the two would put an access count in the numerator. With 12 + 8 refills
// over 400 accesses the result is 5.
class metric_l2_cache_miss_ratio_0_processor_t final
    : public quotient_metric_processor_t<3, std::array{plus(0), plus(1)}, std::array{plus(2)}, 100> {
public:
    static constexpr metric_event_list_t<3> event_list{false, {l2d_cache_refill_rd, l2d_cache_refill_wr, l2d_cache_rw}};
    using quotient_metric_processor_t::quotient_metric_processor_t;
};

// The denominator moves back to the middle position, so the refills are operands 0 and 2. With 12
// + 8 refills over 10000 instructions the result is 2.
class metric_l2_cache_mpki_0_processor_t final
    : public quotient_metric_processor_t<3, std::array{plus(0), plus(2)}, std::array{plus(1)}, 1000> {
public:
    static constexpr metric_event_list_t<3> event_list{false, {l2d_cache_refill_rd, inst_retired, l2d_cache_refill_wr}};
    using quotient_metric_processor_t::quotient_metric_processor_t;
};

// Takes the same events and indices as the l2_cache ratio class. Both are built from data-side
// counters, and equal counts give equal values.
class metric_l2d_cache_miss_ratio_0_processor_t final
    : public quotient_metric_processor_t<3, std::array{plus(0), plus(1)}, std::array{plus(2)}, 100> {
public:
    static constexpr metric_event_list_t<3> event_list{false, {l2d_cache_refill_rd, l2d_cache_refill_wr, l2d_cache_rw}};
    using quotient_metric_processor_t::quotient_metric_processor_t;
};

// Matches the l2_cache MPKI class in events, order and scale; a change meant for both has to be
// made twice.
class metric_l2d_cache_mpki_0_processor_t final
    : public quotient_metric_processor_t<3, std::array{plus(0), plus(2)}, std::array{plus(1)}, 1000> {
public:
    static constexpr metric_event_list_t<3> event_list{false, {l2d_cache_refill_rd, inst_retired, l2d_cache_refill_wr}};
    using quotient_metric_processor_t::quotient_metric_processor_t;
};

// The instruction side of level 2 has its own refill and access events, which the l2_cache and
// l2d_cache classes don't include. With 6 refills in 120 accesses the result is 5.
class metric_l2i_cache_miss_ratio_0_processor_t final
    : public quotient_metric_processor_t<2, std::array{plus(0)}, std::array{plus(1)}, 100> {
public:
    static constexpr metric_event_list_t<2> event_list{false, {l2i_cache_refill, l2i_cache}};
    using quotient_metric_processor_t::quotient_metric_processor_t;
};

// Shares its denominator with the level 2 data MPKI, so for one set of counts the two may be added
// to get data and instruction misses per thousand instructions: 2 + 0.5 = 2.5.
class metric_l2i_cache_mpki_0_processor_t final
    : public quotient_metric_processor_t<2, std::array{plus(0)}, std::array{plus(1)}, 1000> {
public:
    static constexpr metric_event_list_t<2> event_list{false, {l2i_cache_refill, inst_retired}};
    using quotient_metric_processor_t::quotient_metric_processor_t;
};

// Both operands are read events, so level 3 writes enter neither side. With 25 read refills in 100
// reads the result is 25.
class metric_l3_cache_miss_ratio_1_processor_t final
    : public quotient_metric_processor_t<2, std::array{plus(0)}, std::array{plus(1)}, 100> {
public:
    static constexpr metric_event_list_t<2> event_list{false, {l3d_cache_refill_rd, l3d_cache_rd}};
    using quotient_metric_processor_t::quotient_metric_processor_t;
};

// Counts read refills only, unlike the level 1 and level 2 data MPKI metrics, which include
// writes. Keep that in mind when comparing levels.
class metric_l3_cache_mpki_1_processor_t final
    : public quotient_metric_processor_t<2, std::array{plus(0)}, std::array{plus(1)}, 1000> {
public:
    static constexpr metric_event_list_t<2> event_list{false, {l3d_cache_refill_rd, inst_retired}};
    using quotient_metric_processor_t::quotient_metric_processor_t;
};

// The only formula here that subtracts: hits aren't counted but derived as reads minus read
// misses. With 200 reads and 30 misses the result is (200 - 30) / 200 × 100 = 85. The order of the
// events matters twice, since operand 0 is also the denominator.
class metric_ll_cache_read_hit_ratio_0_processor_t final
    : public quotient_metric_processor_t<2, std::array{plus(0), minus(1)}, std::array{plus(0)}, 100> {
public:
    static constexpr metric_event_list_t<2> event_list{false, {ll_cache_rd, ll_cache_miss_rd}};
    using quotient_metric_processor_t::quotient_metric_processor_t;
};

// Complement of the hit ratio over the same two events: 30 / 200 × 100 = 15, which together with
// 85 makes 100.
class metric_ll_cache_read_miss_ratio_0_processor_t final
    : public quotient_metric_processor_t<2, std::array{plus(1)}, std::array{plus(0)}, 100> {
public:
    static constexpr metric_event_list_t<2> event_list{false, {ll_cache_rd, ll_cache_miss_rd}};
    using quotient_metric_processor_t::quotient_metric_processor_t;
};

// The instruction count is listed first, so the indices are reversed compared with the other MPKI
// classes. With 30 misses over 10000 instructions the result is 3.
class metric_ll_cache_read_mpki_0_processor_t final
    : public quotient_metric_processor_t<2, std::array{plus(1)}, std::array{plus(0)}, 1000> {
public:
    static constexpr metric_event_list_t<2> event_list{false, {inst_retired, ll_cache_miss_rd}};
    using quotient_metric_processor_t::quotient_metric_processor_t;
};

}  // namespace

// Needs to be a constant expression because of constinit, which leaves no start-up code to run
// before the definition can be read.
constinit const metric_definition_t metric_l1d_cache_miss_ratio_0_definition =
    make_metric_definition<metric_l1d_cache_miss_ratio_0_processor_t>(
        15,
        "This metric measures the ratio of level 1 data cache accesses missed to the total number of level 1 data "
        "cache accesses. This gives an indication of the effectiveness of the level 1 data cache.",
        "percent", metric_value_kind_t::percentage);

// The unit "misses" and the per-thousand kind go with the factor of 1000 in the processor. Pairing
// this text with a class that scales by 100 would report a value ten times too small.
constinit const metric_definition_t metric_l1d_cache_mpki_0_definition =
    make_metric_definition<metric_l1d_cache_mpki_0_processor_t>(
        15, "This metric measures the number of level 1 data cache accesses missed per thousand instructions executed.",
        "misses", metric_value_kind_t::per_thousand_instructions);

// Identical to the definition above apart from the processor type, including the description.
constinit const metric_definition_t metric_l1d_cache_demand_mpki_1_definition =
    make_metric_definition<metric_l1d_cache_demand_mpki_1_processor_t>(
        15, "This metric measures the number of level 1 data cache accesses missed per thousand instructions executed.",
        "misses", metric_value_kind_t::per_thousand_instructions);

constinit const metric_definition_t metric_l1i_cache_miss_ratio_0_definition =
    make_metric_definition<metric_l1i_cache_miss_ratio_0_processor_t>(
        14,
        "This metric measures the ratio of level 1 instruction cache accesses missed to the total number of level 1 "
        "instruction cache accesses. This gives an indication of the effectiveness of the level 1 instruction cache.",
        "percent", metric_value_kind_t::percentage);

constinit const metric_definition_t metric_l1i_cache_mpki_0_definition = make_metric_definition<
    metric_l1i_cache_mpki_0_processor_t>(
    14,
    "This metric measures the number of level 1 instruction cache accesses missed per thousand instructions executed.",
    "misses", metric_value_kind_t::per_thousand_instructions);

constinit const metric_definition_t metric_l2_cache_miss_ratio_0_definition =
    make_metric_definition<metric_l2_cache_miss_ratio_0_processor_t>(
        16,
        "This metric measures the ratio of level 2 cache accesses missed to the total number of level 2 cache "
        "accesses. This gives an indication of the effectiveness of the level 2 cache, which is a unified cache that "
        "stores both data and instruction. Note that cache accesses in this cache are either data memory access or "
        "instruction fetch as this is a unified cache.",
        "percent", metric_value_kind_t::percentage);

// A low miss ratio can go with a high value here when the cache is accessed often: a 2 percent
// ratio at 500 accesses per thousand instructions still makes 10 misses.
constinit const metric_definition_t metric_l2_cache_mpki_0_definition = make_metric_definition<
    metric_l2_cache_mpki_0_processor_t>(
    16,
    "This metric measures the number of level 2 unified cache accesses missed per thousand instructions executed. Note "
    "that cache accesses in this cache are either data memory access or instruction fetch as this is a unified cache.",
    "misses", metric_value_kind_t::per_thousand_instructions);

// Differs from the l2_cache definition in its wording, not in its formula.
constinit const metric_definition_t metric_l2d_cache_miss_ratio_0_definition =
    make_metric_definition<metric_l2d_cache_miss_ratio_0_processor_t>(
        16,
        "This metric measures the ratio of level 2 cache data accesses missed to the total number of level 2 cache "
        "data accesses. This gives an indication of the effectiveness of data accesses in the level 2 cache, which is "
        "a unified cache that stores both data and instruction. Note that cache accesses in this cache are either data "
        "memory access or instruction fetch as this is a unified cache.",
        "percent", metric_value_kind_t::percentage);

constinit const metric_definition_t metric_l2d_cache_mpki_0_definition =
    make_metric_definition<metric_l2d_cache_mpki_0_processor_t>(
        16,
        "This metric measures the number of level 2 unified cache data accesses missed per thousand instructions "
        "executed. Note that cache accesses in this cache are either data memory access or instruction fetch as this "
        "is a unified cache.",
        "misses", metric_value_kind_t::per_thousand_instructions);

constinit const metric_definition_t metric_l2i_cache_miss_ratio_0_definition =
    make_metric_definition<metric_l2i_cache_miss_ratio_0_processor_t>(
        16,
        "This metric measures the ratio of level 2 cache instruction accesses missed to the total number of level 2 "
        "cache instruction accesses. This gives an indication of the effectiveness of instruction accesses in the "
        "level 2 cache, which is a unified cache that stores both data and instruction. Note that cache accesses in "
        "this cache are either data memory access or instruction fetch as this is a unified cache.",
        "percent", metric_value_kind_t::percentage);

// Low values don't imply a good hit ratio, since most fetches may never reach level 2. Read it
// together with the level 2 instruction miss ratio.
constinit const metric_definition_t metric_l2i_cache_mpki_0_definition =
    make_metric_definition<metric_l2i_cache_mpki_0_processor_t>(
        16,
        "This metric measures the number of level 2 unified cache instruction accesses missed per thousand "
        "instructions executed. Note that cache accesses in this cache are either data memory access or instruction "
        "fetch as this is a unified cache.",
        "misses", metric_value_kind_t::per_thousand_instructions);

constinit const metric_definition_t metric_l3_cache_miss_ratio_1_definition =
    make_metric_definition<metric_l3_cache_miss_ratio_1_processor_t>(
        18,
        "This metric measures the ratio of level 3 cache accesses missed to the total number of level 3 cache "
        "accesses. This gives an indication of the effectiveness of the level 3 cache, which is a unified cache that "
        "stores both data and instruction. Note that cache accesses in this cache are either data memory access or "
        "instruction fetch as this is a unified cache.",
        "percent", metric_value_kind_t::percentage);

// Its miss count is the numerator of the level 3 ratio as well, so the two move together unless
// the number of level 3 reads per instruction changes.
constinit const metric_definition_t metric_l3_cache_mpki_1_definition = make_metric_definition<
    metric_l3_cache_mpki_1_processor_t>(
    18,
    "This metric measures the number of level 3 unified cache accesses missed per thousand instructions executed. Note "
    "that cache accesses in this cache are either data memory access or instruction fetch as this is a unified cache.",
    "misses", metric_value_kind_t::per_thousand_instructions);

// A higher value is better here, the opposite of the miss metrics in the rest of the group, so any
// threshold or colouring applied across them has to treat it separately.
constinit const metric_definition_t metric_ll_cache_read_hit_ratio_0_definition =
    make_metric_definition<metric_ll_cache_read_hit_ratio_0_processor_t>(
        19,
        "This metric measures the ratio of last level cache read accesses hit in the cache to the total number of last "
        "level cache accesses. This gives an indication of the effectiveness of the last level cache for read traffic. "
        "Note that cache accesses in this cache are either data memory access or instruction fetch as this is a system "
        "level cache.",
        "percent", metric_value_kind_t::percentage);

constinit const metric_definition_t metric_ll_cache_read_miss_ratio_0_definition = make_metric_definition<
    metric_ll_cache_read_miss_ratio_0_processor_t>(
    19,
    "This metric measures the ratio of last level cache read accesses missed to the total number of last level cache "
    "accesses. This gives an indication of the effectiveness of the last level cache for read traffic. Note that cache "
    "accesses in this cache are either data memory access or instruction fetch as this is a system level cache.",
    "percent", metric_value_kind_t::percentage);

// Puts the misses behind the read miss ratio on a per-instruction scale, which shows whether a
// high ratio comes from many misses or just from few reads.
constinit const metric_definition_t metric_ll_cache_read_mpki_0_definition =
    make_metric_definition<metric_ll_cache_read_mpki_0_processor_t>(
        19,
        "This metric measures the number of last level cache read accesses missed per thousand instructions executed.",
        "misses", metric_value_kind_t::per_thousand_instructions);

}  // namespace corlith::analysis::metrics
