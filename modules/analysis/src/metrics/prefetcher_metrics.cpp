/*
 * Defines six hardware prefetcher ratios, three for the L1D cache and three for the L2D cache,
 * each as a processor class and a public record built from it. A class supplies its event list and
 * operand positions, and the inherited processor divides one sum of counts by another. plus(n)
 * means position n in the class's own event_list, so reordering a list without its operand arrays
 * changes the formula and still compiles. The scale of 1 keeps results as plain ratios, not
 * percentages. The classes and event constants stay private to this translation unit, and callers
 * reach them through the records.
 */
#include "analysis/metrics/prefetcher_metrics.h"

#include <array>

#include "metric_processor_support.h"

namespace corlith::analysis::metrics {

namespace {

using detail::make_metric_definition;
using detail::metric_event_list_t;
using detail::plus;
using detail::quotient_metric_processor_t;

constexpr detail::metric_event_t l1d_cache_refill_rd{0x0042, "L1D_CACHE_REFILL_RD"};
constexpr detail::metric_event_t l1d_cache_refill_wr{0x0043, "L1D_CACHE_REFILL_WR"};
constexpr detail::metric_event_t l2d_cache_refill_rd{0x0052, "L2D_CACHE_REFILL_RD"};
constexpr detail::metric_event_t l2d_cache_refill_wr{0x0053, "L2D_CACHE_REFILL_WR"};
constexpr detail::metric_event_t l1d_cache_refill_hwprf{0x81BC, "L1D_CACHE_REFILL_HWPRF"};
constexpr detail::metric_event_t l2d_cache_refill_hwprf{0x81BD, "L2D_CACHE_REFILL_HWPRF"};
constexpr detail::metric_event_t l1d_cache_hit_rw_fhwprf{0x81EC, "L1D_CACHE_HIT_RW_FHWPRF"};
constexpr detail::metric_event_t l2d_cache_hit_rw_fhwprf{0x81ED, "L2D_CACHE_HIT_RW_FHWPRF"};
constexpr detail::metric_event_t l1d_lfb_hit_rw_fhwprf{0x826C, "L1D_LFB_HIT_RW_FHWPRF"};
constexpr detail::metric_event_t l2d_lfb_hit_rw_fhwprf{0x826D, "L2D_LFB_HIT_RW_FHWPRF"};

// Each class: (numerator ÷ denominator) × scale, with the operands numbered
// in the order of its events.

class metric_l1_prefetcher_accuracy_0_processor_t final
    : public quotient_metric_processor_t<3, std::array{plus(0), plus(2)}, std::array{plus(1), plus(2)}, 1> {
public:
    static constexpr metric_event_list_t<3> event_list{
        false, {l1d_cache_hit_rw_fhwprf, l1d_cache_refill_hwprf, l1d_lfb_hit_rw_fhwprf}};
    using quotient_metric_processor_t::quotient_metric_processor_t;
};

// The numerator is repeated inside the denominator, so with non-negative counts the ratio stays
// between 0 and 1. Hits of 30 and 10 with refills of 50 and 10 give 40 / 100 = 0.4.
class metric_l1_prefetcher_coverage_0_processor_t final
    : public quotient_metric_processor_t<4, std::array{plus(0), plus(3)},
                                         std::array{plus(0), plus(3), plus(1), plus(2)}, 1> {
public:
    static constexpr metric_event_list_t<4> event_list{
        false, {l1d_cache_hit_rw_fhwprf, l1d_cache_refill_rd, l1d_cache_refill_wr, l1d_lfb_hit_rw_fhwprf}};
    using quotient_metric_processor_t::quotient_metric_processor_t;
};

// Gives the share of the two hit counts that falls on l1d_cache_hit_rw_fhwprf: 75 and 25 would
// give 0.75.
class metric_l1_prefetcher_timeliness_0_processor_t final
    : public quotient_metric_processor_t<2, std::array{plus(0)}, std::array{plus(0), plus(1)}, 1> {
public:
    static constexpr metric_event_list_t<2> event_list{false, {l1d_cache_hit_rw_fhwprf, l1d_lfb_hit_rw_fhwprf}};
    using quotient_metric_processor_t::quotient_metric_processor_t;
};

// Unlike the L1 accuracy, this divides by the refills alone, without the LFB hits, so the result
// can pass 1: 30 + 10 hits over 20 refills give 2. Zero refills leave no result even when there
// are hits.
class metric_l2_prefetcher_accuracy_l1hwprf_exclusive_2_processor_t final
    : public quotient_metric_processor_t<3, std::array{plus(0), plus(2)}, std::array{plus(1)}, 1> {
public:
    static constexpr metric_event_list_t<3> event_list{
        false, {l2d_cache_hit_rw_fhwprf, l2d_cache_refill_hwprf, l2d_lfb_hit_rw_fhwprf}};
    using quotient_metric_processor_t::quotient_metric_processor_t;
};

// The formula matches the L1 coverage, but this list starts with refill_rd, so the hits are
// operands 1 and 3. The L1 operand arrays would wrongly count read refills as hits here.
class metric_l2_prefetcher_coverage_l1hwprf_exclusive_1_processor_t final
    : public quotient_metric_processor_t<4, std::array{plus(1), plus(3)},
                                         std::array{plus(1), plus(3), plus(0), plus(2)}, 1> {
public:
    static constexpr metric_event_list_t<4> event_list{
        false, {l2d_cache_refill_rd, l2d_cache_hit_rw_fhwprf, l2d_cache_refill_wr, l2d_lfb_hit_rw_fhwprf}};
    using quotient_metric_processor_t::quotient_metric_processor_t;
};

// Needs just the two hit events, so it can still be built when the refill events of this level
// were not captured.
class metric_l2_prefetcher_timeliness_l1hwprf_exclusive_0_processor_t final
    : public quotient_metric_processor_t<2, std::array{plus(0)}, std::array{plus(0), plus(1)}, 1> {
public:
    static constexpr metric_event_list_t<2> event_list{false, {l2d_cache_hit_rw_fhwprf, l2d_lfb_hit_rw_fhwprf}};
    using quotient_metric_processor_t::quotient_metric_processor_t;
};

}  // namespace

// constinit rejects a record that cannot be initialised at compile time, so static initialisers in
// other translation units can read these records without depending on initialisation order.
constinit const metric_definition_t metric_l1_prefetcher_accuracy_0_definition =
    make_metric_definition<metric_l1_prefetcher_accuracy_0_processor_t>(
        22, "This metric measures L1D cache prefetcher accuracy", "prefetches", metric_value_kind_t::other_ratio);

constinit const metric_definition_t metric_l1_prefetcher_coverage_0_definition =
    make_metric_definition<metric_l1_prefetcher_coverage_0_processor_t>(
        22, "This metric measures L1D cache prefetcher coverage", "prefetches", metric_value_kind_t::other_ratio);

constinit const metric_definition_t metric_l1_prefetcher_timeliness_0_definition =
    make_metric_definition<metric_l1_prefetcher_timeliness_0_processor_t>(
        22, "This metric measures L1D cache prefetcher timeliness", "prefetches", metric_value_kind_t::other_ratio);

constinit const metric_definition_t metric_l2_prefetcher_accuracy_l1hwprf_exclusive_2_definition =
    make_metric_definition<metric_l2_prefetcher_accuracy_l1hwprf_exclusive_2_processor_t>(
        16, "This metric measures L2D cache prefetcher accuracy excluding L1 hardware prefetch requests", "prefetches",
        metric_value_kind_t::other_ratio);

constinit const metric_definition_t metric_l2_prefetcher_coverage_l1hwprf_exclusive_1_definition =
    make_metric_definition<metric_l2_prefetcher_coverage_l1hwprf_exclusive_1_processor_t>(
        16, "This metric measures L2D cache prefetcher coverage excluding L1 hardware prefetch requests", "prefetches",
        metric_value_kind_t::other_ratio);

constinit const metric_definition_t metric_l2_prefetcher_timeliness_l1hwprf_exclusive_0_definition =
    make_metric_definition<metric_l2_prefetcher_timeliness_l1hwprf_exclusive_0_processor_t>(
        16, "This metric measures L2D cache prefetcher timeliness excluding L1 hardware prefetch requests",
        "prefetches", metric_value_kind_t::other_ratio);

}  // namespace corlith::analysis::metrics
