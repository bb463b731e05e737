/*
 * Defines cache metrics as ready-made definition objects, each built from a processor class that
 * turns raw hardware event counts into one quotient. A class supplies an event list plus template
 * arguments that pick numerator and denominator terms by position in that list, so reordering
 * events without renumbering the operands changes the formula. The scale sets the unit: 100 for
 * percentages, 1000 for misses per thousand instructions, 1 for plain ratios. The classes stay
 * local to the file, while cpu_metric_table.cpp refers to metrics through definition names, so
 * renaming a definition breaks the table rows that use it.
 */
#include "analysis/metrics/cache_metrics.h"

#include <array>

#include "metric_processor_support.h"

namespace corlith::analysis::metrics {

namespace {

using detail::make_metric_definition;
using detail::metric_event_list_t;
using detail::minus;
using detail::plus;
using detail::quotient_metric_processor_t;

// Event numbers and names stay paired and are kept in ascending numeric order. The formulas refer
// to these constants rather than to raw numbers, so a wrong number here would alter every metric
// that lists the event.
constexpr detail::metric_event_t l1d_cache_refill{0x0003, "L1D_CACHE_REFILL"};
constexpr detail::metric_event_t l1d_cache{0x0004, "L1D_CACHE"};
constexpr detail::metric_event_t inst_retired{0x0008, "INST_RETIRED"};
constexpr detail::metric_event_t l2d_cache{0x0016, "L2D_CACHE"};
constexpr detail::metric_event_t l2d_cache_refill{0x0017, "L2D_CACHE_REFILL"};
constexpr detail::metric_event_t l2i_cache_refill{0x0028, "L2I_CACHE_REFILL"};
constexpr detail::metric_event_t l3d_cache_refill{0x002A, "L3D_CACHE_REFILL"};
constexpr detail::metric_event_t l3d_cache{0x002B, "L3D_CACHE"};
constexpr detail::metric_event_t l2d_cache_refill_rd{0x0052, "L2D_CACHE_REFILL_RD"};
constexpr detail::metric_event_t l2d_cache_refill_wr{0x0053, "L2D_CACHE_REFILL_WR"};
// Late prefetches enter the formulas in two ways: as useful prefetches in the numerators of the
// inclusive accuracy and coverage metrics, but only in the denominator of the timeliness metric,
// where they lower the result.
constexpr detail::metric_event_t imp_l2_prefetch_late{0x010B, "IMP_L2_PREFETCH_LATE"};
constexpr detail::metric_event_t imp_l2_cache_hit_line_pf{0x0179, "IMP_L2_CACHE_HIT_LINE_PF"};
constexpr detail::metric_event_t imp_l2d_cache_refill_l1hwprf{0x01B9, "IMP_L2D_CACHE_REFILL_L1HWPRF"};
constexpr detail::metric_event_t imp_dram_access{0x3008, "IMP_DRAM_ACCESS"};
constexpr detail::metric_event_t isnp_hit_rd{0x8190, "ISNP_HIT_RD"};
constexpr detail::metric_event_t dsnp_hit{0x81B4, "DSNP_HIT"};
constexpr detail::metric_event_t l1d_cache_refill_hwprf{0x81BC, "L1D_CACHE_REFILL_HWPRF"};
constexpr detail::metric_event_t l2d_cache_refill_hwprf{0x81BD, "L2D_CACHE_REFILL_HWPRF"};
constexpr detail::metric_event_t l1d_cache_hit_rw_fhwprf{0x81EC, "L1D_CACHE_HIT_RW_FHWPRF"};
constexpr detail::metric_event_t l2d_cache_hit_rw_fhwprf{0x81ED, "L2D_CACHE_HIT_RW_FHWPRF"};
constexpr detail::metric_event_t l3d_cache_hit{0x8206, "L3D_CACHE_HIT"};
constexpr detail::metric_event_t ll_cache_hit{0x8207, "LL_CACHE_HIT"};
// The two LFB hit events are added to the cache hit events of the same level, so a prefetch counts
// as useful even when the access met it in that buffer rather than in the cache.
constexpr detail::metric_event_t l1d_lfb_hit_rw_fhwprf{0x826C, "L1D_LFB_HIT_RW_FHWPRF"};
constexpr detail::metric_event_t l2d_lfb_hit_rw_fhwprf{0x826D, "L2D_LFB_HIT_RW_FHWPRF"};

// Shared by both versions of the inclusive accuracy metric, so an edit here changes the text of
// both, although their denominators differ.
constexpr std::string_view l2_inclusive_accuracy_description =
    "This metric measures L2D cache prefetcher accuracy treating L1 hardware prefetches as demand requests";

// Each class: (numerator ÷ denominator) × scale, with the operands numbered
// in the order of its events.

class metric_l1d_cache_miss_ratio_1_processor_t final
    : public quotient_metric_processor_t<2, std::array{plus(0)}, std::array{plus(1)}, 100> {
public:
    static constexpr metric_event_list_t<2> event_list{false, {l1d_cache_refill, l1d_cache}};
    using quotient_metric_processor_t::quotient_metric_processor_t;
};

// The instruction count comes first in the event list, so the numerator is operand 1 and the
// denominator operand 0. With 10000 instructions and 50 refills the result is 50 / 10000 × 1000 =
// 5.
class metric_l1d_cache_mpki_1_processor_t final
    : public quotient_metric_processor_t<2, std::array{plus(1)}, std::array{plus(0)}, 1000> {
public:
    static constexpr metric_event_list_t<2> event_list{false, {inst_retired, l1d_cache_refill}};
    using quotient_metric_processor_t::quotient_metric_processor_t;
};

// With 200 refills in 1000 accesses the result is 200 / 1000 × 100 = 20.
class metric_l2_cache_miss_ratio_1_processor_t final
    : public quotient_metric_processor_t<2, std::array{plus(0)}, std::array{plus(1)}, 100> {
public:
    static constexpr metric_event_list_t<2> event_list{false, {l2d_cache_refill, l2d_cache}};
    using quotient_metric_processor_t::quotient_metric_processor_t;
};

// Here the refills are operand 0 and the instructions operand 1, the reverse of the L1D MPKI
// class, so operands can't be copied between the two. 200 refills over 50000 instructions give 4.
class metric_l2_cache_mpki_1_processor_t final
    : public quotient_metric_processor_t<2, std::array{plus(0)}, std::array{plus(1)}, 1000> {
public:
    static constexpr metric_event_list_t<2> event_list{false, {l2d_cache_refill, inst_retired}};
    using quotient_metric_processor_t::quotient_metric_processor_t;
};

// Events, operands and scale equal those of metric_l2_cache_miss_ratio_1_processor_t, so equal
// counts give equal results. The two are separate types, and a formula change in one doesn't reach
// the other.
class metric_l2d_cache_miss_ratio_2_processor_t final
    : public quotient_metric_processor_t<2, std::array{plus(0)}, std::array{plus(1)}, 100> {
public:
    static constexpr metric_event_list_t<2> event_list{false, {l2d_cache_refill, l2d_cache}};
    using quotient_metric_processor_t::quotient_metric_processor_t;
};

// Computes the same quotient as metric_l2_cache_mpki_1_processor_t, with the data refill event as
// numerator; instruction refills are not part of either.
class metric_l2d_cache_mpki_1_processor_t final
    : public quotient_metric_processor_t<2, std::array{plus(0)}, std::array{plus(1)}, 1000> {
public:
    static constexpr metric_event_list_t<2> event_list{false, {l2d_cache_refill, inst_retired}};
    using quotient_metric_processor_t::quotient_metric_processor_t;
};

// Sums the read and write refills instead of using the total refill event. The instruction count
// sits between them as operand 1, which is why the numerator takes operands 0 and 2. 30 read and
// 10 write refills over 20000 instructions give 40 / 20000 × 1000 = 2.
class metric_l2d_cache_demand_mpki_0_processor_t final
    : public quotient_metric_processor_t<3, std::array{plus(0), plus(2)}, std::array{plus(1)}, 1000> {
public:
    static constexpr metric_event_list_t<3> event_list{false, {l2d_cache_refill_rd, inst_retired, l2d_cache_refill_wr}};
    using quotient_metric_processor_t::quotient_metric_processor_t;
};

// 150 refills in 600 accesses give 150 / 600 × 100 = 25.
class metric_l3_cache_miss_ratio_0_processor_t final
    : public quotient_metric_processor_t<2, std::array{plus(0)}, std::array{plus(1)}, 100> {
public:
    static constexpr metric_event_list_t<2> event_list{false, {l3d_cache_refill, l3d_cache}};
    using quotient_metric_processor_t::quotient_metric_processor_t;
};

// Shares its numerator with the L3 miss ratio but divides by instructions, so it also reflects how
// often the program reaches L3. 60 refills over 40000 instructions give 1.5.
class metric_l3_cache_mpki_0_processor_t final
    : public quotient_metric_processor_t<2, std::array{plus(0)}, std::array{plus(1)}, 1000> {
public:
    static constexpr metric_event_list_t<2> event_list{false, {l3d_cache_refill, inst_retired}};
    using quotient_metric_processor_t::quotient_metric_processor_t;
};

// Divides prefetched lines that were hit, in the cache or in the LFB, by all hardware prefetch
// refills. 60 cache hits, 20 LFB hits and 100 refills give 80 / 100 = 0.8. The scale of 1 leaves
// it a fraction, not a percentage.
class metric_l1_prefetcher_accuracy_1_processor_t final
    : public quotient_metric_processor_t<3, std::array{plus(0), plus(2)}, std::array{plus(1)}, 1> {
public:
    static constexpr metric_event_list_t<3> event_list{
        false, {l1d_cache_hit_rw_fhwprf, l1d_cache_refill_hwprf, l1d_lfb_hit_rw_fhwprf}};
    using quotient_metric_processor_t::quotient_metric_processor_t;
};

// Unlike the L1 accuracy, LFB hits (operand 2) appear on both sides of the division. 60 cache
// hits, 20 LFB hits and 100 prefetch refills give 80 / 120, about 0.67, where the L1 formula would
// give 0.8.
class metric_l2_prefetcher_accuracy_l1hwprf_exclusive_1_processor_t final
    : public quotient_metric_processor_t<3, std::array{plus(0), plus(2)}, std::array{plus(1), plus(2)}, 1> {
public:
    static constexpr metric_event_list_t<3> event_list{
        false, {l2d_cache_hit_rw_fhwprf, l2d_cache_refill_hwprf, l2d_lfb_hit_rw_fhwprf}};
    using quotient_metric_processor_t::quotient_metric_processor_t;
};

// Late prefetches (operand 1) are added to the numerator and also to the denominator, next to the
// prefetch refills. 50 hits, 10 late and 90 refills give 60 / 100 = 0.6.
class metric_l2_prefetcher_accuracy_l1hwprf_inclusive_0_processor_t final
    : public quotient_metric_processor_t<3, std::array{plus(0), plus(1)}, std::array{plus(1), plus(2)}, 1> {
public:
    static constexpr metric_event_list_t<3> event_list{
        false, {imp_l2_cache_hit_line_pf, imp_l2_prefetch_late, l2d_cache_refill_hwprf}};
    using quotient_metric_processor_t::quotient_metric_processor_t;
};

// Takes the same events in the same order as version 0 but divides by the prefetch refills alone.
// The counts 50, 10 and 90 give 60 / 90, about 0.67, instead of 0.6, so values of the two versions
// aren't directly comparable.
class metric_l2_prefetcher_accuracy_l1hwprf_inclusive_1_processor_t final
    : public quotient_metric_processor_t<3, std::array{plus(0), plus(1)}, std::array{plus(2)}, 1> {
public:
    static constexpr metric_event_list_t<3> event_list{
        false, {imp_l2_cache_hit_line_pf, imp_l2_prefetch_late, l2d_cache_refill_hwprf}};
    using quotient_metric_processor_t::quotient_metric_processor_t;
};

// The denominator takes total refills, removes those caused by L1 and L2 hardware prefetches, and
// adds back the useful prefetches from the numerator. That makes it the misses left over plus the
// misses avoided. With counts 500, 100, 60, 150 and 40 in list order, the numerator is 60 + 40 =
// 100, the denominator 500 - 100 + 60 - 150 + 40 = 350, and the result about 0.29.
class metric_l2_prefetcher_coverage_l1hwprf_exclusive_0_processor_t final
    : public quotient_metric_processor_t<5, std::array{plus(2), plus(4)},
                                         std::array{plus(0), minus(1), plus(2), minus(3), plus(4)}, 1> {
public:
    static constexpr metric_event_list_t<5> event_list{
        false, {l2d_cache_refill, imp_l2d_cache_refill_l1hwprf, l2d_cache_hit_rw_fhwprf, l2d_cache_refill_hwprf,
                l2d_lfb_hit_rw_fhwprf}};
    using quotient_metric_processor_t::quotient_metric_processor_t;
};

// Only the L2 prefetch refills are subtracted; refills caused by L1 prefetches stay in the
// denominator, which is how they come to be treated as demand. With counts 500, 60, 40 and 150 in
// list order, the result is 100 / (500 + 60 + 40 - 150) = 100 / 450, about 0.22.
class metric_l2_prefetcher_coverage_l1hwprf_inclusive_0_processor_t final
    : public quotient_metric_processor_t<4, std::array{plus(1), plus(2)},
                                         std::array{plus(0), plus(1), plus(2), minus(3)}, 1> {
public:
    static constexpr metric_event_list_t<4> event_list{
        false, {l2d_cache_refill, imp_l2_cache_hit_line_pf, imp_l2_prefetch_late, l2d_cache_refill_hwprf}};
    using quotient_metric_processor_t::quotient_metric_processor_t;
};

// The hits are part of their own denominator, so a defined result lies between 0 and 1, and 1
// means no prefetch was late. 60 hits and 40 late prefetches give 0.6.
class metric_l2_prefetcher_timeliness_l1hwprf_inclusive_0_processor_t final
    : public quotient_metric_processor_t<2, std::array{plus(0)}, std::array{plus(0), plus(1)}, 1> {
public:
    static constexpr metric_event_list_t<2> event_list{false, {imp_l2_cache_hit_line_pf, imp_l2_prefetch_late}};
    using quotient_metric_processor_t::quotient_metric_processor_t;
};

// Data and instruction refills of L2 together form the denominator, with the DRAM count between
// them as operand 1. 400 data refills, 100 instruction refills and 150 DRAM accesses give 150 /
// 500 × 100 = 30.
class metric_system_dram_mem_hit_ratio_0_processor_t final
    : public quotient_metric_processor_t<3, std::array{plus(1)}, std::array{plus(0), plus(2)}, 100> {
public:
    static constexpr metric_event_list_t<3> event_list{false, {l2d_cache_refill, imp_dram_access, l2i_cache_refill}};
    using quotient_metric_processor_t::quotient_metric_processor_t;
};

// Uses the same denominator as the DRAM ratio, so the two can be read as shares of one total. 250
// L3 hits against 400 + 100 refills give 50.
class metric_system_l3_cache_hit_ratio_0_processor_t final
    : public quotient_metric_processor_t<3, std::array{plus(1)}, std::array{plus(0), plus(2)}, 100> {
public:
    static constexpr metric_event_list_t<3> event_list{false, {l2d_cache_refill, l3d_cache_hit, l2i_cache_refill}};
    using quotient_metric_processor_t::quotient_metric_processor_t;
};

// The hit event comes last here, so the numerator is operand 2 and the refills are operands 0 and
// 1, unlike in the L3 and DRAM classes. 300 hits against 400 + 100 refills give 60.
class metric_system_llc_cache_hit_ratio_0_processor_t final
    : public quotient_metric_processor_t<3, std::array{plus(2)}, std::array{plus(0), plus(1)}, 100> {
public:
    static constexpr metric_event_list_t<3> event_list{false, {l2d_cache_refill, l2i_cache_refill, ll_cache_hit}};
    using quotient_metric_processor_t::quotient_metric_processor_t;
};

// Instruction and data snoop hits are summed and alternate with the two refill events, so the odd
// operands form the numerator and the even ones the denominator. 20 + 30 snoop hits against 400 +
// 100 refills give 10.
class metric_system_peer_cluster_cache_hit_ratio_0_processor_t final
    : public quotient_metric_processor_t<4, std::array{plus(1), plus(3)}, std::array{plus(0), plus(2)}, 100> {
public:
    static constexpr metric_event_list_t<4> event_list{
        false, {l2d_cache_refill, isnp_hit_rd, l2i_cache_refill, dsnp_hit}};
    using quotient_metric_processor_t::quotient_metric_processor_t;
};

}  // namespace

// constinit makes compilation fail if the initializer can't be evaluated as a constant, so no
// definition here depends on the order in which static objects are initialized at startup. The
// "percent" unit relies on the scale of 100 in the processor class; change them together.
constinit const metric_definition_t metric_l1d_cache_miss_ratio_1_definition =
    make_metric_definition<metric_l1d_cache_miss_ratio_1_processor_t>(
        15,
        "This metric measures the ratio of level 1 data cache accesses missed to the total number of level 1 "
        "data cache accesses. This gives an indication of the effectiveness of the level 1 data cache.",
        "percent", metric_value_kind_t::percentage);

// The per-thousand kind goes with the scale of 1000 in the processor.
constinit const metric_definition_t metric_l1d_cache_mpki_1_definition =
    make_metric_definition<metric_l1d_cache_mpki_1_processor_t>(
        15,
        "This metric measures the number of level 1 data cache accesses missed per thousand instructions "
        "executed.",
        "misses", metric_value_kind_t::per_thousand_instructions);

constinit const metric_definition_t metric_l2_cache_miss_ratio_1_definition =
    make_metric_definition<metric_l2_cache_miss_ratio_1_processor_t>(
        16,
        "This metric measures the ratio of level 2 cache accesses missed to the total number of level 2 cache "
        "accesses. This gives an indication of the effectiveness of the level 2 cache, which is a unified "
        "cache that stores both data and instruction. Note that cache accesses in this cache are either data "
        "memory access or instruction fetch as this is a unified cache.",
        "percent", metric_value_kind_t::percentage);

// The processor named here counts data refills only, although the description speaks of unified
// cache accesses.
constinit const metric_definition_t metric_l2_cache_mpki_1_definition =
    make_metric_definition<metric_l2_cache_mpki_1_processor_t>(
        16,
        "This metric measures the number of level 2 unified cache accesses missed per thousand instructions "
        "executed. Note that cache accesses in this cache are either data memory access or instruction fetch "
        "as this is a unified cache.",
        "misses", metric_value_kind_t::per_thousand_instructions);

constinit const metric_definition_t metric_l2d_cache_miss_ratio_2_definition =
    make_metric_definition<metric_l2d_cache_miss_ratio_2_processor_t>(
        16,
        "This metric measures the ratio of level 2 cache data accesses missed to the total number of level 2 "
        "data cache accesses. This gives an indication of the effectiveness of data accesses in the level 2 "
        "cache, which is a unified cache that stores both data and instruction. Note that cache accesses in "
        "this cache are either data memory access or instruction fetch as this is a unified cache.",
        "percent", metric_value_kind_t::percentage);

constinit const metric_definition_t metric_l2d_cache_mpki_1_definition =
    make_metric_definition<metric_l2d_cache_mpki_1_processor_t>(
        16,
        "This metric measures the number of level 2 unified cache data accesses missed per thousand "
        "instructions executed. Note that cache accesses in this cache are either data memory access or "
        "instruction fetch as this is a unified cache.",
        "misses", metric_value_kind_t::per_thousand_instructions);

// The one MPKI definition here whose processor adds two refill events.
constinit const metric_definition_t metric_l2d_cache_demand_mpki_0_definition =
    make_metric_definition<metric_l2d_cache_demand_mpki_0_processor_t>(
        16,
        "This metric measures the number of level 2 unified cache data demand accesses missed per thousand "
        "instructions executed. Note that cache accesses in this cache are either data memory access or "
        "instruction fetch as this is a unified cache.",
        "misses", metric_value_kind_t::per_thousand_instructions);

constinit const metric_definition_t metric_l3_cache_miss_ratio_0_definition =
    make_metric_definition<metric_l3_cache_miss_ratio_0_processor_t>(
        18,
        "This metric measures the ratio of level 3 cache accesses missed to the total number of level 3 cache "
        "accesses. This gives an indication of the effectiveness of the level 3 cache, which is a unified "
        "cache that stores both data and instruction. Note that cache accesses in this cache are either data "
        "memory access or instruction fetch as this is a unified cache.",
        "percent", metric_value_kind_t::percentage);

constinit const metric_definition_t metric_l3_cache_mpki_0_definition =
    make_metric_definition<metric_l3_cache_mpki_0_processor_t>(
        18,
        "This metric measures the number of level 3 unified cache accesses missed per thousand instructions "
        "executed. Note that cache accesses in this cache are either data memory access or instruction fetch "
        "as this is a unified cache.",
        "misses", metric_value_kind_t::per_thousand_instructions);

// The prefetcher metrics use other_ratio because their scale is 1: a value of 0.8 means 80
// percent.
constinit const metric_definition_t metric_l1_prefetcher_accuracy_1_definition =
    make_metric_definition<metric_l1_prefetcher_accuracy_1_processor_t>(
        22,
        "This metric measures L1D cache prefetcher accuracy",
        "prefetches", metric_value_kind_t::other_ratio);

constinit const metric_definition_t metric_l2_prefetcher_accuracy_l1hwprf_exclusive_1_definition =
    make_metric_definition<metric_l2_prefetcher_accuracy_l1hwprf_exclusive_1_processor_t>(
        16,
        "This metric measures L2D cache prefetcher accuracy excluding L1 hardware prefetch requests",
        "prefetches", metric_value_kind_t::other_ratio);

constinit const metric_definition_t metric_l2_prefetcher_accuracy_l1hwprf_inclusive_0_definition =
    make_metric_definition<metric_l2_prefetcher_accuracy_l1hwprf_inclusive_0_processor_t>(
        16,
        l2_inclusive_accuracy_description,
        "prefetches", metric_value_kind_t::other_ratio);

// The version number belongs to the object name but not to the text the table uses for lookup, so
// versions 0 and 1 answer to the same metric name. Which one a CPU gets depends on the row chosen
// for it.
constinit const metric_definition_t metric_l2_prefetcher_accuracy_l1hwprf_inclusive_1_definition =
    make_metric_definition<metric_l2_prefetcher_accuracy_l1hwprf_inclusive_1_processor_t>(
        16,
        l2_inclusive_accuracy_description,
        "prefetches", metric_value_kind_t::other_ratio);

// Higher is better here, as with accuracy, but the measure differs: coverage relates useful
// prefetches to the misses that would have occurred, accuracy to the prefetches issued.
constinit const metric_definition_t metric_l2_prefetcher_coverage_l1hwprf_exclusive_0_definition =
    make_metric_definition<metric_l2_prefetcher_coverage_l1hwprf_exclusive_0_processor_t>(
        16,
        "This metric measures L2D cache prefetcher coverage excluding L1 hardware prefetch requests",
        "prefetches", metric_value_kind_t::other_ratio);

constinit const metric_definition_t metric_l2_prefetcher_coverage_l1hwprf_inclusive_0_definition =
    make_metric_definition<metric_l2_prefetcher_coverage_l1hwprf_inclusive_0_processor_t>(
        16,
        "This metric measures L2D cache prefetcher coverage treating L1 hardware prefetches as demand "
        "requests",
        "prefetches", metric_value_kind_t::other_ratio);

constinit const metric_definition_t metric_l2_prefetcher_timeliness_l1hwprf_inclusive_0_definition =
    make_metric_definition<metric_l2_prefetcher_timeliness_l1hwprf_inclusive_0_processor_t>(
        16,
        "This metric measures L2D cache prefetcher timeliness treating L1 hardware prefetches as demand "
        "requests",
        "prefetches", metric_value_kind_t::other_ratio);

// The description contains an embedded line break, as do those of the other system hit ratios, so
// whatever prints it has to cope with multi-line text.
constinit const metric_definition_t metric_system_dram_mem_hit_ratio_0_definition =
    make_metric_definition<metric_system_dram_mem_hit_ratio_0_processor_t>(
        23,
        "This metric measures the ratio of DRAM hits to the total memory accesses that missed\nin the private "
        "L2 cache of the core. This metric indicates that the workload is memory bound obtaining data from "
        "the local DRAM.",
        "percent", metric_value_kind_t::percentage);

constinit const metric_definition_t metric_system_l3_cache_hit_ratio_0_definition =
    make_metric_definition<metric_system_l3_cache_hit_ratio_0_processor_t>(
        23,
        "This metric measures the ratio of system L3 cache hits to the total memory accesses that missed\nin "
        "the private L2 cache of the core. This metric indicates that the workload is memory bound obtaining "
        "data from L3 cache.",
        "percent", metric_value_kind_t::percentage);

constinit const metric_definition_t metric_system_llc_cache_hit_ratio_0_definition =
    make_metric_definition<metric_system_llc_cache_hit_ratio_0_processor_t>(
        23,
        "This metric measures the ratio of system last level cache hits to the total memory accesses that "
        "missed\nin the private L2 cache of the core. This metric indicates that the workload is memory bound "
        "obtaining data from system's last level cache.",
        "percent", metric_value_kind_t::percentage);

// This description has two embedded line breaks, one more than the other system ratios.
constinit const metric_definition_t metric_system_peer_cluster_cache_hit_ratio_0_definition =
    make_metric_definition<metric_system_peer_cluster_cache_hit_ratio_0_processor_t>(
        23,
        "This metric measures the ratio of peer cluster cache hits to the total memory accesses that "
        "missed\nin the private L2 cache of the core.\nThis metric indicates that the workload is memory "
        "bound obtaining data from peer cores in the compute cluster.",
        "percent", metric_value_kind_t::percentage);

}  // namespace corlith::analysis::metrics
